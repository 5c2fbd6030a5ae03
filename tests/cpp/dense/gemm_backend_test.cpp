/*
 * Checks the matrix product dst <- α·dst + β·(A·B) on its serial, parallel and complex 3M routes.
 * Accuracy tests compare it with a naive double-precision product under a rounding bound, while
 * the others compare bits, where the result must not depend on the pool, the alignment or
 * concurrent callers. Operands and destinations are placed in padded storage of three layouts: NaN
 * in the operands' padding exposes stray reads, and a snapshot of the destination's padding
 * exposes stray writes. Further tests pin the rule that selects the 3M route and the size of the
 * buffers it keeps per thread.
 */
#include "dense/gemm_backend.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "dense/kernel_settings.hpp"
#include "support/scalars.hpp"

namespace tovek::dense {
namespace {

using tovek::testing::Scalars;
using tovek::testing::ScalarNames;

/// A logical matrix, column-major without padding.
template <class T>
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<T> v;
    T& operator()(std::size_t i, std::size_t j) { return v[i + j * rows]; }
    // Column-major: entry (i, j) is at i + j·rows. The reference and the bit comparisons below
    // rely on this order.
    const T& operator()(std::size_t i, std::size_t j) const { return v[i + j * rows]; }
};

template <class T>
T random_scalar(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    if constexpr (tovek::is_complex_v<T>) return T(u(rng), u(rng));
    else return static_cast<T>(u(rng));
}

template <class T>
Matrix<T> random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    // A generator of its own for each matrix makes the entries depend on the seed and the size
    // alone, not on which tests ran before.
    std::mt19937_64 rng(seed);
    Matrix<T> a{rows, cols, std::vector<T>(rows * cols)};
    for (auto& x : a.v) x = random_scalar<T>(rng);
    return a;
}

template <class T>
T quiet_nan() {
    const real_t<T> nan = std::numeric_limits<real_t<T>>::quiet_NaN();
    if constexpr (tovek::is_complex_v<T>) return T(nan, nan);
    else return nan;
}

/// How a block lies in its storage.
enum class Layout { ColMajor, RowMajor, General };
constexpr Layout layouts[] = {Layout::ColMajor, Layout::RowMajor, Layout::General};
constexpr std::string_view layout_name(Layout l) {
    return l == Layout::ColMajor ? "col" : l == Layout::RowMajor ? "row" : "general";
}

/// A matrix placed in padded storage: padding holds `fill`, the block holds the matrix.
/// `shift_bytes` moves the whole storage by that many bytes from a 64-byte boundary.
template <class T>
class Stored {
public:
    // The strides differ by layout, but the logical matrix is the same. The whole storage is
    // filled first and the block written over it, so what keeps the fill is padding.
    Stored(const Matrix<T>& a, Layout layout, T fill, std::size_t shift_bytes = 0)
        : rows_(a.rows), cols_(a.cols) {
        std::ptrdiff_t rs = 1, cs = 1;
        std::size_t size = 0;
        switch (layout) {
            case Layout::ColMajor:  // ld = rows + 3
                cs = static_cast<std::ptrdiff_t>(rows_ + 3);
                size = (rows_ + 3) * cols_;
                break;
            case Layout::RowMajor:  // ld = cols + 2
                rs = static_cast<std::ptrdiff_t>(cols_ + 2);
                size = rows_ * (cols_ + 2);
                break;
            // With 5 rows the first column lies at offsets 0, 2, 4, 6 and 8 and the second starts
            // at 11, so there is padding between neighbouring rows as well as between columns.
            case Layout::General:  // neither stride is 1
                rs = 2;
                cs = static_cast<std::ptrdiff_t>(2 * rows_ + 1);
                size = (2 * rows_ + 1) * cols_ + 1;
                break;
        }
        // One more entry than the layout needs, so that even an empty matrix has storage behind
        // its pointer and a write just past the end falls on padding.
        size_ = size + 1;
        // The 64 spare bytes pay for moving the start up to a boundary, at most 63 bytes, and
        // shift_bytes for moving it off again.
        bytes_.resize(size_ * sizeof(T) + 64 + shift_bytes);
        const std::size_t misalign = reinterpret_cast<std::uintptr_t>(bytes_.data()) % 64;
        // An address 16 bytes past a boundary is advanced by 48. The outer remainder turns 64 into
        // 0 when the address is already aligned. The shift must be a multiple of the scalar's
        // alignment.
        base_ = reinterpret_cast<T*>(bytes_.data() + (64 - misalign) % 64 + shift_bytes);
        for (std::size_t e = 0; e < size_; ++e) base_[e] = fill;
        // The column stride comes before the row stride; swapped, they would address the wrong
        // entries.
        block_ = {base_, cs, rs};
        for (std::size_t j = 0; j < cols_; ++j)
            for (std::size_t i = 0; i < rows_; ++i) at(i, j) = a(i, j);
    }
    // base_ and block_ point into bytes_, so a copied object would still refer to the storage of
    // its source.
    Stored(const Stored&) = delete;
    Stored& operator=(const Stored&) = delete;

    StridedBlock<T> block() { return block_; }
    StridedBlock<const T> view() const {
        return {block_.data, block_.col_stride, block_.row_stride};
    }
    T& at(std::size_t i, std::size_t j) {
        return base_[static_cast<std::ptrdiff_t>(i) * block_.row_stride +
                     static_cast<std::ptrdiff_t>(j) * block_.col_stride];
    }
    // Gathers the block back into the unpadded form, so results from different layouts can be
    // compared directly.
    Matrix<T> read() {
        Matrix<T> out{rows_, cols_, std::vector<T>(rows_ * cols_)};
        for (std::size_t j = 0; j < cols_; ++j)
            for (std::size_t i = 0; i < rows_; ++i) out(i, j) = at(i, j);
        return out;
    }
    /// Every storage entry outside the block, bit for bit.
    std::vector<unsigned char> padding_bits() {
        // Marks the entries the block occupies by their distance from the start, which works for
        // any strides; the bytes of the others are then collected in storage order.
        std::vector<bool> inside(size_, false);
        for (std::size_t j = 0; j < cols_; ++j)
            for (std::size_t i = 0; i < rows_; ++i) inside[&at(i, j) - base_] = true;
        std::vector<unsigned char> out;
        for (std::size_t e = 0; e < size_; ++e) {
            if (inside[e]) continue;
            const auto* p = reinterpret_cast<const unsigned char*>(base_ + e);
            out.insert(out.end(), p, p + sizeof(T));
        }
        return out;
    }

private:
    std::size_t rows_, cols_, size_ = 0;
    std::vector<unsigned char> bytes_;
    T* base_ = nullptr;
    StridedBlock<T> block_;
};

/// The bits of a matrix, for exact comparisons (NaN equal to itself).
template <class T>
std::vector<unsigned char> bits(const Matrix<T>& a) {
    std::vector<unsigned char> out(a.v.size() * sizeof(T));
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), a.v.data(), out.size());
    return out;
}

/// α·d + β·(A·B) (d ignored when not read), computed naively in 64 bits, with the error bound
/// of each entry: proportional to k and to the magnitudes of the terms.
template <class T>
struct Reference {
    using W = std::conditional_t<tovek::is_complex_v<T>, std::complex<double>, double>;
    // Filled column by column, so index e here and in bound matches index e in Matrix::v.
    std::vector<W> want;
    std::vector<double> bound;

    Reference(const Matrix<T>& d, bool read, const Matrix<T>& a, const Matrix<T>& b, T alpha,
              T beta) {
        const auto wide = [](T x) { return static_cast<W>(x); };
        // The precision of the tested scalar, not of the double-precision sum: the reference's own
        // error is far smaller for float and of the same order for double.
        const double eps = std::numeric_limits<real_t<T>>::epsilon();
        const std::size_t k = a.cols;
        for (std::size_t j = 0; j < d.cols; ++j) {
            for (std::size_t i = 0; i < d.rows; ++i) {
                W sum{};
                // Sums the magnitudes of the terms, not the magnitude of their sum. When terms
                // cancel, the result is small but the rounding error is not, and the bound must
                // still allow for it.
                double scale = 0;
                for (std::size_t p = 0; p < k; ++p) {
                    sum = tovek::add(sum, tovek::mul(wide(a(i, p)), wide(b(p, j))));
                    scale += tovek::magnitude(a(i, p)) * tovek::magnitude(b(p, j));
                }
                W w = tovek::mul(wide(beta), sum);
                scale *= tovek::magnitude(beta);
                if (read) {
                    w = tovek::add(tovek::mul(wide(alpha), wide(d(i, j))), w);
                    scale += tovek::magnitude(alpha) * tovek::magnitude(d(i, j));
                }
                want.push_back(w);
                // For k = 9 in float this is 16·11·1.2e-7, about 2.1e-5 times the scale. The tiny
                // constant keeps the bound positive where the scale is zero.
                bound.push_back(16 * static_cast<double>(k + 2) * eps * scale + 1e-300);
            }
        }
    }

    void expect_near(const Matrix<T>& got) const {
        for (std::size_t e = 0; e < want.size(); ++e) {
            const double err = tovek::magnitude(tovek::sub(static_cast<W>(got.v[e]), want[e]));
            // A NaN makes the comparison false and so fails here, which is how leaked padding is
            // caught. The assertion leaves this function only; the calling test goes on with its
            // next combination.
            ASSERT_LE(err, bound[e]) << "entry (" << e % got.rows << ", " << e / got.rows << ")";
        }
    }
};

/// re + im·i, or re for a real scalar.
template <class T>
T make(double re, double im) {
    // For a real scalar the imaginary part is dropped, so one pair of literals serves all scalar
    // types.
    if constexpr (tovek::is_complex_v<T>)
        return T(static_cast<real_t<T>>(re), static_cast<real_t<T>>(im));
    else return static_cast<T>(re);
}

template <class T>
class GemmTest : public ::testing::Test {};
TYPED_TEST_SUITE(GemmTest, Scalars, ScalarNames);

struct Shape {
    std::size_t m, n, k;
};

TYPED_TEST(GemmTest, EveryStrideLayoutAgreesWithTheNaiveProduct) {
    using T = TypeParam;
    KernelSettings forced_split;
    forced_split.complex_split_min_ratio = 0;  // every serial complex product splits
    forced_split.complex_split_tile = 16;      // into several tiles with ragged edges
    struct ModeCase {
        std::string_view name;
        GemmMode mode;
    };
    const ModeCase modes[] = {
        {"serial", GemmMode()},
        {"parallel", GemmMode(true, 0, KernelSettings{})},
        {"3M for complex", GemmMode(false, 0, forced_split)},
    };
    // Single rows, single columns and an inner dimension of 1 come first, then sizes that do not
    // divide by the tile of 16: 33 rows are cut into 16, 16 and 1.
    const Shape shapes[] = {{1, 1, 1}, {1, 7, 5}, {7, 1, 5}, {5, 7, 1},
                            {33, 17, 9}, {40, 35, 36}, {130, 300, 60}};
    const T alpha = make<T>(0.75, -0.5);
    const T beta = make<T>(-1.25, 0.375);
    std::uint64_t seed = 1;
    for (const auto& s : shapes) {
        const auto a = random_matrix<T>(s.m, s.k, ++seed);
        const auto b = random_matrix<T>(s.k, s.n, ++seed);
        const auto d = random_matrix<T>(s.m, s.n, ++seed);
        // With 7 shapes, 2 read flags, 3 modes and 27 layout combinations this makes 1134 products
        // for each scalar type.
        for (const bool read : {true, false}) {
            // The layout and the mode do not change the mathematical result, so one reference
            // serves 81 products.
            const Reference<T> reference(d, read, a, b, alpha, beta);
            for (const auto& mc : modes) {
                for (const Layout la : layouts) {
                    for (const Layout lb : layouts) {
                        for (const Layout ld : layouts) {
                            SCOPED_TRACE(::testing::Message()
                                         << s.m << "x" << s.n << "x" << s.k << " " << mc.name
                                         << (read ? " read" : " overwrite") << " A "
                                         << layout_name(la) << " B " << layout_name(lb)
                                         << " C " << layout_name(ld));
                            // A padding entry that entered the product would turn the results it
                            // touches into NaN and break the bound.
                            Stored<T> sa(a, la, quiet_nan<T>());
                            Stored<T> sb(b, lb, quiet_nan<T>());
                            // An unread destination starts as NaN, which must not leak.
                            Matrix<T> start = d;
                            if (!read) start.v.assign(start.v.size(), quiet_nan<T>());
                            Stored<T> sd(start, ld, static_cast<T>(123.5));
                            // Taken before the call, so that any entry written between or behind
                            // the block shows as a difference. The fill 123.5 is exact in binary.
                            const auto padding = sd.padding_bits();

                            gemm(s.m, s.n, s.k, sd.block(), read, sa.view(), sb.view(), alpha,
                                 beta, mc.mode);

                            reference.expect_near(sd.read());
                            EXPECT_EQ(sd.padding_bits(), padding);
                        }
                    }
                }
            }
        }
    }
}

TYPED_TEST(GemmTest, EmptyInnerDimensionScalesOrClearsAndEmptyBlocksAreUntouched) {
    using T = TypeParam;
    KernelSettings forced_split;
    forced_split.complex_split_min_ratio = 0;
    const GemmMode modes[] = {GemmMode(), GemmMode(true, 0, KernelSettings{}),
                              GemmMode(false, 0, forced_split)};
    const auto d = random_matrix<T>(6, 5, 7);
    const T alpha = make<T>(-2.0, 0.5);
    const T beta = make<T>(3.0, -1.0);
    for (const auto& mode : modes) {
        SCOPED_TRACE(::testing::Message() << "parallel " << mode.parallel << ", ratio "
                                          << mode.complex_split_min_ratio);
        Matrix<T> kept = d;
        // Starts as NaN, so that clearing by multiplying with zero would leave NaN; the entries
        // must be assigned.
        Matrix<T> cleared{6, 5, std::vector<T>(30, quiet_nan<T>())};
        // One entry stands behind operands announced as larger, which gives a non-null pointer for
        // the calls with an empty dimension.
        const T one_entry = static_cast<T>(1);

        // k = 0: the operands have no entries; their pointers are never read.
        gemm<T>(6, 5, 0, {kept.v.data(), 6, 1}, true, {nullptr, 6, 1}, {nullptr, 1, 1}, alpha,
                beta, mode);
        // The scalar type is spelled out, since null pointers and braced strides give nothing to
        // deduce it from. With no destination to read and an empty sum, the result is zero
        // whatever α and β are.
        gemm<T>(6, 5, 0, {cleared.v.data(), 6, 1}, false, {nullptr, 6, 1}, {nullptr, 1, 1},
                alpha, beta, mode);
        // m = 0 or n = 0: nothing is read or written.
        gemm<T>(0, 5, 3, {nullptr, 1, 1}, true, {nullptr, 1, 1}, {&one_entry, 3, 1}, alpha, beta,
                mode);
        gemm<T>(6, 0, 3, {nullptr, 6, 1}, false, {&one_entry, 6, 1}, {nullptr, 3, 1}, alpha, beta,
                mode);

        const double eps = std::numeric_limits<real_t<T>>::epsilon();
        for (std::size_t e = 0; e < d.v.size(); ++e) {
            const T want = tovek::mul(alpha, d.v[e]);  // the library may round it its own way
            // Scaling is one product per entry, so a few units of rounding suffice here, without
            // the factor for k.
            EXPECT_LE(tovek::magnitude(tovek::sub(kept.v[e], want)),
                      4 * eps * tovek::magnitude(alpha) * tovek::magnitude(d.v[e]))
                << e;
            EXPECT_EQ(cleared.v[e], T{}) << e;
        }
    }
}

TYPED_TEST(GemmTest, ReadDestinationTimesZeroKeepsItsNaNAndInfinities) {
    // dst <- 0·dst + β·(A·B) reads dst: 0·NaN and 0·∞ are NaN on every route and layout,
    // finite entries take the product alone.
    using T = TypeParam;
    KernelSettings forced_split;
    forced_split.complex_split_min_ratio = 0;
    const GemmMode modes[] = {GemmMode(), GemmMode(true, 0, KernelSettings{}),
                              GemmMode(false, 0, forced_split)};
    // The second shape has an empty sum, where 0·dst must still be computed and not replaced by
    // clearing. The shapes have at least 2 rows and 3 columns, because (1, 2) is written below.
    const Shape shapes[] = {{5, 4, 3}, {5, 4, 0}, {70, 90, 40}};
    const real_t<T> inf = std::numeric_limits<real_t<T>>::infinity();
    const T beta = make<T>(1.5, -0.5);
    std::uint64_t seed = 40;
    for (const Shape& s : shapes) {
        const auto a = random_matrix<T>(s.m, s.k, ++seed);
        const auto b = random_matrix<T>(s.k, s.n, ++seed);
        Matrix<T> d = random_matrix<T>(s.m, s.n, ++seed);
        d(0, 0) = quiet_nan<T>();
        d(s.m - 1, s.n - 1) = static_cast<T>(inf);
        d(1, 2) = static_cast<T>(-inf);
        // Built as if dst were not read: 0·d adds nothing to a finite entry, and the reference
        // must not pick up the NaN entries.
        const Reference<T> reference(d, false, a, b, T{}, beta);
        for (const GemmMode& mode : modes) {
            for (const Layout ld : layouts) {
                SCOPED_TRACE(::testing::Message() << s.m << "x" << s.n << "x" << s.k << " parallel "
                                                  << mode.parallel << " ratio "
                                                  << mode.complex_split_min_ratio << " C "
                                                  << layout_name(ld));
                Stored<T> sa(a, Layout::ColMajor, quiet_nan<T>());
                Stored<T> sb(b, Layout::ColMajor, quiet_nan<T>());
                Stored<T> sd(d, ld, static_cast<T>(123.5));

                gemm(s.m, s.n, s.k, sd.block(), true, sa.view(), sb.view(), T{}, beta, mode);

                Matrix<T> got = sd.read();
                for (const auto& [i, j] : {std::pair<std::size_t, std::size_t>{0, 0},
                                          {s.m - 1, s.n - 1},
                                          {1, 2}}) {
                    EXPECT_TRUE(std::isnan(tovek::magnitude(got(i, j)))) << i << "," << j;
                    // Once found to be NaN, these three entries are replaced by the reference
                    // values, so that the check below can cover the finite remainder of the matrix
                    // in one pass.
                    got(i, j) = static_cast<T>(reference.want[i + j * s.m]);
                }
                reference.expect_near(got);
            }
        }
    }
}

TEST(GemmMode, CopiesTheSplitSettingsAndRaisesAZeroTile) {
    KernelSettings k;
    k.complex_split_min_ratio = 5;
    k.complex_split_tile = 0;

    const GemmMode mode(true, 0, k);

    EXPECT_TRUE(mode.parallel);
    EXPECT_EQ(mode.threads, 0u);
    // The ratio is taken over as given, zero included, which is what lets the other tests force
    // the split; of the two settings, just the tile has a lower limit of 1.
    EXPECT_EQ(mode.complex_split_min_ratio, 5u);
    EXPECT_EQ(mode.complex_split_tile, 1u);
}

TEST(ComplexSplit, GateAndPlaneCount) {
    const auto settings = [](std::uint64_t ratio, std::uint64_t tile) {
        KernelSettings k;
        k.complex_split_min_ratio = ratio;
        k.complex_split_tile = tile;
        return k;
    };
    // The three edges multiply to 2^120, which 64 bits cannot hold, while the expected number of
    // plane entries, about 3·2^49, does fit.
    constexpr std::uint64_t big = std::uint64_t{1} << 40;
    struct Case {
        std::string_view name;
        Shape shape;
        bool parallel;
        KernelSettings kernels;
        bool split;
        // Three planes each for a tile of the product and for the matching pieces of A and B:
        // 3·(k·(p + q) + p·q), where p and q are m and n capped at the tile. It is 0 when the
        // product does not split.
        std::uint64_t planes;
    };
    const Case cases[] = {
        // 191³ = 6,967,871 < 3·191²·64 = 7,004,352; 192³ = 3·192²·64 exactly.
        {"191 cubed stays", {191, 191, 191}, false, settings(64, 256), false, 0},
        {"192 cubed splits", {192, 192, 192}, false, settings(64, 256), true,
         3 * (192 * 384 + 192 * 192)},
        {"parallel never splits", {4096, 4096, 4096}, true, settings(0, 256), false, 0},
        {"ratio 0 splits the smallest", {1, 1, 1}, false, settings(0, 256), true, 3 * 3},
        {"ratio 0 splits k = 0", {5, 3, 0}, false, settings(0, 256), true, 3 * 15},
        // Two row tiles (256 and 44) in one column tile of 10: 3·256·10 + 3·500·266.
        {"300x10x500 ratio 1", {300, 10, 500}, false, settings(1, 256), true, 406680},
        {"300x10x500 ratio 64", {300, 10, 500}, false, settings(64, 256), false, 0},
        {"tile 0 counts as 1", {300, 10, 500}, false, settings(1, 0), true, 3 * (500 * 2 + 1)},
        {"no wrap-around", {big, big, big}, false, settings(64, 256), true,
         3 * (big * 512 + 256 * 256)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const bool split = takes_complex_split(c.shape.m, c.shape.n, c.shape.k,
                                               GemmMode(c.parallel, 0, c.kernels));
        // This function receives the settings themselves, not a GemmMode, so the case with tile 0
        // checks that it counts a zero tile as 1 as well.
        const std::uint64_t planes =
            split_plane_entries(c.shape.m, c.shape.n, c.shape.k, c.parallel, c.kernels);

        EXPECT_EQ(split, c.split);
        EXPECT_EQ(planes, c.planes);
    }
}

/// The result of `run(dst)` on a zeroed m × n column-major destination, as bits.
template <class T, class Run>
std::vector<unsigned char> product_bits(std::size_t m, std::size_t n, Run run) {
    // The callers overwrite the destination, so the zeros matter only if a route wrongly reads or
    // skips an entry; then the bits are at least the same from run to run.
    Matrix<T> c{m, n, std::vector<T>(m * n)};
    run(StridedBlock<T>{c.v.data(), static_cast<std::ptrdiff_t>(m), 1});
    return bits(c);
}

TEST(ComplexSplit, TheFrontEndTakesTheRouteTheGateNames) {
    using C = std::complex<double>;
    // The default settings are used on purpose: the sizes 191 and 192 lie on either side of the
    // limit worked out in the previous test for a ratio of 64.
    const GemmMode mode(false, 0, KernelSettings{});
    for (const std::size_t size : {std::size_t{191}, std::size_t{192}}) {
        SCOPED_TRACE(size);
        const auto a = random_matrix<C>(size, size, 11);
        const auto b = random_matrix<C>(size, size, 12);
        const StridedBlock<const C> va{a.v.data(), static_cast<std::ptrdiff_t>(size), 1};
        const StridedBlock<const C> vb{b.v.data(), static_cast<std::ptrdiff_t>(size), 1};
        const C one(1, 0), zero{};

        const auto front = product_bits<C>(size, size, [&](StridedBlock<C> c) {
            gemm(size, size, size, c, false, va, vb, zero, one, mode);
        });
        const auto split = product_bits<C>(size, size, [&](StridedBlock<C> c) {
            // The tile of 256 is larger than both sizes, so the product is done in one piece.
            complex_gemm_3m(size, size, size, c, false, va, vb, zero, one, 256);
        });
        const auto kernel = product_bits<C>(size, size, [&](StridedBlock<C> c) {
            kernel_gemm(size, size, size, c, false, va, vb, zero, one, false);
        });

        ASSERT_NE(split, kernel);  // the two routes are told apart by their rounding
        // Each size must match one route and differ from the other, which checks the choice made
        // inside gemm and not just the answer of the gate function.
        EXPECT_EQ(front == split, size == 192);
        EXPECT_EQ(front == kernel, size == 191);
    }
}

TEST(ComplexSplit, CombinesThePlaneProductsInTheirOrder) {
    using C = std::complex<double>;
    // With k = 1 every plane product is one rounded multiplication, so the result is known to
    // the bit: p = (T1 − T2) + ((T3 − T1) − T2)·i, then α·d + β·p with the grouping below.
    const std::size_t m = 40, n = 37;
    const auto a = random_matrix<C>(m, 1, 31);
    const auto b = random_matrix<C>(1, n, 32);
    const auto d = random_matrix<C>(m, n, 33);
    const C alpha(0.7, -0.3), beta(-1.1, 0.9);
    for (const bool read : {true, false}) {
        SCOPED_TRACE(read);
        Matrix<C> want = d;
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t i = 0; i < m; ++i) {
                const double ar = a(i, 0).real(), ai = a(i, 0).imag();
                const double br = b(0, j).real(), bi = b(0, j).imag();
                // For (1 + 2i)·(3 + 4i) these are 3, 8 and 3·7 = 21, so the product is 3 - 8 = -5
                // and (21 - 3) - 8 = 10, that is -5 + 10i.
                const double t1 = ar * br, t2 = ai * bi, t3 = (ar + ai) * (br + bi);
                const double pr = t1 - t2, pi = (t3 - t1) - t2;
                const double dr = d(i, j).real(), di = d(i, j).imag();
                const double xr = alpha.real(), xi = alpha.imag();
                const double yr = beta.real(), yi = beta.imag();
                // The parentheses are part of the expectation: floating-point addition is not
                // associative, so another grouping could change the last bits and fail the exact
                // comparison.
                want(i, j) = read ? C((xr * dr - xi * di) + (yr * pr - yi * pi),
                                      (dr * xi + di * xr) + (pr * yi + pi * yr))
                                  : C(yr * pr - yi * pi, pr * yi + pi * yr);
            }
        }
        Matrix<C> got = d;

        // The tile of 16 cuts the 40 x 37 result into three by three tiles with ragged edges. As k
        // is 1, no sum runs across a cut and the bits must not show it.
        complex_gemm_3m<double>(m, n, 1, {got.v.data(), static_cast<std::ptrdiff_t>(m), 1}, read,
                                {a.v.data(), static_cast<std::ptrdiff_t>(m), 1}, {b.v.data(), 1, 1},
                                alpha, beta, 16);

        EXPECT_EQ(bits(got), bits(want));
    }
}

TEST(ComplexSplit, KeepsOnlyPlaneBuffersOfAtMost256KiB) {
    using C = std::complex<double>;
    // With tile 64 and m = n = 64 a product needs 3·64·64 + 3·k·128 plane entries.
    const auto run = [](std::size_t m, std::size_t k) {
        const auto a = random_matrix<C>(m, k, 3);
        const auto b = random_matrix<C>(k, m, 4);
        Matrix<C> c{m, m, std::vector<C>(m * m)};
        complex_gemm_3m<double>(m, m, k, {c.v.data(), static_cast<std::ptrdiff_t>(m), 1}, false,
                                {a.v.data(), static_cast<std::ptrdiff_t>(m), 1},
                                {b.v.data(), static_cast<std::ptrdiff_t>(k), 1},
                                C{}, C(1, 0), 64);
        // Read on the same thread right after the product, so it reports what that thread's buffer
        // still holds once the call has returned.
        return detail::retained_plane_capacity<double>();
    };
    std::vector<std::size_t> seen;

    // The order of the runs matters, because each starts from the buffer the previous one left.
    // The limit of 256 KiB is 32,768 doubles, and it applies to the capacity, not to the length in
    // use.
    std::thread fresh([&] {  // a thread whose slot was never used
        seen.push_back(detail::retained_plane_capacity<double>());
        seen.push_back(run(64, 20));  // 19,968 entries, 159,744 bytes: kept
        seen.push_back(run(4, 4));    // 144 entries: the kept buffer is long enough
        seen.push_back(run(64, 72));  // 39,936 entries, grown to 319,488 bytes: freed
        seen.push_back(run(4, 4));    // starts again from an empty buffer
        seen.push_back(run(64, 20));  // grown from 144 to exactly 19,968: kept
        // The 20,352 entries alone would fit under the limit with 162,816 bytes; it is the doubled
        // capacity that exceeds it.
        seen.push_back(run(64, 21));  // 20,352 entries: capacity doubles to 39,936: freed
        // The slot for float is separate and was not used on this thread, so it reports 0 whatever
        // the double runs did.
        seen.push_back(detail::retained_plane_capacity<float>());
    });
    fresh.join();

    // Read after the join, so the thread's writes to the vector are complete and visible here.
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 19968, 19968, 0, 144, 19968, 0, 0}));
}

template <class T>
class GemmParallelTest : public ::testing::Test {};
TYPED_TEST_SUITE(GemmParallelTest, Scalars, ScalarNames);

TYPED_TEST(GemmParallelTest, TheBitsDependOnTheShapeAloneNotOnPoolsOrAlignment) {
    using T = TypeParam;
    const std::size_t m = 300, n = 260, k = 90;
    const auto grid = detail::tile_grid(m, n, k);
    // With fewer pieces the parallel case could pass without showing anything about how work is
    // divided among workers.
    ASSERT_GE(grid.row_pieces * grid.col_pieces, 4u);  // the product is really cut
    const auto a = random_matrix<T>(m, k, 21);
    const auto b = random_matrix<T>(k, n, 22);
    const auto d = random_matrix<T>(m, n, 23);
    const T alpha = static_cast<T>(1.0), beta = static_cast<T>(-1.0);
    std::vector<parallel::PoolHandle> pools(9);
    // Indexed by worker count, hence nine slots for a largest count of 8; the slots in between
    // stay empty and must not be entered.
    for (const std::size_t w : {1, 2, 4, 8}) pools[w] = parallel::ScopedPool::build(w, 0);
    KernelSettings forced_split;
    forced_split.complex_split_min_ratio = 0;
    forced_split.complex_split_tile = 64;

    // One product in a chosen pool (0: outside every pool) on storage shifted by `shift` bytes.
    const auto product = [&](const GemmMode& mode, std::size_t workers, std::size_t shift) {
        // The storage is rebuilt for each product, so no run sees a destination changed by an
        // earlier one.
        Stored<T> sa(a, Layout::ColMajor, T{}, shift);
        Stored<T> sb(b, Layout::RowMajor, T{}, shift);
        Stored<T> sd(d, Layout::ColMajor, T{}, shift);
        const auto run = [&] {
            gemm(m, n, k, sd.block(), true, sa.view(), sb.view(), alpha, beta, mode);
        };
        if (workers == 0) run();
        else parallel::enter(*pools[workers], run);
        // Compares the logical matrix, so the padding and the address of the storage have no part
        // in the result.
        return bits(sd.read());
    };
    struct Case {
        std::string_view name;
        GemmMode mode;
    };
    const Case cases[] = {{"parallel", GemmMode(true, 0, KernelSettings{})},
                          {"serial", GemmMode()},
                          {"serial 3M", GemmMode(false, 0, forced_split)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One worker and aligned storage set the reference. The cases are not compared with each
        // other, since the routes may round differently.
        const auto reference = product(c.mode, 1, 0);
        for (const std::size_t workers : {0, 2, 4, 8}) {
            SCOPED_TRACE(workers);
            EXPECT_EQ(product(c.mode, workers, 0), reference);
        }
        // A shift of 8 bytes takes the storage off its 64-byte boundary; kernels that treat
        // unaligned ends separately must still round the same way.
        EXPECT_EQ(product(c.mode, 8, 8), reference);
        EXPECT_EQ(product(c.mode, 0, 8), reference);
    }
}

TEST(GemmConcurrency, EightThreadsAtOnceGiveTheSerialBits) {
    using C = std::complex<double>;
    KernelSettings forced_split;
    forced_split.complex_split_min_ratio = 0;
    forced_split.complex_split_tile = 24;
    const GemmMode split_mode(false, 0, forced_split);
    struct Job {
        std::size_t m, n, k;
        Matrix<double> ra, rb;
        Matrix<C> ca, cb;
    };
    std::vector<Job> jobs;
    for (std::size_t j = 0; j < 12; ++j) {
        // From the first job to the last, m grows from 20 to 97 and k from 15 to 70 while n falls
        // from 60 to 27, so no two jobs share a shape.
        const std::size_t m = 20 + 7 * j, n = 60 - 3 * j, k = 15 + 5 * j;
        jobs.push_back({m, n, k, random_matrix<double>(m, k, 100 + j),
                        random_matrix<double>(k, n, 200 + j), random_matrix<C>(m, k, 300 + j),
                        random_matrix<C>(k, n, 400 + j)});
    }
    // Each job: a real product, a complex kernel product and a complex 3M product.
    const auto run_job = [&](const Job& j) {
        std::vector<std::vector<unsigned char>> out;
        const auto lda = static_cast<std::ptrdiff_t>(j.m), ldb = static_cast<std::ptrdiff_t>(j.k);
        out.push_back(product_bits<double>(j.m, j.n, [&](StridedBlock<double> c) {
            gemm<double>(j.m, j.n, j.k, c, false, {j.ra.v.data(), lda, 1}, {j.rb.v.data(), ldb, 1},
                         0.0, 1.0, GemmMode());
        }));
        out.push_back(product_bits<C>(j.m, j.n, [&](StridedBlock<C> c) {
            gemm<C>(j.m, j.n, j.k, c, false, {j.ca.v.data(), lda, 1}, {j.cb.v.data(), ldb, 1}, C{},
                    C(1, 0), GemmMode());
        }));
        out.push_back(product_bits<C>(j.m, j.n, [&](StridedBlock<C> c) {
            gemm<C>(j.m, j.n, j.k, c, false, {j.ca.v.data(), lda, 1}, {j.cb.v.data(), ldb, 1}, C{},
                    C(1, 0), split_mode);
        }));
        return out;
    };
    std::vector<std::vector<std::vector<unsigned char>>> serial;
    // The expected bits are computed on this thread before any other starts; afterwards the jobs
    // and these results are only read.
    for (const auto& j : jobs) serial.push_back(run_job(j));
    // One counter per thread: each thread writes its own element, so no lock is needed.
    std::vector<int> mismatches(8, 0);

    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round)
                for (std::size_t j = 0; j < jobs.size(); ++j) {
                    // Threads start at different jobs and so work on different shapes at the same
                    // time. Thread 3 in round 2 begins with job 5 and wraps to job 0 after job 11.
                    const std::size_t pick =
                        (j + t + static_cast<std::size_t>(round)) % jobs.size();
                    // A thread makes 72 comparisons of three products each. Counting instead of
                    // asserting leaves the verdict to the main thread after the joins.
                    mismatches[t] += run_job(jobs[pick]) == serial[pick] ? 0 : 1;
                }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace tovek::dense
