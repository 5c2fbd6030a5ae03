"""analyze_auto, auto_factor and AutoSymbolic: routing, the composition of the automatic
settings, the entry frame's errors in order, factor, memory_plan and the heap figures."""

import gc
import inspect
import os

import numpy as np
import pytest
import scipy.sparse as sp

import tovek._tovek as m
from auto_helpers import KLU, SUPERNODAL, analyze, factor, symmetric_and_unsymmetric
from circuit_gen import circuit
from klu_helpers import OTHER_PATTERN, UNSUPPORTED
from supernodal_helpers import arrays, canonical, convection_diffusion

SINGULAR = "matrix is structurally singular (incomplete column-row matching)"


@pytest.fixture(scope="module")
def grid():
    return symmetric_and_unsymmetric(8)[0]


def test_route_by_the_threshold(grid):
    cases = [
        ("zero threshold", SUPERNODAL, "supernodal"),
        ("NaN threshold", KLU, "klu"),
        ("integer threshold", {"supernodal_flops_per_entry": 0}, "supernodal"),
        ("huge threshold", {"supernodal_flops_per_entry": 1e300}, "klu"),
    ]
    for name, kwargs, route in cases:
        s = analyze(grid, **kwargs)
        assert (name, s.route, s.n) == (name, route, grid.shape[0])
        assert repr(s) == f"AutoSymbolic(n={grid.shape[0]}, route='{route}')"
    # A circuit does little work per factor entry: the default threshold routes it to KLU.
    assert analyze(canonical(circuit(2000, seed=3))).route == "klu"


def test_keywords_reach_the_supernodal_settings_and_klu_settings_the_klu_ones():
    # Small diagonals: a pivot threshold of 0.5 pivots off the diagonal, 1e-3 and 0.1 do not,
    # so the solution's bits tell which threshold each backend ran with.
    rng = np.random.default_rng(3)
    a = sp.random(40, 40, density=0.15, random_state=2, format="csc")
    a = canonical(a + sp.diags(rng.uniform(0.05, 0.2, 40)))
    args = arrays(a)
    b = np.arange(1.0, 41.0)
    klu_default = m.klu_factor(*args).solve(b)
    klu_half = m.klu_factor(*args, pivot_threshold=0.5).solve(b)
    lu_default = m.lu_factor(*args).solve(b)
    lu_half = m.lu_factor(*args, pivot_threshold=0.5).solve(b)
    assert not np.array_equal(klu_default, klu_half)
    assert not np.array_equal(lu_default, lu_half)

    cases = [
        ("keyword on KLU", dict(KLU, pivot_threshold=0.5), "klu", klu_default),
        ("klu_settings on KLU", dict(KLU, klu_settings=m.KluSettings(pivot_threshold=0.5)),
         "klu", klu_half),
        ("keyword on LU", dict(SUPERNODAL, pivot_threshold=0.5), "lu", lu_half),
        ("klu_settings on LU", dict(SUPERNODAL, klu_settings=m.KluSettings(pivot_threshold=0.5)),
         "lu", lu_default),
    ]
    for name, kwargs, backend, expected in cases:
        for f in (m.auto_factor(*args, **kwargs), m.analyze_auto(*args, **kwargs).factor(a.data)):
            assert (name, f.backend) == (name, backend)
            assert np.array_equal(f.solve(b), expected), name


def test_factor_dtype_and_force_accept_have_no_effect(grid):
    f = factor(grid, factor_dtype="float32", force_accept=True, **SUPERNODAL)
    assert (f.dtype, f.factor_dtype, f.backend) == ("float64", "float64", "ldlt")
    # force_accept would let a zero pivot through; here the zero matrix fails everywhere.
    zero = grid.copy()
    zero.data[:] = 0.0
    with pytest.raises(RuntimeError):
        factor(zero, force_accept=True, **SUPERNODAL)


def test_frame_errors_in_order(grid):
    n, ptr, idx, data = arrays(grid)

    def error(fn, *args, **kwargs):
        with pytest.raises(Exception) as info:
            fn(*args, **kwargs)
        return type(info.value), str(info.value)

    for fn in (m.analyze_auto, m.auto_factor):
        # The argument classes and figures, then the keywords, then the pattern, then values.
        for name, value in [("klu_settings", m.Settings()), ("settings", m.KluSettings()),
                            ("supernodal_flops_per_entry", "many"), ("symmetry_tol", [0.0])]:
            kind, text = error(fn, n, ptr[:-1], idx, data, btf=True, **{name: value})
            assert kind is TypeError and text.startswith(f"argument '{name}': ")
        assert error(fn, n, ptr[:-1], idx, data, btf=True) == (TypeError, "unknown setting 'btf'")
        assert error(fn, n, ptr[:-1], idx, data.astype(np.int64)) == (
            ValueError, f"indptr has length {n}, expected n + 1 = {n + 1}")
        assert error(fn, n, ptr, idx, data.astype(np.int64)) == (ValueError, UNSUPPORTED)
        assert error(fn, n, ptr, idx, sp.csc_matrix(grid)) == (ValueError, UNSUPPORTED)
        assert error(fn, n, ptr, idx, data[:-1]) == (
            ValueError, f"data length {len(data) - 1} does not match the pattern nnz {len(data)}")
        assert error(fn, n, ptr, idx, np.repeat(data, 2)[::2]) == (
            TypeError, "The given array is not contiguous")
        kind, text = error(fn, n, ptr, idx[::-1].copy(), data)
        assert kind is RuntimeError and text.startswith("invalid input: ")
        with pytest.raises(OverflowError):
            fn(-1, ptr, idx, data)
        assert error(fn, n, ptr, idx, data, ordering="nope")[0] is ValueError
        # Too many positional arguments: eight parameters.
        assert error(fn, n, ptr, idx, data, None, None, None, None, None)[0] is TypeError
        # None is not given.
        assert fn(n, ptr, idx, data, None, None, None, None, threads=None).n == n


def test_structurally_singular_pattern():
    a = canonical(sp.csc_matrix(np.array([[1.0, 2.0, 0.0], [3.0, 4.0, 0.0], [0.0, 5.0, 0.0]])))
    for fn in (analyze, factor):
        with pytest.raises(RuntimeError) as info:
            fn(a)
        assert str(info.value) == SINGULAR


def test_factor_takes_values_or_the_matrix_and_no_settings(grid):
    s = analyze(grid, **SUPERNODAL)
    n = grid.shape[0]
    assert s.factor(grid).backend == "ldlt"
    assert s.factor(data=grid.data.astype(np.complex64)).dtype == "complex64"
    with pytest.raises(TypeError):
        s.factor(grid.data, threads=2)
    with pytest.raises(TypeError):
        s.factor(grid.data, m.Settings())
    cases = [
        (sp.identity(n + 1, format="csc"),
         ValueError, f"matrix is {n + 1}x{n + 1}, the analyzed pattern is {n}x{n}"),
        (canonical(grid + sp.identity(n, format="csc")[::-1]), ValueError, OTHER_PATTERN),
        (grid.data[:-1], ValueError,
         f"data length {grid.nnz - 1} does not match the pattern nnz {grid.nnz}"),
        (grid.data.astype(np.int32), ValueError, UNSUPPORTED),
        (np.repeat(grid.data, 2)[::2], TypeError, "The given array is not contiguous"),
    ]
    for data, kind, text in cases:
        with pytest.raises(kind) as info:
            s.factor(data)
        assert str(info.value) == text
    zero = np.zeros_like(grid.data)
    with pytest.raises(RuntimeError):
        s.factor(zero)
    # The analysis is unchanged by failures and by factors.
    assert (s.route, s.factor(grid.data).backend) == ("supernodal", "ldlt")


def test_factors_share_the_analysis_and_outlive_it():
    a, u = symmetric_and_unsymmetric(10)
    s = analyze(a, **SUPERNODAL)
    f, g = s.factor(a.data), s.factor(u.data)
    del s
    gc.collect()
    b = np.ones(a.shape[0])
    assert (f.backend, g.backend) == ("ldlt", "lu")
    assert np.linalg.norm(a @ f.solve(b) - b) < 1e-12
    assert np.linalg.norm(u @ g.solve(b) - b) < 1e-12


def test_heap_bytes_count_the_analysis_once_its_last_other_holder_is_gone():
    for kwargs in (SUPERNODAL, KLU):
        a, u = symmetric_and_unsymmetric(10)
        n, nnz = a.shape[0], a.nnz
        s = analyze(a, **kwargs)
        f, g = s.factor(u.data), s.factor(u.data)
        alone = factor(u, **kwargs)  # its own analysis, counted from the start
        # The LU analysis builds its schedule on its first factorization: read after it.
        analysis = s.heap_bytes - 8 * (n + 1 + nnz)
        assert analysis > 0
        shared = f.heap_bytes
        assert g.heap_bytes == shared
        del s
        gc.collect()
        assert f.heap_bytes == shared  # g still shares it
        del g
        gc.collect()
        assert f.heap_bytes == shared + analysis == alone.heap_bytes


def test_memory_plan():
    keys = ["threads", "nrhs", "peak_bytes", "resident_bytes", "analysis_bytes",
            "analysis_growth_bytes", "factor_bytes", "factor_peak_bytes", "solve_bytes",
            "kept_bytes"]
    a = convection_diffusion(12)
    sup = analyze(a, **SUPERNODAL)
    plan = sup.memory_plan()
    # The default cap and a count of 2, each within the CPUs the process may run on.
    cpus = len(os.sched_getaffinity(0))
    assert list(plan) == keys and plan["threads"] == min(4, cpus)
    two = sup.memory_plan(threads=2)
    assert two["threads"] == min(2, cpus) and two["analysis_bytes"] == plan["analysis_bytes"]
    assert sup.memory_plan(settings=m.Settings(threads=2)) == two
    assert sup.memory_plan("f8") == plan
    assert sup.memory_plan("complex128", nrhs=3)["factor_bytes"] > plan["factor_bytes"]
    # On the KLU route the plan follows the KLU settings alone.
    klu = analyze(a, **KLU)
    assert klu.memory_plan(threads=2) == klu.memory_plan() == klu.memory_plan(threads=1)
    with pytest.raises(TypeError, match="unknown setting 'nope'"):
        klu.memory_plan("int32", nope=1)
    with pytest.raises(ValueError) as info:
        klu.memory_plan("int32")
    assert str(info.value) == (
        "dtype must be 'float64', 'float32', 'complex128' or 'complex64', got 'int32'")
    with pytest.raises(OverflowError):
        klu.memory_plan(nrhs=-1)


def test_class_frame_and_signatures(grid):
    for name in ("AutoSymbolic", "Auto"):
        cls = getattr(m, name)
        with pytest.raises(TypeError) as info:
            cls()
        assert str(info.value) == f"No constructor defined for {name}"
        assert cls.__module__ == "tovek"
    s = analyze(grid)
    assert not hasattr(s, "settings") and not hasattr(s, "estimate_memory")
    with pytest.raises(AttributeError):
        s.route = "klu"
    assert m.AutoSymbolic.factor.__text_signature__ == "($self, data)"
    assert m.AutoSymbolic.memory_plan.__text_signature__ == (
        '($self, dtype="float64", nrhs=1, settings=None, **kwargs)')
    signature = ("(n, indptr, indices, data, settings=None, klu_settings=None, "
                 "supernodal_flops_per_entry=None, symmetry_tol=None, **kwargs)")
    for fn, summary in [
        (m.analyze_auto, "Analyze the CSC pattern ``(n, indptr, indices, data)`` for the "
                         "automatic\npath, on the values ``data``."),
        (m.auto_factor, "One-shot factorization of ``(n, indptr, indices, data)`` on the "
                        "automatic\npath."),
    ]:
        assert str(inspect.signature(fn)) == signature
        assert fn.__doc__ == summary
