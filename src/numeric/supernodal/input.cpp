// Input program: one counting sort per side. Pass 1 counts each entry's group, prefix sums give
// the pointers, pass 2 writes (key, entry) pairs at the groups' cursors in storage order, then
// each group is sorted by (key, entry) and dest is read off the sorted positions.

#include "numeric/supernodal/input.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "parallel/frame.hpp"
#include "parallel/loops.hpp"

namespace tovek::numeric::supernodal {

namespace {

// Side and group of one entry, with its sort key.
struct Place {
    bool upper;
    std::uint64_t group;
    std::uint32_t key;
};

// Patterns of at least this many entries are counted, placed and sorted on the pool; columns
// (and groups) per piece.
constexpr std::size_t kPoolEntries = std::size_t{1} << 18;
constexpr std::size_t kGrain = 4096;

// On the pool, entries are counted and placed through atomic cursors, so a group's pairs land
// in any order; the sort by (key, entry) then leaves each group as the serial pass does, since
// no two pairs share an entry.
template <class Classify>
InputProgram build(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                   std::span<const std::uint64_t> row_idx, Classify&& classify) {
    InputProgram p;
    p.n = n;
    p.l_ptr.assign(n + 1, 0);
    p.u_ptr.assign(n + 1, 0);
    const std::size_t nnz = row_idx.size();
    const bool on_pool = nnz >= kPoolEntries && parallel::threads() > 1;
    const auto bump = [on_pool](std::uint64_t& slot) -> std::uint64_t {
        if (on_pool)
            return std::atomic_ref<std::uint64_t>(slot).fetch_add(1, std::memory_order_relaxed);
        return slot++;
    };
    const auto columns = [&](auto&& body) {
        if (on_pool) {
            parallel::for_each(n, kGrain, body);
        } else {
            for (std::uint64_t j = 0; j < n; ++j) body(j);
        }
    };
    columns([&](std::uint64_t j) {
        for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            const Place pl = classify(row_idx[k], j);
            bump((pl.upper ? p.u_ptr : p.l_ptr)[pl.group + 1]);
        }
    });
    for (std::uint64_t g = 0; g < n; ++g) {
        p.l_ptr[g + 1] += p.l_ptr[g];
        p.u_ptr[g + 1] += p.u_ptr[g];
    }
    const std::uint64_t nl = p.l_ptr[n];
    Vec<std::pair<std::uint32_t, std::uint64_t>> pairs(nnz);
    Vec<std::uint64_t> lcur(p.l_ptr.begin(), p.l_ptr.end() - 1);
    Vec<std::uint64_t> ucur(p.u_ptr.begin(), p.u_ptr.end() - 1);
    columns([&](std::uint64_t j) {
        for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            const Place pl = classify(row_idx[k], j);
            const std::uint64_t pos = pl.upper ? nl + bump(ucur[pl.group]) : bump(lcur[pl.group]);
            pairs[pos] = {pl.key, k};
        }
    });
    p.dest.assign(nnz, 0);
    p.l_rows.resize(nl);
    p.u_cols.resize(nnz - nl);
    for (int side = 0; side < 2; ++side) {
        const auto& ptr = side == 0 ? p.l_ptr : p.u_ptr;
        const std::uint64_t base = side == 0 ? 0 : nl;
        auto& keys = side == 0 ? p.l_rows : p.u_cols;
        // Groups are disjoint stretches of pairs and keys; every entry has one dest.
        columns([&](std::uint64_t g) {
            auto first = pairs.begin() + static_cast<std::ptrdiff_t>(base + ptr[g]);
            auto last = pairs.begin() + static_cast<std::ptrdiff_t>(base + ptr[g + 1]);
            std::sort(first, last);
            for (std::uint64_t q = ptr[g]; q < ptr[g + 1]; ++q) {
                keys[q] = pairs[base + q].first;
                p.dest[pairs[base + q].second] = base + q;
            }
        });
    }
    return p;
}

}  // namespace

InputProgram InputProgram::symmetric(std::span<const std::uint64_t> col_ptr,
                                     std::span<const std::uint64_t> row_idx,
                                     std::span<const std::uint64_t> perm_inv) {
    const std::uint64_t n = col_ptr.empty() ? 0 : col_ptr.size() - 1;
    InputProgram p = build(n, col_ptr, row_idx, [&](std::uint64_t i, std::uint64_t j) {
        const std::uint64_t pi = perm_inv[i], pj = perm_inv[j];
        return Place{false, std::min(pi, pj), static_cast<std::uint32_t>(std::max(pi, pj))};
    });
    p.u_cols.clear();
    return p;
}

InputProgram InputProgram::general(std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx,
                                   std::optional<std::span<const std::uint64_t>> row_map,
                                   const symbolic::SymbolicFactorization& symbolic) {
    const std::uint64_t n = col_ptr.empty() ? 0 : col_ptr.size() - 1;
    // First column of the supernode holding each permuted column.
    Vec<std::uint64_t> first_of(symbolic.n, 0);
    for (const auto& sn : symbolic.supernodes)
        for (std::uint64_t c = sn.first; c < sn.first + sn.ncols; ++c) first_of[c] = sn.first;
    std::span<const std::uint64_t> perm_inv(symbolic.perm_inv);
    return build(n, col_ptr, row_idx, [&](std::uint64_t i, std::uint64_t j) {
        if (row_map) i = (*row_map)[i];
        const std::uint64_t pi = perm_inv[i], pj = perm_inv[j];
        if (pi < first_of[pj]) return Place{true, pi, static_cast<std::uint32_t>(pj)};
        return Place{false, pj, static_cast<std::uint32_t>(pi)};
    });
}

std::uint64_t InputProgram::heap_bytes() const noexcept {
    return 4 * (l_rows.capacity() + u_cols.capacity()) +
           8 * (l_ptr.capacity() + u_ptr.capacity() + dest.capacity());
}

}  // namespace tovek::numeric::supernodal
