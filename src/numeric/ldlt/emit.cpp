/*
 * Turns one assembled supernode front into finished pivots in the record shared by the whole
 * factorization. `ll_cdiv_emit` borrows a scratch record, lets the column division fill it with D
 * and the local row order, and hands it to `emit_node_pivots`, which translates local pivots into
 * final positions. The restricted pivots are counted last, from the factored front and the same
 * scratch.
 */
#include "numeric/ldlt/emit.hpp"

#include <complex>
#include <optional>

#include "error.hpp"
#include "numeric/ldlt/bunch_kaufman.hpp"

namespace tovek::numeric::ldlt {

template <Scalar T>
void emit_node_pivots(std::size_t node, std::span<const std::uint32_t> rows,
                      std::span<const std::size_t> analysis_perm, const BkScratch<T>& s,
                      std::size_t lifted, LlEmitLdlt<T>& emit,
                      std::atomic<std::size_t>& perturbed) {
    const std::size_t ncol = s.diag.size();
    TOVEK_ASSERT(rows.size() >= ncol && s.local_perm.size() >= ncol, "the node's row list");
    // Relaxed order is enough for this and the counters below: they are plain sums, and no other
    // data is published through them.
    if (lifted > 0) perturbed.fetch_add(lifted, std::memory_order_relaxed);
    const std::size_t off = emit.first_position[node];
    // Steps by whole blocks. With off = 10 and flags {0, 1, 0}, v = 0 fills position 10, then v =
    // 1 fills 11 and 12 and the loop ends at v = 3.
    for (std::size_t v = 0; v < ncol;) {
        const std::size_t j = rows[s.local_perm[v]];
        emit.position_of[j] = off + v;
        emit.perm[off + v] = analysis_perm[j];
        emit.diag[off + v] = s.diag[v];
        if (!s.two_by_two[v]) {
            v += 1;
            continue;
        }
        // A block's flag must never sit on the last local pivot, because its second half is read
        // at v + 1.
        const std::size_t j2 = rows[s.local_perm[v + 1]];
        emit.position_of[j2] = off + v + 1;
        emit.perm[off + v + 1] = analysis_perm[j2];
        emit.diag[off + v + 1] = s.diag[v + 1];
        emit.offdiag[off + v] = s.offdiag[v];
        emit.two_by_two[off + v] = 1;
        v += 2;
    }
    const Inertia in = count_inertia<T>(s.diag, s.offdiag, s.two_by_two);
    emit.n_pos.fetch_add(in.positive, std::memory_order_relaxed);
    emit.n_neg.fetch_add(in.negative, std::memory_order_relaxed);
    emit.n_zero.fetch_add(in.zero, std::memory_order_relaxed);
}

template <Scalar T>
Result<void> ll_cdiv_emit(std::size_t node, std::size_t ncol, std::span<const std::uint32_t> rows,
                          std::span<const std::size_t> analysis_perm, BkPools<T>& pools,
                          LlEmitLdlt<T>& emit, std::optional<double> static_floor,
                          std::atomic<std::size_t>& perturbed, const numeric::KernelContext& ctx,
                          std::span<T> front) {
    // Stays borrowed until return, since both the publication and the restricted count read D from
    // it.
    auto scratch = pools.scratch_pool.take();
    const auto lifted =
        ll_cdiv_panels<T>(front, rows.size(), ncol, static_floor, ctx.kernels, *scratch, pools,
                          ctx.interrupt);
    if (!lifted) return fail(lifted.error());
    emit_node_pivots<T>(node, rows, analysis_perm, *scratch, *lifted, emit, perturbed);
    // Takes D from the scratch, whose local pivot order matches the front's columns.
    const std::size_t restricted =
        count_restricted<T>(front, rows.size(), scratch->diag, scratch->offdiag,
                            scratch->two_by_two, bk_alpha);
    if (restricted > 0) emit.n_restricted.fetch_add(restricted, std::memory_order_relaxed);
    return {};
}

// The template bodies live in this source file, so other translation units link against these
// instantiations.
#define TOVEK_INSTANTIATE(T)                                                             \
    template void emit_node_pivots<T>(std::size_t, std::span<const std::uint32_t>,       \
        std::span<const std::size_t>, const BkScratch<T>&, std::size_t, LlEmitLdlt<T>&,  \
        std::atomic<std::size_t>&);                                                      \
    template Result<void> ll_cdiv_emit<T>(std::size_t, std::size_t,                      \
        std::span<const std::uint32_t>, std::span<const std::size_t>, BkPools<T>&,       \
        LlEmitLdlt<T>&, std::optional<double>, std::atomic<std::size_t>&,                \
        const numeric::KernelContext&, std::span<T>);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
