#pragma once
// The KLU replay plan: how each diagonal block of a factor is replayed on new values, whether
// blocks are replayed side by side, and the done flags of the dependency-driven replay.
//
// Within a block, column k can only be replayed after every column j with a stored U(j, k),
// because its left-looking step reads L(:, j). A column's level is 0 when its U column is empty,
// else 1 + the largest level of the columns its U entries name; a block's work is 32 per column
// plus |L(:, j)| for every U(j, k), the replay's multiply-adds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "diagnostics.hpp"
#include "numeric/klu/klu_settings.hpp"
#include "vec.hpp"

namespace tovek::numeric::klu {

/// The replay mode of one block.
enum class ReplayMode : std::uint8_t {
    Levels,      ///< level-synchronous
    Dependency,  ///< dependency-driven workers
    Serial,      ///< no parallel replay
};

/// Level lists of a level-synchronous block: the columns of level l are
/// `order[level_ptr[l] .. level_ptr[l + 1])`, level 0 first, increasing position within a level.
struct ReplayLevels {
    Vec<std::uint32_t> level_ptr;  ///< level count + 1 offsets, first 0, last the block size
    Vec<std::uint32_t> order;      ///< the block's column positions, level by level
};

/// A dependency-driven block: workers take its columns in `order` and wait for the ones they
/// need. The order is the block's positions level by level, increasing within a level, so a
/// column is taken after every column it waits for; empty means increasing position.
struct ReplayDependency {
    Vec<std::uint32_t> order;
};

/// The replay record of one block.
struct Replay {
    using Levels = ReplayLevels;
    using Dependency = ReplayDependency;

    std::variant<Levels, Dependency> kind;

    /// Level lists of a block by a counting sort of its columns on `level` (one level per local
    /// column, each below `levels`): positions `first + i`, level by level, increasing within a
    /// level. O(size + levels).
    [[nodiscard]] static Replay levels(std::uint32_t first, std::span<const std::uint32_t> level,
                                       std::size_t size, std::size_t levels);

    [[nodiscard]] bool is_dependency() const noexcept {
        return std::holds_alternative<Dependency>(kind);
    }
    /// The level lists, or null for a dependency-driven record.
    [[nodiscard]] const Levels* as_levels() const noexcept { return std::get_if<Levels>(&kind); }
};

/// One block replayed in parallel.
struct ReplayRecord {
    std::size_t block = 0;
    Replay replay;
};

/// The plan of one factor: a record for each block replayed in parallel, in increasing block
/// order (blocks without one are replayed serially), and whether different blocks may be
/// replayed at the same time.
struct ReplayPlan {
    Vec<ReplayRecord> records;
    bool across_blocks = false;
    /// The work of every block together, 32 per column plus the multiply-adds.
    std::size_t work = 0;
};

/// The mode of one block from its size, level count and work. A forced decision skips the work
/// and ratio thresholds; fewer than two levels, or `parallel` off, is always serial; otherwise
/// dependency-driven when work >= 512 × size, else level-synchronous. Never fails.
[[nodiscard]] ReplayMode replay_choice(std::size_t size, std::size_t levels, std::size_t work,
                                       bool forced, const KluSettings& settings) noexcept;

/// The replay plan of a factor from its block boundaries, L column pointers and U pattern (rows
/// as factored positions inside each column's block). One pass over the U entries, one level
/// array for all blocks; level lists for level-synchronous blocks, a level order for
/// dependency-driven ones. The patterns must be
/// well formed (a U row outside its column's block is an internal fault).
[[nodiscard]] ReplayPlan compute_replay_plan(std::span<const std::size_t> block_ptr,
                                             std::span<const std::size_t> l_colptr,
                                             std::span<const std::size_t> u_colptr,
                                             std::span<const std::uint32_t> u_rows, bool forced,
                                             const KluSettings& settings);

/// Per-column done flags of the dependency-driven refactorization: a column is done in the
/// current pass when its flag equals `epoch`. Starts with no flags and epoch 0.
struct Ready {
    Vec<std::uint32_t> flags;
    std::uint32_t epoch = 0;
    /// The largest epoch: the flags' top bit is left to the waits, which mark a flag with it
    /// while a worker sleeps on it.
    static constexpr std::uint32_t largest_epoch = (std::uint32_t{1} << 31) - 1;

    /// Starts a new pass over n columns: the epoch advances (wrapping; past `largest_epoch` the
    /// flags are emptied and the epoch becomes 1), then the flags are resized to n, new entries 0.
    /// Existing flags hold older epochs, so nothing is cleared on an ordinary pass.
    void next(std::size_t n);

    /// The workers a call may put on its replay, learnt from the calls before: 0 until a call
    /// stalls (then every worker of the pool), 1 for a serial replay. A stall (the machine had
    /// fewer free cores than workers, and the call was slow for it: `slow_replay`) costs the
    /// call it happens in; the calls after it run on
    /// the workers that found a free core when the stalled call woke them, or on half its
    /// workers when that is not known, so the count settles on the cores that are free; after
    /// `wait` clean calls in a row (`probe_after` at first) a call tries one worker more, kept
    /// when that call runs clean.
    ///
    /// A single stall on free cores (a worker woken late once, a thread of the pool started in
    /// the call) would otherwise cost the calls that climb back one worker at a time: the first
    /// probe after a stall tries the count that stalled (`back`) at once. When that probe
    /// stalls too the load is real; the count is forgotten and the probes add one worker.
    ///
    /// A brief replay (see `brief_replay`) is shorter than what a stall costs: a stall whose
    /// free cores are not known sends it straight to serial calls, and each stalled probe
    /// doubles the clean calls before the next one, up to `wait_most`; a clean probe brings the
    /// wait back to `probe_after`.
    std::uint32_t width = 0;
    std::uint32_t back = 0;
    std::uint32_t clean = 0;
    std::uint32_t wait = probe_after;
    /// The time of the latest call replayed on one worker, in nanoseconds; 0 before one.
    std::int64_t serial_ns = 0;
    static constexpr std::uint32_t probe_after = 4;
    static constexpr std::uint32_t wait_most = 64;

    /// The worker count of this call: `threads` (the pool's, at least 1) bounded by the count
    /// learnt; when a probe is due, `back` when it is larger, else one more. One worker means a
    /// serial replay.
    [[nodiscard]] std::size_t begin_call(std::size_t threads) const noexcept;
    /// Ends a call that ran on `workers` (what `begin_call` gave), `late` of them found no free
    /// core when woken (the most pieces of one of its parallel loops that started late; 0 when
    /// none did or it is not known). A stall of a probe keeps the count it probed from; any
    /// other stall keeps `workers` as `back` and leaves `workers − late` when `late` is known
    /// (at least 1; a brief replay with more than half its workers late goes to 1), else halves
    /// `workers` (at least 1; a brief replay goes to 1); a stall restarts the clean run. A
    /// stall that `lost` (its parallel replay took longer than one worker would have) says that
    /// the workers in time did not pay either: it leaves the smaller of the two counts. A clean
    /// call counts toward the next probe, and a clean probe keeps its workers; any probe forgets
    /// `back`.
    void end_call(std::size_t workers, bool stalled, bool brief = false, std::size_t late = 0,
                  bool lost = false) noexcept;
};

/// Whether a replay of `work` (the plan's figure) over `n` columns is brief: its serial replay
/// takes about as long as a stall of its parallel replay costs (a descheduled worker holds the
/// call up for a time slice of the process that took its core, a few milliseconds). The figure
/// weighs each column with 128 multiply-adds more, its scatter, pivot and store, which the
/// plan's 32 undercounts; brief below 3 · 2^21 (about 4 ms of serial replay here).
[[nodiscard]] bool brief_replay(std::size_t work, std::size_t n) noexcept;

/// Whether a parallel replay on `workers` was slow: it ran at less than half the speed of its
/// workers, serial / wall < workers / 2, `serial` being the time one worker would have taken for
/// the same work and `wall` the time the replay took (in one unit). Only a slow replay's late or
/// waiting workers count as a stall: a worker woken late, or a wait for a preempted one, that
/// still left the replay fast cost less than fewer workers would. A replay that took no time,
/// or ran on one worker, is never slow.
[[nodiscard]] bool slow_replay(double serial, double wall, std::size_t workers) noexcept;

/// The flop figure of the KLU stage reports: the estimate's factor flops when the diagnostics
/// carry an estimate (the analysis's fill was computed before the factorization), else 0.
[[nodiscard]] std::uint64_t diagnostics_flops(const Diagnostics& d) noexcept;

}  // namespace tovek::numeric::klu
