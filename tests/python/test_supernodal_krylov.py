"""The Krylov methods of Lu and Ldlt: every method with each factor kind, in its own precision
against a changed operator and as a 32-bit factor against the 64-bit kept matrix."""

import numpy as np
import pytest
import scipy.sparse as sp

import tovek._tovek as m
from supernodal_helpers import arrays, canonical, laplacian, lower

# (working dtype, factor dtype or None for the working one, tolerance). The 32-bit factors reach
# the 64-bit tolerance only through the iteration on the 64-bit operator.
CASES = [
    ("float64", None, 1e-10),
    ("float64", "float32", 1e-10),
    ("complex128", "complex64", 1e-10),
    ("complex64", None, 1e-4),
]
METHODS = ["gmres", "gmres_block", "cocg", "cocr", "recycled"]


def grid(dtype):
    """A shifted, indefinite 2-D Laplacian; complex-symmetric (not Hermitian) for complex."""
    a = laplacian(9, 2, shift=0.7)
    if np.iscomplexobj(np.zeros(1, dtype)):
        a = a + 0.3j * sp.identity(a.shape[0])
    return canonical(a.astype(dtype))


def changed(a):
    """The same symmetric pattern with the diagonal moved by up to 2 % of itself."""
    rng = np.random.default_rng(3)
    d = a.diagonal() * 0.02 * rng.uniform(-1, 1, a.shape[0])
    return canonical(a + sp.diags(d.astype(a.dtype)))


def make(kind, a, factor_dtype):
    kwargs = {"factor_dtype": factor_dtype} if factor_dtype else {}
    if kind == "lu":
        return m.lu_factor(*arrays(a), **kwargs)
    return m.ldlt_factor(*arrays(lower(a)), **kwargs)


def run(f, method, b, tol, **kwargs):
    if method == "gmres_block":
        return f.gmres_block(np.column_stack([b, 2 * b]), tol, **kwargs)
    if method == "recycled":
        rec = f.recycle(4)
        first = f.gmres(b, tol, restart=10, recycle=rec, **kwargs)
        assert first.converged and rec.dtype == f.dtype  # the working dtype, also when mixed
        return f.gmres(2 * b, tol, restart=10, recycle=rec, **kwargs)
    return getattr(f, method)(b, tol, **kwargs)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("dtype,factor_dtype,tol", CASES, ids=lambda c: str(c))
@pytest.mark.parametrize("kind", ["lu", "ldlt"])
def test_each_method_converges_with_each_factor(kind, dtype, factor_dtype, tol, method):
    a = grid(dtype)
    f = make(kind, a, factor_dtype)
    # A factor in its own precision would solve its own matrix in one step: it preconditions a
    # changed one given as operator=. A 32-bit factor iterates on the kept matrix itself, which
    # for Ldlt is the stored lower triangle applied as the whole symmetric matrix.
    op = changed(a) if factor_dtype is None else a
    kwargs = {"operator": arrays(op)} if factor_dtype is None else {}
    b = np.linspace(1, 2, a.shape[0]).astype(dtype)
    before = f.diagnostics()["solves"]["calls"]

    r = run(f, method, b, tol, **kwargs)

    rhs = np.column_stack([b, 2 * b]) if method == "gmres_block" else (2 * b if method ==
                                                                          "recycled" else b)
    residual = np.linalg.norm(op.astype(np.complex128) @ r.x - rhs) / np.linalg.norm(rhs)
    assert r.x.dtype == dtype and r.x.shape == rhs.shape
    if method == "cocr" and factor_dtype is not None:
        # COCR carries M^-1 r by recurrence instead of applying the factor to r, so a 32-bit
        # factor's rounding leaves the recurrence and the true residual apart at the 32-bit
        # level: it may stop short of the 64-bit tolerance, but must never claim it.
        assert r.stop == "max_iter" if not r.converged else residual <= 10 * tol
    else:
        assert r.converged and r.stop == "converged" and residual <= 10 * tol
    assert f.diagnostics()["solves"]["calls"] > before  # the applications are counted solves


def test_a_32_bit_factor_alone_misses_what_the_iteration_reaches():
    a = grid("float64")
    f = make("ldlt", a, "float32")
    b = np.ones(a.shape[0])
    one = f.solve(b)
    r = f.gmres(b, 1e-12)
    assert np.linalg.norm(a @ one - b) > 1e-9 * np.linalg.norm(b)
    assert r.converged and np.linalg.norm(a @ r.x - b) <= 1e-11 * np.linalg.norm(b)
    with pytest.raises(ValueError, match="^rhs dtype does not match the factor dtype$"):
        f.gmres(b.astype(np.float32))


def test_ldlt_operators_kept_triangle_and_tuple():
    a = grid("float64")
    tri = lower(a)
    f = make("ldlt", a, "float32")
    b = np.linspace(1, 2, a.shape[0])
    # The kept lower triangle stands for the whole symmetric matrix; a tuple is applied as it
    # is, so a triangle given there is a triangular operator.
    whole = f.gmres(b, 1e-10)
    assert whole.converged and np.linalg.norm(a @ whole.x - b) <= 1e-9 * np.linalg.norm(b)
    part = f.gmres(b, 1e-10, operator=arrays(tri))
    assert part.converged and np.linalg.norm(tri @ part.x - b) <= 1e-9 * np.linalg.norm(b)
    n, indptr, indices, data = arrays(a)
    with pytest.raises(ValueError, match="^operator data dtype does not match the factor dtype$"):
        f.cocg(b, operator=(n, indptr, indices, data.astype(np.float32)))
