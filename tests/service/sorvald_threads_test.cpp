// The monitoring thread with stub update routines and a fake engine, and
// the state-pending threads with a recording status reporter.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "service/engine_runner.h"
#include "service/monitor_thread.h"
#include "service/service_context.h"
#include "service/state_pending_thread.h"
#include "support/debug_capture.h"
#include "support/proc_counts.h"
#include "sorvald_test_util.h"

namespace {

using namespace sorvald_test;

// The call runs as a namespace-scope initialiser, ahead of the test bodies; the pointer it returns
// is not used again here.
const auto* const g_threads_env = service_runtime_env();

// Compared as a whole string with "status"."service", so any change of wording or punctuation on
// either side makes the monitor tests fail.
const char kFailText[] =
    "Data Archive Status: Can't install update from QV, please install the version from QV "
    "manually.";
const char kOkText[] = "Data Archive Status: Downloaded update, checking dependences.";

// ---------------------------------------------------------------------------
// Monitoring thread

struct MonitorCase {
    // Becomes the suffix of the test's name, so it must be unique among the rows and hold only
    // characters gtest accepts there.
    const char* name;
    bool download;      // DownloadUpdate succeeds
    bool check;         // CheckDownloadedEngine succeeds
    bool engine_runs;   // an engine with StopEngineEx is running
    const char* status; // "status"."service" afterwards
    bool flag_after;    // the flag "update" afterwards
    // When true, the monitor has to end the run by itself; when false, the test stops the engine
    // after its checks.
    bool engine_stopped;
};

class MonitorTest : public ::testing::TestWithParam<MonitorCase> {};

// RunEngine blocks until the engine is stopped, so it gets a thread of its own while the monitor
// works beside it. The row decides what the two stub routines return, and the checks then compare
// the status, the flag and the number of calls.
TEST_P(MonitorTest, UpdateFlagHandling)
{
    const MonitorCase& c = GetParam();
    Temp_Dir dir;
    ServiceContext context;
    const std::string engine = dir / "libVelmora.so";
    CopyFile(FakeEngine("v1"), engine);
    ::setenv("FAKE_ENGINE_JOURNAL", (dir / "journal").c_str(), 1);
    EngineRunner runner(&context, engine);

    // -1 means RunEngine has not returned yet; afterwards it holds 1 for success or 0 for failure.
    std::atomic<int> run_result{-1};
    std::thread main;
    if (c.engine_runs) {
        main = std::thread([&] { run_result = runner.RunEngine() ? 1 : 0; });
        // The update must not be requested before the engine is up, or the monitor's only look
        // could find nothing to stop. A status text that is no longer empty shows that the run has
        // got that far.
        ASSERT_TRUE(WaitFor([&] { return !context.GetValue("status", "service").empty(); }));
    }
    // Atomic because the routines run on the monitor's thread while the counts are read from this
    // one.
    std::atomic<int> downloads{0}, checks{0};
    EngineUpdateRoutines update;
    update.download = [&](ServiceContext*) { ++downloads; return c.download; };
    update.check = [&](ServiceContext*) { ++checks; return c.check; };
    // A text put here beforehand lets the check for "" below prove that the monitor cleared it.
    context.DoSetValue("status", "db", "db text");
    // Set before the monitor starts, since its first look is the only one this test gets.
    context.DoSetFlag("update", true);

    // The first look is at once; the long period keeps it the only one.
    MonitoringThread monitor(&context, &runner, update, 60000);
    monitor.start();
    // Waits for either outcome, so a wrong one shows up at once in the comparison below instead of
    // as a timeout.
    ASSERT_TRUE(WaitFor([&] {
        const std::string s = context.GetValue("status", "service");
        return s == kFailText || s == kOkText;
    })) << context.GetValue("status", "service");
    // The status text can appear before the run has ended, so the end of the run is awaited
    // separately.
    if (c.engine_stopped) {
        ASSERT_TRUE(WaitFor([&] { return run_result != -1; }));
    }
    // The monitor is ended before anything is checked, so it can't change the values between the
    // checks.
    monitor.stop_and_wait();

    EXPECT_EQ(context.GetValue("status", "service"), c.status);
    EXPECT_EQ(context.GetValue("status", "db"), "");
    EXPECT_EQ(context.IsUpdateRequested(), c.flag_after);
    EXPECT_EQ(downloads.load(), 1);
    // The check is reached only after a successful download: DownloadFails expects 0 calls, the
    // other three rows 1.
    EXPECT_EQ(checks.load(), c.download ? 1 : 0);
    if (c.engine_runs) {
        // Without this stop the join below would wait for a run that nobody ends.
        if (!c.engine_stopped)
            runner.StopEngine();
        main.join();
        EXPECT_EQ(run_result, 1);
        const std::vector<std::string> journal = Lines(Slurp(dir / "journal"));
        // The stop came from the monitor, or (when it must not) from here.
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "v1 stop"), 1);
    }
    ::unsetenv("FAKE_ENGINE_JOURNAL");
}

// The flag survives only in BothSucceed, where a running engine was stopped and the install is
// still to come. NothingToStop succeeds in both routines too, but with no run to end the flag is
// cleared.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorTest,
    ::testing::Values(
        MonitorCase{"DownloadFails", false, false, true, kFailText, false, false},
        MonitorCase{"CheckFails", true, false, true, kFailText, false, false},
        MonitorCase{"BothSucceed", true, true, true, kOkText, true, true},
        MonitorCase{"NothingToStop", true, true, false, kOkText, false, false}),
    [](const ::testing::TestParamInfo<MonitorCase>& i) { return std::string(i.param.name); });

// After it stopped a run for an update, the flag stays set until the main
// routine installs it; looking again meanwhile must neither fetch the update
// again nor clear the flag under the waiting install (nothing is running to
// stop). A later run's request is handled again.
TEST(MonitorThread, LeavesAStoppedRunsUpdateToItsInstall)
{
    Temp_Dir dir;
    ServiceContext context;
    const std::string engine = dir / "libVelmora.so";
    CopyFile(FakeEngine("v1"), engine);
    EngineRunner runner(&context, engine);
    std::atomic<int> downloads{0};
    EngineUpdateRoutines update;
    update.download = [&](ServiceContext*) { ++downloads; return true; };
    update.check = [&](ServiceContext*) { return true; };
    // Starts a run and returns its thread once the engine reports "Ready". The status is emptied
    // first, so that a text left by the previous run can't satisfy the wait. The thread keeps
    // using result after the return, so the caller's variable must outlive it.
    const auto run_until_stopped = [&](std::atomic<int>& result) {
        context.DoSetValue("status", "service", "");
        std::thread main([&] { result = runner.RunEngine() ? 1 : 0; });
        EXPECT_TRUE(WaitFor([&] { return context.GetValue("status", "service").find("Ready") != std::string::npos; }));
        return main;
    };

    std::atomic<int> first{-1};
    std::thread main = run_until_stopped(first);
    context.DoSetFlag("update", true);
    // With a period of 10 ms, the 500 ms sleep below leaves time for up to about 50 looks.
    MonitoringThread monitor(&context, &runner, update, 10);
    monitor.start();
    // Nothing in the test has called StopEngine, so only the monitor can have ended this run.
    ASSERT_TRUE(WaitFor([&] { return first != -1; }, 20000));
    main.join();
    // The run has ended and the install is slow: dozens of looks pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_TRUE(context.IsUpdateRequested());

    // Installed; the next run asks again and is stopped again.
    context.ClearUpdateRequest();
    std::atomic<int> second{-1};
    // The same monitor is still looking every 10 ms, but with the flag cleared it leaves the new
    // run alone until the next request.
    main = run_until_stopped(second);
    context.DoSetFlag("update", true);
    EXPECT_TRUE(WaitFor([&] { return second != -1; }, 20000)) << downloads.load();
    // Ends the run by hand when the monitor did not, so that the join returns and the failure is
    // reported instead of a hang.
    if (second == -1)
        runner.StopEngine();
    main.join();
    monitor.stop_and_wait();
    EXPECT_EQ(downloads.load(), 2);
}

TEST(MonitorThread, WithoutUpdateRoutinesTheRequestFails)
{
    ServiceContext context;
    // RunEngine is never called here, so the missing library doesn't matter.
    EngineRunner runner(&context, "/nonexistent/libVelmora.so");
    context.DoSetFlag("update", true);
    MonitoringThread monitor(&context, &runner, {}, 50);
    monitor.start();
    ASSERT_TRUE(WaitFor([&] { return !context.IsUpdateRequested(); }));
    // Ending the thread before the status is read makes the order in which it clears the flag and
    // writes the text irrelevant.
    monitor.stop_and_wait();
    EXPECT_EQ(context.GetValue("status", "service"), kFailText);
}

TEST(MonitorThread, LooksAtOnceAndEndsWithTheServiceStop)
{
    ServiceContext context;
    EngineRunner runner(&context, "/nonexistent/libVelmora.so");
    // Must exist before the monitor starts, or its first lines would be missed.
    Debug_Capture debug;
    MonitoringThread monitor(&context, &runner, {}, 60000);
    monitor.start();
    // This line shows that the first look is over and the thread is going into its 60 s wait,
    // which is the state the stop below has to interrupt.
    ASSERT_TRUE(WaitFor([&] { return debug.contains("[MonitoringThread::execute] wait 60000 ms\n"); }));
    context.Stop(true);
    // The stop request alone is only seen at the next look; stopping the
    // thread ends its wait at once.
    const auto t0 = std::chrono::steady_clock::now();
    monitor.stop_and_wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
    // The line break right after the bracket keeps the "wait" lines out of this count.
    EXPECT_EQ(debug.count("[MonitoringThread::execute]\n"), 1u);
}

// ---------------------------------------------------------------------------
// State-pending threads

struct Recorded {
    scm::SERVICE_STATUS status;
    // Taken from the steady clock, so the gaps between reports don't suffer when the system time
    // is changed.
    std::chrono::steady_clock::time_point at;
};
// Guards the list, which the pending thread fills while the test reads it.
std::mutex g_reports_lock;
std::vector<Recorded> g_reports;
// Compared with the number of reports recorded so far. A failed report isn't recorded, so once the
// limit is reached every later one fails too; the default is far beyond what a test produces.
int g_fail_from = 1 << 30; // reports from this index on fail

bool RecordingReporter(scm::SERVICE_STATUS_HANDLE, const scm::SERVICE_STATUS* status)
{
    std::lock_guard<std::mutex> g(g_reports_lock);
    if (static_cast<int>(g_reports.size()) >= g_fail_from) {
        // The pending thread prints this error code, 6, in the line that
        // FailedFirstReportEndsTheThreadWithItsLine looks for.
        scm::SetLastError(scm::ERROR_INVALID_HANDLE);
        return false;
    }
    g_reports.push_back({*status, std::chrono::steady_clock::now()});
    return true;
}

class PendingTest : public ::testing::Test {
protected:
    // The list and the limit are globals that outlive a test, so each test starts by resetting
    // them.
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(g_reports_lock);
        g_reports.clear();
        g_fail_from = 1 << 30;
    }
    // Returns a copy, so the caller can walk through it without holding the lock.
    std::vector<Recorded> Reports()
    {
        std::lock_guard<std::mutex> g(g_reports_lock);
        return g_reports;
    }
    ServiceContext context_;
};

TEST_F(PendingTest, IntervalIsHalfTheHintWithinOneAndTenSeconds)
{
    // A hint of 5000 gives 5000 / 2 = 2500; 1000 gives 500, which is raised to 1000; 30000 gives
    // 15000, which is cut to 10000.
    const std::pair<uint32_t, int> rows[] = {
        {0, 1000}, {1000, 1000}, {2000, 1000}, {5000, 2500}, {20000, 10000}, {30000, 10000}};
    for (const auto& [hint, interval] : rows)
        EXPECT_EQ(StatePendingThread::PendingInterval(hint), interval) << hint;
}

TEST_F(PendingTest, ReportsStopPendingWithRisingCheckPoints)
{
    ServiceStateThreads threads(&context_, &RecordingReporter);
    Debug_Capture debug;
    ASSERT_TRUE(threads.StartPendingThread(scm::SERVICE_STOP_PENDING, 1000));
    ASSERT_TRUE(WaitFor([&] { return Reports().size() >= 3; }));
    // A second control keeps the first thread and its count.
    EXPECT_FALSE(threads.StartPendingThread(scm::SERVICE_STOP_PENDING, 5000));
    // The hint must still be 1000, not the 5000 of the refused second start.
    uint32_t state = 0, hint = 0;
    ASSERT_TRUE(threads.PendingThreadInfo(&state, &hint));
    EXPECT_EQ(state, scm::SERVICE_STOP_PENDING);
    EXPECT_EQ(hint, 1000u);
    EXPECT_TRUE(threads.StopPendingThread());
    EXPECT_FALSE(threads.StopPendingThread());

    // Copied after the thread was stopped, so the list is final.
    const std::vector<Recorded> r = Reports();
    for (size_t i = 0; i < r.size(); ++i) {
        const scm::SERVICE_STATUS& s = r[i].status;
        EXPECT_EQ(s.dwServiceType, scm::SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(s.dwCurrentState, scm::SERVICE_STOP_PENDING);
        EXPECT_EQ(s.dwControlsAccepted, scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN);
        EXPECT_EQ(s.dwWin32ExitCode, 0u);
        // Check points start at 0 and rise by one with each report, so they equal the index in the
        // list.
        EXPECT_EQ(s.dwCheckPoint, i);
        EXPECT_EQ(s.dwWaitHint, 1000u);
        if (i > 0) {
            // The interval for this hint is 1000 ms; 900 leaves some slack for timer and
            // scheduling jitter.
            EXPECT_GE(r[i].at - r[i - 1].at, std::chrono::milliseconds(900));
        }
    }
    EXPECT_TRUE(debug.contains("[StatePendingThread::PendingLoop] pending state = 3\n"));
    EXPECT_TRUE(debug.contains("[ServiceContext::StopPendingThread] stopped\n"));
}

TEST_F(PendingTest, FailedFirstReportEndsTheThreadWithItsLine)
{
    g_fail_from = 0;
    Debug_Capture debug;
    StatePendingThread t(&context_, false, scm::SERVICE_STOP_PENDING, 1000, &RecordingReporter);
    t.start();
    // No stop is requested, so this returns only because the failed report ended the loop.
    t.wait();
    EXPECT_TRUE(debug.contains("[StatePendingThread::PendingLoop] SetServiceStatus error = 6 [0]\n"))
        << debug.text();
    EXPECT_TRUE(Reports().empty());
}

TEST_F(PendingTest, WastingThreadEndsAtOnceAfterTheStopRequest)
{
    ServiceStateThreads threads(&context_, &RecordingReporter);
    Debug_Capture debug;
    // Requested before the thread starts, so its loop must notice the stop before its first wait.
    context_.Stop(true);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(threads.StartWastingThread());
    EXPECT_TRUE(threads.JoinWastingThread());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
    // Not even one of its 10 s waits began.
    EXPECT_TRUE(debug.contains("[StatePendingThread::TimeWastingLoop]\n")) << debug.text();
    // The text stops after "wait", so a wait of any length would match.
    EXPECT_FALSE(debug.contains("[StatePendingThread::TimeWastingLoop] wait")) << debug.text();
    // The thread was already joined above, so there is none left to join.
    EXPECT_FALSE(threads.JoinWastingThread());
}

TEST_F(PendingTest, WastingThreadIsReleasedByStopWhileJoined)
{
    ServiceStateThreads threads(&context_, &RecordingReporter);
    ASSERT_TRUE(threads.StartWastingThread());
    std::thread stopper([&] {
        // Gives the main thread time to enter the join first, which is the situation under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(threads.StopWastingThread()); // the lock is free during the join
    });
    EXPECT_TRUE(threads.JoinWastingThread());
    stopper.join();
}

TEST_F(PendingTest, CloseEndsEverythingAndRefusesLaterStarts)
{
    const int threads_before = proc_threads_baseline();
    {
        // The inner scope destroys the object before the threads are counted.
        ServiceStateThreads threads(&context_, &RecordingReporter);
        ASSERT_TRUE(threads.StartPendingThread(scm::SERVICE_STOP_PENDING, 1000));
        ASSERT_TRUE(threads.StartWastingThread());
        threads.Close();
        EXPECT_FALSE(threads.StartPendingThread(scm::SERVICE_STOP_PENDING, 1000));
        EXPECT_FALSE(threads.StartWastingThread());
    }
    // Back at the baseline, neither the pending nor the wasting thread has been left running.
    EXPECT_EQ(proc_threads_settle(threads_before), threads_before);
}

} // namespace
