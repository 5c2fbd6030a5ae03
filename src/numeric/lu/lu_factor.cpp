// The numeric entry of the LU path: pattern check, scaling, scatter, floor, the driver on the
// pool, and the row record mapped back to A.
//
// Index spaces: a row i of A becomes row map[i] of P A (the row matching, or the identity),
// then position perm_inv[map[i]] of the analysis; a column j becomes position perm_inv[j].
// Both checks below and the input program read entries through that chain.

#include "numeric/lu/lu_factor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "numeric/ldlt/ldlt_factor.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/forest.hpp"
#include "parallel/pool.hpp"
#include "parallel/threads.hpp"

namespace tovek::numeric::lu {

namespace {

using supernodal::InputProgram;

[[nodiscard]] TovekError pattern_mismatch() {
    return TovekError::invalid_input(lu_pattern_mismatch);
}

/// Row of P A of row i of A.
[[nodiscard]] std::uint64_t mapped(const Vec<std::uint64_t>& map, std::uint64_t i) {
    return map.empty() ? i : map[i];
}

/// The program was built from a valid matrix with the analysed pattern, so its slots hold
/// distinct (row position, column position) pairs. Entry k of `a` at positions (p, q) must find
/// its own pair in its slot: an L slot of column q holding row p, or a U slot of row p holding
/// column q. With equal entry counts and no repeated pair in a valid matrix, the two patterns
/// are then the same set, and storage order within columns is the same too. One pass.
[[nodiscard]] bool matches_program(const InputProgram& prog,
                                   std::span<const std::uint64_t> perm_inv,
                                   const Vec<std::uint64_t>& map,
                                   std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx) {
    if (prog.dest.size() != row_idx.size()) return false;
    const std::size_t n = perm_inv.size();
    const std::uint64_t nl = prog.l_ptr[n];
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t q = perm_inv[j];
        for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            const std::uint64_t p = perm_inv[mapped(map, row_idx[k])];
            const std::uint64_t d = prog.dest[k];
            if (d < nl) {
                if (d < prog.l_ptr[q] || d >= prog.l_ptr[q + 1] || prog.l_rows[d] != p)
                    return false;
            } else {
                const std::uint64_t u = d - nl;
                if (u < prog.u_ptr[p] || u >= prog.u_ptr[p + 1] || prog.u_cols[u] != q)
                    return false;
            }
        }
    }
    return true;
}

/// Before the program exists: every entry must lie in the diagonal block of its column's
/// supernode, in that supernode's L row list, or in the U column list of its row's supernode.
/// Those are exactly the places the node kernels assemble into; an entry anywhere else has no
/// panel slot. Each list is ascending (own positions first, then later ones), so membership is
/// a bisection. O(n + nnz log list length).
[[nodiscard]] bool matches_structure(const symbolic::SymbolicFactorization& sym,
                                     const LuStructure& structure, const Vec<std::uint64_t>& map,
                                     std::span<const std::uint64_t> col_ptr,
                                     std::span<const std::uint64_t> row_idx) {
    const std::size_t n = sym.n;
    Vec<std::uint32_t> owner(n, 0);
    for (std::size_t s = 0; s < sym.supernodes.size(); ++s) {
        const auto& sn = sym.supernodes[s];
        for (std::uint64_t c = sn.first; c < sn.first + sn.ncols; ++c)
            owner[c] = static_cast<std::uint32_t>(s);
    }
    const auto in = [](std::span<const std::uint32_t> list, std::uint64_t x) {
        return std::binary_search(list.begin(), list.end(), static_cast<std::uint32_t>(x));
    };
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t q = sym.perm_inv[j];
        const std::size_t s = owner[q];
        const std::uint64_t first = sym.supernodes[s].first;
        const std::uint64_t end = first + sym.supernodes[s].ncols;
        for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            const std::uint64_t p = sym.perm_inv[mapped(map, row_idx[k])];
            const bool ok = p >= first ? (p < end || in(structure.l_list(s), p))
                                       : in(structure.u_list(owner[p]), q);
            if (!ok) return false;
        }
    }
    return true;
}

/// s(m) = 1/sqrt(m) when finite and positive, else 1. A maximum below the smallest normal
/// number of R counts as that number: 1/sqrt of a subnormal maximum would let the product of
/// a row's and a column's factor overflow R (2^1022 at most for doubles, 2^126 for floats).
template <class R>
[[nodiscard]] double line_scale(double m) {
    if (!(m > 0.0)) return 1.0;
    const double s = 1.0 / std::sqrt(std::max(m, static_cast<double>(
                                                      std::numeric_limits<R>::min())));
    return std::isfinite(s) && s > 0.0 ? s : 1.0;
}

}  // namespace

template <Scalar T>
void two_sided_scaling(const sparse::GeneralView<T>& a, Vec<double>& row_scale,
                       Vec<double>& col_scale) {
    const std::size_t n = a.n;
    row_scale.assign(n, 0.0);
    col_scale.assign(n, 0.0);
    // A maximum moves only for a greater magnitude, so a NaN never enters it. Every row maximum
    // is stored back, raised or not, and the column's is held until its end, so the loop has
    // no jump that depends on the values.
    const auto raised = [](double x, double m) { return m > x ? m : x; };
    for (std::size_t j = 0; j < n; ++j) {
        double cj = 0.0;
        for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
            const double m = tovek::magnitude(a.values[k]);
            double& r = row_scale[a.row_idx[k]];
            r = raised(r, m);
            cj = raised(cj, m);
        }
        col_scale[j] = cj;
    }
    for (double& s : row_scale) s = line_scale<real_t<T>>(s);
    for (double& s : col_scale) s = line_scale<real_t<T>>(s);
}

template <Scalar T>
void two_sided_scaling(const sparse::GeneralCsc<T>& a, Vec<double>& row_scale,
                       Vec<double>& col_scale) {
    two_sided_scaling(a.view(), row_scale, col_scale);
}

namespace {

// Steps 2.-8. of `factor_general_lu_numeric` on a matrix whose structure is valid;
// `analysed_pattern`: its pattern is the one the analysis was made from.
template <Scalar T>
Result<LuNumeric<T>> factor_checked(const LuSymbolic& symbolic, const sparse::GeneralView<T>& a,
                                    const SolverSettings& settings,
                                    std::optional<LuStorage<T>> storage, LuPools<T>& pools,
                                    bool analysed_pattern = false) {
    // 2. The analysed order and entry count.
    if (a.n != symbolic.n() || a.nnz() != symbolic.nnz()) return fail(pattern_mismatch());

    // 3. Order 0: the empty factor, before any pool or program.
    if (a.n == 0) {
        LuNumeric<T> empty;
        empty.l = supernodal::PanelFactor<T>::empty();
        empty.u = supernodal::PanelFactor<T>::empty();
        return empty;
    }
    const supernodal::SymbolicInner* body = symbolic.analysis().body();
    if (body == nullptr) return fail(TovekError::invalid_input("internal: empty symbolic"));
    const symbolic::SymbolicFactorization& sym = body->symbolic;
    const std::optional<LuMatching>& matching = symbolic.row_matching();
    const Vec<std::uint64_t> row_map = matching ? matching->row_map() : Vec<std::uint64_t>{};

    // The pattern itself, not only its two counts: an entry outside the analysed structure has
    // no panel slot, and another pattern of the same size would be factored as a different
    // matrix. Before the program exists the check runs against the structure, so that no
    // program is ever built from a foreign pattern; afterwards (also when a concurrent first
    // factorization built it meanwhile) against the program. The analysis' own pattern, once
    // it has matched the program, is not compared again.
    const InputProgram* built = symbolic.input_program_if_built();
    std::atomic<bool>* own = analysed_pattern ? &symbolic.own_pattern_matched() : nullptr;
    const bool known = own != nullptr && built != nullptr && own->load(std::memory_order_acquire);
    if (!known && built == nullptr &&
        !matches_structure(sym, symbolic.structure(), row_map, a.col_ptr, a.row_idx))
        return fail(pattern_mismatch());
    const InputProgram& program = symbolic.input_program(a.col_ptr, a.row_idx);
    if (!known) {
        if (!matches_program(program, sym.perm_inv, row_map, a.col_ptr, a.row_idx))
            return fail(pattern_mismatch());
        if (own != nullptr) own->store(true, std::memory_order_release);
    }

    // 4. Scalings: fr by rows of P A, fc by columns of A.
    Vec<double> fr, fc;
    if (matching) {
        fr.resize(a.n);
        for (std::size_t i = 0; i < a.n; ++i) fr[i] = matching->row_scale[matching->perm[i]];
        fc.assign(matching->col_scale.begin(), matching->col_scale.end());
    } else {
        two_sided_scaling(a, fr, fc);
    }

    // 5. Scaled values in program order: a_ij · (fr[map i] · fc[j]), the product in 64 bits.
    const Vec<T> values = program.values<T>(
        a.col_ptr, a.row_idx, a.values,
        [&](std::uint64_t i, std::uint64_t j) { return fr[mapped(row_map, i)] * fc[j]; });
    // A NaN or infinite value (given, or a finite one the scaling took out of range) would
    // poison every solve: refused at its column of A, as KLU refuses it.
    if (const auto bad = program.first_non_finite_column(a.col_ptr, std::span<const T>(values)))
        return fail(TovekError::numerically_singular(*bad));

    // 6. The floor, over the values the pivots are compared with (the scaled ones).
    const std::optional<double> floor =
        ldlt::pivot_floor<T>(settings.pivoting.policy, std::span<const T>(values));
    const PivotFloor pivot_floor{floor.value_or(0.0), floor.has_value()};

    // 7. The driver on the budget (one worker for a small forest, which runs on the calling
    //    thread), worker stacks for the tree's height.
    const std::size_t depth = parallel::supernode_tree_depth(
        sym.supernodes, [](const auto& sn) -> const auto& { return sn.children; });
    const std::size_t stack = parallel::stack_for_depth(depth);
    auto result = supernodal::run_forest(
        sym.supernodes, settings.threads, stack,
        [&](std::uint64_t cap) {
            return supernodal::auto_threads(symbolic.analysis(), symbolic.estimate_memory<T>(),
                                            cap);
        },
        [&]() -> Result<LuNumeric<T>> {
            const supernodal::LlSchedule* schedule = symbolic.schedule();
            if (schedule == nullptr)
                return fail(TovekError::invalid_input("internal: empty symbolic"));
            const KernelContext kernel = settings.kernel();
            return factor_lu_left_looking<T>(symbolic.analysis(), *schedule, symbolic.structure(),
                                             program, values, fr, fc, pivot_floor,
                                             settings.drop_tol, kernel, std::move(storage), pools);
        });
    if (!result) return result;

    // 8. Rows of P A back to rows of A.
    if (matching) {
        for (std::uint64_t& r : result->row_perm) r = matching->perm[r];
        result->row_scale.assign(matching->row_scale.begin(), matching->row_scale.end());
    }
    return result;
}

}  // namespace

template <Scalar T>
Result<LuNumeric<T>> factor_general_lu_numeric(const LuSymbolic& symbolic,
                                               const sparse::GeneralCsc<T>& a,
                                               const SolverSettings& settings,
                                               std::optional<LuStorage<T>> storage,
                                               LuPools<T>& pools) {
    // 1. Structure.
    if (auto valid = a.validate(); !valid) return fail(valid.error());
    return factor_checked<T>(symbolic, a.view(), settings, std::move(storage), pools);
}

template <Scalar T>
Result<LuNumeric<T>> factor_general_lu_numeric(const LuSymbolic& symbolic,
                                               const sparse::SharedGeneral<T>& a,
                                               const SolverSettings& settings,
                                               std::optional<LuStorage<T>> storage,
                                               LuPools<T>& pools) {
    // 1. The pattern is proven; the value count is what is left of the structure check.
    if (auto ok = a.check(); !ok) return fail(std::move(ok.error()));
    return factor_checked<T>(symbolic, a.view(), settings, std::move(storage), pools,
                             symbolic.made_from(*a.pattern));
}

#define TOVEK_LU_FACTOR_INSTANTIATE(T)                                                      \
    template void two_sided_scaling<T>(const sparse::GeneralCsc<T>&, Vec<double>&,         \
                                       Vec<double>&);                                      \
    template void two_sided_scaling<T>(const sparse::GeneralView<T>&, Vec<double>&,        \
                                       Vec<double>&);                                      \
    template Result<LuNumeric<T>> factor_general_lu_numeric<T>(                            \
        const LuSymbolic&, const sparse::GeneralCsc<T>&, const SolverSettings&,            \
        std::optional<LuStorage<T>>, LuPools<T>&);                                         \
    template Result<LuNumeric<T>> factor_general_lu_numeric<T>(                            \
        const LuSymbolic&, const sparse::SharedGeneral<T>&, const SolverSettings&,         \
        std::optional<LuStorage<T>>, LuPools<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_LU_FACTOR_INSTANTIATE)
#undef TOVEK_LU_FACTOR_INSTANTIATE

}  // namespace tovek::numeric::lu
