"""tovek: sparse direct and Krylov solvers for A x = b.

The compiled module ``tovek._tovek`` does the work. This package holds the helpers that the
module calls back into: ``_full_csc`` and ``_lower_csc`` bring a SciPy sparse matrix into
canonical compressed sparse column form (sorted indices, duplicates summed, 64-bit indices).
"""

from . import _tovek

__version__ = _tovek.__version__


def _canonical_csc(matrix):
    import numpy as np
    import scipy.sparse as sp

    csc = sp.csc_matrix(matrix, copy=True)
    csc.sum_duplicates()
    csc.sort_indices()
    return (
        csc.shape[0],
        np.ascontiguousarray(csc.indptr, dtype=np.int64),
        np.ascontiguousarray(csc.indices, dtype=np.int64),
        np.ascontiguousarray(csc.data),
    )


def _full_csc(matrix):
    """The whole matrix as (n, indptr, indices, data) in canonical CSC form."""
    return _canonical_csc(matrix)


def _lower_csc(matrix):
    """The lower triangle (row >= column) as (n, indptr, indices, data) in canonical CSC form."""
    import scipy.sparse as sp

    return _canonical_csc(sp.tril(matrix, format="csc"))
