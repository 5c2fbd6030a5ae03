// Supernodal analysis: the symbolic factorization on a scoped pool, tree levels in two passes,
// the lazily built schedule and input program, and the structural thread recommendation.

#include "numeric/supernodal/analysis.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "logging.hpp"
#include "parallel/runner.hpp"
#include "symbolic/analyze.hpp"
#include "tuning.hpp"

namespace tovek::numeric::supernodal {

namespace {

// level(s) = 0 without children, else 1 + the largest level of its children; children have
// smaller indices, so one ascending pass suffices.
Vec<Vec<std::uint64_t>> tree_levels(std::span<const symbolic::supernode::Supernode> sns) {
    Vec<std::uint64_t> level(sns.size(), 0);
    std::uint64_t top = 0;
    for (std::size_t s = 0; s < sns.size(); ++s) {
        for (std::uint64_t c : sns[s].children) {
            // Must come before the read of level[c], which would otherwise run past the array for
            // a bad index.
            TOVEK_CHECK(c < sns.size(), "a child index names a supernode");
            // For leaves 0, 1 and 3, supernode 2 with children 0 and 1, and supernode 4 with
            // children 2 and 3, the levels come out as 0, 0, 1, 0, 2. A child numbered above its
            // parent would still read as level 0 here, which is why the order matters.
            level[s] = std::max(level[s], level[c] + 1);
        }
        top = std::max(top, level[s]);
    }
    // The empty case is separate because top is 0 both for no supernodes and for a forest of
    // leaves; the first needs no level, the second one.
    Vec<Vec<std::uint64_t>> levels(sns.empty() ? 0 : top + 1);
    // Visiting supernodes by index keeps each level's list ascending without a sort.
    for (std::size_t s = 0; s < sns.size(); ++s) levels[level[s]].push_back(s);
    return levels;
}

}  // namespace

Result<const LlSchedule*> SymbolicInner::schedule() const {
    // The slot stores the whole Result, so a refusal is kept just like a schedule and the build is
    // not tried again.
    const Result<LlSchedule>& built = schedule_.get_or_init([&] {
        return tovek::timed([] { return std::string("analysis: schedule"); },
                              [&] { return LlSchedule::build(symbolic); });
    });
    // The error is copied, not moved, because the slot keeps it for later callers.
    if (!built) return fail(built.error());
    // The pointer leads into the slot, so it is valid only while this body lives.
    return &*built;
}

// When the slot is already filled the lambda does not run and the argument is simply destroyed, so
// pointers handed out earlier stay valid.
void SymbolicInner::adopt_schedule(Result<LlSchedule> built) const {
    (void)schedule_.get_or_init([&] { return std::move(built); });
}

const LlSchedule* SymbolicInner::schedule_if_built() const noexcept {
    const Result<LlSchedule>* built = schedule_.peek();
    // Two steps are needed: a null slot pointer means not built yet, a Result without a value
    // means the build was refused. Neither starts a build.
    return built != nullptr && built->has_value() ? &**built : nullptr;
}

const InputProgram& SymbolicInner::symmetric_input(std::span<const std::uint64_t> col_ptr,
                                                   std::span<const std::uint64_t> row_idx) const {
    return input_.get_or_init([&] {
        return tovek::timed([] { return std::string("ldlt: input program"); }, [&] {
            return InputProgram::symmetric(col_ptr, row_idx, symbolic.perm_inv);
        });
    });
}

std::uint64_t SupernodalAnalysis::worker_stack_bytes(std::uint64_t n) noexcept {
    constexpr std::uint64_t lo = std::uint64_t{16} << 20, hi = std::uint64_t{8} << 30;
    const std::uint64_t per = 32768;
    // The test by division comes before the product so that n * per cannot wrap. The cut is at 8
    // GiB / 32 KiB = 262144; n = 1000 gives 32768000 bytes, and any n below 512 is raised to 16
    // MiB by the clamp.
    const std::uint64_t want = n > hi / per ? hi : n * per;
    return std::clamp(want, lo, hi);
}

Result<SupernodalAnalysis> SupernodalAnalysis::analyze_with(
    std::uint64_t n, std::span<const std::uint64_t> col_ptr,
    std::span<const std::uint64_t> row_idx, const numeric::SolverSettings& settings,
    symbolic::BesideFinish* beside) {
    // This count uses no cost model: an automatic budget takes its full cap, since the supernodes
    // a prediction would need do not exist yet.
    const std::uint64_t threads = settings.resolved_threads();
    return parallel::in_scoped_pool(threads, worker_stack_bytes(n), [&] {
        return analyze_with_inner(n, col_ptr, row_idx, settings, beside);
    });
}

Result<SupernodalAnalysis> SupernodalAnalysis::analyze_with_inner(
    std::uint64_t n, std::span<const std::uint64_t> col_ptr,
    std::span<const std::uint64_t> row_idx, const numeric::SolverSettings& settings,
    symbolic::BesideFinish* beside) {
    // The entry count is still recorded, but no body is made, which is how the other methods
    // recognise an empty analysis.
    if (n == 0) {
        SupernodalAnalysis empty;
        empty.nnz_ = row_idx.size();
        return empty;
    }
    // The orderings poll the caller's flag through their own copy of the ordering group.
    symbolic::OrderingSettings ordering = settings.race;
    // A raw pointer suffices because the local ordering copy ends with this call, while the
    // settings hold the flag throughout.
    ordering.interrupt = settings.interrupt.get();
    auto symbolic = tovek::timed(
        [&] {
            // The label names the requested ordering, as the one actually used is known only from
            // the result.
            return fmt::format("analysis: symbolic {}",
                               symbolic::debug_name(settings.race.ordering));
        },
        [&] {
            return symbolic::analyze(n, col_ptr, row_idx, ordering, settings.amalgamation,
                                     beside);
        });
    if (!symbolic) return fail(std::move(symbolic.error()));
    return from_symbolic(std::move(*symbolic), row_idx.size());
}

SupernodalAnalysis SupernodalAnalysis::from_symbolic(symbolic::SymbolicFactorization symbolic,
                                                     std::uint64_t nnz) {
    SupernodalAnalysis a;
    a.n_ = symbolic.n;
    a.nnz_ = nnz;
    if (symbolic.n == 0) return a;
    a.body_ = std::make_shared<SymbolicInner>();
    // The levels must be computed before the factorization is moved into the body on the next
    // line, which gives its supernodes away.
    a.body_->levels = tree_levels(symbolic.supernodes);
    a.body_->symbolic = std::move(symbolic);
    return a;
}

std::uint64_t SupernodalAnalysis::heap_bytes() const noexcept {
    if (!body_) return 0;
    const auto& sym = body_->symbolic;
    // Capacities are counted, not sizes, so slack left by growing the vectors is included.
    std::uint64_t bytes = 8 * (sym.perm.capacity() + sym.perm_inv.capacity() +
                               sym.pattern.col_ptr.capacity() + sym.pattern.row_idx.capacity());
    bytes += 48 * sym.supernodes.capacity();
    for (const auto& sn : sym.supernodes) bytes += 8 * sn.children.capacity();
    bytes += 24 * body_->levels.capacity();
    for (const auto& l : body_->levels) bytes += 8 * l.capacity();
    // Both slots are only peeked at, so asking for the size does not build anything; the figure
    // can therefore grow after the first factorization.
    if (const InputProgram* p = body_->input_if_built()) bytes += p->heap_bytes();
    if (const LlSchedule* s = body_->schedule_if_built()) bytes += s->heap_bytes();
    return bytes;
}

Result<const LlSchedule*> SupernodalAnalysis::ll_schedule() const {
    // The cast makes this a success holding null, so callers must check the pointer as well as the
    // result.
    if (!body_) return static_cast<const LlSchedule*>(nullptr);
    return body_->schedule();
}

Decisions SupernodalAnalysis::decisions(symbolic::OrderingMethod requested) const {
    Decisions d;
    d.ordering_requested = std::string(symbolic::debug_name(requested));
    if (!body_) {
        d.ordering_used = d.ordering_requested;
        return d;
    }
    const auto& sym = body_->symbolic;
    // Taken from the finished factorization, so it can differ from the requested ordering recorded
    // above.
    d.ordering_used = std::string(symbolic::debug_name(sym.ordering));
    d.amalgamation = std::string(symbolic::supernode::debug_name(sym.amalgamation));
    d.n_supernodes = sym.supernodes.size();
    for (const auto& sn : sym.supernodes) d.max_front = std::max(d.max_front, sn.nrows);
    d.tree_levels = body_->levels.size();
    return d;
}

std::uint64_t recommend_threads_for_sym(const SupernodalAnalysis& analysis,
                                        std::uint64_t requested) noexcept {
    // Raising 0 to 1 here keeps every return below at one worker or more.
    const std::uint64_t t = std::max<std::uint64_t>(requested, 1);
    const SymbolicInner* body = analysis.body();
    if (body == nullptr || body->symbolic.supernodes.empty()) return std::min<std::uint64_t>(t, 2);
    std::uint64_t work = 0, front = 0, widest = 0;
    for (const auto& sn : body->symbolic.supernodes) {
        work += sn.ncols * sn.nrows * sn.nrows;  // wraps, as the rule is stated
        front = std::max(front, sn.nrows);
    }
    for (const auto& l : body->levels) widest = std::max<std::uint64_t>(widest, l.size());
    // Both conditions must hold: a level of 128 supernodes or one front of 512 rows is enough to
    // go on to the work test.
    if (widest < 128 && front < 512) return std::min<std::uint64_t>(t, 2);
    // A supernode of 32 columns and 512 rows adds 8388608, so 36 of them reach 301989888 and get
    // all t workers; 35 stay below the limit and get at most 4.
    return work >= 300000000 ? t : std::min<std::uint64_t>(t, 4);
}

std::uint64_t auto_threads(const SupernodalAnalysis& analysis,
                           const MemoryEstimate& estimate, std::uint64_t cap) {
    // The calibrated model takes precedence and works from the memory estimate; the structural
    // rule below ignores the estimate and reads only the tree and front sizes.
    if (const auto& cached = tovek::cached_calibration())
        return tovek::recommend_threads_cost_model(estimate, cached->calibration, cap,
                                                    cached->physical_cores);
    return recommend_threads_for_sym(analysis, cap);
}

}  // namespace tovek::numeric::supernodal
