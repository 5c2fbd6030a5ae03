// The factor of the automatic path: routing on first use, backend choice, fallbacks, dispatch.

#include "numeric/auto/auto_solver.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "parallel/fork_join.hpp"
#include "parallel/loops.hpp"
#include "parallel/threads.hpp"
#include "parallel/touch.hpp"

namespace tovek::numeric::automatic {

std::string_view backend_name(AutoBackend b) noexcept {
    switch (b) {
        case AutoBackend::Klu: return "klu";
        case AutoBackend::Ldlt: return "ldlt";
        case AutoBackend::Lu: return "lu";
        case AutoBackend::None: break;
    }
    return "none";
}

namespace {

// Positions per block of the passes over a value set; blocks are cut from the count alone.
constexpr std::size_t kValueBlock = 16384;

std::size_t value_blocks(std::size_t count) noexcept {
    return (count + kValueBlock - 1) / kValueBlock;
}

// Blocks per piece of a pass over `blocks` value blocks: a set of at most two blocks is passed
// over on the calling thread alone (waking a worker for a block costs more than the block),
// larger sets block by block.
std::size_t blocks_per_piece(std::size_t blocks) noexcept { return blocks <= 2 ? blocks : 1; }

// Whether `bad(p)` holds for some position of block b of a set of `count` values.
template <class Bad>
bool block_has(std::size_t b, std::size_t count, const Bad& bad) {
    const std::size_t lo = b * kValueBlock;
    const std::size_t hi = std::min(count, lo + kValueBlock);
    for (std::size_t p = lo; p < hi; ++p) {
        if (bad(p)) return true;
    }
    return false;
}

}  // namespace

// Blocks of positions go on the pool; the answer does not depend on which block fails first,
// and the largest magnitude is the largest of the blocks' own, so the test is the same on any
// number of workers.
template <Scalar T>
bool values_symmetric(std::span<const T> v, std::span<const std::uint64_t> mirror, double tol) {
    const std::size_t count = v.size();
    const std::size_t blocks = value_blocks(count);
    if (tol == 0.0) {
        // Scalar equality: a NaN fails even against itself on the diagonal.
        return !parallel::any(blocks, blocks_per_piece(blocks), [&](std::size_t b) {
            return block_has(b, count, [&](std::size_t p) { return !(v[p] == v[mirror[p]]); });
        });
    }
    Vec<double> block_largest(blocks, 0.0);
    parallel::for_each(blocks, blocks_per_piece(blocks), [&](std::size_t b) {
        double largest = 0.0;
        const std::size_t lo = b * kValueBlock;
        const std::size_t hi = std::min(count, lo + kValueBlock);
        for (std::size_t p = lo; p < hi; ++p) {
            const double m = static_cast<double>(std::abs(v[p]));
            if (m > largest) largest = m;  // NaN never raises the maximum
        }
        block_largest[b] = largest;
    });
    double largest = 0.0;
    for (const double m : block_largest) {
        if (m > largest) largest = m;
    }
    const double bound = tol * largest;
    return !parallel::any(blocks, blocks_per_piece(blocks), [&](std::size_t b) {
        return block_has(b, count, [&](std::size_t p) {
            const T d = v[p] - v[mirror[p]];  // formed in the scalar's own precision
            return !(bound >= static_cast<double>(std::abs(d)));
        });
    });
}

template <Scalar T>
AutoSolver<T> AutoSolver<T>::over(std::shared_ptr<const AutoSymbolic> symbolic) {
    AutoSolver s;
    const auto& layout = symbolic->layout();
    s.matrix_ = layout.template matrix<T>(Vec<T>(layout.nnz(), T{}));
    s.symbolic_ = std::move(symbolic);
    return s;
}

template <Scalar T>
Result<AutoSolver<T>> AutoSolver<T>::factor(const sparse::GeneralCsc<T>& a,
                                            const AutoSettings& settings) {
    auto checked = sparse::CheckedGeneral<T>::check(a);
    if (!checked) return fail(checked.error());
    return factor(*checked, settings);
}

template <Scalar T>
Result<AutoSolver<T>> AutoSolver<T>::factor(const sparse::CheckedGeneral<T>& checked,
                                            const AutoSettings& settings) {
    const sparse::GeneralCsc<T>& a = *checked;
    auto layout = sparse::CscLayout::of(checked);
    auto sym = AutoSymbolic::create(std::move(layout));
    if (!sym) return fail(sym.error());
    // The routing reads `a`, whose pattern and values are the solver's, while the values are
    // copied beside it into the solver's matrix and its record of the last set (nothing reads
    // either before the route is made; the record is dropped with the solver on a failure).
    AutoSolver s;
    s.symbolic_ = *sym;
    std::optional<scaling::Mc64Cache> matching;
    auto [made, copied] = parallel::join(
        [&] { return (*sym)->route(a, settings, false, &matching); },
        [&] {
            s.matrix_ = (*sym)->layout().template matrix<T>(
                Vec<T>(a.values.begin(), a.values.end()));
            s.last_values_.assign(a.values.begin(), a.values.end());
        });
    if (!made) return fail(made.error());
    const Route& route = (*sym)->offer_route(std::move(*made));
    auto b = s.factor_routed(route, settings, matching ? &*matching : nullptr);
    if (!b) return fail(b.error());
    return s;
}

template <Scalar T>
void AutoSolver<T>::succeed(AutoBackend b, parallel::Threads t) {
    backend_ = b;
    threads_ = t;
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::factor_klu(const Route& route, const AutoSettings& settings) {
    if (klu_) {
        // The value matrix keeps the factored pattern for good (only its values are writable),
        // so the replay skips the structure checks and the pattern comparison. A replayed
        // pivot that the factorization would have rejected fails the replay.
        if (klu_->refactor_values(matrix_, klu::WeakPivot::Fail)) {
            succeed(AutoBackend::Klu, klu_->threads());
            return AutoBackend::Klu;
        }
        // The replayed pivot order broke down or no longer fits the values: factor afresh with
        // new pivots.
        klu_.reset();
    }
    auto fresh = klu::factor(route.klu(), matrix_, settings.klu);
    if (!fresh) return fail(fresh.error());
    klu_.emplace(std::move(*fresh));
    succeed(AutoBackend::Klu, klu_->threads());
    return AutoBackend::Klu;
}

template <Scalar T>
Result<void> AutoSolver<T>::factor_ldlt(const LdltCandidate& c, const AutoSettings& settings) {
    const std::size_t count = c.lower_slots.size();
    const std::size_t blocks = value_blocks(count);
    // The first value set also copies the lower pattern, block by block beside its values, into
    // arrays whose pages the pool brings in.
    const bool fresh = !lower_;
    if (fresh) {
        sparse::CscMatrix<T> lower;
        lower.n = c.lower_col_ptr.size() - 1;
        lower.col_ptr = c.lower_col_ptr;
        lower.row_idx = parallel::zeroed<std::uint64_t>(count);
        lower.values = parallel::zeroed<T>(count);
        lower_.emplace(std::move(lower));
    }
    // Only the lower triangle is factored; the values above the diagonal are not read.
    const auto& v = matrix_.values;
    auto& lower_values = lower_->values;
    auto& lower_rows = lower_->row_idx;
    parallel::for_each(blocks, blocks_per_piece(blocks), [&](std::size_t b) {
        const std::size_t lo = b * kValueBlock;
        const std::size_t hi = std::min(count, lo + kValueBlock);
        if (fresh) {
            for (std::size_t k = lo; k < hi; ++k) lower_rows[k] = c.lower_rows[k];
        }
        for (std::size_t k = lo; k < hi; ++k) lower_values[k] = v[c.lower_slots[k]];
    });
    if (!ldlt_) {
        auto made = c.analysis.factor(*lower_, settings.supernodal);
        if (!made) return fail(made.error());
        ldlt_.emplace(std::move(*made));
        return {};
    }
    return c.analysis.refactor(*lower_, settings.supernodal, *ldlt_);
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::factor_lu(const Route& route, const AutoSettings& settings,
                                             const scaling::Mc64Cache* matching) {
    const lu::LuSymbolic* analysis = route.lu();
    // A value set that comes here after L D L^T saw the caller's flag would only make the LU
    // analysis before the factorization sees the flag at its first poll: stop before it.
    if (!analysis && flag_set(settings.supernodal.interrupt.get()))
        return fail(TovekError::interrupted());
    if (!analysis) {
        // The candidate's analysis serves when the LU analysis orders the same lower pattern;
        // the routing's matching of these values when the gate fires.
        const LdltCandidate* c = route.ldlt();
        lu::ReadyAnalysis ready = c ? c->ready() : lu::ReadyAnalysis{};
        ready.matching = matching;
        auto made = lu::LuSymbolic::analyze(matrix_, settings.supernodal, ready);
        if (!made) return fail(made.error());
        analysis = &route.offer_lu(std::move(*made));
    }
    if (!lu_) {
        auto made = analysis->factor(matrix_, settings.supernodal);
        if (!made) return fail(made.error());
        lu_.emplace(std::move(*made));
    } else if (auto ok = analysis->refactor(matrix_, settings.supernodal, *lu_); !ok) {
        return fail(ok.error());
    }
    succeed(AutoBackend::Lu, lu_->threads());
    return AutoBackend::Lu;
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::refactor(const AutoSettings& settings) {
    return refactor(std::span<const T>(matrix_.values), settings);
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::refactor(std::span<const T> values,
                                            const AutoSettings& settings) {
    return refactor(values, std::span<T>{}, settings);
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::refactor(std::span<const T> values, std::span<T> mirror,
                                            const AutoSettings& settings) {
    if (!take_values(values, mirror)) return backend_;
    return factor_taken(settings);
}

template <Scalar T>
bool AutoSolver<T>::take_values(std::span<const T> values, std::span<T> mirror) {
    auto& own = matrix_.values;
    TOVEK_ASSERT(values.size() == own.size(), "a value set has one value per stored position");
    TOVEK_ASSERT(mirror.empty() || mirror.size() == values.size(), "a mirror holds the set");
    // Numerically equal to the last factored set (−0.0 == 0.0; NaN equals nothing): the
    // comparison stops at the first difference, so a changed set costs almost nothing here.
    if (backend_ != AutoBackend::None && last_values_.size() == values.size() &&
        std::equal(values.begin(), values.end(), last_values_.begin())) {
        return false;
    }
    backend_ = AutoBackend::None;
    // One read of the new set feeds every copy; on the KLU route each pass over the values is
    // a noticeable share of the replay itself.
    if (values.data() == own.data()) {
        last_values_.assign(values.begin(), values.end());
    } else {
        last_values_.resize(values.size());
        const bool mirrored = !mirror.empty();
        for (std::size_t k = 0; k < values.size(); ++k) {
            const T v = values[k];
            if (mirrored) mirror[k] = v;
            own[k] = v;
            last_values_[k] = v;
        }
    }
    return true;
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::factor_taken(const AutoSettings& settings) {
    auto b = factor_changed(settings);
    if (!b) last_values_.clear();
    return b;
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::factor_changed(const AutoSettings& settings) {
    const Route* route = symbolic_->routing();
    // The routing's matching of these values, for an LU analysis made below.
    std::optional<scaling::Mc64Cache> matching;
    if (!route) {
        auto made = symbolic_->route(matrix_, settings, false, &matching);
        if (!made) return fail(made.error());
        route = &symbolic_->offer_route(std::move(*made));
    }
    return factor_routed(*route, settings, matching ? &*matching : nullptr);
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::factor_routed(const Route& route, const AutoSettings& settings,
                                                 const scaling::Mc64Cache* matching) {
    if (route.kind() == Route::Kind::Klu) return factor_klu(route, settings);

    if (const LdltCandidate* c = route.ldlt();
        c && values_symmetric<T>(matrix_.values, c->mirror, settings.symmetry_tol)) {
        // Any failure of L D L^T, whatever its kind, sends the value set to LU.
        if (factor_ldlt(*c, settings)) {
            succeed(AutoBackend::Ldlt, ldlt_->threads());
            return AutoBackend::Ldlt;
        }
    }
    return factor_lu(route, settings, matching);
}

template <Scalar T>
Result<void> AutoSolver<T>::solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose,
                                           std::span<T> out, SolveWork<T>& work) const {
    switch (backend_) {
        case AutoBackend::Klu: return klu_->solve_raw_into(b, nrhs, transpose, out, work);
        case AutoBackend::Ldlt: return ldlt_->solve_raw_into(b, nrhs, false, out, work);
        case AutoBackend::Lu: return lu_->solve_raw_into(b, nrhs, transpose, out, work);
        case AutoBackend::None: break;
    }
    return fail(TovekError::invalid_input("auto: no successful factorization to solve with"));
}

template <Scalar T>
Diagnostics AutoSolver<T>::diagnostics() const {
    Diagnostics d;
    switch (backend_) {
        case AutoBackend::Klu: d = klu_->diagnostics(); break;
        case AutoBackend::Ldlt: d = ldlt_->diagnostics(); break;
        case AutoBackend::Lu: d = lu_->diagnostics(); break;
        case AutoBackend::None: break;
    }
    d.solves = solves_->snapshot();
    return d;
}

TOVEK_INSTANTIATE_SCALARS(class AutoSolver)

#define TOVEK_INSTANTIATE(T)                                                               \
    template bool values_symmetric<T>(std::span<const T>, std::span<const std::uint64_t>, \
                                      double);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::automatic
