/*
 * Checks products of general and symmetric sparse matrices with one vector or a block of vectors,
 * and the identity preconditioner. The typed tests share one small matrix of each kind and run
 * once per scalar type. Single products are compared with values worked out by hand, and block
 * products are then compared with single ones, so the hand-checked case underpins the rest. The
 * remaining tests fix what happens at the edges: output beyond the computed entries, empty shapes,
 * short buffers and a size product that overflows.
 */
#include "numeric/krylov/operator.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <string_view>
#include <vector>

#include "support/dense_lu.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::krylov {
namespace {

using testing::general_from_dense;
using testing::make_scalar;

// The identity serves as a preconditioner for real and complex scalars alike, but it merely
// copies, so code that demands a factorization must reject it at compile time.
static_assert(Preconditioner<NoPreconditioner, float>);
static_assert(Preconditioner<NoPreconditioner, std::complex<double>>);
static_assert(!Factorization<NoPreconditioner, double>);

template <Scalar T>
Vec<T> values(std::initializer_list<double> re) {
    Vec<T> v;
    for (double r : re) v.push_back(make_scalar<T>(r));
    return v;
}

// General: [[1, 2, 0], [0, 3, −1], [4, 0, 5+i]]; symmetric: the lower triangle of
// [[2, 1+i, 0], [1+i, 3, −2], [0, −2, 1]] (imaginary parts dropped for reals).
template <class T>
class Operators : public ::testing::Test {
protected:
    // Columns follow one another: 1, 0, 4 is the first column of the general matrix.
    Vec<T> dense_ = {make_scalar<T>(1), make_scalar<T>(0),  make_scalar<T>(4),
                     make_scalar<T>(2), make_scalar<T>(3),  make_scalar<T>(0),
                     make_scalar<T>(0), make_scalar<T>(-1), make_scalar<T>(5, 1)};
    sparse::GeneralCsc<T> general_ = general_from_dense<T>(3, dense_);
    // Each off-diagonal pair is stored once, as its lower entry: the triplet at row 1, column 0
    // also stands for row 0, column 1.
    sparse::CscMatrix<T> symmetric_ = *sparse::CscMatrix<T>::from_triplets(
        3, std::vector<std::uint64_t>{0, 1, 1, 2, 2}, std::vector<std::uint64_t>{0, 0, 1, 1, 2},
        std::vector<T>{make_scalar<T>(2), make_scalar<T>(1, 1), make_scalar<T>(3),
                       make_scalar<T>(-2), make_scalar<T>(1)});
    // Built from the matrices above, which must therefore be declared, and so initialised, first.
    GeneralCscOperator<T> general_op_{general_};
    CscMatrixOperator<T> symmetric_op_{symmetric_};
    // Three columns of x.
    Vec<T> x_ = {make_scalar<T>(1),  make_scalar<T>(-2),    make_scalar<T>(0.5, 2),
                 make_scalar<T>(0),  make_scalar<T>(1, -1), make_scalar<T>(3),
                 make_scalar<T>(-4), make_scalar<T>(0.25),  make_scalar<T>(2, 0.5)};
};
TYPED_TEST_SUITE(Operators, testing::Scalars, testing::ScalarNames);

TYPED_TEST(Operators, ComputeHandCheckedProducts) {
    using T = TypeParam;
    const Vec<T> x = values<T>({1, 1, 2});
    Vec<T> yg(3), ys(3);

    this->general_op_.apply(x, yg);
    this->symmetric_op_.apply(x, ys);

    EXPECT_EQ(this->general_op_.n(), 3u);
    // Row by row: 1 + 2 = 3, then 3 - 2 = 1, then 4 + 2·(5+i) = 14+2i.
    EXPECT_EQ(yg, (Vec<T>{make_scalar<T>(3), make_scalar<T>(1), make_scalar<T>(14, 2)}));
    // Row 0 is 2 + (1+i) = 3+i, where the second term is the mirrored entry; conjugating it would
    // give 3-i. Row 1 is (1+i) + 3 - 4 = i, and row 2 is -2 + 2 = 0.
    EXPECT_EQ(ys, (Vec<T>{make_scalar<T>(3, 1), make_scalar<T>(0, 1), make_scalar<T>(0)}));
}

TYPED_TEST(Operators, BlockProductsMatchColumnProductsBitwise) {
    using T = TypeParam;
    const LinearOperator<T>* ops[] = {&this->general_op_, &this->symmetric_op_};
    for (const LinearOperator<T>* op : ops) {
        SCOPED_TRACE(op == ops[0] ? "general" : "symmetric");
        // The 7s play the part of stale contents: a product that added to y instead of overwriting
        // it would fail the comparison.
        Vec<T> y(9, make_scalar<T>(7));

        op->apply_block(this->x_, y, 3);

        for (std::size_t k = 0; k < 3; ++k) {
            Vec<T> column(3);
            op->apply(std::span<const T>(this->x_).subspan(3 * k, 3), column);
            // Equality without a tolerance requires the block path to round as the single path
            // does, so a change to the summation order in just one of them can break this.
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(y[i + 3 * k], column[i]) << i << "," << k;
        }
    }
}

TYPED_TEST(Operators, BlockProductsZeroTheWholeOutput) {
    using T = TypeParam;
    const auto empty_general = general_from_dense<T>(0, {});
    const auto empty_symmetric = *sparse::CscMatrix<T>::from_triplets(0, {}, {}, {});
    const GeneralCscOperator<T> empty_general_op(empty_general);
    const CscMatrixOperator<T> empty_symmetric_op(empty_symmetric);
    struct Case {
        std::string_view name;
        const LinearOperator<T>* op;
        std::size_t nrhs;
        std::size_t computed;  // leading entries that hold products
    };
    // For two columns of order 3, the first 6 of the 11 entries hold products and the last 5 must
    // be zero. With no columns or an empty matrix nothing is computed, and the whole buffer must
    // be cleared.
    const Case cases[] = {
        {"general, tail beyond n·nrhs", &this->general_op_, 2, 6},
        {"symmetric, tail beyond n·nrhs", &this->symmetric_op_, 2, 6},
        {"general, no columns", &this->general_op_, 0, 0},
        {"symmetric, no columns", &this->symmetric_op_, 0, 0},
        {"general, empty matrix", &empty_general_op, 3, 0},
        {"symmetric, empty matrix", &empty_symmetric_op, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vec<T> y(11, make_scalar<T>(7, 7));

        c.op->apply_block(this->x_, y, c.nrhs);

        // Starts at the first entry past the products; the products themselves are covered by the
        // bitwise comparison above.
        for (std::size_t i = c.computed; i < y.size(); ++i) EXPECT_EQ(y[i], T{}) << i;
    }
}

TYPED_TEST(Operators, ShortBuffersAreCallerFaults) {
    using T = TypeParam;
    const NoPreconditioner identity;
    const std::span<const T> x(this->x_);
    Vec<T> y(9);
    // 3·huge wraps to 5, which the buffers would hold.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 3 + 2;

    // A wrong length throws instead of returning an error value. Here x has 2 entries for a matrix
    // of order 3; the next call offers 8 output entries where 3·3 = 9 are needed.
    EXPECT_THROW(this->general_op_.apply(x.first(2), y), InternalError);
    EXPECT_THROW(this->symmetric_op_.apply_block(x, std::span<T>(y).first(8), 3), InternalError);
    // The size check has to notice the overflow itself, because comparing the buffer lengths with
    // the wrapped product would let this call through.
    EXPECT_THROW(this->general_op_.apply_block(x, y, huge), InternalError);
    EXPECT_THROW((void)identity.apply_block(x, std::span<T>(y), huge, 3), InternalError);
    // The identity has no order of its own, so the two spans are held against each other: 9
    // entries in do not fit 8 out.
    EXPECT_THROW((void)identity.apply(x, std::span<T>(y).first(8)), InternalError);
}

TEST(ComplexSymmetricOperator, MirrorsWithoutConjugation) {
    // The argument's value is unused; it is there so that the call can deduce T.
    const auto run = []<class T>(T) {
        const auto a = *sparse::CscMatrix<T>::from_triplets(
            2, std::vector<std::uint64_t>{0, 1, 1}, std::vector<std::uint64_t>{0, 0, 1},
            std::vector<T>{T(2), T(1, 1), T(3)});  // lower triangle of [[2, 1+i], [1+i, 3]]
        const CscMatrixOperator<T> op(a);
        // The first unit vector picks out the first column, 2 and 1+i.
        const Vec<T> x = {T(1), T(0)};
        Vec<T> y(2), block(2);
        op.apply(x, y);
        op.apply_block(x, block, 1);
        EXPECT_EQ(y, (Vec<T>{T(2), T(1, 1)}));
        EXPECT_EQ(block, y);
    };

    run(std::complex<float>{});
    run(std::complex<double>{});
}

TEST(NoPreconditioner, CopiesExactlyTheRequestedEntries) {
    const NoPreconditioner identity;
    const Vec<double> r = {1, 2, 3, 4, 5, 6, 7, 8};
    Vec<double> z(3, -1.0), zb(8, -1.0);

    ASSERT_TRUE(identity.apply(std::span<const double>(r).first(3), std::span<double>(z)));
    ASSERT_TRUE(identity.apply_block(std::span<const double>(r), std::span<double>(zb), 2, 3));

    EXPECT_EQ(z, (Vec<double>{1, 2, 3}));
    // Two columns of three give six copied entries. The tail keeps its old values, unlike the
    // operators' block products, which zero it.
    EXPECT_EQ(zb, (Vec<double>{1, 2, 3, 4, 5, 6, -1, -1}));
    EXPECT_EQ(identity.threads().kind, parallel::Threads::Ambient);
}

}  // namespace
}  // namespace tovek::numeric::krylov
