// The rows below a panel cut into one chunk per worker give the bits of the serial call.

#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/ldlt/bunch_kaufman.hpp"
#include "parallel/runner.hpp"
#include "support/bunch_kaufman_fronts.hpp"
#include "support/scalars.hpp"

namespace {

using tovek::Vec;
using tovek::numeric::supernodal::ScratchPool;
using namespace tovek::testing::bk;

template <class T>
class BunchKaufmanParallel : public ::testing::Test {};
TYPED_TEST_SUITE(BunchKaufmanParallel, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(BunchKaufmanParallel, RowChunksOnOneToEightWorkersMatchTheSerialFront) {
    using T = TypeParam;
    struct Case {
        std::size_t ncol, below;
    };
    // Rows below from thousands down to fewer than the workers (the last pieces do nothing).
    const Case cases[] = {{150, 1500}, {40, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below);
        const std::size_t ld = c.ncol + c.below;
        const auto a = make_front<T>(Family::Indefinite, c.ncol, ld, 31 + c.below);
        ScratchPool<Vec<T>> pool;
        const auto serial = factor_by_panels(a, ld, c.ncol, PanelRun{.width = 64}, pool);
        ASSERT_FALSE(serial.error.has_value());

        for (std::size_t workers = 1; workers <= 8; ++workers) {
            SCOPED_TRACE(workers);
            const auto chunked = tovek::parallel::in_scoped_pool(workers, 0, [&] {
                return factor_by_panels(a, ld, c.ncol, PanelRun{.width = 64, .par_threshold = 1},
                                        pool);
            });

            ASSERT_FALSE(chunked.error.has_value());
            EXPECT_EQ(std::memcmp(serial.front.data(), chunked.front.data(), sizeof(T) * ld * c.ncol),
                      0);
            EXPECT_EQ(chunked.local_perm, serial.local_perm);
        }
    }
}

}  // namespace
