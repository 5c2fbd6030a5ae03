#include "numeric/krylov/operator.hpp"

#include <algorithm>

namespace tovek::numeric::krylov {

// Block products: one pass over the stored entries, each entry loaded once for all nrhs
// columns (the right-hand-side loop innermost). The loop order fixes the order of the
// floating-point additions, each product rounded before its addition.

template <Scalar T>
void GeneralCscOperator<T>::do_apply(std::span<const T> x, std::span<T> y) const {
    a_.matvec(x, y);
}

template <Scalar T>
void GeneralCscOperator<T>::do_apply_block(std::span<const T> x, std::span<T> y,
                                           std::size_t nrhs) const {
    std::fill(y.begin(), y.end(), tovek::zero<T>());
    const std::size_t n = a_.n;
    if (n == 0) return;
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t p = a_.col_ptr[j]; p < a_.col_ptr[j + 1]; ++p) {
            const std::size_t i = a_.row_idx[p];
            const T a = a_.values[p];
            // Y[i, k] += a · X[j, k]
            for (std::size_t k = 0; k < nrhs; ++k)
                y[i + k * n] = tovek::add(y[i + k * n], tovek::mul(a, x[j + k * n]));
        }
    }
}

template <Scalar T>
void CscMatrixOperator<T>::do_apply(std::span<const T> x, std::span<T> y) const {
    a_.symv(x, y);
}

template <Scalar T>
void CscMatrixOperator<T>::do_apply_block(std::span<const T> x, std::span<T> y,
                                          std::size_t nrhs) const {
    std::fill(y.begin(), y.end(), tovek::zero<T>());
    const std::size_t n = a_.n;
    if (n == 0) return;
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t p = a_.col_ptr[j]; p < a_.col_ptr[j + 1]; ++p) {
            const std::size_t i = a_.row_idx[p];
            const T a = a_.values[p];
            if (i == j) {
                // Y[j, k] += a · X[j, k]
                for (std::size_t k = 0; k < nrhs; ++k)
                    y[j + k * n] = tovek::add(y[j + k * n], tovek::mul(a, x[j + k * n]));
            } else {
                // The stored a_ij acts at (i, j) and, unconjugated, at its mirror (j, i):
                // Y[i, k] += a · X[j, k], then Y[j, k] += a · X[i, k].
                for (std::size_t k = 0; k < nrhs; ++k) {
                    y[i + k * n] = tovek::add(y[i + k * n], tovek::mul(a, x[j + k * n]));
                    y[j + k * n] = tovek::add(y[j + k * n], tovek::mul(a, x[i + k * n]));
                }
            }
        }
    }
}

TOVEK_INSTANTIATE_SCALARS(class GeneralCscOperator)
TOVEK_INSTANTIATE_SCALARS(class CscMatrixOperator)

}  // namespace tovek::numeric::krylov
