#pragma once
// The result record of a quotient-graph ordering, assembled from a finished workspace.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "ordering_core/amd.hpp"
#include "ordering_core/quotient_graph/algo.hpp"
#include "ordering_core/quotient_graph/workspace.hpp"

namespace tovek_ordering_core::detail {

/// A statistic as an unsigned 64-bit count: at least 0 (NaN gives 0), truncated, saturating.
inline std::uint64_t saturate_u64(double x) noexcept {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(x);
}

inline tovek_amd::AmdOutput make_output(const quotient_graph::Workspace& ws,
                                        const quotient_graph::algo::EliminationStats& stats,
                                        std::vector<std::int32_t> perm) {
    tovek_amd::AmdOutput out;
    out.perm = std::move(perm);
    out.nnz_l = saturate_u64(stats.nnz_l);
    out.mul_sub_lu = saturate_u64(stats.mul_sub_lu);
    out.mul_sub_ldl = saturate_u64(stats.mul_sub_ldl);
    out.compactions = ws.compactions;
    out.mass_eliminations = ws.mass_eliminations;
    out.merges = ws.merges;
    out.dense_count = static_cast<std::uint32_t>(std::max(0, ws.dense_count));
    return out;
}

}  // namespace tovek_ordering_core::detail
