#pragma once
// The ordering graph of one symbolic analysis: the 32-bit form of its symmetric pattern that
// the ordering libraries read (the quotient graph of the supervariables when they shrink the
// graph enough), built once and shared by every ordering candidate; the checked run of each
// ordering method on it; and the symbolic structure (tree and column counts) of a permutation.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "logging.hpp"
#include "ordering/elimination_tree.hpp"
#include "ordering_core/csc_pattern.hpp"
#include "ordering_core/ordering_error.hpp"
#include "parallel/once_slot.hpp"
#include "sparse/csc.hpp"
#include "symbolic/ordering_method.hpp"
#include "symbolic/ordering_settings.hpp"
#include "symbolic/supervariables.hpp"
#include "vec.hpp"

namespace tovek::symbolic {


/// The form handed to the ordering libraries: a 32-bit compressed-column pattern of n_g
/// vertices. Compressed, it is the quotient pattern of the supervariables (no diagonal,
/// strictly ascending rows) with the groups and their sizes; uncompressed, it is the analysis
/// pattern converted entry by entry, diagonal and all, with n_g = n and both options absent.
struct Ordered {
    Vec<std::int32_t> colptr;  ///< n_g + 1 column offsets
    Vec<std::int32_t> rowidx;  ///< row indices
    std::optional<Supervariables> supervariables;  ///< present exactly when compressed
    std::optional<Vec<std::int32_t>> weights;      ///< group sizes, present exactly when compressed

    /// Number of vertices of the form.
    std::uint64_t n_g() const noexcept { return colptr.empty() ? 0 : colptr.size() - 1; }
};

/// The form, or the text of why it could not be built.
using OrderedSlot = std::expected<Ordered, std::string>;

/// The symbolic result of one permutation of the analysis pattern.
struct Structure {
    Vec<std::uint64_t> perm;       ///< position to vertex of the pattern
    ordering::EliminationTree etree;         ///< tree of the permuted pattern, parents above children
    Vec<std::uint64_t> col_counts; ///< column counts of that order, diagonal included
};

/// The graph of one analysis. It borrows the symmetric pattern (both triangles, rows
/// ascending in each column) and the ordering group of the settings, which must outlive it.
///
/// Thread-safety: `ordered` and `order` may be called from any number of threads at once.
/// The form is built exactly once, by the first caller; callers arriving meanwhile wait for
/// it (helping with its parallel work) and then read the same content, an error text
/// included, which is never recomputed.
class OrderingGraph {
public:
    OrderingGraph(const sparse::CscPattern& pattern,
                  const OrderingSettings& settings)
        : pattern_(pattern), settings_(settings) {}
    OrderingGraph(const OrderingGraph&) = delete;
    OrderingGraph& operator=(const OrderingGraph&) = delete;

    const sparse::CscPattern& pattern() const noexcept { return pattern_; }

    /// The form, built on the first call and timed at debug level as "analysis: ordering
    /// graph". The supervariables of the pattern are found; the form is their quotient
    /// pattern exactly when n · `compress_max_ratio` >= n_sv in 64-bit floats (so a ratio of
    /// 1 or more always compresses, 0 compresses only an empty pattern and NaN never does),
    /// else the pattern itself in 32 bits. A pattern beyond the 32-bit indices of the
    /// libraries gives an error text instead.
    [[nodiscard]] const OrderedSlot& ordered() const;

    /// Runs one ordering method (never `Auto`) on the form and returns its permutation of the
    /// form's n_g vertices (position to vertex). Only nested dissection reads `seed`. Errors,
    /// all invalid-input: the form's own error text; "malformed CSC pattern" when the ordering
    /// core refuses the form; "ordering failed: {}" with the library's error text; "ordering
    /// is not a permutation" when the result is not one. `TovekError::Interrupted` when the
    /// settings' `interrupt` flag stopped the ordering. At debug level the run is timed as
    /// "analysis: ordering {method} seed {seed}". Nested dissection also polls `abandon`
    /// when given, and ends as interrupted once it is set, as by the settings' flag.
    [[nodiscard]] Result<Vec<std::uint64_t>> order(
        OrderingMethod method, std::uint64_t seed,
        const std::atomic<bool>* abandon = nullptr) const;

private:
    const sparse::CscPattern& pattern_;
    const OrderingSettings& settings_;
    mutable parallel::OnceSlot<OrderedSlot> ordered_;
};

/// The structure of a permutation of all n vertices of `pattern` (taken over): the tree and
/// the column counts of the permuted pattern. The permuted columns are gathered once, unsorted
/// and in 32-bit indices, on the current pool (read through the permutation and its inverse
/// when n or the entry count reach 2^32); the result does not depend on the worker count.
/// The permutation must be verified. Scratch: 3n + 1 plus nnz 32-bit words.
[[nodiscard]] Structure structure(const sparse::CscPattern& pattern,
                                  Vec<std::uint64_t> perm);

/// The structure of a permutation of the groups of a compressed form, expanded to all n
/// vertices: the tree and the weighted counts are computed on the quotient graph, then every
/// group becomes a run of consecutive positions (its members ascending) forming a chain whose
/// counts fall by one along it, the run's last position taking the first position of the
/// parent group's run as parent. Equals `structure` of the expanded permutation, at the cost
/// of the quotient graph. `form` must carry supervariables.
[[nodiscard]] Structure grouped_structure(const Ordered& form,
                                          std::span<const std::uint64_t> group_perm);

/// The values as unsigned words when each lies in 0 .. n_g-1 and none repeats, else nothing.
/// One pass with a seen-flag per vertex, stopping at the first bad value; large arrays are
/// checked on the current pool, with the same answer.
[[nodiscard]] std::optional<Vec<std::uint64_t>> checked(std::span<const std::int32_t> values,
                                                        std::uint64_t n_g);

/// The values as signed 32-bit integers when each is at most 2147483647, else nothing.
[[nodiscard]] std::optional<Vec<std::int32_t>> to_i32(std::span<const std::uint64_t> values);

namespace detail {

/// What an ordering returns: its permutation in 32 bits, or the library's error.
using OrderingOutcome = tovek_ordering_core::OrderingResult<std::vector<std::int32_t>>;

/// Wraps the form for the ordering core; "malformed CSC pattern" when refused.
[[nodiscard]] Result<tovek_ordering_core::CscPattern> view_of(const Ordered& form);

/// Turns an ordering's outcome on a form of n_g vertices into the checked permutation:
/// `TovekError::Interrupted` for an ordering the caller's flag stopped, "ordering failed: {}"
/// for another library error, "ordering is not a permutation" for a result
/// that is not a permutation of 0 .. n_g-1.
[[nodiscard]] Result<Vec<std::uint64_t>> verified(OrderingOutcome outcome, std::uint64_t n_g);

/// The label of an ordering's timing line: "analysis: ordering {method} seed {seed}" with the
/// method's debug name.
[[nodiscard]] std::string ordering_label(OrderingMethod method, std::uint64_t seed);

/// The checked run of one ordering on a form: the form's error, the core's view of it, `run`
/// (a library call, or any stand-in) timed at debug level under the label of `method` and
/// `seed`, then `verified`. `order` is this with the library of the method.
template <class Run>
    requires std::invocable<Run&, const tovek_ordering_core::CscPattern&, const Ordered&> &&
             std::convertible_to<std::invoke_result_t<Run&, const tovek_ordering_core::CscPattern&,
                                                      const Ordered&>,
                                 OrderingOutcome>
[[nodiscard]] Result<Vec<std::uint64_t>> run_checked(const OrderedSlot& slot,
                                                     OrderingMethod method, std::uint64_t seed,
                                                     Run&& run) {
    if (!slot) return fail(TovekError::invalid_input(slot.error()));
    const Ordered& form = *slot;
    auto view = view_of(form);
    if (!view) return fail(view.error());
    OrderingOutcome outcome = tovek::timed([&] { return ordering_label(method, seed); },
                                             [&]() -> OrderingOutcome {
                                                 return std::invoke(run, *view, form);
                                             });
    return verified(std::move(outcome), form.n_g());
}

}  // namespace detail
}  // namespace tovek::symbolic
