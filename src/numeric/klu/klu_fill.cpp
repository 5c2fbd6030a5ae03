// Symbolic fill and buffer capacities of a KLU analysis.
//
// The fill is the structure of a left-looking LU of every diagonal block in which each column's
// diagonal entry is the pivot: column k of U holds the rows reached from column k's pattern
// through the L columns before it, column k of L the reached rows below k. It is counted with
// one depth-first reach per column over the symbolic L built so far (no pruning), which also
// gives each column's replay level and each block's replay work exactly as the replay plan
// counts them on a real factor.
//
// The capacities simulate the factorization's growable buffers: reserving room for `need` on
// capacity c leaves c when need <= c and gives max(2c, need) otherwise; single pushes grow a full
// array to max(2c, 4). These are the figures of the memory model, not of this library's vectors.

#include <algorithm>
#include <cstdint>
#include <span>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/klu/klu_fill.hpp"
#include "numeric/klu/klu_replay.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "parallel/frame.hpp"
#include "parallel/maps.hpp"

namespace tovek::numeric::klu {

namespace {

std::size_t reserved(std::size_t c, std::size_t need) {
    return need <= c ? c : std::max(2 * c, need);
}

std::size_t pushed_to(std::size_t c, std::size_t need) {
    while (c < need) c = std::max<std::size_t>(2 * c, 4);
    return c;
}

}  // namespace

void BlockCaps::fill(std::size_t size, std::size_t nnz, std::size_t nl, std::size_t nu,
                     std::size_t nf) {
    // A one-column block resets its record with nothing reserved.
    const std::size_t a = size == 1 ? 0 : nnz;
    pinv = reserved(pinv, size);
    l_entries = pushed_to(reserved(l_entries, 4 * a), nl);
    u_entries = pushed_to(reserved(u_entries, 2 * a), nu);
    f_entries = pushed_to(f_entries, nf);
    diag = reserved(diag, size);
    slot_pairs = pushed_to(reserved(slot_pairs, a), nnz - nf);
    lp = pushed_to(lp, size + 1);
    up = pushed_to(up, size + 1);
    fp = pushed_to(fp, size + 1);
}

namespace {

// The symbolic fill of one block, and what the capacity model needs of it.
struct BlockFill {
    BlockWork work;
    std::size_t l_nnz = 0;
    std::size_t u_nnz = 0;
    std::size_t f_nnz = 0;
    std::size_t flops = 0;
};

// The working arrays of the reach, indexed by local position (position − block start) or by
// depth: one set per run of blocks, grown to the largest block met and reused. Mark values are
// global column numbers plus one, distinct for every column ever processed, so the marks need
// no reset between blocks.
struct FillScratch {
    Vec<std::uint32_t> mark, level, stack, reached;
    Vec<std::size_t> cursor, lp;
    Vec<std::uint32_t> li;

    void grow(std::size_t m) {
        if (mark.size() < m) {
            mark.resize(m, 0);
            level.resize(m, 0);
            stack.resize(m, 0);
            cursor.resize(m, 0);
        }
    }
};

// The symbolic left-looking LU of block [f, e) with diagonal pivots and no pruning. Reads only
// the block's columns of the permuted pattern.
BlockFill fill_block(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                     std::size_t f, std::size_t e, FillScratch& sc) {
    BlockFill out;
    const std::size_t m = e - f;
    sc.grow(m);
    std::uint32_t* mark = sc.mark.data();
    std::uint32_t* level = sc.level.data();
    std::uint32_t* stack = sc.stack.data();
    std::size_t* cursor = sc.cursor.data();
    Vec<std::size_t>& lp = sc.lp;
    Vec<std::uint32_t>& li = sc.li;
    Vec<std::uint32_t>& reached = sc.reached;
    lp.assign(1, 0);
    li.clear();
    std::size_t work = 0;
    std::size_t levels = 1;

    for (std::size_t k = f; k < e; ++k) {
        const auto e_mark = static_cast<std::uint32_t>(k + 1);
        const auto kl = static_cast<std::uint32_t>(k - f);
        work += 32;
        std::uint32_t w = 0;
        reached.clear();
        for (std::size_t p = col_ptr[k]; p < col_ptr[k + 1]; ++p) {
            const std::size_t i = row_idx[p];
            TOVEK_CHECK(i < e, "the analysis is block upper triangular");
            if (i < f) {
                ++out.f_nnz;  // off-block: F only, no reach
                continue;
            }
            const auto il = static_cast<std::uint32_t>(i - f);
            if (mark[il] == e_mark) continue;
            mark[il] = e_mark;
            if (il >= kl) {
                reached.push_back(il);
                continue;
            }
            // Depth-first search from i through the symbolic L: a node is finished, and is one
            // U entry of column k, when its L column has no unvisited row left.
            std::size_t depth = 0;
            stack[0] = il;
            cursor[0] = lp[il];
            for (;;) {
                const std::uint32_t j = stack[depth];
                bool descended = false;
                while (cursor[depth] < lp[j + 1]) {
                    const std::uint32_t r = li[cursor[depth]++];
                    if (mark[r] == e_mark) continue;
                    mark[r] = e_mark;
                    if (r >= kl) {
                        reached.push_back(r);
                        continue;
                    }
                    ++depth;
                    stack[depth] = r;
                    cursor[depth] = lp[r];
                    descended = true;
                    break;
                }
                if (descended) continue;
                // U(j, k): its replay multiplies L(:, j) into column k.
                const std::size_t lj = lp[j + 1] - lp[j];
                ++out.u_nnz;
                work += lj;
                out.flops += 2 * lj;
                w = std::max(w, level[j] + 1);
                if (depth == 0) break;
                --depth;
            }
        }
        // L(:, k) = the reached rows below the diagonal, one division each.
        for (const std::uint32_t r : reached) {
            if (r != kl) li.push_back(r);
        }
        const std::size_t lk = li.size() - lp.back();
        lp.push_back(li.size());
        out.l_nnz += lk;
        out.flops += lk;
        level[kl] = w;
        levels = std::max<std::size_t>(levels, std::size_t{w} + 1);
    }
    out.work = {work, levels};
    return out;
}

}  // namespace

KluFill KluSymbolic::symbolic_fill_uncached() const {
    KluFill fill;
    const std::size_t nblocks = n_blocks();

    // The blocks are independent (each reads only its own columns, and every figure is an
    // integer count), so they are computed in runs of consecutive blocks of about equal entry
    // counts on the current pool and then added up in block order: the same figures on any
    // number of workers.
    Vec<std::size_t> starts{0};
    {
        const std::size_t target = std::max<std::size_t>(
            16384, nnz / (8 * std::max<std::size_t>(1, parallel::threads())));
        std::size_t acc = 0;
        for (std::size_t b = 0; b < nblocks; ++b) {
            acc += col_ptr[block_ptr[b + 1]] - col_ptr[block_ptr[b]] + 1;
            if (acc >= target) {
                starts.push_back(b + 1);
                acc = 0;
            }
        }
        if (starts.back() != nblocks) starts.push_back(nblocks);
    }
    const std::span<const std::size_t> cp = col_ptr;
    const std::span<const std::size_t> ri = row_idx;
    const Vec<Vec<BlockFill>> runs = parallel::map_init(
        starts.size() - 1, [] { return FillScratch{}; },
        [&](FillScratch& sc, std::size_t r) {
            Vec<BlockFill> out;
            out.reserve(starts[r + 1] - starts[r]);
            for (std::size_t b = starts[r]; b < starts[r + 1]; ++b)
                out.push_back(fill_block(cp, ri, block_ptr[b], block_ptr[b + 1], sc));
            return out;
        });

    fill.blocks.reserve(nblocks);
    BlockCaps running;
    // Whole-factor capacities of the serial assembly: reserved up front, grown per block.
    std::size_t cl = 4 * nnz;
    std::size_t cu = 2 * nnz;
    std::size_t cf = nnz / 4;

    std::size_t b = 0;
    for (const Vec<BlockFill>& run : runs) {
        for (const BlockFill& bf : run) {
            const std::size_t f = block_ptr[b];
            const std::size_t e = block_ptr[b + 1];
            ++b;
            fill.blocks.push_back(bf.work);
            fill.l_nnz += bf.l_nnz;
            fill.u_nnz += bf.u_nnz;
            fill.f_nnz += bf.f_nnz;
            fill.flops += bf.flops;

            const std::size_t size = e - f;
            const std::size_t nnz_b = col_ptr[e] - col_ptr[f];
            running.fill(size, nnz_b, bf.l_nnz, bf.u_nnz, bf.f_nnz);
            BlockCaps fresh;
            fresh.fill(size, nnz_b, bf.l_nnz, bf.u_nnz, bf.f_nnz);
            fill.parallel_values += fresh.value_slots();
            fill.parallel_index_bytes += fresh.index_bytes();

            cl = reserved(cl, fill.l_nnz);
            cu = reserved(cu, fill.u_nnz);
            cf = reserved(cf, fill.f_nnz);
        }
    }

    if (nblocks == 1) {
        // The one block's buffers become the factor's arrays; only F and the slot map stay behind.
        fill.factor_values = running.l_entries + running.u_entries + running.diag;
        fill.factor_index_bytes = 4 * (running.l_entries + running.u_entries) +
                                  8 * (running.lp + running.up) + 8 * (n + 1);
        fill.serial_values = running.f_entries;
        fill.serial_index_bytes =
            8 * (running.f_entries + running.slot_pairs + running.fp) + 4 * running.pinv;
    } else {
        fill.factor_values = cl + cu + cf + n;
        fill.factor_index_bytes = 24 * (n + 1) + 4 * (cl + cu + cf);
        fill.serial_values = running.value_slots();
        fill.serial_index_bytes = running.index_bytes();
    }
    return fill;
}

const KluFill& KluSymbolic::symbolic_fill() const {
    const KluFill& fill = fill_->slot.get_or_init([this] { return symbolic_fill_uncached(); });
    fill_->ready.store(true, std::memory_order_release);
    return fill;
}

std::size_t KluSymbolic::symbolic_factor_nnz() const {
    const KluFill& fill = symbolic_fill();
    return n + fill.l_nnz + fill.u_nnz + fill.f_nnz;
}

// Byte figures, with S the bytes of one value:
//   exact  = (L + U + F + n)·S + 4(L + U + F) + 24n + 24  (a factor allocated to size)
//   factor = stored + replay lists + 56 per record slot + 8·nnz + 32n + 8(nblocks + 1)
//            + 16·nblocks
//   peak   = the factor's arrays while they are built, the transient maps (16n + 8nnz), the
//            scratch of every worker ((40 + S) per row of the largest block) and the block
//            buffers of the path taken.
template <Scalar T>
MemoryPlan KluSymbolic::memory_plan(const KluSettings& settings, std::size_t nrhs) const {
    const KluFill& fill = symbolic_fill();
    const std::uint64_t s = sizeof(T);
    const std::uint64_t entries = fill.l_nnz + fill.u_nnz + fill.f_nnz;
    const std::uint64_t m = max_block_size();
    const std::uint64_t nblocks = n_blocks();
    const std::uint64_t exact = (entries + n) * s + 4 * entries + 24 * n + 24;

    const bool gate = parallel_blocks(settings);
    const std::uint64_t threads = gate ? parallel::threads() : 1;
    const std::uint64_t stored =
        gate ? exact : fill.factor_values * s + fill.factor_index_bytes;

    // Replay records as the factorization would plan them on the predicted structure.
    const bool forced = settings.parallel == KluParallel::On;
    std::uint64_t records = 0;
    std::uint64_t lists = 0;
    for (std::size_t b = 0; b < fill.blocks.size(); ++b) {
        const std::uint64_t size = block_ptr[b + 1] - block_ptr[b];
        const BlockWork& bw = fill.blocks[b];
        const ReplayMode mode = replay_choice(size, bw.levels, bw.work, forced, settings);
        if (mode == ReplayMode::Serial) continue;
        ++records;
        if (mode == ReplayMode::Levels) lists += 4 * (size + bw.levels) + 4;
    }
    const std::uint64_t factor_bytes = stored + lists + 56 * tovek::pushed(records) + 8 * nnz +
                                       32 * n + 8 * (nblocks + 1) + 16 * nblocks;

    const std::uint64_t working =
        gate ? add_sat(exact + 16 * n + 8 * nnz + fill.parallel_index_bytes +
                           s * fill.parallel_values + 64 * nblocks,
                       mul_sat((40 + s) * m, threads))
             : stored + 16 * n + 8 * nnz + (40 + s) * m + fill.serial_index_bytes +
                   s * fill.serial_values;

    const auto capacity_words = perm_r.capacity() + perm_c.capacity() + block_ptr.capacity() +
                                col_ptr.capacity() + row_idx.capacity();
    MemoryPlan plan;
    plan.threads = threads;
    plan.nrhs = nrhs;
    plan.analysis_bytes = 8 * capacity_words;
    plan.analysis_growth_bytes = 0;
    plan.factor_bytes = factor_bytes;
    plan.factor_peak_bytes = add_sat(std::max(working, factor_bytes + 8 * n), 524288);
    plan.solve_bytes = mul_sat(2 * s * n, nrhs);
    plan.kept_bytes = 0;
    return plan;
}

template <Scalar T>
MemoryEstimate KluSymbolic::estimate_memory() const {
    const KluFill& fill = symbolic_fill();
    const MemoryPlan plan = memory_plan<T>(KluSettings{}, 1);
    MemoryEstimate est;
    est.value_bytes = sizeof(T);
    est.factor_nnz = n + fill.l_nnz + fill.u_nnz + fill.f_nnz;
    est.factor_bytes = plan.factor_bytes;
    est.transient_peak_bytes = plan.peak_bytes();
    est.factor_flops = fill.flops;
    est.critical_path_flops = fill.flops;
    est.max_level_width = 1;
    return est;
}

#define TOVEK_INSTANTIATE(T)                                                                 \
    template MemoryPlan KluSymbolic::memory_plan<T>(const KluSettings&, std::size_t) const;  \
    template MemoryEstimate KluSymbolic::estimate_memory<T>() const;
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::klu
