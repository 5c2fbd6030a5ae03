// The exact L and U structure against a brute-force boolean block elimination on the
// analysis's own supernode partition, on model and real patterns.

#include "numeric/lu/lu_structure.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/lu/lu_fixtures.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "support/convection_diffusion.hpp"
#include "support/matrix_market.hpp"
#include "support/random_sparse.hpp"

namespace {

using namespace tovek;
namespace tt = tovek::testing;
using numeric::lu::LuStructure;
using numeric::lu::LuSymbolic;
using U32s = std::vector<std::uint32_t>;

// Block elimination of the boolean pattern of P A in the analysis's positions, supernode by
// supernode, with a dense diagonal block and no interchange across supernodes: the L rows of s
// are the rows past s with an entry in its columns, its U columns the columns past s with an
// entry in its rows, and every (L row, U column) pair becomes an entry.
LuStructure brute_force(const sparse::GeneralCsc<double>& a, const LuSymbolic& lu) {
    const auto& sym = lu.analysis().body()->symbolic;
    const std::size_t n = a.n;
    std::vector<std::uint8_t> b(n * n, 0);  // column-major: b[c * n + r]
    std::vector<std::uint64_t> map;
    if (lu.row_matching()) {
        const auto m = lu.row_matching()->row_map();
        map.assign(m.begin(), m.end());
    }
    for (std::size_t j = 0; j < n; ++j)
        for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
            const std::uint64_t i = map.empty() ? a.row_idx[k] : map[a.row_idx[k]];
            b[sym.perm_inv[j] * n + sym.perm_inv[i]] = 1;
        }
    LuStructure out;
    for (const auto& sn : sym.supernodes) {
        const std::size_t f = sn.first, e = sn.first + sn.ncols;
        U32s l, u;
        for (std::size_t r = e; r < n; ++r)
            for (std::size_t k = f; k < e; ++k)
                if (b[k * n + r]) { l.push_back(static_cast<std::uint32_t>(r)); break; }
        for (std::size_t c = e; c < n; ++c)
            for (std::size_t k = f; k < e; ++k)
                if (b[c * n + k]) { u.push_back(static_cast<std::uint32_t>(c)); break; }
        for (std::uint32_t c : u)
            for (std::uint32_t r : l) b[c * n + r] = 1;
        for (std::size_t p = f; p < e; ++p) out.l_rows.push_back(static_cast<std::uint32_t>(p));
        out.l_rows.insert(out.l_rows.end(), l.begin(), l.end());
        out.l_ptr.push_back(out.l_rows.size());
        for (std::size_t p = f; p < e; ++p) out.u_cols.push_back(static_cast<std::uint32_t>(p));
        out.u_cols.insert(out.u_cols.end(), u.begin(), u.end());
        out.u_ptr.push_back(out.u_cols.size());
    }
    return out;
}

// The structure equals the brute force, and each list lies inside the symmetric row list.
// Returns how many entries the exact lists hold fewer than the symmetric ones.
std::uint64_t expect_exact(const sparse::GeneralCsc<double>& a, const std::string& name,
                  const numeric::SolverSettings& settings = {}) {
    SCOPED_TRACE(name);
    auto lu = LuSymbolic::analyze(a, settings);
    EXPECT_TRUE(lu.has_value()) << lu.error().display();
    if (!lu) return 0;
    const LuSymbolic& s = **lu;
    const LuStructure& got = s.structure();

    EXPECT_EQ(got, brute_force(a, s));
    const auto& sched = *s.schedule();
    std::uint64_t saved = 0;
    for (std::size_t j = 0; j < got.size(); ++j) {
        const auto sym = std::span<const std::uint32_t>(sched.sn_rows)
                             .subspan(sched.sn_ptr[j], sched.sn_ptr[j + 1] - sched.sn_ptr[j]);
        const auto l = got.l_list(j), u = got.u_list(j);
        EXPECT_TRUE(std::includes(sym.begin(), sym.end(), l.begin(), l.end())) << "L of " << j;
        EXPECT_TRUE(std::includes(sym.begin(), sym.end(), u.begin(), u.end())) << "U of " << j;
        saved += 2 * sym.size() - l.size() - u.size();
    }
    return saved;
}

TEST(LuStructure, EqualsBlockEliminationOnModelPatterns) {
    using tt::pattern_of;
    std::vector<std::pair<std::size_t, std::size_t>> diagonal, dense, arrow_down, arrow_right;
    for (std::size_t i = 0; i < 7; ++i) {
        diagonal.push_back({i, i});
        for (std::size_t j = 0; j < 7; ++j) dense.push_back({i, j});
        arrow_down.push_back({i, i});
        arrow_down.push_back({6, i});  // last row full: L only, no U
        arrow_right.push_back({i, i});
        arrow_right.push_back({0, i});  // first row full: U of the first column
    }
    expect_exact(pattern_of(7, diagonal), "diagonal");
    expect_exact(pattern_of(7, dense), "dense");
    expect_exact(pattern_of(7, arrow_down), "arrow, full last row");
    expect_exact(pattern_of(7, arrow_right), "arrow, full first row");
    expect_exact(tt::tridiagonal(40), "tridiagonal");
}

TEST(LuStructure, DiagonalHoldsOnlyOwnPositions) {
    std::vector<std::pair<std::size_t, std::size_t>> diag;
    for (std::size_t i = 0; i < 5; ++i) diag.push_back({i, i});

    auto lu = LuSymbolic::analyze(tt::pattern_of(5, diag), {});

    ASSERT_TRUE(lu.has_value());
    const LuStructure& s = (*lu)->structure();
    EXPECT_EQ(U32s(s.l_rows.begin(), s.l_rows.end()), (U32s{0, 1, 2, 3, 4}));
    EXPECT_EQ(U32s(s.u_cols.begin(), s.u_cols.end()), (U32s{0, 1, 2, 3, 4}));
}

TEST(LuStructure, EqualsBlockEliminationOnRandomUnsymmetricPatterns) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        const double density = seed % 3 == 0 ? 0.15 : 0.04;
        const tt::SparseOptions shape{.density = density, .full_diagonal = seed % 2 == 0};
        const auto a = tt::random_general<double>(30 + 7 * seed, seed, shape);
        expect_exact(a, "random seed " + std::to_string(seed));
        // Forced row matching and no matching give two more partitions of the same pattern.
        numeric::SolverSettings off;
        off.matching.enabled = false;
        expect_exact(a, "random seed " + std::to_string(seed) + ", matching off", off);
    }
}

TEST(LuStructure, EqualsBlockEliminationOnRealMatrices) {
    const auto dir = tt::test_data_dir();
    if (!dir) GTEST_SKIP() << "no shared matrix folder";
    int checked = 0;
    std::uint64_t saved = 0;
    for (const char* name : tt::shared_real_matrices) {
        auto a = tt::read_matrix_market<double>(*dir / name);
        if (!a || a->n > 3500) continue;
        saved += expect_exact(*a, name);
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no shared matrix present";
    EXPECT_GT(saved, 0u) << "unsymmetric matrices have exact lists shorter than symmetric ones";
}

TEST(LuStructure, OrderingAndStructureDoNotDependOnTheWorkerCount) {
    // A small random pattern, and a 2-D convection-diffusion grid large enough for its
    // symmetrized pattern to be built on the pool.
    const std::pair<std::string, sparse::GeneralCsc<double>> inputs[] = {
        {"random 400", tt::random_general<double>(400, 7, {.density = 0.01,
                                                           .full_diagonal = false})},
        {"convection-diffusion 240^2", tt::convection_diffusion<double>(240, 30.0)},
    };
    for (const auto& [name, a] : inputs) {
        SCOPED_TRACE(name);
        auto one = LuSymbolic::analyze(a, tt::with_threads(1));
        ASSERT_TRUE(one.has_value());

        // 2^64 − 1 is what an uncapped automatic budget resolves to; the pools clamp it.
        for (std::uint64_t workers : {std::uint64_t{2}, std::uint64_t{8}, ~std::uint64_t{0}}) {
            auto many = LuSymbolic::analyze(a, tt::with_threads(workers));

            ASSERT_TRUE(many.has_value());
            const auto& s1 = (*one)->analysis().body()->symbolic;
            const auto& sk = (*many)->analysis().body()->symbolic;
            EXPECT_EQ(s1.perm, sk.perm) << workers;
            EXPECT_EQ(s1.supernodes, sk.supernodes) << workers;
            EXPECT_EQ((*one)->structure(), (*many)->structure()) << workers;
            EXPECT_EQ((*one)->row_matching().has_value(), (*many)->row_matching().has_value());
        }
    }
}

}  // namespace
