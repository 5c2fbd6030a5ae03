#include "symbolic/supernode/supernodes.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "error.hpp"

namespace tovek::symbolic::supernode {
namespace {

constexpr std::uint64_t none = EliminationTree::none;

// Number of children of every vertex.
Vec<std::uint64_t> child_counts(const EliminationTree& tree) {
    Vec<std::uint64_t> count(tree.n, 0);
    for (std::uint64_t j = 0; j < tree.n; ++j)
        if (tree.has_parent(j)) ++count[tree.parent[j]];
    return count;
}

// A 64-bit float taken to an unsigned 64-bit integer by truncation toward zero; negative and
// NaN give 0, values beyond the range the largest value.
std::uint64_t saturating_u64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

}  // namespace

FundamentalSupernodes find_fundamental_supernodes(const EliminationTree& tree,
                                                  std::span<const std::uint64_t> counts) {
    const std::uint64_t n = tree.n;
    FundamentalSupernodes out;
    if (n == 0) return out;
    TOVEK_ASSERT(counts.size() == n, "One column count per column.");
    const Vec<std::uint64_t> nchild = child_counts(tree);

    // Column i extends the chain of i-1 when its structure is that of i-1 without the
    // diagonal: i is the parent of i-1, its only child, and one entry shorter.
    Vec<std::uint64_t> of_column(n, 0);
    out.first.push_back(0);
    for (std::uint64_t i = 1; i < n; ++i) {
        const bool joins =
            tree.parent[i - 1] == i && counts[i] + 1 == counts[i - 1] && nchild[i] == 1;
        if (!joins) out.first.push_back(i);
        of_column[i] = out.first.size() - 1;
    }
    const std::uint64_t ns = out.first.size();
    out.ncols.resize(ns);
    out.parent.resize(ns);
    for (std::uint64_t s = 0; s < ns; ++s) {
        const std::uint64_t end = s + 1 < ns ? out.first[s + 1] : n;
        out.ncols[s] = end - out.first[s];
        const std::uint64_t p = tree.parent[end - 1];
        if (p != none) out.parent[s] = of_column[p];
    }
    return out;
}

AmalgamationStrategy pick_amalgamation_strategy(const EliminationTree& tree, double fraction) {
    if (tree.n == 0) return AmalgamationStrategy::Adjacency;
    const Vec<std::uint64_t> nchild = child_counts(tree);
    std::uint64_t internal = 0;
    std::uint64_t branching = 0;
    for (const std::uint64_t c : nchild) {
        internal += c >= 1;
        branching += c >= 2;
    }
    if (internal == 0) return AmalgamationStrategy::Adjacency;
    return fraction * static_cast<double>(internal) > static_cast<double>(branching)
               ? AmalgamationStrategy::Adjacency
               : AmalgamationStrategy::Renumber;
}

Vec<Supernode> find_supernodes(const EliminationTree& tree, std::span<const std::uint64_t> counts,
                               const AmalgamationSettings& settings) {
    TOVEK_ASSERT(settings.strategy != AmalgamationStrategy::Auto,
                 "The strategy is resolved before the supernodes are found.");
    const std::uint64_t n = tree.n;
    if (n == 0) return {};
    FundamentalSupernodes fs = find_fundamental_supernodes(tree, counts);
    Vec<std::uint64_t>& first = fs.first;
    Vec<std::uint64_t>& ncols = fs.ncols;
    const std::uint64_t ns = first.size();
    Vec<std::uint64_t> nrows(ns);
    for (std::uint64_t s = 0; s < ns; ++s) nrows[s] = std::max(counts[first[s]], ncols[s]);

    const bool relaxed = settings.relax.has_value() && n >= settings.relax_min_n;
    const bool reverse = relaxed || settings.strategy == AmalgamationStrategy::Renumber;
    const std::uint64_t cap = std::min(
        settings.root_cap_max,
        saturating_u64(static_cast<double>(n) * settings.root_cap_fraction));
    const bool capped = n >= settings.root_cap_min_n;

    // merged_into[s] = the supernode s was merged into; `none` while s stands on its own.
    // Representatives are found by walking these links with path compression.
    Vec<std::uint64_t> merged_into(ns, none);
    const auto representative = [&](std::uint64_t s) {
        std::uint64_t r = s;
        while (merged_into[r] != none) r = merged_into[r];
        while (merged_into[s] != none) {
            const std::uint64_t next = merged_into[s];
            merged_into[s] = r;
            s = next;
        }
        return r;
    };

    const auto visit = [&](std::uint64_t s) {
        if (!fs.parent[s] || merged_into[s] != none) return;
        const std::uint64_t p = representative(*fs.parent[s]);
        if (p == s) return;
        // Every strategy merges only a child whose columns end right before its parent's.
        if (first[s] + ncols[s] != first[p]) return;
        const std::uint64_t width_s = ncols[s];
        const std::uint64_t width_p = ncols[p];
        const bool small = width_s < settings.nemin && width_p < settings.nemin;
        // A one-column parent whose structure is the child's last column minus its diagonal.
        const bool no_fill = width_p == 1 && counts[first[p]] + 1 == counts[first[p] - 1];
        const bool basic = small || no_fill;
        const bool blocked = capped && !fs.parent[p] && width_s + width_p > cap;
        bool merge = !blocked && basic;
        if (relaxed && width_s + width_p <= settings.relax->max_width) {
            // Rows of the child's last column that the parent's front lacks: explicit zeros
            // the merged front stores for each of the child's columns.
            const std::uint64_t last = counts[first[s] + width_s - 1];
            const std::uint64_t head = counts[first[p]];
            const std::uint64_t extra = last > head + 1 ? last - head - 1 : 0;
            merge = !blocked && (basic || extra <= settings.relax->max_extra_rows);
        }
        if (!merge) return;
        merged_into[s] = p;
        ncols[p] = width_s + width_p;
        first[p] = first[s];
        nrows[p] += width_s;
    };
    if (reverse) {
        for (std::uint64_t s = ns; s-- > 0;) visit(s);
    } else {
        for (std::uint64_t s = 0; s < ns; ++s) visit(s);
    }

    Vec<Supernode> out;
    Vec<std::uint64_t> index(ns, none);
    for (std::uint64_t s = 0; s < ns; ++s) {
        if (merged_into[s] != none) continue;
        index[s] = out.size();
        out.push_back(Supernode{{}, first[s], ncols[s], std::max(nrows[s], ncols[s])});
    }
    for (std::uint64_t s = 0; s < ns; ++s) {
        if (merged_into[s] != none || !fs.parent[s]) continue;
        const std::uint64_t p = representative(*fs.parent[s]);
        if (p != s) out[index[p]].children.push_back(index[s]);
    }
    return out;
}

Vec<std::uint64_t> supernode_parents(std::span<const Supernode> supernodes,
                                     std::span<const std::uint8_t> keep) {
    TOVEK_ASSERT(keep.size() == supernodes.size(), "One keep flag per supernode.");
    const std::size_t m = supernodes.size();
    Vec<std::uint64_t> parent(m, none);
    for (std::size_t s = 0; s < m; ++s)
        for (const std::uint64_t c : supernodes[s].children) parent[c] = s;
    Vec<std::uint64_t> renumbered(m, none);
    std::uint64_t kept = 0;
    for (std::size_t s = 0; s < m; ++s)
        if (keep[s]) renumbered[s] = kept++;
    // Parents stand after their children, so a descending pass finds each supernode's
    // nearest kept ancestor from its parent's, already known.
    Vec<std::uint64_t> nearest(m, no_parent);
    for (std::size_t s = m; s-- > 0;) {
        const std::uint64_t p = parent[s];
        if (p == none) continue;
        nearest[s] = keep[p] ? renumbered[p] : nearest[p];
    }
    Vec<std::uint64_t> out;
    out.reserve(kept);
    for (std::size_t s = 0; s < m; ++s)
        if (keep[s]) out.push_back(nearest[s]);
    return out;
}

}  // namespace tovek::symbolic::supernode
