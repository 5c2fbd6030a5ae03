#pragma once
// Hand-made supernodal structures: symbolic factorizations from a list of supernodes and a
// pattern, random forests, and schedules with chosen source lists, for the supernodal
// structure tests (no ordering or amalgamation involved).

#include <cstdint>
#include <utility>
#include <vector>

#include "numeric/supernodal/schedule.hpp"
#include "support/rng.hpp"
#include "support/symbolic_reference.hpp"
#include "symbolic/symbolic_factorization.hpp"

namespace tovek::testing {

/// A supernode given as (first, ncols, children); nrows is filled from the schedule if needed.
struct SnShape {
    std::uint64_t first;
    std::uint64_t ncols;
    std::vector<std::uint64_t> children;
};

/// A symbolic factorization with identity permutation, the given supernodes and the symmetric
/// pattern of the given lower-triangle edges (i > j) plus the diagonal.
inline symbolic::SymbolicFactorization symbolic_of(
    std::uint64_t n, const std::vector<SnShape>& sns,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges) {
    symbolic::SymbolicFactorization s;
    s.n = n;
    for (std::uint64_t i = 0; i < n; ++i) {
        s.perm.push_back(i);
        s.perm_inv.push_back(i);
    }
    for (const auto& sp : sns) {
        symbolic::supernode::Supernode sn;
        sn.first = sp.first;
        sn.ncols = sp.ncols;
        sn.nrows = sp.ncols;
        sn.children.assign(sp.children.begin(), sp.children.end());
        s.supernodes.push_back(std::move(sn));
    }
    s.pattern = symmetric_of(n, edges, true);
    return s;
}

/// Column chain of n one-column supernodes: a tridiagonal pattern.
inline symbolic::SymbolicFactorization chain_symbolic(std::uint64_t n) {
    std::vector<SnShape> sns;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (std::uint64_t i = 0; i < n; ++i) {
        sns.push_back({i, 1, i == 0 ? std::vector<std::uint64_t>{} : std::vector{i - 1}});
        if (i + 1 < n) edges.push_back({i + 1, i});
    }
    return symbolic_of(n, sns, edges);
}

/// A random forest of m supernodes in postorder-compatible numbering (every parent above its
/// children): parent[s] is no_parent or some index in (s, m). Children lists ascending.
inline std::vector<std::uint64_t> random_parents(Rng& rng, std::uint64_t m) {
    std::vector<std::uint64_t> parent(m, numeric::supernodal::no_parent);
    for (std::uint64_t s = 0; s + 1 < m; ++s)
        if (rng.below(8) != 0) parent[s] = s + 1 + rng.below(std::min<std::uint64_t>(m - s - 1, 6));
    return parent;
}

/// Supernodes (one column each) with the children of `parent`.
inline std::vector<symbolic::supernode::Supernode> supernodes_of(
    const std::vector<std::uint64_t>& parent) {
    std::vector<symbolic::supernode::Supernode> sns(parent.size());
    for (std::uint64_t s = 0; s < parent.size(); ++s) {
        sns[s].first = s;
        sns[s].ncols = sns[s].nrows = 1;
        if (parent[s] != numeric::supernodal::no_parent) sns[parent[s]].children.push_back(s);
    }
    return sns;
}

/// A schedule over `parent` whose source lists are given per target (ascending, descendants);
/// parent and leaves as `LlSchedule::build` makes them.
inline numeric::supernodal::LlSchedule schedule_of(
    const std::vector<std::uint64_t>& parent, const std::vector<std::vector<std::uint32_t>>& src) {
    numeric::supernodal::LlSchedule sch;
    const std::uint64_t m = parent.size();
    sch.parent.assign(parent.begin(), parent.end());
    sch.upd_ptr.push_back(0);
    for (const auto& l : src) {
        sch.upd_src.insert(sch.upd_src.end(), l.begin(), l.end());
        sch.upd_ptr.push_back(sch.upd_src.size());
    }
    const auto sns = supernodes_of(parent);
    std::vector<std::uint64_t> stack;
    for (std::uint64_t s = 0; s < m; ++s)
        if (parent[s] == numeric::supernodal::no_parent) stack.push_back(s);
    while (!stack.empty()) {
        const std::uint64_t s = stack.back();
        stack.pop_back();
        if (sns[s].children.empty()) sch.leaves.push_back(s);
        for (std::uint64_t c : sns[s].children) stack.push_back(c);
    }
    return sch;
}

}  // namespace tovek::testing
