// Refactorization of a KLU factor: new values on the factored pattern, replayed along the
// recorded pivot order with no pivot search and no symbolic work.
//
// Column replay of position j in block [k1, k2), with a work vector x indexed by position − k1
// that is zero on entry:
//   scatter  x[slot] = a(i, c) × s_i for the in-block entries of column c = perm_c[j]; an F entry
//            goes straight to its place in fx;
//   solve    for every U entry (r, j) in stored order, which is topological: U(r, j) = x_r,
//            x_r = 0, then x_i = x_i + L(i, r) × (0 − U(r, j)) over the whole L column r;
//   pivot    d = x_j, x_j = 0; a zero or non-finite d fails the column (a subnormal one is fine);
//   test     the kernel's threshold test of d against the column it holds: the kernel would have
//            chosen another row when |d| < min(pivot_threshold, 1) × max |x_i| over the L
//            column's rows; such a weak pivot is noted, and the caller decides what it means;
//   store    diag_j = d and L(i, j) = x_i / d (a true division), x_i = 0 over the L column j.
// These are the block kernel's operations in the kernel's order, so the factored values give the
// factor back bit for bit (and note no weak pivot), and x is zero again after every successful
// column.
//
// Ownership. Every value of lx, ux, diag and fx belongs to one position, and one task replays a
// position: a block's ranges belong to the job replaying the block, and inside a
// dependency-driven block a position belongs to the worker that claimed it. A column reads only
// L values of complete columns: earlier ones in serial order, or ones marked done in the flags
// (a release store after the column's last write, an acquire load before the first read).
//
// Progress of a dependency-driven block. Positions are claimed in the block's level order (a
// take-over claims the rest at once, still in that order), and a column waits only for columns
// of lower levels, claimed before it, each by a worker that is running or runnable and that
// marks the position even when it fails. A wait spins briefly, then sleeps until the mark. No
// piece waits on the runtime while it holds a claim or a work vector (a job that starts a
// dependency-driven replay holds none), so every wait ends. The workers of a block run
// isolated, so a thread waiting for them takes on no other job.
//
// Work vectors. Every vector that no task holds is zero: a column leaves its vector zero, a
// failed column's task zeroes the block's share before letting the vector go, and grown entries
// are zero. After a failure the vectors leave the factor anyway.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "parallel/parallel.hpp"

namespace tovek::numeric::klu {

namespace {

using Clock = std::chrono::steady_clock;

// The low 31 bits of an F slot: the entry's index in fx.
inline constexpr std::uint32_t f_index_mask = 0x7FFFFFFFu;

double elapsed_ms(Clock::time_point start) {
    // ms = (whole seconds + nanoseconds part / 1e9) × 1000.
    const auto elapsed = Clock::now() - start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// The replayed pivots that fail the kernel's threshold test: how many, and the smallest column of
// A among them. Once every position is replayed both are the same for every worker count and
// schedule, because every column's values are.
class WeakPivots {
public:
    void note(std::size_t column) noexcept {
        count_.fetch_add(1, std::memory_order_relaxed);
        std::size_t seen = first_.load(std::memory_order_relaxed);
        while (column < seen &&
               !first_.compare_exchange_weak(seen, column, std::memory_order_relaxed)) {
        }
    }
    [[nodiscard]] std::size_t count() const noexcept {
        return count_.load(std::memory_order_relaxed);
    }
    [[nodiscard]] std::size_t first() const noexcept {
        return first_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> first_{static_cast<std::size_t>(-1)};
};

// The bar of the threshold test: min(pivot_threshold, 1), and 1 for a NaN threshold (the kernel
// then takes the largest candidate). The kernel's largest candidate always passes it; a bar of
// zero or below passes everything, as the kernel keeps every nonzero diagonal pivot then.
inline double pivot_bar(double pivot_threshold) noexcept {
    return pivot_threshold < 1.0 ? pivot_threshold : 1.0;
}

// Store of position j's L column with the threshold test of its pivot d (nonzero, finite):
// L(i, j) = x_i / d and x_i = 0 over the column's len rows (positions rows[t] − k1, values into
// l), returning whether |d| ≥ bar × max |x_i|, NaN candidates skipped as the kernel's search
// skips them. The magnitudes are the kernel's, so a replay of the factored values passes wherever
// the kernel chose d. For reals the test rides on the division's one pass over the column, a
// compare per entry and one per pivot. A complex magnitude costs a hypot, more than the
// division: a first read of the column bounds the candidates' magnitudes from above and d's
// from below, which decides every clear case, and the hypots are taken only when it cannot.
template <Scalar T>
bool store_l_column(T* x, const std::uint32_t* rows, std::size_t len, std::size_t k1, T d,
                    double bar, T* l) {
    if constexpr (!is_complex_v<T>) {
        double largest = 0.0;
        for (std::size_t t = 0; t < len; ++t) {
            T& xi = x[rows[t] - k1];
            const double m = tovek::magnitude(xi);
            if (m > largest) largest = m;
            l[t] = tovek::div(xi, d);
            xi = T{};
        }
        return !(bar > 0.0) || tovek::magnitude(d) >= bar * largest;
    } else {
        bool passes = true;
        if (bar > 0.0 && len > 0) {
            // |z| ≤ |re| + |im|: `wide` bounds every candidate's magnitude, and `total`, which
            // carries any NaN or infinity along, says whether the bound covers them all.
            double wide = 0.0;
            double total = 0.0;
            for (std::size_t t = 0; t < len; ++t) {
                const T v = x[rows[t] - k1];
                const double m = std::fabs(static_cast<double>(v.real())) +
                                 std::fabs(static_cast<double>(v.imag()));
                wide = m > wide ? m : wide;
                total += m;
            }
            // max(|re d|, |im d|) ≤ |d|; the factor 1.000001 covers the rounding of the sums
            // and of the hypots while the bound is a normal number.
            const double dr = std::fabs(static_cast<double>(d.real()));
            const double di = std::fabs(static_cast<double>(d.imag()));
            const bool clear = std::isfinite(total) &&
                               (wide == 0.0 || (wide >= 0x1p-1000 &&
                                                (dr > di ? dr : di) >= bar * (1.000001 * wide)));
            if (!clear) {
                double largest = 0.0;
                for (std::size_t t = 0; t < len; ++t) {
                    const double m = tovek::magnitude(x[rows[t] - k1]);
                    if (m > largest) largest = m;
                }
                passes = tovek::magnitude(d) >= bar * largest;
            }
        }
        for (std::size_t t = 0; t < len; ++t) {
            T& xi = x[rows[t] - k1];
            l[t] = tovek::div(xi, d);
            xi = T{};
        }
        return passes;
    }
}

// What every column replay reads: the new matrix and multipliers, the slot map, the column order
// and the patterns of L and U, none of which the replay writes, and the bar of the threshold
// test with the record of the pivots that fail it.
template <Scalar T>
struct ReplayInputs {
    const std::uint64_t* a_col_ptr;
    const std::uint64_t* a_rows;
    const T* a_values;
    const double* scale;
    const std::uint32_t* slots;
    const std::size_t* perm_c;
    const std::size_t* lp;
    const std::uint32_t* li;
    const std::size_t* up;
    const std::uint32_t* ui;
    double bar;
    WeakPivots* weak;
};

// The job of block [k1, k2): its ranges of lx, ux, diag and fx, which only it writes, and where
// each range starts in the factor's arrays.
template <Scalar T>
struct RJob {
    std::span<T> lx;
    std::span<T> ux;
    std::span<T> diag;
    std::span<T> fx;
    std::size_t block;
    std::size_t k1;
    std::size_t k2;
    std::size_t l0;
    std::size_t u0;
    std::size_t f0;
};

// Cuts block b's ranges out of the factor's value arrays. Consecutive blocks get consecutive
// ranges, so the jobs of all blocks partition the four arrays.
template <Scalar T>
RJob<T> cut_job(KluFactorState<T>& f, std::size_t b) {
    const std::size_t k1 = f.block_ptr()[b];
    const std::size_t k2 = f.block_ptr()[b + 1];
    const std::size_t l0 = f.lp[k1];
    const std::size_t u0 = f.up[k1];
    const std::size_t f0 = f.fp[k1];
    TOVEK_CHECK(k1 <= k2 && k2 <= f.n && l0 <= f.lp[k2] && f.lp[k2] <= f.lx.size() &&
                    u0 <= f.up[k2] && f.up[k2] <= f.ux.size() && f0 <= f.fp[k2] &&
                    f.fp[k2] <= f.fx.size() && f.diag.size() == f.n,
                "a block's value ranges lie inside the factor in block order");
    return RJob<T>{
        std::span<T>(f.lx).subspan(l0, f.lp[k2] - l0),
        std::span<T>(f.ux).subspan(u0, f.up[k2] - u0),
        std::span<T>(f.diag).subspan(k1, k2 - k1),
        std::span<T>(f.fx).subspan(f0, f.fp[k2] - f0),
        b,
        k1,
        k2,
        l0,
        u0,
        f0,
    };
}

// What one worker of a dependency-driven block learns from its waits and its columns. The
// block's workers are starved of cores (stalled) after one wait longer than `single_limit` (on
// an idle machine a column finishes within microseconds of the spin, while a preempted worker
// resumes only after the time slice of whatever took its core), or when the waits past the spin
// add up to more than `total_limit` and three quarters of the worker's time in the block: many
// shorter hops, each paying a wake-up on a crowded run queue. A worker whose column took more
// than `single_limit` besides its waits lost its own core while replaying it.
//
// One long wait is what a partly busy machine costs (a worker that lands on a busy core holds
// the column it claimed for a time slice); a second one, or the many short hops, says that the
// workers do not get cores at all (`crowded`).
//
// The log also keeps the worker's whole time in its waits, spin included (`waited`, from `note`'s
// first argument), so that its time in the block past them (`busy`) is the time it spent
// replaying columns.
class WaitLog {
public:
    static constexpr auto single_limit = std::chrono::microseconds(500);
    static constexpr auto total_limit = std::chrono::microseconds(1000);

    // A wait of `waited` in all, `blocked` of it past the spin.
    void note(Clock::duration waited, Clock::duration blocked) {
        waited_ += waited;
        if (blocked == Clock::duration::zero()) return;
        blocked_ += blocked;
        if (blocked > single_limit) {
            stalled_ = true;
            crowded_ = long_waits_ > 0;
            ++long_waits_;
        } else if (blocked_ > total_limit && 4 * blocked_ > 3 * (Clock::now() - start_)) {
            stalled_ = true;
            crowded_ = true;
        }
    }
    // Whether the worker lost its core in the column it just ended: the time since the previous
    // column ended (or since the log began), past the waits in between. One clock read per
    // column.
    [[nodiscard]] bool column_lost_core() noexcept {
        const Clock::time_point now = Clock::now();
        const bool lost = now - column_start_ - (blocked_ - column_blocked_) > single_limit;
        column_start_ = now;
        column_blocked_ = blocked_;
        return lost;
    }
    [[nodiscard]] bool stalled() const noexcept { return stalled_; }
    [[nodiscard]] bool crowded() const noexcept { return crowded_; }
    // The worker's time spinning in its waits, on its core but replaying nothing.
    [[nodiscard]] Clock::duration spun() const noexcept { return waited_ - blocked_; }
    // The worker's time since the log began, past its waits.
    [[nodiscard]] Clock::duration busy() const noexcept {
        return Clock::now() - start_ - waited_;
    }

private:
    Clock::time_point start_ = Clock::now();
    Clock::time_point column_start_ = start_;
    Clock::duration waited_{};
    Clock::duration blocked_{};
    Clock::duration column_blocked_{};
    unsigned long_waits_ = 0;
    bool stalled_ = false;
    bool crowded_ = false;
};

// Takes one worker off a count of running workers unless it is the last one; returns whether
// it was taken off.
inline bool leave(std::atomic<std::size_t>& running) noexcept {
    std::size_t r = running.load(std::memory_order_relaxed);
    while (r > 1) {
        if (running.compare_exchange_weak(r, r - 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

// The start and the latest end of the pieces of one parallel replay, against which the call is
// judged: a piece that starts more than `WaitLog::single_limit` after the call began ran on a
// thread that had no core when it was woken (the others may have done its share, but the join
// still waited for it), and a join that returns more than that after the last piece ended
// waited for a piece whose thread had been preempted just before it could return.
//
// The pieces that start late also say how many of the call's workers found no free core: the
// pool wakes every piece's thread at once, and the kernel puts a woken thread on an idle core
// when there is one, so the pieces left waiting stood in line behind other processes.
//
// A piece of a loop whose pieces share the work as they go may start late and find nothing
// left: a worker that woke slowly, or the calling thread taking up the pieces nobody stole
// once the work was done. Such a piece cost the loop only when the join waited for it, so it
// counts as late only when it ended more than `WaitLog::single_limit` after the last piece
// that did work.
//
// Lateness alone does not say that the loop paid for it: the clock also sums the processor
// time of its pieces, the time one worker would have taken for the loop's work (a preempted
// piece's wait for its core is not in it), to weigh against the loop's span.
class JoinClock {
public:
    // A piece's start: the thread's processor time, which `piece_ended` takes back, and whether
    // the piece started late.
    struct Start {
        std::int64_t cpu;
        bool late;
    };
    [[nodiscard]] Start piece_started() noexcept {
        return Start{thread_cpu_ns(), Clock::now() - start_ > WaitLog::single_limit};
    }
    // Ends a piece; `worked` says whether it did any of the loop's work.
    void piece_ended(Start started, bool worked = true) noexcept {
        cpu_.fetch_add(thread_cpu_ns() - started.cpu, std::memory_order_relaxed);
        const std::int64_t now = Clock::now().time_since_epoch().count();
        raise(last_, now);
        if (worked) {
            raise(work_last_, now);
            if (started.late) late_starts_.fetch_add(1, std::memory_order_relaxed);
        } else if (started.late) {
            raise(idle_last_, now);
            idle_late_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Takes a piece's time spinning in its waits off the processor time: one worker would not
    // have waited.
    void discount(Clock::duration spun) noexcept {
        cpu_.fetch_sub(std::chrono::duration_cast<std::chrono::nanoseconds>(spun).count(),
                       std::memory_order_relaxed);
    }
    // The pieces' processor time, and the time from the loop's start to its last piece's end,
    // in nanoseconds; read after the join.
    [[nodiscard]] std::int64_t cpu_ns() const noexcept {
        return cpu_.load(std::memory_order_relaxed);
    }
    [[nodiscard]] std::int64_t span_ns() const noexcept {
        const Clock::duration span(last_.load(std::memory_order_relaxed) -
                                   start_.time_since_epoch().count());
        return std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(span).count(), 0);
    }
    [[nodiscard]] bool late() const noexcept {
        const Clock::duration gap(Clock::now().time_since_epoch().count() -
                                  last_.load(std::memory_order_relaxed));
        return gap > WaitLog::single_limit || late_count() > 0;
    }
    // After the join: a late loop sets `stalled`, and `late` (when given) becomes at least the
    // count of pieces that started late and held the loop up.
    void report(std::atomic<bool>* stalled, std::atomic<std::size_t>* late) const noexcept {
        if (!this->late()) return;
        stalled->store(true, std::memory_order_relaxed);
        if (late == nullptr) return;
        const std::size_t k = late_count();
        std::size_t seen = late->load(std::memory_order_relaxed);
        while (seen < k && !late->compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
        }
    }

private:
    static std::int64_t thread_cpu_ns() noexcept {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
    static void raise(std::atomic<std::int64_t>& latest, std::int64_t now) noexcept {
        std::int64_t seen = latest.load(std::memory_order_relaxed);
        while (seen < now &&
               !latest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
    }
    // The late pieces that held the loop up: every late piece that worked, and the late idle
    // ones when the last of them ended well after the work did.
    [[nodiscard]] std::size_t late_count() const noexcept {
        const std::size_t working = late_starts_.load(std::memory_order_relaxed);
        const Clock::duration held(idle_last_.load(std::memory_order_relaxed) -
                                   work_last_.load(std::memory_order_relaxed));
        return held > WaitLog::single_limit
                   ? working + idle_late_.load(std::memory_order_relaxed)
                   : working;
    }

    Clock::time_point start_ = Clock::now();
    std::atomic<std::int64_t> last_{0};
    std::atomic<std::int64_t> work_last_{0};  // the latest end of a piece that did work
    std::atomic<std::int64_t> idle_last_{0};  // the latest end of a late piece that did none
    std::atomic<std::int64_t> cpu_{0};
    std::atomic<std::size_t> late_starts_{0};
    std::atomic<std::size_t> idle_late_{0};
};

// The parallel loops of one call, summed: their pieces' processor time and their spans. The
// call's serial time is then estimated as its own time with each loop's span replaced by its
// processor time (the parts between the loops run on one thread either way).
struct LoopTimes {
    std::atomic<std::int64_t> cpu{0};
    std::atomic<std::int64_t> span{0};

    void add(const JoinClock& loop) noexcept {
        cpu.fetch_add(loop.cpu_ns(), std::memory_order_relaxed);
        span.fetch_add(loop.span_ns(), std::memory_order_relaxed);
    }
};

// A short spin, then a blocking wait: on a busy machine the worker that owns column r may be
// preempted, and a waiter that kept spinning would hold the core it needs. A column already done
// costs one load and no clock read.
void wait_done(std::uint32_t* flags, std::uint32_t r, std::uint32_t epoch, WaitLog* log) {
    if (std::atomic_ref<std::uint32_t>(flags[r]).load(std::memory_order_acquire) == epoch) return;
    const Clock::time_point start = Clock::now();
    const Clock::duration blocked = parallel::await_value(flags[r], epoch);
    log->note(Clock::now() - start, blocked);
}

static_assert(Ready::largest_epoch < parallel::sleeper_bit, "an epoch never holds the sleeper bit");

void mark_done(std::uint32_t* flags, std::size_t j, std::uint32_t epoch) {
    parallel::publish(flags[j], epoch);
}

// The done flags as one worker of a dependency-driven block sees them: the shared flags, and one
// bit of its own per column of the block that it already saw done or replayed itself. A column
// named by many U entries then costs one read of its shared flag per worker, not one per entry:
// every worker writes the flags' cache lines (sixteen columns to a line), so a read of a flag
// whose line another worker wrote since misses, even when the column was done long before. The
// bits are the worker's alone and start at zero in every pass; a set bit means that the worker's
// acquire load saw the flag (or that it replayed the column), so what the column wrote is
// visible to it.
class DoneView {
public:
    DoneView(std::uint32_t* flags, std::uint32_t epoch, std::size_t k1, std::uint64_t* seen,
             WaitLog* log) noexcept
        : flags_(flags), seen_(seen), k1_(k1), epoch_(epoch), log_(log) {}

    // Returns once position r of the block is done.
    void wait(std::size_t r) {
        const std::size_t i = r - k1_;
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        if ((seen_[i / 64] & bit) != 0) return;
        wait_done(flags_, static_cast<std::uint32_t>(r), epoch_, log_);
        seen_[i / 64] |= bit;
    }
    // Marks position j done, for every worker.
    void mark(std::size_t j) {
        mark_done(flags_, j, epoch_);
        const std::size_t i = j - k1_;
        seen_[i / 64] |= std::uint64_t{1} << (i % 64);
    }

private:
    std::uint32_t* flags_;
    std::uint64_t* seen_;
    std::size_t k1_;
    std::uint32_t epoch_;
    WaitLog* log_;
};

// x_i = x_i + l_t × m for the len entries (i = rows[t] − k1, l_t = vals[t]) of one L column: one
// product rounded before its sum. The rows of a column are distinct, so the updates are
// independent and four go together (the loop is the replay's inner loop).
template <Scalar T>
inline void update_column(T* x, const std::uint32_t* rows, const T* vals, std::size_t len,
                          std::size_t k1, T m) {
    std::size_t t = 0;
    for (; t + 4 <= len; t += 4) {
        const std::size_t i0 = rows[t] - k1;
        const std::size_t i1 = rows[t + 1] - k1;
        const std::size_t i2 = rows[t + 2] - k1;
        const std::size_t i3 = rows[t + 3] - k1;
        const T p0 = tovek::mul(vals[t], m);
        const T p1 = tovek::mul(vals[t + 1], m);
        const T p2 = tovek::mul(vals[t + 2], m);
        const T p3 = tovek::mul(vals[t + 3], m);
        x[i0] = tovek::add(x[i0], p0);
        x[i1] = tovek::add(x[i1], p1);
        x[i2] = tovek::add(x[i2], p2);
        x[i3] = tovek::add(x[i3], p3);
    }
    for (; t < len; ++t) {
        const std::size_t i = rows[t] - k1;
        x[i] = tovek::add(x[i], tovek::mul(vals[t], m));
    }
}

// Replays position j of the job's block into its ranges, with the work vector x (at least
// k2 − k1 entries, zero on entry). With `Wait`, each U entry's column is awaited in `done`
// first and the time past the spin goes to its log. Returns false for a zero
// or non-finite pivot; x then still holds the values of the L column's rows, and the column's
// ux and F values are already written. A pivot that fails the threshold test is noted in
// `in.weak` and the column completes as any other.
template <bool Wait, Scalar T>
bool replay_column(const ReplayInputs<T>& in, const RJob<T>& job, std::size_t j, T* x,
                   DoneView* done) {
    const std::size_t k1 = job.k1;
    T* lx = job.lx.data();
    T* ux = job.ux.data();
    T* fx = job.fx.data();
    const std::uint32_t* li = in.li;

    // Scatter: one table look-up per entry gives its place.
    const std::size_t c = in.perm_c[j];
    for (std::uint64_t p = in.a_col_ptr[c]; p < in.a_col_ptr[c + 1]; ++p) {
        const T v = tovek::scale(in.a_values[p], in.scale[in.a_rows[p]]);
        const std::uint32_t s = in.slots[p];
        if (s & f_slot_bit) {
            const std::size_t e = (s & f_index_mask) - job.f0;
            TOVEK_ASSERT(e < job.fx.size(), "an F entry lies in its block's share of F");
            fx[e] = v;
        } else {
            TOVEK_ASSERT(s >= k1 && s < job.k2, "an in-block entry lies in its block");
            x[s - k1] = v;
        }
    }

    // Solve: U(r, j) = x_r, then x_i = x_i + L(i, r) × (0 − U(r, j)) over the L column r, one
    // product rounded before its sum, never skipped for a zero.
    const std::size_t u_end = in.up[j + 1];
    for (std::size_t p = in.up[j]; p < u_end; ++p) {
        const std::uint32_t r = in.ui[p];
        TOVEK_ASSERT(r >= k1 && r < j, "a U entry names an earlier column of the block");
        if constexpr (Wait) done->wait(r);
        const T xr = x[r - k1];
        x[r - k1] = T{};
        ux[p - job.u0] = xr;
        const T minus = tovek::neg(xr);
        const std::size_t q0 = in.lp[r];
        update_column(x, li + q0, lx + (q0 - job.l0), in.lp[r + 1] - q0, k1, minus);
    }

    // Pivot: nothing to divide by when it is zero or not finite.
    const T d = x[j - k1];
    x[j - k1] = T{};
    if (tovek::is_zero(d) || !tovek::is_finite(d)) return false;
    job.diag[j - k1] = d;
    const std::size_t q0 = in.lp[j];
    if (!store_l_column(x, li + q0, in.lp[j + 1] - q0, k1, d, in.bar, lx + (q0 - job.l0)))
        in.weak->note(c);
    return true;
}

// Serial replay of the job's block with x holding at least k2 − k1 zeros: positions in
// increasing order, no waiting, no polling; the first failing position ends it.
template <Scalar T>
Result<void> replay_serial(const ReplayInputs<T>& in, const RJob<T>& job, T* x) {
    for (std::size_t j = job.k1; j < job.k2; ++j) {
        if (!replay_column<false>(in, job, j, x, nullptr))
            return fail(TovekError::numerically_singular(in.perm_c[j]));
    }
    return {};
}

// The outcome of a dependency-driven replay on one thread, for a block that the plan gives to
// dependency-driven workers in a call that replays it serially: every position in increasing
// order, also after a failure (a failing column's vector is zeroed, as its worker would), and
// the smallest singular column of A reported. The values are the workers' values bit for bit:
// each column reads the same complete columns, and a failed column leaves the same L values.
template <Scalar T>
Result<void> replay_every_column(const ReplayInputs<T>& in, const RJob<T>& job, T* x) {
    std::optional<std::size_t> smallest;
    for (std::size_t j = job.k1; j < job.k2; ++j) {
        if (!replay_column<false>(in, job, j, x, nullptr)) {
            std::fill_n(x, job.k2 - job.k1, T{});
            if (!smallest || in.perm_c[j] < *smallest) smallest = in.perm_c[j];
        }
    }
    if (smallest) return fail(TovekError::numerically_singular(*smallest));
    return {};
}

// The per-worker vectors of one call, each behind a lock word that tasks only ever try, so no
// task ever blocks to get a vector.
template <Scalar T>
class WorkerVectors {
public:
    WorkerVectors(Vec<Vec<T>>& vectors, Vec<std::uint32_t>& busy) : vectors_(vectors), busy_(busy) {
        TOVEK_CHECK(busy.size() == vectors.size(), "every per-worker vector has a lock");
    }

    // A work vector held by one task until the lease ends: a per-worker vector, or a fresh
    // one of its own when every per-worker vector was taken.
    class Lease {
    public:
        Lease() = default;
        Lease(Vec<T>* held, std::uint32_t* lock) noexcept : held_(held), lock_(lock) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (lock_ != nullptr)
                std::atomic_ref<std::uint32_t>(*lock_).store(0, std::memory_order_release);
        }
        Vec<T>& vector() noexcept { return held_ != nullptr ? *held_ : own_; }

    private:
        Vec<T>* held_ = nullptr;
        std::uint32_t* lock_ = nullptr;
        Vec<T> own_;
    };

    // The lease of task i: the k vectors are tried once each in cyclic order from i mod k, by
    // lock attempts that never wait.
    Lease take(std::size_t i) {
        const std::size_t v = lock_one(i);
        if (v == vectors_.size()) return Lease();
        return Lease(&vectors_[v], &busy_[v]);
    }
    // The same lease, made in `out`.
    void take_into(std::optional<Lease>& out, std::size_t i) {
        const std::size_t v = lock_one(i);
        if (v == vectors_.size()) {
            out.emplace();
        } else {
            out.emplace(&vectors_[v], &busy_[v]);
        }
    }

private:
    // The vector whose lock this call took, or k when every one was taken.
    std::size_t lock_one(std::size_t i) {
        const std::size_t k = vectors_.size();
        for (std::size_t a = 0; a < k; ++a) {
            const std::size_t v = (i % k + a) % k;
            std::atomic_ref<std::uint32_t> lock(busy_[v]);
            if (lock.load(std::memory_order_relaxed) == 0 &&
                lock.exchange(1, std::memory_order_acquire) == 0) {
                return v;
            }
        }
        return k;
    }

    Vec<Vec<T>>& vectors_;
    Vec<std::uint32_t>& busy_;
};

// Everything a block replay needs besides its job.
template <Scalar T>
struct ReplayContext {
    ReplayInputs<T> in;
    std::span<const ReplayRecord> plan;
    std::size_t threads;              // the workers of blocks side by side and of a block
    // The pool's threads, at least 1: on one, the plan is never replayed in parallel; on more,
    // a call the earlier calls sent to one worker still gives its workers' outcome.
    std::size_t pool_threads;
    const std::atomic<bool>* cancel;  // null without a flag
    WorkerVectors<T>* vectors;
    std::uint32_t* flags;  // one per position while the plan is not empty
    std::uint32_t epoch;
    bool allow_dependency;        // false on one worker (no blocks side by side either)
    // Set by a dependency-driven block that stalled and was slow for it (see `slow_replay`):
    // the call's later blocks are replayed serially.
    std::atomic<bool>* stalled;
    // Set by every parallel loop of the call with a late or preempted worker, slow or not.
    std::atomic<bool>* signal;
    // The processor time and spans of the call's parallel loops; null when blocks run side by
    // side, where only the loop over the blocks counts.
    LoopTimes* times;
    // The most pieces of one parallel loop of this call that started late; null when blocks
    // run side by side, where a block's own workers may start late behind other blocks.
    std::atomic<std::size_t>* late;
    // Set with `stalled` by a dependency-driven block whose workers together spent less time
    // replaying columns than the block took (one worker alone would have been done sooner);
    // null when blocks run side by side, as `late`.
    std::atomic<bool>* lost;

    [[nodiscard]] bool cancelled() const noexcept {
        return cancel != nullptr && cancel->load(std::memory_order_relaxed);
    }

    // Whether block b is replayed by dependency-driven workers: on two or more threads, when its
    // record (the first with its block index; records stand in block order) says so, unless the
    // call runs serially or a block of this call already stalled. The serial replay of
    // a block gives the same values.
    [[nodiscard]] bool dependency_driven(std::size_t b) const noexcept {
        if (!allow_dependency || stalled->load(std::memory_order_relaxed)) return false;
        return planned_dependency(b);
    }

    // Whether block b's record asks for a dependency-driven replay on a pool of two or more
    // threads, whatever the workers of this call.
    [[nodiscard]] bool planned_dependency(std::size_t b) const noexcept {
        return pool_threads >= 2 && dependency_record(b) != nullptr;
    }

    // The dependency-driven record of block b, or null when its record is not one.
    [[nodiscard]] const ReplayDependency* dependency_record(std::size_t b) const noexcept {
        const auto it =
            std::lower_bound(plan.begin(), plan.end(), b,
                             [](const ReplayRecord& r, std::size_t blk) { return r.block < blk; });
        if (it == plan.end() || it->block != b) return nullptr;
        return std::get_if<ReplayDependency>(&it->replay.kind);
    }
};

// The error of a dependency-driven block. A worker that sees the flag puts the interrupted error
// over anything; otherwise the smallest singular column of A wins; any other error is kept only
// in an empty slot.
class ErrorSlot {
public:
    void interrupt() {
        std::lock_guard lock(mutex_);
        error_ = TovekError::interrupted();
    }
    void merge(TovekError e) {
        std::lock_guard lock(mutex_);
        if (!error_ || e.kind() == ErrorKind::Interrupted) {
            error_ = std::move(e);
        } else if (e.kind() == ErrorKind::NumericallySingular &&
                   error_->kind() == ErrorKind::NumericallySingular &&
                   error_->first() > e.first()) {
            error_ = std::move(e);
        }
    }
    // Read after every worker has finished.
    Result<void> result() {
        if (error_) return fail(std::move(*error_));
        return {};
    }

private:
    std::mutex mutex_;
    std::optional<TovekError> error_;
};

// Dependency-driven replay: workers claim positions level by level (increasing within a level:
// a column is seldom claimed while a column it needs is still being replayed, which in
// increasing order was the common case), wait for the columns their U entries name, and mark
// each claimed position done, also after a failure, so that no wait lasts forever. Every
// claimed position is replayed; the flag is polled before each claim.
//
// Hand-over. On a partly busy machine a worker may land on a busy core: it holds the column it
// claimed for a time slice, and whoever needs that column waits (a stall, which the call
// reports). Once it runs again it finishes that column and, seeing that the column lost its
// core, leaves the rest of the block to the workers still running (unless it is the last one
// claiming); those go on in parallel.
//
// Take-over. On an oversubscribed machine every hop of the dependency chain from one worker to
// another may cost a time slice, however the waiter waits. So a worker whose waits show that
// (`WaitLog::crowded`) takes every position not yet claimed (one exchange closes the claim
// counter for the others) and replays them in order itself, waiting only for the positions
// claimed before; the others finish the column they hold and stop. The block then costs about
// its serial replay.
//
// Such a stall sends the call's later blocks to a serial replay only when this block was slow
// for it (`slow_replay`, the workers' processor time past their spins against the block's span);
// either way the call weighs it at its end.
//
// A column's values do not depend on which worker replays it, so the factor is the same bit for
// bit either way.
template <Scalar T>
Result<void> replay_dependency(const ReplayContext<T>& cx, const RJob<T>& job) {
    const std::size_t m = job.k2 - job.k1;
    // The t-th claim takes position order[t] (k1 + t without an order).
    const ReplayDependency* record = cx.dependency_record(job.block);
    const std::uint32_t* order =
        record != nullptr && record->order.size() == m ? record->order.data() : nullptr;
    const auto position = [&](std::size_t t) {
        return order != nullptr ? std::size_t{order[t]} : job.k1 + t;
    };
    std::atomic<std::size_t> claim{0};
    std::atomic<bool> stop{false};
    ErrorSlot slot;
    const std::uint32_t epoch = cx.epoch;
    std::uint32_t* flags = cx.flags;
    const std::size_t workers = std::max<std::size_t>(1, std::min(m, cx.threads));
    std::atomic<std::size_t> running{workers};
    // Replays claimed position j with the work vector x and marks it done, also after a failure.
    const auto replay_claimed = [&](std::size_t j, Vec<T>& x, DoneView& done) {
        if (!replay_column<true>(cx.in, job, j, x.data(), &done)) {
            std::fill_n(x.begin(), m, T{});
            slot.merge(TovekError::numerically_singular(cx.in.perm_c[j]));
        }
        done.mark(j);
    };
    // The workers' time past their waits, summed: at least the block's serial replay when they
    // had cores, less than the time to the last replayed column when the parallel replay lost
    // to one worker. A piece that started too late to claim a column may hold the join, which
    // the late count reports, but says nothing of the replay, so only pieces that replayed count.
    std::atomic<std::int64_t> busy{0};
    std::atomic<std::int64_t> last{0};  // when the last such piece ended (clock ticks)
    // Isolated: while this thread waits for the block's workers it runs only them, never another
    // block's job, so nesting stays one level deep however many blocks run side by side.
    JoinClock join;
    std::atomic<bool> signal{false};  // a late or preempted worker, slow or not
    const Clock::time_point start = Clock::now();
    parallel::isolated([&] {
        parallel::for_each(workers, 1, [&](std::size_t i) {
            bool replayed = false;
            struct Ended {
                JoinClock& join;
                JoinClock::Start start;
                const bool& worked;
                ~Ended() { join.piece_ended(start, worked); }
            } ended{join, join.piece_started(), replayed};
            auto lease = cx.vectors->take(i);
            Vec<T>& x = lease.vector();
            if (x.size() < m) x.resize(m);
            if (stop.load(std::memory_order_relaxed)) return;
            WaitLog log;
            Vec<std::uint64_t> seen((m + 63) / 64, 0);
            DoneView done(flags, epoch, job.k1, seen.data(), &log);
            struct Busy {
                const WaitLog& log;
                const bool& replayed;
                std::atomic<std::int64_t>& sum;
                std::atomic<std::int64_t>& last;
                JoinClock& join;
                ~Busy() {
                    join.discount(log.spun());
                    if (!replayed) return;
                    sum.fetch_add(log.busy().count(), std::memory_order_relaxed);
                    const std::int64_t now = Clock::now().time_since_epoch().count();
                    std::int64_t seen = last.load(std::memory_order_relaxed);
                    while (seen < now &&
                           !last.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
                    }
                }
            } adds_busy{log, replayed, busy, last, join};
            for (;;) {
                if (cx.cancelled()) {
                    stop.store(true, std::memory_order_relaxed);
                    slot.interrupt();
                    return;
                }
                const std::size_t t = claim.fetch_add(1, std::memory_order_relaxed);
                if (t >= m) return;
                replay_claimed(position(t), x, done);
                replayed = true;
                if (stop.load(std::memory_order_relaxed)) return;
                if (log.stalled()) signal.store(true, std::memory_order_relaxed);
                if (log.crowded()) {
                    const std::size_t rest = claim.exchange(m, std::memory_order_relaxed);
                    for (std::size_t q = rest; q < m; ++q) {
                        if (cx.cancelled()) {
                            stop.store(true, std::memory_order_relaxed);
                            slot.interrupt();
                            return;
                        }
                        replay_claimed(position(q), x, done);
                        if (stop.load(std::memory_order_relaxed)) return;
                    }
                    return;
                }
                if (log.column_lost_core() && leave(running)) {
                    signal.store(true, std::memory_order_relaxed);
                    return;
                }
            }
        });
    });
    join.report(&signal, cx.late);
    if (cx.times != nullptr) cx.times->add(join);
    // A stall costs the later blocks of the call their parallel replay only when this one was
    // slow for it.
    if (signal.load(std::memory_order_relaxed)) {
        cx.signal->store(true, std::memory_order_relaxed);
        const auto cpu = static_cast<double>(join.cpu_ns());
        if (slow_replay(cpu, static_cast<double>(join.span_ns()), workers))
            cx.stalled->store(true, std::memory_order_relaxed);
    }
    const std::int64_t span =
        last.load(std::memory_order_relaxed) - start.time_since_epoch().count();
    if (cx.lost != nullptr && busy.load(std::memory_order_relaxed) < span) {
        cx.lost->store(true, std::memory_order_relaxed);
        cx.signal->store(true, std::memory_order_relaxed);
        cx.stalled->store(true, std::memory_order_relaxed);
    }
    return slot.result();
}

// Replays one block: dependency-driven when its record asks for it, else serially. A serial
// block of one column needs only one scalar of work space; a larger one uses `work` when given
// (block by block, or the vector a piece across blocks holds), else a per-worker vector held for
// the block.
template <Scalar T>
Result<void> replay_block(const ReplayContext<T>& cx, const RJob<T>& job, Vec<T>* work) {
    const std::size_t m = job.k2 - job.k1;
    if (m == 1) {
        // One column is one level, which the plan never replays in parallel: no record to look
        // up (a circuit's replay holds tens of thousands of such blocks).
        TOVEK_ASSERT(cx.dependency_record(job.block) == nullptr,
                     "a block of one column has no dependency-driven record");
        T x{};
        return replay_serial(cx.in, job, &x);
    }
    if (cx.dependency_driven(job.block)) return replay_dependency(cx, job);
    // A block planned for dependency-driven workers keeps their outcome when replayed serially.
    const bool every = cx.planned_dependency(job.block);
    const auto replay = [&](T* x) {
        return every ? replay_every_column(cx.in, job, x) : replay_serial(cx.in, job, x);
    };
    if (work != nullptr) {
        work->assign(m, T{});
        return replay(work->data());
    }
    auto lease = cx.vectors->take(job.block);
    Vec<T>& x = lease.vector();
    x.assign(m, T{});
    auto done = replay(x.data());
    if (!done) std::fill_n(x.begin(), m, T{});  // other blocks of this call reuse the vector
    return done;
}

// The error of the lowest-numbered failing block among blocks replayed side by side.
class LowestFailure {
public:
    void offer(std::size_t block, TovekError e) {
        std::lock_guard lock(mutex_);
        if (block < block_) {
            block_ = block;
            error_ = std::move(e);
        }
    }
    Result<void> result() {
        if (error_) return fail(std::move(*error_));
        return {};
    }

private:
    std::mutex mutex_;
    std::size_t block_ = static_cast<std::size_t>(-1);
    std::optional<TovekError> error_;
};

// The next run of blocks for a worker of `replay_across`: [first, returned end) from `next`,
// nothing (first = nblocks) when none is left. A run is an eighth of what is left per worker,
// 1 to 64 blocks: one claim per block made the claim counter's cache line the hottest word of
// a circuit's replay (tens of thousands of blocks of a column or two), while runs that shrink
// toward the end keep the workers finishing together. A run also holds no more columns than
// an eighth of the columns left per worker, unless its first block alone has more: a circuit's
// large blocks come first, and 64 of them could hold a sixth of the work, which one worker
// would then replay while the others ran out of blocks.
std::size_t claim_run(std::atomic<std::size_t>& next, std::span<const std::size_t> block_ptr,
                      std::size_t workers, std::size_t& first) {
    const std::size_t nblocks = block_ptr.size() - 1;
    const std::size_t n = block_ptr[nblocks];
    std::size_t b = next.load(std::memory_order_relaxed);
    for (;;) {
        if (b >= nblocks) {
            first = nblocks;
            return nblocks;
        }
        std::size_t run = std::clamp<std::size_t>((nblocks - b) / (8 * workers), 1, 64);
        // The last end e in (b, b + run] with block_ptr[e] within the column budget, at least
        // b + 1.
        const std::size_t budget = block_ptr[b] + (n - block_ptr[b]) / (8 * workers);
        const auto* ends = block_ptr.data() + b + 1;
        run = std::max<std::size_t>(
            static_cast<std::size_t>(std::upper_bound(ends, ends + run, budget) - ends), 1);
        if (next.compare_exchange_weak(b, b + run, std::memory_order_relaxed)) {
            first = b;
            return b + run;
        }
    }
}

// Every block at once on the call's workers, each taking the next run of blocks in order until
// none is left (on a partly busy machine the workers beyond the free cores would share a core
// with another process and hold the join up); every block runs to its own end, a failure in one
// does not stop the others, and the lowest failing block's error is returned. The flag is read
// before any job starts, so an interrupted call writes no value. The loop's late workers go to
// the call's stall signal and `late`, its times to `times`.
template <Scalar T>
Result<void> replay_across(const ReplayContext<T>& cx, KluFactorState<T>& f, std::size_t nblocks,
                           std::atomic<std::size_t>* late, LoopTimes* times) {
    if (cx.cancelled()) return fail(TovekError::interrupted());
    LowestFailure failure;
    JoinClock join;
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min(cx.threads, nblocks);
    parallel::for_each(workers, 1, [&](std::size_t i) {
        const JoinClock::Start started = join.piece_started();
        bool worked = false;
        // The piece's work vector for its serial blocks, taken at its first such block and kept
        // to its end (one lock per piece, not one per block, on the lock words every piece
        // shares); let go before a dependency-driven block, whose workers draw on the same
        // vectors.
        std::optional<typename WorkerVectors<T>::Lease> held;
        for (;;) {
            std::size_t first = 0;
            const std::size_t end = claim_run(next, f.block_ptr(), workers, first);
            if (first >= end) break;
            worked = true;
            for (std::size_t b = first; b < end; ++b) {
                const RJob<T> job = cut_job(f, b);
                Vec<T>* work = nullptr;
                if (job.k2 - job.k1 >= 2 && !cx.dependency_driven(b)) {
                    if (!held) cx.vectors->take_into(held, i);
                    work = &held->vector();
                } else if (job.k2 - job.k1 >= 2) {
                    held.reset();
                }
                auto done = replay_block<T>(cx, job, work);
                if (!done) {
                    // The vector goes on to other blocks, and back zero when the piece ends.
                    if (work != nullptr) std::fill(work->begin(), work->end(), T{});
                    failure.offer(b, std::move(done.error()));
                }
            }
        }
        join.piece_ended(started, worked);
    });
    join.report(cx.signal, late);
    times->add(join);
    return failure.result();
}

// Whether `a` has the factored pattern: the factored position of every entry's row, and every
// column pointer. The differences are OR-ed over everything and tested once, with no early exit.
template <Scalar T>
bool same_pattern(const KluFactorState<T>& f, const sparse::GeneralView<T>& a) {
    TOVEK_CHECK(f.entry_rows.size() == f.nnz && f.col_ptr.size() == f.n + 1,
                "a factor keeps one row per entry and n + 1 column pointers");
    const std::uint32_t* entry_rows = f.entry_rows.data();
    const std::size_t* pinv_r = f.pinv_r.data();
    const std::uint64_t* rows = a.row_idx.data();
    std::uint64_t diff = 0;
    for (std::size_t k = 0; k < f.nnz; ++k)
        diff |= entry_rows[k] ^ static_cast<std::uint32_t>(pinv_r[rows[k]]);
    for (std::size_t j = 0; j <= f.n; ++j) diff |= std::uint64_t{f.col_ptr[j]} ^ a.col_ptr[j];
    return diff == 0;
}

// The row multipliers of `row_scale_inv_into` (row scaling on) on up to `workers` pieces, each
// taking a run of A's entries into a row maximum of its own (the first piece into `out`, the
// others into n entries each of `maxima`, grown when the factor's buffers hold fewer pieces),
// then the maxima merged and inverted by row ranges. A maximum does not depend on the order its
// candidates are seen in, and the select below is the serial pass's comparison without its
// branch, so the multipliers are those of the serial pass bit for bit; when some value may not
// be finite the serial pass is run for its answer. Pieces that start late set `stalled` (the
// call's stall signal: they do not send its replay serial) and count in `late`, as a replay's
// do; both loops add their times to `times`.
template <Scalar T>
std::optional<std::size_t> row_scale_pieces(const sparse::GeneralView<T>& a, std::size_t workers,
                                            Vec<double>& out, Vec<double>& maxima,
                                            std::atomic<bool>* stalled,
                                            std::atomic<std::size_t>* late, LoopTimes* times) {
    constexpr double huge = std::numeric_limits<double>::max();
    const std::size_t nnz = a.values.size();
    const std::size_t n = a.n;
    const std::size_t pieces = scale_pieces(workers, nnz);
    if (maxima.size() < (pieces - 1) * n) maxima.resize((pieces - 1) * n);
    out.resize(n);
    std::atomic<bool> suspect{false};
    const auto scan = [&](std::size_t q) {
        double* x = q == 0 ? out.data() : maxima.data() + (q - 1) * n;
        std::fill_n(x, n, 0.0);
        bool bad = false;
        const T* values = a.values.data();
        const std::uint64_t* rows = a.row_idx.data();
        // Strict comparison: a NaN magnitude never enters the maximum.
        for (std::size_t p = q * nnz / pieces; p < (q + 1) * nnz / pieces; ++p) {
            const double m = tovek::magnitude(values[p]);
            bad |= !(m <= huge);
            double& xi = x[rows[p]];
            xi = m > xi ? m : xi;
        }
        if (bad) suspect.store(true, std::memory_order_relaxed);
    };
    // Only a positive normal maximum is inverted, as in the serial pass.
    const auto merge = [&](std::size_t q) {
        for (std::size_t i = q * n / pieces; i < (q + 1) * n / pieces; ++i) {
            double m = out[i];
            for (std::size_t r = 0; r + 1 < pieces; ++r) {
                const double v = maxima[r * n + i];
                m = v > m ? v : m;
            }
            out[i] = std::isnormal(m) ? 1.0 / m : 1.0;
        }
    };
    if (pieces == 1) {
        scan(0);
        if (suspect.load(std::memory_order_relaxed)) return row_scale_inv_into(a, true, out);
        merge(0);
        return std::nullopt;
    }
    // One piece per worker; a piece that starts late marks the call as stalled.
    const auto on_pieces = [&](const auto& pass) {
        JoinClock clock;
        parallel::for_each(pieces, 1, [&](std::size_t q) {
            const JoinClock::Start started = clock.piece_started();
            pass(q);
            clock.piece_ended(started);
        });
        clock.report(stalled, late);
        times->add(clock);
    };
    on_pieces(scan);
    if (suspect.load(std::memory_order_relaxed)) return row_scale_inv_into(a, true, out);
    on_pieces(merge);
    return std::nullopt;
}

// The threads a replay on `workers` wakes besides the calling one.
constexpr std::size_t helpers_of(std::size_t workers) noexcept {
    return workers >= 2 ? workers - 1 : 0;
}

// The weak pivots of a successful replay: how many, and the smallest column of A among them.
struct WeakReport {
    std::size_t count = 0;
    std::size_t column = 0;
};

// The warnings of a refactorization start with this; each successful one replaces them.
constexpr std::string_view weak_prefix = "klu refactor:";

// The warning of a replay with weak pivots.
std::string weak_warning(const WeakReport& r) {
    return fmt::format(
        "{} the replayed pivot of column {} fails the pivot threshold test ({} such columns); "
        "the factor may be inaccurate, factor afresh",
        weak_prefix, r.column, r.count);
}

// The refactorization of `f` on the values of `a`, a matrix whose structure is checked (step 1,
// done by the caller); `d` receives the stage report on success. The numbered steps are the
// driver's; see `KluSolver::refactor` for the contract. With `factored_pattern` the caller
// guarantees that `a` is on the factored pattern with new values, so the structural steps 3, 4
// and 6 hold by construction and are only asserted. Weak pivots fail the call under
// `WeakPivot::Fail` (after the whole replay, so the column named is the same for every worker
// count); under `WeakPivot::Warn` the call succeeds, its warning replaces the report's earlier
// refactorization warnings, and the caller logs it.
template <Scalar T>
Result<WeakReport> refactor_factor(KluFactorState<T>& f, Diagnostics& d,
                                   const sparse::GeneralView<T>& a, bool factored_pattern,
                                   WeakPivot mode) {
    // 2-4: checks that leave the factor as it is.
    const auto start = Clock::now();
    const InterruptFlag interrupt = f.interrupt;  // held to the end of the call
    if (a.n != f.n) return fail(TovekError::dimension_mismatch(f.n, a.n));
    if (a.values.size() != f.nnz) return fail(pattern_mismatch());

    // The workers of this call, from what the recent calls found free; on one worker every
    // block is replayed serially. Those besides this thread are woken now, so that their
    // wake-up overlaps the serial work before the first parallel loop.
    const std::size_t nblocks = f.block_ptr().size() - 1;
    const bool across = nblocks >= 2 && f.across_blocks;
    const bool parallel_plan = !f.replay_plan.empty() || across;
    const std::size_t threads = parallel::threads();
    const std::size_t workers = parallel_plan ? f.scratch.ready.begin_call(threads) : threads;
    const parallel::WakeAhead ahead(parallel_plan ? helpers_of(workers) : 0);
    const bool allow_dependency = !parallel_plan || workers >= 2;
    std::atomic<bool> stalled{false};  // a block stalled and was slow: the rest goes serial
    std::atomic<bool> signal{false};   // some loop had a late or preempted worker
    std::atomic<std::size_t> late{0};
    std::atomic<bool> lost{false};
    LoopTimes times;

    // 5: the new multipliers go into the spare list, on the call's workers when the factor
    // replays in parallel.
    Vec<double> scale = std::move(f.scratch.spare_scale);
    f.scratch.spare_scale = Vec<double>();
    const auto non_finite =
        f.row_scaling
            ? row_scale_pieces(a, parallel_plan ? workers : 1, scale, f.scratch.piece_maxima,
                               &signal, &late, &times)
            : row_scale_inv_into(a, false, scale);

    // 6: every entry and column pointer is compared before any value is written; then the
    // lowest column of A holding a NaN or infinite value is refused, wherever the value lies.
    if (!factored_pattern && !same_pattern(f, a)) return fail(pattern_mismatch());
    TOVEK_ASSERT(!factored_pattern || same_pattern(f, a), "the factored pattern is unchanged");
    if (non_finite) return fail(TovekError::numerically_singular(*non_finite));

    // 7-9: the scratch leaves the factor for the call and comes back only on success.
    Vec<T> work = std::move(f.scratch.work);
    Vec<Vec<T>> worker_work = std::move(f.scratch.worker_work);
    // No per-worker vector grown yet: this call's pieces fault in their vectors' memory, and
    // may be the first to wake some threads of the pool.
    const bool fresh = std::all_of(worker_work.begin(), worker_work.end(),
                                   [](const Vec<T>& v) { return v.empty(); });
    Ready ready = std::move(f.scratch.ready);
    f.scratch.work = Vec<T>();
    f.scratch.worker_work = Vec<Vec<T>>();
    f.scratch.ready = Ready{};
    if (!f.replay_plan.empty()) ready.next(f.n);
    // Blocks side by side draw their work vectors from the per-worker vectors too.
    if (!f.replay_plan.empty() || across) worker_work.resize(threads);
    f.scratch.worker_busy.assign(worker_work.size(), 0);
    WorkerVectors<T> vectors(worker_work, f.scratch.worker_busy);

    WeakPivots weak;
    const ReplayContext<T> cx{
        ReplayInputs<T>{a.col_ptr.data(), a.row_idx.data(), a.values.data(), scale.data(),
                        f.slots.data(), f.perm_c().data(), f.lp.data(), f.li.data(), f.up.data(),
                        f.ui.data(), pivot_bar(f.pivot_threshold), &weak},
        f.replay_plan,
        workers,
        std::max<std::size_t>(threads, 1),
        interrupt.get(),
        &vectors,
        ready.flags.data(),
        ready.epoch,
        allow_dependency,
        &stalled,
        &signal,
        across ? nullptr : &times,
        across ? nullptr : &late,
        across ? nullptr : &lost,
    };

    // 10: the replay, blocks side by side or one after another. On one worker, blocks
    // planned side by side still all run to their ends, and the lowest failing one is reported.
    if (across && allow_dependency) {
        auto done = replay_across(cx, f, nblocks, &late, &times);
        if (!done) return fail(std::move(done.error()));
    } else if (across) {
        LowestFailure failure;
        for (std::size_t b = 0; b < nblocks; ++b) {
            if (cx.cancelled()) return fail(TovekError::interrupted());
            auto done = replay_block<T>(cx, cut_job(f, b), nullptr);
            if (!done) failure.offer(b, std::move(done.error()));
        }
        auto done = failure.result();
        if (!done) return fail(std::move(done.error()));
    } else {
        for (std::size_t b = 0; b < nblocks; ++b) {
            if (cx.cancelled()) return fail(TovekError::interrupted());
            // A factor with a parallel plan keeps to its per-worker vectors on one worker.
            auto done = replay_block(cx, cut_job(f, b), parallel_plan ? nullptr : &work);
            if (!done) return fail(std::move(done.error()));
        }
    }
    const WeakReport report{weak.count(), weak.first()};
    if (report.count > 0 && mode == WeakPivot::Fail)
        return fail(TovekError::numerically_singular(report.column));

    // 11: completion. The old multipliers become the next spare list.
    std::swap(f.row_scale, scale);
    f.scratch.spare_scale = std::move(scale);
    if (parallel_plan) {
        // A late or preempted worker counts as a stall only when the call was slow for it: its
        // serial time is estimated as its own time with every parallel loop's span replaced by
        // the processor time of the loop's pieces, or is the latest call's on one worker when
        // that was shorter. The call that grows the per-worker vectors says nothing of the
        // calls after it: a stall there would send the next several to fewer workers (down to
        // one, with every worker late) for what was the cost of starting.
        const auto wall =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        double serial = static_cast<double>(wall - times.span.load() + times.cpu.load());
        if (ready.serial_ns > 0) serial = std::min(serial, static_cast<double>(ready.serial_ns));
        if (!allow_dependency) ready.serial_ns = wall;
        const bool slow = slow_replay(serial, static_cast<double>(wall), workers);
        const bool stall = allow_dependency && signal.load() && slow && !fresh;
        ready.end_call(allow_dependency ? workers : 1, stall, brief_replay(f.replay_work, f.n),
                       late.load(), stall && lost.load());
    }
    f.scratch.work = std::move(work);
    f.scratch.worker_work = std::move(worker_work);
    f.scratch.ready = std::move(ready);
    d.set_latest("klu-refactor", elapsed_ms(start), diagnostics_flops(d),
                 d.factor_nnz * (sizeof(T) + 4));
    std::erase_if(d.warnings, [](const std::string& w) { return w.starts_with(weak_prefix); });
    if (report.count > 0) d.warnings.push_back(weak_warning(report));
    return report;
}

// Logs the warning of a successful replay with weak pivots (the factor is usable by then, so a
// log sink that throws leaves a usable factor).
Result<void> log_weak(const Result<WeakReport>& done) {
    if (!done) return fail(done.error());
    if (done->count > 0) tovek::warn([&] { return weak_warning(*done); });
    return {};
}

}  // namespace

template <Scalar T>
Result<void> KluSolver<T>::refactor(const sparse::GeneralCsc<T>& a) {
    // Unusable from the start, so that no failure (an exception included) leaves a half
    // replayed factor open to solves.
    state_ = State::RefactorFailed;
    if (auto valid = a.validate(); !valid) return fail(std::move(valid.error()));
    auto done = refactor_factor(detail::FactorAccess::state(factors_), diagnostics_, a.view(),
                                false, WeakPivot::Warn);
    if (done) state_ = State::Usable;
    return log_weak(done);
}

template <Scalar T>
Result<void> KluSolver<T>::refactor_values(const sparse::GeneralCsc<T>& kept, WeakPivot weak) {
    state_ = State::RefactorFailed;
    TOVEK_ASSERT(kept.validate(), "the factored matrix stays valid");
    auto done = refactor_factor(detail::FactorAccess::state(factors_), diagnostics_, kept.view(),
                                true, weak);
    if (done) state_ = State::Usable;
    return log_weak(done);
}

template <Scalar T>
Result<void> KluSolver<T>::refactor(const sparse::SharedGeneral<T>& a) {
    state_ = State::RefactorFailed;
    TOVEK_CHECK(a.pattern != nullptr, "a matrix on a shared pattern has its pattern");
    if (auto ok = a.check(); !ok) return fail(std::move(ok.error()));
    // The pattern this factor was made on cannot differ from the factored one: only the value
    // count is compared. Any other validated pattern is compared entry by entry once.
    const bool factored = pattern_ != nullptr && a.pattern == pattern_;
    auto done = refactor_factor(detail::FactorAccess::state(factors_), diagnostics_, a.view(),
                                factored, WeakPivot::Warn);
    if (done) state_ = State::Usable;
    return log_weak(done);
}

template <Scalar T>
parallel::WakeAhead KluSolver<T>::wake_for_refactor() {
    const KluFactorState<T>& f = detail::FactorAccess::state(factors_);
    const std::size_t nblocks = f.block_ptr().size() - 1;
    const bool parallel_plan = !f.replay_plan.empty() || (nblocks >= 2 && f.across_blocks);
    if (!parallel_plan) return parallel::WakeAhead(0);
    return parallel::WakeAhead(helpers_of(f.scratch.ready.begin_call(parallel::threads())));
}

#define TOVEK_INSTANTIATE(T)                                                            \
    template parallel::WakeAhead KluSolver<T>::wake_for_refactor();                      \
    template Result<void> KluSolver<T>::refactor(const sparse::GeneralCsc<T>&);         \
    template Result<void> KluSolver<T>::refactor_values(const sparse::GeneralCsc<T>&,   \
                                                        WeakPivot);                     \
    template Result<void> KluSolver<T>::refactor(const sparse::SharedGeneral<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::klu
