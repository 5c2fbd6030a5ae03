/*
 * Counts the stored nonzeros of an LU factor from panel offsets alone, without visiting a value.
 */
#include "numeric/lu/factors.hpp"

namespace tovek::numeric::lu {

namespace {

template <Scalar T>
std::uint64_t panel_entries(const supernodal::PanelFactor<T>& f) noexcept {
    std::uint64_t total = 0;
    // Written as k + 1 < size so that an empty offset array yields 0 instead of wrapping.
    for (std::size_t k = 0; k + 1 < f.col_ptr.size(); ++k) {
        const std::uint64_t c = f.col_ptr[k + 1] - f.col_ptr[k];
        const std::uint64_t r = f.row_off[k + 1] - f.row_off[k];
        // With c = 3 and r = 2 this adds 6 + 6 = 12.
        total += c * (c + 1) / 2 + r * c;
    }
    return total;
}

}  // namespace

template <Scalar T>
std::uint64_t LuNumeric<T>::factor_nnz() const noexcept {
    return panel_entries(l) + panel_entries(u) - stored_zeros;
}

TOVEK_INSTANTIATE_SCALARS(struct LuNumeric)

}  // namespace tovek::numeric::lu
