#pragma once
// The memory plan of a factorization path and the shared functions from which every path adds
// it up before any numeric work.
//
// Every figure saturates at 2^64 - 1 instead of wrapping: worker counts come from the caller
// and may be as large as 2^64 - 1 ('auto' without a cap).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

#include "scalar.hpp"

namespace tovek {

inline constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

/// a + b, or 2^64 - 1 when the sum does not fit.
[[nodiscard]] constexpr std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? saturated : r;
}

/// a × b, or 2^64 - 1 when the product does not fit.
[[nodiscard]] constexpr std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? saturated : r;
}

/// The heap figures of one path, in bytes unless stated.
struct MemoryPlan {
    std::uint64_t threads = 0;                ///< worker count the plan assumes
    std::uint64_t nrhs = 0;                   ///< right-hand sides per solve (a count)
    std::uint64_t analysis_bytes = 0;         ///< held by the analysis object now
    std::uint64_t analysis_growth_bytes = 0;  ///< deferred parts built by the first factorization
    std::uint64_t factor_bytes = 0;           ///< the finished factor
    std::uint64_t factor_peak_bytes = 0;  ///< transient during the factorization, above the start
    std::uint64_t solve_bytes = 0;        ///< one solve's buffers
    std::uint64_t kept_bytes = 0;  ///< kept by the workers and a refactorized factor's scratch

    /// The heap peak from before the factorization through a factorization and a solve:
    /// max(analysis + factor_peak, analysis + growth + factor + solve + kept).
    [[nodiscard]] std::uint64_t peak_bytes() const noexcept;

    friend bool operator==(const MemoryPlan&, const MemoryPlan&) = default;
};

/// Capacity of a growable array of `capacity` after it was asked to hold `needed` elements:
/// unchanged when it fits, else max(2 × capacity, needed).
[[nodiscard]] std::uint64_t grown(std::uint64_t capacity, std::uint64_t needed) noexcept;

/// Capacity of a growable array after `count` single appends to an empty one: 0 for 0, else the
/// smallest power of two at least `count`, never below 4. These are the figures of the plan's
/// growth model, whatever the standard library's vectors do.
[[nodiscard]] std::uint64_t pushed(std::uint64_t count) noexcept;

/// A scratch buffer of `entries` scalar entries needed by `count` nodes.
struct ScratchDemand {
    std::uint64_t entries = 0;
    std::uint64_t count = 0;
};

/// Bytes of the worker threads' scratch: while a factorization runs, and kept afterwards.
struct WorkerBytes {
    std::uint64_t working = 0;
    std::uint64_t kept = 0;

    friend bool operator==(const WorkerBytes&, const WorkerBytes&) = default;
};

/// Worker scratch for scalar entries of `element_bytes` bytes (twice the size of the real
/// part). The largest demands fill a budget of 2 × workers buffers;
/// working = workers × (span × planes × 8 + 1 MiB) + element_bytes × taken entries,
/// kept = workers × (min(element_bytes × largest entries, 256 KiB) + span × planes × 4).
/// Cost: a sort of the demands.
[[nodiscard]] WorkerBytes worker_bytes(std::uint64_t element_bytes, std::uint64_t span,
                                       std::uint64_t planes, std::uint64_t workers,
                                       std::span<const ScratchDemand> demands);

/// `worker_bytes` for the scalar type T: 16-byte entries for 64-bit reals and complexes, 8-byte
/// entries for 32-bit ones.
template <Scalar T>
[[nodiscard]] WorkerBytes worker_bytes(std::uint64_t span, std::uint64_t planes,
                                       std::uint64_t workers,
                                       std::span<const ScratchDemand> demands) {
    return worker_bytes(2 * sizeof(tovek::real_t<T>), span, planes, workers, demands);
}

/// Bytes the scratch pools keep: buffers × max(workers, 1) × min(largest, 256 KiB) × 2.
[[nodiscard]] std::uint64_t pooled_bytes(std::uint64_t buffers, std::uint64_t workers,
                                         std::uint64_t largest) noexcept;

namespace detail {

/// The per-subtree demand lists of `concurrent_peak`, filled node by node in numbering order.
class PeakLists {
public:
    PeakLists(std::size_t nodes, std::uint64_t workers, std::uint64_t leaves);
    /// Combines the finished list of `child` into the list of `node` and frees it.
    void absorb(std::size_t node, std::size_t child);
    /// Closes the list of `node`, whose own demand is `bytes`.
    void finish(std::size_t node, std::uint64_t bytes);
    /// Combines the lists of the roots and returns the largest entry.
    [[nodiscard]] std::uint64_t peak();

private:
    std::uint64_t limit_;  // longest list kept: 2 × max(workers, 1) + 1
    bool uncut_;           // no list can reach the limit: one figure per subtree suffices
    std::vector<std::vector<std::uint64_t>> lists_;
    std::vector<bool> started_;
    std::vector<bool> has_parent_;
};

}  // namespace detail

/// Peak bytes of the node demands when `workers` threads run a tree of `nodes` nodes (0 workers
/// act as 1).
///
/// `children_of(i)` gives the children of node i, each numbered below i; a node that is nobody's
/// child is a root. `node_bytes(i)` is what node i needs while it runs. The result is the
/// largest sum of demands of at most 2 × workers nodes none of which is an ancestor of another,
/// found by max-plus combination of per-subtree lists cut to 2 × workers + 1 entries. Cost:
/// O(nodes × min(2 × workers + 1, leaves + 1)^2) time; a subtree's list is freed as soon as its
/// parent absorbs it. When the workers outnumber half the leaves no list is ever cut and one
/// figure per subtree gives the same result in linear time.
template <class ChildrenOf, class NodeBytes>
[[nodiscard]] std::uint64_t concurrent_peak(std::size_t nodes, ChildrenOf&& children_of,
                                            std::uint64_t workers, NodeBytes&& node_bytes) {
    std::uint64_t leaves = 0;
    for (std::size_t i = 0; i < nodes; ++i)
        if (std::ranges::empty(children_of(i))) ++leaves;
    detail::PeakLists lists(nodes, workers, leaves);
    for (std::size_t i = 0; i < nodes; ++i) {
        for (const auto c : children_of(i)) lists.absorb(i, static_cast<std::size_t>(c));
        lists.finish(i, static_cast<std::uint64_t>(node_bytes(i)));
    }
    return lists.peak();
}

}  // namespace tovek
