import inspect

import numpy as np
import pytest
import scipy.sparse as sp

from tovek import _tovek as m

INDEX_TYPES = [np.int32, np.int64]
VALUE_TYPES = [np.float64, np.complex128, np.float32, np.complex64]

INDEX_ERROR = "lower_triangle: indptr and indices must both be int32 or both int64"
DATA_ERROR = "lower_triangle: data must be float32, float64, complex64 or complex128"
MALFORMED = "lower_triangle: malformed CSC arrays"
NOT_CONTIGUOUS = "The given array is not contiguous"


def arrays(indptr, indices, data, itype=np.int64, vtype=np.float64):
    return (np.array(indptr, dtype=itype), np.array(indices, dtype=itype),
            np.array(data, dtype=vtype))


def strided(values, dtype):
    """A view of every second element of a larger array: valid values, not contiguous."""
    base = np.zeros(2 * max(len(values), 1), dtype=dtype)
    base[::2][: len(values)] = values
    return base[::2][: len(values)]


def test_signature_and_docstring():
    assert inspect.signature(m.lower_triangle) == inspect.signature(
        lambda n, indptr, indices, data: None
    )
    assert m.lower_triangle.__doc__.splitlines() == [
        "Lower triangle of a canonical `n x n` CSC matrix as `(indptr, indices,",
        "data)`, in the index and value types it came in. The fast path of the",
        "Python package's lower-triangle extraction; `_lower_csc` keeps the SciPy",
        "route for matrices that are not in canonical format.",
    ]


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("vtype", VALUE_TYPES)
def test_full_two_by_two_keeps_its_types(itype, vtype):
    indptr, indices, data = arrays([0, 2, 4], [0, 1, 0, 1], [1, 2, 3, 4], itype, vtype)

    out = m.lower_triangle(2, indptr, indices, data)

    assert isinstance(out, tuple) and len(out) == 3
    new_indptr, new_indices, new_data = out
    assert new_indptr.dtype == itype and new_indices.dtype == itype and new_data.dtype == vtype
    assert new_indptr.tolist() == [0, 2, 3]
    assert new_indices.tolist() == [0, 1, 1]
    assert new_data.tolist() == [1, 2, 4]
    # The inputs are untouched and the outputs are fresh, writable arrays.
    assert indptr.tolist() == [0, 2, 4] and data.tolist() == [1, 2, 3, 4]
    assert all(a.flags.writeable and a.flags.c_contiguous for a in out)


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_empty_matrix(itype):
    out = m.lower_triangle(0, np.array([0], itype), np.array([], itype), np.array([], np.complex64))

    assert [a.tolist() for a in out] == [[0], [], []]
    assert [a.dtype for a in out] == [itype, itype, np.complex64]


@pytest.mark.parametrize(
    "name, indptr, indices, want_indptr, want_indices, want_data",
    [
        # Upper triangular: only the diagonal stays.
        ("upper", [0, 1, 3, 6], [0, 0, 1, 0, 1, 2], [0, 1, 2, 3], [0, 1, 2], [1, 3, 6]),
        # Strictly upper: nothing stays.
        ("strictly upper", [0, 0, 1, 3], [0, 0, 1], [0, 0, 0, 0], [], []),
        # Rows are not compared with n: a row past the end in the lower part is copied.
        ("row past n", [0, 2, 3, 3], [0, 7, 1], [0, 2, 3, 3], [0, 7, 1], [1, 2, 3]),
        # A negative row counts as above every column and is dropped with the upper part.
        ("negative row", [0, 2, 4, 4], [-1, 0, -5, 1], [0, 1, 2, 2], [0, 1], [2, 4]),
        # Duplicates in the lower part are copied as they are.
        ("duplicates", [0, 3, 3], [0, 1, 1], [0, 3, 3], [0, 1, 1], [1, 2, 3]),
    ],
)
def test_hand_checked_cuts(name, indptr, indices, want_indptr, want_indices, want_data):
    data = np.arange(1, len(indices) + 1, dtype=np.float64)

    out = m.lower_triangle(len(indptr) - 1, np.array(indptr), np.array(indices), data)

    assert [a.tolist() for a in out] == [want_indptr, want_indices, want_data]


def test_unsorted_column_splits_where_the_binary_search_ends():
    # Column 2 holds rows [3, 0, 2, 1]: the search for "row < 2" probes position 2 (row 2, not
    # below), then position 1 (row 0, below), and ends after it, keeping rows [2, 1].
    out = m.lower_triangle(4, np.array([0, 0, 0, 4, 4]), np.array([3, 0, 2, 1]), np.arange(4.0))

    assert [a.tolist() for a in out] == [[0, 0, 0, 2, 2], [2, 1], [2.0, 3.0]]


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("vtype", VALUE_TYPES)
def test_matches_scipy_tril_on_random_canonical_matrices(itype, vtype):
    a = sp.random(40, 40, density=0.15, format="csc", random_state=7, dtype=np.float64)
    a = (a + 1j * a if np.dtype(vtype).kind == "c" else a).astype(vtype)
    want = sp.tril(a, format="csc")
    want.sort_indices()

    indptr, indices, data = m.lower_triangle(
        40, a.indptr.astype(itype), a.indices.astype(itype), a.data
    )

    assert indptr.tolist() == want.indptr.tolist()
    assert indices.tolist() == want.indices.tolist()
    assert np.array_equal(data, want.data)


def test_arguments_by_keyword_and_argument_errors():
    indptr, indices, data = arrays([0, 1], [0], [5.0])
    out = m.lower_triangle(data=data, indices=indices, indptr=indptr, n=1)
    assert out[2].tolist() == [5.0]

    with pytest.raises(TypeError):
        m.lower_triangle(1, indptr, indices)
    with pytest.raises(TypeError):
        m.lower_triangle(1, indptr, indices, data, extra=1)
    with pytest.raises(OverflowError):
        m.lower_triangle(-1, indptr, indices, data)
    with pytest.raises(TypeError, match="argument 'n'"):
        m.lower_triangle(1.0, indptr, indices, data)


I64 = np.array([0, 1]), np.array([0])
I32 = np.array([0, 1], np.int32), np.array([0], np.int32)


@pytest.mark.parametrize(
    "name, indptr, indices",
    [
        ("int64 indptr, int32 indices", I64[0], I32[1]),
        ("int32 indptr, int64 indices", I32[0], I64[1]),
        ("unsigned", np.array([0, 1], np.uint64), np.array([0], np.uint64)),
        ("float", np.array([0.0, 1.0]), np.array([0.0])),
        ("two-dimensional indptr", np.array([[0, 1]]), I64[1]),
        ("lists", [0, 1], [0]),
        ("int16", np.array([0, 1], np.int16), np.array([0], np.int16)),
        ("byte-swapped", np.array([0, 1], ">i8"), np.array([0], ">i8")),
    ],
)
def test_index_type_errors(name, indptr, indices):
    with pytest.raises(ValueError) as e:
        m.lower_triangle(1, indptr, indices, np.array([1.0]))
    assert str(e.value) == INDEX_ERROR


@pytest.mark.parametrize(
    "name, data",
    [
        ("int64", np.array([1])),
        ("float16", np.array([1.0], np.float16)),
        ("two-dimensional", np.array([[1.0]])),
        ("list", [1.0]),
        ("scalar", np.float64(1.0)),
        ("byte-swapped", np.array([1.0], ">f8")),
    ],
)
def test_value_type_errors(name, data):
    with pytest.raises(ValueError) as e:
        m.lower_triangle(1, I64[0], I64[1], data)
    assert str(e.value) == DATA_ERROR


@pytest.mark.parametrize(
    "name, n, indptr, indices, data",
    [
        ("indptr one short", 2, [0, 1], [0], [1.0]),
        ("indptr one long", 1, [0, 1, 1], [0], [1.0]),
        ("first pointer not zero", 1, [1, 1], [0], [1.0]),
        ("decreasing pointers", 2, [0, 2, 1], [0, 1], [1.0, 2.0]),
        ("last pointer not nnz", 1, [0, 1], [0, 0], [1.0, 2.0]),
        ("negative pointer", 2, [0, -1, 1], [0], [1.0]),
        ("indices and data lengths differ", 1, [0, 1], [0], [1.0, 2.0]),
        ("data matches indptr, indices do not", 1, [0, 1], [0, 0], [1.0]),
        # n + 1 wraps to 0 in unsigned arithmetic; an empty indptr must not match it.
        ("largest n", 2**64 - 1, [], [], []),
    ],
)
@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_malformed_arrays(name, n, indptr, indices, data, itype):
    with pytest.raises(ValueError) as e:
        m.lower_triangle(n, *arrays(indptr, indices, data, itype))
    assert str(e.value) == MALFORMED


@pytest.mark.parametrize("which", ["indptr", "indices", "data"])
def test_strided_views_are_refused(which):
    args = {"indptr": np.array([0, 1, 2]), "indices": np.array([0, 1]),
            "data": np.array([1.0, 2.0])}
    args[which] = strided(args[which], args[which].dtype)

    with pytest.raises(TypeError) as e:
        m.lower_triangle(2, args["indptr"], args["indices"], args["data"])
    assert str(e.value) == NOT_CONTIGUOUS


def test_single_element_and_fortran_views_count_as_contiguous():
    column = np.asfortranarray(np.array([[0.0, 5.0]]))[:, 1]  # one element, odd stride
    indptr = np.array([[0, 7], [1, 7]])[:, 0]  # stride of two elements, length two
    with pytest.raises(TypeError):
        m.lower_triangle(1, indptr, np.array([0]), column)

    out = m.lower_triangle(1, np.array([0, 1]), np.array([0]), column)
    assert out[2].tolist() == [5.0]


@pytest.mark.parametrize(
    "name, n, indptr, indices, data, error",
    [
        # Index types are decided before contiguity is looked at.
        ("mixed and strided", 1, strided([0, 1], np.int64), np.array([0], np.int32),
         np.array([1.0]), (ValueError, INDEX_ERROR)),
        # Contiguity of the index arrays comes before the value type.
        ("strided indices, int data", 1, np.array([0, 2]), strided([0, 0], np.int64),
         np.array([1, 1]), (TypeError, NOT_CONTIGUOUS)),
        # The value type comes before its contiguity.
        ("strided int data", 1, np.array([0, 2]), np.array([0, 0]), strided([1, 1], np.int64),
         (ValueError, DATA_ERROR)),
        # The value type and contiguity come before any length test.
        ("int data, short indptr", 5, np.array([0, 1]), np.array([0]), np.array([1]),
         (ValueError, DATA_ERROR)),
        ("strided data, short indptr", 5, np.array([0, 2]), np.array([0, 0]),
         strided([1.0, 1.0], np.float64), (TypeError, NOT_CONTIGUOUS)),
    ],
)
def test_checks_run_in_their_order(name, n, indptr, indices, data, error):
    with pytest.raises(error[0]) as e:
        m.lower_triangle(n, indptr, indices, data)
    assert str(e.value) == error[1]


# The package's helpers, which the module calls back for SciPy matrices ----------------------

def messy_matrix(dtype=np.float64):
    """A square CSC matrix with a duplicate and unsorted rows: not canonical."""
    return sp.csc_matrix(
        (np.array([1, 2, 3, 4, 5], dtype=dtype), np.array([1, 0, 1, 2, 0]), np.array([0, 3, 4, 5])),
        shape=(3, 3),
    )


@pytest.mark.parametrize("dtype", [np.float64, np.complex64, np.int64])
def test_package_helpers_give_canonical_csc_and_keep_the_input(dtype):
    import tovek

    a = messy_matrix(dtype)
    dense = a.toarray()

    full = tovek._full_csc(a)
    lower = tovek._lower_csc(a)

    for got, want in [(full, dense), (lower, np.tril(dense))]:
        assert isinstance(got, sp.csc_matrix) and got.has_canonical_format
        assert np.array_equal(got.toarray(), want)
    assert a.indices.tolist() == [1, 0, 1, 2, 0] and a.data.tolist() == [1, 2, 3, 4, 5]


def test_lower_csc_takes_the_fast_path_for_canonical_input(monkeypatch):
    import tovek

    calls = []
    real = tovek._tovek.lower_triangle
    monkeypatch.setattr(tovek._tovek, "lower_triangle", lambda *a: calls.append(a) or real(*a))
    a = sp.random(30, 30, density=0.2, format="csr", random_state=3)

    lower = tovek._lower_csc(a)

    assert len(calls) == 1
    assert np.array_equal(lower.toarray(), np.tril(a.toarray()))
    tovek._lower_csc(messy_matrix())
    assert len(calls) == 1  # not canonical: the SciPy route
