#pragma once
// The knobs of the dense node kernels: panel widths, the gates of the parallel updates and
// the tiles of the Schur complement. Plain values; the rules that read them are constexpr.

#include <cstdint>

namespace tovek::dense {

/// Knobs of the dense node kernels.
struct KernelSettings {
    std::uint64_t panel_nb = 64;
    std::uint64_t scalar_gate = 4096;
    std::uint64_t par_gemm = 1000000;
    std::uint64_t par_cdiv = 8000000;
    std::uint64_t fork_min_flops = 100000000;
    std::uint64_t schur_tile = 256;
    std::uint64_t trailing_block = 16;
    std::uint64_t complex_split_min_ratio = 64;
    std::uint64_t complex_split_tile = 256;
    std::uint64_t wide_panel_min_ncol = 512;
    std::uint64_t wide_panel_nb = 128;
    std::uint64_t lu_panel_nb = 32;
    std::uint64_t cmod_tiles = 16;
    std::uint64_t cmod_tile_min = 32;
    std::uint64_t cmod_tile_max = 256;
    std::uint64_t trsm_rows = 256;
    bool use_gemm_schur = true;

    /// Panel width of a node of `ncol` columns on a path of base width `nb`: at least
    /// `wide_panel_nb` from `wide_panel_min_ncol` columns on.
    [[nodiscard]] constexpr std::uint64_t panel_width(std::uint64_t nb,
                                                      std::uint64_t ncol) const noexcept {
        return ncol >= wide_panel_min_ncol ? (nb > wide_panel_nb ? nb : wide_panel_nb) : nb;
    }

    /// Column tile of a parallel update of a node of `ncol` columns: ncol / cmod_tiles (0 tiles
    /// count as 1), raised to `cmod_tile_min`, then lowered to `cmod_tile_max`, which wins.
    [[nodiscard]] constexpr std::uint64_t cmod_tile(std::uint64_t ncol) const noexcept {
        std::uint64_t t = ncol / (cmod_tiles != 0 ? cmod_tiles : 1);
        if (t < cmod_tile_min) t = cmod_tile_min;
        return t > cmod_tile_max ? cmod_tile_max : t;
    }

    friend bool operator==(const KernelSettings&, const KernelSettings&) = default;
};

}  // namespace tovek::dense
