"""analyze_lu / analyze_ldlt and the LuSymbolic and LdltSymbolic classes: the entry frame, the
structure figures, the memory plan and estimate, the adopted settings and the class frame."""

import inspect
import os

import numpy as np
import pytest
import scipy.sparse as sp

import tovek._tovek as m
from supernodal_helpers import analyze_ldlt, analyze_lu, arrays, convection_diffusion, laplacian, lower

PLAN_KEYS = [
    "threads", "nrhs", "peak_bytes", "resident_bytes", "analysis_bytes", "analysis_growth_bytes",
    "factor_bytes", "factor_peak_bytes", "solve_bytes", "kept_bytes",
]
ESTIMATE_KEYS = [
    "value_bytes", "factor_nnz", "factor_bytes", "factor_mb", "transient_peak_bytes",
    "transient_peak_mb", "factor_flops", "critical_path_flops",
]
VALUE_BYTES = {"float64": 8, "float32": 4, "complex128": 16, "complex64": 8}
DTYPE_ERROR = "dtype must be 'float64', 'float32', 'complex128' or 'complex64', got '{}'"
PATHS = [("LuSymbolic", m.analyze_lu, lambda a: a), ("LdltSymbolic", m.analyze_ldlt, lower)]


@pytest.fixture(scope="module")
def grid():
    return laplacian(12, 2)


@pytest.fixture(scope="module", params=["lu", "ldlt"])
def sym(request, grid):
    return analyze_lu(grid) if request.param == "lu" else analyze_ldlt(grid)


def empty():
    return 0, np.array([0]), np.array([], np.int64), np.array([])


@pytest.mark.parametrize("name,analyze,part", PATHS)
def test_structure_figures_and_repr(name, analyze, part, grid):
    s = analyze(*arrays(part(grid)))
    e = analyze(*empty())

    assert type(s).__name__ == name and s.n == 144
    assert len(s.level_widths) == s.n_levels > 1
    assert sum(s.level_widths) == len(s.front_dims)
    assert all(type(d) is tuple and len(d) == 2 and d[1] >= d[0] >= 1 for d in s.front_dims)
    assert sum(c for c, _ in s.front_dims) == s.n
    assert s.factor_nnz >= part(grid).nnz
    assert repr(s) == f"{name}(n=144, factor_nnz={s.factor_nnz}, n_levels={s.n_levels})"
    assert (e.n, e.factor_nnz, e.n_levels, e.level_widths, e.front_dims) == (0, 0, 0, [], [])
    assert repr(e) == f"{name}(n=0, factor_nnz=0, n_levels=0)"
    # The stored pattern is counted by capacity; the empty analysis holds nothing else.
    assert e.heap_bytes == 8
    nnz = part(grid).nnz
    assert s.heap_bytes > 8 * (145 + nnz)


def test_value_type_does_not_matter_to_the_analysis(grid):
    n, ptr, idx, data = arrays(convection_diffusion(10))
    figures = set()
    for dtype in (np.float64, np.complex128, np.float32, np.complex64):
        s = m.analyze_lu(n, ptr, idx, data.astype(dtype))
        figures.add((s.factor_nnz, s.n_levels, tuple(s.front_dims)))
    assert len(figures) == 1


@pytest.mark.parametrize("name,analyze,part", PATHS)
def test_frame_errors_in_order(name, analyze, part, grid):
    n, ptr, idx, data = arrays(part(grid))

    def error(*args, **kwargs):
        with pytest.raises(Exception) as info:
            analyze(*args, **kwargs)
        return type(info.value), str(info.value)

    # Settings come before the pattern, the pattern before the values.
    assert error(n, ptr[:-1], idx, data, btf=True) == (TypeError, "unknown setting 'btf'")
    assert error(n, ptr[:-1], idx, data.astype(np.int64)) == (
        ValueError, f"indptr has length {n}, expected n + 1 = {n + 1}")
    assert error(n, ptr, idx, data.astype(np.int64)) == (
        ValueError, "unsupported dtype: expected float64, float32, complex128, or complex64")
    assert error(n, ptr, idx, data[:-1]) == (
        ValueError, f"data length {len(data) - 1} does not match the pattern nnz {len(data)}")
    assert error(n, ptr, idx, np.repeat(data, 2)[::2]) == (
        TypeError, "The given array is not contiguous")
    kind, text = error(n, ptr.astype(np.int32), idx, data)
    assert kind is TypeError and text.startswith("argument 'indptr': ")
    kind, text = error(n, ptr, idx, data, settings=m.KluSettings())
    assert kind is TypeError and text.startswith("argument 'settings': ")
    with pytest.raises(OverflowError):
        analyze(-1, ptr, idx, data)
    kind, text = error(n, ptr, idx, data, ordering="nope")
    assert kind is ValueError
    # A keyword whose value is None is skipped.
    assert analyze(n, ptr, idx, data, threads=None, settings=None).n == n


def test_ldlt_takes_the_lower_triangle_only(grid):
    with pytest.raises(RuntimeError) as info:
        m.analyze_ldlt(*arrays(grid))
    assert str(info.value).startswith("invalid input: ")
    assert str(info.value).endswith(
        "is upper-triangle; CscMatrix stores only the lower triangle (row >= col)")
    # The general analysis takes the full matrix, with a row index equal to n refused.
    n, ptr, idx, data = arrays(grid)
    bad = idx.copy()
    bad[-1] = n
    with pytest.raises(RuntimeError) as info:
        m.analyze_lu(n, ptr, bad, data)
    assert str(info.value).startswith("invalid input: ")


def spoil_negative(n, ptr, idx):
    idx[-3] = -1


def spoil_bound(n, ptr, idx):
    idx[-1] = n


def spoil_order(n, ptr, idx):
    col = n - 40
    idx[ptr[col]], idx[ptr[col] + 1] = idx[ptr[col] + 1], idx[ptr[col]]


def spoil_upper(n, ptr, idx):
    col = n // 2
    idx[ptr[col]] = col - 1


# A pattern past the size copied and checked on the pool gives on any worker count the value
# (the same solution, bit for bit) or the error (the same type and text) of one worker: the
# whole matrix for lu_factor and auto_factor, its lower triangle for ldlt_factor.
@pytest.mark.parametrize("path, spoil", [
    *[(p, s) for p in ["lu", "auto"] for s in [None, spoil_negative, spoil_bound, spoil_order]],
    *[("ldlt", s) for s in [None, spoil_negative, spoil_bound, spoil_order, spoil_upper]],
])
def test_large_pattern_the_same_on_any_worker_count(path, spoil):
    a = laplacian(300) if path == "ldlt" else convection_diffusion(300)
    factor = {"lu": m.lu_factor, "ldlt": m.ldlt_factor, "auto": m.auto_factor}[path]
    n, ptr, idx, data = arrays(lower(a) if path == "ldlt" else a)
    assert len(idx) >= 1 << 18
    if spoil is not None:
        idx = idx.copy()
        spoil(n, ptr, idx)
    b = np.linspace(1.0, 2.0, n)

    def run(threads):
        try:
            return factor(n, ptr, idx, data, threads=threads).solve(b)
        except (ValueError, RuntimeError) as e:
            return type(e), str(e)

    one = run(1)
    if spoil is None:
        assert np.array_equal(run(4), one)
        assert np.allclose(a @ one, b)
    else:
        assert run(4) == one
        assert one[0] is (ValueError if spoil is spoil_negative else RuntimeError)


def test_adopted_settings(sym):
    flag = m.Interrupt()
    grid = laplacian(6, 2)
    s = analyze_lu(grid, pivot_threshold=0.5, factor_dtype="float32", interrupt=flag, threads=2)
    first, second = s.settings, s.settings
    flag.cancel()

    assert first is not second and type(first) is m.Settings
    d = first.to_dict()
    assert (d["pivot_threshold"], d["factor_dtype"], d["threads"]) == (0.5, "float32", 2)
    assert second.to_dict()["interrupt"].is_set
    forced = analyze_ldlt(grid, force_accept=True).settings.to_dict()
    assert forced["force_accept"] is True


def test_memory_plan(sym):
    plan = sym.memory_plan()
    assert list(plan) == PLAN_KEYS and all(type(v) is int for v in plan.values())
    assert plan == sym.memory_plan("float64", 1) == sym.memory_plan("f8") == sym.memory_plan("d")
    assert sym.memory_plan(dtype="c8") == sym.memory_plan(dtype="complex64")
    # The default cap and a count of 2, each within the CPUs the process may run on.
    cpus = len(os.sched_getaffinity(0))
    assert plan["threads"] == min(4, cpus)
    assert sym.memory_plan(threads=2)["threads"] == min(2, cpus)
    assert sym.memory_plan(nrhs=0)["solve_bytes"] == 0
    assert sym.memory_plan(nrhs=3)["solve_bytes"] > plan["solve_bytes"]
    # The plan is for the dtype asked, whatever factor_dtype the settings carry.
    assert sym.memory_plan(factor_dtype="float32") == plan
    assert sym.memory_plan(settings=m.Settings(threads=2)) == sym.memory_plan(threads=2)
    assert plan["factor_peak_bytes"] >= 524288


def test_memory_plan_errors(sym):
    with pytest.raises(ValueError) as info:
        sym.memory_plan("float16")
    assert str(info.value) == DTYPE_ERROR.format("float16")
    with pytest.raises(OverflowError):
        sym.memory_plan(nrhs=-1)
    for kwargs, name in [({"nrhs": 1.5}, "nrhs"), ({"dtype": 5}, "dtype"),
                         ({"settings": m.KluSettings()}, "settings")]:
        with pytest.raises(TypeError) as info:
            sym.memory_plan(**kwargs)
        assert str(info.value).startswith(f"argument '{name}': ")
    # Keyword errors come before the dtype is looked at.
    with pytest.raises(TypeError) as info:
        sym.memory_plan("int32", foo=1)
    assert str(info.value) == "unknown setting 'foo'"


def test_estimate_memory(sym, grid):
    for dtype, size in VALUE_BYTES.items():
        e = sym.estimate_memory(dtype)
        assert list(e) == ESTIMATE_KEYS and e["value_bytes"] == size
        assert e["factor_mb"] == e["factor_bytes"] / 1e6
    assert sym.estimate_memory() == sym.estimate_memory("float64")
    with pytest.raises(ValueError) as info:
        sym.estimate_memory("int32")
    assert str(info.value) == DTYPE_ERROR.format("int32")
    with pytest.raises(TypeError):
        sym.estimate_memory(nrhs=1)
    # The estimate does not depend on the analysis' settings.
    again = type(sym) is m.LuSymbolic and analyze_lu(grid, threads=1) or analyze_ldlt(grid, threads=1)
    assert again.estimate_memory() == sym.estimate_memory()


@pytest.mark.parametrize("name", ["LuSymbolic", "LdltSymbolic"])
def test_estimate_of_the_empty_analysis(name):
    s = (m.analyze_lu if name == "LuSymbolic" else m.analyze_ldlt)(*empty())
    e = s.estimate_memory()
    assert e["value_bytes"] == 8 and all(v == 0 for k, v in e.items() if k != "value_bytes")


@pytest.mark.parametrize("name", ["LuSymbolic", "LdltSymbolic"])
def test_class_frame(name, grid):
    cls = getattr(m, name)
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {name}"
    assert cls.__module__ == "tovek"
    s = analyze_lu(grid) if name == "LuSymbolic" else analyze_ldlt(grid)
    with pytest.raises(AttributeError):
        s.n = 3
    signatures = {
        "memory_plan": '(dtype="float64", nrhs=1, settings=None, **kwargs)',
        "estimate_memory": '(dtype="float64")',
    }
    for method, text in signatures.items():
        assert getattr(cls, method).__text_signature__ == "($self, " + text[1:]
        assert str(inspect.signature(getattr(s, method))) == text.replace('"', "'")
    properties = ["n", "factor_nnz", "n_levels", "level_widths", "front_dims", "heap_bytes",
                  "settings"]
    if name == "LdltSymbolic":
        properties = ["n", "factor_nnz", "heap_bytes", "n_levels", "level_widths", "front_dims",
                      "settings"]
    members = [k for k, v in vars(cls).items() if not k.startswith("__")]
    assert [k for k in members if k in properties] == properties


def test_entry_signatures():
    for fn, summary in [(m.analyze_lu, "Analyze the CSC pattern ``(n, indptr, indices, data)`` "
                                       "for the LU path."),
                        (m.analyze_ldlt, "Analyze the lower-triangle CSC pattern ``(n, indptr, "
                                         "indices, data)``\nfor the LDL^T path.")]:
        assert str(inspect.signature(fn)) == "(n, indptr, indices, data, settings=None, **kwargs)"
        assert fn.__doc__ == summary
