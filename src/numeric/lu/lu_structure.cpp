// Exact L and U structure by block elimination on the supernode partition.
//
// Phase 1 sorts every entry of P A (in the analysis's positions) into "an L row below the
// supernode owning its column", "a U column right of the supernode owning its row" or "inside
// a diagonal block". Phase 2 adds the fill of the block elimination: the update of source d
// reaches target s through L(r, d) U(d, c), so
//   c in s, r >= end(s)  gives L(r, s)   (when d's columns right meet s, take its rows below),
//   r in s, c >= end(s)  gives U(s, c)   (when d's rows below meet s, take its columns right).
// Rows of d below that lie in a supernode t between d and s give U fill of t, not of s; t
// takes it from d itself, as d is also one of t's sources. Sources precede their targets, so
// their lists are final when read, and the result does not depend on the source order.
//
// Every source that can contribute is in the schedule's list of s: the exact lists are subsets
// of the symmetric row structure, and s is d's target exactly when that structure meets s.

#include "numeric/lu/lu_structure.hpp"

#include <algorithm>

#include "error.hpp"

namespace tovek::numeric::lu {

namespace {

// The positions of a sorted list that are at least `lo`.
std::span<const std::uint32_t> from(std::span<const std::uint32_t> list, std::uint64_t lo) {
    return list.subspan(static_cast<std::size_t>(
        std::lower_bound(list.begin(), list.end(), lo) - list.begin()));
}

// True when the sorted list holds a position in [lo, hi).
bool meets(std::span<const std::uint32_t> list, std::uint64_t lo, std::uint64_t hi) {
    const auto it = std::lower_bound(list.begin(), list.end(), lo);
    return it != list.end() && *it < hi;
}

}  // namespace

LuStructure LuStructure::build(std::span<const std::uint64_t> col_ptr,
                               std::span<const std::uint64_t> row_idx,
                               std::optional<std::span<const std::uint64_t>> row_map,
                               const symbolic::SymbolicFactorization& symbolic,
                               const supernodal::LlSchedule& schedule) {
    const std::uint64_t n = symbolic.n;
    const auto& sns = symbolic.supernodes;
    const std::size_t nsn = sns.size();
    LuStructure out;
    if (nsn == 0) return out;
    TOVEK_CHECK(col_ptr.size() == n + 1 && schedule.size() == nsn,
                "the pattern and the schedule belong to the analysis");

    // 1. Owner table: position -> its supernode and the end of that supernode's columns, side
    // by side, so that the classification reads both with one access per entry.
    struct Owner {
        std::uint32_t sn;
        std::uint32_t end;
    };
    Vec<Owner> owner(n);
    for (std::size_t s = 0; s < nsn; ++s)
        std::fill_n(owner.begin() + sns[s].first, sns[s].ncols,
                    Owner{static_cast<std::uint32_t>(s),
                          static_cast<std::uint32_t>(sns[s].first + sns[s].ncols)});
    const auto end = [&](std::size_t s) { return sns[s].first + sns[s].ncols; };
    const auto& perm_inv = symbolic.perm_inv;

    // 2-3. Classify every entry: counted first, then placed, so the new lists of all
    // supernodes share two flat buffers (new_l of s at nl_ptr[s] .., new_u of t at nu_ptr[t] ..).
    Vec<std::uint64_t> nl_ptr(nsn + 1, 0), nu_ptr(nsn + 1, 0);
    const auto classify = [&](auto&& to_l, auto&& to_u) {
        for (std::uint64_t j = 0; j < n; ++j) {
            const std::uint64_t q = perm_inv[j];
            const Owner s = owner[q];
            for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
                const std::uint64_t i = row_idx[k];
                const std::uint64_t p = perm_inv[row_map ? (*row_map)[i] : i];
                if (p >= s.end) {
                    to_l(s.sn, p);
                } else {
                    const Owner t = owner[p];
                    if (q >= t.end) to_u(t.sn, q);
                }
            }
        }
    };
    classify([&](std::uint32_t s, std::uint64_t) { ++nl_ptr[s + 1]; },
             [&](std::uint32_t t, std::uint64_t) { ++nu_ptr[t + 1]; });
    for (std::size_t s = 0; s < nsn; ++s) {
        nl_ptr[s + 1] += nl_ptr[s];
        nu_ptr[s + 1] += nu_ptr[s];
    }
    Vec<std::uint32_t> new_l(nl_ptr[nsn]), new_u(nu_ptr[nsn]);
    {
        Vec<std::uint64_t> lp(nl_ptr.begin(), nl_ptr.end() - 1);
        Vec<std::uint64_t> up(nu_ptr.begin(), nu_ptr.end() - 1);
        const auto place = [](Vec<std::uint32_t>& list, Vec<std::uint64_t>& next) {
            return [&](std::uint32_t s, std::uint64_t pos) {
                list[next[s]++] = static_cast<std::uint32_t>(pos);
            };
        };
        classify(place(new_l, lp), place(new_u, up));
    }
    owner = Vec<Owner>();

    // 4-7. Fill, supernode by supernode. A position joins the list of s once: `mark` holds
    // the stamp of the list it last joined (two stamps per supernode). Most positions offered
    // are already in (the sources' lists overlap), so each is only stamped and counted, with
    // no branch to mispredict. Every list is a subset of the symmetric row structure of s,
    // which the schedule holds ascending: its stamped positions, read in its order, are the
    // list sorted. Should they not all lie there, the list is gathered again and sorted.
    Vec<std::uint64_t> mark(n, 0);
    Vec<std::uint32_t> work(n);
    std::size_t count = 0;
    std::uint64_t stamp = 0;
    const auto take = [&](std::span<const std::uint32_t> positions) {
        for (std::uint32_t p : positions) {
            count += mark[p] != stamp;
            mark[p] = stamp;
        }
    };
    const auto append = [&](Vec<std::uint32_t>& list, Vec<std::uint64_t>& ptr, std::size_t s,
                            auto&& offered) {
        const auto below = std::span<const std::uint32_t>(schedule.sn_rows)
                               .subspan(schedule.sn_ptr[s] + sns[s].ncols,
                                        schedule.sn_ptr[s + 1] - schedule.sn_ptr[s] - sns[s].ncols);
        std::uint32_t* w = work.data();
        std::size_t found = 0;
        for (std::uint32_t p : below) {
            w[found] = p;
            found += mark[p] == stamp;
        }
        if (found != count) {
            found = 0;
            offered([&](std::span<const std::uint32_t> positions) {
                for (std::uint32_t p : positions)
                    if (mark[p] == stamp) {
                        mark[p] = stamp - 1;
                        w[found++] = p;
                    }
            });
            std::sort(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(found));
        }
        for (std::uint64_t p = sns[s].first; p < end(s); ++p)
            list.push_back(static_cast<std::uint32_t>(p));
        list.insert(list.end(), work.begin(), work.begin() + static_cast<std::ptrdiff_t>(found));
        ptr.push_back(list.size());
        count = 0;
    };
    for (std::size_t s = 0; s < nsn; ++s) {
        const std::uint64_t f = sns[s].first, e = end(s);
        const auto sources = std::span<const std::uint32_t>(schedule.upd_src)
                                 .subspan(schedule.upd_ptr[s],
                                          schedule.upd_ptr[s + 1] - schedule.upd_ptr[s]);
        // What a side of s is offered: its own new entries, then those of every source whose
        // entries on the other side meet s (L rows: sources whose columns right meet s; U
        // columns: sources whose rows below meet s).
        const auto offers = [&](const Vec<std::uint32_t>& fresh,
                                const Vec<std::uint64_t>& fresh_ptr, auto side, auto other) {
            return [&, side, other](auto&& take_list) {
                take_list(std::span<const std::uint32_t>(fresh).subspan(
                    fresh_ptr[s], fresh_ptr[s + 1] - fresh_ptr[s]));
                for (std::uint32_t d : sources) {
                    const std::uint64_t cd = sns[d].ncols;
                    if (meets(other(d).subspan(cd), f, e)) take_list(from(side(d).subspan(cd), e));
                }
            };
        };
        const auto l_side = [&](std::size_t d) { return out.l_list(d); };
        const auto u_side = [&](std::size_t d) { return out.u_list(d); };
        const auto l_offered = offers(new_l, nl_ptr, l_side, u_side);
        ++stamp;
        l_offered(take);
        append(out.l_rows, out.l_ptr, s, l_offered);
        const auto u_offered = offers(new_u, nu_ptr, u_side, l_side);
        ++stamp;
        u_offered(take);
        append(out.u_cols, out.u_ptr, s, u_offered);
    }
    return out;
}

}  // namespace tovek::numeric::lu
