#pragma once
// The factorization report that travels with every factor handle, and the solve totals of a
// handle.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek {

/// One timed stage of an analysis or factorization.
struct StageReport {
    /// Stage name such as "analyze", "factor", "klu-factor", "klu-refactor". Refers to static
    /// text: copies of a report share it.
    std::string_view name;
    double wall_ms = 0.0;
    std::uint64_t flops = 0;
    /// Bytes the stage produced or moved, as the path counts them.
    std::uint64_t bytes = 0;

    friend bool operator==(const StageReport&, const StageReport&) = default;
};

/// What a path chose.
struct Decisions {
    std::string ordering_requested;  ///< may be empty
    std::string ordering_used;
    std::string amalgamation;
    std::string scaling;
    std::string method;
    std::uint64_t n_supernodes = 0;  ///< 0 on paths without supernodes
    std::uint64_t max_front = 0;
    std::uint64_t tree_levels = 0;
    std::uint64_t btf_blocks = 0;  ///< 0 on paths without a block triangular form

    friend bool operator==(const Decisions&, const Decisions&) = default;
};

/// The a priori estimate of one analysis for one scalar type.
struct MemoryEstimate {
    std::uint64_t value_bytes = 0;           ///< bytes of one scalar value
    std::uint64_t factor_nnz = 0;            ///< predicted entries of the factor
    std::uint64_t factor_bytes = 0;          ///< predicted bytes of the factor
    std::uint64_t factor_value_bytes = 0;    ///< bytes of the factor's values (LU; 0 elsewhere)
    std::uint64_t plan_value_bytes = 0;      ///< bytes of the solve plans' values (LU; 0 elsewhere)
    std::uint64_t transient_peak_bytes = 0;  ///< the peak of the path's memory plan
    std::uint64_t factor_flops = 0;          ///< predicted operations of the factorization
    std::uint64_t critical_path_flops = 0;   ///< operations on the longest chain (0 on LU)
    std::uint64_t max_level_width = 0;       ///< widest tree level (1 on KLU, 0 on LU)

    friend bool operator==(const MemoryEstimate&, const MemoryEstimate&) = default;
};

/// Counts of positive, negative and zero eigenvalues read off the block diagonal.
struct Inertia {
    std::uint64_t n_pos = 0;
    std::uint64_t n_neg = 0;
    std::uint64_t n_zero = 0;

    friend bool operator==(const Inertia&, const Inertia&) = default;
};

/// The solve totals of a handle.
struct SolveTotals {
    std::uint64_t rhs = 0;
    std::uint64_t calls = 0;
    double wall_ms = 0.0;
    std::uint64_t refine_steps = 0;

    friend bool operator==(const SolveTotals&, const SolveTotals&) = default;
};

/// Derived throughput figures: MDOF/s is millions of unknowns per second, GF/s billions of
/// operations per second, Mnnz/s millions of factor entries per second.
struct Rates {
    double analyze_mdof_s = 0.0;
    double factor_mdof_s = 0.0;
    double factor_gflops = 0.0;
    double factor_mnnz_s = 0.0;
    double total_mdof_s = 0.0;
    double solve_mdof_s = 0.0;

    friend bool operator==(const Rates&, const Rates&) = default;
};

/// The report of one factorization. Built by one thread, read through copies; no lock.
struct Diagnostics {
    std::uint64_t n = 0;
    std::uint64_t nnz_a = 0;
    std::uint64_t factor_nnz = 0;
    std::uint64_t threads = 0;
    std::vector<StageReport> stages;
    Decisions decisions;
    std::uint64_t perturbed = 0;
    std::optional<std::uint64_t> two_by_two;  ///< present only where the path counts them
    std::optional<Inertia> inertia;
    std::vector<std::string> warnings;  ///< settings ignored on this path
    SolveTotals solves;
    std::optional<MemoryEstimate> estimate;

    /// Appends a stage.
    void push(std::string_view name, double wall_ms, std::uint64_t flops, std::uint64_t bytes);

    /// Replaces the first stage of that name in place, or appends one when there is none.
    void set_latest(std::string_view name, double wall_ms, std::uint64_t flops,
                    std::uint64_t bytes);

    /// Sum of the stages' wall times in list order; 0 without stages.
    [[nodiscard]] double total_ms() const;

    /// Throughput figures; a rate whose time is not positive is 0. The factor figures come from
    /// the last stage named "factor", "klu-factor" or "klu-refactor".
    [[nodiscard]] Rates rates() const;

    /// One line without a line feed: method, sizes, fill, threads, ordering, then the optional
    /// parts (requested ordering, supernodes, BTF blocks, perturbed and 2x2 pivots, every stage,
    /// factor rates, estimated peak).
    [[nodiscard]] std::string summary() const;

    friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

/// The solve totals of one handle, shared by every thread that solves with it. Each call holds
/// the mutex only for a few additions or copies, so a snapshot never shows half a solve.
class SolveCounter {
public:
    /// Adds one solve of `nrhs` right-hand sides that took `ms` milliseconds.
    void record(std::uint64_t nrhs, std::uint64_t refine_steps, double ms);

    /// A consistent copy of the totals.
    [[nodiscard]] SolveTotals snapshot() const;

private:
    mutable std::mutex mutex_;
    SolveTotals totals_;
};

}  // namespace tovek
