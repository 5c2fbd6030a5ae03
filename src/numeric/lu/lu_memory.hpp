#pragma once
// Memory of the supernodal LU path predicted from the analysis alone: the per-node scratch of
// the node kernel (`lu_node_scratch`), from which `LuSymbolic::memory_plan` and
// `LuSymbolic::estimate_memory` (declared with the analysis) add up a factorization.
//
// Notation for an analysis of order n with nnz stored entries and N supernodes; s_T the size
// of one scalar (4, 8, 8, 16 for float32, float64, complex64, complex128); per supernode j its
// column count c_j, L list length L_j and U list length U_j in `LuStructure`, l_j = L_j − c_j,
// u_j = U_j − c_j; E = sum c_j (2 c_j + l_j + u_j) the stored factor entries (L panels
// L_j × c_j and U panels c_j × U_j); SL = sum l_j, SU = sum u_j, R = sum L_j.
//
// The plan for T, `settings` (threads = `resolved_threads()`) and nrhs:
//   analysis_bytes        = heap_bytes(), with the schedule built
//   analysis_growth_bytes = G = 16 n + 12 nnz + 16 until the input program is built, else 0
//   factor_bytes          = s_T (E + n) + 32 n + 8 N + PL + PU
//   factor_peak_bytes     = max(G + max(F, M), Q) + 512 KiB, where Q = 28 nnz + 48 n (0 once
//                           the input program is built) and
//                           F = factor_bytes + 48 N + 4 (SL + SU) + max(BL, BU),
//                           M = 144 N + 48 n + s_T (nnz + E) + 8 R + 4 (SL + SU) + W1 + peak + pool
//   solve_bytes           = s_T nrhs (2 n + max(WL, WU))
//   kept_bytes            = W2 + pool
// with (PL, BL, WL) and (PU, BU, WU) the `layout_size` of the L plan (rows below) and of the
// U plan (columns right) for all cores, (W1, W2) = `worker_bytes<T>`(n, 2, threads, the
// (plane_entries, plane_buffers) of every node), pool = `pooled_bytes`(3, threads, largest
// node_bytes) and peak = `concurrent_peak` of the node_bytes over the supernode tree.
// Every sum and product saturates at 2^64 − 1: the worker count may be that large.

#include <cstdint>

#include "dense/kernel_settings.hpp"
#include "numeric/ldlt/node_scratch.hpp"
#include "numeric/lu/lu_structure.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "scalar.hpp"
#include "symbolic/symbolic_factorization.hpp"

namespace tovek::numeric::lu {

/// The node scratch record shared with the L D L^T kernels: (node_bytes, plane_entries,
/// plane_buffers).
using NodeScratch = ldlt::NodeScratch;

/// The scratch one worker needs to factor supernode t, replayed from sizes alone along the
/// decisions of the node kernel, so that the numeric factorization and this prediction agree.
///
/// With c the node's column count, f its first column, L_t, U_t its list lengths (u_t = U_t − c
/// columns right) and pw = `panel_width(lu_panel_nb, c)` the panel width, the update plan is
/// the one the node builds: `CmodPlan` over the schedule's sources on the LU structure in LU
/// mode, with its spans, `tile`, `parallel` and `split`. Per span the source has c_s columns,
/// l_s rows below and u_s columns right.
///
/// Serial route (`split` false): spans are applied one at a time into two reused buffers.
/// With Lneed = (u_hi − u_lo)(l_s − l_lo) and Uneed = (u_s − u_hi)(l_hi − l_lo), a span whose
/// (Lneed + Uneed) c_s reaches `scalar_gate` grows the L buffer to Lneed (when l_s ≠ l_lo and
/// u_hi ≠ u_lo) and the U buffer to Uneed (when l_hi ≠ l_lo and u_s ≠ u_hi), as `grown` does;
/// smaller spans run as scalar loops. entries = LC + pw + UC.
///
/// Tiled route (`split` true): L tiles of `tile` columns (nL = ceil(c / tile)), each task with
/// one buffer grown over the spans to k (l_s − l_lo), k the span's U columns in the tile; U
/// tiles of ut = `cmod_tile(u_t)` columns of t's U list (nU = ceil(u_t / ut)), each buffer grown
/// to k (l_hi − l_lo), k the source's columns right of t in the tile's column range.
/// entries = max(Lmax × min(TW, nL), Umax × min(TW, nU)) + pw, TW = max(threads, 1).
///
/// node_bytes = entries × sizeof(T). For complex T, `plane_entries` is the largest
/// `split_plane_entries` of the node's products (the panel steps' two trailing products per
/// panel, parallel from `par_cdiv` when c² L_t reaches `fork_min_flops`; the serial route's
/// products, parallel from `par_gemm` when the plan is parallel; every tile product serial),
/// and `plane_buffers` is min(TW, max(nL, nU)) when a tile product sets the maximum, else 1.
/// Real T: (node_bytes, 0, 1). Pure arithmetic that saturates; the plan's span vector is
/// recycled, nothing else is allocated.
template <Scalar T>
[[nodiscard]] NodeScratch lu_node_scratch(std::uint64_t t,
                                            const symbolic::SymbolicFactorization& symbolic,
                                            const supernodal::LlSchedule& schedule,
                                            const LuStructure& structure,
                                            const dense::KernelSettings& kernels,
                                            std::uint64_t threads);

#define TOVEK_LU_EXTERN(T)                                                                    \
    extern template NodeScratch lu_node_scratch<T>(                                           \
        std::uint64_t, const symbolic::SymbolicFactorization&, const supernodal::LlSchedule&, \
        const LuStructure&, const dense::KernelSettings&, std::uint64_t);
TOVEK_FOR_EACH_SCALAR(TOVEK_LU_EXTERN)
#undef TOVEK_LU_EXTERN

}  // namespace tovek::numeric::lu
