"""Klu.refactor: replays equal fresh factors, value checks, failures, the cancellation flag, and
the borrow rules between a refactorization and the other calls on one object."""

import numpy as np
import pytest
import scipy.sparse as sp

import tovek._tovek as m
from circuit_gen import circuit
from gil_probe import during
from klu_helpers import (DTYPE_IDS, DTYPES, OTHER_PATTERN, arrays, conditioned_circuit, factor,
                         reference, relative, rhs, tolerance)


def value_sets(a, count, seed=0):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        scale = rng.uniform(0.8, 1.25, a.nnz)
        if a.dtype.kind == "c":
            scale = scale * np.exp(1j * rng.uniform(-0.3, 0.3, a.nnz))
        yield (a.data * scale).astype(a.dtype)


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_refactor_equals_fresh_factors(dtype):
    a = conditioned_circuit(2000, 19, dtype)
    n, ptr, idx, _ = arrays(a)
    sym = m.analyze_klu(n, ptr, idx, a.data)
    f = sym.factor(a.data)
    b = rhs(n, dtype)
    same_pivots = 0

    for values in value_sets(a, 5):
        assert f.refactor(values) is None
        fresh = m.klu_factor(n, ptr, idx, values)
        on_analysis = sym.factor(values)
        changed = sp.csc_matrix((values, a.indices, a.indptr), shape=a.shape)
        x = f.solve(b)
        assert relative(x, reference(changed, b)) < tolerance(dtype)
        assert relative(x, fresh.solve(b)) < 2 * tolerance(dtype)
        assert relative(f.solve_transpose(b), fresh.solve_transpose(b)) < 2 * tolerance(dtype)
        assert np.array_equal(f.row_scale, fresh.row_scale)
        # Where the fresh factorization on the same analysis keeps the recorded pivots, the
        # replay gives it bit for bit.
        if np.array_equal(on_analysis.perm_r, f.perm_r):
            same_pivots += 1
            assert np.array_equal(x, on_analysis.solve(b))
            for part in ("L", "U", "F"):
                assert np.array_equal(getattr(f, part).data, getattr(on_analysis, part).data)
        # Refinement measures against the new values.
        assert relative(f.solve(b, refine=2), reference(changed, b)) < tolerance(dtype)
    assert same_pivots > 0
    stages = [s["name"] for s in f.diagnostics()["stages"]]
    assert stages == ["klu-factor", "klu-refactor"]


def test_refactor_with_a_scipy_matrix_and_on_an_empty_factor():
    a = circuit(300, seed=20)
    f, g = factor(a), factor(a)
    values = next(value_sets(a, 1))
    changed = sp.csc_matrix((values, a.indices, a.indptr), shape=a.shape)
    b = rhs(300, np.float64)
    empty = m.klu_factor(0, np.array([0]), np.array([], np.int64), np.array([]))

    before = (f.solve(b), f.L.data, f.U.data, f.F.data, f.row_scale)
    f.refactor(a.data)  # the same values again: the same factor, bit for bit
    after = (f.solve(b), f.L.data, f.U.data, f.F.data, f.row_scale)
    f.refactor(values)
    g.refactor(changed.tocsr())  # canonicalised to the factored pattern first
    empty.refactor(np.zeros(0))

    assert all(np.array_equal(x, y) for x, y in zip(before, after))
    assert np.array_equal(f.solve(b), g.solve(b))
    assert [s["name"] for s in empty.diagnostics()["stages"]] == ["klu-factor", "klu-refactor"]


def test_refactor_errors_leave_the_factor_usable():
    a = circuit(100, seed=21)
    f = factor(a)
    b = rhs(100, np.float64)
    x = f.solve(b)
    bigger = sp.eye(101, format="csc")
    extra = a.tolil()
    r = next(i for i in range(100) if extra[i, (i + 50) % 100] == 0)
    extra[r, (r + 50) % 100] = 1.0
    cases = [
        (a.data[:-1], f"data length {a.nnz - 1} does not match the factored pattern nnz {a.nnz}"),
        (a.data.astype(np.float32), "data dtype does not match the factor dtype"),
        (list(a.data), "data dtype does not match the factor dtype"),
        (a.tocoo(), "data dtype does not match the factor dtype"),
        (bigger, "matrix is 101x101, the analyzed pattern is 100x100"),
        (extra.tocsc(), OTHER_PATTERN),
    ]
    for data, text in cases:
        with pytest.raises(ValueError) as info:
            f.refactor(data)
        assert str(info.value) == text
        assert np.array_equal(f.solve(b), x)
    with pytest.raises(TypeError):
        f.refactor()
    with pytest.raises(TypeError):
        f.refactor(a.data, a.data)
    assert f.refactor(data=a.data) is None
    assert m.Klu.refactor.__text_signature__ == "($self, data)"


def test_failed_refactor_refuses_solves_and_exports_until_a_refactor_succeeds():
    # A = [[1, 4], [2, 3]] with the diagonal kept; the new values make the second pivot zero.
    args = (2, np.array([0, 2, 4]), np.array([0, 1, 0, 1]))
    f = m.klu_factor(*args, np.array([1.0, 2.0, 4.0, 3.0]), btf=False, row_scaling=False)
    b = np.array([1.0, 2.0])
    refused = "invalid input: the last refactorization failed; refactor before solving"

    with pytest.raises(RuntimeError) as info:
        f.refactor(np.array([1.0, 2.0, 2.0, 4.0]))
    assert str(info.value) == "numerically singular at column 1"
    for call in (lambda: f.solve(b), lambda: f.solve(b, refine=2), lambda: f.solve_transpose(b),
                 lambda: f.solve_many(b.reshape(2, 1)), lambda: f.L, lambda: f.U, lambda: f.F,
                 lambda: f.row_scale):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == refused
    assert list(f.perm_r) == [0, 1] and f.n == 2  # the pattern-level facts stay readable
    f.refactor(np.array([1.0, 2.0, 4.0, 3.0]))
    assert np.allclose(f.solve(b), np.linalg.solve([[1, 4], [2, 3]], b))
    assert np.allclose((f.L @ f.U).toarray(), [[1, 4], [2, 3]])


def test_refactor_polls_the_flag_of_the_factor():
    a = circuit(400, seed=22)
    flag = m.Interrupt()
    f = factor(a, interrupt=flag)
    flag.cancel()

    with pytest.raises(RuntimeError) as info:
        f.refactor(a.data)
    assert str(info.value) == "factorization interrupted by the caller's flag"
    flag.reset()
    f.refactor(a.data)
    assert f.solve(rhs(400, np.float64)).shape == (400,)


def test_solves_and_refactor_release_the_gil_and_borrow_the_object():
    a = circuit(200_000, seed=23)
    f = factor(a)
    b = rhs(a.shape[0], np.float64)
    block = np.tile(b.reshape(-1, 1), (1, 32))
    values = next(value_sets(a, 1))
    mutably = "Already mutably borrowed"

    # Reads and solves meet a running refactor; another refactor meets it too.
    for probe, text in [
        (lambda: f.solve(b), mutably),
        (lambda: f.heap_bytes, mutably),
        (lambda: f.diagnostics(), mutably),
        (lambda: repr(f), mutably),
        (lambda: f.refactor(values), "Already borrowed"),
    ]:
        inside, outcome = during(lambda: f.refactor(values), probe, tries=5)
        assert inside and isinstance(outcome, RuntimeError) and str(outcome) == text
    # A refactor meets a running solve; reads run beside it.
    inside, outcome = during(lambda: f.solve_many(block), lambda: f.refactor(values), tries=5)
    assert inside and isinstance(outcome, RuntimeError) and str(outcome) == "Already borrowed"
    inside, outcome = during(lambda: f.solve(b, refine=5), lambda: f.n_blocks, tries=5)
    assert inside and outcome == f.n_blocks


def test_refactor_warns_of_a_replayed_pivot_the_factorization_would_reject():
    # A = [[4, 1], [2, 3]] keeps its diagonal; the new first pivot 1e-6 is below 0.001 times the
    # 2 under it, so the factorization would have taken row 1 there.
    args = (2, np.array([0, 2, 4]), np.array([0, 1, 0, 1]))
    f = m.klu_factor(*args, np.array([4.0, 2.0, 1.0, 3.0]), btf=False, row_scaling=False)
    weak = np.array([1e-6, 2.0, 1.0, 3.0])
    text = ("klu refactor: the replayed pivot of column 0 fails the pivot threshold test (1 such "
            "columns); the factor may be inaccurate, factor afresh")
    lines = []
    old = m.log_level()
    m.set_log_sink(lambda level, message: lines.append((level, message)))
    try:
        f.refactor(weak)
        assert lines == [("warning", text)]
        assert f.diagnostics()["warnings"] == [text]
        assert np.allclose(np.array([[1e-6, 1], [2, 3]]) @ f.solve(np.ones(2)), 1)  # kept
        f.refactor(np.array([4.0, 2.0, 1.0, 3.0]))
        assert f.diagnostics()["warnings"] == [] and len(lines) == 1
    finally:
        m.set_log_sink(None)
        m.set_log_level(old)
