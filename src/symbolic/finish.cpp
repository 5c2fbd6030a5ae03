#include "symbolic/finish.hpp"

#include <cstddef>
#include <utility>

#include "ordering/permute.hpp"
#include "ordering/elimination_tree.hpp"
#include "ordering/postorder.hpp"
#include "parallel/fork_join.hpp"
#include "parallel/loops.hpp"
#include "symbolic/supernode/supernodes.hpp"

namespace tovek::symbolic {
namespace {

using ordering::EliminationTree;
using ordering::Postorder;
using supernode::AmalgamationStrategy;

// Positions per piece of the gathers of a renumbering (each position is written once, so the
// pieces give the serial result).
constexpr std::size_t kGatherGrain = 16384;

// One symbolic order: the permutation (position to input index), its tree and column counts.
struct Numbered {
    Vec<std::uint64_t> perm;
    EliminationTree tree;
    Vec<std::uint64_t> counts;
};

// The same order renumbered by a postorder of its tree: perm'[k] = perm[post[k]], the parents
// relabelled, counts'[k] = counts[post[k]].
Numbered renumber(const Numbered& in, const Postorder& order) {
    const std::size_t n = order.post.size();
    Numbered out;
    out.perm.resize(n);
    out.counts.resize(n);
    parallel::for_each(n, kGatherGrain, [&](std::size_t k) {
        out.perm[k] = in.perm[order.post[k]];
        out.counts[k] = in.counts[order.post[k]];
    });
    out.tree = EliminationTree{relabel(in.tree.parent, order.post, order.ipost), n};
    return out;
}

// The flags of the biased postorder: every column of each fundamental supernode that passes
// the basic merge test with its parent (both narrower than nemin, or a one-column parent that
// adds no fill), taken without contiguity, root cap or relaxation. Empty when none passes.
Vec<std::uint8_t> merge_flags(const Numbered& order, std::uint64_t nemin) {
    const auto fs = supernode::find_fundamental_supernodes(order.tree, order.counts);
    Vec<std::uint8_t> flags(order.tree.n, 0);
    bool any = false;
    for (std::size_t v = 0; v < fs.first.size(); ++v) {
        if (!fs.parent[v]) continue;
        const std::uint64_t p = *fs.parent[v];
        const std::uint64_t s_cols = fs.ncols[v];
        const std::uint64_t p_cols = fs.ncols[p];
        const bool small = s_cols < nemin && p_cols < nemin;
        const bool no_fill =
            p_cols == 1 && order.counts[fs.first[v] + s_cols - 1] == order.counts[fs.first[p]] + 1;
        if (s_cols >= 1 && (small || no_fill)) {
            for (std::uint64_t c = fs.first[v]; c < fs.first[v] + s_cols; ++c) flags[c] = 1;
            any = true;
        }
    }
    if (!any) flags.clear();
    return flags;
}

}  // namespace

Vec<std::uint64_t> relabel(std::span<const std::uint64_t> parent,
                           std::span<const std::uint64_t> post,
                           std::span<const std::uint64_t> ipost) {
    constexpr std::uint64_t none = EliminationTree::none;
    Vec<std::uint64_t> out(post.size(), none);
    parallel::for_each(post.size(), kGatherGrain, [&](std::size_t k) {
        const std::uint64_t p = parent[post[k]];
        if (p != none) out[k] = ipost[p];
    });
    return out;
}

SymbolicFactorization finish(Prefix winner, const sparse::CscPattern& pattern,
                             const supernode::AmalgamationSettings& settings) {
    const std::uint64_t n = pattern.n;
    Numbered order;
    {
        Numbered won{std::move(winner.structure.perm), std::move(winner.structure.etree),
                     std::move(winner.structure.col_counts)};
        order = renumber(won, ordering::postorder(won.tree));
    }

    AmalgamationStrategy strategy = settings.strategy;
    if (strategy == AmalgamationStrategy::Auto)
        strategy = supernode::pick_amalgamation_strategy(order.tree, settings.path_like_fraction);
    if (strategy == AmalgamationStrategy::Renumber && n > 0) {
        const Vec<std::uint8_t> flags = merge_flags(order, settings.nemin);
        if (!flags.empty()) order = renumber(order, ordering::biased_postorder(order.tree, flags));
    }

    SymbolicFactorization out;
    supernode::AmalgamationSettings resolved = settings;
    resolved.strategy = strategy;
    // The permuted pattern (parallel itself) with the inverse permutation (in pieces), and
    // the supernodes, the longer of the two, read the final order only: side by side, each
    // writing its own fields.
    (void)parallel::join(
        [&] {
            out.perm_inv.resize(n);
            parallel::for_each(n, kGatherGrain,
                               [&](std::size_t k) { out.perm_inv[order.perm[k]] = k; });
            out.pattern = ordering::permute_pattern(pattern, order.perm);
        },
        [&] {
            out.supernodes = supernode::find_supernodes(order.tree, order.counts, resolved);
        });  // both results are written into `out`
    out.perm = std::move(order.perm);
    out.n = n;
    out.factor_nnz = winner.factor_nnz;
    out.amalgamation = strategy;
    out.ordering = winner.method;
    return out;
}

}  // namespace tovek::symbolic
