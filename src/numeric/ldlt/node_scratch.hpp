#pragma once
// Scratch sizes of the L D L^T node kernels, predicted from the front's shape alone by replaying
// the kernels' size decisions (panel width, look-ahead gate, product blocks) without values.

#include <cstddef>
#include <cstdint>

#include "numeric/settings/solver_settings.hpp"
#include "scalar.hpp"

namespace tovek::numeric::ldlt {

/// The scratch of one column division: bytes of its buffers and the largest real-plane entry
/// count of one of its complex products on the three-real-product route (0 for real scalars).
struct CdivScratch {
    std::uint64_t bytes = 0;
    std::uint64_t plane_entries = 0;

    friend bool operator==(const CdivScratch&, const CdivScratch&) = default;
};

/// The scratch the column division needs for a front of `ncols` fully-summed columns and `nrows`
/// rows (ncols <= nrows), with the kernels' view of the settings. With w the panel width
/// (a front without columns counts one) and, over the panels followed by more fully-summed
/// columns and by rows below, PD, UP and RS the grown capacities of the panel product, update
/// and deferred-remainder buffers: bytes = 16·w + s·(RS + UP + 2·(PD + w²) + nrows·(b + 5)),
/// s = sizeof(T), b = max(`trailing_block`, 1). Pure unsigned arithmetic that saturates instead
/// of wrapping; allocates nothing.
template <Scalar T>
[[nodiscard]] CdivScratch ll_cdiv_scratch(std::uint64_t ncols, std::uint64_t nrows,
                                          const settings::KernelSettings& kernels) noexcept;

}  // namespace tovek::numeric::ldlt
