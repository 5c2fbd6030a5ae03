#pragma once
// The triangular-solve plan of a finished supernodal factor: the panels plus a layout computed
// once per factorization that lets the sweeps run independent parts of the supernode tree as
// separate tasks without locks: leaf subtrees swept by one task each, the top nodes above them
// by depth (levels) and as a dependency graph (the flow), and for every off-diagonal row the
// buffer slot where the forward sweep puts its update.
//
// Ancestor lists. A leaf subtree's update buffer (`Subtree::rows`) and a top node's buffer
// (`top_rows`) list the columns of the proper ancestors, nearest first, each ancestor's
// columns ascending, but only up to the farthest ancestor that a row of the subtree (or of the
// node) falls in: positions beyond it would never receive an update. On a chain of supernodes
// the full lists would grow with the square of the depth; cut at the farthest reached ancestor
// they stay linear in the factor for banded structures. Slots are unchanged by the cut (the
// kept lists are prefixes), and gather pairs are listed only for ancestors inside a buffer.

#include <cstdint>
#include <span>

#include "error.hpp"
#include "numeric/ldlt/pivots.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/plan_work.hpp"
#include "parallel/threads.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {

/// The absent marker of the plan's 32-bit lists.
inline constexpr std::uint32_t absent32 = 0xFFFFFFFFu;

/// One leaf subtree: its nodes ascending (root last) and its update buffer's rows.
struct Subtree {
    Vec<std::uint32_t> nodes;
    Vec<std::uint32_t> rows;
};

/// A buffer holding updates for a flow node's columns: subtree `source` (below the subtree
/// count) or the top buffer of flow index source − subtree count, from position `offset` on.
struct GatherPair {
    std::uint32_t source;
    std::uint32_t offset;
    friend bool operator==(const GatherPair&, const GatherPair&) = default;
};

/// One node of a plan: columns first .. first + ncols − 1, off-diagonal rows
/// rows[row_start .. row_start + nrows], and its panel (ld = ncols + nrows rows, column-major).
template <Scalar T>
struct NodeView {
    std::uint64_t first;
    std::uint64_t ncols;
    std::uint64_t row_start;
    std::uint64_t nrows;
    std::uint64_t ld;
    std::span<const T> values;
};

/// The plan; see the file comment for the layout. Read-only while sweeps run.
///
/// Sweeps. Right-hand sides are interleaved by row: the value of row i and right-hand side k
/// is x[i·nrhs + k]. The forward sweep overwrites x with the solution of P y = x, the backward
/// sweep with that of P^T z = x (plain transpose, never conjugated), P the plan's lower
/// triangle (unit, or with its reciprocal diagonal). Every sweep gives the same bits for every
/// worker count, parallel or not, and a block of right-hand sides the same bits as each one
/// alone. A plan serves any number of concurrent sweeps, each with its own `PlanWork`.
template <Scalar T>
struct SolvePlan {
    Vec<std::uint32_t> col_ptr;
    Vec<std::uint64_t> row_off;
    Vec<std::uint32_t> rows;
    Vec<std::uint32_t> slot;  ///< per row entry: buffer position, or absent32 (subtract at once)
    Vec<std::uint64_t> val_off;
    Vec<T> values;
    Vec<std::uint32_t> spare_rows;  ///< empty when built
    Vec<T> inv_diag;                ///< empty for a unit diagonal, else n reciprocals
    Vec<Subtree> subtrees;          ///< ascending by root
    Vec<Vec<std::uint32_t>> levels;
    Vec<Vec<std::uint32_t>> top_rows;  ///< per flow node
    Vec<std::uint32_t> top_index;      ///< node to flow index, absent32 for subtree nodes
    Vec<Vec<std::uint64_t>> level_off;
    Vec<std::uint32_t> flow_nodes;
    Vec<std::uint32_t> flow_roots;
    Vec<std::uint32_t> flow_parent;
    Vec<std::uint64_t> flow_child_ptr;
    Vec<std::uint32_t> flow_children;
    Vec<std::uint64_t> flow_off;
    Vec<std::uint64_t> gather_ptr;
    Vec<GatherPair> gather;
    std::uint64_t n = 0;
    /// As given, except solve_block and solve_ancestor_chunk raised to at least 1.
    numeric::SolveSettings settings;
    std::uint8_t flags = 0;  ///< bit 0: not tree-nested, sequential fallback layout

    /// Builds the plan of a finished factor. `parents` with one entry per panel gives each
    /// panel's parent (an entry not in (s, K) makes a root); any other length derives the
    /// parent from the owner of the panel's first off-diagonal row. `unit`: the diagonal is
    /// implicitly one (no reciprocals kept). Cannot fail; logs "solve layout: structure not
    /// tree-nested, sequential sweeps" at debug level when it falls back.
    [[nodiscard]] static SolvePlan from_panels(PanelFactor<T> factor,
                                               std::span<const std::uint64_t> parents, bool unit,
                                               const numeric::SolveSettings& settings);
    /// The first steps of `from_panels`, which read values: the settings with their widths
    /// raised to 1, the panels taken over and, unless `unit`, the reciprocal diagonal. No
    /// layout yet.
    [[nodiscard]] static SolvePlan with_panels(PanelFactor<T> factor, bool unit,
                                               const numeric::SolveSettings& settings);

    /// Bytes the plan's arrays hold, by capacity.
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept;

    [[nodiscard]] std::size_t panels() const noexcept { return col_ptr.size() - 1; }

    /// Takes the panels of a refactorization. When the solve settings (block widths raised to
    /// 1), n, the diagonal kind and the structure (col_ptr, val_off, row_off, rows) are
    /// unchanged, the layout stays: the panels' values become the plan's, their row buffer is
    /// kept as `spare_rows`, and the reciprocal diagonal is recomputed as `from_panels` does.
    /// Otherwise the plan is rebuilt from the panels. Cannot fail.
    void refill(PanelFactor<T> panels, std::span<const std::uint64_t> parents, bool unit,
                const numeric::SolveSettings& settings);

    // ---- Solve entry points ------------------------------------------------------------

    /// L D L^T solve of one right-hand side (n values): forward sweep, D, backward sweep.
    /// Fails with rank deficient at the first zero pivot of D (x is then partly scaled and the
    /// backward sweep has not run).
    [[nodiscard]] Result<void> solve_in_place(const ldlt::LdltPivots<T>& pivots, std::span<T> x,
                                              PlanWork<T>& work,
                                              const parallel::Threads& threads) const;
    /// The same for nrhs ≥ 1 right-hand sides (n·nrhs values).
    [[nodiscard]] Result<void> solve_block_in_place(const ldlt::LdltPivots<T>& pivots,
                                                    std::span<T> x, std::uint64_t nrhs,
                                                    PlanWork<T>& work,
                                                    const parallel::Threads& threads) const;
    /// Forward sweep of nrhs ≥ 1 right-hand sides.
    void forward(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work,
                 const parallel::Threads& threads) const;
    /// Backward sweep of nrhs ≥ 1 right-hand sides.
    void backward(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work,
                  const parallel::Threads& threads) const;

    /// The L D L^T solves on the calling thread's pool, after `fit`.
    [[nodiscard]] Result<void> solve_in_place_inner(const ldlt::LdltPivots<T>& pivots,
                                                    std::span<T> x, PlanWork<T>& work) const;
    [[nodiscard]] Result<void> solve_block_inner(const ldlt::LdltPivots<T>& pivots,
                                                 std::span<T> x, std::uint64_t nrhs,
                                                 PlanWork<T>& work) const;

    /// Runs `job` where a parallel sweep runs: the caller's own pool for an ambient budget,
    /// else the calling thread's cached scoped pool of the budget's size (inline on one of
    /// the library's workers).
    template <class Job>
    static decltype(auto) in_pool(const parallel::Threads& threads, Job&& job) {
        if (threads.kind == parallel::Threads::Ambient)
            return parallel::enter(std::forward<Job>(job));
        return threads.run(0, parallel::solve_predictor, std::forward<Job>(job));
    }

    // ---- Workspace -----------------------------------------------------------------------

    /// Grows the workspace for this plan (never shrinks it) and decides whether the sweep runs
    /// in parallel: at least two threads and min(nrhs, 4) × stored panel entries at least
    /// `solve_par_min_work`.
    void fit(PlanWork<T>& work, std::uint64_t nrhs, const parallel::Threads& threads) const;

    // ---- Sweep drivers (after `fit`, on the pool the sweep runs on) ----------------------

    void forward_single(std::span<T> x, PlanWork<T>& work) const;
    void forward_block(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const;
    void backward_single(std::span<T> x, PlanWork<T>& work) const;
    void backward_block(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const;

    // ---- Top of the tree ------------------------------------------------------------------

    /// Level passes: the top nodes level by level (deepest first forward, roots first
    /// backward); the forward pass expects the subtree buffers already subtracted from x.
    void top_forward(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const;
    void top_backward(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const;
    /// Flow passes: forward, a chain of tasks from every flow leaf, the last finishing child
    /// going on with its parent; backward, from the roots down, forking where the tree
    /// branches. Tree-nested plans only. Same bits as the level passes.
    void top_forward_flow(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const;
    void top_backward_flow(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const;

    // ---- Node steps -----------------------------------------------------------------------

    [[nodiscard]] NodeView<T> node(std::uint32_t s) const;
    /// Forward step of node s: solves its columns of x and adds its update of each
    /// off-diagonal row into buf at the row's slot (or subtracts it from x for slot absent32).
    void fwd_node(std::uint32_t s, std::span<T> x, std::span<T> buf, Vec<T>& y) const;
    void fwd_node_block(std::uint32_t s, std::uint64_t nrhs, std::span<T> x, std::span<T> buf,
                        Vec<T>& y) const;
    /// Backward step of node s: gathers x at its off-diagonal rows into g and solves its
    /// columns last to first.
    void bwd_node(std::uint32_t s, std::span<T> x, Vec<T>& g) const;
    void bwd_node_block(std::uint32_t s, std::uint64_t nrhs, std::span<T> x, Vec<T>& g) const;
    /// Blocked steps of a big node on a private copy of its rows, splitting work over the
    /// current pool when `parallel`: forward by column blocks of `solve_block` with 128-row
    /// tiles, backward with column chunks of `solve_ancestor_chunk`.
    void apex_forward(std::uint32_t s, std::uint64_t nrhs, std::span<T> x, std::span<T> out,
                      bool parallel, Scratch<T>& scratch) const;
    void apex_backward(std::uint32_t s, std::uint64_t nrhs, std::span<T> x, bool parallel,
                       Scratch<T>& scratch) const;
};

/// Solves D z = x in place for nrhs row-interleaved right-hand sides, D the 1x1 and 2x2 blocks
/// of the pivots (symmetric, never conjugated): each row multiplied by the pivot's reciprocal,
/// each 2x2 block applied through the reciprocal of its determinant. Fails with rank deficient
/// at the first pivot or determinant that is exactly zero (rows before it already scaled).
template <Scalar T>
[[nodiscard]] Result<void> solve_diagonal(const ldlt::LdltPivots<T>& pivots, std::span<T> x,
                                          std::uint64_t nrhs);

TOVEK_EXTERN_SCALARS(struct SolvePlan)


}  // namespace tovek::numeric::supernodal
