// Profile timers: the elapsed milliseconds of a scope (a tick wrap between
// start and end included) and the process-wide "counter" and "ODBC" timers
// fed from several threads at once. The scan's summary line printed from
// them is checked with the scan (encoding_thread_test.cpp).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/context/profile_timer.h"
#include "engine_test_util.h"
#include "viz/viz_string.h"

namespace {

using ProfileTimerTest = engine_test::Engine_Fixture;

TEST_F(ProfileTimerTest, AddsTheMillisecondsBetweenTwoTicks)
{
    ProfileTimer t;
    EXPECT_EQ(t.total(), 0u);
    t.add(7, 7);
    EXPECT_EQ(t.total(), 0u);
    // Just below the 32-bit wrap to just after it.
    t.add(0xFFFFFFF0u, 5);
    EXPECT_EQ(t.total(), 21u);
    // The total goes beyond 32 bits.
    for (int i = 0; i < 3; ++i)
        t.add(0, 0xFFFFFFFFu);
    EXPECT_EQ(t.total(), 21u + 3u * 0xFFFFFFFFull);
    t.reset();
    EXPECT_EQ(t.total(), 0u);

    {
        ProfileTimerScope scope(&t);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_GE(t.total(), 30u);
    EXPECT_LT(t.total(), 10000u);
}

TEST_F(ProfileTimerTest, ProcessWideTimersTakeMeasurementsFromManyThreads)
{
    ProfileTimer* counter = counter_profile_timer();
    ProfileTimer* odbc = odbc_profile_timer();
    EXPECT_EQ(counter_profile_timer(), counter);
    EXPECT_EQ(odbc_profile_timer(), odbc);
    EXPECT_NE(counter, odbc);

    constexpr int kThreads = 8, kScopes = 10, kMs = 5;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < kScopes; ++n) {
                ProfileTimerScope scope(counter_profile_timer());
                std::this_thread::sleep_for(std::chrono::milliseconds(kMs));
            }
        });
    for (auto& t : threads)
        t.join();
    // Overlapping scopes each count their own time.
    EXPECT_GE(counter->total(), uint64_t(kThreads * kScopes * kMs));
    EXPECT_EQ(odbc->total(), 0u);
}

} // namespace
