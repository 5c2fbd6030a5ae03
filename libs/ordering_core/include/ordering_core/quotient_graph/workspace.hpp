#pragma once
// The quotient graph on which minimum degree and minimum fill eliminate.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ordering_core/csc_pattern.hpp"
#include "ordering_core/ordering_error.hpp"

namespace tovek_ordering_core::quotient_graph {

/// The flipped form of an index: -x - 2. It keeps -1 free to mean "none", maps -1 to itself,
/// and flipping twice gives x back.
constexpr std::int32_t flip(std::int32_t x) noexcept { return -x - 2; }

/// The quotient graph of an elimination in progress, with its bucket lists and counters.
///
/// Vocabulary: a variable is a not yet eliminated (super)vertex, an element is the clique left
/// by an eliminated pivot (it keeps the pivot's index), an object is either. Every array is
/// allocated once, at construction, and `store` is compacted in place, never grown.
///
/// The fields are public because the elimination steps of `algo.hpp` and the tests read and
/// write them directly; their invariants between pivot steps: every principal, not yet
/// eliminated variable is in exactly one bucket list; `eliminated` <= n; every mark is 0 or
/// below `mark_base`; `store_len` never changes.
struct Workspace {
    /// Builds the quotient graph of `pattern` with `n_buckets` bucket lists (minimum degree
    /// passes n, minimum fill 2n + 2) and the dense threshold of `dense_alpha`: with a
    /// negative alpha the base is n - 2 (0 when n < 2), otherwise alpha times the square root
    /// of n, truncated; T = min(n, max(16, base)), and a vertex of more than T off-diagonal
    /// neighbours is dense. Dense vertices are set aside (weight 0) to be ordered last;
    /// isolated vertices become one-vertex elements at once; every other vertex goes to the
    /// head of the bucket numbered by its degree, so each bucket starts in decreasing vertex
    /// order. Precondition: `n_buckets` >= n.
    ///
    /// Errors: `IndexOverflow` when n or the store length m + m/5 + n (m = off-diagonal
    /// entries) does not fit the 31-bit index range; `NonSymmetric` or `MalformedInput` when
    /// the pattern is not structurally symmetric or repeats a row in a column (the elimination
    /// would corrupt memory on such input). Cost: O(n + m) time, about 8n + 1.2m 32-bit words.
    [[nodiscard]] static OrderingResult<Workspace> new_with_n_buckets(const CscPattern& pattern,
                                                                     double dense_alpha,
                                                                     std::size_t n_buckets);

    /// Rebuilds this workspace for `pattern` exactly as `new_with_n_buckets` builds a fresh
    /// one (same checks, errors and initial state), keeping the arrays' storage: a sequence of
    /// orderings on one workspace allocates only when a pattern outgrows every earlier one.
    /// After an error the workspace holds no usable graph until the next successful reset.
    [[nodiscard]] OrderingResult<void> reset(const CscPattern& pattern, double dense_alpha,
                                             std::size_t n_buckets);

    /// The lists of all objects, one contiguous run each, followed by free room.
    std::vector<std::int32_t> store;
    /// Start of an object's run; the flipped index of the object that absorbed it; -1 when it
    /// has no run.
    std::vector<std::int32_t> list_start;
    /// Length of an object's run.
    std::vector<std::int32_t> list_len;
    /// Variable: how many leading entries of its run are elements. Element: its flipped front
    /// size. -1 for a dense, merged or mass-eliminated vertex; -3 (flipped 1) when isolated.
    std::vector<std::int32_t> elem_count;
    /// Principal variable: input vertices it stands for, negated while it lies in the current
    /// pivot element. 0 for a non-principal or dense vertex. Element: vertices its pivot
    /// eliminated.
    std::vector<std::int32_t> weight;
    /// Variable: its approximate external degree. Element: its external degree at creation.
    std::vector<std::int32_t> degree;
    /// Marks relative to `mark_base`; 0 marks an absorbed element.
    std::vector<std::int32_t> mark;
    /// First variable of each bucket list, -1 when empty; during supervariable detection a
    /// slot may hold a flipped hash-chain head.
    std::vector<std::int32_t> bucket_head;
    /// Next variable in its bucket list, or in its hash chain during supervariable detection.
    std::vector<std::int32_t> bucket_next;
    /// Previous variable in its bucket list (-1 at the head); during supervariable detection
    /// the hash value of a variable, and the chain head where the slot heads a degree list.
    std::vector<std::int32_t> bucket_prev;
    /// The minimum-fill rank key of a variable.
    std::vector<std::int64_t> score;

    std::size_t n = 0;
    std::size_t store_len = 0;
    std::size_t free_pos = 0;
    std::size_t min_bucket = 0;
    /// Input vertices eliminated so far (weights summed), isolated and dense ones included.
    std::size_t eliminated = 0;
    std::int32_t mark_base = 0;
    /// 2147483647 - n: the mark base stays below it.
    std::int32_t mark_limit = 0;
    /// Largest external degree of any pivot element so far.
    std::int32_t max_degree = 0;
    std::uint32_t compactions = 0;
    std::int32_t dense_count = 0;
    std::uint32_t mass_eliminations = 0;
    std::uint32_t merges = 0;
    /// The caller's stop flag, or none: the elimination loops poll it before every pivot and
    /// end early once it is set, setting `cut_short` (the entry points then report
    /// `Cancelled`; the elimination is unfinished and must not be numbered).
    const std::atomic<bool>* stop = nullptr;
    bool cut_short = false;

    /// True when the stop flag is given and set (one relaxed load).
    [[nodiscard]] bool stopped() const noexcept {
        return stop != nullptr && stop->load(std::memory_order_relaxed);
    }
};

/// The dense threshold T of `n` vertices for `dense_alpha` (see `new_with_n_buckets`).
[[nodiscard]] std::size_t dense_threshold(std::size_t n, double dense_alpha) noexcept;

}  // namespace tovek_ordering_core::quotient_graph
