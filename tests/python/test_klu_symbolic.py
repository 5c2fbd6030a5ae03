"""KluSymbolic: structure figures, memory plan and estimate, and the class frame."""

import inspect

import numpy as np
import pytest

import tovek._tovek as m
from circuit_gen import circuit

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


def analyze(a, **kwargs):
    return m.analyze_klu(a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64),
                         a.data, **kwargs)


@pytest.fixture(scope="module")
def sym():
    return analyze(circuit(400, seed=2))


def test_structure_figures(sym):
    ptr = sym.block_ptr

    assert type(ptr) is list and all(type(p) is int for p in ptr)
    assert len(ptr) == sym.n_blocks + 1 and ptr[0] == 0 and ptr[-1] == sym.n == 400
    assert all(b > a for a, b in zip(ptr, ptr[1:]))
    assert sym.max_block_size == max(b - a for a, b in zip(ptr, ptr[1:]))
    assert sym.n_blocks > 1  # the one-way stages are blocks of their own
    assert repr(sym) == f"KluSymbolic(n=400, n_blocks={sym.n_blocks}, factor_nnz={sym.factor_nnz})"
    assert sym.factor_nnz >= sym.n


def test_block_triangular_matrix_and_empty_pattern():
    # Lower bidiagonal: every column its own block.
    n = 5
    lower = m.analyze_klu(n, np.array([0, 2, 4, 6, 8, 9]), np.array([0, 1, 1, 2, 2, 3, 3, 4, 4]),
                          np.ones(9))
    empty = m.analyze_klu(0, np.array([0]), np.array([], np.int64), np.array([]))

    assert (lower.n_blocks, lower.max_block_size, lower.factor_nnz) == (5, 1, 9)
    assert lower.block_ptr == [0, 1, 2, 3, 4, 5]
    assert (empty.n, empty.n_blocks, empty.block_ptr, empty.max_block_size) == (0, 0, [0], 0)
    assert empty.factor_nnz == 0
    assert repr(empty) == "KluSymbolic(n=0, n_blocks=0, factor_nnz=0)"


def test_heap_bytes_counts_the_analysis_and_the_stored_pattern(sym):
    n, nnz, blocks = sym.n, circuit(400, seed=2).nnz, sym.n_blocks
    # perm_r, perm_c, block_ptr, permuted pointers and rows, then the pattern copy: at least
    # their lengths, 8 bytes each.
    least = 8 * (2 * n + (blocks + 1) + (n + 1) + nnz + (n + 1) + nnz)
    assert least <= sym.heap_bytes < 2 * least


def test_settings_property_is_a_fresh_copy_sharing_the_flag():
    flag = m.Interrupt()
    s = analyze(circuit(50), pivot_threshold=0.5, interrupt=flag)

    first, second = s.settings, s.settings
    flag.cancel()

    assert first is not second and type(first) is m.KluSettings
    assert first.to_dict()["pivot_threshold"] == 0.5
    assert second.to_dict()["interrupt"].is_set


def test_memory_plan_keys_and_binding_additions(sym):
    plan = sym.memory_plan()
    one, three = sym.memory_plan(nrhs=1), sym.memory_plan(nrhs=3)

    assert list(plan) == PLAN_KEYS and all(type(v) is int for v in plan.values())
    assert plan == sym.memory_plan("float64", 1) == sym.memory_plan("f8") == sym.memory_plan("d")
    assert (plan["threads"], plan["nrhs"]) == (1, 1)
    assert plan["resident_bytes"] == (plan["analysis_bytes"] + plan["analysis_growth_bytes"]
                                      + plan["factor_bytes"] + plan["kept_bytes"])
    assert three["solve_bytes"] == 3 * one["solve_bytes"]
    assert sym.memory_plan(nrhs=0)["solve_bytes"] == 0
    # A factor shares the analysed pattern and keeps its values: 16 bytes per entry in
    # complex128 against 8 in float64.
    nnz = circuit(400, seed=2).nnz
    kept64, kept128 = 8 * nnz, 16 * nnz
    c16 = sym.memory_plan("complex128")
    assert c16["factor_bytes"] - kept128 > plan["factor_bytes"] - kept64
    assert sym.memory_plan(dtype="c8") == sym.memory_plan(dtype="complex64")
    serial = sym.memory_plan(parallel=False)
    assert (serial["threads"], serial["kept_bytes"], serial["analysis_growth_bytes"]) == (1, 0, 0)
    assert serial["factor_peak_bytes"] >= 524288


def test_memory_plan_of_a_small_analysis():
    s = m.analyze_klu(3, np.array([0, 2, 3, 5]), np.array([0, 1, 1, 0, 2]), np.ones(5))
    # The core's two n-vectors per right-hand side, plus the result array the binding returns.
    assert s.memory_plan(nrhs=2)["solve_bytes"] == 144
    assert s.memory_plan("float32", 2)["solve_bytes"] == 72


def test_memory_plan_settings_and_errors(sym):
    forced = sym.memory_plan(parallel=True)
    with pytest.raises(ValueError) as info:
        sym.memory_plan("int32")
    assert str(info.value) == DTYPE_ERROR.format("int32")
    with pytest.raises(OverflowError):
        sym.memory_plan(nrhs=-1)
    with pytest.raises(TypeError) as info:
        sym.memory_plan(nrhs=1.5)
    assert str(info.value).startswith("argument 'nrhs': ")
    with pytest.raises(TypeError) as info:
        sym.memory_plan(dtype=5)
    assert str(info.value).startswith("argument 'dtype': ")
    with pytest.raises(TypeError) as info:
        sym.memory_plan(settings=m.Settings())
    assert str(info.value).startswith("argument 'settings': ")
    # Keyword errors come before the dtype is looked at.
    with pytest.raises(TypeError) as info:
        sym.memory_plan("int32", foo=1)
    assert str(info.value) == "unknown KLU setting 'foo'"
    assert list(forced) == PLAN_KEYS
    assert sym.memory_plan(settings=m.KluSettings(parallel=True)) == forced


def test_estimate_memory(sym):
    for dtype, size in VALUE_BYTES.items():
        e = sym.estimate_memory(dtype)
        assert list(e) == ESTIMATE_KEYS
        assert e["value_bytes"] == size and e["factor_nnz"] == sym.factor_nnz
        assert e["factor_mb"] == e["factor_bytes"] / 1e6
        assert e["transient_peak_mb"] == e["transient_peak_bytes"] / 1e6
    assert sym.estimate_memory() == sym.estimate_memory("float64")
    with pytest.raises(ValueError) as info:
        sym.estimate_memory("float16")
    assert str(info.value) == DTYPE_ERROR.format("float16")
    with pytest.raises(TypeError):
        sym.estimate_memory(nrhs=1)
    # The estimate uses the default settings whatever the analysis adopted.
    a = circuit(400, seed=2)
    assert analyze(a, pivot_threshold=0.9, parallel=True).estimate_memory() == \
        analyze(a).estimate_memory()


def test_class_frame(sym):
    with pytest.raises(TypeError) as info:
        m.KluSymbolic()
    assert str(info.value) == "No constructor defined for KluSymbolic"
    assert m.KluSymbolic.__module__ == "tovek"
    assert "KLU path" in m.KluSymbolic.__doc__
    with pytest.raises(AttributeError):
        sym.n = 3
    signatures = {
        "memory_plan": '(dtype="float64", nrhs=1, settings=None, **kwargs)',
        "estimate_memory": '(dtype="float64")',
    }
    for name, text in signatures.items():
        method = getattr(m.KluSymbolic, name)
        assert method.__text_signature__ == "($self, " + text[1:]
        assert str(inspect.signature(getattr(sym, name))) == text.replace('"', "'")
    docs = {
        "n": "Matrix dimension ``n``.",
        "n_blocks": "Number of diagonal blocks of the block triangular form.",
        "max_block_size": "Dimension of the largest diagonal block.",
        "block_ptr": "Block boundaries in the permuted order (``n_blocks + 1`` entries).",
        "factor_nnz": "Predicted factor entries.",
        "settings": "The settings the analysis adopted; the defaults for :meth:`factor`.",
    }
    for name, doc in docs.items():
        assert getattr(m.KluSymbolic, name).__doc__ == doc


def test_threads_share_one_analysis():
    import threading

    a = circuit(20_000, seed=6)
    sym = analyze(a)
    rng = np.random.default_rng(0)
    values = [a.data * rng.uniform(0.8, 1.25, a.nnz) for _ in range(4)]
    b = np.ones(a.shape[0])
    out = [None] * 8

    def work(i):
        if i < 4:
            out[i] = sym.factor(values[i]).solve(b)
        else:
            out[i] = sym.memory_plan()  # the first ones compute the shared fill together

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    for i in range(4):
        assert np.array_equal(out[i], sym.factor(values[i]).solve(b))
    assert all(out[i] == sym.memory_plan() for i in range(4, 8))
