/*
 * Runs a left-looking supernodal LU factorization over the supernode forest and gathers the
 * outcome in one `LuNumeric`. The driver sizes an L and a U arena from the exact structure, then
 * hands `ll_forest_ahead` three callbacks: one factors a supernode, one applies updates to it
 * early, and one turns its finished panels into their final form. The callbacks share `emit`, and
 * the two numeric ones also share the pools and a mark per supernode. Arenas, permutations and
 * counts move into the result only after the whole run has succeeded.
 */
#include "numeric/lu/left_looking.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "numeric/ldlt/update_route.hpp"
#include "numeric/lu/node_kernel.hpp"
#include "numeric/supernodal/forest.hpp"
#include "symbolic/supernode/supernodes.hpp"

namespace tovek::numeric::lu {

namespace {

/// (ncols, entries after the supernode's own) of every supernode's list in `ptr`.
Vec<std::pair<std::uint64_t, std::uint64_t>> panel_sizes(
    std::span<const symbolic::supernode::Supernode> sns, std::span<const std::uint64_t> ptr) {
    Vec<std::pair<std::uint64_t, std::uint64_t>> sizes(sns.size());
    for (std::size_t s = 0; s < sns.size(); ++s) {
        const std::uint64_t c = sns[s].ncols;
        const std::uint64_t len = ptr[s + 1] - ptr[s];
        // The subtraction below is unsigned, so a list shorter than c would wrap to a huge row
        // count.
        TOVEK_CHECK(len >= c, "a supernode's list begins with its own columns");
        // A list of 8 entries with c = 3 gives {3, 5}; a supernode without columns gets no rows
        // whatever its list holds.
        sizes[s] = {c, c == 0 ? 0 : len - c};
    }
    return sizes;
}

}  // namespace

template <Scalar T>
Result<LuNumeric<T>> factor_lu_left_looking(
    const supernodal::SupernodalAnalysis& analysis, const supernodal::LlSchedule& schedule,
    const LuStructure& structure, const supernodal::InputProgram& input, std::span<const T> values,
    std::span<const double> row_scale, std::span<const double> col_scale, PivotFloor floor,
    std::optional<double> drop_tol, const KernelContext& kernel,
    std::optional<LuStorage<T>> storage, LuPools<T>& pools) {
    TOVEK_CHECK(analysis.body() != nullptr, "the LU driver runs on a non-empty analysis");
    const symbolic::SymbolicFactorization& sym = analysis.body()->symbolic;
    const std::span<const symbolic::supernode::Supernode> sns(sym.supernodes);
    const std::uint64_t n = analysis.n();
    const std::size_t n_sn = sns.size();
    // List s runs from ptr[s] to ptr[s + 1], hence one more offset than there are supernodes.
    TOVEK_CHECK(structure.l_ptr.size() == n_sn + 1 && structure.u_ptr.size() == n_sn + 1,
                "the exact structure belongs to the analysis");

    supernodal::RefcountOffsets ro = supernodal::emit_refcount_offsets(sns, schedule);
    // Read before `storage` is emptied, because both arenas still need to know whether the buffers
    // came from the caller.
    const bool keep = storage.has_value();
    LuStorage<T> buffers = keep ? std::move(*storage) : LuStorage<T>{};
    storage.reset();
    const auto l_sizes = panel_sizes(sns, structure.l_ptr);
    const auto u_sizes = panel_sizes(sns, structure.u_ptr);
    auto l_arena = supernodal::PanelArena<T>::new_in(std::move(buffers.first), l_sizes, keep);
    auto u_arena = supernodal::PanelArena<T>::new_in(std::move(buffers.second), u_sizes, keep);
    // The arenas are moved in here, so from now on they are reached only through `emit`.
    LlEmit<T> emit(n, ro.refcount, std::move(ro.offsets), std::move(l_arena), std::move(u_arena));
    PivotCounters counters;

    // The supernodes at the top of the tree take the updates of their finished sources while
    // their last children still run; `marks` says what those stages did.
    const Vec<std::uint8_t> top = ldlt::top_of_tree(sns, schedule);
    Vec<AheadMark> marks(n_sn);
    auto node = [&](std::size_t s) -> Result<void> {
        return lu_ll_factor_node<T>(s, sym, input, values, schedule, structure, floor, pools, emit,
                                    counters, kernel, marks[s]);
    };
    auto ahead = [&](std::size_t s, std::uint64_t from, std::uint64_t to) {
        return lu_ll_update_ahead<T>(s, sym, input, values, schedule, structure, pools, emit,
                                     kernel, from, to, marks[s]);
    };
    auto finish = [&](std::size_t s) {
        const std::uint64_t c = sns[s].ncols;
        // Without columns there is no panel to finish, and the supernode's slots stay as `emit`
        // set them up.
        if (c == 0) return;
        const auto l_list = structure.l_list(s);
        const auto u_list = structure.u_list(s);
        const std::size_t L = l_list.size(), U = u_list.size();
        const T* lp = emit.l_arena.panel(s);
        T* up = emit.u_arena.panel(s);
        // U's diagonal block, the plain transpose of the L panel's upper triangle, in square
        // blocks so that the columns read and the rows written stay in cache.
        constexpr std::size_t block = 32;
        // Both panels are column-major, with L and U as their leading dimensions. With L = 5 and U
        // = 4, entry (1, 2) goes from lp[11] to up[6]. Starting j at max(j0, i) skips what lies
        // below the diagonal, where the L panel holds its own entries, while the diagonal itself
        // is copied.
        for (std::size_t i0 = 0; i0 < c; i0 += block) {
            const std::size_t i1 = std::min<std::size_t>(i0 + block, c);
            for (std::size_t j0 = i0; j0 < c; j0 += block) {
                const std::size_t j1 = std::min<std::size_t>(j0 + block, c);
                for (std::size_t i = i0; i < i1; ++i)
                    for (std::size_t j = std::max(j0, i); j < j1; ++j)
                        up[j + i * U] = lp[i + j * L];
            }
        }
        // The first c entries are the supernode's own and are skipped. The rows after them are
        // eliminated by later supernodes, so their pivot positions must be known before this
        // callback runs for s. Positions are narrowed to 32 bits and have to fit.
        std::uint32_t* l_rows = emit.l_arena.rows(s);
        for (std::size_t i = 0; i + c < L; ++i)
            l_rows[i] = static_cast<std::uint32_t>(emit.row_pos[l_list[c + i]]);
        std::uint32_t* u_rows = emit.u_arena.rows(s);
        for (std::size_t k = 0; k + c < U; ++k)
            u_rows[k] = static_cast<std::uint32_t>(emit.col_pos[u_list[c + k]]);
        // Slots are closed last, once the U block has been copied out of the L panel and both row
        // lists are written.
        emit.l_slots[s] = emit.l_arena.finish_slot(s, c, std::nullopt, drop_tol);
        emit.u_slots[s] = emit.u_arena.finish_slot(s, c, std::nullopt, drop_tol);
    };
    const Result<void> run =
        supernodal::ll_forest_ahead(sns, schedule, emit.readers(), std::move(node),
                                    std::move(finish), std::span<const std::uint8_t>(top), ahead);
    // A failed run returns its error here, before any part of the result is built.
    if (!run) return fail(run.error());

    Vec<std::uint8_t> keep_sn(n_sn);
    // Supernodes without columns are left out, so parents are numbered among the kept ones,
    // matching the panels in the factors.
    for (std::size_t s = 0; s < n_sn; ++s) keep_sn[s] = sns[s].ncols != 0;
    LuNumeric<T> out;
    out.parents = symbolic::supernode::supernode_parents(sns, keep_sn);
    // Finishing consumes each arena and also yields its count of stored zeros; the two counts are
    // summed below for `factor_nnz` to subtract.
    auto [l, l_zeros] = std::move(emit.l_arena).finish(n, sns, emit.l_slots);
    auto [u, u_zeros] = std::move(emit.u_arena).finish(n, sns, emit.u_slots);
    out.l = std::move(l);
    out.u = std::move(u);
    out.col_perm = std::move(emit.col_perm);
    out.row_perm = std::move(emit.row_perm);
    // The scales arrive as views, so they are copied to let the result outlive the caller's
    // arrays.
    out.row_scale.assign(row_scale.begin(), row_scale.end());
    out.col_scale.assign(col_scale.begin(), col_scale.end());
    // The counters are read only after the forest run has returned, when the node jobs no longer
    // add to them.
    out.n_perturbed = counters.lifted.load();
    out.n_zero_pivots = counters.zero.load();
    out.n_restricted = counters.restricted.load();
    out.stored_zeros = l_zeros + u_zeros;
    return out;
}

#define TOVEK_INSTANTIATE(T)                                                                  \
    template Result<LuNumeric<T>> factor_lu_left_looking<T>(                                  \
        const supernodal::SupernodalAnalysis&, const supernodal::LlSchedule&, const LuStructure&, \
        const supernodal::InputProgram&, std::span<const T>, std::span<const double>,         \
        std::span<const double>, PivotFloor, std::optional<double>, const KernelContext&,     \
        std::optional<LuStorage<T>>, LuPools<T>&);
// The template body lives in this source file, so each scalar type has to be instantiated here for
// other files to link against it.
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::lu
