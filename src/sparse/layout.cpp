#include "sparse/layout.hpp"

#include <algorithm>
#include <new>
#include <numeric>

#include <fmt/format.h>

#include "parallel/frame.hpp"
#include "parallel/loops.hpp"
#include "parallel/touch.hpp"

namespace tovek::sparse {
namespace {

// Patterns of at least this many entries are copied on the current pool, in pieces of
// kCopyGrain entries; the copies are the same on any worker count.
constexpr std::uint64_t kCopyOnPool = std::uint64_t{1} << 18;
constexpr std::uint64_t kCopyGrain = std::uint64_t{1} << 16;

// n + 1, for an order that comes from outside: an order whose pointer array cannot exist is an
// allocation failure, never a wrapped count.
std::uint64_t pointer_count(std::uint64_t n) {
    if (n >= Vec<std::uint64_t>().max_size()) throw std::bad_alloc();
    return n + 1;
}

}  // namespace

// Building from coordinates.
//
// 1. A counting sort by column places the input indices k into their column's group, in input
//    order (group_start holds the prefix sums of the column counts).
// 2. Each group is sorted by row; walking it, every row that differs from the previous one
//    becomes a new stored position, and every entry's slot is the last position appended.
//    Entries with equal rows land in one slot whatever order the (unstable) sort left them in,
//    so the result does not depend on the sort.
// Invariant after column c: col_ptr_ has c + 2 entries and row_idx_ holds the distinct rows of
// columns 0..c in increasing order per column. row_idx_ is reserved for one position per entry,
// so appending never reallocates.
Result<CscLayout> CscLayout::create(std::uint64_t n, std::span<const std::uint64_t> rows,
                                    std::span<const std::uint64_t> cols) {
    if (rows.size() != cols.size()) {
        return fail(TovekError::invalid_input(
            fmt::format("CscLayout: {} rows but {} cols", rows.size(), cols.size())));
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (rows[k] >= n || cols[k] >= n) {
            return fail(TovekError::invalid_input(fmt::format(
                "CscLayout: index ({}, {}) out of bounds for {}x{}", rows[k], cols[k], n, n)));
        }
    }
    const std::size_t m = rows.size();
    const std::uint64_t np1 = pointer_count(n);

    Vec<std::uint64_t> group_start(np1, 0);
    for (const std::uint64_t c : cols) ++group_start[c + 1];
    std::partial_sum(group_start.begin(), group_start.end(), group_start.begin());
    Vec<std::uint64_t> order(m);
    {
        Vec<std::uint64_t> cursor(group_start.begin(), group_start.end() - 1);
        for (std::size_t k = 0; k < m; ++k) order[cursor[cols[k]]++] = k;
    }

    CscLayout out;
    out.n_ = n;
    out.col_ptr_.reserve(np1);
    out.col_ptr_.push_back(0);
    out.row_idx_.reserve(m);
    out.slots_.assign(m, 0);
    const auto by_row = [&](std::uint64_t a, std::uint64_t b) { return rows[a] < rows[b]; };
    for (std::uint64_t c = 0; c < n; ++c) {
        const auto first = order.begin() + static_cast<std::ptrdiff_t>(group_start[c]);
        const auto last = order.begin() + static_cast<std::ptrdiff_t>(group_start[c + 1]);
        if (!std::is_sorted(first, last, by_row)) std::sort(first, last, by_row);
        const std::size_t column_start = out.row_idx_.size();
        for (auto it = first; it != last; ++it) {
            const std::uint64_t r = rows[*it];
            if (out.row_idx_.size() == column_start || out.row_idx_.back() != r) {
                out.row_idx_.push_back(r);
            }
            out.slots_[*it] = out.row_idx_.size() - 1;
        }
        out.col_ptr_.push_back(out.row_idx_.size());
    }
    return out;
}

CscLayout CscLayout::of_valid_pattern(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                      std::span<const std::uint64_t> row_idx) {
    CscLayout out;
    out.n_ = n;
    out.col_ptr_.assign(col_ptr.begin(), col_ptr.end());
    const std::uint64_t m = row_idx.size();
    if (m < kCopyOnPool || parallel::threads() < 2) {
        out.row_idx_.assign(row_idx.begin(), row_idx.end());
        out.slots_.resize(m);
        std::iota(out.slots_.begin(), out.slots_.end(), std::uint64_t{0});
        return out;
    }
    // The rows and the slots of a large pattern are written piece by piece on the pool, whose
    // threads also take the page faults of the fresh arrays.
    out.row_idx_ = parallel::zeroed<std::uint64_t>(m);
    out.slots_ = parallel::zeroed<std::uint64_t>(m);
    parallel::for_each((m + kCopyGrain - 1) / kCopyGrain, 1, [&](std::size_t k) {
        const std::uint64_t from = k * kCopyGrain;
        const std::uint64_t to = std::min(m, from + kCopyGrain);
        std::copy(row_idx.begin() + static_cast<std::ptrdiff_t>(from),
                  row_idx.begin() + static_cast<std::ptrdiff_t>(to),
                  out.row_idx_.begin() + static_cast<std::ptrdiff_t>(from));
        std::iota(out.slots_.begin() + static_cast<std::ptrdiff_t>(from),
                  out.slots_.begin() + static_cast<std::ptrdiff_t>(to), from);
    });
    return out;
}

// value[slots[k]] = value[slots[k]] + values[k] for k in input order, from zero: the sum of a
// position is ((0 + v1) + v2) + ... over its entries in input order, which fixes its rounding.
template <Scalar T>
GeneralCsc<T> CscLayout::assemble(std::span<const T> values) const {
    GeneralCsc<T> a;
    a.col_ptr = col_ptr_;
    a.row_idx = row_idx_;
    a.values.assign(row_idx_.size(), tovek::zero<T>());
    a.n = n_;
    const std::size_t count = std::min(slots_.size(), values.size());
    for (std::size_t k = 0; k < count; ++k) {
        T& v = a.values[slots_[k]];
        v = tovek::add(v, values[k]);
    }
    return a;
}

template <Scalar T>
GeneralCsc<T> CscLayout::matrix(Vec<T> values) const {
    GeneralCsc<T> a;
    a.col_ptr = col_ptr_;
    a.row_idx = row_idx_;
    a.values = std::move(values);
    a.n = n_;
    return a;
}

// For stored (r, c) at position p: the position of row c within column r, by binary search
// over that column's increasing rows.
std::optional<Vec<std::uint64_t>> CscLayout::transpose_slots() const {
    // Columns are visited in ascending order, so the entries (r, c) that land in column r come
    // in ascending c: on a symmetric pattern the k-th of them is the k-th stored entry of
    // column r, at next[r]. Each placement is checked (inside column r, row c there); when all
    // pass, the map sends every entry to its transpose, and since rows are strictly increasing
    // that position is the only one. One pass over the entries, no search.
    Vec<std::uint64_t> mirror(row_idx_.size());
    Vec<std::uint64_t> next(col_ptr_.begin(), col_ptr_.begin() + static_cast<std::ptrdiff_t>(n_));
    for (std::uint64_t c = 0; c < n_; ++c) {
        for (std::uint64_t p = col_ptr_[c]; p < col_ptr_[c + 1]; ++p) {
            const std::uint64_t r = row_idx_[p];
            TOVEK_ASSERT(r < n_, "a layout's rows lie below its order");
            const std::uint64_t q = next[r]++;
            if (q >= col_ptr_[r + 1] || row_idx_[q] != c) return std::nullopt;
            mirror[p] = q;
        }
    }
    return mirror;
}

#define TOVEK_INSTANTIATE(T)                                               \
    template GeneralCsc<T> CscLayout::assemble(std::span<const T>) const;  \
    template GeneralCsc<T> CscLayout::matrix(Vec<T>) const;
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::sparse
