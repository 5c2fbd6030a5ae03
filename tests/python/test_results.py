"""Core results as Python objects, reached through the test-only module."""

import numpy as np
import pytest
import scipy.sparse as sp

t = pytest.importorskip("_tovek_testing")

VALUE_TYPES = ["float64", "complex128", "float32", "complex64"]


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("n, nrhs", [(3, 2), (4, 1), (1, 5), (0, 3), (3, 0), (0, 0)])
def test_array2_turns_a_column_major_block_into_rows(dtype, n, nrhs):
    want = (np.arange(n * nrhs) + 1).reshape(n, nrhs, order="F").astype(dtype)
    block = want.flatten(order="F")

    out = t.array2(block, n, nrhs)

    assert out.shape == (n, nrhs) and out.dtype == dtype
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
    assert np.array_equal(out, want)
    assert out.base.ndim == 1 and out.base.size == n * nrhs


def test_array2_reads_only_the_first_n_times_nrhs_values():
    out = t.array2(np.arange(10.0), 2, 3)
    assert out.tolist() == [[0, 2, 4], [1, 3, 5]]


def test_arrays_outlive_everything_but_their_owner():
    out = t.array2(np.arange(6.0), 3, 2)
    flat = out.base
    del out
    assert flat.tolist() == [0, 3, 1, 4, 2, 5]
    # The exporter behind the buffer is not a module attribute and cannot be built.
    owner = flat.base
    assert type(owner).__name__ == "_OwnedBuffer"
    with pytest.raises(TypeError, match="No constructor defined for _OwnedBuffer"):
        type(owner)()


@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_csc_matrix_builds_a_scipy_matrix_of_the_factor_dtype(dtype):
    indptr, indices = np.array([0, 2, 3, 3]), np.array([0, 2, 1])
    data = np.array([1, 2, 3], dtype=dtype)

    m = t.csc_matrix(indptr, indices, data, 3)

    assert isinstance(m, sp.csc_matrix) and m.shape == (3, 3) and m.dtype == dtype
    assert m.toarray().tolist() == [[1, 0, 0], [0, 3, 0], [2, 0, 0]]
    assert m.indices.dtype.kind == "i" and m.indptr.dtype.kind == "i"


def test_csc_matrix_of_an_empty_factor():
    m = t.csc_matrix(np.array([0]), np.array([], np.int64), np.array([]), 0)
    assert m.shape == (0, 0) and m.nnz == 0


# Report dictionaries ----------------------------------------------------------------------

DIAGNOSTICS_KEYS = ["n", "nnz_a", "factor_nnz", "fill_ratio", "threads", "stages", "total_ms",
                    "decisions", "numeric", "solves", "warnings", "rates", "estimate", "summary"]
DECISIONS_KEYS = ["ordering_requested", "ordering_used", "amalgamation", "scaling", "method",
                  "n_supernodes", "max_front", "tree_levels", "btf_blocks"]
RATES_KEYS = ["analyze_mdof_s", "factor_mdof_s", "factor_gflops", "factor_mnnz_s",
              "total_mdof_s", "solve_mdof_s"]
ESTIMATE_KEYS = ["value_bytes", "factor_nnz", "factor_bytes", "factor_mb", "transient_peak_bytes",
                 "transient_peak_mb", "factor_flops", "critical_path_flops"]
PLAN_KEYS = ["threads", "nrhs", "peak_bytes", "resident_bytes", "analysis_bytes",
             "analysis_growth_bytes", "factor_bytes", "factor_peak_bytes", "solve_bytes",
             "kept_bytes"]


@pytest.mark.parametrize("name", ["empty", "klu", "ldlt"])
def test_diagnostics_keys_in_order(name):
    d = t.diagnostics_dict(name)

    assert list(d) == DIAGNOSTICS_KEYS
    assert list(d["decisions"]) == DECISIONS_KEYS
    assert list(d["numeric"]) == ["perturbed", "two_by_two", "inertia"]
    assert list(d["solves"]) == ["calls", "rhs", "wall_ms", "refine_steps"]
    assert list(d["rates"]) == RATES_KEYS
    assert all(list(s) == ["name", "wall_ms", "flops", "bytes"] for s in d["stages"])
    assert isinstance(d["summary"], str) and d["summary"]


def test_empty_report():
    d = t.diagnostics_dict("empty")

    assert d["fill_ratio"] == 0.0 and type(d["fill_ratio"]) is float
    assert d["stages"] == [] and d["total_ms"] == 0.0 and d["warnings"] == []
    assert d["numeric"] == {"perturbed": 0, "two_by_two": None, "inertia": None}
    assert d["solves"] == {"calls": 0, "rhs": 0, "wall_ms": 0.0, "refine_steps": 0}
    assert all(v == 0.0 and type(v) is float for v in d["rates"].values())
    assert d["estimate"] is None


def test_klu_report_takes_its_factor_rates_from_the_refactorization():
    d = t.diagnostics_dict("klu")

    assert (d["n"], d["nnz_a"], d["factor_nnz"], d["threads"]) == (1000, 5000, 12000, 2)
    assert d["fill_ratio"] == 12000 / 5000
    assert d["stages"] == [
        {"name": "analyze", "wall_ms": 2.0, "flops": 0, "bytes": 100},
        {"name": "klu-factor", "wall_ms": 4.0, "flops": 8000000, "bytes": 200},
        {"name": "klu-refactor", "wall_ms": 1.0, "flops": 6000000, "bytes": 300},
    ]
    assert d["total_ms"] == 7.0
    assert d["decisions"] == {
        "ordering_requested": "", "ordering_used": "Amd", "amalgamation": "none",
        "scaling": "row", "method": "klu", "n_supernodes": 0, "max_front": 0, "tree_levels": 0,
        "btf_blocks": 3,
    }
    assert d["numeric"] == {"perturbed": 0, "two_by_two": None, "inertia": None}
    assert d["solves"] == {"calls": 2, "rhs": 4, "wall_ms": 0.5, "refine_steps": 1}
    assert d["warnings"] == ["nemin ignored", "relax ignored"]
    assert d["rates"] == {
        "analyze_mdof_s": 1000 / (2.0 * 0.001) / 1e6,
        "factor_mdof_s": 1000 / (1.0 * 0.001) / 1e6,
        "factor_gflops": 6000000 / (1.0 * 0.001) / 1e9,
        "factor_mnnz_s": 12000 / (1.0 * 0.001) / 1e6,
        "total_mdof_s": 1000 / (7.0 * 0.001) / 1e6,
        "solve_mdof_s": 1000 * 4 / (0.5 * 0.001) / 1e6,
    }
    assert d["estimate"] is None


def test_ldlt_report_with_pivots_inertia_and_estimate():
    d = t.diagnostics_dict("ldlt")

    assert d["numeric"] == {"perturbed": 2, "two_by_two": 5, "inertia": (7, 3, 0)}
    assert d["rates"]["analyze_mdof_s"] == 0.0  # no "analyze" stage
    assert d["rates"]["solve_mdof_s"] == 0.0  # no solve yet
    assert d["rates"]["factor_mdof_s"] == 10 / (0.5 * 0.001) / 1e6
    assert list(d["estimate"]) == ESTIMATE_KEYS
    assert d["estimate"] == {
        "value_bytes": 8, "factor_nnz": 45, "factor_bytes": 2500000, "factor_mb": 2.5,
        "transient_peak_bytes": 3000001, "transient_peak_mb": 3.000001, "factor_flops": 900,
        "critical_path_flops": 400,
    }


def test_memory_plan_adds_what_the_python_objects_hold():
    # n = 3, nnz = 7, 8-byte values, 2 right-hand sides, exact-size pattern arrays.
    plan = (4, 2, 1000, 50, 2000, 3000, 100, 10)
    indptr, indices = np.array([0, 2, 5, 7]), np.array([0, 1, 0, 1, 2, 1, 2])

    d = t.memory_plan_dict(plan, 3, indptr, indices, 8)

    assert list(d) == PLAN_KEYS
    analysis, factor, peak, solve = 1000 + 88, 2000 + 144, 3000 + 144, 100 + 48
    assert d == {
        "threads": 4, "nrhs": 2,
        "peak_bytes": max(analysis + peak, analysis + 50 + factor + 10 + solve),
        "resident_bytes": analysis + 50 + factor + 10,
        "analysis_bytes": analysis, "analysis_growth_bytes": 50, "factor_bytes": factor,
        "factor_peak_bytes": peak, "solve_bytes": solve, "kept_bytes": 10,
    }


def test_memory_plan_saturates_instead_of_wrapping():
    big = 2**64 - 1
    d = t.memory_plan_dict((big, big, big - 10, 5, 0, 0, 0, 0), 3, np.array([0, 0, 0, 0]),
                           np.array([], np.int64), 16)
    assert d["threads"] == big and d["nrhs"] == big
    assert d["analysis_bytes"] == big and d["solve_bytes"] == big
    assert d["peak_bytes"] == big and d["resident_bytes"] == big
