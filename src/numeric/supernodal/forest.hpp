#pragma once
// The forest runner: calls a node job for every supernode of the assembly forest, children
// before parents, serially or on the current pool, and a finish job for every supernode as soon
// as no other node job reads it any more. It knows nothing about values or kernels.
//
// Stages ahead (parallel path only, for the targets the caller flags): a flagged target may
// receive the updates of its finished sources before its last children are done, one stage
// at a time, each continuing the finished prefix of its source list where the last stopped.
// state[t] holds two bits, a stage holding t and t's node job being due; whichever of the
// stage and the node task comes second runs the node job, so it never overlaps a stage.
//
// Counters: pending[p] (parallel path only) starts at p's child count and the child whose
// decrement takes it to 0 spawns p; refcount[s] starts at the number of targets s updates and
// the target whose decrement takes it to 0 finishes s on its own thread. The success path takes
// no lock; the error slot is the only one. Decrements are sequentially consistent.
//
// Failures: the reported error is that of the lowest-numbered failing supernode, on every
// worker count. After a failure at f, node jobs above f no longer start, while those below f
// still run: every descendant of a supernode below f is numbered below f too (children come
// first), so they all run, and a lower failure among them takes the slot. With one worker this
// is the first failure in index order.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "error.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "parallel/parallel.hpp"
#include "parallel/runner.hpp"
#include "parallel/threads.hpp"
#include "symbolic/supernode/supernodes.hpp"

namespace tovek::numeric::supernodal {

/// A per-supernode job of a left-looking factorization.
template <class F>
concept NodeJob = std::invocable<F&, std::size_t> &&
                  std::same_as<std::invoke_result_t<F&, std::size_t>, Result<void>>;

/// A per-supernode finishing step; it must not fail.
template <class F>
concept FinishJob = std::invocable<F&, std::size_t>;

/// Applies to target t, ahead of its node job, the updates of the sources at positions
/// [from, to) of its source list (all finished), and returns the position it reached: `to`, or
/// `from` when it leaves the range to a later call or to the node job. The node job then
/// applies the rest, from the last position reached, in the same order.
template <class F>
concept AheadJob =
    std::invocable<F&, std::size_t, std::uint64_t, std::uint64_t> &&
    std::same_as<std::invoke_result_t<F&, std::size_t, std::uint64_t, std::uint64_t>,
                 std::uint64_t>;

namespace detail {

/// More sources than this spread their decrements (and the finishes they trigger) over the pool;
/// only the tasks of a parallel walk do so, never the serial walk or a small subtree's task.
inline constexpr std::size_t forest_serial_sources = 63;

/// A subtree whose work (Σ ncols·nrows² over its supernodes) stays below this, and below a
/// 64th of the whole forest's, runs whole in one task: its node jobs take microseconds each,
/// about what a task of its own costs to spawn, steal and wake a worker for.
inline constexpr double forest_group_work = 2097152.0;

/// A whole forest whose work stays below this runs on the calling thread, as on one worker: a
/// few milliseconds of node jobs, which tasks, steals and wake-ups would only slow down.
inline constexpr double forest_serial_work = 16777216.0;

/// Σ ncols·nrows² over the supernodes: the work measure of the two limits above.
inline double forest_work(std::span<const symbolic::supernode::Supernode> sns) {
    double total = 0.0;
    for (const auto& sn : sns) {
        const double c = static_cast<double>(sn.ncols), r = static_cast<double>(sn.nrows);
        total += c * r * r;
    }
    return total;
}

/// A small forest (below `forest_serial_work`) whose work is at least this many times that of
/// its heaviest chain (`forest_chain_work`) and at least `forest_split_work` in all runs its
/// subtrees side by side on the pool: independent trees or branches of comparable weight, as
/// two components, where a second worker can take half the work. A forest whose heaviest chain
/// holds most of its work gains less from the pool than its tasks and wake-ups cost.
inline constexpr double forest_split_ratio = 1.6;
inline constexpr double forest_split_work = 4194304.0;

/// The heaviest chain of the forest: the largest Σ ncols·nrows² along a path from a leaf to its
/// root, the least time in which any number of workers can walk the forest. Children come
/// first, so one pass carries each supernode's heaviest chain up to its parent.
inline double forest_chain_work(std::span<const symbolic::supernode::Supernode> sns) {
    Vec<double> chain(sns.size(), 0.0);
    double heaviest = 0.0;
    for (std::size_t s = 0; s < sns.size(); ++s) {
        const double c = static_cast<double>(sns[s].ncols), r = static_cast<double>(sns[s].nrows);
        double below = 0.0;
        for (std::uint64_t k : sns[s].children) below = std::max(below, chain[k]);
        chain[s] = below + c * r * r;
        heaviest = std::max(heaviest, chain[s]);
    }
    return heaviest;
}

/// True when the forest's walk stays on the calling thread whatever the worker count: its work
/// is below `serial_work`, and it does not split into subtrees of comparable work as above.
inline bool forest_walks_serially(std::span<const symbolic::supernode::Supernode> sns,
                                  double serial_work = forest_serial_work) {
    const double total = forest_work(sns);
    if (!(total < serial_work)) return false;
    return !(total >= forest_split_work && total >= forest_split_ratio * forest_chain_work(sns));
}

/// In a small forest that splits (below the serial limit), a subtree whose work stays below this
/// share of the whole forest's is small instead: its independent trees or branches of
/// comparable work run whole in one task each, which one worker walks like the serial walk,
/// and no node job of theirs waits for a task, a steal or a wake-up of its own.
inline constexpr double forest_small_group_share = 0.75;

/// Per supernode, 0 when its subtree is not small as above (`forest_small_group_share` of the
/// forest's work when that work is below `serial_work`), 2 when it is the top of a group (its
/// subtree is small and it has no parent or a parent whose subtree is not), 1 for the others,
/// which run in the group of their nearest top. Children come first, so one pass sums the
/// subtrees.
inline Vec<std::uint8_t> group_tops(std::span<const symbolic::supernode::Supernode> sns,
                                    const LlSchedule& schedule, double serial_work) {
    const std::size_t n = sns.size();
    Vec<double> work(n, 0.0);
    double total = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
        const double c = static_cast<double>(sns[s].ncols), r = static_cast<double>(sns[s].nrows);
        work[s] += c * r * r;
        total += c * r * r;
        if (schedule.parent[s] != no_parent) work[schedule.parent[s]] += work[s];
    }
    const double limit = total < serial_work ? total * forest_small_group_share
                               : std::min(forest_group_work, total / 64.0);
    Vec<std::uint8_t> top(n, 0);
    for (std::size_t s = 0; s < n; ++s) {
        const std::uint64_t p = schedule.parent[s];
        if (work[s] < limit) top[s] = p == no_parent || !(work[p] < limit) ? 2 : 1;
    }
    return top;
}

template <class Node, class Finish>
class ForestRun {
public:
    ForestRun(const LlSchedule& schedule, std::span<std::atomic<std::uint64_t>> refcount,
              Node& node, Finish& finish)
        : schedule_(schedule), refcount_(refcount), node_(node), finish_(finish) {}

    /// Node step of supernode i: job, then the reader decrements of its sources, then its own
    /// finish when it updates nobody. False on failure (a lower supernode failed, or the job).
    /// `spread`: more than `forest_serial_sources` decrements go over the pool; otherwise they
    /// run in order on this thread.
    bool step(std::size_t i, bool spread = true) {
        if (i > lowest_failed_.load(std::memory_order_relaxed)) return false;
        Result<void> r = node_(i);
        if (!r) {
            std::lock_guard lock(mutex_);
            if (i < lowest_failed_.load(std::memory_order_relaxed)) {
                lowest_failed_.store(i, std::memory_order_relaxed);
                error_.emplace(std::move(r.error()));
            }
            return false;
        }
        if (done_) done_[i].store(1, std::memory_order_release);
        const std::uint64_t lo = schedule_.upd_ptr[i], hi = schedule_.upd_ptr[i + 1];
        auto release = [&](std::uint64_t j) {
            const std::uint32_t s = schedule_.upd_src[j];
            if (refcount_[s].fetch_sub(1) == 1) finish_(s);
        };
        if (spread && hi - lo > forest_serial_sources) {
            parallel::for_each(hi - lo, 1, [&](std::size_t k) { release(lo + k); });
        } else {
            for (std::uint64_t j = lo; j < hi; ++j) release(j);
        }
        if (refcount_[i].load() == 0) finish_(i);
        return true;
    }

    Result<void> result() {
        if (error_) return fail(std::move(*error_));
        return {};
    }

    /// Per supernode, 1 once its node job has returned successfully (set before its readers'
    /// decrements); kept only when some target takes updates ahead.
    std::unique_ptr<std::atomic<std::uint8_t>[]> done_;

private:
    const LlSchedule& schedule_;
    std::span<std::atomic<std::uint64_t>> refcount_;
    Node& node_;
    Finish& finish_;
    /// The lowest supernode whose job failed so far; written under the mutex.
    std::atomic<std::size_t> lowest_failed_{std::numeric_limits<std::size_t>::max()};
    std::mutex mutex_;
    std::optional<TovekError> error_;
};

/// The parallel walk: tasks start at the leaves and at the tops of small subtrees, and the
/// last finishing child spawns its parent. A target flagged in `ahead` also takes the updates
/// of its finished sources before its children are all done, through `early`, in stages:
/// whenever a flagged source of it finishes, one stage at a time applies the longest prefix of
/// its source list whose sources have all finished, from where the last one stopped. Its node
/// job waits for a running stage to end (the stage's task runs it then), so the front sees the
/// same updates in the same order as on the serial walk; only when they happen changes.
/// With `alone_groups` (a small forest), a small subtree's task keeps the parallel work of its
/// node jobs on its own thread (`parallel::alone`), as the serial walk does: the few subtrees
/// of such a forest already fill the pool, and fronts of a few dozen columns gain less from
/// tasks of their own than the tasks cost.
template <class Run, class Early>
class ParallelWalk {
public:
    ParallelWalk(Run& run, const LlSchedule& schedule,
                 std::span<const symbolic::supernode::Supernode> sns,
                 const Vec<std::uint8_t>& tops, std::span<const std::uint8_t> ahead, Early* early,
                 bool alone_groups)
        : run_(run), schedule_(schedule), sns_(sns), tops_(tops), early_(early),
          alone_groups_(alone_groups) {
        const std::size_t n = sns.size();
        pending_ = std::make_unique<std::atomic<std::uint64_t>[]>(n);
        for (std::size_t i = 0; i < n; ++i) pending_[i].store(sns[i].children.size());
        // A small subtree runs whole in one task, in order: none of its supernodes waits for
        // a stage, so none takes updates ahead.
        bool any = false;
        for (std::size_t t = 0; t < ahead.size(); ++t)
            any = any || (ahead[t] != 0 && tops[t] == 0);
        if (!any) return;
        ahead_.assign(n, 0);
        for (std::size_t t = 0; t < n; ++t) ahead_[t] = ahead[t] != 0 && tops[t] == 0 ? 1 : 0;
        // Per flagged source, the flagged targets whose lists hold it (a counting sort).
        trig_ptr_.assign(n + 1, 0);
        for (std::size_t t = 0; t < n; ++t)
            if (ahead_[t] != 0)
                for (std::uint64_t j = schedule.upd_ptr[t]; j < schedule.upd_ptr[t + 1]; ++j)
                    if (ahead_[schedule.upd_src[j]] != 0) ++trig_ptr_[schedule.upd_src[j] + 1];
        for (std::size_t s = 0; s < n; ++s) trig_ptr_[s + 1] += trig_ptr_[s];
        trig_tgt_.resize(trig_ptr_[n]);
        Vec<std::uint64_t> cursor(trig_ptr_.begin(), trig_ptr_.end() - 1);
        for (std::size_t t = 0; t < n; ++t)
            if (ahead_[t] != 0)
                for (std::uint64_t j = schedule.upd_ptr[t]; j < schedule.upd_ptr[t + 1]; ++j)
                    if (ahead_[schedule.upd_src[j]] != 0)
                        trig_tgt_[cursor[schedule.upd_src[j]]++] = static_cast<std::uint32_t>(t);
        state_ = std::make_unique<std::atomic<std::uint8_t>[]>(n);
        scanned_.assign(n, 0);
        reached_.assign(n, 0);
        run_.done_ = std::make_unique<std::atomic<std::uint8_t>[]>(n);
    }

    void run() {
        parallel::scope([&](parallel::Scope& scope) {
            for (std::size_t e = 0; e < sns_.size(); ++e) {
                if (tops_[e] == 2) scope.spawn(Task{this, e, Task::group});
                else if (tops_[e] == 0 && sns_[e].children.empty())
                    scope.spawn(Task{this, e, Task::node});
            }
        });
    }

private:
    static constexpr std::uint8_t busy = 1;   // a stage holds the target
    static constexpr std::uint8_t ready = 2;  // its children are done: its node job is due

    struct Task {
        enum Kind : std::uint8_t { node, group, stage };
        ParallelWalk* walk;
        std::size_t e;
        Kind kind;
        void operator()(parallel::Scope& sc) {
            if (kind == stage) walk->stage(e, sc);
            else if (kind == group) walk->group(e, sc);
            else walk->node(e, sc);
        }
    };

    // The node job of e, once its children are done, unless a stage holds e (it runs it then).
    void node(std::size_t e, parallel::Scope& sc) {
        if (!ahead_.empty() && ahead_[e] != 0 && (state_[e].fetch_or(ready) & busy) != 0) return;
        step(e, sc, true);
    }

    // A small subtree: every supernode in ascending order (children first; a failure stops
    // the ones above it through the step's own test), then its top as a task's would be.
    void group(std::size_t top, parallel::Scope& sc) {
        Vec<std::uint64_t> members{top};
        for (std::size_t k = 0; k < members.size(); ++k)
            for (std::uint64_t c : sns_[members[k]].children) members.push_back(c);
        std::sort(members.begin(), members.end());
        auto walk = [&] {
            for (std::size_t k = 0; k + 1 < members.size(); ++k)
                if (run_.step(members[k], false)) wake_targets(members[k], sc);
            node(top, sc);  // the group's top, last: the largest index of its subtree
        };
        if (alone_groups_) parallel::alone(walk);
        else walk();
    }

    void step(std::size_t e, parallel::Scope& sc, bool spread) {
        if (!run_.step(e, spread)) return;
        if (!ahead_.empty()) wake_targets(e, sc);
        const std::uint64_t p = schedule_.parent[e];
        if (p != no_parent && pending_[p].fetch_sub(1) == 1) sc.spawn(Task{this, p, Task::node});
    }

    // A stage for every flagged target of the finished source e that no stage holds and whose
    // node job is not due.
    void wake_targets(std::size_t e, parallel::Scope& sc) {
        if (trig_ptr_.empty()) return;
        for (std::uint64_t j = trig_ptr_[e]; j < trig_ptr_[e + 1]; ++j) {
            const std::uint32_t t = trig_tgt_[j];
            std::uint8_t idle = 0;
            if (state_[t].compare_exchange_strong(idle, busy)) sc.spawn(Task{this, t, Task::stage});
        }
    }

    [[nodiscard]] bool finished(std::uint32_t s) const {
        return run_.done_[s].load(std::memory_order_acquire) != 0;
    }

    // Holds t: applies the finished prefix of its sources, then lets t go, or runs its node job
    // when it fell due meanwhile; starts over when more of its sources finished meanwhile.
    void stage(std::size_t t, parallel::Scope& sc) {
        const std::uint64_t lo = schedule_.upd_ptr[t], len = schedule_.upd_ptr[t + 1] - lo;
        for (;;) {
            std::uint64_t q = scanned_[t];
            while (q < len && finished(schedule_.upd_src[lo + q])) ++q;
            scanned_[t] = q;
            if (q > reached_[t] && (state_[t].load() & ready) == 0)
                reached_[t] = (*early_)(t, reached_[t], q);
            std::uint8_t held = busy;
            if (!state_[t].compare_exchange_strong(held, 0)) {
                step(t, sc, true);  // its node job fell due while this stage held it
                return;
            }
            if (q == len || !finished(schedule_.upd_src[lo + q])) return;
            std::uint8_t idle = 0;
            if (!state_[t].compare_exchange_strong(idle, busy)) return;
        }
    }

    Run& run_;
    const LlSchedule& schedule_;
    std::span<const symbolic::supernode::Supernode> sns_;
    const Vec<std::uint8_t>& tops_;
    Vec<std::uint8_t> ahead_;  ///< the caller's flags outside the small subtrees; empty: none
    Early* early_;
    bool alone_groups_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> pending_;
    Vec<std::uint64_t> trig_ptr_;
    Vec<std::uint32_t> trig_tgt_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
    Vec<std::uint64_t> scanned_;  ///< per target: its sources before this position finished
    Vec<std::uint64_t> reached_;  ///< per target: the position its updates ahead reached
};

}  // namespace detail

/// The budget a whole factorization over `supernodes` runs under: one worker when its forest
/// is walked serially on any worker count (`forest_walks_serially`) and the
/// budget has a pool of its own, since the node jobs' parallel loops would only wake workers
/// for microseconds of work each; `budget` otherwise. The factor is the same on every worker
/// count, so only the time changes.
[[nodiscard]] inline parallel::Threads forest_budget(
    std::span<const symbolic::supernode::Supernode> supernodes, parallel::Threads budget) {
    if (budget.kind == parallel::Threads::Ambient || !detail::forest_walks_serially(supernodes))
        return budget;
    return parallel::Threads{parallel::Threads::Fixed, 1};
}

/// Runs `job` once under `forest_budget(supernodes, budget)` and returns its result, as
/// `Threads::run(stack, predictor, job)` does, except that a budget of one worker (a fixed
/// count of 1, a small forest, or a predictor that picks 1) runs the job on the calling thread
/// itself (`parallel::run_alone`): the same one worker, without handing the job to a pool's
/// entry thread and sleeping until it is done, two wake-ups that cost as much as the whole
/// numeric work of a small forest on a busy machine. With one worker the forest is walked in
/// a loop, so the deep stack asked for pool workers is not needed there. A small forest that
/// splits runs on the calling thread as well, in a pool of at most ⌊work / heaviest chain⌋
/// workers (at least 2) that it enters without a hand-over: its tasks recurse no deeper than
/// the runtime's own stealing.
template <class Predictor, class Job>
    requires std::invocable<Job> && std::invocable<Predictor, std::uint64_t>
std::invoke_result_t<Job> run_forest(std::span<const symbolic::supernode::Supernode> supernodes,
                                     parallel::Threads budget, std::size_t stack,
                                     Predictor&& predictor, Job&& job) {
    const parallel::Threads used = forest_budget(supernodes, budget);
    if (used.kind == parallel::Threads::Ambient) return std::invoke(std::forward<Job>(job));
    const std::uint64_t count =
        std::max<std::uint64_t>(used.resolve(std::forward<Predictor>(predictor)), 1);
    if (count == 1) return parallel::run_alone(std::forward<Job>(job));
    // A small forest that splits: no more workers than its work over its heaviest chain, the
    // most that can be busy at once, entered from the calling thread without a hand-over.
    const double total = detail::forest_work(supernodes);
    if (total < detail::forest_serial_work) {
        const double most = std::floor(total / detail::forest_chain_work(supernodes));
        return parallel::run_with_caller(
            std::clamp<std::uint64_t>(static_cast<std::uint64_t>(most), 2, count),
            std::forward<Job>(job));
    }
    return parallel::Threads{parallel::Threads::Fixed, count}.run(
        stack, [count](std::uint64_t) { return count; }, std::forward<Job>(job));
}

/// `ll_forest`, where on the parallel walk each target flagged in `ahead` (empty: none) also
/// receives, through `early`, the updates of its sources that have finished while some of its
/// children still run: whenever one of its flagged sources finishes, one call at a time is made
/// for the longest finished prefix of its source list past the position the last call reached.
/// No call for t starts once its children are done, and t's node job starts only after the
/// last call for t has returned. The serial walk makes no call.
template <NodeJob Node, FinishJob Finish, AheadJob Early>
[[nodiscard]] Result<void> ll_forest_ahead(
    std::span<const symbolic::supernode::Supernode> supernodes, const LlSchedule& schedule,
    std::span<std::atomic<std::uint64_t>> refcount, Node&& node, Finish&& finish,
    std::span<const std::uint8_t> ahead, Early&& early,
    double serial_work = detail::forest_serial_work) {
    const std::size_t n_sn = supernodes.size();
    TOVEK_CHECK(schedule.size() == n_sn && refcount.size() == n_sn,
                "schedule and counters belong to the supernodes");
    TOVEK_CHECK(ahead.empty() || ahead.size() == n_sn, "one flag per supernode");
    using Run = detail::ForestRun<std::remove_reference_t<Node>, std::remove_reference_t<Finish>>;
    Run run(schedule, refcount, node, finish);
    if (n_sn == 0) return {};
    if (parallel::threads() == 1 || detail::forest_walks_serially(supernodes, serial_work)) {
        for (std::size_t i = 0; i < n_sn; ++i)
            if (!run.step(i, false)) break;
        return run.result();
    }
    const Vec<std::uint8_t> tops = detail::group_tops(supernodes, schedule, serial_work);
    const bool small = detail::forest_work(supernodes) < serial_work;
    detail::ParallelWalk<Run, std::remove_reference_t<Early>> walk(run, schedule, supernodes,
                                                                   tops, ahead, &early, small);
    walk.run();
    return run.result();
}

/// Runs `node(i)` for every supernode i exactly once, after the node jobs of all its children
/// have returned, and `finish(s)` exactly once for every supernode s, after its own node job and
/// after the node jobs of every target whose source list holds s (right after its own node job
/// when it updates nobody). With one worker (`parallel::threads()` 1), or when the forest's work
/// (`forest_work`) is below `serial_work` and it does not split into subtrees of comparable
/// work (`forest_walks_serially`), supernodes run in ascending order on the calling
/// thread; otherwise tasks start at the leaves and the last
/// finishing child spawns its parent, except that a small subtree (`group_tops`; in a forest
/// below `serial_work`, any subtree under `forest_small_group_share` of its work) runs whole,
/// in ascending order, in one task started at the beginning (in a forest below
/// `serial_work`, with the parallel work of its node jobs kept on that task's thread).
///
/// `refcount` holds one counter per supernode, set by the caller to the refcount of
/// `emit_refcount_offsets`; it is consumed (all zero after success). Returns the error of the
/// lowest-numbered supernode whose node job failed, whatever the worker count: once a job
/// failed no node job numbered above it starts (running ones complete), those below it still
/// run, ancestors of a failed supernode never run, and finishes of supernodes whose readers did
/// not all complete never run. Exceptions of the jobs propagate after every started task has
/// ended.
template <NodeJob Node, FinishJob Finish>
[[nodiscard]] Result<void> ll_forest(std::span<const symbolic::supernode::Supernode> supernodes,
                                     const LlSchedule& schedule,
                                     std::span<std::atomic<std::uint64_t>> refcount, Node&& node,
                                     Finish&& finish,
                                     double serial_work = detail::forest_serial_work) {
    auto never = [](std::size_t, std::uint64_t from, std::uint64_t) { return from; };
    return ll_forest_ahead(supernodes, schedule, refcount, std::forward<Node>(node),
                           std::forward<Finish>(finish), std::span<const std::uint8_t>(), never,
                           serial_work);
}

}  // namespace tovek::numeric::supernodal
