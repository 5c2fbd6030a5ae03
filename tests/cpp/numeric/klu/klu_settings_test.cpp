/*
 * Pins the defaults of a value-initialized settings record, the numeric values of two enumerators,
 * and how the shared interrupt flag is counted when a record is copied or given another flag.
 */
#include "numeric/klu/klu_settings.hpp"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace tovek::numeric::klu {
namespace {

TEST(KluSettings, DefaultsAreThePathDefaults) {
    const KluSettings s{};

    EXPECT_EQ(s.pivot_threshold, 0.001);
    EXPECT_EQ(s.par_min_nnz, 8000u);
    EXPECT_EQ(s.par_min_work, 200000u);
    EXPECT_EQ(s.par_min_ratio, 2.0);
    EXPECT_EQ(s.interrupt, nullptr);
    EXPECT_EQ(s.parallel, KluParallel::Auto);
    EXPECT_TRUE(s.row_scaling && s.btf && s.matching);
    EXPECT_EQ(static_cast<int>(KluParallel::On), 1);
    EXPECT_EQ(static_cast<int>(KluParallel::Off), 2);
}

TEST(KluSettings, WithInterruptReleasesOnlyThisRecordsOldReference) {
    auto old_flag = std::make_shared<std::atomic<bool>>(false);
    auto new_flag = std::make_shared<std::atomic<bool>>(false);
    KluSettings s{};
    s.interrupt = old_flag;
    const KluSettings copy = s;  // a copy shares the flag
    // The three owners are old_flag itself, s and copy.
    ASSERT_EQ(old_flag.use_count(), 3);

    // Called on an rvalue, the replacement drops the reference s held, so the count goes from 3 to
    // 2; s is not read afterwards.
    const KluSettings updated = std::move(s).with_interrupt(new_flag);

    EXPECT_EQ(old_flag.use_count(), 2);  // the copy still holds it
    EXPECT_EQ(copy.interrupt, old_flag);
    EXPECT_EQ(updated.interrupt, new_flag);
    new_flag->store(true);
    EXPECT_TRUE(updated.interrupted());
    EXPECT_FALSE(copy.interrupted());
}

}  // namespace
}  // namespace tovek::numeric::klu
