#pragma once
// The index layout of a solve plan apart from its values, kept by an analysis so that the plan
// of a later factorization with the same panel structure is copied instead of derived again.
//
// Every list `SolvePlan::from_panels` derives depends on the column pointer, the row offsets,
// the parents, the leaf-subtree setting and, for each stored row, the panel that owns it, but
// never on the row's place inside its owner: pivoting inside a supernode moves a row within its
// owner's columns and leaves the layout as it was. Only a row's slot depends on that place, and
// it is the owner's position in the buffer the row goes to (kept per row) plus the row's offset
// in its owner, recomputed for every factor.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/solve_plan.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {

/// The layout of one built plan, with the structure it was built for. Immutable once made.
struct PlanLayout {
    std::uint64_t n = 0;
    std::uint64_t leaf_subtrees = 0;  ///< the setting the cut was made with
    std::uint8_t flags = 0;
    Vec<std::uint32_t> col_ptr;
    Vec<std::uint64_t> row_off;
    Vec<std::uint32_t> parent;  ///< per panel, as the plan derived it; absent32 for a root
    Vec<std::uint32_t> owner;   ///< per stored row: the panel that owns it
    Vec<std::uint32_t> base;    ///< per stored row: its owner's buffer position, or absent32
    Vec<Subtree> subtrees;
    Vec<Vec<std::uint32_t>> levels;
    Vec<Vec<std::uint32_t>> top_rows;
    Vec<std::uint32_t> top_index;
    Vec<Vec<std::uint64_t>> level_off;
    Vec<std::uint32_t> flow_nodes;
    Vec<std::uint32_t> flow_roots;
    Vec<std::uint32_t> flow_parent;
    Vec<std::uint64_t> flow_child_ptr;
    Vec<std::uint32_t> flow_children;
    Vec<std::uint64_t> flow_off;
    Vec<std::uint64_t> gather_ptr;
    Vec<GatherPair> gather;

    /// The layout of `plan`, built by `from_panels` with effective parents `parent`; every
    /// list keeps the capacity it has in the plan.
    template <Scalar T>
    [[nodiscard]] static PlanLayout of(const SolvePlan<T>& plan, Vec<std::uint32_t> parent);

    /// Bytes the layout's arrays hold, by capacity.
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept;
};

/// The layouts an analysis keeps: at most two (the L and U plans of one LU factor), the first
/// ones offered. Any number of threads may read and offer at once.
class LayoutCache {
public:
    static constexpr std::size_t capacity = 2;

    /// The layouts kept so far (null where none is).
    [[nodiscard]] std::array<std::shared_ptr<const PlanLayout>, capacity> layouts() const;
    /// Keeps `layout` when there is room and no kept layout was made for the same structure
    /// (n, leaf-subtree setting, column pointer, row offsets, parents and row owners); returns
    /// whether it was kept.
    bool offer(std::shared_ptr<const PlanLayout> layout);
    /// Bytes of the kept layouts.
    [[nodiscard]] std::uint64_t heap_bytes() const;

private:
    mutable std::mutex mutex_;
    std::array<std::shared_ptr<const PlanLayout>, capacity> layouts_;
};

/// `SolvePlan::from_panels`, with the same plan to every bit and capacity: when a layout of
/// `cache` was made for the same n, column pointer, row offsets, parents and leaf-subtree
/// setting, and every row of `factor` lies in the columns of the panel that owned the same row
/// there, the plan takes the panels and a copy of that layout with its slots recomputed;
/// otherwise it is built from the panels and its layout offered to the cache.
template <Scalar T>
[[nodiscard]] SolvePlan<T> plan_from_panels(PanelFactor<T> factor,
                                            std::span<const std::uint64_t> parents, bool unit,
                                            const numeric::SolveSettings& settings,
                                            LayoutCache& cache);

}  // namespace tovek::numeric::supernodal
