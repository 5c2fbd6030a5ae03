"""The Auto factor object: backends by route and values, refactor sweeps against SciPy, the life
cycle after a failure, refactor errors, solves, Krylov methods, and the borrow rules between a
refactorization and the other calls on one object."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovek._tovek as m
from auto_helpers import (KLU, SUPERNODAL, analyze, factor, relative, sweep_values,
                          symmetric_and_unsymmetric)
from circuit_gen import circuit
from gil_probe import during
from klu_helpers import DTYPE_IDS, DTYPES, OTHER_PATTERN, rhs, tolerance
from supernodal_helpers import canonical, laplacian

NO_FACTOR = "invalid input: auto: no successful factorization to solve with"


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_each_route_and_value_kind_solves(dtype):
    a, u = symmetric_and_unsymmetric(8)
    cases = [("klu", a, KLU), ("ldlt", a, SUPERNODAL), ("lu", u, SUPERNODAL)]
    for backend, mat, kwargs in cases:
        mat = mat.astype(dtype)
        f = factor(mat, **kwargs)
        b = rhs(mat.shape[0], dtype)
        x = f.solve(b)
        assert (backend, f.backend, f.dtype, f.factor_dtype, x.dtype) == (
            backend, backend, np.dtype(dtype).name, np.dtype(dtype).name, np.dtype(dtype))
        wide, wb = mat.astype(np.complex128), b.astype(np.complex128)
        assert relative(x, spla.spsolve(wide, wb)) < 10 * tolerance(dtype), backend
        ref_t = spla.spsolve(wide.T.tocsc(), wb)
        assert relative(f.solve_transpose(b), ref_t) < 10 * tolerance(dtype), backend
        assert f.factor_nnz > 0 and f.n == mat.shape[0]
        assert repr(f) == (f"Auto(n={f.n}, backend='{backend}', factor_nnz={f.factor_nnz}, "
                           f"dtype='{np.dtype(dtype).name}')")


def test_sweep_alternating_symmetric_and_unsymmetric_values_matches_scipy():
    a, _ = symmetric_and_unsymmetric(14)
    f = analyze(a, **SUPERNODAL).factor(a.data)
    b = rhs(a.shape[0], np.float64, seed=1)
    backends = []
    for i, values in enumerate(sweep_values(a, 20)):
        f.refactor(values.data) if i % 4 else f.refactor(values)  # arrays and SciPy matrices
        backends.append(f.backend)
        assert relative(f.solve(b), spla.spsolve(values, b)) < 1e-12, i
        assert relative(f.solve_transpose(b), spla.spsolve(values.T.tocsc(), b)) < 1e-12, i
    assert backends == ["ldlt", "lu"] * 10
    counts = f.diagnostics()["solves"]
    assert (counts["calls"], counts["rhs"]) == (40, 40)


def test_ldlt_transposed_solve_equals_the_plain_one():
    a, _ = symmetric_and_unsymmetric(8)
    f = factor(a.astype(np.complex128) * (1 + 0.5j), **SUPERNODAL)
    b = rhs(a.shape[0], np.complex128)
    assert f.backend == "ldlt" and np.array_equal(f.solve_transpose(b), f.solve(b))


def test_a_lower_triangle_pattern_never_takes_ldlt():
    a = laplacian(6, 2, shift=-4.0)
    low = canonical(sp.tril(a))
    f = factor(low, **SUPERNODAL)
    assert f.backend == "lu"
    # The diagonal values alone are symmetric, whatever the pattern lacks above.
    f.refactor(low.data * 2)
    assert f.backend == "lu"
    b = np.ones(a.shape[0])
    assert relative(f.solve(b), spla.spsolve(low * 2, b)) < 1e-12


def test_refactor_life_cycle_after_a_failure():
    for kwargs in (KLU, SUPERNODAL):
        a, u = symmetric_and_unsymmetric(8)
        f = factor(a, **kwargs)
        b = np.ones(a.shape[0])
        assert f.refactor(u.data) is None
        backend, nnz = f.backend, f.factor_nnz
        counts = f.diagnostics()["stages"]
        assert f.refactor(u.data) is None  # the same values: nothing is done
        assert (f.backend, f.factor_nnz, f.diagnostics()["stages"]) == (backend, nnz, counts)

        with pytest.raises(RuntimeError):
            f.refactor(np.zeros(a.nnz))
        assert (f.backend, f.factor_nnz, f.n_perturbed) == ("none", 0, 0)
        assert repr(f) == f"Auto(n={f.n}, backend='none', factor_nnz=0, dtype='float64')"
        for solve in (lambda: f.solve(b), lambda: f.solve(b, refine=2),
                      lambda: f.solve_many(np.ones((f.n, 2))), lambda: f.solve_transpose(b),
                      lambda: f.gmres(b)):
            with pytest.raises(RuntimeError) as info:
                solve()
            assert str(info.value) == NO_FACTOR
        f.refactor(a.data)
        assert relative(f.solve(b), spla.spsolve(a, b)) < 1e-12


def test_klu_refactor_whose_replayed_pivots_no_longer_fit_factors_afresh():
    # Values spread over 16 decades on a circuit's pattern: replayed along the first values'
    # pivot order they leave a backward error near 3e-9, which a fresh factorization avoids.
    a = circuit(120, seed=2)
    changed = a.copy()
    changed.data = a.data * 10 ** np.random.default_rng(28).uniform(-8, 8, a.nnz)
    b = np.ones(a.shape[0])
    f = factor(a, **KLU)

    f.refactor(changed.data)

    x = f.solve(b)
    omega = np.abs(changed @ x - b).max() / (
        abs(changed).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max())
    assert f.backend == "klu" and f.diagnostics()["warnings"] == []
    assert omega < 1e-14


def test_refactor_errors_leave_the_factor_as_it_was():
    a, u = symmetric_and_unsymmetric(8)
    n = a.shape[0]
    f = factor(a, **SUPERNODAL)
    b = np.ones(n)
    x = f.solve(b)
    dtype_error = (ValueError, "data dtype does not match the factor dtype")
    cases = [
        (a.data[:-1], ValueError, f"data length {a.nnz - 1} does not match the factored pattern "
                                  f"nnz {a.nnz}"),
        (u.data.astype(np.float32), *dtype_error),
        (list(u.data), *dtype_error),
        (u.tocoo(), *dtype_error),
        (sp.identity(n + 1, format="csc"), ValueError,
         f"matrix is {n + 1}x{n + 1}, the analyzed pattern is {n}x{n}"),
        (canonical(u + sp.identity(n, format="csc")[::-1]), ValueError, OTHER_PATTERN),
    ]
    for data, kind, text in cases:
        with pytest.raises(kind) as info:
            f.refactor(data)
        assert str(info.value) == text
        assert f.backend == "ldlt" and np.array_equal(f.solve(b), x)
    with pytest.raises(TypeError):
        f.refactor()
    # A strided value array is fine: it is copied element by element.
    f.refactor(np.repeat(u.data, 2)[::2])
    assert f.backend == "lu"
    # ... and gives the factor the same values in place give.
    y = f.solve(b)
    f.refactor(a.data)
    f.refactor(u.data.copy())
    assert f.backend == "lu" and np.array_equal(f.solve(b), y)


def test_refactor_polls_the_flag_the_factor_was_made_with():
    a, u = symmetric_and_unsymmetric(8)
    flag = m.Interrupt()
    f = factor(a, interrupt=flag, **SUPERNODAL)
    flag.cancel()
    with pytest.raises(RuntimeError) as info:
        f.refactor(u.data)
    assert str(info.value) == "factorization interrupted by the caller's flag"
    assert f.backend == "none"
    flag.reset()
    f.refactor(u.data)
    assert f.backend == "lu"


def test_static_pivot_floor_counts_perturbed_pivots_by_backend():
    # Row and column 3 hold only a stored zero on the diagonal: the pattern has a complete
    # matching, the values a zero pivot that the static floor lifts.
    a = laplacian(5, 2).tolil()
    a[3, :] = 0
    a[:, 3] = 0
    a = sp.csc_matrix(a)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sp.SparseEfficiencyWarning)
        a[3, 3] = 0.0
    a.sort_indices()
    f = factor(a, preconditioner=1e-8, **SUPERNODAL)
    assert f.backend == "ldlt" and f.n_perturbed >= 1
    f.refactor(a.data * np.where(np.arange(a.nnz) % 2, 1.0, 1.5))  # unsymmetric: LU
    assert f.backend == "lu" and f.n_perturbed >= 1
    assert factor(laplacian(5, 2), **KLU).n_perturbed == 0


def test_krylov_methods_use_the_current_backend():
    a, u = symmetric_and_unsymmetric(8)
    f = factor(a, **SUPERNODAL)
    b = np.ones(a.shape[0])
    calls = f.diagnostics()["solves"]["calls"]
    for run in (f.gmres, f.cocg, f.cocr):
        r = run(b)
        assert r.converged and relative(r.x, spla.spsolve(a, b)) < 1e-10
    assert f.gmres(b, recycle=f.recycle(4)).converged
    assert f.gmres_block(np.ones((a.shape[0], 2))).converged
    assert f.diagnostics()["solves"]["calls"] > calls
    f.refactor(u.data)
    r = f.gmres(b)
    assert r.converged and relative(r.x, spla.spsolve(u, b)) < 1e-10
    assert {"backend", "refactor"} <= set(vars(m.Auto))
    assert m.Auto.refactor.__text_signature__ == "($self, data)"


def test_refactor_borrows_the_object_exclusively():
    # A large grid on the supernodal route: each refactor between the two value kinds runs
    # long enough for the probe thread to meet it.
    a = laplacian(160, 2, shift=-4.0)
    u = a.copy()
    u.data = u.data * np.random.default_rng(0).uniform(0.7, 1.3, u.nnz)
    f = factor(a, **SUPERNODAL)
    b = np.ones(a.shape[0])
    block = np.ones((a.shape[0], 64))
    flip = iter([u.data, a.data] * 10)
    mutably = "Already mutably borrowed"

    for probe, text in [
        (lambda: f.solve(b), mutably),
        (lambda: f.backend, mutably),
        (lambda: f.heap_bytes, mutably),
        (lambda: repr(f), mutably),
        (lambda: f.diagnostics(), mutably),
        (lambda: f.gmres(b), mutably),
        (lambda: f.recycle(4), mutably),
        (lambda: f.refactor(a.data), "Already borrowed"),
    ]:
        inside, outcome = during(lambda: f.refactor(next(flip)), probe, tries=5)
        assert inside and isinstance(outcome, RuntimeError) and str(outcome) == text
    # A refactor meets a long solve; reads run beside the solve.
    inside, outcome = during(lambda: f.solve_many(block), lambda: f.refactor(u.data), tries=5)
    assert inside and isinstance(outcome, RuntimeError) and str(outcome) == "Already borrowed"
    inside, outcome = during(lambda: f.solve_many(block), lambda: f.backend, tries=5)
    assert inside and outcome in ("ldlt", "lu")


def test_orders_zero_and_one_on_both_routes():
    empty = np.zeros(0, np.int64)
    cases = [(0, np.zeros(1, np.int64), empty, np.zeros(0), np.zeros(0)),
             (1, np.array([0, 1]), np.array([0]), np.array([2.0]), np.array([0.5]))]
    for n, ptr, idx, data, x in cases:
        for kwargs, backend in ((KLU, "klu"), (SUPERNODAL, "ldlt")):
            for f in (m.auto_factor(n, ptr, idx, data, **kwargs),
                      m.analyze_auto(n, ptr, idx, data, **kwargs).factor(data)):
                assert (n, f.n, f.backend, f.factor_nnz) == (n, n, backend, n)
                assert np.array_equal(f.solve(np.ones(n)), x)


def test_refactor_reads_the_callers_values_before_other_threads_run():
    # A thread that overwrites the array as soon as it gets the GIL (a memoryview copy, which
    # keeps the GIL throughout) must not reach the factor: it is the matrix given to the call.
    n = 1_000_000
    eye = sp.identity(n, format="csc")
    f = factor(eye, **KLU)
    b = np.ones(n)
    for trial in range(3):
        given = np.full(n, 2.0 + trial)
        later = np.full(n, 100.0)
        data = given.copy()

        def overwrite():
            memoryview(data)[:] = memoryview(later)

        during(lambda: f.refactor(data), overwrite)

        assert np.array_equal(f.solve(b), 1.0 / given), trial
