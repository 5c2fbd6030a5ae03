"""The Krylov methods of the factor objects: the factor preconditions, the kept matrix or an
``operator=`` matrix is iterated on."""

import threading

import numpy as np
import pytest
import scipy.sparse as sp

import tovek._tovek as m
from gil_probe import during, gil_was_released_during
from klu_helpers import DTYPE_IDS, DTYPES, arrays, conditioned_circuit, factor, rhs

RHS = "rhs dtype does not match the factor dtype"
OPDATA = "operator data dtype does not match the factor dtype"
TWIN = {"float64": np.float32, "float32": np.float64, "complex128": np.complex64,
        "complex64": np.complex128}


def tol(dtype):
    return 1e-5 if np.dtype(dtype) in (np.float32, np.complex64) else 1e-10


def nearby(a, seed=1, scale=0.05):
    """The same pattern with every value moved by up to `scale` of itself."""
    rng = np.random.default_rng(seed)
    b = a.copy()
    b.data = (b.data * (1 + scale * rng.uniform(-1, 1, b.nnz))).astype(a.dtype)
    return b


def solve_calls(f):
    return f.diagnostics()["solves"]["calls"]


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_an_old_factor_solves_a_changed_system(dtype):
    a = conditioned_circuit(300, 3, dtype)
    new = nearby(a)
    f = factor(a)
    b = rhs(300, dtype)
    wide = new.astype(np.complex128)
    op = arrays(new)

    for method in (f.gmres, f.cocg, f.cocr):
        before = solve_calls(f)
        r = method(b, tol(dtype), operator=op)
        if method is f.gmres:
            assert r.converged and r.stop == "converged"
        if r.converged:
            assert np.linalg.norm(wide @ r.x - b) <= 10 * tol(dtype) * np.linalg.norm(b)
        assert r.x.dtype == dtype and r.x.shape == (300,) and isinstance(r.final_res, float)
        assert solve_calls(f) > before  # every preconditioner application is a counted solve
    block = rhs(300, dtype, columns=3)
    r = f.gmres_block(block, tol(dtype), operator=op)
    assert r.converged and r.x.shape == (300, 3) and r.x.dtype == dtype
    assert np.linalg.norm(wide @ r.x - block) <= 10 * tol(dtype) * np.linalg.norm(block)
    # Without operator= the factored matrix is the operator: one step suffices.
    r = f.gmres(b, tol(dtype))
    assert r.converged and r.iters <= 2


def test_arguments_bind_by_position_and_keyword():
    a = conditioned_circuit(100, 4, np.float64)
    f = factor(a)
    op = arrays(nearby(a))
    b = rhs(100, np.float64)
    x0 = np.ones(100)
    assert np.array_equal(f.gmres(b).x, f.gmres(b, 1e-8, 400).x)
    assert np.array_equal(f.gmres(b, 1e-6, 50, 30, x0, None, op).x,
                          f.gmres(b, operator=op, x0=x0, restart=30, maxit=50, tol=1e-6).x)
    assert np.array_equal(f.gmres(b, restart=None, x0=None, recycle=None, operator=None).x,
                          f.gmres(b).x)
    assert np.array_equal(f.cocg(b, 1e-6, 50, op).x, f.cocg(b, tol=1e-6, maxit=50, operator=op).x)
    assert np.array_equal(f.gmres_block(b.reshape(-1, 1), 1e-6, 50, 30, None, op).x,
                          f.gmres_block(b.reshape(-1, 1), operator=op, tol=1e-6, maxit=50).x)
    for method, kw in [(f.cocg, {"restart": 3}), (f.cocr, {"x0": x0}),
                       (f.gmres_block, {"recycle": None}), (f.gmres, {"bogus": 1})]:
        with pytest.raises(TypeError):
            method(b, **kw)
    with pytest.raises(TypeError):
        f.gmres()
    for kw in ("tol", "maxit"):
        with pytest.raises(TypeError, match=f"^argument '{kw}': "):
            f.gmres(b, **{kw: None})
    for kw in ("maxit", "restart"):
        with pytest.raises(OverflowError):
            f.gmres(b, **{kw: -1})
    with pytest.raises(TypeError, match="^argument 'recycle': "):
        f.gmres(b, recycle=3)


def test_method_signatures_and_docstrings():
    f = m.Klu
    assert f.gmres.__text_signature__ == (
        "($self, b, tol=1e-8, maxit=400, restart=None, x0=None, recycle=None, operator=None)")
    assert f.gmres_block.__text_signature__ == (
        "($self, b, tol=1e-8, maxit=400, restart=None, x0=None, operator=None)")
    assert f.cocg.__text_signature__ == "($self, b, tol=1e-8, maxit=400, operator=None)"
    assert f.cocr.__text_signature__ == "($self, b, tol=1e-8, maxit=400, operator=None)"
    assert f.gmres.__doc__.startswith("Flexible restarted GMRES with this factor as the "
                                      "preconditioner.")
    assert f.cocg.__doc__.startswith(
        "Conjugate orthogonal conjugate gradient (COCG) with this factor\nas the preconditioner: "
        "the short-recurrence method for\ncomplex-symmetric (``A = A^T``) and real symmetric "
        "operators.")
    assert f.gmres_block.__doc__.startswith(
        "Block GMRES for an ``n x nrhs`` right-hand side block with this\nfactor as the "
        "preconditioner.")
    assert f.gmres_block.__doc__.endswith("``final_res`` (one value per column), ``stop``.")
    assert f.cocr.__doc__.endswith("KrylovResult\n    ``x``, ``converged``, ``iters``, "
                                   "``final_res``, ``stop``.")


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_operator_errors_in_order(dtype):
    a = conditioned_circuit(60, 6, dtype)
    f = factor(a)
    n, ptr, idx, data = arrays(nearby(a))
    b = rhs(60, dtype)
    bad_b = b.astype(TWIN[np.dtype(dtype).name])
    cases = [
        ([n, ptr, idx, data], TypeError, "^argument 'operator': "),
        ((n, ptr, idx), ValueError, "^expected tuple of length 4, but got tuple of length 3$"),
        ((-1, ptr, idx, data), OverflowError, None),
        ((1.5, ptr, idx, data), TypeError, "^argument 'operator': "),
        ((n, ptr.astype(np.int32), idx, data), TypeError, "^argument 'operator': "),
        ((n, np.repeat(ptr, 2)[::2], idx, data), TypeError, "^The given array is not contiguous$"),
        ((n, ptr[:-1], idx, data), ValueError, r"^indptr has length 60, expected n \+ 1 = 61$"),
        ((n, ptr, np.where(idx == idx[3], -1, idx), data), ValueError,
         "^negative index in the CSC pattern$"),
        ((n, ptr, idx, data.astype(TWIN[np.dtype(dtype).name])), ValueError, f"^{OPDATA}$"),
        ((n, ptr, idx, data[:-1]), ValueError,
         f"^data length {len(data) - 1} does not match the pattern nnz {len(data)}$"),
        ((n, ptr, idx[::-1].copy(), data), RuntimeError, "^invalid input: "),
    ]
    before = solve_calls(f)
    for method, rhs_ in [(f.gmres, bad_b), (f.cocg, bad_b), (f.cocr, bad_b),
                         (f.gmres_block, bad_b.reshape(-1, 1))]:
        for op, exc, text in cases:
            # The operator's fault is reported before the wrongly typed right-hand side.
            with pytest.raises(exc, match=text):
                method(rhs_, operator=op)
    # Strided operator data is copied in index order.
    strided = np.repeat(data, 2)[::2]
    assert np.array_equal(f.gmres(b, operator=(n, ptr, idx, strided)).x,
                          f.gmres(b, operator=(n, ptr, idx, data)).x)
    assert solve_calls(f) == before + 2 * f.gmres(b, operator=(n, ptr, idx, data)).iters


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_right_hand_side_errors(dtype):
    a = conditioned_circuit(40, 7, dtype)
    f = factor(a)
    other = TWIN[np.dtype(dtype).name]
    b = rhs(40, dtype)
    before = solve_calls(f)
    for method in (f.gmres, f.cocg, f.cocr):
        for bad in (b.astype(other), list(b), b.reshape(-1, 1), b[0]):
            with pytest.raises(ValueError, match=f"^{RHS}$"):
                method(bad)
        with pytest.raises(RuntimeError, match="^dimension mismatch: expected 40, got 39$"):
            method(b[:-1])
    with pytest.raises(ValueError, match=f"^{RHS}$"):
        f.gmres(b.astype(other), x0=b.astype(other))
    with pytest.raises(ValueError, match="^x0 dtype does not match the factor dtype$"):
        f.gmres(b, x0=b.astype(other))
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 40, got 41$"):
        f.gmres(b, x0=np.ones(41, dtype))
    with pytest.raises(ValueError, match=f"^{RHS}$"):
        f.gmres_block(b)
    block = rhs(40, dtype, columns=2)
    with pytest.raises(ValueError, match=r"^x0 shape must match B \(n x nrhs\)$"):
        f.gmres_block(block, x0=np.ones((40, 3), dtype))
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 0, got 0$"):
        f.gmres_block(np.ones((40, 0), dtype))
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 80, got 82$"):
        f.gmres_block(np.ones((41, 2), dtype))
    assert solve_calls(f) == before  # nothing failed after the run started


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_operator_of_another_order_meets_the_preconditioner(dtype):
    f = factor(conditioned_circuit(40, 8, dtype))
    other = conditioned_circuit(50, 9, dtype)
    op = arrays(other)
    b = rhs(50, dtype)
    for method in (f.gmres, f.cocg, f.cocr):
        with pytest.raises(RuntimeError, match="^dimension mismatch: expected 40, got 50$"):
            method(b, operator=op)
        r = method(np.zeros(50, dtype), operator=op)
        assert (r.converged, r.iters, r.final_res) == (True, 0, 0.0) and r.x.shape == (50,)
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 80, got 100$"):
        f.gmres_block(rhs(50, dtype, columns=2), operator=op)
    r = f.gmres_block(np.zeros((50, 2), dtype), operator=op)
    assert r.converged and r.x.shape == (50, 2) and not r.x.any()


def test_counted_applications():
    a = conditioned_circuit(80, 10, np.float64)
    f = factor(a)
    b = rhs(80, np.float64)
    before = solve_calls(f)
    for method in (f.gmres, f.cocg, f.cocr):
        r = method(np.zeros(80))
        assert (r.converged, r.iters, r.final_res, r.stop) == (True, 0, 0.0, "converged")
    assert solve_calls(f) == before
    r = f.gmres(b, maxit=0)
    assert (r.converged, r.iters, r.final_res, r.stop) == (False, 0, 1.0, "max_iter")
    assert solve_calls(f) == before
    for method in (f.cocg, f.cocr):
        r = method(b, maxit=0)
        assert (r.converged, r.iters, r.final_res, r.stop) == (False, 0, 1.0, "max_iter")
    assert solve_calls(f) == before + 2  # COCG and COCR apply the factor once before any step
    r = f.gmres_block(rhs(80, np.float64, columns=2), operator=arrays(nearby(a)))
    assert r.stop in ("converged", "max_iter") and r.iters <= 400


def test_threads_share_a_factor_and_refactor_is_refused_while_they_run():
    a = conditioned_circuit(60_000, 11, np.float64)
    f = factor(a)
    op = arrays(nearby(a, scale=0.3))
    b = rhs(a.shape[0], np.float64)
    values = nearby(a, seed=5).data
    slow = lambda: f.gmres(b, 1e-12, 60, operator=op)  # noqa: E731

    assert gil_was_released_during(slow)
    inside, outcome = during(slow, lambda: f.refactor(values), tries=5)
    assert inside and isinstance(outcome, RuntimeError) and str(outcome) == "Already borrowed"
    for probe in (lambda: f.gmres(b), lambda: f.cocg(b), lambda: f.gmres_block(b.reshape(-1, 1))):
        inside, outcome = during(lambda: f.refactor(values), probe, tries=5)
        assert inside and isinstance(outcome, RuntimeError)
        assert str(outcome) == "Already mutably borrowed"
    f.refactor(a.data)

    # Two threads on one factor: both finish with what each gets alone.
    alone = f.gmres(b, 1e-10, operator=op).x
    results = [None, None]

    def run(i):
        results[i] = f.gmres(b, 1e-10, operator=op).x

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, alone) for r in results)
