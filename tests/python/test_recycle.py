"""`Recycle` and recycled `gmres` on a factor object."""

import numpy as np
import pytest

import tovek._tovek as m
from gil_probe import during
from klu_helpers import DTYPE_IDS, DTYPES, arrays, conditioned_circuit, factor, rhs


def tol(dtype):
    return 1e-5 if np.dtype(dtype) in (np.float32, np.complex64) else 1e-10


def drifted(a, step, seed=0):
    """The matrix of step `step` of a slowly changing sequence (same pattern)."""
    rng = np.random.default_rng(seed)
    b = a.copy()
    b.data = (b.data * (1 + 0.02 * step * rng.uniform(-1, 1, b.nnz))).astype(a.dtype)
    return b


def test_recycle_class():
    f = factor(conditioned_circuit(50, 1, np.float64))
    with pytest.raises(TypeError, match="^No constructor defined for Recycle$"):
        m.Recycle()
    rec = f.recycle(8)
    assert repr(rec) == "Recycle(k=8, active=0, dtype='float64')"
    assert (rec.k, rec.active, rec.dtype) == (8, 0, "float64") and m.Recycle.__module__ == "tovek"
    assert repr(factor(conditioned_circuit(50, 1, np.complex64)).recycle(k=2)) == (
        "Recycle(k=2, active=0, dtype='complex64')")
    assert f.recycle(0).k == 0
    with pytest.raises(OverflowError):
        f.recycle(-1)
    with pytest.raises(TypeError, match="^argument 'k': "):
        f.recycle(1.5)
    with pytest.raises(TypeError):
        f.recycle()
    with pytest.raises(AttributeError):
        rec.k = 3
    assert m.Klu.recycle.__text_signature__ == "($self, k)"
    assert m.Recycle.clear.__text_signature__ == "($self)"


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_recycled_sequence_converges_and_keeps_vectors(dtype):
    a = conditioned_circuit(400, 2, dtype)
    f = factor(a)
    rec = f.recycle(8)
    for step in range(1, 4):
        new = drifted(a, step)
        b = rhs(400, dtype, seed=step)
        r = f.gmres(b, tol(dtype), restart=10, recycle=rec, operator=arrays(new))
        assert r.converged and r.x.dtype == dtype
        wide = new.astype(np.complex128)
        assert np.linalg.norm(wide @ r.x - b) <= 10 * tol(dtype) * np.linalg.norm(b)
        assert 0 <= rec.active <= 5 and rec.k == 8  # min(k, restart // 2)
    rec.clear()
    assert (rec.active, rec.k, rec.dtype) == (0, 8, np.dtype(dtype).name)


def test_recycled_edge_cases():
    a = conditioned_circuit(200, 3, np.float64)
    f = factor(a)
    op = arrays(drifted(a, 2))
    b = rhs(200, np.float64)
    rec = f.recycle(4)
    f.gmres(b, restart=10, recycle=rec, operator=op)
    held = rec.active
    assert held > 0

    other = factor(conditioned_circuit(200, 3, np.complex128)).recycle(4)
    for bad in (other, factor(conditioned_circuit(50, 3, np.float32)).recycle(4)):
        with pytest.raises(ValueError, match="^recycle dtype does not match the factor dtype$"):
            f.gmres(b, recycle=bad)
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 200, got 201$"):
        f.gmres(np.ones(201), recycle=rec)
    assert (rec.active, rec.k) == (held, 4)
    with pytest.raises(TypeError, match="^argument 'recycle': "):
        f.gmres(b, recycle=3)

    r = f.gmres(np.zeros(200), recycle=rec)
    assert (r.converged, r.iters, r.final_res) == (True, 0, 0.0) and not r.x.any()
    assert repr(rec) == "Recycle(k=4, active=0, dtype='float64')"

    r = f.gmres(b, maxit=0, recycle=rec)
    assert (r.converged, r.iters, r.final_res, r.stop) == (False, 0, 1.0, "max_iter")
    for k, restart in [(0, 10), (4, 1)]:
        rec = f.recycle(k)
        assert f.gmres(b, restart=restart, recycle=rec, operator=op).stop in ("converged",
                                                                                "max_iter")
        assert rec.active == 0


def test_busy_recycle_is_refused_at_once_and_the_solve_finishes_as_alone():
    a = conditioned_circuit(60_000, 4, np.float64)
    f = factor(a)
    op = arrays(drifted(a, 10))
    b = rhs(a.shape[0], np.float64)
    alone_rec = f.recycle(6)
    alone = f.gmres(b, 1e-12, 80, 20, recycle=alone_rec, operator=op)

    rec = f.recycle(6)
    run = lambda: f.gmres(b, 1e-12, 80, 20, recycle=rec, operator=op)  # noqa: E731
    for probe, text in [(lambda: f.gmres(b, recycle=rec), "Already borrowed"),
                        (lambda: rec.clear(), "Already borrowed"),
                        (lambda: rec.active, "Already mutably borrowed"),
                        (lambda: repr(rec), "Already mutably borrowed")]:
        result = []
        inside, outcome = during(lambda: result.append(run()), probe)
        assert inside and isinstance(outcome, RuntimeError) and str(outcome) == text
        assert np.array_equal(result[0].x, alone.x) and rec.active == alone_rec.active
        rec.clear()
    # Another Recycle on the same factor runs beside it.
    other = f.recycle(6)
    _, outcome = during(run, lambda: f.gmres(b, 1e-12, 80, 20, recycle=other, operator=op))
    assert np.array_equal(outcome.x, alone.x) and other.active == alone_rec.active
