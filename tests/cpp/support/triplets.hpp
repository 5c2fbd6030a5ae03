#pragma once
// Assembly of the test matrices that are built entry by entry (circuit stamps, Matrix Market
// files): triplets in any order, compressed into sorted columns with duplicates summed.
// Independent of the test framework, so the benchmarks can use it.

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <vector>

#include "scalar.hpp"
#include "sparse/general.hpp"

namespace tovek::testing {

/// One entry (row, col, value) of a matrix being assembled, 0-based.
template <Scalar T>
struct Triplet {
    std::size_t row;
    std::size_t col;
    T value;
};

/// The n x n matrix of `t` in compressed columns with ascending rows. Triplets naming one
/// position are summed in the order the sort by (column, row) leaves them, starting from the
/// first (not from zero); a sum that comes to zero stays stored. Cost: one sort of `t`.
template <Scalar T>
sparse::GeneralCsc<T> compress_triplets(std::size_t n, std::vector<Triplet<T>> t) {
    std::sort(t.begin(), t.end(), [](const Triplet<T>& x, const Triplet<T>& y) {
        return std::tie(x.col, x.row) < std::tie(y.col, y.row);
    });
    sparse::GeneralCsc<T> a;
    a.n = n;
    a.col_ptr.assign(n + 1, 0);
    a.row_idx.reserve(t.size());
    a.values.reserve(t.size());
    for (std::size_t p = 0; p < t.size();) {
        T v = t[p].value;
        std::size_t q = p + 1;
        for (; q < t.size() && t[q].row == t[p].row && t[q].col == t[p].col; ++q)
            v = tovek::add(v, t[q].value);
        a.row_idx.push_back(t[p].row);
        a.values.push_back(v);
        ++a.col_ptr[t[p].col + 1];
        p = q;
    }
    for (std::size_t j = 0; j < n; ++j) a.col_ptr[j + 1] += a.col_ptr[j];
    return a;
}

}  // namespace tovek::testing
