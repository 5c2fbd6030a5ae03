#pragma once
// Core results as Python objects: sparse factors as SciPy matrices and the report
// dictionaries, whose keys, key order, value types and units are the module's public format.

#include <complex>
#include <cstdint>
#include <span>

#include "common/arrays.hpp"
#include "common/module_state.hpp"
#include "common/pattern.hpp"
#include "common/py_ref.hpp"
#include "diagnostics.hpp"
#include "memory.hpp"
#include "vec.hpp"

namespace tovek::py {

namespace detail {
/// `scipy.sparse.csc_matrix((values, row_idx, col_ptr), (n, n))` of three owning arrays.
PyRef call_csc_matrix(ModuleState& state, PyRef values, PyRef row_idx, PyRef col_ptr,
                      std::uint64_t n);
/// Copies unsigned indices into a new owning int64 array.
PyRef int64_array(ModuleState& state, std::span<const std::uint64_t> indices);
}  // namespace detail

/// A square compressed-column matrix (a KLU factor) as a `scipy.sparse.csc_matrix`: one copy
/// each of the values (the factor's dtype), the row indices and the column pointers (int64),
/// in that order. SciPy is imported on first use; its exceptions (SciPy missing included)
/// pass through. Returns a new reference.
template <class T>
PyRef csc_matrix(ModuleState& state, std::span<const std::uint64_t> col_ptr,
                 std::span<const std::uint64_t> row_idx, std::span<const T> values,
                 std::uint64_t n) {
    PyRef v = array1(state, Vec<T>(values.begin(), values.end()));
    PyRef r = detail::int64_array(state, row_idx);
    PyRef c = detail::int64_array(state, col_ptr);
    return detail::call_csc_matrix(state, std::move(v), std::move(r), std::move(c), n);
}

/// The factorization report as a dict with the keys, in order, "n", "nnz_a", "factor_nnz",
/// "fill_ratio" (factor_nnz / nnz_a, 0.0 when nnz_a is 0), "threads", "stages" (a list of
/// {"name", "wall_ms", "flops", "bytes"}), "total_ms", "decisions", "numeric" ("two_by_two" and
/// "inertia" None where the path reports none), "solves" ({"calls", "rhs", "wall_ms",
/// "refine_steps"}), "warnings", "rates" (the six throughput figures), "estimate" (a
/// `memory_estimate_dict`, or None) and "summary". Returns a new reference.
PyRef diagnostics_dict(const Diagnostics& d);

/// The memory plan of an analysis as a dict, after adding what the Python objects hold on top
/// of the core's buffers, with `value_bytes` the bytes per value of the requested dtype:
/// the analysis keeps the pattern copy (8 bytes per allocated slot of `indptr` and `indices`),
/// a factor keeps a matrix copy (nnz·(value_bytes + 8) + (n + 1)·8, added to the factor and its
/// peak), and a solve returns an n x nrhs result. Sums saturate at 2^64 - 1. Keys, in order:
/// "threads", "nrhs", "peak_bytes", "resident_bytes", "analysis_bytes",
/// "analysis_growth_bytes", "factor_bytes", "factor_peak_bytes", "solve_bytes", "kept_bytes".
/// Returns a new reference.
PyRef memory_plan_dict(MemoryPlan plan, const Pattern& pattern, std::uint64_t value_bytes);

/// `memory_plan_dict` for an analysis of order `n` with `nnz` entries keeping a pattern of
/// `pattern_bytes`; with `shared_pattern` the factors share that pattern and keep only their
/// values (nnz·value_bytes), else each keeps its own copy as above.
PyRef memory_plan_dict(MemoryPlan plan, std::uint64_t n, std::uint64_t nnz,
                       std::uint64_t pattern_bytes, bool shared_pattern,
                       std::uint64_t value_bytes);

/// The memory estimate as a dict with the keys, in order, "value_bytes", "factor_nnz",
/// "factor_bytes", "factor_mb", "transient_peak_bytes", "transient_peak_mb", "factor_flops"
/// and "critical_path_flops" ("mb" in decimal megabytes). Returns a new reference.
PyRef memory_estimate_dict(const MemoryEstimate& e);

}  // namespace tovek::py
