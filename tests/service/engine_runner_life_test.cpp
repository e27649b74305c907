// The engine runner in process, with the fake engines copied under the
// engine's name into a private folder: each outcome of a run, the order of
// the entry points, the unload (RTLD_NOLOAD), a replaced engine file, a stop
// that arrives during InitEngineEx, an exception from an entry point while
// an engine thread still calls the host, and the update installation.
#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/engine_runner.h"
#include "service/service_context.h"
#include "support/debug_capture.h"
#include "support/proc_counts.h"
#include "sorvald_test_util.h"

namespace {

using namespace sorvald_test;

const auto* const g_runner_env = service_runtime_env();

class EngineRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_ = dir_ / "libVelmora.so";
        journal_ = dir_ / "journal";
        ::setenv("FAKE_ENGINE_JOURNAL", journal_.c_str(), 1);
        ::unsetenv("FAKE_ENGINE_STOP_DELAY_MS");
        ::unsetenv("FAKE_ENGINE_INIT_DELAY_MS");
        ::unsetenv("FAKE_ENGINE_REQUEST_UPDATE");
        ::unsetenv("FAKE_ENGINE_INIT_GATE");
    }
    void TearDown() override { ::unsetenv("FAKE_ENGINE_JOURNAL"); }

    void Install(const std::string& variant) { CopyFile(FakeEngine(variant), engine_); }
    std::vector<std::string> Journal() { return Lines(Slurp(journal_)); }
    bool EngineStillMapped()
    {
        void* h = ::dlopen(engine_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h)
            ::dlclose(h);
        return h != nullptr;
    }

    Temp_Dir dir_;
    std::string engine_;
    std::string journal_;
    ServiceContext context_;
};

// Runs the engine on a thread and stops it once it published its status.
bool RunAndStop(EngineRunner& runner, ServiceContext& context)
{
    context.DoSetValue("status", "service", "");
    std::atomic<int> result{-1};
    std::thread main([&] { result = runner.RunEngine() ? 1 : 0; });
    const bool running = WaitFor([&] {
        return context.GetValue("status", "service").rfind("Data Archive Status: Ready", 0) == 0;
    });
    EXPECT_TRUE(running);
    // Initialised before it publishes, so the stop is taken.
    EXPECT_TRUE(runner.StopEngine());
    if (!WaitFor([&] { return result != -1; }, 10000))
        ADD_FAILURE() << "the run did not end";
    main.join();
    return result == 1;
}

TEST_F(EngineRunnerTest, OutcomesOfOneRun)
{
    struct Case {
        const char* variant;
        bool result;
        std::vector<std::string> journal;
        std::string failure;
    };
    const Case cases[] = {
        {"returns", true, {"returns init verbose=0 crypto=0 force=0", "returns run", "returns done"}, ""},
        {"initfail", false, {"initfail init verbose=0 crypto=0 force=0", "initfail done"}, "the engine's InitEngineEx failed"},
        // Without RunEngineEx nothing but DoneEngineEx is called.
        {"norun", false, {"norun done"}, "the engine library " + engine_ + " exports no RunEngineEx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        ::unlink(journal_.c_str());
        Install(c.variant);
        context_.DoSetValue("status", "db", "left over");
        EngineRunner runner(&context_, engine_);
        Debug_Capture debug;
        EXPECT_EQ(runner.RunEngine(), c.result);
        EXPECT_EQ(Journal(), c.journal);
        EXPECT_EQ(runner.LastFailure(), c.failure);
        EXPECT_EQ(context_.GetValue("status", "db"), "");
        // A run that could not start its engine says so in the status.
        if (!c.result) {
            EXPECT_EQ(context_.GetValue("status", "service"), std::string(kEngineNotStartedStatus) + c.failure);
        }
        EXPECT_FALSE(EngineStillMapped());
        // The closing lines, in their order (the misspelling is the
        // system's own).
        const std::string text = debug.text();
        const char* order[] = {"[ViviZuruvodMainRunEngine] destroy vuro server\n",
                               "[ViviZuruvodMainRunEngine] vuro server destoyed\n",
                               "[ViviZuruvodMainRunEngine] engine done\n",
                               "[ViviZuruvodMainRunEngine] free engine\n",
                               "[ViviZuruvodMainRunEngine] engine freed\n"};
        size_t at = 0;
        for (const char* line : order) {
            const size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line;
            at = found == std::string::npos ? at : found;
        }
    }
}

TEST_F(EngineRunnerTest, MissingLibraryFailsWithoutCallingAnything)
{
    EngineRunner runner(&context_, engine_);
    EXPECT_FALSE(runner.RunEngine());
    EXPECT_NE(runner.LastFailure().find("is missing"), std::string::npos) << runner.LastFailure();
    EXPECT_TRUE(Journal().empty());
}

TEST_F(EngineRunnerTest, StoppedRunUnloadsAndReplacedFileIsPickedUp)
{
    const int fds = proc_open_fds();
    const int threads = proc_threads_baseline();
    Install("v1");
    EngineRunner runner(&context_, engine_);
    EXPECT_TRUE(RunAndStop(runner, context_));
    EXPECT_EQ(context_.GetValue("status", "service"), "Data Archive Status: Ready (fake v1)");
    EXPECT_FALSE(EngineStillMapped());

    // The new file under the old name is what the next run loads.
    Install("v2");
    EXPECT_TRUE(RunAndStop(runner, context_));
    EXPECT_EQ(context_.GetValue("status", "service"), "Data Archive Status: Ready (fake v2)");
    EXPECT_FALSE(EngineStillMapped());
    EXPECT_EQ(Journal(), (std::vector<std::string>{"v1 init verbose=0 crypto=0 force=0", "v1 run", "v1 stop", "v1 run returns", "v1 done", "v2 init verbose=0 crypto=0 force=0", "v2 run", "v2 stop", "v2 run returns", "v2 done"}));
    EXPECT_EQ(proc_threads_settle(threads), threads);
    EXPECT_EQ(proc_open_fds(), fds) << ::testing::PrintToString(proc_fd_targets());
}

TEST_F(EngineRunnerTest, StopIsRefusedOutsideTheInitialisedEngine)
{
    EngineRunner runner(&context_, engine_);
    EXPECT_FALSE(runner.StopEngine());
    Install("returns");
    EXPECT_TRUE(runner.RunEngine());
    EXPECT_FALSE(runner.StopEngine());
    for (const std::string& line : Journal())
        EXPECT_EQ(line.find("stop"), std::string::npos) << line;
}

// The service's stop arrives while InitEngineEx runs: the control handler
// finds nothing to stop, so the runner must pass the stop on itself, or
// RunEngineEx would run unstopped.
TEST_F(EngineRunnerTest, StopDuringInitIsNotLost)
{
    Install("v1");
    const std::string gate = dir_ / "init-gate";
    ::setenv("FAKE_ENGINE_INIT_GATE", gate.c_str(), 1);
    EngineRunner runner(&context_, engine_);
    std::atomic<int> result{-1};
    std::thread main([&] { result = runner.RunEngine() ? 1 : 0; });
    // The stop arrives while InitEngineEx is held at its gate.
    const bool entered = WaitFor([&] { return std::filesystem::exists(gate + ".entered"); }, 60000);
    context_.Stop(true);
    EXPECT_FALSE(runner.StopEngine()); // still initialising
    std::ofstream(gate).put('1');
    ::unsetenv("FAKE_ENGINE_INIT_GATE");
    ASSERT_TRUE(entered) << "InitEngineEx was never called";
    ASSERT_TRUE(WaitFor([&] { return result != -1; }, 10000)) << "RunEngineEx was never stopped";
    main.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"v1 init verbose=0 crypto=0 force=0", "v1 stop", "v1 run", "v1 run returns", "v1 done"}));
    // Once stopped, no further run is even loaded.
    EXPECT_FALSE(runner.RunEngine());
    EXPECT_EQ(Journal().size(), 5u);
}

// An exception from any entry point, with or without an engine thread that
// still calls the host: the engine is stopped (its thread joined) before
// DoneEngineEx, which is called once, and the unload; what reaches the
// caller is an exception of this program.
TEST_F(EngineRunnerTest, ExceptionFromAnEntryPointStopsTheEngineBeforeUnloading)
{
    struct Case {
        const char* variant;
        const char* text;
        std::vector<std::string> journal;
        bool worker;
    };
    const std::string init = " init verbose=0 crypto=0 force=0";
    for (const Case& c : {Case{"throws", "boom 42", {"throws" + init, "throws run", "throws stop", "throws worker joined", "throws done"}, true},
                          Case{"initthrows", "init boom 7", {"initthrows" + init, "initthrows stop", "initthrows worker joined", "initthrows done"}, true},
                          Case{"donethrows", "done boom 9", {"donethrows" + init, "donethrows run", "donethrows done"}, false}}) {
        SCOPED_TRACE(c.variant);
        Install(c.variant);
        ::unlink(journal_.c_str());
        context_.DoSetValue("fake", "tick", "");
        EngineRunner runner(&context_, engine_);
        std::string text;
        try {
            runner.RunEngine();
            ADD_FAILURE() << "no exception";
        } catch (const VIZ_Exception& e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.text);
        EXPECT_FALSE(EngineStillMapped());
        EXPECT_EQ(Journal(), c.journal);
        EXPECT_EQ(context_.GetValue("fake", "tick") != "", c.worker);
        EXPECT_NE(runner.LastFailure().find(c.text), std::string::npos) << runner.LastFailure();
        EXPECT_FALSE(runner.StopEngine());
    }
}

// A download that did not pass the update check is never installed: the
// install says so, the engine stays and the next run is the old one.
TEST_F(EngineRunnerTest, InstallUpdateRefusesAnUncheckedDownload)
{
    Install("v1");
    context_.DoSetValue("engine", "filename", engine_);
    EngineRunner runner(&context_, engine_);
    CopyFile(FakeEngine("v2"), engine_ + ".downloaded");
    EXPECT_FALSE(runner.InstallUpdate());
    EXPECT_NE(context_.GetValue("status", "update").find("no checked update"), std::string::npos)
        << context_.GetValue("status", "update");
    EXPECT_EQ(Slurp(engine_), Slurp(FakeEngine("v1")));
    EXPECT_EQ(::access((engine_ + ".backup").c_str(), F_OK), -1);
    EXPECT_EQ(::access((engine_ + ".downloaded").c_str(), F_OK), -1);
    EXPECT_TRUE(RunAndStop(runner, context_));
    EXPECT_EQ(context_.GetValue("status", "service"), "Data Archive Status: Ready (fake v1)");
}

} // namespace
