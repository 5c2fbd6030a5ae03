#include "sparse/general.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "parallel/context.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"
#include "sparse/fault_search.hpp"

namespace tovek::sparse {
namespace {

std::atomic<std::uint64_t> checks_run{0};

// Structure checks of a general matrix, in their fixed order. The pointer checks (1-5) run
// before any row index is read; after them every pointer lies in [0, nnz], so the per-entry
// pass indexes `row_idx` safely. Rows are checked entry by entry: the first offending entry of
// a column decides between the bound and the order message.
Result<void> validate_structure(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                std::span<const std::uint64_t> row_idx, std::size_t n_values) {
    checks_run.fetch_add(1, std::memory_order_relaxed);
    // Compared as size − 1 so that n = 2^64 − 1 cannot wrap n + 1 to 0.
    if (col_ptr.empty() || col_ptr.size() - 1 != n) {
        return fail(TovekError::invalid_input("GeneralCsc: bad col_ptr length"));
    }
    if (row_idx.size() != n_values) {
        return fail(TovekError::invalid_input("GeneralCsc: row_idx/values length mismatch"));
    }
    if (col_ptr[0] != 0) {
        return fail(TovekError::invalid_input(
            fmt::format("GeneralCsc: col_ptr[0] must be 0, got {}", col_ptr[0])));
    }
    if (col_ptr[n] != row_idx.size()) {
        return fail(TovekError::invalid_input("GeneralCsc: col_ptr[n] != nnz"));
    }
    // A large pattern on a scoped pool is searched there for a fault of each pass; a pass that
    // has none is done, one that has some is run again below, whose first fault gives the
    // message.
    const bool on_pool = detail::search_on_pool(row_idx.size());
    const bool pointers_fault = detail::pass_may_fail(
        on_pool, n, [&](std::size_t j) { return col_ptr[j + 1] < col_ptr[j]; });
    for (std::uint64_t j = 0; pointers_fault && j < n; ++j) {
        if (col_ptr[j + 1] < col_ptr[j]) {
            return fail(TovekError::invalid_input(fmt::format(
                "GeneralCsc: col_ptr not monotonically non-decreasing at column {} ({} > {})", j,
                col_ptr[j], col_ptr[j + 1])));
        }
    }
    const bool rows_fault = detail::pass_may_fail(on_pool, n, [&](std::size_t j) {
        for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p)
            if (row_idx[p] >= n || (p > col_ptr[j] && row_idx[p] <= row_idx[p - 1])) return true;
        return false;
    });
    for (std::uint64_t j = 0; rows_fault && j < n; ++j) {
        for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
            const std::uint64_t r = row_idx[p];
            if (r >= n) {
                return fail(TovekError::invalid_input(
                    fmt::format("GeneralCsc: row index {} out of bounds in column {}", r, j)));
            }
            if (p > col_ptr[j] && r <= row_idx[p - 1]) {
                return fail(TovekError::invalid_input(
                    fmt::format("GeneralCsc: row indices not strictly increasing in column {} ({} "
                                "then {}); sort and sum duplicates (see from_triplets)",
                                j, row_idx[p - 1], r)));
            }
        }
    }
    return {};
}

}  // namespace

void count_structure_check() noexcept { checks_run.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t structure_checks() noexcept { return checks_run.load(std::memory_order_relaxed); }

template <Scalar T>
Result<void> GeneralCsc<T>::validate() const {
    return validate_structure(n, col_ptr, row_idx, values.size());
}

// y = A·x, column by column: y[r] = a·x[j] + y[r] for each stored (r, j, a) in storage order.
// Reads every stored entry once and x[j] once per column; writes y in place.
template <Scalar T>
void GeneralCsc<T>::matvec(std::span<const T> x, std::span<T> y) const {
    view().matvec(x, y);
}

template <Scalar T>
void GeneralView<T>::matvec(std::span<const T> x, std::span<T> y) const {
    TOVEK_CHECK(x.size() >= n && y.size() >= n, "matvec needs x and y with at least n entries");
    TOVEK_ASSERT(col_ptr.size() == n + 1 && col_ptr[n] == row_idx.size() &&
                     row_idx.size() == values.size(),
                 "matvec runs on a validated matrix");
    std::fill(y.begin(), y.end(), tovek::zero<T>());
    for (std::uint64_t j = 0; j < n; ++j) {
        const T xj = x[j];
        for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
            const std::uint64_t r = row_idx[p];
            TOVEK_ASSERT(r < n, "matvec runs on a validated matrix");
            y[r] = tovek::add(tovek::mul(values[p], xj), y[r]);
        }
    }
}

template <Scalar T>
template <class U>
    requires std::same_as<U, T> && Demote<U>
GeneralCsc<tovek::demote_t<U>> GeneralCsc<T>::demoted() const {
    GeneralCsc<tovek::demote_t<U>> out;
    out.col_ptr = col_ptr;
    out.row_idx = row_idx;
    out.values.reserve(values.size());
    for (const T& v : values) out.values.push_back(tovek::demote(v));
    out.n = n;
    return out;
}

Result<std::shared_ptr<const ValidatedPattern>> ValidatedPattern::validate(
    std::uint64_t n, Vec<std::uint64_t> col_ptr, Vec<std::uint64_t> row_idx) {
    if (auto ok = validate_structure(n, col_ptr, row_idx, row_idx.size()); !ok) {
        return fail(std::move(ok.error()));
    }
    return std::make_shared<const ValidatedPattern>(Passkey{}, n, std::move(col_ptr),
                                                    std::move(row_idx));
}

ValidatedPattern::ValidatedPattern(Passkey, std::uint64_t n, Vec<std::uint64_t> col_ptr,
                                   Vec<std::uint64_t> row_idx) noexcept
    : col_ptr_(std::move(col_ptr)), row_idx_(std::move(row_idx)), n_(n) {}

bool ValidatedPattern::same(std::span<const std::uint64_t> col_ptr,
                            std::span<const std::uint64_t> row_idx) const noexcept {
    return std::ranges::equal(col_ptr, col_ptr_) && std::ranges::equal(row_idx, row_idx_);
}

TOVEK_INSTANTIATE_SCALARS(struct GeneralCsc)
TOVEK_INSTANTIATE_SCALARS(struct GeneralView)

template GeneralCsc<float> GeneralCsc<double>::demoted<double>() const;
template GeneralCsc<std::complex<float>>
GeneralCsc<std::complex<double>>::demoted<std::complex<double>>() const;

}  // namespace tovek::sparse
