"""Argument extraction of the binding layer, reached through the test-only module."""

import threading

import numpy as np
import pytest
import scipy.sparse as sp

t = pytest.importorskip("_tovek_testing")

NOT_CONTIGUOUS = "The given array is not contiguous"
NEGATIVE = "negative index in the CSC pattern"
UNSUPPORTED = "unsupported dtype: expected float64, float32, complex128, or complex64"
OTHER_PATTERN = (
    "the matrix has a different sparsity pattern than the one that was analyzed (same "
    "positions, any values, are required; re-analyze for a new pattern)"
)
VALUE_TYPES = ["float64", "complex128", "float32", "complex64"]


def strided(values, dtype=np.int64):
    base = np.zeros(2 * len(values), dtype=dtype)
    base[::2] = values
    return base[::2]


def raises(error, text, f, *args):
    with pytest.raises(error) as e:
        f(*args)
    assert str(e.value) == text


# Patterns ---------------------------------------------------------------------------------

def test_pattern_copies_without_validating_structure():
    assert t.pattern(0, np.array([0]), np.array([], np.int64)) == (0, [0], [])
    # Order, bounds and pointer rules are the core's validation, not the copy's.
    assert t.pattern(2, np.array([3, 1, 0]), np.array([9, 9])) == (2, [3, 1, 0], [9, 9])


@pytest.mark.parametrize(
    "name, n, indptr, indices, error, text",
    [
        ("strided indptr", 1, strided([0, 1]), np.array([0]), TypeError, NOT_CONTIGUOUS),
        ("strided indices", 1, np.array([0, 2]), strided([0, 0]), TypeError, NOT_CONTIGUOUS),
        # Both contiguity checks come before the length check.
        ("strided indices, short indptr", 3, np.array([0, 2]), strided([0, 0]), TypeError,
         NOT_CONTIGUOUS),
        ("short indptr", 3, np.array([0, 1, 2]), np.array([0, 1]), ValueError,
         "indptr has length 3, expected n + 1 = 4"),
        # n + 1 is computed without wrapping to 0.
        ("largest n", 2**64 - 1, np.array([], np.int64), np.array([], np.int64), ValueError,
         "indptr has length 0, expected n + 1 = 18446744073709551616"),
        ("negative in both", 1, np.array([0, -1]), np.array([-3]), ValueError, NEGATIVE),
        ("negative row", 1, np.array([0, 1]), np.array([-1]), ValueError, NEGATIVE),
        ("int32 indptr", 1, np.array([0, 1], np.int32), np.array([0]), TypeError,
         "argument 'indptr': expected a one-dimensional int64 array"),
        ("2-D indices", 1, np.array([0, 1]), np.array([[0]]), TypeError,
         "argument 'indices': expected a one-dimensional int64 array"),
    ],
)
def test_pattern_errors(name, n, indptr, indices, error, text):
    raises(error, text, t.pattern, n, indptr, indices)


# Value arrays of an entry point -----------------------------------------------------------

@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_value_array_fixes_the_scalar_type(dtype):
    data = np.array([1, 2], dtype=dtype)

    kind, values = t.matrix(1, np.array([0, 2]), np.array([0, 0]), data)

    assert kind == dtype and values.dtype == dtype and values.tolist() == data.tolist()
    data[0] = 7  # the copy does not follow the caller's array
    assert values[0] == 1


PATTERN = (2, np.array([0, 1, 3]), np.array([0, 0, 1]))


@pytest.mark.parametrize(
    "name, data, error, text",
    [
        ("int64", np.array([1, 2, 3]), ValueError, UNSUPPORTED),
        ("int32", np.array([1, 2, 3], np.int32), ValueError, UNSUPPORTED),
        ("two-dimensional", np.ones((3, 1)), ValueError, UNSUPPORTED),
        ("list", [1.0, 2.0, 3.0], ValueError, UNSUPPORTED),
        ("byte-swapped", np.ones(3, ">f8"), ValueError, UNSUPPORTED),
        ("strided", strided([1.0, 2.0, 3.0], np.float64), TypeError, NOT_CONTIGUOUS),
        # Contiguity of the values is checked before their count.
        ("strided and short", strided([1.0, 2.0], np.complex64), TypeError, NOT_CONTIGUOUS),
        ("short", np.ones(2), ValueError, "data length 2 does not match the pattern nnz 3"),
        ("long", np.ones(4, np.float32), ValueError,
         "data length 4 does not match the pattern nnz 3"),
    ],
)
def test_value_array_errors(name, data, error, text):
    raises(error, text, t.matrix, *PATTERN, data)


def test_pattern_errors_come_before_value_errors():
    raises(ValueError, "indptr has length 2, expected n + 1 = 3",
           t.matrix, 2, np.array([0, 1]), np.array([0]), np.array([1]))


def test_check_values_names_the_count_first():
    raises(ValueError, "data length 5 does not match the pattern nnz 6", t.check_values, 6, 5)
    assert t.check_values(6, 6) is None


# Matrices built from a pattern ------------------------------------------------------------

@pytest.mark.parametrize("kind", ["general", "csc"])
@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_valid_matrices_of_every_type(kind, dtype):
    # [[4, 1], [1, 5]]: its lower triangle for the symmetric matrix, the whole for the general
    pattern = (2, np.array([0, 2, 3]), np.array([0, 1, 1])) if kind == "csc" else (
        2, np.array([0, 2, 4]), np.array([0, 1, 0, 1]))
    data = np.arange(1, len(pattern[2]) + 1).astype(dtype)

    got_dtype, values = t.matrix(*pattern, data, kind)

    assert got_dtype == dtype and values.tolist() == data.tolist()
    assert t.matrix(0, np.array([0]), np.array([], np.int64), np.array([]), kind)[1].size == 0


UPPER = (2, np.array([0, 1, 3]), np.array([0, 0, 1]))  # entry (0, 1) lies above the diagonal


@pytest.mark.parametrize(
    "name, args, kind, error, text",
    [
        ("upper entry, symmetric path", (*UPPER, np.ones(3)), "csc", RuntimeError,
         "invalid input: row index 0 in column 1 is upper-triangle; CscMatrix stores only the "
         "lower triangle (row >= col)"),
        ("row out of bounds", (2, np.array([0, 1, 1]), np.array([5]), np.ones(1)), "general",
         RuntimeError, "invalid input: GeneralCsc: row index 5 out of bounds in column 0"),
        ("first pointer", (1, np.array([1, 1]), np.array([0]), np.ones(1)), "general",
         RuntimeError, "invalid input: GeneralCsc: col_ptr[0] must be 0, got 1"),
        # The value count is the frame's own check and comes before the core's validation.
        ("count before validation", (1, np.array([1, 1]), np.array([0]), np.ones(2)), "general",
         ValueError, "data length 2 does not match the pattern nnz 1"),
    ],
)
def test_matrix_errors(name, args, kind, error, text):
    raises(error, text, t.matrix, *args, kind)


def test_upper_entry_is_accepted_by_the_general_path():
    assert t.matrix(*UPPER, np.ones(3), "general")[1].tolist() == [1, 1, 1]


# Right-hand sides -------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_vector_copies_any_layout_in_index_order(dtype):
    base = np.arange(12).astype(dtype)
    for view in [base, base[::3], base[::-2], base[5:6], base[:0]]:
        out = t.vector(view, "rhs", dtype)
        assert out.dtype == dtype and out.tolist() == view.tolist()


@pytest.mark.parametrize(
    "name, obj, dtype, text",
    [
        ("float32 for float64", np.ones(3, np.float32), "float64", "rhs"),
        ("complex128 for complex64", np.ones(3, np.complex128), "complex64", "x0"),
        ("two-dimensional", np.ones((3, 1)), "float64", "rhs"),
        ("list", [1.0, 2.0], "float64", "data"),
        ("scalar", np.float64(1.0), "float64", "operator data"),
    ],
)
def test_vector_refuses_other_dtypes_and_shapes(name, obj, dtype, text):
    raises(ValueError, f"{text} dtype does not match the factor dtype", t.vector, obj, text, dtype)


@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_block_copies_column_major_from_any_layout(dtype):
    c = (np.arange(12) + 1).reshape(3, 4).astype(dtype)
    views = [c, np.asfortranarray(c), c[::-1, ::2], c[:, 1:2], c[1:2, :], c.T, c[:0, :]]
    for view in views:
        rows, cols, values = t.block(view, "rhs", dtype)
        assert (rows, cols) == view.shape
        assert values.tolist() == view.flatten(order="F").tolist()


def test_block_with_a_huge_empty_dimension_copies_nothing():
    rows, cols, values = t.block(np.empty((0, 2**44)), "rhs", "float64")
    assert (rows, cols, values.size) == (0, 2**44, 0)
    rows, cols, values = t.block(np.empty((2**44, 0)), "rhs", "float64")
    assert (rows, cols, values.size) == (2**44, 0, 0)


@pytest.mark.parametrize(
    "obj, dtype", [(np.ones(3), "float64"), (np.ones((2, 2), np.float32), "float64"),
                   (np.ones((1, 1, 1)), "float64")]
)
def test_block_refuses_other_dtypes_and_shapes(obj, dtype):
    raises(ValueError, "rhs dtype does not match the factor dtype", t.block, obj, "rhs", dtype)


# SciPy matrices where values are expected ---------------------------------------------------

def lower_pattern():
    # [[4, 1, 0], [1, 5, 2], [0, 2, 6]] stored as its lower triangle
    return 3, np.array([0, 2, 4, 5]), np.array([0, 1, 1, 2, 2])


def test_values_of_passes_a_value_array_through():
    data = np.ones(5)
    assert t.values_of(*lower_pattern(), data, False) is data
    assert t.values_of(*lower_pattern(), [1, 2], False) == [1, 2]


def test_values_of_canonicalises_a_scipy_matrix():
    full = sp.csc_matrix(np.array([[4.0, 1, 0], [1, 5, 2], [0, 2, 6]]))
    # Column 0 holds row 0 twice (3 + 4), column 1 lists its rows out of order.
    messy = sp.csc_matrix((np.array([3.0, 4.0, 1.0, 2.0, 5.0, 6.0]), np.array([0, 0, 1, 2, 1, 2]),
                           np.array([0, 3, 5, 6])), shape=(3, 3))

    assert t.values_of(*lower_pattern(), full, True).tolist() == [4, 1, 5, 2, 6]
    assert t.values_of(*lower_pattern(), messy, True).tolist() == [7, 1, 5, 2, 6]
    full_pattern = (3, np.array([0, 2, 5, 7]), np.array([0, 1, 0, 1, 2, 1, 2]))
    assert t.values_of(*full_pattern, full.tocsr(), False).tolist() == [4, 1, 1, 5, 2, 2, 6]
    assert messy.nnz == 6 and messy.data.tolist() == [3, 4, 1, 2, 5, 6]  # caller's matrix kept
    # Without `indptr` an object is a value array as far as this step is concerned.
    coo = full.tocoo()
    assert t.values_of(*lower_pattern(), coo, True) is coo


def test_values_of_refuses_another_shape_or_pattern():
    raises(ValueError, "matrix is 4x4, the analyzed pattern is 3x3",
           t.values_of, *lower_pattern(), sp.identity(4, format="csc"), True)
    raises(ValueError, "matrix is 3x2, the analyzed pattern is 3x3",
           t.values_of, *lower_pattern(), sp.csc_matrix(np.ones((3, 2))), False)
    raises(ValueError, OTHER_PATTERN, t.values_of, *lower_pattern(), sp.identity(3, format="csc"),
           True)


def test_values_of_passes_lookup_and_helper_errors_on():
    class Broken:
        @property
        def indptr(self):
            raise RuntimeError("lookup failed")

    with pytest.raises(RuntimeError, match="lookup failed"):
        t.values_of(*lower_pattern(), Broken(), False)

    class NotSparse:
        indptr = None

    with pytest.raises(Exception):
        t.values_of(*lower_pattern(), NotSparse(), False)


# Dtype names ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "names, kind",
    [
        (["float64", "f8", "d"], (8, False)),
        (["float32", "f4", "f"], (4, False)),
        (["complex128", "c16", "D"], (16, True)),
        (["complex64", "c8", "F"], (8, True)),
    ],
)
def test_scalar_kind_names(names, kind):
    assert [t.scalar_kind(name) for name in names] == [kind] * 3


@pytest.mark.parametrize("name", ["Float64", "F8", "int64", "", " float64", "float"])
def test_scalar_kind_refuses_other_names(name):
    raises(ValueError,
           f"dtype must be 'float64', 'float32', 'complex128' or 'complex64', got '{name}'",
           t.scalar_kind, name)


# Core errors and the released GIL ----------------------------------------------------------

@pytest.mark.parametrize(
    "kind, error, text",
    [
        ("interrupted", RuntimeError, "factorization interrupted by the caller's flag"),
        ("invalid", RuntimeError, "invalid input: GeneralCsc: bad"),
        ("dimension", RuntimeError, "dimension mismatch: expected 4, got 0"),
        ("internal", SystemError, "broken invariant"),
        # An allocation failure always says what it could not allocate; the bytes when the
        # core's allocator recorded the request (exact beyond 64 bits).
        ("memory", MemoryError, "cannot allocate memory"),
        ("allocation", MemoryError, "cannot allocate 221360928884514619392 bytes"),
        ("length", MemoryError, "cannot allocate memory: vector too long"),
    ],
)
def test_core_errors_map_to_python(kind, error, text):
    with pytest.raises(error) as e:
        t.core_error(kind)
    assert type(e.value) is error and str(e.value) == text
    if error is RuntimeError:
        assert e.value.args == (text,)


def test_heavy_work_runs_with_the_gil_released():
    releaser = threading.Thread(target=t.release)
    result = []
    worker = threading.Thread(target=lambda: result.append(t.heavy_waits_for_release()))
    worker.start()
    releaser.start()
    worker.join()
    releaser.join()
    assert result == [True]
