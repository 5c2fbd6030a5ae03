#pragma once
// The left-looking schedule of a supernodal analysis: the row structure of every supernode, the
// ascending list of earlier supernodes (sources) that update each supernode (target), the tree's
// parent links and its leaves. The source lists are fixed once per analysis, so the order in
// which updates reach a target never depends on the number of threads.

#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "error.hpp"
#include "symbolic/symbolic_factorization.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {

/// The value of `LlSchedule::parent` for a root.
inline constexpr std::uint64_t no_parent = std::numeric_limits<std::uint64_t>::max();

/// The left-looking schedule over the supernodes of one symbolic factorization.
///
/// Invariants: supernode s's row structure `sn_rows[sn_ptr[s] .. sn_ptr[s+1]]` is its own
/// columns first .. first + ncols - 1 in order, then its off-diagonal rows, strictly ascending and
/// all at least first + ncols. Every source of target t is a descendant of t with a smaller
/// index; s is a source of t exactly when some off-diagonal row of s lies in the columns of t.
struct LlSchedule {
    Vec<std::uint64_t> sn_ptr;   ///< n_sn + 1 offsets into `sn_rows`
    Vec<std::uint32_t> sn_rows;  ///< row structures, permuted numbering
    Vec<std::uint64_t> upd_ptr;  ///< n_sn + 1 offsets into `upd_src`
    Vec<std::uint32_t> upd_src;  ///< sources of each target, strictly ascending
    Vec<std::uint64_t> parent;   ///< parent supernode, `no_parent` for a root
    Vec<std::uint64_t> leaves;   ///< supernodes without children, in depth-first pop order

    /// Builds the schedule of `symbolic`. Refuses n >= 2^32 with the invalid-input error "left-
    /// looking schedule requires n < 2^32" (row and supernode indices are stored in 32 bits)
    /// before building anything. Cost: linear in the pattern plus the row structures, plus the
    /// merge of each supernode's ascending runs (one per child, one of its pattern rows); one
    /// scratch list and one row mark per column serve every supernode.
    /// A child index not below its parent is an internal fault.
    [[nodiscard]] static Result<LlSchedule> build(const symbolic::SymbolicFactorization& symbolic);

    /// Reserved bytes of the index buffers: 4 × (sn_rows + upd_src) + 8 × (sn_ptr + upd_ptr +
    /// parent + leaves), in capacities.
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept;

    /// Number of supernodes.
    [[nodiscard]] std::size_t size() const noexcept { return parent.size(); }
};

/// Per supernode s: refcount[s], the number of targets whose source list holds s, and
/// offsets[s], the number of columns of the supernodes before s (the position of s's first
/// column in column order). Both empty without supernodes. The forest runner takes refcount
/// as its reader counters; make a fresh pair for every factorization.
struct RefcountOffsets {
    Vec<std::uint64_t> refcount;
    Vec<std::uint64_t> offsets;
};

[[nodiscard]] RefcountOffsets emit_refcount_offsets(
    std::span<const symbolic::supernode::Supernode> supernodes, const LlSchedule& schedule);

}  // namespace tovek::numeric::supernodal
