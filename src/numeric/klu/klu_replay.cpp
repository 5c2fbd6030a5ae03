// Replay plan of a KLU factor, the structural gate of the block-parallel factorization, and the
// epoch-stamped done flags.
//
// The planner visits each block's columns in increasing position. Because every U entry of a
// column names an earlier column of the same block, that column's level is already final when it
// is read, so one pass gives every level and the block's work.

#include "numeric/klu/klu_replay.hpp"

#include <algorithm>
#include <utility>

#include "error.hpp"
#include "numeric/klu/klu_symbolic.hpp"

namespace tovek::numeric::klu {

bool KluSymbolic::parallel_blocks(const KluSettings& settings) const noexcept {
    const std::size_t nblocks = n_blocks();
    switch (settings.parallel) {
        case KluParallel::On:
            return nblocks >= 2;
        case KluParallel::Off:
            return false;
        case KluParallel::Auto:
            break;
    }
    if (nnz < settings.par_min_nnz || nblocks == 0) return false;
    // A block larger than half the matrix leaves too little to run beside it; exactly half passes.
    if (2 * max_block_size() > n) return false;
    return nblocks >= 2;
}

ReplayMode replay_choice(std::size_t size, std::size_t levels, std::size_t work, bool forced,
                         const KluSettings& settings) noexcept {
    bool go = forced;
    if (!forced && work >= settings.par_min_work) {
        // A comparison that does not hold, a NaN ratio included, counts as below the ratio.
        go = static_cast<double>(size) / static_cast<double>(levels) >= settings.par_min_ratio;
    }
    if (!go || levels < 2 || settings.parallel == KluParallel::Off) return ReplayMode::Serial;
    return work / std::max<std::size_t>(size, 1) >= 512 ? ReplayMode::Dependency
                                                         : ReplayMode::Levels;
}

Replay Replay::levels(std::uint32_t first, std::span<const std::uint32_t> level,
                      std::size_t size, std::size_t levels) {
    TOVEK_ASSERT(level.size() >= size, "a block has one level per column");
    // Counting sort: level_ptr[l + 1] counts level l, then the prefix sums give the offsets.
    Levels out;
    out.level_ptr.assign(levels + 1, 0);
    for (std::size_t i = 0; i < size; ++i) {
        TOVEK_ASSERT(level[i] < levels, "a column level lies below the level count");
        ++out.level_ptr[level[i] + 1];
    }
    for (std::size_t l = 0; l < levels; ++l) out.level_ptr[l + 1] += out.level_ptr[l];
    Vec<std::uint32_t> cursor(out.level_ptr.begin(), out.level_ptr.end());
    out.order.assign(size, 0);
    for (std::size_t i = 0; i < size; ++i) {
        out.order[cursor[level[i]]++] = first + static_cast<std::uint32_t>(i);
    }
    return Replay{std::move(out)};
}

ReplayPlan compute_replay_plan(std::span<const std::size_t> block_ptr,
                               std::span<const std::size_t> l_colptr,
                               std::span<const std::size_t> u_colptr,
                               std::span<const std::uint32_t> u_rows, bool forced,
                               const KluSettings& settings) {
    ReplayPlan plan;
    const std::size_t nblocks = block_ptr.empty() ? 0 : block_ptr.size() - 1;
    std::size_t sum = 0;
    std::size_t max = 0;
    Vec<std::uint32_t> level;  // one array for every block, grown to the largest seen
    for (std::size_t b = 0; b < nblocks; ++b) {
        const std::size_t f = block_ptr[b];
        const std::size_t e = block_ptr[b + 1];
        const std::size_t s = e - f;
        if (level.size() < s) level.resize(s);
        std::fill_n(level.begin(), s, 0u);

        // work = 32·s + Σ_{U(j,k)} |L(:, j)|; level[k] = max_j level[j] + 1 over U(j, k).
        std::size_t work = 32 * s;
        std::size_t levels = 1;
        for (std::size_t k = f; k < e; ++k) {
            std::uint32_t w = 0;
            for (std::size_t p = u_colptr[k]; p < u_colptr[k + 1]; ++p) {
                const std::size_t j = u_rows[p];
                TOVEK_CHECK(j >= f && j < k, "a U entry names an earlier column of its block");
                w = std::max(w, level[j - f] + 1);
                work += l_colptr[j + 1] - l_colptr[j];
            }
            level[k - f] = w;
            levels = std::max<std::size_t>(levels, std::size_t{w} + 1);
        }
        sum += work;
        max = std::max(max, work);

        switch (replay_choice(s, levels, work, forced, settings)) {
            case ReplayMode::Dependency: {
                // The level lists' order is the claim order; the level offsets are not kept.
                Replay lists = Replay::levels(static_cast<std::uint32_t>(f), level, s, levels);
                auto& order = std::get<Replay::Levels>(lists.kind).order;
                plan.records.push_back({b, Replay{Replay::Dependency{std::move(order)}}});
                break;
            }
            case ReplayMode::Levels:
                plan.records.push_back(
                    {b, Replay::levels(static_cast<std::uint32_t>(f), level, s, levels)});
                break;
            case ReplayMode::Serial:
                break;
        }
    }
    // Blocks side by side pay only when the total work is several times the largest block's;
    // a NaN ratio makes the comparison fail.
    plan.across_blocks =
        static_cast<double>(sum) >= settings.par_min_ratio * static_cast<double>(max) &&
        (forced || sum >= settings.par_min_work);
    plan.work = sum;
    return plan;
}

void Ready::next(std::size_t n) {
    ++epoch;
    if (epoch > largest_epoch) {
        // The counter wrapped: old flags could now equal a new epoch, so forget them.
        flags.clear();
        epoch = 1;
    }
    flags.resize(n, 0);
}

std::size_t Ready::begin_call(std::size_t threads) const noexcept {
    threads = std::max<std::size_t>(threads, 1);
    if (width == 0 || width >= threads) return threads;
    if (clean < wait) return width;
    return std::min<std::size_t>(std::max(back, width + 1), threads);
}

void Ready::end_call(std::size_t workers, bool stalled, bool brief, std::size_t late,
                     bool lost) noexcept {
    const auto w = static_cast<std::uint32_t>(std::min<std::size_t>(workers, 1u << 16));
    const bool probe = width != 0 && w > width;
    if (probe) back = 0;
    if (stalled) {
        if (probe && brief) wait = std::min(2 * wait, wait_most);
        if (!probe) {
            back = w;
            // Without a count of late workers: half of them, or serial for a brief replay.
            const std::uint32_t unknown = brief ? 1 : std::max<std::uint32_t>(w / 2, 1);
            std::uint32_t next = unknown;
            if (late > 0) {
                // A brief replay with most of its workers late goes serial, as with none known.
                const bool most = late >= w || (brief && 2 * late > w);
                next = most ? 1 : w - static_cast<std::uint32_t>(late);
                if (lost) next = std::min(next, unknown);
            }
            width = next;
        }
        clean = 0;
        return;
    }
    if (width == 0) return;  // no stall yet: every worker of the pool
    if (probe) {
        width = w;
        clean = 0;
        wait = probe_after;
        return;
    }
    if (clean < wait) ++clean;
}

bool brief_replay(std::size_t work, std::size_t n) noexcept {
    // work + 128·n < 3 · 2^21, without overflow for any n.
    constexpr std::size_t bar = std::size_t{3} << 21;
    return work < bar && n <= (bar - work - 1) / 128;
}

bool slow_replay(double serial, double wall, std::size_t workers) noexcept {
    // serial / wall < workers / 2; a NaN figure makes the comparison fail.
    if (workers < 2 || !(wall > 0.0)) return false;
    return 2.0 * serial < static_cast<double>(workers) * wall;
}

std::uint64_t diagnostics_flops(const Diagnostics& d) noexcept {
    return d.estimate ? d.estimate->factor_flops : 0;
}

}  // namespace tovek::numeric::klu
