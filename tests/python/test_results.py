"""Core results as Python objects, reached through the test-only module."""

import numpy as np
import pytest
import scipy.sparse as sp

t = pytest.importorskip("_tovek_testing")

VALUE_TYPES = ["float64", "complex128", "float32", "complex64"]


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("n, nrhs", [(3, 2), (4, 1), (1, 5), (0, 3), (3, 0), (0, 0)])
def test_array2_turns_a_column_major_block_into_rows(dtype, n, nrhs):
    want = (np.arange(n * nrhs) + 1).reshape(n, nrhs, order="F").astype(dtype)
    block = want.flatten(order="F")

    out = t.array2(block, n, nrhs)

    assert out.shape == (n, nrhs) and out.dtype == dtype
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
    assert np.array_equal(out, want)
    assert out.base.ndim == 1 and out.base.size == n * nrhs


def test_array2_reads_only_the_first_n_times_nrhs_values():
    out = t.array2(np.arange(10.0), 2, 3)
    assert out.tolist() == [[0, 2, 4], [1, 3, 5]]


def test_arrays_outlive_everything_but_their_owner():
    out = t.array2(np.arange(6.0), 3, 2)
    flat = out.base
    del out
    assert flat.tolist() == [0, 3, 1, 4, 2, 5]
    # The exporter behind the buffer is not a module attribute and cannot be built.
    owner = flat.base
    assert type(owner).__name__ == "_OwnedBuffer"
    with pytest.raises(TypeError, match="No constructor defined for _OwnedBuffer"):
        type(owner)()


@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_csc_matrix_builds_a_scipy_matrix_of_the_factor_dtype(dtype):
    indptr, indices = np.array([0, 2, 3, 3]), np.array([0, 2, 1])
    data = np.array([1, 2, 3], dtype=dtype)

    m = t.csc_matrix(indptr, indices, data, 3)

    assert isinstance(m, sp.csc_matrix) and m.shape == (3, 3) and m.dtype == dtype
    assert m.toarray().tolist() == [[1, 0, 0], [0, 3, 0], [2, 0, 0]]
    assert m.indices.dtype.kind == "i" and m.indptr.dtype.kind == "i"


def test_csc_matrix_of_an_empty_factor():
    m = t.csc_matrix(np.array([0]), np.array([], np.int64), np.array([]), 0)
    assert m.shape == (0, 0) and m.nnz == 0
