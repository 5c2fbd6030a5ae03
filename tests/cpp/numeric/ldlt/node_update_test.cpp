/*
 * Checks that the serial, column-tile and grid routes all subtract the same L·D·Lᵀ update from a
 * target front. A seeded Scene builds the front, the sources and one span per source, and
 * reference() applies the update entry by entry to give the expected result. The tests copy the
 * scene's front, run a route on the copy through target(), and compare it within a tolerance or
 * byte by byte. Further tests cover a front without sources and a stop flag that is already set.
 */
#include "numeric/ldlt/node_update.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/runner.hpp"
#include "support/rng.hpp"
#include "support/scalars.hpp"

namespace {

using tovek::Vec;
using tovek::numeric::ldlt::BkPools;
using tovek::numeric::ldlt::ll_update_grid;
using tovek::numeric::ldlt::ll_update_serial;
using tovek::numeric::ldlt::ll_update_tiles;
using tovek::numeric::ldlt::narrow_source_k;
using tovek::numeric::ldlt::UpdateSpan;
using tovek::numeric::ldlt::UpdateTarget;
using tovek::dense::KernelSettings;
using tovek::testing::Rng;

template <class T>
T value(Rng& rng) {
    const auto re = static_cast<tovek::real_t<T>>(2 * rng.uniform() - 1);
    if constexpr (tovek::is_complex_v<T>) return T(re, static_cast<tovek::real_t<T>>(rng.uniform()));
    else return re;
}

// A target node (global columns 100..100+ncol, rows below scattered above them) and sources
// whose rows below start before the target's columns, run through them and go on below.
template <class T>
struct Scene {
    // The front is stored by columns with stride nrow, so global column g starts at (g - first) *
    // nrow. map takes a global row to its front row and holds 0xFFFFFFFF for rows the front lacks.
    std::size_t first = 100, ncol, nrow;
    std::vector<std::uint32_t> rows, map;
    std::vector<T> front;
    // panel is stored by columns with k + below.size() rows, and below lists the global rows only
    // of the part under the first k. A set two[p] joins columns p and p + 1 into one pivot, with
    // their coupling in offdiag[p].
    struct Source {
        std::size_t k;
        std::vector<std::uint32_t> below;
        std::vector<T> panel, diag, offdiag;
        std::vector<std::uint8_t> two;
    };
    std::vector<Source> sources;
    std::vector<UpdateSpan<T>> spans;

    // every_row: each source holds every row of the target (dense blocks, one run of rows);
    // drop_one_in (when not zero): each source misses a row of the target with that odds
    // against one, else with even odds.
    Scene(std::size_t ncol_, std::size_t extra, std::size_t nsources, std::size_t kmax,
          std::uint64_t seed, bool every_row = false, std::uint64_t drop_one_in = 0)
        : ncol(ncol_) {
        Rng rng(seed);
        for (std::size_t j = 0; j < ncol; ++j) rows.push_back(static_cast<std::uint32_t>(first + j));
        std::uint32_t r = static_cast<std::uint32_t>(first + ncol);
        for (std::size_t i = 0; i < extra; ++i) rows.push_back(r += 1 + rng.below(3));
        nrow = rows.size();
        map.assign(rows.back() + 1, 0xFFFFFFFFu);
        for (std::size_t i = 0; i < nrow; ++i) map[rows[i]] = static_cast<std::uint32_t>(i);
        const T nan(std::numeric_limits<tovek::real_t<T>>::quiet_NaN());
        front.assign(nrow * ncol, T{});
        // Entries above the diagonal are NaN. A route that read one would carry NaN into its
        // result, and one that wrote there would fail the tests that compare the whole front by
        // bytes.
        for (std::size_t j = 0; j < ncol; ++j)
            for (std::size_t i = 0; i < nrow; ++i) front[j * nrow + i] = i < j ? nan : value<T>(rng);
        for (std::size_t s = 0; s < nsources; ++s) {
            Source src;
            src.k = 1 + rng.below(kmax);
            // These rows lie before the target's first column and have no front row in map, so a
            // route must start its rows at lo, not at 0.
            for (std::uint32_t g = 90; g < 100; ++g)
                if (rng.below(3) == 0) src.below.push_back(g);
            for (std::uint32_t g : rows) {
                const bool kept = drop_one_in == 0 ? rng.below(2) == 0 : rng.below(drop_one_in) != 0;
                if (every_row || kept) src.below.push_back(g);
            }
            const std::size_t snrow = src.k + src.below.size();
            src.panel.resize(snrow * src.k);
            for (auto& x : src.panel) x = value<T>(rng);
            src.diag.resize(src.k);
            src.offdiag.assign(src.k, T{});
            src.two.assign(src.k, 0);
            for (std::size_t p = 0; p < src.k; ++p) src.diag[p] = value<T>(rng);
            // Pairs start at columns 0, 3, 6 and so on, with a 1x1 pivot between them, so wider
            // sources mix both kinds. The bound keeps a pair inside the source: k = 5 gives pairs
            // (0, 1) and (3, 4), while k = 4 gives only (0, 1) and leaves column 3 single.
            for (std::size_t p = 0; p + 1 < src.k; p += 3) src.two[p] = 1, src.offdiag[p] = value<T>(rng);
            sources.push_back(std::move(src));
        }
        for (const auto& src : sources) {
            UpdateSpan<T> sp;
            sp.panel = src.panel;
            sp.nrow = src.k + src.below.size();
            sp.k = src.k;
            sp.rows_below = src.below;
            sp.diag = src.diag;
            sp.offdiag = src.offdiag;
            sp.two_by_two = src.two;
            const auto b = src.below.begin();
            // Positions lo to hi - 1 of below are the rows that are also target columns, hence the
            // columns to update. With 70 target columns and below = 95, 98, 100, 103, 180, lo is 2
            // and hi is 4.
            sp.lo = std::lower_bound(b, src.below.end(), first) - b;
            sp.hi = std::lower_bound(b, src.below.end(), first + ncol) - b;
            spans.push_back(sp);
        }
    }

    UpdateTarget<T> target(std::vector<T>& f) const { return {f, nrow, ncol, first, map}; }

    // The update written out: W_c = L[c, :]·D, then the lower trapezoid.
    std::vector<T> reference() const {
        std::vector<T> f = front;
        for (const auto& s : spans) {
            // Skips the k rows of the source's own columns, so q counts along rows_below.
            const auto l = [&](std::size_t q, std::size_t p) { return s.panel[p * s.nrow + s.k + q]; };
            for (std::size_t c = s.lo; c < s.hi; ++c) {
                std::vector<T> w(s.k);
                for (std::size_t p = 0; p < s.k; ++p) {
                    if (s.two_by_two[p]) {
                        // D is symmetric, not Hermitian: the same offdiag[p] couples both columns,
                        // without a conjugate for complex types. Both entries of w are set here,
                        // so p then moves past the pair.
                        w[p] = s.diag[p] * l(c, p) + s.offdiag[p] * l(c, p + 1);
                        w[p + 1] = s.offdiag[p] * l(c, p) + s.diag[p + 1] * l(c, p + 1);
                        ++p;
                    } else {
                        w[p] = l(c, p) * s.diag[p];
                    }
                }
                // Starting at r = c stays on or below the diagonal, because rows_below increases.
                // Since c is at least lo, each row looked up belongs to the front and map never
                // yields its filler value.
                for (std::size_t r = c; r < s.rows_below.size(); ++r) {
                    T sum{};
                    // Terms are summed in column order before a single subtraction per entry. The
                    // byte-exact test for narrow sources depends on this order, so regrouping the
                    // sum could change its expected bits.
                    for (std::size_t p = 0; p < s.k; ++p) sum += l(r, p) * w[p];
                    f[(s.rows_below[c] - first) * nrow + map[s.rows_below[r]]] -= sum;
                }
            }
        }
        return f;
    }
};

template <class T>
double worst(const std::vector<T>& a, const std::vector<T>& b, std::size_t nrow) {
    double w = 0;
    for (std::size_t e = 0; e < a.size(); ++e) {
        if (e % nrow < e / nrow) continue;  // strict upper: never written
        const double d = std::abs(a[e] - b[e]) / (1 + std::abs(b[e]));
        // std::max would keep w when d is NaN, since the comparison is false, and the bad entry
        // would go unseen; infinity exceeds the tolerance instead.
        w = std::isnan(d) ? std::numeric_limits<double>::infinity() : std::max(w, d);
    }
    return w;
}

template <class T>
class NodeUpdate : public ::testing::Test {};
TYPED_TEST_SUITE(NodeUpdate, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(NodeUpdate, SerialAndColumnTileRoutesAgreeWithTheUpdateWrittenOut) {
    using T = TypeParam;
    const Scene<T> sparse(70, 60, 6, 24, 11);
    const Scene<T> dense(40, 50, 5, 24, 12, true);  // long runs of rows: blocks in place
    const double tol = sizeof(tovek::real_t<T>) == 8 ? 1e-12 : 1e-4;
    KernelSettings scalar_loops;
    scalar_loops.scalar_gate = std::numeric_limits<std::uint64_t>::max();
    KernelSettings products;
    products.scalar_gate = 0;
    products.schur_tile = 16;
    // These buffers live across the runs below, so a later run starts with what earlier ones left
    // in them, and its result must not depend on that.
    std::array<Vec<T>, 3> triple;
    BkPools<T> pools;

    for (const Scene<T>* scene : {&sparse, &dense}) {
        const auto want = scene->reference();
        for (const KernelSettings* ks : {&scalar_loops, &products}) {
            for (bool parallel : {false, true}) {
                auto f = scene->front;
                EXPECT_TRUE(
                    ll_update_serial<T>(scene->target(f), scene->spans, parallel, *ks, triple));
                EXPECT_LE(worst(f, want, scene->nrow), tol);
            }
        }
        // The run with one worker becomes the standard for 2 and 8 workers. Against the reference
        // only the tolerance applies, as products may add the terms in another order, but between
        // worker counts the bytes must agree.
        std::vector<T> first_tiles;
        for (std::size_t workers : {1, 2, 8}) {
            auto f = scene->front;
            tovek::parallel::in_scoped_pool(workers, 0, [&] {
                EXPECT_TRUE(
                    ll_update_tiles<T>(scene->target(f), scene->spans, 16, products, pools));
            });
            EXPECT_LE(worst(f, want, scene->nrow), tol);
            if (first_tiles.empty()) first_tiles = f;
            else EXPECT_EQ(std::memcmp(first_tiles.data(), f.data(), sizeof(T) * f.size()), 0);
        }
    }
}

TYPED_TEST(NodeUpdate, GridRouteMatchesTheUpdateAndIsBitIdenticalOnEveryWorkerCount) {
    using T = TypeParam;
    const Scene<T> sparse(70, 60, 6, 24, 11);
    const Scene<T> dense(40, 50, 5, 24, 12, true);
    const double tol = sizeof(tovek::real_t<T>) == 8 ? 1e-12 : 1e-4;
    struct Case {
        const char* name;
        const Scene<T>* scene;
        std::size_t col_tile, row_tile;
    };
    // The sparse scene has 70 columns and 130 rows, the dense one 40 and 90. Column tiles of 16
    // thus give four full tiles and a last one of 6, and a row tile of 1000 leaves the rows uncut.
    const Case cases[] = {
        {"whole width, row tiles cutting the diagonal square", &sparse, 70, 16},
        {"column tiles and row tiles", &sparse, 16, 7},
        {"one row per tile", &sparse, 9, 1},
        {"one tile", &sparse, 70, 1000},
        {"dense sources, blocks updated in place", &dense, 8, 16},
        {"dense sources, one tile", &dense, 40, 1000},
    };
    BkPools<T> pools;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = c.scene->reference();
        // Reset for each case: equal bytes are required between worker counts, not between
        // tilings, which may group the sums differently.
        std::vector<T> first;
        for (std::size_t workers : {1, 2, 8}) {
            auto f = c.scene->front;
            tovek::parallel::in_scoped_pool(workers, 0, [&] {
                EXPECT_TRUE(ll_update_grid<T>(c.scene->target(f), c.scene->spans, c.col_tile,
                                              c.row_tile, KernelSettings{}, pools));
            });
            EXPECT_LE(worst(f, want, c.scene->nrow), tol);
            if (first.empty()) first = f;
            else EXPECT_EQ(std::memcmp(first.data(), f.data(), sizeof(T) * f.size()), 0);
        }
    }
}

// Since k is drawn as 1 + below(kmax), passing narrow_source_k - 1 as kmax keeps each source under
// the gate. The comparison is by bytes with the reference itself, and it includes the NaN entries
// above the diagonal.
TYPED_TEST(NodeUpdate, NarrowSourcesGiveTheUpdateWrittenOutBitForBitOnEveryTiling) {
    using T = TypeParam;
    // Every source narrower than the library's gate: each entry is its own sum, from the first
    // term in source column order, as the written-out update forms it.
    const Scene<T> sparse(70, 60, 8, narrow_source_k - 1, 21);
    const Scene<T> dense(45, 50, 6, narrow_source_k - 1, 22, true);
    // Long runs of consecutive front rows broken by single missing rows: blocks of rows whose
    // parts lie in a row while the whole does not.
    const Scene<T> gaps(40, 400, 6, narrow_source_k - 1, 23, false, 9);
    struct Case {
        const char* name;
        const Scene<T>* scene;
        std::size_t col_tile, row_tile;
    };
    const Case cases[] = {
        {"whole width, row tiles cutting the diagonal square", &sparse, 70, 16},
        {"column tiles and row tiles", &sparse, 16, 7},
        {"one row per tile", &sparse, 9, 1},
        {"one tile", &sparse, 70, 1000},
        {"dense sources, odd tiles", &dense, 7, 13},
        {"dense sources, tiles of five columns", &dense, 5, 24},
        {"dense sources, tiles of six columns", &dense, 6, 1000},
        {"dense sources, one tile", &dense, 45, 1000},
        {"sources missing a few rows, odd tiles", &gaps, 9, 37},
        {"sources missing a few rows, one tile", &gaps, 40, 1000},
    };
    BkPools<T> pools;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = c.scene->reference();
        for (std::size_t workers : {1, 2, 8}) {
            auto f = c.scene->front;
            tovek::parallel::in_scoped_pool(workers, 0, [&] {
                EXPECT_TRUE(ll_update_grid<T>(c.scene->target(f), c.scene->spans, c.col_tile,
                                              c.row_tile, KernelSettings{}, pools));
            });
            EXPECT_EQ(std::memcmp(want.data(), f.data(), sizeof(T) * f.size()), 0);
        }
        // The column-tile route, run here without a scoped pool, must give the reference's bytes
        // too, and so those of the grid.
        auto f = c.scene->front;
        EXPECT_TRUE(ll_update_tiles<T>(c.scene->target(f), c.scene->spans, c.col_tile,
                                       KernelSettings{}, pools));
        EXPECT_EQ(std::memcmp(want.data(), f.data(), sizeof(T) * f.size()), 0);
    }
}

TEST(NodeUpdate, NoSpansLeaveTheFrontAsAssembled) {
    const Scene<double> scene(10, 5, 0, 1, 2);
    auto f = scene.front;
    std::array<Vec<double>, 3> triple;
    BkPools<double> pools;

    EXPECT_TRUE(ll_update_serial<double>(scene.target(f), scene.spans, false, KernelSettings{},
                                         triple));
    EXPECT_TRUE(ll_update_tiles<double>(scene.target(f), scene.spans, 4, KernelSettings{}, pools));

    // Compared as bytes because the front holds NaN above its diagonal. NaN is unequal to itself,
    // so comparing the vectors with == would fail even on an untouched front.
    EXPECT_EQ(std::memcmp(f.data(), scene.front.data(), sizeof(double) * f.size()), 0);
}

TEST(NodeUpdate, SetFlagStopsEveryRouteBeforeItsFirstSpan) {
    const Scene<double> scene(70, 60, 6, 24, 11);
    std::array<Vec<double>, 3> triple;
    BkPools<double> pools;
    const std::atomic<bool> flag{true};
    auto serial = scene.front;
    auto tiles = scene.front;
    auto grid = scene.front;

    const auto a = ll_update_serial<double>(scene.target(serial), scene.spans, false,
                                            KernelSettings{}, triple, &flag);
    const auto b = tovek::parallel::in_scoped_pool(2, 0, [&] {
        return ll_update_tiles<double>(scene.target(tiles), scene.spans, 16, KernelSettings{},
                                       pools, &flag);
    });
    const auto c = tovek::parallel::in_scoped_pool(2, 0, [&] {
        return ll_update_grid<double>(scene.target(grid), scene.spans, 16, 7, KernelSettings{},
                                      pools, &flag);
    });

    for (const auto* r : {&a, &b, &c}) {
        // An ASSERT rather than an EXPECT, since error() has a meaning only for a failed result
        // and the next line reads it.
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind(), tovek::ErrorKind::Interrupted);
    }
    EXPECT_EQ(std::memcmp(grid.data(), scene.front.data(), sizeof(double) * grid.size()), 0);
    EXPECT_EQ(std::memcmp(serial.data(), scene.front.data(), sizeof(double) * serial.size()), 0);
    EXPECT_EQ(std::memcmp(tiles.data(), scene.front.data(), sizeof(double) * tiles.size()), 0);
}

}  // namespace
