#pragma once
// Per-node tools of the left-looking node jobs: the global-to-local row map of one supernode
// (`Gloc`) on thread-local buffers, and the update plan of one target (`CmodPlan`).
//
// Thread-local storage is taken out and put back, never borrowed: a `Gloc` owns its buffer
// while it lives, so a node job may run nested parallel work while holding one (the work may
// run other node jobs on this thread; they find the slot empty and use a fresh buffer).

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "numeric/solver_settings.hpp"
#include "symbolic/symbolic_factorization.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {

/// The map marker for a row that is not in the node's row list.
inline constexpr std::uint32_t not_in_node = 0xFFFFFFFFu;

/// Global row to position in one node's row list, on the calling thread's buffer of `slot`
/// (0 or 1; the LU node job holds one map in each). Building and dropping cost the node's row
/// count, not n, once the thread's buffer has reached n entries.
class Gloc {
public:
    /// Takes the thread's buffer of `slot` out, extends it to n entries with `not_in_node` if
    /// shorter, and sets map[rows[i]] = i in order. A row at or beyond n is an internal fault.
    Gloc(std::uint64_t n, std::span<const std::uint32_t> rows, int slot = 0);
    Gloc(const Gloc&) = delete;
    Gloc& operator=(const Gloc&) = delete;
    /// Resets the node's rows to `not_in_node` and puts the buffer back in the thread's slot.
    ~Gloc();

    [[nodiscard]] std::uint32_t operator[](std::uint64_t row) const noexcept { return map_[row]; }
    [[nodiscard]] std::span<const std::uint32_t> rows() const noexcept { return rows_; }
    /// The whole map (at least n entries), for kernels that take it as a span.
    [[nodiscard]] std::span<const std::uint32_t> map() const noexcept { return map_; }
    [[nodiscard]] std::size_t buffer_size() const noexcept { return map_.size(); }

private:
    Vec<std::uint32_t> map_;
    std::span<const std::uint32_t> rows_;
    int slot_;
};

/// The part of one source that falls in the target's columns: [l_lo, l_hi) of its off-diagonal
/// L rows and [u_lo, u_hi) of its off-diagonal U columns (positions after its own columns).
struct Span {
    std::uint64_t l_lo = 0, l_hi = 0, u_lo = 0, u_hi = 0, src = 0;
    friend bool operator==(const Span&, const Span&) = default;
};

/// A source's L row list and U column list, each sorted and starting with its own columns.
using SourceLists = std::pair<std::span<const std::uint32_t>, std::span<const std::uint32_t>>;

/// The update plan of one target: a span per source that contributes work (in source order),
/// the column tile, and whether the updates run in parallel and split the columns.
class CmodPlan {
public:
    /// flops of source s = m × (|L| − l_lo) × (u_hi − u_lo), plus m × (l_hi − l_lo) × (|U| − u_hi)
    /// when `upper`; a source with 0 flops gets no span. parallel = total flops >=
    /// max(par_gemm, fork_min_flops); split = parallel and ncols >= 2 × tile. The span vector
    /// comes from the thread's stack of spare vectors. A list shorter than its source's ncols is
    /// an internal fault.
    CmodPlan(const symbolic::SymbolicFactorization& symbolic, std::uint64_t target,
             std::span<const std::uint32_t> sources,
             const std::function<SourceLists(std::uint32_t)>& lists, bool upper,
             const dense::KernelSettings& kernels);
    CmodPlan(const CmodPlan&) = delete;
    CmodPlan& operator=(const CmodPlan&) = delete;
    /// Empties the span vector and pushes it on the thread's stack of spare vectors.
    ~CmodPlan();

    [[nodiscard]] std::span<const Span> spans() const noexcept { return spans_; }
    [[nodiscard]] std::uint64_t tile() const noexcept { return tile_; }
    [[nodiscard]] bool parallel() const noexcept { return parallel_; }
    [[nodiscard]] bool split() const noexcept { return split_; }

private:
    Vec<Span> spans_;
    std::uint64_t tile_ = 0;
    bool parallel_ = false;
    bool split_ = false;
};

}  // namespace tovek::numeric::supernodal
