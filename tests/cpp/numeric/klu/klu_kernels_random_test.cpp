// The block kernel on random block upper triangular matrices: every block reproduces the scaled
// matrix as L·U with consistent structure, and reused scratch never changes a bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "numeric/klu/klu_kernels.hpp"
#include "numeric/klu/klu_test_matrix.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::klu {
namespace {

using testing::Entry;
using testing::make_matrix;

// A random matrix whose permuted form (rows perm_r, columns perm_c) is block upper triangular,
// with a stored diagonal that is sometimes tiny or zero so that pivots leave the diagonal.
template <class T>
struct RandomBtf {
    sparse::GeneralCsc<T> a;
    KluSymbolic sym;
    // Inverse of sym.perm_r: row i of A sits at position row_pos[i]. The bounds in sym.block_ptr
    // are positions, so a row index of A must go through this before it is compared with them.
    std::vector<std::uint32_t> row_pos;
    // One multiplier per row, indexed by the row of A and not by its position.
    Vec<double> row_scale;
};

template <class T>
T random_value(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    if constexpr (tovek::is_complex_v<T>)
        return T(real_t<T>(u(rng)), real_t<T>(u(rng)));
    else
        return T(u(rng));
}

// One generator feeds every choice in a fixed order, so the seed fixes the whole matrix, and
// adding or moving a draw changes all matrices the tests see. density holds for off-diagonal
// places inside a block; places above the block use 0.1.
template <class T>
RandomBtf<T> random_btf(std::uint64_t seed, std::size_t n, std::size_t max_block = 9,
                        double density = 0.35) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    RandomBtf<T> m;
    m.sym.n = n;
    m.sym.block_ptr.push_back(0);
    // Sizes are drawn until n is reached and the last one is cut to fit: with n = 8, draws of 5
    // and 6 give block_ptr 0, 5, 8. A draw is at least 1, so no block is empty.
    while (m.sym.block_ptr.back() < n) {
        const std::size_t size = std::uniform_int_distribution<std::size_t>(1, max_block)(rng);
        m.sym.block_ptr.push_back(std::min(n, m.sym.block_ptr.back() + size));
    }
    std::vector<std::size_t> perm_r(n);
    std::vector<std::size_t> perm_c(n);
    std::iota(perm_r.begin(), perm_r.end(), 0);
    std::iota(perm_c.begin(), perm_c.end(), 0);
    std::shuffle(perm_r.begin(), perm_r.end(), rng);
    std::shuffle(perm_c.begin(), perm_c.end(), rng);

    std::vector<Entry<T>> entries;
    for (std::size_t b = 0; b + 1 < m.sym.block_ptr.size(); ++b) {
        const std::size_t f = m.sym.block_ptr[b];
        const std::size_t e = m.sym.block_ptr[b + 1];
        for (std::size_t k = f; k < e; ++k) {
            // Stopping at e leaves everything below the block without an entry, which is what
            // makes the permuted form block upper triangular.
            for (std::size_t q = 0; q < e; ++q) {
                T v = random_value<T>(rng);
                // The diagonal is stored even when its value is zero: about one in ten is zero,
                // three in ten are shrunk by 1e-4, and the rest keep their value. A 1×1 block with
                // a zero here has no other row to turn to.
                if (q == k) {
                    const double roll = u(rng);
                    if (roll < 0.1)
                        v = T{};
                    else if (roll < 0.4)
                        v = tovek::scale(v, 1e-4);
                } else if (u(rng) > (q < f ? 0.1 : density)) {
                    continue;
                }
                // Position (q, k) of the permuted form goes back to row perm_r[q] and column
                // perm_c[k] of A.
                entries.push_back({perm_r[q], perm_c[k], v});
            }
        }
    }
    m.a = make_matrix<T>(n, entries);
    m.sym.perm_c.assign(perm_c.begin(), perm_c.end());
    m.sym.perm_r.assign(perm_r.begin(), perm_r.end());
    m.row_pos.resize(n);
    for (std::size_t q = 0; q < n; ++q) m.row_pos[perm_r[q]] = static_cast<std::uint32_t>(q);
    static_cast<void>(row_scale_inv_into(m.a, true, m.row_scale));  // finite values
    return m;
}

// The residual is summed in double even for narrower scalars, so that the check itself adds little
// rounding to what it measures.
template <class T>
using Wide = std::conditional_t<tovek::is_complex_v<T>, std::complex<double>, double>;

template <class T>
Wide<T> widen(T v) {
    if constexpr (tovek::is_complex_v<T>)
        return {double(v.real()), double(v.imag())};
    else
        return double(v);
}

// Checks that `out` is a factor of block [f, e) of the scaled matrix: B[pinv] = L·U to rounding,
// rows in range, U columns in topological order, F and slot pairs exactly as stored.
template <class T>
void expect_block_factor(const RandomBtf<T>& m, std::size_t f, std::size_t e,
                         const BlockOut<T>& out) {
    // A failed ASSERT below returns from this helper only; the calling test goes on with its next
    // statement.
    const std::size_t s = e - f;
    ASSERT_EQ(out.pinv.size(), s);
    std::vector<bool> seen(s, false);
    // With s values, all in [f, e) and none seen twice, pinv is a permutation of the block's
    // positions. It is indexed by the local row q - f but holds the factored position counted from
    // the start of the matrix.
    for (const std::uint32_t p : out.pinv) {
        ASSERT_TRUE(p >= f && p < e && !seen[p - f]);
        seen[p - f] = true;
    }

    // Dense scaled block with rows by factored position, and the expected F and slot lists.
    using W = Wide<T>;
    std::vector<W> b(s * s, W{});
    Vec<std::uint32_t> fi;
    Vec<T> fx;
    Vec<std::uint32_t> f_slots;
    Vec<SlotPair> pairs;
    for (std::size_t k = f; k < e; ++k) {
        const std::size_t c = m.sym.perm_c[k];
        // Entries are visited in storage order, column by column, and the lists are later compared
        // element by element, so the order inside fi, f_slots and slot_pairs is checked as well as
        // the contents.
        for (std::size_t p = m.a.col_ptr[c]; p < m.a.col_ptr[c + 1]; ++p) {
            const std::size_t i = m.a.row_idx[p];
            const std::uint32_t q = m.row_pos[i];
            const T v = tovek::scale(m.a.values[p], m.row_scale[i]);
            // Rows above the block keep their position q, whereas rows inside it are renumbered
            // through pinv.
            if (q < f) {
                fi.push_back(q);
                fx.push_back(v);
                f_slots.push_back(static_cast<std::uint32_t>(p));
            } else {
                const std::uint32_t row = out.pinv[q - f];
                b[(row - f) * s + (k - f)] = widen(v);
                pairs.push_back({static_cast<std::uint32_t>(p), row});
            }
        }
    }
    EXPECT_EQ(out.fi, fi);
    EXPECT_EQ(out.fx, fx);
    EXPECT_EQ(out.f_slots, f_slots);
    EXPECT_EQ(out.slot_pairs, pairs);
    ASSERT_EQ(out.fp.size(), s + 1);
    EXPECT_EQ(out.fp.back(), fi.size());

    // Dense L (unit lower) and U, checking the row ranges on the way.
    std::vector<W> l(s * s, W{});
    std::vector<W> u(s * s, W{});
    for (std::size_t k = 0; k < s; ++k) {
        // The unit diagonal of L is not among the stored entries, and the pivots of U are in diag
        // rather than ux, so both are filled in here.
        l[k * s + k] = 1.0;
        u[k * s + k] = widen(out.diag[k]);
        for (std::size_t p = out.lp[k]; p < out.lp[k + 1]; ++p) {
            // Stored rows count from the start of the matrix: L lies strictly below the pivot row
            // f + k, and U, checked next, strictly above it.
            ASSERT_TRUE(out.li[p] > f + k && out.li[p] < e);
            l[(out.li[p] - f) * s + k] = widen(out.lx[p]);
        }
        for (std::size_t p = out.up[k]; p < out.up[k + 1]; ++p) {
            ASSERT_TRUE(out.ui[p] >= f && out.ui[p] < f + k);
            u[(out.ui[p] - f) * s + k] = widen(out.ux[p]);
        }
    }
    // Topological order within each U column: when L(:, j') holds row j, j' stands before j.
    std::vector<bool> in_l(s * s, false);
    for (std::size_t k = 0; k < s; ++k) {
        for (std::size_t p = out.lp[k]; p < out.lp[k + 1]; ++p) {
            in_l[(out.li[p] - f) * s + k] = true;
        }
    }
    for (std::size_t k = 0; k < s; ++k) {
        for (std::size_t pa = out.up[k]; pa < out.up[k + 1]; ++pa) {
            for (std::size_t pb = pa + 1; pb < out.up[k + 1]; ++pb) {
                // The tested entry is L(ui[pa], ui[pb]). If it exists, eliminating with column
                // ui[pb] changes row ui[pa], so that row's value would have been used before it
                // was final.
                EXPECT_FALSE(in_l[(out.ui[pa] - f) * s + (out.ui[pb] - f)])
                    << "U(:, " << k << ") lists " << out.ui[pa] << " before " << out.ui[pb]
                    << ", whose L column holds it";
            }
        }
    }
    const double eps = std::numeric_limits<real_t<T>>::epsilon();
    for (std::size_t i = 0; i < s; ++i) {
        for (std::size_t j = 0; j < s; ++j) {
            W sum{};
            double bound = 0.0;
            for (std::size_t t = 0; t < s; ++t) {
                sum += l[i * s + t] * u[t * s + j];
                bound += std::abs(l[i * s + t]) * std::abs(u[t * s + j]);
            }
            // The tolerance grows with the block size and with |L|·|U| at this entry, using the
            // epsilon of T and not of double. Where no product contributes, the bound is 0 and the
            // entry of B must be exactly 0.
            EXPECT_LE(std::abs(sum - b[i * s + j]), 8.0 * (s + 1) * eps * bound)
                << "block [" << f << ", " << e << ") entry (" << i << ", " << j << ")";
        }
    }
}

template <class T>
class KluKernelRandomTest : public ::testing::Test {};
TYPED_TEST_SUITE(KluKernelRandomTest, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(KluKernelRandomTest, EveryBlockReproducesTheScaledMatrix) {
    using T = TypeParam;
    std::size_t factored = 0;
    std::size_t singular = 0;
    std::size_t off_diagonal = 0;  // rows that left the diagonal
    for (const double threshold : {0.001, 0.3, 1.0}) {
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            // n runs from 8 to 41 over the seeds.
            const auto m = random_btf<T>(seed, 5 + 3 * seed);
            // One scratch and one output serve all blocks of a matrix, so each block after the
            // first starts from what its predecessor left, even when that one was singular.
            KluScratch<T> scratch(m.sym.max_block_size());
            BlockOut<T> out;
            for (std::size_t b = 0; b + 1 < m.sym.block_ptr.size(); ++b) {
                SCOPED_TRACE(::testing::Message()
                             << "threshold " << threshold << " seed " << seed << " block " << b);
                const std::size_t f = m.sym.block_ptr[b];
                const std::size_t e = m.sym.block_ptr[b + 1];

                const auto r = factor_block(m.sym, m.a, KluSettings{.pivot_threshold = threshold},
                                            m.row_scale, m.row_pos, f, e, scratch, out);

                if (!r) {
                    ASSERT_EQ(r.error().kind(), ErrorKind::NumericallySingular);
                    ++singular;
                    continue;
                }
                ++factored;
                // pinv[r] equals f + r when local row r keeps its place; anything else counts as a
                // moved row.
                for (std::size_t r = 0; r < e - f; ++r) off_diagonal += out.pinv[r] != f + r;
                expect_block_factor(m, f, e, out);
                // The next call uses the same x, so a value left behind would leak into another
                // block's columns.
                EXPECT_TRUE(
                    std::all_of(scratch.x.begin(), scratch.x.end(), [](T v) { return v == T{}; }));
            }
        }
    }
    // Singletons with a zero diagonal are singular; most blocks factor, many pivots move.
    EXPECT_GT(factored, 5 * singular);
    EXPECT_GT(off_diagonal, factored / 4);
}

// memcmp tells 0.0 from -0.0 and accepts equal NaN patterns, neither of which == does. The empty
// test comes first because data() of an empty vector may be null.
template <class T>
bool same_bits(const Vec<T>& a, const Vec<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <class T>
bool bit_identical(const BlockOut<T>& a, const BlockOut<T>& b) {
    return a.pinv == b.pinv && a.lp == b.lp && a.li == b.li && same_bits(a.lx, b.lx) &&
           a.up == b.up && a.ui == b.ui && same_bits(a.ux, b.ux) && same_bits(a.diag, b.diag) &&
           a.fp == b.fp && a.fi == b.fi && same_bits(a.fx, b.fx) && a.f_slots == b.f_slots &&
           a.slot_pairs == b.slot_pairs;
}

TYPED_TEST(KluKernelRandomTest, ReusedScratchAndOutputGiveBitIdenticalBlocks) {
    using T = TypeParam;
    for (std::uint64_t seed = 20; seed < 28; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const auto m = random_btf<T>(seed, 60, 16, 0.2);
        const std::size_t nblocks = m.sym.block_ptr.size() - 1;
        const KluSettings settings{.pivot_threshold = 0.1};
        // A copy in which the first in-block entry of the largest block's first column is
        // infinite: that block fails in the pivot search with other candidates in flight.
        std::size_t big = 0;
        // The strict comparison keeps the first of several equally large blocks.
        for (std::size_t b = 1; b < nblocks; ++b) {
            if (m.sym.block_ptr[b + 1] - m.sym.block_ptr[b] >
                m.sym.block_ptr[big + 1] - m.sym.block_ptr[big]) {
                big = b;
            }
        }
        const std::size_t big_first = m.sym.block_ptr[big];
        const std::size_t big_end = m.sym.block_ptr[big + 1];
        ASSERT_GE(big_end - big_first, 3u);
        sparse::GeneralCsc<T> poisoned = m.a;
        const std::size_t c0 = m.sym.perm_c[big_first];
        // Entries above the block are skipped because they go to F and take no part in the pivot
        // search. The stored diagonal guarantees that an in-block entry is found.
        for (std::size_t p = m.a.col_ptr[c0]; p < m.a.col_ptr[c0 + 1]; ++p) {
            if (m.row_pos[m.a.row_idx[p]] >= big_first) {
                poisoned.values[p] = T(std::numeric_limits<double>::infinity());
                break;
            }
        }
        Vec<double> poisoned_scale;
        // A returned column means a NaN or infinite value was seen, so this confirms that the
        // poisoned entry is in place.
        ASSERT_TRUE(row_scale_inv_into(poisoned, true, poisoned_scale));

        std::vector<BlockOut<T>> fresh(nblocks);
        std::vector<bool> ok(nblocks);
        for (std::size_t b = 0; b < nblocks; ++b) {
            // The reference result for each block comes from a scratch and an output that nothing
            // has used before.
            KluScratch<T> scratch(m.sym.block_ptr[b + 1] - m.sym.block_ptr[b]);
            ok[b] = factor_block(m.sym, m.a, settings, m.row_scale, m.row_pos, m.sym.block_ptr[b],
                                 m.sym.block_ptr[b + 1], scratch, fresh[b])
                        .has_value();
        }

        KluScratch<T> shared(m.sym.max_block_size());
        BlockOut<T> reused;
        // Blocks run from last to first, the reverse of the reference pass, so leftovers in reused
        // come from a different neighbour. The decrement inside the condition lets the unsigned
        // index stop after block 0.
        for (std::size_t b = nblocks; b-- > 0;) {
            BlockOut<T> junk;
            // The failing call precedes every block and writes to junk, so only the shared scratch
            // carries its traces into the next call.
            ASSERT_FALSE(factor_block(m.sym, poisoned, settings, poisoned_scale, m.row_pos,
                                      big_first, big_end, shared, junk));
            EXPECT_TRUE(
                std::all_of(shared.x.begin(), shared.x.end(), [](T v) { return v == T{}; }));
            const auto r = factor_block(m.sym, m.a, settings, m.row_scale, m.row_pos,
                                        m.sym.block_ptr[b], m.sym.block_ptr[b + 1], shared, reused);

            // A singular block must fail again in the same way; its output is not compared, as a
            // failed call gives no factor.
            ASSERT_EQ(r.has_value(), ok[b]) << "block " << b;
            if (ok[b]) {
                EXPECT_TRUE(bit_identical(reused, fresh[b])) << "block " << b;
            }
        }
    }
}

}  // namespace
}  // namespace tovek::numeric::klu
