#pragma once
// The size decisions of the LU node kernel, in one place: the panel width, the fork gate of the
// panel factorization, the route of one source's update (scalar loops or products, and which
// products run in parallel mode) and the column tiles of the split update. The node kernel
// takes them from here, and `lu_node_scratch` replays them to predict its scratch, so the two
// cannot drift apart. Every decision depends on sizes and settings only, never on the worker
// count, which keeps factors identical for every thread count.
//
// All products of sizes are unsigned 64-bit and saturate instead of wrapping.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "dense/kernel_settings.hpp"
#include "memory.hpp"
#include "numeric/lu/lu_structure.hpp"
#include "numeric/supernodal/node.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "symbolic/symbolic_factorization.hpp"

namespace tovek::numeric::lu {

/// The "never" gate: no product of sizes reaches it.
inline constexpr std::uint64_t no_fork = std::numeric_limits<std::uint64_t>::max();

/// The column panel width of a node of c columns: `wide_panel_nb` when `lu_panel_nb` is
/// narrower and c >= `wide_panel_min_ncol`, else `lu_panel_nb` (32; 128 from 512 columns).
[[nodiscard]] constexpr std::uint64_t lu_panel_width(const dense::KernelSettings& k,
                                                     std::uint64_t c) noexcept {
    return k.panel_width(k.lu_panel_nb, c);
}

/// The fork gate G of the panel factorization of a node with c columns and an L list of L
/// rows: `par_cdiv` when c × c × L reaches `fork_min_flops`, else `no_fork`. A panel step
/// (rows below, diagonal-block columns, U columns, the two trailing products) runs in parallel
/// when its own size product reaches G.
[[nodiscard]] constexpr std::uint64_t lu_fork_gate(const dense::KernelSettings& k,
                                                   std::uint64_t c, std::uint64_t L) noexcept {
    return mul_sat(mul_sat(c, c), L) >= k.fork_min_flops ? k.par_cdiv : no_fork;
}

/// The update plan of target t as the node kernel builds it: `CmodPlan` over the schedule's
/// sources of t, on the L and U lists of `structure`, in LU mode (a span's flops count the U
/// part too). Its spans come in source order; `tile`, `parallel` and `split` decide the route.
[[nodiscard]] inline supernodal::CmodPlan lu_cmod_plan(
    const symbolic::SymbolicFactorization& symbolic, const supernodal::LlSchedule& schedule,
    const LuStructure& structure, std::uint64_t t, const dense::KernelSettings& k) {
    const std::uint64_t lo = schedule.upd_ptr[t], hi = schedule.upd_ptr[t + 1];
    const auto sources = std::span<const std::uint32_t>(schedule.upd_src).subspan(lo, hi - lo);
    return supernodal::CmodPlan(
        symbolic, t, sources,
        [&](std::uint32_t d) {
            return supernodal::SourceLists{structure.l_list(d), structure.u_list(d)};
        },
        true, k);
}

/// One source's update of a target, in the extents the node kernel works with. For a span of
/// the target's `CmodPlan` and a source with c_src columns, l_src rows below and u_src columns
/// right of its diagonal block:
///   rows = l_src − l_lo  (source rows at or below the target's first column),
///   w    = u_hi − u_lo   (source columns inside the target's columns),
///   h    = l_hi − l_lo   (source rows inside the target's columns),
///   r    = u_src − u_hi  (source columns right of the target's diagonal block).
/// The L part is the rows × w product (into the target's L panel), the U part the h × r
/// product (into its U panel), both of inner size c_src.
struct LuSpanShape {
    std::uint64_t rows = 0, w = 0, h = 0, r = 0, c_src = 0;

    [[nodiscard]] static constexpr LuSpanShape of(const supernodal::Span& s, std::uint64_t c_src,
                                                  std::uint64_t l_src,
                                                  std::uint64_t u_src) noexcept {
        return {l_src - s.l_lo, s.u_hi - s.u_lo, s.l_hi - s.l_lo, u_src - s.u_hi, c_src};
    }

    /// Entries of the L and U products (Lneed and Uneed).
    [[nodiscard]] constexpr std::uint64_t l_entries() const noexcept { return mul_sat(w, rows); }
    [[nodiscard]] constexpr std::uint64_t u_entries() const noexcept { return mul_sat(r, h); }

    /// Serial route: (Lneed + Uneed) × c_src below `scalar_gate` runs as plain loops without a
    /// buffer; from the gate on, each non-empty part is one product into a reused buffer.
    [[nodiscard]] constexpr bool uses_products(const dense::KernelSettings& k) const noexcept {
        return mul_sat(add_sat(l_entries(), u_entries()), c_src) >= k.scalar_gate;
    }
    [[nodiscard]] constexpr bool has_l_part() const noexcept { return rows != 0 && w != 0; }
    [[nodiscard]] constexpr bool has_u_part() const noexcept { return h != 0 && r != 0; }

    /// Parallel mode of the serial route's products: the product's multiply-adds reach
    /// `par_gemm` and the plan is `parallel`.
    [[nodiscard]] constexpr bool l_parallel(const dense::KernelSettings& k,
                                            bool plan_parallel) const noexcept {
        return plan_parallel && mul_sat(l_entries(), c_src) >= k.par_gemm;
    }
    [[nodiscard]] constexpr bool u_parallel(const dense::KernelSettings& k,
                                            bool plan_parallel) const noexcept {
        return plan_parallel && mul_sat(u_entries(), c_src) >= k.par_gemm;
    }
};

/// ceil(a / b) for b > 0.
[[nodiscard]] constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
    return a / b + (a % b != 0 ? 1 : 0);
}

/// Split update, L side: tile i of a node (first column f, c columns) cut into tiles of `tile`
/// columns covers the global columns [f + i × tile, f + min((i + 1) × tile, c)).
[[nodiscard]] constexpr std::pair<std::uint64_t, std::uint64_t> lu_l_tile(
    std::uint64_t f, std::uint64_t c, std::uint64_t tile, std::uint64_t i) noexcept {
    return {f + i * tile, f + std::min((i + 1) * tile, c)};
}

/// Split update, U side: the tile width `cmod_tile(u)` over the u columns right of the node.
[[nodiscard]] constexpr std::uint64_t lu_u_tile_width(const dense::KernelSettings& k,
                                                      std::uint64_t u) noexcept {
    return k.cmod_tile(u);
}

/// Split update, U side: tile b of the node's U list (its c own columns, then u columns right)
/// owns list positions c + b × ut .. c + min((b + 1) × ut, u) − 1, i.e. the global columns from
/// the column at its first position up to, not including, the column at its end position, or
/// 4294967295 when that end is the end of the list.
[[nodiscard]] inline std::pair<std::uint64_t, std::uint64_t> lu_u_tile(
    std::span<const std::uint32_t> u_list, std::uint64_t c, std::uint64_t ut, std::uint64_t b) {
    const std::uint64_t u = u_list.size() - c;
    const std::uint64_t lo = c + b * ut;
    const std::uint64_t hi = c + std::min((b + 1) * ut, u);
    return {u_list[lo], hi < u_list.size() ? std::uint64_t{u_list[hi]} : 0xFFFFFFFFu};
}

/// The number of entries of a sorted list in [lo, hi), by two bisections.
[[nodiscard]] inline std::uint64_t count_in(std::span<const std::uint32_t> list,
                                            std::uint64_t lo, std::uint64_t hi) {
    const auto a = std::lower_bound(list.begin(), list.end(), lo);
    const auto b = std::lower_bound(a, list.end(), hi);
    return static_cast<std::uint64_t>(b - a);
}

}  // namespace tovek::numeric::lu
