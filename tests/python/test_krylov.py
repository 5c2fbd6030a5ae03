"""The result class of the iterative solves and the unpreconditioned Krylov functions."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

import tovek._tovek as m

DTYPES = [np.float64, np.float32, np.complex128, np.complex64]
IDS = [np.dtype(d).name for d in DTYPES]
UNSUPPORTED = "unsupported dtype: expected float64, float32, complex128, or complex64"
RHS = "rhs dtype does not match the factor dtype"
TWIN = {"float64": np.float32, "float32": np.float64, "complex128": np.complex64,
        "complex64": np.complex128}
PLAIN = [m.gmres_plain, m.cocg_plain, m.cocr_plain]


def matrix(dtype, n=5, symmetric=False):
    """A small, well conditioned matrix (complex-symmetric when asked), canonical CSC."""
    rng = np.random.default_rng(1)
    a = rng.standard_normal((n, n)) * (rng.random((n, n)) < 0.5)
    if np.dtype(dtype).kind == "c":
        a = a + 0.5j * rng.standard_normal((n, n)) * (a != 0)
    if symmetric:
        a = a + a.T
    a = a + 6 * np.eye(n)
    c = sp.csc_matrix(a.astype(dtype))
    c.sort_indices()
    return c


def args(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def vec(n, dtype, seed=0, shape=None):
    rng = np.random.default_rng(seed)
    shape = (n,) if shape is None else shape
    v = rng.standard_normal(shape)
    if np.dtype(dtype).kind == "c":
        v = v + 1j * rng.standard_normal(shape)
    return v.astype(dtype)


def tol(dtype):
    return 1e-4 if np.dtype(dtype) in (np.float32, np.complex64) else 1e-8


# The result class ------------------------------------------------------------------------------

def test_result_class_is_final_unconstructible_and_documented():
    with pytest.raises(TypeError, match="^No constructor defined for KrylovResult$"):
        m.KrylovResult()
    with pytest.raises(TypeError):
        type("X", (m.KrylovResult,), {})
    assert m.KrylovResult.__module__ == "tovek"
    lines = m.KrylovResult.__doc__.split("\n")
    assert len(lines) == 16
    assert lines[0] == "Outcome of an iterative solve."
    assert lines[4] == "x : ndarray" and lines[10] == "final_res : float or ndarray"
    assert lines[15] == "Unpacks as the 5-tuple ``(x, converged, iters, final_res, stop)``."
    assert m.KRYLOV_TOL == 1e-8 and m.KRYLOV_MAX_ITER == 400


def test_result_reads_as_a_five_item_mapping():
    a = matrix(np.float64)
    r = m.gmres_plain(*args(a), vec(5, np.float64))

    assert len(r) == 5 and bool(r)
    assert r[-5] is r.x and r[0] is r.x and r.x is r.x and r[3] is r.final_res
    assert r[-1] == r.stop == "converged" and r[1] is r.converged is True and r[2] == r.iters
    for bad in (5, -6):
        with pytest.raises(IndexError, match="^KrylovResult index out of range$"):
            r[bad]
    for bad in (slice(0, 2), 1.0):
        with pytest.raises(TypeError):
            r[bad]
    with pytest.raises(OverflowError):
        r[2**70]
    with pytest.raises(AttributeError):
        r.iters = 1
    x, conv, iters, res, stop = r
    assert x is r.x and (conv, iters, res, stop) == (r.converged, r.iters, r.final_res, r.stop)
    assert tuple(r)[1:] == (r.converged, r.iters, r.final_res, r.stop)
    assert repr(r) == (f"KrylovResult(converged=True, iters={r.iters}, "
                       f"final_res={r.final_res!r}, stop='converged')")
    # The array is writeable and the same object on every read.
    r.x[0] = 42.0
    assert r[0][0] == 42.0
    assert isinstance(r.final_res, float) and r.x.flags.writeable


def test_block_result_holds_a_c_order_block_and_a_residual_array():
    a = matrix(np.float64)
    r = m.gmres_block_plain(*args(a), vec(5, np.float64, shape=(5, 3)), x0=np.ones((5, 3)))
    assert r.x.shape == (5, 3) and r.x.flags.c_contiguous and r.x.base.ndim == 1
    assert r.final_res.dtype == np.float64 and r.final_res.shape == (3,)
    assert repr(r).endswith(f", final_res={r.final_res!r}, stop='converged')")

    one = m.gmres_block_plain(*args(a), vec(5, np.float64, shape=(5, 1)))
    assert one.x.shape == (5, 1) and one.final_res.shape == (1,)


# The unpreconditioned functions -----------------------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES, ids=IDS)
def test_plain_functions_solve_in_the_matrix_dtype(dtype):
    a = matrix(dtype, n=12, symmetric=True)
    b = vec(12, dtype)
    wide = a.toarray().astype(np.complex128)

    for fn in PLAIN:
        r = fn(*args(a), b, tol(dtype))
        assert r.x.dtype == dtype and r.converged and r.stop == "converged"
        assert np.linalg.norm(wide @ r.x - b) <= 10 * tol(dtype) * np.linalg.norm(b)
        assert isinstance(r.final_res, float)
    r = m.gmres_block_plain(*args(a), vec(12, dtype, shape=(12, 2)), tol(dtype))
    assert r.x.dtype == dtype and r.converged and r.final_res.dtype == np.float64
    assert np.all(r.final_res <= tol(dtype))


@pytest.mark.parametrize("dtype", DTYPES, ids=IDS)
def test_zero_and_empty_right_hand_sides(dtype):
    a = matrix(dtype)
    empty = (0, np.array([0], np.int64), np.array([], np.int64), np.array([], dtype))
    for fn in PLAIN:
        for mat, b in [(args(a), np.zeros(5, dtype)), (args(a), -np.zeros(5, dtype)),
                       (empty, np.array([], dtype))]:
            r = fn(*mat, b)
            assert (r.converged, r.iters, r.final_res, r.stop) == (True, 0, 0.0, "converged")
            assert r.x.shape == b.shape and not r.x.any()
    # A warm start is discarded for a zero right-hand side, also per column of a block.
    r = m.gmres_plain(*args(a), np.zeros(5, dtype), x0=np.ones(5, dtype))
    assert not r.x.any()
    b = np.zeros((5, 2), dtype)
    r = m.gmres_block_plain(*args(a), b, x0=np.ones((5, 2), dtype))
    assert not r.x.any() and list(r.final_res) == [0.0, 0.0] and r.iters == 0 and r.converged


def test_budget_and_nan_outcomes():
    a = matrix(np.float64)
    b = vec(5, np.float64)
    for fn in PLAIN:
        r = fn(*args(a), b, maxit=0)
        assert (r.converged, r.iters, r.final_res, r.stop) == (False, 0, 1.0, "max_iter")
        assert not r.x.any()
    nan = b.copy()
    nan[2] = np.nan
    for fn in PLAIN:
        r = fn(*args(a), nan, maxit=7)
        assert (r.converged, r.iters, r.stop) == (False, 7, "max_iter") and np.isnan(r.final_res)
    # A block solve stopped by its budget ran exactly that many steps.
    r = m.gmres_block_plain(*args(a), vec(5, np.float64, shape=(5, 2)), 0.0, 3)
    assert (r.iters, r.stop, r.converged) == (3, "max_iter", False)


def times_power(v, k):
    """v·2^k, part by part (exact while the values stay in range)."""
    if np.iscomplexobj(v):
        return (np.ldexp(v.real, k) + 1j * np.ldexp(v.imag, k)).astype(v.dtype)
    return np.ldexp(v, k).astype(v.dtype)


@pytest.mark.parametrize("dtype", DTYPES, ids=IDS)
def test_tiny_and_huge_right_hand_sides_solve_as_scaled_copies(dtype):
    # Powers of two whose squares underflow or overflow (in 64 bits for 64-bit data, in the
    # data's own precision for 32-bit data): the solve is that of b, scaled to the bit.
    a = matrix(dtype, symmetric=True)
    b = vec(5, dtype, shape=(5, 2))
    b = b / np.abs(np.concatenate([b.real, b.imag])).max()  # largest part 1
    narrow = np.dtype(dtype) in (np.float32, np.complex64)
    for k in (-90, 70) if narrow else (-600, 560):
        for fn, rhs in [(f, b[:, 0]) for f in PLAIN] + [(m.gmres_block_plain, b)]:
            plain = fn(*args(a), rhs, tol(dtype))
            scaled = fn(*args(a), times_power(rhs, k), tol(dtype))
            assert scaled.converged and (scaled.iters, scaled.stop) == (plain.iters, plain.stop)
            assert np.array_equal(scaled.final_res, plain.final_res)
            assert np.array_equal(scaled.x, times_power(plain.x, k))


def test_convergence_is_confirmed_on_the_true_residual():
    # [[1, 1], [1, 1 + 2^-23]], b = (1, -1): in 32 bits A x loses b to cancellation while the
    # short recurrences' own residual falls below tol; the true residual decides and is reported.
    pattern = (2, np.array([0, 2, 4], np.int64), np.array([0, 1, 0, 1], np.int64))
    for dtype in DTYPES:
        narrow = np.dtype(dtype) in (np.float32, np.complex64)
        data = np.array([1, 1, 1, 1 + 2.0**-23], dtype)
        b = np.array([1, -1], dtype)
        for fn in (m.cocg_plain, m.cocr_plain):
            r = fn(*pattern, data, b, tol=1e-5)
            ax = np.array([r.x[0] + r.x[1], r.x[0] + data[3] * r.x[1]], dtype)
            true = np.linalg.norm((b - ax).astype(np.complex128)) / np.sqrt(2)
            assert (r.converged, r.stop) == ((False, "breakdown") if narrow else (True, "converged"))
            assert r.final_res == pytest.approx(true, rel=1e-12, abs=1e-300)


def test_short_recurrence_breakdowns():
    swap = (2, np.array([0, 1, 2], np.int64), np.array([1, 0], np.int64), np.array([1.0, 1.0]))
    b = np.array([1.0, 0.0])
    r = m.cocg_plain(*swap, b)
    assert (r.iters, r.stop, r.final_res, list(r.x)) == (0, "breakdown", 1.0, [0.0, 0.0])
    r = m.cocr_plain(*swap, b)
    assert (r.iters, r.stop, r.final_res, list(r.x)) == (1, "breakdown", 1.0, [0.0, 0.0])
    assert m.cocr_plain(*swap, b, maxit=1).stop == "max_iter"
    r = m.cocr_plain(*swap, b, tol=1.0)
    assert (r.stop, r.iters, list(r.x)) == ("converged", 1, [0.0, 0.0])

    diag = (2, np.array([0, 1, 2], np.int64), np.array([0, 1], np.int64),
            np.array([2.0, 1.0], np.complex128))
    r = m.cocg_plain(*diag, np.array([1.0, 1.0j]))
    assert (r.iters, r.final_res, r.stop) == (1, 1.0, "breakdown") and not r.x.any()
    assert m.cocg_plain(*diag, np.array([1.0, 1.0j]), maxit=1).stop == "max_iter"


def test_arguments_bind_by_position_and_keyword():
    a = matrix(np.float64)
    b = vec(5, np.float64)
    x0 = np.ones(5)
    base = m.gmres_plain(*args(a), b)
    assert np.array_equal(base.x, m.gmres_plain(*args(a), b, 1e-8, 400, None, None).x)
    assert np.array_equal(m.gmres_plain(*args(a), b, 1e-6, 50, 3, x0).x,
                          m.gmres_plain(*args(a), b=b, x0=x0, restart=3, maxit=50, tol=1e-6).x)
    assert np.array_equal(m.cocg_plain(*args(a), b).x, m.cocg_plain(*args(a), b, 1e-8, 400).x)
    for fn, kw in [(m.cocg_plain, {"restart": 5}), (m.cocr_plain, {"x0": b}),
                   (m.gmres_plain, {"recycle": None})]:
        with pytest.raises(TypeError):
            fn(*args(a), b, **kw)
    with pytest.raises(TypeError):
        m.gmres_plain(*args(a))
    for kw in ("tol", "maxit"):
        with pytest.raises(TypeError, match=f"^argument '{kw}': "):
            m.gmres_plain(*args(a), b, **{kw: None})
    for kw in ("maxit", "restart"):
        with pytest.raises(OverflowError):
            m.gmres_plain(*args(a), b, **{kw: -1})
    with pytest.raises(OverflowError):
        m.cocg_plain(-1, *args(a)[1:], b)
    with pytest.raises(TypeError, match="^argument 'n': "):
        m.cocg_plain(5.0, *args(a)[1:], b)


def test_signatures_and_docstrings():
    gm = "(n, indptr, indices, data, b, tol=1e-8, maxit=400, restart=None, x0=None)"
    cg = "(n, indptr, indices, data, b, tol=1e-8, maxit=400)"
    for fn, sig, name in [(m.gmres_plain, gm, "flexible GMRES"),
                          (m.gmres_block_plain, gm, "block GMRES"),
                          (m.cocg_plain, cg, "COCG"), (m.cocr_plain, cg, "COCR")]:
        assert fn.__text_signature__ == sig
        assert fn.__doc__ == f"Unpreconditioned {name} on the CSC matrix ``(n, indptr, indices, data)``."


def test_matrix_errors_in_order():
    a = matrix(np.float64)
    n, ptr, idx, data = args(a)
    b = vec(5, np.float64)
    cases = [
        ((n, ptr.astype(np.int32), idx, data), TypeError, r"^argument 'indptr': "),
        ((n, np.repeat(ptr, 2)[::2], idx, data), TypeError, "^The given array is not contiguous$"),
        ((n, ptr[:-1], idx, data), ValueError, r"^indptr has length 5, expected n \+ 1 = 6$"),
        ((n, ptr, np.where(idx == idx[0], -1, idx), data), ValueError,
         "^negative index in the CSC pattern$"),
        ((n, ptr, idx, data.astype(np.int64)), ValueError, f"^{UNSUPPORTED}$"),
        ((n, ptr, idx, data.reshape(1, -1)), ValueError, f"^{UNSUPPORTED}$"),
        ((n, ptr, idx, list(data)), ValueError, f"^{UNSUPPORTED}$"),
        ((n, ptr, idx, np.repeat(data, 2)[::2]), TypeError, "^The given array is not contiguous$"),
        ((n, ptr, idx, data[:-1]), ValueError,
         f"^data length {len(data) - 1} does not match the pattern nnz {len(data)}$"),
        ((n, ptr, idx[::-1].copy(), data), RuntimeError, "^invalid input: "),
    ]
    for fn in PLAIN + [m.gmres_block_plain]:
        rhs = b.reshape(-1, 1) if fn is m.gmres_block_plain else b
        for mat, exc, text in cases:
            with pytest.raises(exc, match=text):
                fn(*mat, rhs)
    assert np.array_equal(data, a.data)  # the caller's arrays are only read


@pytest.mark.parametrize("dtype", DTYPES, ids=IDS)
def test_right_hand_side_errors_in_order(dtype):
    a = matrix(dtype)
    other = TWIN[np.dtype(dtype).name]
    b = vec(5, dtype)
    for fn in PLAIN:
        for bad in (b.astype(other), list(b), b.reshape(5, 1), b[0]):
            with pytest.raises(ValueError, match=f"^{RHS}$"):
                fn(*args(a), bad)
        with pytest.raises(RuntimeError, match="^dimension mismatch: expected 5, got 4$"):
            fn(*args(a), b[:4])
    with pytest.raises(ValueError, match=f"^{RHS}$"):
        m.gmres_plain(*args(a), b.astype(other), x0=b.astype(other))
    with pytest.raises(ValueError, match="^x0 dtype does not match the factor dtype$"):
        m.gmres_plain(*args(a), b, x0=b.astype(other))
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 5, got 6$"):
        m.gmres_plain(*args(a), b, x0=np.ones(6, dtype))

    block = vec(5, dtype, shape=(5, 2))
    with pytest.raises(ValueError, match=f"^{RHS}$"):
        m.gmres_block_plain(*args(a), b)
    with pytest.raises(ValueError, match=r"^x0 shape must match B \(n x nrhs\)$"):
        m.gmres_block_plain(*args(a), block, x0=np.ones((5, 3), dtype))
    with pytest.raises(ValueError, match=r"^x0 shape must match B \(n x nrhs\)$"):
        m.gmres_block_plain(*args(a), block, x0=np.ones((2, 5), dtype))
    with pytest.raises(ValueError, match="^x0 dtype does not match the factor dtype$"):
        m.gmres_block_plain(*args(a), block, x0=np.ones((5, 3), other))
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 0, got 0$"):
        m.gmres_block_plain(*args(a), np.zeros((5, 0), dtype))
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 10, got 12$"):
        m.gmres_block_plain(*args(a), np.ones((6, 2), dtype))


def test_strided_right_hand_sides_are_read_as_shown():
    a = matrix(np.float64)
    b = vec(10, np.float64)
    for fn in PLAIN:
        assert np.array_equal(fn(*args(a), b[::2]).x, fn(*args(a), b[::2].copy()).x)
    block = vec(5, np.float64, shape=(5, 4))
    ref = m.gmres_block_plain(*args(a), block[:, ::2].copy()).x
    assert np.array_equal(m.gmres_block_plain(*args(a), block[:, ::2]).x, ref)
    assert np.array_equal(m.gmres_block_plain(*args(a), np.asfortranarray(block[:, ::2])).x, ref)
    # A zero-stride view claiming a huge length is refused before anything is copied.
    huge = np.broadcast_to(np.float64(1.0), (2**37,))
    with pytest.raises(RuntimeError, match=f"^dimension mismatch: expected 5, got {2**37}$"):
        m.gmres_plain(*args(a), huge)


def test_unsymmetric_matrix_runs_through_the_short_recurrences():
    a = matrix(np.float64)  # not symmetric
    for fn in (m.cocg_plain, m.cocr_plain):
        r = fn(*args(a), vec(5, np.float64), maxit=30)
        assert r.stop in ("converged", "max_iter", "breakdown")
