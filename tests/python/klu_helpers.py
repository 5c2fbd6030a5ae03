"""Matrices, right-hand sides and tolerances shared by the KLU test files."""

import numpy as np
import scipy.sparse.linalg as spla

import tovek._tovek as m
from circuit_gen import circuit

DTYPES = [np.float64, np.float32, np.complex128, np.complex64]
DTYPE_IDS = [np.dtype(d).name for d in DTYPES]
OTHER_PATTERN = (
    "the matrix has a different sparsity pattern than the one that was analyzed (same "
    "positions, any values, are required; re-analyze for a new pattern)"
)
UNSUPPORTED = "unsupported dtype: expected float64, float32, complex128, or complex64"
DIAGNOSTICS_KEYS = [
    "n", "nnz_a", "factor_nnz", "fill_ratio", "threads", "stages", "total_ms", "decisions",
    "numeric", "solves", "warnings", "rates", "estimate", "summary",
]


def arrays(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def factor(a, **kwargs):
    return m.klu_factor(*arrays(a), **kwargs)


def tolerance(dtype):
    return 1e-5 if np.dtype(dtype) in (np.float32, np.complex64) else 1e-12


def conditioned_circuit(n, seed, dtype):
    """A generated circuit of `dtype`; the 32-bit types get more leakage to ground, which keeps
    the condition number near 10^2, so that their rounding stays within `tolerance`."""
    single = np.dtype(dtype) in (np.float32, np.complex64)
    leak = (0.1, 1.0) if single else (1e-3, 1e-2)
    return circuit(n, seed=seed, dtype=dtype, omega=1.0, leak=leak)


def rhs(n, dtype, seed=0, columns=None):
    rng = np.random.default_rng(seed)
    shape = (n,) if columns is None else (n, columns)
    b = rng.standard_normal(shape)
    if np.dtype(dtype).kind == "c":
        b = b + 1j * rng.standard_normal(shape)
    return b.astype(dtype)


def relative(x, ref):
    return np.linalg.norm(x - ref) / np.linalg.norm(ref)


def reference(a, b):
    """SciPy's solution, in double precision for the 32-bit types (their own rounding aside)."""
    wide = np.complex128 if a.dtype.kind == "c" else np.float64
    return spla.spsolve(a.astype(wide).tocsc(), b.astype(wide))
