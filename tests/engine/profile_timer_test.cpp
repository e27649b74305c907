// Profile timers: the elapsed milliseconds of a scope (a tick wrap between
// start and end included), the process-wide "counter" and "ODBC" timers fed
// from several threads at once, and the directory summary line of the
// storage scan printed from them.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/control/profile_timer.h"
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

// The scan's summary after one directory: its seven timers and the two
// process-wide ones, in the summary's own format.
TEST_F(ProfileTimerTest, DirectorySummaryLine)
{
    ProfileTimer pr[7]; // prFind prDecode prRepair prRead prWrite prSQL Parse
    counter_profile_timer()->reset();
    odbc_profile_timer()->reset();
    pr[0].add(100, 112);
    pr[1].add(0xFFFFFFFEu, 3);
    pr[4].add(0, 1000);
    counter_profile_timer()->add(10, 17);
    odbc_profile_timer()->add(1, 2);

    VIZ_String line;
    line.format("Directory %s done. Processed %d files in %f seconds. prFind %qd prDecode %qd prRepair %qd prRead "
                "%qd prWrite %qd prSQL %qd ODBC %qd counter %qd Parse %qd",
                "/da/im/2026/12/14/", 3, 2.0, (long long)pr[0].total(), (long long)pr[1].total(),
                (long long)pr[2].total(), (long long)pr[3].total(), (long long)pr[4].total(),
                (long long)pr[5].total(), (long long)odbc_profile_timer()->total(),
                (long long)counter_profile_timer()->total(), (long long)pr[6].total());
    EXPECT_STREQ(line.c_str(), "Directory /da/im/2026/12/14/ done. Processed 3 files in 2.000000 seconds. prFind 12 "
                               "prDecode 5 prRepair 0 prRead 0 prWrite 1000 prSQL 0 ODBC 1 counter 7 Parse 0");
}

} // namespace
