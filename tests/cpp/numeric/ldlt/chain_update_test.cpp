// The chain pass gives every front the bits its own grid update gives it.

#include "numeric/ldlt/chain_update.hpp"

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/rng.hpp"
#include "support/scalars.hpp"

namespace {

using tovek::numeric::ldlt::BkPools;
using tovek::numeric::ldlt::ChainFront;
using tovek::numeric::ldlt::ll_update_chain;
using tovek::numeric::ldlt::ll_update_grid;
using tovek::numeric::ldlt::narrow_source_k;
using tovek::numeric::ldlt::UpdateSpan;
using tovek::numeric::ldlt::UpdateTarget;
using tovek::dense::KernelSettings;
using tovek::testing::Rng;

// The real part is stretched to both signs by 2u − 1, the imaginary part isn't. A complex value
// takes two draws, so the scalar types see different random streams.
template <class T>
T value(Rng& rng) {
    const auto re = static_cast<tovek::real_t<T>>(2 * rng.uniform() - 1);
    if constexpr (tovek::is_complex_v<T>)
        return T(re, static_cast<tovek::real_t<T>>(rng.uniform()));
    else return re;
}

// A chain of fronts over the global columns 100 .. 100 + ncol, front j holding the columns
// [cuts[j], cuts[j + 1]) and, as rows, every column from its first on and the rows below the
// columns (each front misses some of them); sources (k < `narrow_source_k`) with rows before
// the columns, among them and below them. Front j takes the sources listed in `takes[j]`.
template <class T>
struct Chain {
    static constexpr std::uint32_t first = 100;
    struct Front {
        // `rows` lists the global rows in ascending order; `map` leads back from a global row to
        // its place there, or holds 0xFFFFFFFF for a row the front lacks.
        std::vector<std::uint32_t> rows, map;
        std::vector<T> values;
        std::vector<UpdateSpan<T>> spans;
        // Runs parallel to `spans`: entry i names the source that `spans[i]` was cut from, which
        // is how fronts sharing a source can be recognised.
        std::vector<std::uint32_t> sources;
        std::size_t ncol = 0;
    };
    // `panel` is column-major with `k` columns of `k + below.size()` rows; `below` holds the
    // global numbers of the rows after the first `k`.
    struct Source {
        std::size_t k;
        std::vector<std::uint32_t> below;
        std::vector<T> panel, diag, offdiag;
        std::vector<std::uint8_t> two;
    };
    std::vector<Source> sources;
    std::vector<Front> fronts;

    // `cuts` gives the first column of each front and `extra` the number of rows below the
    // columns, at least 1. A front without an entry in `takes` takes all `nsrc` sources.
    Chain(std::size_t ncol, std::vector<std::size_t> cuts, std::size_t extra, std::size_t nsrc,
          std::uint64_t seed, std::size_t kmax = narrow_source_k - 1,
          std::vector<std::size_t> takes = {}) {
        Rng rng(seed);
        std::vector<std::uint32_t> below_cols;
        std::uint32_t r = first + static_cast<std::uint32_t>(ncol);
        // Steps of at least 1 keep these rows ascending and free of duplicates, with gaps in the
        // global numbering.
        for (std::size_t i = 0; i < extra; ++i) below_cols.push_back(r += 1 + rng.below(3));
        for (std::size_t s = 0; s < nsrc; ++s) {
            Source src;
            src.k = 1 + rng.below(kmax);
            // Rows before column 100 belong to no front here, so a span has to start past them.
            // The three loops run in ascending order, which keeps `below` sorted for the binary
            // searches further down.
            for (std::uint32_t g = 90; g < first; ++g)
                if (rng.below(3) == 0) src.below.push_back(g);
            for (std::uint32_t g = first; g < first + ncol; ++g)
                if (rng.below(2) == 0) src.below.push_back(g);
            for (std::uint32_t g : below_cols)
                if (rng.below(4) != 0) src.below.push_back(g);
            src.panel.resize((src.k + src.below.size()) * src.k);
            for (auto& x : src.panel) x = value<T>(rng);
            src.diag.resize(src.k);
            src.offdiag.assign(src.k, T{});
            src.two.assign(src.k, 0);
            for (std::size_t p = 0; p < src.k; ++p) src.diag[p] = value<T>(rng);
            // A block, a single pivot, and so on: k = 7 gives blocks at 0 and 3 and single pivots
            // 2, 5 and 6. The bound p + 1 < k keeps a block from starting in the last column.
            for (std::size_t p = 0; p + 1 < src.k; p += 3) {
                src.two[p] = 1;
                src.offdiag[p] = value<T>(rng);
            }
            sources.push_back(std::move(src));
        }
        const T nan(std::numeric_limits<tovek::real_t<T>>::quiet_NaN());
        // Closes the last front: {0, 10, 25} with 60 columns makes fronts of 10, 15 and 35
        // columns.
        cuts.push_back(ncol);
        for (std::size_t j = 0; j + 1 < cuts.size(); ++j) {
            Front f;
            f.ncol = cuts[j + 1] - cuts[j];
            const std::size_t taken = j < takes.size() ? takes[j] : nsrc;
            // The front's rows: its columns, every later column a source it takes holds (in a
            // supernodal factor a source's rows from the front's columns on are rows of the
            // front), some more later columns, and the rows below the columns.
            std::vector<std::uint8_t> held(ncol, 0);
            for (std::size_t c = cuts[j]; c < ncol; ++c)
                held[c] = c < cuts[j + 1] || rng.below(4) == 0 ? 1 : 0;
            // Without this a source could bring a row that `map` marks as missing, and the update
            // would have no place for it.
            for (std::size_t s = 0; s < taken; ++s)
                for (std::uint32_t g : sources[s].below)
                    if (g >= first + cuts[j] && g < first + ncol) held[g - first] = 1;
            for (std::size_t c = cuts[j]; c < ncol; ++c)
                if (held[c] != 0) f.rows.push_back(first + static_cast<std::uint32_t>(c));
            for (std::uint32_t g : below_cols) f.rows.push_back(g);
            // The last row below is the largest global number, so this size covers every row of a
            // source, including those before column 100.
            f.map.assign(below_cols.back() + 1, 0xFFFFFFFFu);
            for (std::size_t i = 0; i < f.rows.size(); ++i)
                f.map[f.rows[i]] = static_cast<std::uint32_t>(i);
            const std::size_t nrow = f.rows.size();
            f.values.resize(nrow * f.ncol);
            // NaN above the diagonal, so that an update reading there would spread it into entries
            // that are compared.
            for (std::size_t c = 0; c < f.ncol; ++c)
                for (std::size_t i = 0; i < nrow; ++i)
                    f.values[c * nrow + i] = i < c ? nan : value<T>(rng);
            for (std::size_t s = 0; s < taken; ++s) {
                const Source& src = sources[s];
                UpdateSpan<T> sp;
                sp.panel = src.panel;
                sp.nrow = src.k + src.below.size();
                sp.k = src.k;
                sp.rows_below = src.below;
                sp.diag = src.diag;
                sp.offdiag = src.offdiag;
                sp.two_by_two = src.two;
                const auto b = src.below.begin();
                // Rows [lo, hi) of the source fall on the front's columns. With `below` = {95,
                // 103, 108, 117, 165} and cuts 0, 10, 25, the first front gets [1, 3) and the
                // second [3, 4).
                sp.lo = std::lower_bound(b, src.below.end(), first + cuts[j]) - b;
                sp.hi = std::lower_bound(b, src.below.end(), first + cuts[j + 1]) - b;
                // A source without a row among the front's columns has nothing to add to it.
                if (sp.lo == sp.hi) continue;
                f.spans.push_back(sp);
                f.sources.push_back(static_cast<std::uint32_t>(s));
            }
            fronts.push_back(std::move(f));
        }
    }

    // The values come in separately, so that one front can be updated in several copies while
    // `f.values` keeps the starting point.
    UpdateTarget<T> target(const Front& f, std::vector<T>& v) const {
        return {v, f.rows.size(), f.ncol, f.rows[0], f.map};
    }
};

template <class T>
class ChainUpdate : public ::testing::Test {};
TYPED_TEST_SUITE(ChainUpdate, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(ChainUpdate, EveryFrontHoldsTheBitsOfItsOwnGridUpdate) {
    using T = TypeParam;
    struct Case {
        const char* name;
        Chain<T> chain;
        std::size_t row_tile;
    };
    // The tile heights 7 and 9 leave uneven remainders, 1 cuts between all rows, and 100000
    // exceeds every front, so no cut is made. In the last case the four fronts take 10, 6, 3 and 1
    // sources, so later fronts drop out as the pass goes on.
    Case cases[] = {
        {"one front", Chain<T>(40, {0}, 90, 7, 31), 16},
        {"three fronts, odd row tiles", Chain<T>(60, {0, 10, 25}, 120, 9, 32), 7},
        {"three fronts, one tile", Chain<T>(60, {0, 10, 25}, 120, 9, 33), 100000},
        {"fronts of one to three columns, one row per tile",
         Chain<T>(12, {0, 1, 2, 5, 8, 9}, 40, 6, 34), 1},
        {"sources of one and two columns", Chain<T>(30, {0, 7, 19}, 70, 8, 35, 2), 9},
        {"later fronts take only the first sources",
         Chain<T>(50, {0, 12, 30, 41}, 150, 10, 36, narrow_source_k - 1, {10, 6, 3, 1}), 32},
    };
    BkPools<T> pools;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<T>> want, got;
        std::vector<ChainFront<T>> fronts;
        std::size_t spans = 0;
        for (const auto& f : c.chain.fronts) {
            want.push_back(f.values);
            got.push_back(f.values);
            spans += f.spans.size();
        }
        ASSERT_GT(spans, c.chain.fronts.size());  // the fronts share sources
        // The grid update handles each front alone and writes to `want`; the chain gets the
        // untouched copies in `got`, collected here for a single call.
        for (std::size_t j = 0; j < c.chain.fronts.size(); ++j) {
            const auto& f = c.chain.fronts[j];
            EXPECT_TRUE(ll_update_grid<T>(c.chain.target(f, want[j]), f.spans, f.ncol, 256,
                                          KernelSettings{}, pools));
            fronts.push_back(ChainFront<T>{c.chain.target(f, got[j]), f.rows, f.spans, f.sources});
        }

        EXPECT_TRUE(ll_update_chain<T>(fronts, c.row_tile));

        for (std::size_t j = 0; j < fronts.size(); ++j) {
            SCOPED_TRACE(j);
            EXPECT_EQ(std::memcmp(want[j].data(), got[j].data(), sizeof(T) * got[j].size()), 0);
            // Guards against an empty success: if neither routine did anything, the comparison
            // above would pass too.
            if (!c.chain.fronts[j].spans.empty())  // the front was updated
                EXPECT_NE(std::memcmp(want[j].data(), c.chain.fronts[j].values.data(),
                                      sizeof(T) * got[j].size()),
                          0);
        }
    }
}

TEST(ChainUpdate, SetFlagStopsBeforeTheFirstSource) {
    const Chain<double> chain(30, {0, 10}, 60, 5, 41);
    std::vector<std::vector<double>> values;
    for (const auto& f : chain.fronts) values.push_back(f.values);
    std::vector<ChainFront<double>> fronts;
    for (std::size_t j = 0; j < chain.fronts.size(); ++j) {
        const auto& f = chain.fronts[j];
        fronts.push_back(
            ChainFront<double>{chain.target(f, values[j]), f.rows, f.spans, f.sources});
    }
    // Set before the call, so the pass has to notice it before its first write.
    const std::atomic<bool> flag{true};

    const auto r = ll_update_chain<double>(fronts, 16, &flag);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tovek::ErrorKind::Interrupted);
    // Bytes are compared because the fronts carry NaN above the diagonal, which `==` would report
    // as changed.
    for (std::size_t j = 0; j < fronts.size(); ++j)
        EXPECT_EQ(std::memcmp(values[j].data(), chain.fronts[j].values.data(),
                              sizeof(double) * values[j].size()),
                  0);
}

}  // namespace
