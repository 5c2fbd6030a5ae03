"""tovek: sparse direct and Krylov solvers for A x = b.

The compiled module ``tovek._tovek`` does the work. This package holds the helpers that the
module calls back into: ``_full_csc`` and ``_lower_csc`` bring a SciPy sparse matrix into
canonical compressed sparse column form (rows sorted within each column, no duplicates).
"""

from . import _tovek

__version__ = _tovek.__version__

_FAST_VALUE_TYPES = ("float64", "complex128", "float32", "complex64")


def _full_csc(matrix):
    """The whole matrix as a canonical ``scipy.sparse.csc_matrix``.

    The caller's matrix is never changed: a matrix that is not canonical yet is copied before
    its duplicates are summed and its rows sorted.
    """
    import scipy.sparse as sp

    csc = sp.csc_matrix(matrix)
    if not csc.has_canonical_format:
        csc = csc.copy()
        csc.sum_duplicates()
    return csc


def _lower_csc(matrix):
    """The lower triangle (row >= column) as a canonical ``scipy.sparse.csc_matrix``.

    A square canonical matrix of one of the four value types takes the compiled fast path
    ``lower_triangle``; every other matrix goes through SciPy.
    """
    import scipy.sparse as sp

    csc = sp.csc_matrix(matrix)
    rows, cols = csc.shape
    if (
        rows == cols
        and csc.dtype.name in _FAST_VALUE_TYPES
        and csc.indptr.dtype == csc.indices.dtype
        and csc.has_canonical_format
    ):
        indptr, indices, data = _tovek.lower_triangle(rows, csc.indptr, csc.indices, csc.data)
        return sp.csc_matrix((data, indices, indptr), shape=(rows, cols))
    lower = sp.tril(csc, format="csc")
    lower.sum_duplicates()
    return lower
