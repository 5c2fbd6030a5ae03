#include "sparse/csc.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "parallel/parallel.hpp"
#include "parallel/touch.hpp"
#include "sparse/fault_search.hpp"
#include "sparse/layout.hpp"

namespace tovek::sparse {
namespace {

constexpr char kUpperTriangle[] = "CscMatrix stores only the lower triangle (row >= col)";

// n + 1 in plain decimal, also for n = 2^64 − 1, where the count no longer fits 64 bits.
std::string pointer_count_text(std::uint64_t n) {
    if (n == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
    return fmt::format("{}", n + 1);
}

// Structure checks of a lower triangle, in their fixed order. The pointer checks (1-5) cover
// every column before any row index is read; after them every pointer lies in [0, nnz]. Then
// each column gets a first pass (bound, then triangle, entry by entry) and a second pass
// (strict increase), so in a column holding both faults the bound or triangle fault is
// reported even when the out-of-order pair comes first.
Result<void> validate_lower(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                            std::span<const std::uint64_t> row_idx, std::size_t n_values) {
    // Compared as size − 1 so that n = 2^64 − 1 cannot wrap n + 1 to 0.
    if (col_ptr.empty() || col_ptr.size() - 1 != n) {
        return fail(TovekError::invalid_input(fmt::format(
            "col_ptr length {} != n+1={}", col_ptr.size(), pointer_count_text(n))));
    }
    if (row_idx.size() != n_values) {
        return fail(TovekError::invalid_input("row_idx and values length mismatch"));
    }
    if (col_ptr[0] != 0) {
        return fail(TovekError::invalid_input(
            fmt::format("col_ptr[0] must be 0, got {}", col_ptr[0])));
    }
    if (col_ptr[n] != row_idx.size()) {
        return fail(TovekError::invalid_input("col_ptr[n] != nnz"));
    }
    // A large pattern on a scoped pool is searched there for a fault of each pass; a pass that
    // has none is done, one that has some is run again below, whose first fault gives the
    // message.
    const bool on_pool = detail::search_on_pool(row_idx.size());
    const bool pointers_fault = detail::pass_may_fail(
        on_pool, n, [&](std::size_t j) { return col_ptr[j + 1] < col_ptr[j]; });
    for (std::uint64_t j = 0; pointers_fault && j < n; ++j) {
        if (col_ptr[j + 1] < col_ptr[j]) {
            return fail(TovekError::invalid_input(
                fmt::format("col_ptr not monotonically non-decreasing at column {} ({} > {})", j,
                            col_ptr[j], col_ptr[j + 1])));
        }
    }
    // Column j holds a fault when a row lies outside [j, n) or does not exceed the one before.
    const bool rows_fault = detail::pass_may_fail(on_pool, n, [&](std::size_t j) {
        for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
            const std::uint64_t r = row_idx[p];
            if (r >= n || r < j || (p > col_ptr[j] && r <= row_idx[p - 1])) return true;
        }
        return false;
    });
    for (std::uint64_t j = 0; rows_fault && j < n; ++j) {
        const std::uint64_t begin = col_ptr[j];
        const std::uint64_t end = col_ptr[j + 1];
        for (std::uint64_t p = begin; p < end; ++p) {
            const std::uint64_t r = row_idx[p];
            if (r >= n) {
                return fail(TovekError::invalid_input(
                    fmt::format("row index {} out of bounds in column {}", r, j)));
            }
            if (r < j) {
                return fail(TovekError::invalid_input(
                    fmt::format("row index {} in column {} is upper-triangle; {}", r, j,
                                kUpperTriangle)));
            }
        }
        for (std::uint64_t p = begin + 1; p < end; ++p) {
            if (row_idx[p] <= row_idx[p - 1]) {
                return fail(TovekError::invalid_input(
                    fmt::format("row indices not sorted in column {} ({}>={})", j,
                                row_idx[p - 1], row_idx[p])));
            }
        }
    }
    return {};
}

// Lower patterns of at least this many entries are mirrored on the pool; columns per piece.
constexpr std::uint64_t kParallelMirrorEntries = std::uint64_t{1} << 18;
constexpr std::uint64_t kMirrorGrain = 4096;

// Column starts of A + Aᵀ for a lower triangle whose column j receives mirrors[j] mirrors:
// each column holds its mirrors (run 1) and then its own rows (run 2). On return mirrors[j]
// is the write cursor of column j's run 1.
CscPattern mirrored_layout(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                           Vec<std::uint64_t>& mirrors) {
    CscPattern out;
    out.n = n;
    out.col_ptr.resize(n + 1);
    out.col_ptr[0] = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        out.col_ptr[j + 1] = out.col_ptr[j] + mirrors[j] + (col_ptr[j + 1] - col_ptr[j]);
        mirrors[j] = out.col_ptr[j];
    }
    out.row_idx = parallel::zeroed<std::uint64_t>(out.col_ptr[n]);
    return out;
}

// Copies input column c into run 2 of the result's column c (the end of that column).
void copy_own_rows(CscPattern& out, std::uint64_t c, std::span<const std::uint64_t> col_ptr,
                   std::span<const std::uint64_t> row_idx) {
    const std::uint64_t begin = col_ptr[c];
    const std::uint64_t end = col_ptr[c + 1];
    std::copy(row_idx.begin() + static_cast<std::ptrdiff_t>(begin),
              row_idx.begin() + static_cast<std::ptrdiff_t>(end),
              out.row_idx.begin() + static_cast<std::ptrdiff_t>(out.col_ptr[c + 1] - (end - begin)));
}

// The same pattern built on the current pool, as the serial pass leaves it: the columns are
// cut into one block per worker of about equal entry counts, and the mirrors a block sends to
// column r follow those of the blocks before it. counts[b * n + r] is first the number of
// mirrors block b sends to column r, then where the first of them goes; each block then
// places its mirrors in ascending column order, so every run of mirrors comes out ascending
// without a sort, and no two blocks write one slot. Scratch: n words per block.
CscPattern lower_symmetric_pattern_on_pool(std::uint64_t n,
                                           std::span<const std::uint64_t> col_ptr,
                                           std::span<const std::uint64_t> row_idx) {
    const std::uint64_t nnz = row_idx.size();
    // One block per worker, but no more than twice the entries per column, so that the
    // scratch never outgrows the result.
    const std::uint64_t blocks = std::max<std::uint64_t>(
        1, std::min({parallel::threads(), n, 2 * (nnz / std::max<std::uint64_t>(n, 1))}));
    // Block b covers the columns starts[b] .. starts[b + 1] - 1, from the first column whose
    // entries start at or after b shares of nnz; a block may be empty.
    Vec<std::uint64_t> starts(blocks + 1, n);
    starts[0] = 0;
    for (std::uint64_t b = 1; b < blocks; ++b) {
        const std::uint64_t share = nnz / blocks * b;
        starts[b] = static_cast<std::uint64_t>(
            std::lower_bound(col_ptr.begin(), col_ptr.begin() + static_cast<std::ptrdiff_t>(n),
                             share) -
            col_ptr.begin());
    }
    Vec<std::uint64_t> counts = parallel::zeroed<std::uint64_t>(blocks * n);
    parallel::for_each(blocks, 1, [&](std::size_t b) {
        std::uint64_t* own = counts.data() + b * n;
        for (std::uint64_t c = starts[b]; c < starts[b + 1]; ++c)
            for (std::uint64_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p)
                if (row_idx[p] > c) ++own[row_idx[p]];
    });
    Vec<std::uint64_t> mirrors = parallel::zeroed<std::uint64_t>(n);
    parallel::for_each(n, kMirrorGrain, [&](std::size_t r) {
        std::uint64_t total = 0;
        for (std::uint64_t b = 0; b < blocks; ++b) total += counts[b * n + r];
        mirrors[r] = total;
    });
    CscPattern out = mirrored_layout(n, col_ptr, mirrors);
    parallel::for_each(n, kMirrorGrain, [&](std::size_t r) {
        std::uint64_t at = mirrors[r];
        for (std::uint64_t b = 0; b < blocks; ++b) {
            const std::uint64_t sent = counts[b * n + r];
            counts[b * n + r] = at;
            at += sent;
        }
    });
    parallel::for_each(blocks, 1, [&](std::size_t b) {
        std::uint64_t* cursor = counts.data() + b * n;
        for (std::uint64_t c = starts[b]; c < starts[b + 1]; ++c) {
            copy_own_rows(out, c, col_ptr, row_idx);
            for (std::uint64_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) {
                const std::uint64_t r = row_idx[p];
                if (r != c) out.row_idx[cursor[r]++] = c;
            }
        }
    });
    return out;
}

// Pattern of A + Aᵀ for a lower triangle, in two counting passes:
//   upper[i]       = number of entries (i, c) with i > c (the mirrors column i receives);
//   out_ptr[j + 1] = out_ptr[j] + upper[j] + (col_ptr[j + 1] − col_ptr[j]).
// Result column j is its mirrors (run 1) followed by a copy of input column j (run 2). Source
// columns are visited in ascending order, so run 1 is ascending and lies above the diagonal.
CscPattern lower_symmetric_pattern(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx) {
    if (row_idx.size() >= kParallelMirrorEntries && parallel::threads() > 1)
        return lower_symmetric_pattern_on_pool(n, col_ptr, row_idx);
    Vec<std::uint64_t> cursor(n, 0);
    for (std::uint64_t c = 0; c < n; ++c) {
        for (std::uint64_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) {
            if (row_idx[p] > c) ++cursor[row_idx[p]];
        }
    }
    CscPattern out = mirrored_layout(n, col_ptr, cursor);
    for (std::uint64_t c = 0; c < n; ++c) {
        const std::uint64_t begin = col_ptr[c];
        const std::uint64_t end = col_ptr[c + 1];
        copy_own_rows(out, c, col_ptr, row_idx);
        for (std::uint64_t p = begin; p < end; ++p) {
            const std::uint64_t r = row_idx[p];
            if (r != c) out.row_idx[cursor[r]++] = c;
        }
    }
    return out;
}

// Pattern of A + Aᵀ for a pattern with entries on both sides of the diagonal: every entry
// (r, c) stands in column c and, off the diagonal, its mirror in column r; then each column is
// sorted. A pair stored in both triangles therefore stands twice.
CscPattern mixed_symmetric_pattern(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx) {
    Vec<std::uint64_t> cursor(n, 0);
    for (std::uint64_t c = 0; c < n; ++c) {
        for (std::uint64_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) {
            ++cursor[c];
            if (row_idx[p] != c) ++cursor[row_idx[p]];
        }
    }
    CscPattern out;
    out.n = n;
    out.col_ptr.resize(n + 1);
    out.col_ptr[0] = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        out.col_ptr[j + 1] = out.col_ptr[j] + cursor[j];
        cursor[j] = out.col_ptr[j];
    }
    out.row_idx.resize(out.col_ptr[n]);
    for (std::uint64_t c = 0; c < n; ++c) {
        for (std::uint64_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) {
            const std::uint64_t r = row_idx[p];
            out.row_idx[cursor[c]++] = r;
            if (r != c) out.row_idx[cursor[r]++] = c;
        }
    }
    for (std::uint64_t j = 0; j < n; ++j) {
        std::sort(out.row_idx.begin() + static_cast<std::ptrdiff_t>(out.col_ptr[j]),
                  out.row_idx.begin() + static_cast<std::ptrdiff_t>(out.col_ptr[j + 1]));
    }
    return out;
}

}  // namespace

template <Scalar T>
Result<void> CscMatrix<T>::validate() const {
    count_structure_check();
    return validate_lower(n, col_ptr, row_idx, values.size());
}

Result<std::shared_ptr<const ValidatedLower>> ValidatedLower::validate(
    std::uint64_t n, Vec<std::uint64_t> col_ptr, Vec<std::uint64_t> row_idx) {
    count_structure_check();
    if (auto ok = validate_lower(n, col_ptr, row_idx, row_idx.size()); !ok) {
        return fail(std::move(ok.error()));
    }
    return std::make_shared<const ValidatedLower>(Passkey{}, n, std::move(col_ptr),
                                                  std::move(row_idx));
}

// Triplets are checked here (bounds, then triangle, triplet by triplet) and then assembled
// through the coordinate layout, which sums duplicates from zero in input order.
template <Scalar T>
Result<CscMatrix<T>> CscMatrix<T>::from_triplets(std::uint64_t n,
                                                 std::span<const std::uint64_t> rows,
                                                 std::span<const std::uint64_t> cols,
                                                 std::span<const T> values) {
    if (rows.size() != cols.size() || rows.size() != values.size()) {
        return fail(TovekError::invalid_input("triplet arrays must have equal length"));
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::uint64_t r = rows[k];
        const std::uint64_t c = cols[k];
        if (r >= n || c >= n) {
            return fail(TovekError::invalid_input(
                fmt::format("triplet {} ({}, {}) out of bounds for n={}", k, r, c, n)));
        }
        if (r < c) {
            return fail(TovekError::invalid_input(fmt::format(
                "triplet {} ({}, {}) is upper-triangle; {}", k, r, c, kUpperTriangle)));
        }
    }
    auto layout = CscLayout::create(n, rows, cols);
    if (!layout) return fail(layout.error());
    GeneralCsc<T> assembled = layout->assemble(values);
    CscMatrix out;
    out.col_ptr = std::move(assembled.col_ptr);
    out.row_idx = std::move(assembled.row_idx);
    out.values = std::move(assembled.values);
    out.n = n;
    return out;
}

// y = A·x with A = L + Lᵀ − diag: for stored (r, j, a) in storage order,
//   y[r] = a·x[j] + y[r];  if r ≠ j: y[j] = a·x[r] + y[j].
// One pass over the stored entries; y[0..n) is written in place, y[n..) is left alone.
template <Scalar T>
void CscMatrix<T>::symv(std::span<const T> x, std::span<T> y) const {
    view().symv(x, y);
}

template <Scalar T>
void LowerView<T>::symv(std::span<const T> x, std::span<T> y) const {
    TOVEK_CHECK(x.size() >= n && y.size() >= n, "symv needs x and y with at least n entries");
    TOVEK_ASSERT(col_ptr.size() == n + 1 && col_ptr[n] == row_idx.size() &&
                     row_idx.size() == values.size(),
                 "symv runs on a validated matrix");
    std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n), tovek::zero<T>());
    for (std::uint64_t j = 0; j < n; ++j) {
        const T xj = x[j];
        for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
            const std::uint64_t r = row_idx[p];
            TOVEK_ASSERT(r < n, "symv runs on a validated matrix");
            const T a = values[p];
            y[r] = tovek::add(tovek::mul(a, xj), y[r]);
            if (r != j) y[j] = tovek::add(tovek::mul(a, x[r]), y[j]);
        }
    }
}

template <Scalar T>
template <class U>
    requires std::same_as<U, T> && Demote<U>
CscMatrix<tovek::demote_t<U>> CscMatrix<T>::demoted() const {
    CscMatrix<tovek::demote_t<U>> out;
    out.col_ptr = col_ptr;
    out.row_idx = row_idx;
    out.values.reserve(values.size());
    for (const T& v : values) out.values.push_back(tovek::demote(v));
    out.n = n;
    return out;
}

CscPattern symmetric_pattern(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                             std::span<const std::uint64_t> row_idx) {
    TOVEK_ASSERT(col_ptr.size() > n && col_ptr[n] <= row_idx.size(),
                 "symmetric_pattern takes a pattern of valid structure");
    const auto above = [&](std::size_t c) {
        for (std::uint64_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) {
            TOVEK_ASSERT(row_idx[p] < n, "symmetric_pattern takes a pattern of valid structure");
            if (row_idx[p] < c) return true;
        }
        return false;
    };
    bool lower = true;
    if (row_idx.size() >= kParallelMirrorEntries) {
        lower = !parallel::any(n, kMirrorGrain, above);
    } else {
        for (std::uint64_t c = 0; c < n && lower; ++c) lower = !above(c);
    }
    return lower ? lower_symmetric_pattern(n, col_ptr, row_idx)
                 : mixed_symmetric_pattern(n, col_ptr, row_idx);
}

TOVEK_INSTANTIATE_SCALARS(struct CscMatrix)
TOVEK_INSTANTIATE_SCALARS(struct LowerView)

template CscMatrix<float> CscMatrix<double>::demoted<double>() const;
template CscMatrix<std::complex<float>>
CscMatrix<std::complex<double>>::demoted<std::complex<double>>() const;

}  // namespace tovek::sparse
