#pragma once
// Small compressed-column matrices for the KLU kernel tests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "numeric/klu/klu_kernels.hpp"
#include "vec.hpp"

namespace tovek::numeric::klu::testing {

/// One stored entry (row, column, value).
template <class T>
struct Entry {
    std::size_t row;
    std::size_t col;
    T value;
};

/// A square matrix in compressed columns from its entries in any order (no duplicates).
template <class T>
sparse::GeneralCsc<T> make_matrix(std::size_t n, std::vector<Entry<T>> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry<T>& a, const Entry<T>& b) {
        return std::tie(a.col, a.row) < std::tie(b.col, b.row);
    });
    sparse::GeneralCsc<T> m;
    m.n = n;
    m.col_ptr.assign(n + 1, 0);
    for (const auto& e : entries) {
        ++m.col_ptr[e.col + 1];
        m.row_idx.push_back(e.row);
        m.values.push_back(e.value);
    }
    for (std::size_t j = 0; j < n; ++j) m.col_ptr[j + 1] += m.col_ptr[j];
    return m;
}

/// An analysis that holds only the column permutation, which is all the kernel reads.
inline KluSymbolic with_perm_c(std::vector<std::size_t> perm_c) {
    KluSymbolic sym;
    sym.n = perm_c.size();
    sym.perm_c.assign(perm_c.begin(), perm_c.end());
    return sym;
}

inline std::vector<std::size_t> identity(std::size_t n) {
    std::vector<std::size_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = i;
    return p;
}

inline std::vector<std::uint32_t> identity32(std::size_t n) {
    std::vector<std::uint32_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>(i);
    return p;
}

}  // namespace tovek::numeric::klu::testing
