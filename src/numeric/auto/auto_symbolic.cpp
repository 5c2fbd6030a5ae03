// The routing analysis of the automatic path.

#include "numeric/auto/auto_symbolic.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "ordering/btf.hpp"
#include "parallel/fork_join.hpp"
#include "parallel/loops.hpp"
#include "parallel/touch.hpp"
#include "sparse/csc.hpp"

namespace tovek::numeric::automatic {

namespace {

template <class V>
std::uint64_t index_bytes(const V& v) noexcept {
    return 8u * static_cast<std::uint64_t>(v.capacity());
}

// Patterns of at least this many entries build the candidate beside the routing analysis.
constexpr std::uint64_t kBesideMinEntries = 8192;

// Patterns of at least this many entries that can have no candidate make the LU analysis
// beside the routing analysis: below, the matching made ahead of the routing and the wait for
// its block form cost more than the overlap saves.
constexpr std::uint64_t kLuBesideMinEntries = 100000;

// Columns per block of the candidate's pattern passes; blocks are cut from the order alone.
constexpr std::uint64_t kColumnBlock = 2048;

// Patterns of at most this many column blocks are passed over on the calling thread alone:
// waking a worker for a block costs more than the block.
constexpr std::uint64_t kCallerBlocks = 2;

// `body(lo, hi)` over the blocks of kColumnBlock columns of 0..n, on the current pool.
template <class Body>
void for_column_blocks(std::uint64_t n, Body&& body) {
    const std::uint64_t blocks = (n + kColumnBlock - 1) / kColumnBlock;
    parallel::for_each(blocks, blocks <= kCallerBlocks ? blocks : 1, [&](std::size_t b) {
        const std::uint64_t lo = b * kColumnBlock;
        body(lo, std::min(n, lo + kColumnBlock));
    });
}

// Work started beside the work that decides whether it is wanted. The speculative side runs
// under a flag of its own while the decision is pending; the deciding side then either raises
// that flag (not wanted: the work stops at its next poll) or, while the work runs on, has the
// caller's flag passed on to it by a watcher thread of its own, so that the deciding thread is
// free to help the work (a pool thread waiting on it would take a worker from it). A
// speculative side that has not started by the time of the decision runs under the caller's
// flag when wanted and not at all otherwise. Neither side waits for the other unless the other
// is running, so one worker suffices.
class Speculation {
public:
    explicit Speculation(std::shared_ptr<std::atomic<bool>> caller) : caller_(std::move(caller)) {}
    Speculation(const Speculation&) = delete;
    Speculation& operator=(const Speculation&) = delete;
    ~Speculation() {
        decide(false);
        if (watcher_.joinable()) watcher_.join();
    }

    // The deciding side, once (later calls do nothing). Never waits for the work.
    void decide(bool wanted) {
        if (decided_) return;
        decided_ = true;
        std::uint8_t expected = kPending;
        if (state_.compare_exchange_strong(expected, wanted ? kWanted : kUnwanted)) return;
        if (!wanted) {
            own_->store(true, std::memory_order_relaxed);
            return;
        }
        // Running (or done): the caller's flag reaches the work through the own flag.
        if (expected == kDone || !caller_) return;
        watcher_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (state_.load(std::memory_order_acquire) != kDone) {
                if (caller_->load(std::memory_order_relaxed))
                    own_->store(true, std::memory_order_relaxed);
                done_.wait_for(lock, std::chrono::microseconds(100));
            }
        });
    }

    // The speculative side: `work(flag)` under the own flag, or under the caller's flag when
    // already wanted; nothing when already unwanted.
    template <class Work>
    auto run(Work&& work)
        -> std::optional<std::invoke_result_t<Work&, std::shared_ptr<std::atomic<bool>>>> {
        std::uint8_t expected = kPending;
        if (state_.compare_exchange_strong(expected, kRunning)) {
            // Done even when the work throws: the watcher waits for it.
            struct Finish {
                Speculation& s;
                ~Finish() {
                    {
                        const std::lock_guard lock(s.mutex_);
                        s.state_.store(kDone, std::memory_order_release);
                    }
                    s.done_.notify_all();
                }
            } finish{*this};
            return work(own_);
        }
        if (expected == kUnwanted) return std::nullopt;
        return work(caller_);
    }

private:
    static constexpr std::uint8_t kPending = 0, kRunning = 1, kDone = 2, kWanted = 3,
                                  kUnwanted = 4;
    std::shared_ptr<std::atomic<bool>> caller_;
    std::shared_ptr<std::atomic<bool>> own_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint8_t> state_{kPending};
    bool decided_ = false;  // touched by the deciding side only
    std::mutex mutex_;      // orders the end of the work against the watcher's sleep
    std::condition_variable done_;
    std::thread watcher_;
};

// The go-ahead of a side that waits for the block form of the routing analysis. The routing
// side says once that it has started and later whether to go ahead; the waiting side waits
// for that answer only when the routing side has started, and otherwise gives up at once, so
// that a thread that runs both sides in turn never waits for itself.
class BlockSignal {
public:
    // The routing side: it has started (nothing, when the other side has given up).
    void start() {
        const std::lock_guard lock(mutex_);
        if (state_ == kIdle) state_ = kStarted;
    }
    // The routing side: the answer, once (later calls and calls after a give-up do nothing).
    void give(bool go) {
        {
            const std::lock_guard lock(mutex_);
            if (state_ != kStarted) return;
            state_ = go ? kGo : kNoGo;
        }
        answered_.notify_all();
    }
    // The waiting side: whether to go ahead.
    bool wait() {
        std::unique_lock lock(mutex_);
        if (state_ == kIdle) {
            state_ = kGaveUp;
            return false;
        }
        answered_.wait(lock, [&] { return state_ == kGo || state_ == kNoGo; });
        return state_ == kGo;
    }

private:
    static constexpr std::uint8_t kIdle = 0, kStarted = 1, kGo = 2, kNoGo = 3, kGaveUp = 4;
    std::uint8_t state_ = kIdle;
    std::mutex mutex_;
    std::condition_variable answered_;
};

// Whether some row of `layout` stores another count of entries than its column: a pattern
// with such a row is not structurally symmetric.
bool row_counts_differ(const sparse::CscLayout& layout) {
    const std::uint64_t n = layout.n();
    const auto cp = layout.col_ptr();
    Vec<std::uint64_t> in_row(n, 0);
    for (const std::uint64_t r : layout.row_idx()) ++in_row[r];
    for (std::uint64_t j = 0; j < n; ++j)
        if (in_row[j] != cp[j + 1] - cp[j]) return true;
    return false;
}

}  // namespace

namespace {

// `LdltCandidate::build`, where `counts_equal` says that the row counts have been compared
// with the column counts already and found equal.
Result<std::optional<LdltCandidate>> build_candidate(const sparse::CscLayout& layout,
                                                     const SolverSettings& settings,
                                                     bool announced, bool counts_equal) {
    const std::uint64_t n = layout.n();
    const auto cp = layout.col_ptr();
    const auto ri = layout.row_idx();
    // A structurally symmetric pattern stores as many entries in row j as in column j; most
    // other patterns fail this count at once, before any analysis is made.
    if (!counts_equal && row_counts_differ(layout)) return std::nullopt;
    // Blocks of columns go on the pool; every step below writes positions of its own columns
    // or, for the mirror, the one transposed position of an entry, so the result is the same
    // on any number of workers.
    //
    // 1. The lower pattern: per column, the start of its lower part (rows are increasing, so
    //    the entries with row >= j are a suffix); column pointers by one running sum; then
    //    every column copies its suffix and the positions it came from.
    Vec<std::uint64_t> lower_start(n);
    for_column_blocks(n, [&](std::uint64_t lo, std::uint64_t hi) {
        for (std::uint64_t j = lo; j < hi; ++j) {
            const auto first = ri.begin() + static_cast<std::ptrdiff_t>(cp[j]);
            const auto last = ri.begin() + static_cast<std::ptrdiff_t>(cp[j + 1]);
            lower_start[j] =
                cp[j] + static_cast<std::uint64_t>(std::lower_bound(first, last, j) - first);
        }
    });
    Vec<std::uint64_t> lower_col_ptr(n + 1);
    lower_col_ptr[0] = 0;
    for (std::uint64_t j = 0; j < n; ++j)
        lower_col_ptr[j + 1] = lower_col_ptr[j] + (cp[j + 1] - lower_start[j]);
    // Every position is written below, on the pool, which also takes the fresh pages' faults.
    Vec<std::uint64_t> lower_slots = parallel::zeroed<std::uint64_t>(lower_col_ptr[n]);
    Vec<std::uint64_t> lower_rows = parallel::zeroed<std::uint64_t>(lower_col_ptr[n]);
    for_column_blocks(n, [&](std::uint64_t lo, std::uint64_t hi) {
        for (std::uint64_t j = lo; j < hi; ++j) {
            std::uint64_t k = lower_col_ptr[j];
            for (std::uint64_t p = lower_start[j]; p < cp[j + 1]; ++p, ++k) {
                lower_rows[k] = ri[p];
                lower_slots[k] = p;
            }
        }
    });
    // 2. Beside the analysis of the lower pattern: for every lower entry (r, c) the position
    //    of its transpose, found by a binary search in column r and written both ways.
    //    Distinct lower entries find distinct upper partners, so when every lower entry finds
    //    one and there are as many upper entries as strictly lower ones, every entry has its
    //    transpose. A pattern without one is no candidate, whatever its analysis gave.
    Vec<std::uint64_t> mirror;
    const auto pair_entries = [&] {
        mirror = Vec<std::uint64_t>(ri.size());
        std::atomic<bool> unpaired{false};
        std::atomic<std::uint64_t> balance{0};  // strictly lower minus upper, modulo 2^64
        for_column_blocks(n, [&](std::uint64_t lo, std::uint64_t hi) {
            std::uint64_t off = 0;  // this block's strictly lower entries minus its upper ones
            for (std::uint64_t c = lo; c < hi && !unpaired.load(std::memory_order_relaxed);
                 ++c) {
                off -= lower_start[c] - cp[c];
                for (std::uint64_t p = lower_start[c]; p < cp[c + 1]; ++p) {
                    const std::uint64_t r = ri[p];
                    if (r == c) {
                        mirror[p] = p;
                        continue;
                    }
                    const auto rf = ri.begin() + static_cast<std::ptrdiff_t>(cp[r]);
                    const auto rl = ri.begin() + static_cast<std::ptrdiff_t>(cp[r + 1]);
                    const auto it = std::lower_bound(rf, rl, c);
                    if (it == rl || *it != c) {
                        unpaired.store(true, std::memory_order_relaxed);
                        break;
                    }
                    const auto q = static_cast<std::uint64_t>(it - ri.begin());
                    mirror[p] = q;
                    mirror[q] = p;
                    ++off;
                }
            }
            balance.fetch_add(off, std::memory_order_relaxed);
        });
        return !unpaired.load(std::memory_order_relaxed) &&
               balance.load(std::memory_order_relaxed) == 0;
    };
    // The lower pattern of a validated layout is valid: the analysis reads it as it stands.
    // The calling thread makes it, on the pool the direct road would make it on from this
    // thread, while a worker allocates the mirror and pairs the entries.
    auto [analysis, paired] = parallel::join(
        [&] {
            return ldlt::LdltSymbolic::analyze_unannounced(n, lower_col_ptr, lower_rows,
                                                           settings);
        },
        pair_entries);
    { const Vec<std::uint64_t> dropped = std::move(lower_start); }
    if (!paired) return std::nullopt;
    if (analysis && announced) analysis->announce();
    if (!analysis && analysis.error().kind() == ErrorKind::Interrupted)
        return fail(analysis.error());
    if (!analysis) return std::nullopt;
    return LdltCandidate{std::move(mirror),     std::move(lower_slots),
                         std::move(lower_col_ptr), std::move(lower_rows),
                         std::move(*analysis),     settings.race,
                         settings.amalgamation};
}

}  // namespace

Result<std::optional<LdltCandidate>> LdltCandidate::build(const sparse::CscLayout& layout,
                                                          const SolverSettings& settings,
                                                          bool announced) {
    return build_candidate(layout, settings, announced, false);
}

lu::ReadyAnalysis LdltCandidate::ready() const noexcept {
    return lu::ReadyAnalysis{lower_col_ptr, lower_rows, &race, &amalgamation, &analysis.analysis()};
}

std::uint64_t LdltCandidate::heap_bytes() const noexcept {
    return index_bytes(mirror) + index_bytes(lower_slots) + index_bytes(lower_col_ptr) +
           index_bytes(lower_rows) + analysis.heap_bytes();
}

std::unique_ptr<Route> Route::make_klu(klu::KluSymbolic analysis) {
    std::unique_ptr<Route> r(new Route());
    r->kind_ = Kind::Klu;
    r->klu_.emplace(std::move(analysis));
    return r;
}

std::unique_ptr<Route> Route::make_supernodal(std::optional<LdltCandidate> ldlt,
                                              std::shared_ptr<const lu::LuSymbolic> lu) {
    std::unique_ptr<Route> r(new Route());
    r->kind_ = Kind::Supernodal;
    r->ldlt_ = std::move(ldlt);
    if (lu) r->offer_lu(std::move(lu));
    return r;
}

const lu::LuSymbolic& Route::offer_lu(std::shared_ptr<const lu::LuSymbolic> analysis) const {
    return *lu_.get_or_init([&] { return std::move(analysis); });
}

std::uint64_t Route::heap_bytes() const noexcept {
    if (kind_ == Kind::Klu) {
        const auto& k = *klu_;
        return index_bytes(k.perm_r) + index_bytes(k.perm_c) + index_bytes(k.block_ptr) +
               index_bytes(k.col_ptr) + index_bytes(k.row_idx);
    }
    std::uint64_t bytes = 0;
    if (ldlt_) bytes += ldlt_->heap_bytes();
    if (const auto* l = lu()) bytes += l->heap_bytes();
    return bytes;
}

Result<std::shared_ptr<AutoSymbolic>> AutoSymbolic::create(sparse::CscLayout layout) {
    const auto matched = ordering::hk_transversal(layout.n(), layout.col_ptr(),
                                                  layout.row_idx(), true)
                             .second;
    if (matched < layout.n()) return fail(TovekError::structurally_singular());
    return std::shared_ptr<AutoSymbolic>(new AutoSymbolic(std::move(layout)));
}

template <Scalar T>
Result<std::shared_ptr<AutoSymbolic>> AutoSymbolic::analyze(sparse::CscLayout layout,
                                                            std::span<const T> values,
                                                            const AutoSettings& settings) {
    auto sym = create(std::move(layout));
    if (!sym) return fail(sym.error());
    const auto matrix = (*sym)->layout_.template matrix<T>(Vec<T>(values.begin(), values.end()));
    auto route = (*sym)->route(matrix, settings, true);
    if (!route) return fail(route.error());
    (*sym)->offer_route(std::move(*route));
    return std::move(*sym);
}

template <Scalar T>
Result<std::unique_ptr<Route>> AutoSymbolic::route(const sparse::GeneralCsc<T>& matrix,
                                                   const AutoSettings& settings, bool eager,
                                                   std::optional<scaling::Mc64Cache>* matching)
    const {
    // The KLU analysis's matching is kept for the LU analysis of the same matrix, whose gate
    // would compute the same matching again. Beside the KLU analysis, before the route is
    // known, speculatively (the KLU route stops it): the candidate, or on a pattern that can
    // have none the LU analysis that the supernodal route then makes.
    const std::uint64_t n = layout_.n();
    std::optional<scaling::Mc64Cache> kept;
    double f = 0.0;
    bool supernodal = false;
    Speculation speculation(settings.supernodal.interrupt);
    // Side by side only where the analyses are long enough to pay for starting the other side
    // and the pool has a second thread to take it; otherwise one after the other (braces: left
    // to right), the candidate only once wanted. Side by side, the calling thread takes the
    // speculative side, the longer one on the supernodal route, without waiting for a worker
    // to take it, and its analysis runs on the pool the direct roads would use from this
    // thread.
    const bool beside = layout_.nnz() >= kBesideMinEntries && parallel::threads() > 1;
    // The LU analysis goes beside the KLU analysis only where it would log nothing but its
    // information line (held back until the route is known): when its gate fires, the
    // matching it takes is made first, here, and must be complete. The KLU analysis then
    // takes the same matching instead of making it again. Row counts found equal to the column
    // counts here (a pattern that may have a candidate) are not counted again by the candidate.
    bool counts_equal = false;
    const bool lu_beside = [&] {
        if (!beside || layout_.nnz() < kLuBesideMinEntries) return false;
        if (!row_counts_differ(layout_)) {
            counts_equal = true;
            return false;
        }
        const klu::KluSettings& k = settings.klu;
        if (k.btf && k.matching && n <= klu::max_index && layout_.nnz() <= klu::max_index) {
            auto made = scaling::compute_matching_general(matrix);
            if (!made) return false;  // the KLU analysis meets the same error
            kept = std::move(*made);
        }
        const bool gate = settings.supernodal.matching.enabled &&
                          lu::diagonal_needs_matching(
                              matrix, settings.supernodal.matching.negligible_diagonal);
        return !gate || (kept && kept->matching.matched == n);
    }();
    // The LU analysis starts once the block form of the KLU analysis is known, and only when
    // one block holds at least half of the columns: a form of many small blocks (a circuit
    // that KLU factors best) would stop it again at once, having taken a share of the workers
    // that the block orderings use.
    BlockSignal blocks;
    const auto klu_side = [&] {
        klu::KluAnalysisTimes times;
        // A copy: the speculative LU analysis reads the kept matching meanwhile.
        std::optional<scaling::Mc64Cache> given = kept;
        struct Answer {
            BlockSignal& s;
            ~Answer() { s.give(false); }  // no block form: no LU analysis beside
        } answer{blocks};
        blocks.start();
        auto k = klu::KluSymbolic::analyze(
            matrix, settings.klu, times, given, [&](std::span<const std::size_t> ptr) {
                std::size_t largest = 0;
                for (std::size_t b = 0; b + 1 < ptr.size(); ++b)
                    largest = std::max(largest, ptr[b + 1] - ptr[b]);
                blocks.give(2 * largest >= n);
            });
        if (!lu_beside) kept = std::move(given);
        if (k) {
            f = static_cast<double>(k->predicted_flops) /
                static_cast<double>(std::max<std::size_t>(k->predicted_nnz, 1));
            // An unordered comparison (a NaN threshold) is false: the KLU route.
            supernodal = f >= settings.supernodal_flops_per_entry;
        }
        speculation.decide(supernodal);
        return k;
    };
    const auto candidate_side = [&] {
        return speculation.run([&](std::shared_ptr<std::atomic<bool>> flag) {
            SolverSettings s = settings.supernodal;
            s.interrupt = std::move(flag);
            return build_candidate(layout_, s, false, counts_equal);
        });
    };
    const auto lu_side = [&]() -> std::optional<Result<std::shared_ptr<const lu::LuSymbolic>>> {
        if (!blocks.wait()) return std::nullopt;
        return speculation.run([&](std::shared_ptr<std::atomic<bool>> flag) {
            SolverSettings s = settings.supernodal;
            s.interrupt = std::move(flag);
            lu::ReadyAnalysis ready;
            ready.matching = kept ? &*kept : nullptr;
            return lu::LuSymbolic::analyze_unannounced(matrix, s, ready);
        });
    };
    std::optional<Result<std::optional<LdltCandidate>>> speculated;
    std::optional<Result<std::shared_ptr<const lu::LuSymbolic>>> speculated_lu;
    auto klu_analysis = [&] {
        if (lu_beside) {
            auto [l, k] = parallel::join(lu_side, klu_side);
            speculated_lu = std::move(l);
            return std::move(k);
        }
        if (!beside) {
            auto k = klu_side();
            speculated = candidate_side();
            return k;
        }
        auto [c, k] = parallel::join(candidate_side, klu_side);
        speculated = std::move(c);
        return std::move(k);
    }();
    if (!klu_analysis) return fail(klu_analysis.error());
    tovek::info([&] {
        return fmt::format("auto: n={} nnz={} flops/entry={:.1f} -> {}", matrix.n, matrix.nnz(),
                           f, supernodal ? "supernodal" : "klu");
    });
    if (!supernodal) return Route::make_klu(std::move(*klu_analysis));
    { const klu::KluSymbolic dropped = std::move(*klu_analysis); }
    std::optional<LdltCandidate> candidate;
    std::shared_ptr<const lu::LuSymbolic> lu_analysis;
    if (lu_beside) {
        // A pattern whose row and column counts differ has no candidate. An LU analysis that
        // did not run beside, or failed, is made below or by the factorization (a failure
        // again, returning its error), as without the speculation.
        if (speculated_lu && *speculated_lu) {
            lu_analysis = std::move(**speculated_lu);
            lu_analysis->announce();
        }
    } else {
        // Wanted, so it ran; on a structurally symmetric pattern without row matching the LU
        // analysis orders the same lower pattern under the same settings and takes its
        // analysis.
        TOVEK_CHECK(speculated.has_value(), "a wanted candidate has been built");
        auto built = std::move(*speculated);
        if (!built) return fail(built.error());  // cancelled: nothing is routed
        candidate = std::move(*built);
        if (candidate) candidate->analysis.announce();
    }
    if (eager && !lu_analysis) {
        lu::ReadyAnalysis ready = candidate ? candidate->ready() : lu::ReadyAnalysis{};
        ready.matching = kept ? &*kept : nullptr;
        auto a = lu::LuSymbolic::analyze(matrix, settings.supernodal, ready);
        if (!a) return fail(a.error());
        lu_analysis = std::move(*a);
    } else if (!lu_analysis && matching != nullptr) {
        *matching = std::move(kept);
    }
    return Route::make_supernodal(std::move(candidate), std::move(lu_analysis));
}

const Route& AutoSymbolic::offer_route(std::unique_ptr<Route> route) const {
    return *routing_.get_or_init([&] { return std::move(route); });
}

std::optional<bool> AutoSymbolic::is_supernodal() const noexcept {
    const Route* r = routing();
    if (!r) return std::nullopt;
    return r->kind() == Route::Kind::Supernodal;
}

std::uint64_t AutoSymbolic::heap_bytes() const noexcept {
    std::uint64_t bytes = 8u * (static_cast<std::uint64_t>(layout_.col_ptr().size()) +
                                layout_.row_idx().size() + layout_.slots().size());
    if (const Route* r = routing()) bytes += r->heap_bytes();
    return bytes;
}

MemoryPlan combine_plans(const MemoryPlan& a, const MemoryPlan& b, std::uint64_t nrhs) noexcept {
    const auto sum = [](std::uint64_t x, std::uint64_t y) {
        const std::uint64_t s = x + y;
        return s < x ? ~std::uint64_t{0} : s;  // saturate like the plans themselves
    };
    MemoryPlan c;
    c.threads = std::max(a.threads, b.threads);
    c.nrhs = nrhs;
    c.analysis_bytes = sum(a.analysis_bytes, b.analysis_bytes);
    c.analysis_growth_bytes = sum(a.analysis_growth_bytes, b.analysis_growth_bytes);
    c.factor_bytes = sum(a.factor_bytes, b.factor_bytes);
    c.factor_peak_bytes = std::max(a.factor_peak_bytes, b.factor_peak_bytes);
    c.solve_bytes = std::max(a.solve_bytes, b.solve_bytes);
    c.kept_bytes = sum(a.kept_bytes, b.kept_bytes);
    return c;
}

template <Scalar T>
std::optional<MemoryPlan> AutoSymbolic::memory_plan(const AutoSettings& settings,
                                                    std::uint64_t nrhs) const {
    const Route* r = routing();
    if (!r) return std::nullopt;
    if (r->kind() == Route::Kind::Klu) return r->klu().template memory_plan<T>(settings.klu, nrhs);
    const LdltCandidate* c = r->ldlt();
    const lu::LuSymbolic* l = r->lu();
    if (c && !l) return c->analysis.template memory_plan<T>(settings.supernodal, nrhs);
    if (c && l) {
        return combine_plans(c->analysis.template memory_plan<T>(settings.supernodal, nrhs),
                             l->template memory_plan<T>(settings.supernodal, nrhs), nrhs);
    }
    if (l) return l->template memory_plan<T>(settings.supernodal, nrhs);
    return std::nullopt;
}

#define TOVEK_INSTANTIATE(T)                                                                  \
    template Result<std::shared_ptr<AutoSymbolic>> AutoSymbolic::analyze<T>(                  \
        sparse::CscLayout, std::span<const T>, const AutoSettings&);                          \
    template Result<std::unique_ptr<Route>> AutoSymbolic::route<T>(                           \
        const sparse::GeneralCsc<T>&, const AutoSettings&, bool,                              \
        std::optional<scaling::Mc64Cache>*) const;                                            \
    template std::optional<MemoryPlan> AutoSymbolic::memory_plan<T>(const AutoSettings&,      \
                                                                    std::uint64_t) const;
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::automatic
