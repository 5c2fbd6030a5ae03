#pragma once
// The 53 plain keywords of `Settings`: each sets the core field of the same name after one
// conversion. One table serves the parser and the export; its order is the export order.

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "numeric/solver_settings.hpp"

namespace tovek::py::settings::detail {


/// The field of a keyword inside the core record. The export reads through the same accessor.
template <class T>
using Field = T& (*)(numeric::SolverSettings&) noexcept;

template <auto Group, auto Member>
auto& at(numeric::SolverSettings& s) noexcept {
    return (s.*Group).*Member;
}

/// A keyword and its field; the field's type selects the conversion: a non-negative int of
/// 64 or 32 bits, a float, or a bool. `nan_refused` marks the floats whose rule a NaN would
/// switch off (no comparison with NaN holds): the pivot threshold and the matching test.
/// `most` bounds an int whose every unit is work or memory that no clamp can cut: each initial
/// bisection draws from the ordering's random stream and each ensemble member is an ordering of
/// its own seed held until the race ends, so no count is provably redundant.
struct PlainKeyword {
    std::string_view name;
    std::variant<Field<std::uint64_t>, Field<std::uint32_t>, Field<double>, Field<bool>> field;
    bool nan_refused = false;
    std::uint64_t most = UINT64_MAX;
};

/// The most initial bisections a nested-dissection level may try.
inline constexpr std::uint64_t max_nd_init_trials = 1024;
/// The most nested-dissection orderings one race may hold at once.
inline constexpr std::uint64_t max_race_ensemble_size = 64;

namespace ns = numeric;
using S = numeric::SolverSettings;

inline const std::array<PlainKeyword, 53> plain_keywords = {{
    {"pivot_threshold", &at<&S::pivoting, &ns::PivotSettings::threshold>, true},
    {"matching", &at<&S::matching, &ns::MatchingSettings::enabled>},
    {"matching_negligible_diagonal", &at<&S::matching, &ns::MatchingSettings::negligible_diagonal>,
     true},
    {"compress_max_ratio", &at<&S::race, &symbolic::RaceSettings::compress_max_ratio>},
    {"nd_ensemble", &at<&S::race, &symbolic::RaceSettings::nd_ensemble>},
    {"race_nd_min_n", &at<&S::race, &symbolic::RaceSettings::race_nd_min_n>},
    {"race_nd_min_work", &at<&S::race, &symbolic::RaceSettings::race_nd_min_work>},
    {"race_assumed_workers", &at<&S::race, &symbolic::RaceSettings::race_assumed_workers>},
    {"race_eager_nd_min_nnz", &at<&S::race, &symbolic::RaceSettings::race_eager_nd_min_nnz>},
    {"race_ensemble_size", &at<&S::race, &symbolic::RaceSettings::race_ensemble_size>, false,
     max_race_ensemble_size},
    {"race_ensemble_min_flops", &at<&S::race, &symbolic::RaceSettings::race_ensemble_min_flops>},
    {"nd_seed", &at<&S::race, &symbolic::RaceSettings::nd_seed>},
    {"nd_init_trials", &at<&S::race, &symbolic::RaceSettings::nd_init_trials>, false,
     max_nd_init_trials},
    {"nd_coarsen_floor", &at<&S::race, &symbolic::RaceSettings::nd_coarsen_floor>},
    {"nd_leaf_size", &at<&S::race, &symbolic::RaceSettings::nd_leaf_size>},
    {"nd_two_hop_ratio", &at<&S::race, &symbolic::RaceSettings::nd_two_hop_ratio>},
    {"nd_max_imbalance", &at<&S::race, &symbolic::RaceSettings::nd_max_imbalance>},
    {"nd_fm_passes", &at<&S::race, &symbolic::RaceSettings::nd_fm_passes>},
    {"nd_move_limit", &at<&S::race, &symbolic::RaceSettings::nd_move_limit>},
    {"nd_max_overshoot", &at<&S::race, &symbolic::RaceSettings::nd_max_overshoot>},
    {"nd_parallel_min_vertices", &at<&S::race, &symbolic::RaceSettings::nd_parallel_min_vertices>},
    {"nd_parallel_min_edges", &at<&S::race, &symbolic::RaceSettings::nd_parallel_min_edges>},
    {"amd_aggressive", &at<&S::race, &symbolic::RaceSettings::amd_aggressive>},
    {"amd_dense_alpha", &at<&S::race, &symbolic::RaceSettings::amd_dense_alpha>},
    {"amf_dense_alpha", &at<&S::race, &symbolic::RaceSettings::amf_dense_alpha>},
    {"nemin", &at<&S::amalgamation, &ns::AmalgamationSettings::nemin>},
    {"relax_min_n", &at<&S::amalgamation, &ns::AmalgamationSettings::relax_min_n>},
    {"path_like_fraction", &at<&S::amalgamation, &ns::AmalgamationSettings::path_like_fraction>},
    {"root_cap_min_n", &at<&S::amalgamation, &ns::AmalgamationSettings::root_cap_min_n>},
    {"root_cap_fraction", &at<&S::amalgamation, &ns::AmalgamationSettings::root_cap_fraction>},
    {"root_cap_max", &at<&S::amalgamation, &ns::AmalgamationSettings::root_cap_max>},
    {"panel_nb", &at<&S::kernels, &dense::KernelSettings::panel_nb>},
    {"scalar_gate", &at<&S::kernels, &dense::KernelSettings::scalar_gate>},
    {"par_gemm", &at<&S::kernels, &dense::KernelSettings::par_gemm>},
    {"par_cdiv", &at<&S::kernels, &dense::KernelSettings::par_cdiv>},
    {"fork_min_flops", &at<&S::kernels, &dense::KernelSettings::fork_min_flops>},
    {"schur_tile", &at<&S::kernels, &dense::KernelSettings::schur_tile>},
    {"trailing_block", &at<&S::kernels, &dense::KernelSettings::trailing_block>},
    {"complex_split_min_ratio", &at<&S::kernels, &dense::KernelSettings::complex_split_min_ratio>},
    {"complex_split_tile", &at<&S::kernels, &dense::KernelSettings::complex_split_tile>},
    {"use_gemm_schur", &at<&S::kernels, &dense::KernelSettings::use_gemm_schur>},
    {"wide_panel_min_ncol", &at<&S::kernels, &dense::KernelSettings::wide_panel_min_ncol>},
    {"wide_panel_nb", &at<&S::kernels, &dense::KernelSettings::wide_panel_nb>},
    {"lu_panel_nb", &at<&S::kernels, &dense::KernelSettings::lu_panel_nb>},
    {"cmod_tiles", &at<&S::kernels, &dense::KernelSettings::cmod_tiles>},
    {"cmod_tile_min", &at<&S::kernels, &dense::KernelSettings::cmod_tile_min>},
    {"cmod_tile_max", &at<&S::kernels, &dense::KernelSettings::cmod_tile_max>},
    {"trsm_rows", &at<&S::kernels, &dense::KernelSettings::trsm_rows>},
    {"solve_leaf_subtrees", &at<&S::solve, &ns::SolveSettings::solve_leaf_subtrees>},
    {"solve_block", &at<&S::solve, &ns::SolveSettings::solve_block>},
    {"solve_ancestor_chunk", &at<&S::solve, &ns::SolveSettings::solve_ancestor_chunk>},
    {"solve_apex_min_work", &at<&S::solve, &ns::SolveSettings::solve_apex_min_work>},
    {"solve_par_min_work", &at<&S::solve, &ns::SolveSettings::solve_par_min_work>},
}};

}  // namespace tovek::py::settings::detail
