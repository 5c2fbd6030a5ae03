// The KLU analysis: transversal, block upper triangular form, minimum-degree order per block,
// and the predicted factor entries and flops.
//
// The transversal comes from the maximum-product matching on the values when it is complete;
// otherwise from the structural candidates, of which the one whose blocks predict the smallest
// Cholesky-shaped factor wins (ties keep the earlier). The blocks are ordered and their factors
// predicted by `order_blocks` (klu_block_order.cpp). Only the matching reads values; everything
// else depends on the pattern alone.

#include "numeric/klu/klu_symbolic.hpp"

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <optional>
#include <utility>

#include "ordering/btf.hpp"
#include "parallel/parallel.hpp"
#include "scaling/mc64.hpp"

namespace tovek::numeric::klu {

TovekError pattern_mismatch() {
    return TovekError::invalid_input(
        "klu: matrix pattern does not match the symbolic analysis / stored factorization");
}

std::size_t KluSymbolic::max_block_size() const noexcept {
    std::size_t m = 0;
    for (std::size_t b = 0; b < n_blocks(); ++b) m = std::max(m, block_ptr[b + 1] - block_ptr[b]);
    return m;
}

using ordering::BtfForm;

namespace {

// Columns per piece of the parallel permutation: a piece costs a few microseconds.
constexpr std::size_t permute_grain = 4096;

// Adds the time since its start (or its last lap) to a stage of the record.
class StageClock {
public:
    explicit StageClock(KluAnalysisTimes& times) : times_(times) {}
    void lap(double KluAnalysisTimes::*stage) {
        const auto now = std::chrono::steady_clock::now();
        times_.*stage += std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
    }

private:
    KluAnalysisTimes& times_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

template <Scalar T>
Result<KluSymbolic> KluSymbolic::analyze(const sparse::GeneralCsc<T>& a, const KluSettings& settings) {
    KluAnalysisTimes times;
    return analyze(a, settings, times);
}

template <Scalar T>
Result<KluSymbolic> KluSymbolic::analyze(const sparse::GeneralCsc<T>& a, const KluSettings& settings,
                                         KluAnalysisTimes& times) {
    const auto start = std::chrono::steady_clock::now();
    auto checked = sparse::CheckedGeneral<T>::check(a);
    times.validate +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!checked) return fail(std::move(checked.error()));
    return analyze(*checked, settings, times);
}

template <Scalar T>
Result<KluSymbolic> KluSymbolic::analyze(const sparse::GeneralCsc<T>& a, const KluSettings& settings,
                                         KluAnalysisTimes& times,
                                         std::optional<scaling::Mc64Cache>& matching,
                                         const std::function<void(std::span<const std::size_t>)>&
                                             on_blocks) {
    const auto start = std::chrono::steady_clock::now();
    auto checked = sparse::CheckedGeneral<T>::check(a);
    times.validate +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!checked) return fail(std::move(checked.error()));
    return analyze_view((*checked)->view(), settings, times, &matching,
                        on_blocks ? &on_blocks : nullptr);
}

template <Scalar T>
Result<KluSymbolic> KluSymbolic::analyze(const sparse::CheckedGeneral<T>& checked,
                                         const KluSettings& settings) {
    KluAnalysisTimes times;
    return analyze(checked, settings, times);
}

template <Scalar T>
Result<KluSymbolic> KluSymbolic::analyze(const sparse::CheckedGeneral<T>& checked,
                                         const KluSettings& settings, KluAnalysisTimes& times) {
    return analyze_view(checked->view(), settings, times, nullptr);
}

template <Scalar T>
Result<KluSymbolic> KluSymbolic::analyze(const sparse::SharedGeneral<T>& a,
                                         const KluSettings& settings) {
    TOVEK_CHECK(a.pattern != nullptr, "a matrix on a shared pattern has its pattern");
    if (auto ok = a.check(); !ok) return fail(std::move(ok.error()));
    KluAnalysisTimes times;
    auto sym = analyze_view(a.view(), settings, times, nullptr);
    if (sym) sym->pattern_ = a.pattern;
    return sym;
}

template <Scalar T>
Result<KluSymbolic> KluSymbolic::analyze_view(const sparse::GeneralView<T>& a,
                                              const KluSettings& settings,
                                              KluAnalysisTimes& times,
                                              std::optional<scaling::Mc64Cache>* keep,
                                              const std::function<void(
                                                  std::span<const std::size_t>)>* on_blocks) {
    StageClock clock(times);
    const std::size_t n = a.n;
    const std::size_t nnz = a.nnz();
    if (n > max_index || nnz > max_index) {
        return fail(TovekError::invalid_input(
            "klu: dimension/nnz exceeds the 31-bit index range of this path"));
    }
    const std::span<const std::size_t> cp = a.col_ptr;
    const std::span<const std::size_t> ri = a.row_idx;
    clock.lap(&KluAnalysisTimes::validate);

    std::optional<OrderedForm> chosen;
    if (settings.btf && settings.matching) {
        // A matching of this very matrix that the caller already holds is taken as it is.
        auto matching = keep != nullptr && keep->has_value()
                            ? Result<scaling::Mc64Cache>(std::move(**keep))
                            : scaling::compute_matching_general(a);
        clock.lap(&KluAnalysisTimes::matching);
        if (!matching) return fail(matching.error());
        if (settings.interrupted()) return fail(TovekError::interrupted());
        const bool complete = matching->matching.matched == n;
        Vec<std::size_t> row_of_col;
        if (complete && keep == nullptr) row_of_col = std::move(matching->matching.row_of_col);
        else if (complete) row_of_col = matching->matching.row_of_col;
        if (keep != nullptr) *keep = std::move(*matching);
        if (complete) {
            // The value-based transversal is taken as it is, without comparing fill.
            BtfForm btf = ordering::btf_from_matching(n, cp, ri, std::move(row_of_col));
            clock.lap(&KluAnalysisTimes::btf);
            if (on_blocks != nullptr) (*on_blocks)(btf.block_ptr);
            auto form = order_blocks(cp, ri, std::move(btf), settings.interrupt.get());
            clock.lap(&KluAnalysisTimes::order);
            if (!form) return fail(form.error());
            chosen = std::move(*form);
        }
    }
    if (settings.btf && !chosen) {
        // Structural transversals: the one whose blocks predict the smallest Cholesky-shaped
        // factor, the earlier on a tie.
        auto candidates = ordering::matching_candidates(n, cp, ri);
        clock.lap(&KluAnalysisTimes::btf);
        if (!candidates) return fail(TovekError::structurally_singular());
        if (candidates->empty()) {
            return fail(TovekError::invalid_input("klu: no matching candidate"));
        }
        for (auto& m : *candidates) {
            BtfForm btf = ordering::btf_from_matching(n, cp, ri, std::move(m));
            clock.lap(&KluAnalysisTimes::btf);
            auto form = order_blocks(cp, ri, std::move(btf), settings.interrupt.get());
            clock.lap(&KluAnalysisTimes::order);
            if (!form) return fail(form.error());
            if (!chosen || form->chol_nnz < chosen->chol_nnz) chosen = std::move(*form);
        }
    }
    if (!settings.btf) {
        BtfForm identity;
        identity.perm_r.resize(n);
        identity.perm_c.resize(n);
        for (std::size_t k = 0; k < n; ++k) identity.perm_r[k] = identity.perm_c[k] = k;
        identity.block_ptr.push_back(0);
        if (n > 0) identity.block_ptr.push_back(n);
        clock.lap(&KluAnalysisTimes::btf);
        auto form = order_blocks(cp, ri, std::move(identity), settings.interrupt.get());
        clock.lap(&KluAnalysisTimes::order);
        if (!form) return fail(form.error());
        chosen = std::move(*form);
    }

    KluSymbolic sym;
    sym.n = n;
    sym.nnz = nnz;
    sym.perm_r = std::move(chosen->perm_r);
    sym.perm_c = std::move(chosen->perm_c);
    sym.block_ptr = std::move(chosen->block_ptr);

    // Permuted pattern: column k is column perm_c[k] of A in stored order, rows through the
    // inverse row permutation (not re-sorted). The offsets are one running sum; every column
    // then fills its own stretch, so the columns go in parallel with the same result.
    Vec<std::uint32_t> inv_r(n);
    parallel::for_each(n, permute_grain, [&](std::size_t k) {
        inv_r[sym.perm_r[k]] = static_cast<std::uint32_t>(k);
    });
    sym.col_ptr.resize(n + 1);
    sym.col_ptr[0] = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t c = sym.perm_c[k];
        sym.col_ptr[k + 1] = sym.col_ptr[k] + (cp[c + 1] - cp[c]);
    }
    sym.row_idx.resize(nnz);
    parallel::for_each(n, permute_grain, [&](std::size_t k) {
        const std::size_t c = sym.perm_c[k];
        std::size_t* out = sym.row_idx.data() + sym.col_ptr[k];
        for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) *out++ = inv_r[ri[p]];
    });

    // Off-block entries (rows before their column's block) form F: an integer count per block,
    // added up in block order.
    const Vec<std::size_t> off = parallel::map(sym.n_blocks(), 256, [&](std::size_t b) {
        const std::size_t s = sym.block_ptr[b];
        std::size_t count = 0;
        for (std::size_t p = sym.col_ptr[s]; p < sym.col_ptr[sym.block_ptr[b + 1]]; ++p) {
            count += sym.row_idx[p] < s;
        }
        return count;
    });
    std::size_t off_block = 0;
    for (const std::size_t c : off) off_block += c;
    sym.predicted_nnz = chosen->predicted_nnz + off_block;
    sym.predicted_flops = chosen->predicted_flops;
    clock.lap(&KluAnalysisTimes::permute);
    return sym;
}

#define TOVEK_INSTANTIATE(T)                                                                \
    template Result<KluSymbolic> KluSymbolic::analyze(const sparse::GeneralCsc<T>&,                 \
        const KluSettings&);                                                                \
    template Result<KluSymbolic> KluSymbolic::analyze(const sparse::GeneralCsc<T>&,                 \
        const KluSettings&, KluAnalysisTimes&);                                             \
    template Result<KluSymbolic> KluSymbolic::analyze(const sparse::GeneralCsc<T>&,                 \
        const KluSettings&, KluAnalysisTimes&, std::optional<scaling::Mc64Cache>&,          \
        const std::function<void(std::span<const std::size_t>)>&);                          \
    template Result<KluSymbolic> KluSymbolic::analyze(const sparse::CheckedGeneral<T>&,     \
        const KluSettings&);                                                                \
    template Result<KluSymbolic> KluSymbolic::analyze(const sparse::CheckedGeneral<T>&,     \
        const KluSettings&, KluAnalysisTimes&);                                             \
    template Result<KluSymbolic> KluSymbolic::analyze(const sparse::SharedGeneral<T>&,      \
        const KluSettings&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::klu
