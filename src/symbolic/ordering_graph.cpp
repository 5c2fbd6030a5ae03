#include "symbolic/ordering_graph.hpp"

#include <atomic>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "ordering_core/amd.hpp"
#include "ordering_core/amf.hpp"
#include "nested_dissection/nested_dissection.hpp"
#include "ordering_core/rcm.hpp"
#include "parallel/loops.hpp"
#include "parallel/touch.hpp"
#include "symbolic/column_counts.hpp"
#include "symbolic/nd_executor.hpp"

namespace tovek::symbolic {
namespace {

using sparse::CscPattern;

constexpr char kTooLarge[] =
    "matrix is too large for the 32-bit indices of the ordering libraries";
constexpr char kMalformed[] = "malformed CSC pattern";
constexpr char kNotPermutation[] = "ordering is not a permutation";
constexpr std::uint64_t kMaxI32 = 2147483647;
constexpr std::uint64_t kMaxU32 = 4294967295;
// Columns per piece of the parallel gathers: a piece costs some microseconds.
constexpr std::size_t kGatherGrain = 4096;

// The symmetrically permuted pattern in 32-bit indices, each column split by the diagonal:
// column j holds its rows above j at col_ptr[j] .. upper_end[j]-1, in stored order, and its
// rows below j at lower_begin[j] .. col_ptr[j+1]-1, in reverse stored order; a diagonal entry
// is left out (its slot stays between the two runs). The tree reads only the rows above a
// column and the counts only those below: split once here, on the pool, neither serial pass
// meets the other half or tests each row against its column (a test that, in a fill-reducing
// order, goes either way and is mispredicted about every other entry).
struct PermutedColumns {
    Vec<std::uint32_t> col_ptr;
    Vec<std::uint32_t> upper_end;
    Vec<std::uint32_t> lower_begin;
    Vec<std::uint32_t> row_idx;
};

// Column j of the result is stored column perm[j] with every row r renamed inv[r]. Lengths,
// then one running sum, then the columns filled by whichever worker holds them: the result
// does not depend on the schedule. The stored columns are read in their own order, front to
// back, each written whole at the offset of its result column inv[c] (a scattered write of a
// short run costs less than the scattered read of a column in result order, which stalls).
// Requires n and the entry count below 2^32.
template <class Index>
PermutedColumns gather(std::uint64_t n, std::span<const Index> col_ptr,
                       std::span<const Index> row_idx, std::span<const std::uint64_t> inv) {
    PermutedColumns out;
    out.col_ptr.resize(n + 1);
    out.col_ptr[0] = 0;
    parallel::for_each(n, kGatherGrain, [&](std::size_t c) {
        out.col_ptr[inv[c] + 1] = static_cast<std::uint32_t>(col_ptr[c + 1] - col_ptr[c]);
    });
    for (std::uint64_t j = 0; j < n; ++j) out.col_ptr[j + 1] += out.col_ptr[j];
    out.row_idx = parallel::zeroed<std::uint32_t>(out.col_ptr[n]);
    out.upper_end = parallel::zeroed<std::uint32_t>(n);
    out.lower_begin = parallel::zeroed<std::uint32_t>(n);
    parallel::for_each(n, kGatherGrain, [&](std::size_t c) {
        const auto j = static_cast<std::uint32_t>(inv[c]);
        std::uint32_t up = out.col_ptr[j];
        std::uint32_t down = out.col_ptr[j + 1];
        const auto first = static_cast<std::size_t>(col_ptr[c]);
        const auto last = static_cast<std::size_t>(col_ptr[c + 1]);
        for (std::size_t p = first; p < last; ++p) {
            const auto r = static_cast<std::uint32_t>(inv[static_cast<std::size_t>(row_idx[p])]);
            if (r == j) continue;  // at most once per column
            // Without a branch on the side: the row goes to the front or the back run.
            const bool above = r < j;
            out.row_idx[above ? up : down - 1] = r;
            up += above ? 1 : 0;
            down -= above ? 0 : 1;
        }
        out.upper_end[j] = up;
        out.lower_begin[j] = down;
    });
    return out;
}

// Calls `emit(r)` for the rows of column j of a gathered pattern above j, in stored order.
auto upper_of(const PermutedColumns& q) {
    return [&q](std::uint64_t j, auto&& emit) {
        for (std::uint32_t p = q.col_ptr[j]; p < q.upper_end[j]; ++p) emit(q.row_idx[p]);
    };
}

// Calls `emit(r)` for the rows of column j of a gathered pattern below j, in stored order.
auto lower_of(const PermutedColumns& q) {
    return [&q](std::uint64_t j, auto&& emit) {
        for (std::uint32_t p = q.col_ptr[j + 1]; p > q.lower_begin[j]; --p)
            emit(q.row_idx[p - 1]);
    };
}

OrderedSlot build_form(const CscPattern& pattern, double compress_max_ratio) {
    Supervariables groups = Supervariables::of(pattern);
    // In 64-bit floats: a finite ratio of 1 or more always compresses, NaN never does.
    const bool compress =
        static_cast<double>(pattern.n) * compress_max_ratio >= static_cast<double>(groups.n_sv());
    if (compress) {
        auto quotient = groups.compress(pattern);
        if (!quotient) return std::unexpected(std::string(kTooLarge));
        Ordered form;
        form.colptr = std::move(quotient->col_ptr);
        form.rowidx = std::move(quotient->row_idx);
        form.weights = groups.weights();
        form.supervariables = std::move(groups);
        return form;
    }
    auto colptr = to_i32(pattern.col_ptr);
    if (!colptr) return std::unexpected(std::string(kTooLarge));
    auto rowidx = to_i32(pattern.row_idx);
    if (!rowidx) return std::unexpected(std::string(kTooLarge));
    Ordered form;
    form.colptr = std::move(*colptr);
    form.rowidx = std::move(*rowidx);
    return form;
}

// The nested-dissection options of a run, in the order of the options record: the caller's
// seed, then the settings, then the flag that abandons the run.
tovek_metis::NdOptions nd_options(const OrderingSettings& s, std::uint64_t seed,
                                  const std::atomic<bool>* abandon) {
    return tovek_metis::NdOptions{
        .seed = seed,
        .nd_two_hop_ratio = s.nd_two_hop_ratio,
        .nd_max_imbalance = s.nd_max_imbalance,
        .nd_move_limit = s.nd_move_limit,
        .nd_max_overshoot = s.nd_max_overshoot,
        .nd_parallel_min_vertices = s.nd_parallel_min_vertices,
        .nd_parallel_min_edges = s.nd_parallel_min_edges,
        .nd_init_trials = s.nd_init_trials,
        .nd_coarsen_floor = s.nd_coarsen_floor,
        .nd_leaf_size = s.nd_leaf_size,
        .nd_fm_passes = s.nd_fm_passes,
        .stop = s.interrupt,
        .abandon = abandon,
    };
}

// Nested dissection on the calling thread's pool; only it receives the group sizes.
detail::OrderingOutcome nested_dissection(const tovek_ordering_core::CscPattern& view,
                                          const Ordered& form,
                                          const OrderingSettings& settings,
                                          std::uint64_t seed,
                                          const std::atomic<bool>* abandon) {
    const PoolExecutor executor;
    const tovek_metis::NdOptions options = nd_options(settings, seed, abandon);
    auto out = form.weights
                   ? tovek_metis::metis_order_weighted(view, *form.weights, options, executor)
                   : tovek_metis::metis_order_full(view, options, executor);
    if (!out) return std::unexpected(out.error());
    return std::move(out->perm);
}

}  // namespace

const OrderedSlot& OrderingGraph::ordered() const {
    return ordered_.get_or_init([&] {
        return tovek::timed([] { return "analysis: ordering graph"; },
                              [&] { return build_form(pattern_, settings_.compress_max_ratio); });
    });
}

Result<Vec<std::uint64_t>> OrderingGraph::order(OrderingMethod method, std::uint64_t seed,
                                                const std::atomic<bool>* abandon) const {
    TOVEK_ASSERT(method != OrderingMethod::Auto, "The race resolves Auto before ordering.");
    return detail::run_checked(
        ordered(), method, seed,
        [&](const tovek_ordering_core::CscPattern& view,
            const Ordered& form) -> detail::OrderingOutcome {
            // Only nested dissection reads the group sizes; the quotient-graph orderings
            // treat every group as one vertex.
            switch (method) {
                case OrderingMethod::Amd: {
                    const tovek_amd::AmdOptions options{settings_.amd_dense_alpha,
                                                        settings_.amd_aggressive,
                                                        settings_.interrupt};
                    auto out = tovek_amd::amd_order_opts(view, options);
                    if (!out) return std::unexpected(out.error());
                    return std::move(out->perm);
                }
                case OrderingMethod::Amf: {
                    const tovek_amf::AmfOptions options{settings_.amf_dense_alpha,
                                                        settings_.interrupt};
                    auto out = tovek_amf::amf_order_opts(view, options);
                    if (!out) return std::unexpected(out.error());
                    return std::move(out->perm);
                }
                case OrderingMethod::Rcm: return tovek_ordering_core::rcm::rcm_order(view);
                case OrderingMethod::MetisND:
                    return nested_dissection(view, form, settings_, seed, abandon);
                case OrderingMethod::Auto: break;
            }
            return std::unexpected(
                tovek_ordering_core::OrderingError::internal("no ordering method chosen"));
        });
}

Structure structure(const CscPattern& pattern, Vec<std::uint64_t> perm) {
    const std::uint64_t n = pattern.n;
    Vec<std::uint64_t> inv = parallel::zeroed<std::uint64_t>(n);
    parallel::for_each(n, kGatherGrain, [&](std::size_t k) { inv[perm[k]] = k; });
    if (n > kMaxU32 || pattern.nnz() > kMaxU32) {
        ordering::EliminationTree tree =
            ordering::EliminationTree::from_permuted_pattern(pattern, perm, inv);
        Vec<std::uint64_t> counts = symbolic::column_counts_permuted(pattern, perm, inv, tree);
        return Structure{std::move(perm), std::move(tree), std::move(counts)};
    }
    // The tree and the counts each read every column once. Read through the permutation, a
    // column and the inverse of its rows lie far apart in memory for most orders (a miss per
    // entry on large patterns), so the permuted columns are gathered once, in parallel, into
    // 32-bit arrays that both passes then read front to back. Rows stay unsorted: neither
    // pass depends on their order.
    const PermutedColumns q = gather<std::uint64_t>(n, pattern.col_ptr, pattern.row_idx, inv);
    ordering::EliminationTree tree = ordering::EliminationTree::from_cols(n, upper_of(q));
    Vec<std::uint64_t> counts =
        symbolic::gnp(n, tree, lower_of(q), [](std::uint64_t) { return std::uint64_t{1}; });
    return Structure{std::move(perm), std::move(tree), std::move(counts)};
}

Structure grouped_structure(const Ordered& form, std::span<const std::uint64_t> group_perm) {
    TOVEK_ASSERT(form.supervariables.has_value(), "Only a compressed form has groups.");
    const Supervariables& groups = *form.supervariables;
    const std::uint64_t n_g = form.n_g();
    const std::uint64_t n = groups.members.size();

    // 1. group_inv[group_perm[k]] = k.
    Vec<std::uint64_t> group_inv(n_g, 0);
    parallel::for_each(n_g, kGatherGrain, [&](std::size_t k) { group_inv[group_perm[k]] = k; });

    // 2-3. Tree and weighted counts of the quotient graph in the group order: column k is the
    // form's column group_perm[k] with rows renamed through group_inv (gathered once, as in
    // `structure`; the form's indices are 32-bit); the weight of position k is the size of
    // group group_perm[k].
    const PermutedColumns q = gather<std::int32_t>(n_g, form.colptr, form.rowidx, group_inv);
    const auto weight = [&](std::uint64_t k) {
        return groups.ptr[group_perm[k] + 1] - groups.ptr[group_perm[k]];
    };
    const ordering::EliminationTree quotient_tree =
        ordering::EliminationTree::from_cols(n_g, upper_of(q));
    const Vec<std::uint64_t> quotient_counts =
        symbolic::gnp(n_g, quotient_tree, lower_of(q), weight);

    // 4. The expanded permutation: each group's members, ascending, as one block.
    Structure out;
    out.perm.reserve(n);
    Vec<std::uint64_t> block_start(n_g + 1, 0);
    for (std::uint64_t k = 0; k < n_g; ++k) {
        block_start[k] = out.perm.size();
        const std::uint64_t g = group_perm[k];
        out.perm.insert(out.perm.end(), groups.members.begin() + groups.ptr[g],
                        groups.members.begin() + groups.ptr[g + 1]);
    }
    block_start[n_g] = n;

    // 5. Each block is a chain whose counts fall by one along it; its last position hangs
    // under the first position of the parent group's block.
    out.etree = ordering::EliminationTree{Vec<std::uint64_t>(n, ordering::EliminationTree::none), n};
    out.col_counts.assign(n, 0);
    for (std::uint64_t k = 0; k < n_g; ++k) {
        const std::uint64_t lo = block_start[k];
        const std::uint64_t hi = block_start[k + 1];
        for (std::uint64_t l = lo; l < hi; ++l) {
            out.col_counts[l] = quotient_counts[k] - (l - lo);
            if (l + 1 < hi) {
                out.etree.parent[l] = l + 1;
            } else if (quotient_tree.has_parent(k)) {
                out.etree.parent[l] = block_start[quotient_tree.parent[k]];
            }
        }
    }
    return out;
}

std::optional<Vec<std::uint64_t>> checked(std::span<const std::int32_t> values,
                                          std::uint64_t n_g) {
    // Large arrays are checked and widened on the pool, in pieces of this many values; a value
    // is bad when out of range or when its flag was already turned, by whichever piece.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    if (values.size() >= 4 * kPiece) {
        Vec<std::uint8_t> seen = parallel::zeroed<std::uint8_t>(n_g);
        if (parallel::any(values.size(), kPiece, [&](std::size_t k) {
                const std::int32_t x = values[k];
                if (x < 0 || static_cast<std::uint64_t>(x) >= n_g) return true;
                return std::atomic_ref<std::uint8_t>(seen[static_cast<std::size_t>(x)])
                           .exchange(1, std::memory_order_relaxed) != 0;
            })) {
            return std::nullopt;
        }
        Vec<std::uint64_t> out = parallel::zeroed<std::uint64_t>(values.size());
        parallel::for_each(values.size(), kPiece, [&](std::size_t k) {
            out[k] = static_cast<std::uint64_t>(values[k]);
        });
        return out;
    }
    Vec<std::uint8_t> seen(n_g, 0);
    Vec<std::uint64_t> out;
    out.reserve(values.size());
    for (const std::int32_t x : values) {
        if (x < 0 || static_cast<std::uint64_t>(x) >= n_g) return std::nullopt;
        const auto v = static_cast<std::uint64_t>(x);
        if (seen[v]) return std::nullopt;
        seen[v] = 1;
        out.push_back(v);
    }
    return out;
}

std::optional<Vec<std::int32_t>> to_i32(std::span<const std::uint64_t> values) {
    // Large arrays are checked and narrowed on the pool, in pieces of this many values.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    if (values.size() >= 4 * kPiece) {
        if (parallel::any(values.size(), kPiece,
                          [&](std::size_t k) { return values[k] > kMaxI32; })) {
            return std::nullopt;
        }
        Vec<std::int32_t> out = parallel::zeroed<std::int32_t>(values.size());
        parallel::for_each(values.size(), kPiece, [&](std::size_t k) {
            out[k] = static_cast<std::int32_t>(values[k]);
        });
        return out;
    }
    Vec<std::int32_t> out;
    out.reserve(values.size());
    for (const std::uint64_t x : values) {
        if (x > kMaxI32) return std::nullopt;
        out.push_back(static_cast<std::int32_t>(x));
    }
    return out;
}

namespace detail {

Result<tovek_ordering_core::CscPattern> view_of(const Ordered& form) {
    auto view = tovek_ordering_core::CscPattern::create(form.n_g(), form.colptr, form.rowidx);
    if (!view) return fail(TovekError::invalid_input(kMalformed));
    return *view;
}

Result<Vec<std::uint64_t>> verified(OrderingOutcome outcome, std::uint64_t n_g) {
    if (!outcome && outcome.error().kind() == tovek_ordering_core::OrderingErrorKind::Cancelled)
        return fail(TovekError::interrupted());
    if (!outcome) {
        return fail(TovekError::invalid_input(
            fmt::format("ordering failed: {}", outcome.error().display())));
    }
    auto perm = checked(*outcome, n_g);
    if (!perm || perm->size() != n_g) return fail(TovekError::invalid_input(kNotPermutation));
    return std::move(*perm);
}

std::string ordering_label(OrderingMethod method, std::uint64_t seed) {
    return fmt::format("analysis: ordering {} seed {}", debug_name(method), seed);
}

}  // namespace detail
}  // namespace tovek::symbolic
