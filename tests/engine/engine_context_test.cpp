// The engine context: what reaches the host (and what does not without
// one), the stop state, the events and flags, and the order of status texts
// published from many threads at once.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/context/engine_context.h"
#include "engine_test_util.h"

namespace {

using engine_test::Engine_Fixture;
using engine_test::Fake_Host;
using Value = Fake_Host::Value;

using EngineContextTest = Engine_Fixture;

TEST_F(EngineContextTest, WithoutAHostOnlyTheDebuggerOutputHearsOfIt)
{
    EngineContext& ctx = *EngineContext::instance();
    EXPECT_EQ(EngineContext::instance(), &ctx);
    EXPECT_FALSE(ctx.IsCrisis());
    EXPECT_FALSE(ctx.IsStorageConnected());
    EXPECT_FALSE(ctx.IsStopping());
    EXPECT_EQ(ctx.GetDecodeQueue(), nullptr);

    ctx.SetStatus("Data Archive Status: Ready");
    ctx.SetHostValue("status", "db", "x");
    ctx.SetCdrStatus("Running DB upgrades", "127.0.0.2");
    ctx.RequestUpdate(true);
    EXPECT_FALSE(ctx.IsVerbose());
    // Each status a line of its own, never glued to the next line of the
    // output.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Data Archive Status: Ready\n", "Running DB upgrades\n"}));

    // A host set later hears only what comes after it.
    Fake_Host host;
    host.SetFlag("verbose-mode", true);
    ctx.SetHost(&host);
    EXPECT_TRUE(ctx.IsVerbose());
    ctx.SetHostValue("status", "127.0.0.2:da", "Waiting... [0].");
    ctx.SetStatus("Data Archive Status: Can't load setting.");
    ctx.ThreadsStarted();
    ctx.RequestUpdate(false);
    EXPECT_TRUE(host.flag_log().empty());
    ctx.RequestUpdate(true);
    EXPECT_EQ(host.values(), (std::vector<Value>{{"status", "127.0.0.2:da", "Waiting... [0]."}, {"status", "service", "Data Archive Status: Can't load setting."}}));
    EXPECT_EQ(host.flag_log(), std::vector<std::string>{"update=true"});
    ctx.SetHost(nullptr);
}

// The master's thread can be refused and ask for an update before the run
// has published "Ready"; the host, which then reports its download as the
// service status, hears of it only after "Ready", so that its report is the
// last word. A new run holds a request again until its threads are started.
TEST_F(EngineContextTest, AnUpdateAskedBeforeTheThreadsStartedReachesTheHostAfterReady)
{
    EngineContext& ctx = *EngineContext::instance();
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        Fake_Host host;
        ctx.SetHost(&host);
        ctx.RequestUpdate(true);
        ctx.RequestUpdate(true);
        EXPECT_TRUE(host.flag_log().empty());
        ctx.SetStatus("Data Archive Status: Ready");
        EXPECT_TRUE(host.flag_log().empty());
        ctx.ThreadsStarted();
        EXPECT_EQ(host.flag_log(), std::vector<std::string>{"update=true"});
        EXPECT_EQ(host.values(), (std::vector<Value>{{"status", "service", "Data Archive Status: Ready"}}));
        ctx.ThreadsStarted();
        EXPECT_EQ(host.flag_log().size(), 1u) << "a request is passed on once";
        ctx.SetHost(nullptr);
    }
}

// Once the host has the update flag it reports its download as the service
// status, and that report stays the last word of the run: nothing the run
// publishes afterwards (a problem that clears, a share reconnected, "Ready"
// again) reaches the host's service status. The next run publishes again.
TEST_F(EngineContextTest, AfterAnUpdateIsPassedTheRunLeavesTheServiceStatusToTheHost)
{
    EngineContext& ctx = *EngineContext::instance();
    const std::string cant = "Data Archive Status: Can't install update from QV, please install the version from QV manually.";
    Fake_Host host;
    ctx.SetHost(&host);
    ctx.SetStatus("Data Archive Status: Ready");
    ctx.ThreadsStarted();
    ctx.SetEntryProblem("127.0.0.2", "cannot store");
    ctx.RequestUpdate(true);
    host.DoSetValue("status", "service", cant);
    ctx.SetEntryProblem("127.0.0.2", "");
    ctx.SetStatus("Data Archive Status: Ready");
    ctx.SetEntryProblem("127.0.0.3", "cannot store");
    ASSERT_FALSE(host.values().empty());
    EXPECT_EQ(host.values().back(), (Value{"status", "service", cant}));
    EXPECT_EQ(host.values().size(), 3u);

    Fake_Host next;
    ctx.SetHost(&next);
    ctx.SetStatus("Data Archive Status: Ready");
    EXPECT_EQ(next.values(), (std::vector<Value>{{"status", "service", "Data Archive Status: Ready"}}));
    ctx.SetHost(nullptr);
}

// An entry that cannot store keeps the overall status from reading
// "Ready" until it stores again; other texts are not replaced.
TEST_F(EngineContextTest, AnEntryThatCannotStoreReplacesReady)
{
    EngineContext& ctx = *EngineContext::instance();
    Fake_Host host;
    ctx.SetHost(&host);
    const std::string failed = "Failed to open counter file (/nope/Download.counter): No such file or directory";
    ctx.SetStatus("Data Archive Status: Ready");
    ctx.SetEntryProblem("10.1.1.1", failed.c_str());
    ctx.SetEntryProblem("10.1.1.1", failed.c_str()); // the same again: nothing new
    ctx.SetEntryProblem("10.1.1.2", "Failed to open file (/x)");
    ctx.SetStatus("Data Archive Status: Connecting to network storage...");
    ctx.SetStatus("Data Archive Status: Ready");
    ctx.SetEntryProblem("10.1.1.1", "");
    ctx.SetEntryProblem("10.1.1.1", "");
    ctx.SetEntryProblem("10.1.1.2", "");
    std::vector<std::string> statuses;
    for (const Value& v : host.values())
        if (v.section == "status" && v.key == "service")
            statuses.push_back(v.value);
    EXPECT_EQ(statuses, (std::vector<std::string>{
                            "Data Archive Status: Ready",
                            "Data Archive Status: Error on 10.1.1.1: " + failed,
                            "Data Archive Status: Error on 10.1.1.1: " + failed + " (and 1 more)",
                            "Data Archive Status: Connecting to network storage...",
                            "Data Archive Status: Error on 10.1.1.1: " + failed + " (and 1 more)",
                            "Data Archive Status: Error on 10.1.1.2: Failed to open file (/x)",
                            "Data Archive Status: Ready",
                        }));
    ctx.SetHost(nullptr);
}

// Work in progress (the index rebuild's walk) stands in for "Ready" only
// while nothing is wrong: a problem shown before it, or during it, stays
// shown until it clears, and "Ready" follows only once both are over.
TEST_F(EngineContextTest, ProgressStandsInForReadyButNeverHidesAProblem)
{
    EngineContext& ctx = *EngineContext::instance();
    Fake_Host host;
    ctx.SetHost(&host);
    const std::string lock = "Can't open the presence lock: Too many levels of symbolic links";
    ctx.SetStatus("Data Archive Status: Ready");
    ctx.SetEntryProblem("/r/Download.lock", lock.c_str());
    ctx.SetProgress("Reindexing directory /r/");
    ctx.SetProgress("Reindexing directory /r/im/");
    ctx.SetProgress("");
    ctx.SetProgress("Reindexing directory /r/");
    ctx.SetEntryProblem("/r/Download.lock", "");
    ctx.SetProgress("Reindexing directory /r/im/");
    ctx.SetProgress("Reindexing directory /r/im/");
    ctx.SetEntryProblem("the index", "/db/archive.db: disk I/O error");
    ctx.SetProgress("");
    ctx.SetEntryProblem("the index", "");
    EXPECT_EQ(host.statuses(), (std::vector<std::string>{
                                   "Data Archive Status: Ready",
                                   "Data Archive Status: Error on /r/Download.lock: " + lock,
                                   "Reindexing directory /r/",
                                   "Reindexing directory /r/im/",
                                   "Data Archive Status: Error on the index: /db/archive.db: disk I/O error",
                                   "Data Archive Status: Ready",
                               }));
    ctx.SetHost(nullptr);
}

TEST_F(EngineContextTest, StopStateEventsAndCrisisFlag)
{
    EngineContext& ctx = *EngineContext::instance();
    VIZ_Event& stop = ctx.GetStopEvent();
    VIZ_Event& record = ctx.GetRecordEvent();
    EXPECT_TRUE(stop.manual_reset());
    EXPECT_FALSE(record.manual_reset());
    EXPECT_EQ(stop.wait(0), WAIT_TIMEOUT);

    // The record event wakes one waiter and resets.
    record.signal();
    EXPECT_EQ(record.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(record.wait(0), WAIT_TIMEOUT);

    ctx.SetCrisisFlag(true);
    EXPECT_TRUE(ctx.IsCrisis());
    ctx.SetCrisisFlag(false);
    EXPECT_FALSE(ctx.IsCrisis());
    EXPECT_EQ(lines(), (std::vector<std::string>{"CrisisFlag set true\n", "CrisisFlag set false\n"}));

    // A stop from another thread wakes a waiter; the stop stays for good.
    std::thread stopper([&] { ctx.Stop(); });
    EXPECT_EQ(stop.wait(10000), WAIT_OBJECT_0);
    stopper.join();
    ctx.Stop();
    EXPECT_TRUE(ctx.IsStopping());
    EXPECT_EQ(stop.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(stop.wait(0), WAIT_OBJECT_0);
}

// Status texts go out one at a time: each publisher's texts reach the host
// in the order it published them, and the debugger output in the same order
// as the host.
TEST_F(EngineContextTest, StatusTextsReachTheHostInOrder)
{
    EngineContext& ctx = *EngineContext::instance();
    Fake_Host host;
    ctx.SetHost(&host);
    constexpr int kThreads = 8, kTexts = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ctx, t] {
            for (int i = 0; i < kTexts; ++i)
                ctx.SetStatus(VIZ_String(("t" + std::to_string(t) + " " + std::to_string(i)).c_str()));
        });
    for (auto& t : threads)
        t.join();

    const std::vector<std::string> statuses = host.statuses();
    ASSERT_EQ(statuses.size(), size_t(kThreads * kTexts));
    std::vector<int> next(kThreads, 0);
    for (const std::string& s : statuses) {
        const int t = std::stoi(s.substr(1));
        EXPECT_EQ(std::stoi(s.substr(s.find(' ') + 1)), next[t]++) << s;
    }
    std::vector<std::string> output;
    for (const std::string& s : statuses)
        output.push_back(s + "\n");
    EXPECT_EQ(lines(), output);
}

} // namespace
