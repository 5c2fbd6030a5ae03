// Left-looking schedule: row structures by merging each supernode's own pattern columns with its
// children's rows (each row collected once, the ascending runs merged rather than sorted),
// source lists by a two-walk counting sort, parents and leaves by an explicit stack (no
// recursion, so deep trees need no deep worker stacks).

#include "numeric/supernodal/schedule.hpp"

#include <algorithm>

namespace tovek::numeric::supernodal {

namespace {

using symbolic::supernode::Supernode;

// Merges the ascending runs of `rows` (run k is rows[runs[k] .. runs[k+1]], runs[0] = 0 and
// the last boundary rows.size()) into one ascending list, pairing neighbouring runs until one
// is left: O(m log k) for m rows in k runs. `spare` and `next` are scratch.
void merge_runs(Vec<std::uint32_t>& rows, Vec<std::uint32_t>& spare, Vec<std::size_t>& runs,
                Vec<std::size_t>& next) {
    while (runs.size() > 2) {
        spare.resize(rows.size());
        next.assign(1, 0);
        std::size_t k = 0;
        for (; k + 2 < runs.size(); k += 2) {
            std::merge(rows.begin() + runs[k], rows.begin() + runs[k + 1],
                       rows.begin() + runs[k + 1], rows.begin() + runs[k + 2],
                       spare.begin() + runs[k]);
            next.push_back(runs[k + 2]);
        }
        if (k + 1 < runs.size()) {
            std::copy(rows.begin() + runs[k], rows.begin() + runs[k + 1], spare.begin() + runs[k]);
            next.push_back(runs[k + 1]);
        }
        std::swap(rows, spare);
        std::swap(runs, next);
    }
}

// Calls visit(t, s) once for every (target, source) pair, sources ascending. The rows of a
// source are ascending and owners hold contiguous column ranges, so reporting a change of owner
// reports each target once per source.
template <class Visit>
void walk_updates(const LlSchedule& sch, std::span<const Supernode> sns,
                  std::span<const std::uint32_t> owner, Visit&& visit) {
    for (std::size_t s = 0; s < sns.size(); ++s) {
        const std::uint64_t begin = sch.sn_ptr[s] + sns[s].ncols;
        std::uint64_t last = no_parent;
        for (std::uint64_t j = begin; j < sch.sn_ptr[s + 1]; ++j) {
            const std::uint32_t t = owner[sch.sn_rows[j]];
            if (t != last) {
                visit(t, s);
                last = t;
            }
        }
    }
}

}  // namespace

Result<LlSchedule> LlSchedule::build(const symbolic::SymbolicFactorization& symbolic) {
    const std::uint64_t n = symbolic.n;
    if (n >= (std::uint64_t{1} << 32))
        return fail(TovekError::invalid_input("left-looking schedule requires n < 2^32"));
    std::span<const Supernode> sns(symbolic.supernodes);
    const std::size_t n_sn = sns.size();
    const auto& pattern = symbolic.pattern;
    std::span<const std::uint64_t> col_ptr(pattern.col_ptr);
    std::span<const std::uint64_t> row_idx(pattern.row_idx);

    LlSchedule sch;
    // 1. Row structures: own columns, then the sorted union of the pattern rows below the
    //    supernode and the children's off-diagonal rows below it. Each row is collected once
    //    (marked with the supernode), so the pattern's rows form one small sorted run and each
    //    child's remaining rows another, already ascending; the runs are then merged.
    sch.sn_ptr.reserve(n_sn + 1);
    sch.sn_ptr.push_back(0);
    Vec<std::uint64_t> mark(n, no_parent);
    Vec<std::uint32_t> scratch, spare;
    Vec<std::size_t> runs, merged_runs;
    for (std::size_t s = 0; s < n_sn; ++s) {
        const std::uint64_t first = sns[s].first, end = first + sns[s].ncols;
        TOVEK_CHECK(end <= n, "a supernode's columns lie inside the matrix");
        scratch.clear();
        runs.assign(1, 0);
        for (std::uint64_t c = first; c < end; ++c)
            for (std::uint64_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) {
                const std::uint64_t r = row_idx[p];
                if (r >= end && mark[r] != s) {
                    mark[r] = s;
                    scratch.push_back(static_cast<std::uint32_t>(r));
                }
            }
        std::sort(scratch.begin(), scratch.end());
        if (!scratch.empty()) runs.push_back(scratch.size());
        for (std::uint64_t c : sns[s].children) {
            TOVEK_CHECK(c < s, "children are finished before their parent");
            const std::uint32_t* rows = sch.sn_rows.data();
            const std::uint32_t* stop = rows + sch.sn_ptr[c + 1];
            for (const std::uint32_t* it =
                     std::lower_bound(rows + sch.sn_ptr[c] + sns[c].ncols, stop, end);
                 it != stop; ++it)
                if (mark[*it] != s) {
                    mark[*it] = s;
                    scratch.push_back(*it);
                }
            if (scratch.size() > runs.back()) runs.push_back(scratch.size());
        }
        merge_runs(scratch, spare, runs, merged_runs);
        for (std::uint64_t c = first; c < end; ++c)
            sch.sn_rows.push_back(static_cast<std::uint32_t>(c));
        sch.sn_rows.insert(sch.sn_rows.end(), scratch.begin(), scratch.end());
        sch.sn_ptr.push_back(sch.sn_rows.size());
    }

    // 2. Column owners.
    Vec<std::uint32_t> owner(n, 0);
    for (std::size_t s = 0; s < n_sn; ++s)
        for (std::uint64_t c = sns[s].first; c < sns[s].first + sns[s].ncols; ++c)
            owner[c] = static_cast<std::uint32_t>(s);

    // 3-4. Source lists: count per target, prefix sums, then place sources (ascending, since
    //      they are walked in increasing order).
    sch.upd_ptr.assign(n_sn + 1, 0);
    walk_updates(sch, sns, owner, [&](std::uint32_t t, std::size_t) { ++sch.upd_ptr[t + 1]; });
    for (std::size_t t = 0; t < n_sn; ++t) sch.upd_ptr[t + 1] += sch.upd_ptr[t];
    sch.upd_src.resize(sch.upd_ptr[n_sn]);
    Vec<std::uint64_t> cursor(sch.upd_ptr.begin(), sch.upd_ptr.end() - 1);
    walk_updates(sch, sns, owner, [&](std::uint32_t t, std::size_t s) {
        sch.upd_src[cursor[t]++] = static_cast<std::uint32_t>(s);
    });

    // 5. Parents and leaves: roots ascending onto a stack; a popped supernode without
    //    children is a leaf, else it parents its children, which are pushed in stored order.
    sch.parent.assign(n_sn, no_parent);
    Vec<std::uint8_t> is_child(n_sn, 0);
    for (const auto& sn : sns)
        for (std::uint64_t c : sn.children) {
            TOVEK_CHECK(c < n_sn, "a child index names a supernode");
            is_child[c] = 1;
        }
    Vec<std::uint64_t> stack;
    for (std::size_t s = 0; s < n_sn; ++s)
        if (is_child[s] == 0) stack.push_back(s);
    while (!stack.empty()) {
        const std::uint64_t s = stack.back();
        stack.pop_back();
        if (sns[s].children.empty()) {
            sch.leaves.push_back(s);
            continue;
        }
        for (std::uint64_t c : sns[s].children) {
            sch.parent[c] = s;
            stack.push_back(c);
        }
    }
    return sch;
}

std::uint64_t LlSchedule::heap_bytes() const noexcept {
    return 4 * (sn_rows.capacity() + upd_src.capacity()) +
           8 * (sn_ptr.capacity() + upd_ptr.capacity() + parent.capacity() + leaves.capacity());
}

RefcountOffsets emit_refcount_offsets(std::span<const symbolic::supernode::Supernode> supernodes,
                                      const LlSchedule& schedule) {
    RefcountOffsets out;
    const std::size_t n_sn = supernodes.size();
    out.refcount.assign(n_sn, 0);
    out.offsets.assign(n_sn, 0);
    for (std::uint32_t s : schedule.upd_src) ++out.refcount[s];
    std::uint64_t cols = 0;
    for (std::size_t s = 0; s < n_sn; ++s) {
        out.offsets[s] = cols;
        cols += supernodes[s].ncols;
    }
    return out;
}

}  // namespace tovek::numeric::supernodal
