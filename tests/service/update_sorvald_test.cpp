// The engine update through the whole program: Sorvald in console mode runs
// fake engine v1, which asks for an update; the monitoring thread fetches a
// signed v2 from python's http.server, checks it and stops the run; the
// main routine swaps it in and the next run is v2. A tampered download
// leaves v1 running.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service/engine_update.h"
#include "support/loopback.h"
#include "support/test_paths.h"
#include "sorvald_test_util.h"

namespace {

using namespace sorvald_test;

const auto* const g_update_env = service_runtime_env();

const char kCantInstall[] =
    "Data Archive Status: Can't install update from QV, please install the version from QV manually.";

int RunTool(const std::vector<std::string>& argv)
{
    Temp_Dir d;
    std::string out;
    return RunToEnd(argv, {}, d, &out);
}

class SorvaldUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir((dir_ / "bin").c_str(), 0755);
        ::mkdir((dir_ / "www").c_str(), 0755);
        program_ = dir_ / "bin/Sorvald";
        CopyFile(test_paths::built("Sorvald"), program_);
        CopyFile(FakeEngine("v1"), dir_ / "bin/libVelmora.so");
        v1_ = Slurp(dir_ / "bin/libVelmora.so");
        ASSERT_EQ(RunTool({test_paths::python(), test_paths::source("tests/peers/sign_update.py"), "keygen", dir_ / "keys"}), 0);
        ::setenv("SORVALD_KEY_DIR", (dir_ / "keys").c_str(), 1);
        port_ = FreePort(status_address_);
        env_ = {{"VIZ_DEBUG_OUTPUT", dir_ / "debug.log"},
                {"SORVALD_KEY_DIR", dir_ / "keys"},
                {"SORVALD_SERVICE_ADDRESS", address_text(status_address_)},
                {"SORVALD_MONITOR_PERIOD_MS", "300"},
                {"SORVALD_RETRY_MS", "300"},
                {"SORVALD_SETTLE_MS", "1000"},
                {"FAKE_ENGINE_JOURNAL", dir_ / "journal"},
                {"FAKE_ENGINE_REQUEST_UPDATE", "1"}};
    }
    void TearDown() override
    {
        if (traced_)
            EndTraced();
        sorvald_.reset();
        http_.reset();
        ::unsetenv("SORVALD_KEY_DIR");
    }

    // Serves the library, signed, from python's http.server on the
    // master's address (its own per test: the port is the fixed 8080).
    void Serve(const std::string& master, const std::string& library, bool tamper)
    {
        const std::string served = dir_ / "www/libVelmora.so";
        ASSERT_EQ(RunTool({test_paths::python(), test_paths::source("tests/peers/sign_update.py"), "sign", dir_ / "keys/update-test.key", library, served}),
                  0);
        if (tamper) {
            std::string s = Slurp(served);
            s[100] ^= 0x10;
            std::ofstream(served, std::ios::binary | std::ios::trunc) << s;
        }
        served_ = Slurp(served);
        StartHttp(master);
    }
    // python's http.server on the master's address, serving www/.
    void StartHttp(const std::string& master)
    {
        master_ = master;
        ViviZuruvodSettings s;
        s.service_port = std::to_string(port_);
        s.master_qv_url = master_;
        ASSERT_TRUE(s.Save(dir_ / "bin/config.bini", kSettingsContainerName));
        http_ = std::make_unique<Child>(std::vector<std::string>{test_paths::python(), "-m", "http.server", "8080", "--bind",
                                                                 master_, "--directory", dir_ / "www"},
                                        std::map<std::string, std::string>{}, dir_ / "http.out",
                                        dir_ / "http.err");
        // An interpreter's start takes many seconds on a loaded machine.
        ASSERT_TRUE(WaitFor([&] { return CanConnect() || http_->Wait(0) != -1; }, 120000))
            << "http.server did not start";
        ASSERT_EQ(http_->Wait(0), -1) << "another server holds " << master_ << ":8080";
    }
    bool CanConnect()
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(8080);
        ::inet_pton(AF_INET, master_.c_str(), &sa.sin_addr);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return up;
    }
    // Sorvald -debug, run from the run folder (a crash dump lands there),
    // behind `wrap` (a tracer and its options) when given.
    void Start(const std::vector<std::string>& wrap = {})
    {
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path()};
        argv.insert(argv.end(), wrap.begin(), wrap.end());
        argv.insert(argv.end(), {program_, "-debug"});
        traced_ = !wrap.empty();
        sorvald_ = std::make_unique<Child>(argv, env_, dir_ / "console.out", dir_ / "console.err");
    }
    // A tracer that is killed lets its program go on: the program is ended
    // first, and the tracer with it.
    bool EndTraced()
    {
        const std::string children = Slurp("/proc/" + std::to_string(sorvald_->pid()) + "/task/" +
                                           std::to_string(sorvald_->pid()) + "/children");
        if (!children.empty())
            ::kill(pid_t(std::stol(children)), SIGKILL);
        traced_ = false;
        return !children.empty() && sorvald_->Wait(30000) != -1;
    }
    size_t Count(const std::string& text)
    {
        const std::string debug = Debug();
        size_t n = 0;
        for (size_t at = debug.find(text); at != std::string::npos; at = debug.find(text, at + 1))
            ++n;
        return n;
    }
    size_t JournalCount(const std::string& line)
    {
        size_t n = 0;
        for (const std::string& l : Journal())
            n += l == line;
        return n;
    }
    bool Exists(const std::string& relative)
    {
        struct stat st;
        return ::lstat((dir_ / relative).c_str(), &st) == 0;
    }
    std::string Debug() { return Slurp(dir_ / "debug.log"); }
    // Engine v1 alone, as after a fresh installation, for the next row of
    // a table; the master's server is ended (Serve starts one anew).
    void BackToV1()
    {
        http_.reset();
        CopyFile(FakeEngine("v1"), dir_ / "bin/libVelmora.so");
        for (const char* name : {"bin/libVelmora.so.backup", "bin/libVelmora.so.firstrun", "journal", "debug.log"})
            ::unlink((dir_ / name).c_str());
    }
    // The processes that threads of the process started.
    static std::vector<pid_t> ChildrenOf(pid_t pid)
    {
        std::vector<pid_t> found;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = ::opendir(tasks.c_str());
        for (dirent* e = d ? ::readdir(d) : nullptr; e; e = ::readdir(d)) {
            std::istringstream in(Slurp(tasks + "/" + e->d_name + "/children"));
            for (pid_t c; in >> c;)
                found.push_back(c);
        }
        if (d)
            ::closedir(d);
        return found;
    }
    // Gone, or ended and not reaped yet.
    static bool Ended(pid_t pid)
    {
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    }
    std::vector<std::string> Journal() { return Lines(Slurp(dir_ / "journal")); }
    bool JournalHas(const std::string& line)
    {
        for (const std::string& l : Journal())
            if (l == line)
                return true;
        return false;
    }

    // 127.B.0.78, B from the process id: the free port found there is let
    // go until the service binds it.
    const uint32_t status_address_ = fixed_port_address(0, 0, 78);

    Temp_Dir dir_;
    std::string program_, v1_, served_, master_;
    uint16_t port_ = 0;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Child> http_;
    std::unique_ptr<Child> sorvald_;
    bool traced_ = false;
};

TEST_F(SorvaldUpdate, MonitoringThreadFetchesChecksAndTheNextRunIsV2)
{
    Serve(address_text(fixed_port_address(8080, 0, 77)), FakeEngine("v2"), false);
    Start();
    ASSERT_TRUE(WaitFor([&] { return JournalHas("v2 run"); }, 120000)) << Debug();
    EXPECT_TRUE(JournalHas("v1 run"));
    const std::string debug = Debug();
    EXPECT_NE(debug.find("[ViviZuruvodUpdate::DownloadUpdate] update found\n"), std::string::npos);
    EXPECT_NE(debug.find("[MonitoringThread::execute] stopped engine.\n"), std::string::npos) << debug;
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == served_);
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so.backup") == v1_);
    // v2 asks again and gets the same bytes: refused, not installed again,
    // and v2 keeps running.
    ASSERT_TRUE(WaitFor([&] { return Debug().find("not installed again") != std::string::npos; }, 120000))
        << Debug();
    EXPECT_TRUE(WaitFor([&] { return CurrentStatus(status_address_, port_) == kCantInstall; }, 10000));
    size_t v2_runs = 0;
    for (const std::string& l : Journal())
        v2_runs += l == "v2 run";
    EXPECT_EQ(v2_runs, 1u);
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

TEST_F(SorvaldUpdate, TamperedDownloadLeavesV1Running)
{
    Serve(address_text(fixed_port_address(8080, 0, 79)), FakeEngine("v2"), true);
    Start();
    ASSERT_TRUE(WaitFor([&] { return CurrentStatus(status_address_, port_) == kCantInstall; }, 120000))
        << Debug();
    const std::string debug = Debug();
    EXPECT_NE(debug.find("bad signature, deleted"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("[MonitoringThread::execute] stopped engine."), std::string::npos);
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == v1_);
    struct stat st;
    EXPECT_NE(::stat((dir_ / "bin/libVelmora.so.backup").c_str(), &st), 0);
    EXPECT_NE(::stat((dir_ / "bin/libVelmora.so.downloaded").c_str(), &st), 0);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"v1 init verbose=0 crypto=0 force=0", "v1 run"}));
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

// A download twice the largest engine: refused while it arrives, nothing of
// it stays, v1 runs on, and Sorvald never holds the download in memory.
TEST_F(SorvaldUpdate, OversizedDownloadIsRefusedWithBoundedMemory)
{
    const uint64_t size = 2 * kMaxEngineBytes;
    const int fd = ::open((dir_ / "www/libVelmora.so").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0); // sparse: nothing on disk
    ::close(fd);
    StartHttp(address_text(fixed_port_address(8080, 0, 80)));
    // Under AddressSanitizer freed buffers stay resident in its quarantine,
    // as many as the download took turns: kept small, so that the peak
    // measures what Sorvald holds, however the download was read.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=1";
    Start();
    ASSERT_TRUE(WaitFor([&] { return CurrentStatus(status_address_, port_) == kCantInstall; }, 120000))
        << Debug();
    EXPECT_NE(Debug().find("the download is larger than 67108864 bytes\n"), std::string::npos) << Debug();
    // Peak resident memory of the whole run, well below what was served.
    const std::string status = Slurp("/proc/" + std::to_string(sorvald_->pid()) + "/status");
    const size_t at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    const uint64_t peak_kib = std::stoull(status.substr(at + 6));
    EXPECT_LT(peak_kib * 1024, kMaxEngineBytes) << status;
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == v1_);
    struct stat st;
    EXPECT_NE(::stat((dir_ / "bin/libVelmora.so.downloaded").c_str(), &st), 0);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"v1 init verbose=0 crypto=0 force=0", "v1 run"}));
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

// A signed engine that passes the check but crashes in its first run: the
// next start puts the backup back, says why, and the same download is not
// installed again.
TEST_F(SorvaldUpdate, EngineThatCrashesInItsFirstRunIsReplacedByTheBackupAtTheNextStart)
{
    Serve(address_text(fixed_port_address(8080, 0, 81)), FakeEngine("runcrash"), false);
    Start();
    ASSERT_NE(sorvald_->Wait(120000), -1) << "the new engine should have crashed Sorvald\n"
                                          << Debug();
    ASSERT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == served_);
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so.backup") == v1_);
    EXPECT_EQ(JournalCount("runcrash run"), 1u);

    Start();
    ASSERT_TRUE(WaitFor([&] { return JournalCount("v1 run") == 2; }, 120000)) << Debug();
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == v1_);
    EXPECT_NE(Debug().find("[InstallUpdate] the engine installed by the update crashed in its first run; the "
                           "previous engine"),
              std::string::npos)
        << Debug();
    EXPECT_NE(ControlValue(status_address_, port_, "status", "update").find("crashed in its first run"),
              std::string::npos);
    // v1 asks again and the master still serves the crashing engine.
    ASSERT_TRUE(WaitFor([&] { return Debug().find("not installed again") != std::string::npos; }, 120000)) << Debug();
    EXPECT_TRUE(WaitFor([&] { return CurrentStatus(status_address_, port_) == kCantInstall; }, 10000));
    EXPECT_EQ(JournalCount("runcrash run"), 1u);
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == v1_);
    EXPECT_FALSE(Exists("bin/libVelmora.so.downloaded"));
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

// A signed engine that runs but never reports Ready: given up after the
// start time-out, the backup runs again at once, and the same download is
// not installed again.
TEST_F(SorvaldUpdate, EngineThatNeverReportsReadyIsGivenUpForTheBackup)
{
    Serve(address_text(fixed_port_address(8080, 0, 84)), FakeEngine("noready"), false);
    env_["SORVALD_START_TIMEOUT_MS"] = "1500";
    Start();
    ASSERT_TRUE(WaitFor([&] { return JournalCount("noready run") == 1 && JournalCount("v1 run") == 2; }, 120000))
        << Debug();
    EXPECT_NE(Debug().find("the engine installed by the update did not complete its start within 1500 ms; "
                           "the previous engine"),
              std::string::npos)
        << Debug();
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == v1_);
    ASSERT_TRUE(WaitFor([&] { return Debug().find("not installed again") != std::string::npos; }, 120000)) << Debug();
    EXPECT_NE(ControlValue(status_address_, port_, "status", "update").find("not installed again"), std::string::npos);
    EXPECT_EQ(JournalCount("noready run"), 1u);
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

// Sorvald killed while a download hangs in its trial: the trial ends with
// it and holds nothing of it, so the next start gets its status port.
TEST_F(SorvaldUpdate, KillDuringAHangingTrialLeavesTheStatusPortFree)
{
    Serve(address_text(fixed_port_address(8080, 0, 85)), test_paths::built("update_fake_ctorhang"), false);
    Start();
    auto kill_with_trial = [&] {
        const std::vector<pid_t> trial = ChildrenOf(sorvald_->pid());
        EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
        for (const pid_t child : trial) {
            EXPECT_TRUE(WaitFor([&] { return Ended(child); }, 60000)) << "trial " << child << " outlived Sorvald";
            ::kill(child, SIGKILL);
        }
        return trial.size();
    };
    ASSERT_TRUE(WaitFor([&] { return !ChildrenOf(sorvald_->pid()).empty(); }, 120000)) << Debug();
    ASSERT_EQ(kill_with_trial(), 1u);

    Start();
    ASSERT_TRUE(WaitFor([&] { return JournalCount("v1 run") == 2; }, 120000)) << Debug();
    EXPECT_TRUE(WaitFor([&] { return !CurrentStatus(status_address_, port_).empty(); }, 60000))
        << Slurp(dir_ / "console.err");
    EXPECT_EQ(Slurp(dir_ / "console.err").find("cannot listen"), std::string::npos) << Slurp(dir_ / "console.err");
    kill_with_trial();
}

// A good engine that signals its start while its status reads a problem
// with what it archives to, or a progress that stands in for Ready (another
// archiver rebuilds the shared index): kept past the start time-out.
TEST_F(SorvaldUpdate, EngineThatStartsWhateverItsStatusReadsIsKept)
{
    const std::vector<std::string> statuses = {
        "Data Archive Status: Error on the index: the ODBC source is unreachable",
        "Index rebuild waits: another archiver rebuilds /srv/qv/",
    };
    for (size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(statuses[i]);
        BackToV1();
        Serve(address_text(fixed_port_address(8080, 0, uint32_t(86 + 3 * i))), FakeEngine("v2"), false);
        env_["SORVALD_START_TIMEOUT_MS"] = "1500";
        env_["FAKE_ENGINE_STATUS"] = statuses[i];
        Start();
        ASSERT_TRUE(WaitFor([&] { return JournalHas("v2 run"); }, 120000)) << Debug();
        EXPECT_TRUE(WaitFor([&] { return !Exists("bin/libVelmora.so.firstrun"); }, 60000)) << Debug();
        // Well past the time-out, as the monitor (every 300 ms) sees it.
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        EXPECT_EQ(Debug().find("did not complete its start"), std::string::npos) << Debug();
        EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == served_);
        EXPECT_EQ(JournalCount("v2 run"), 1u);
        EXPECT_EQ(JournalCount("v1 run"), 1u);
        EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
    }
}

// A new engine that crashes within the settling time after its start
// signal runs the backup at the next start; one that crashes after it was
// kept stays.
TEST_F(SorvaldUpdate, EngineThatCrashesSoonAfterItsStartRunsTheBackupAtTheNextStart)
{
    struct Row {
        const char* name;
        const char* crash; // FAKE_ENGINE_CRASH_AFTER_START
        const char* settle_ms;
        bool backup;
    };
    const Row rows[] = {
        {"a moment after its start", "v2:300", "8000", true},
        {"just after the settling time", "v2:6000", "500", false},
    };
    uint32_t master = 97;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BackToV1();
        Serve(address_text(fixed_port_address(8080, 0, master++)), FakeEngine("v2"), false);
        env_["FAKE_ENGINE_REQUEST_UPDATE"] = "1";
        env_["FAKE_ENGINE_CRASH_AFTER_START"] = row.crash;
        env_["SORVALD_SETTLE_MS"] = row.settle_ms;
        Start();
        ASSERT_NE(sorvald_->Wait(120000), -1) << Debug();
        ASSERT_TRUE(JournalHas("v2 crashes")) << Debug();
        EXPECT_EQ(Exists("bin/libVelmora.so.firstrun"), row.backup) << Debug();

        env_["FAKE_ENGINE_REQUEST_UPDATE"] = "0";
        env_.erase("FAKE_ENGINE_CRASH_AFTER_START");
        Start();
        const char* runs = row.backup ? "v1 run" : "v2 run";
        ASSERT_TRUE(WaitFor([&] { return JournalCount(runs) == 2; }, 120000)) << Debug();
        EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == (row.backup ? v1_ : served_));
        if (row.backup) {
            EXPECT_NE(ControlValue(status_address_, port_, "status", "update").find("crashed in its first run"),
                      std::string::npos);
        }
        EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
    }
}

// A new engine that never signals its start and whose stop never returns:
// given up, its run does not end within the stop limit, so the process
// ends; the next start runs the backup and its status says what happened.
TEST_F(SorvaldUpdate, GivenUpEngineWhoseStopNeverReturnsEndsTheProcessForTheBackup)
{
    Serve(address_text(fixed_port_address(8080, 0, 99)), FakeEngine("noready"), false);
    env_["SORVALD_START_TIMEOUT_MS"] = "1500";
    env_["SORVALD_STOP_LIMIT_MS"] = "2000";
    env_["FAKE_ENGINE_STOP_HANGS"] = "noready";
    Start();
    ASSERT_NE(sorvald_->Wait(120000), -1) << Debug();
    EXPECT_EQ(sorvald_->Wait(0), 1);
    EXPECT_TRUE(JournalHas("noready stop"));
    EXPECT_NE(Slurp(dir_ / "console.err").find("did not end within 2000 ms of its stop, so the process ends"),
              std::string::npos)
        << Slurp(dir_ / "console.err");
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == v1_);

    env_["FAKE_ENGINE_REQUEST_UPDATE"] = "0";
    Start();
    ASSERT_TRUE(WaitFor([&] { return JournalCount("v1 run") == 2; }, 120000)) << Debug();
    const std::string update = ControlValue(status_address_, port_, "status", "update");
    EXPECT_NE(update.find("the engine installed by the update did not complete its start within 1500 ms; the "
                          "previous engine was put back in place at "),
              std::string::npos)
        << update;
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

// A good engine's first run cut short before it was confirmed: Sorvald
// killed before the engine signalled its start (a power cut), or stopped
// normally within the settling time. The next start begins the first run
// again instead of giving the engine up, and it is then kept.
TEST_F(SorvaldUpdate, InterruptedFirstRunIsBegunAgain)
{
    struct Row {
        const char* name;
        std::map<std::string, std::string> env;
        const char* before_the_end; // in the debug output
        int signal;
        int status;
    };
    const Row rows[] = {
        {"killed before its start signal", {{"FAKE_ENGINE_NO_START", "1"}}, "", SIGKILL, 128 + SIGKILL},
        {"stopped within its settling time", {{"SORVALD_SETTLE_MS", "600000"}}, "completed its start", SIGINT, 0},
    };
    uint32_t master = 87;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BackToV1();
        Serve(address_text(fixed_port_address(8080, 0, uint8_t(master))), FakeEngine("v2"), false);
        master = 100;
        env_["FAKE_ENGINE_REQUEST_UPDATE"] = "1";
        env_["SORVALD_SETTLE_MS"] = "1000";
        for (const auto& [name, value] : row.env)
            env_[name] = value;
        Start();
        ASSERT_TRUE(WaitFor([&] { return JournalHas("v2 run") && Debug().find(row.before_the_end) != std::string::npos; },
                            120000))
            << Debug();
        ::kill(sorvald_->pid(), row.signal);
        EXPECT_EQ(sorvald_->Wait(120000), row.status);
        ASSERT_TRUE(Exists("bin/libVelmora.so.firstrun"));

        for (const auto& [name, value] : row.env)
            env_.erase(name);
        env_["SORVALD_SETTLE_MS"] = "1000";
        env_["FAKE_ENGINE_REQUEST_UPDATE"] = "0";
        Start();
        ASSERT_TRUE(WaitFor([&] { return JournalCount("v2 run") == 2; }, 120000)) << Debug();
        EXPECT_TRUE(WaitFor([&] { return !Exists("bin/libVelmora.so.firstrun"); }, 60000)) << Debug();
        EXPECT_NE(Debug().find("was interrupted; it is begun again (2 of 3)"), std::string::npos) << Debug();
        EXPECT_EQ(Debug().find("the engine installed by the update"), std::string::npos) << Debug();
        EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == served_);
        EXPECT_EQ(JournalCount("v1 run"), 1u);
        EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
    }
}

// A new engine that passes the trial but hangs in its real InitEngineEx:
// given up at the start time-out like one that crashed, the process ends
// (it cannot be stopped there) and its next start runs the backup.
TEST_F(SorvaldUpdate, EngineStuckInItsRealStartEndsTheProcessForTheBackup)
{
    Serve(address_text(fixed_port_address(8080, 0, 88)), FakeEngine("v2"), false);
    env_["SORVALD_START_TIMEOUT_MS"] = "1500";
    env_["FAKE_ENGINE_SECOND_INIT_HANGS"] = "v2";
    Start();
    ASSERT_NE(sorvald_->Wait(120000), -1) << Debug();
    EXPECT_EQ(sorvald_->Wait(0), 1);
    EXPECT_TRUE(JournalHas("v2 init hangs"));
    EXPECT_NE(Debug().find("did not complete its start within 1500 ms; the previous engine"), std::string::npos)
        << Debug();
    EXPECT_NE(Slurp(dir_ / "console.err").find("cannot be stopped in its start, so the process ends"),
              std::string::npos)
        << Slurp(dir_ / "console.err");
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == v1_);

    env_["FAKE_ENGINE_REQUEST_UPDATE"] = "0";
    Start();
    EXPECT_TRUE(WaitFor([&] { return JournalCount("v1 run") == 2; }, 120000)) << Debug();
    // The process that rolled back is gone: the new one says what happened.
    EXPECT_NE(ControlValue(status_address_, port_, "status", "update")
                  .find("did not complete its start within 1500 ms; the previous engine was put back in place at 20"),
              std::string::npos)
        << ControlValue(status_address_, port_, "status", "update");
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

// A stop ends Sorvald within its limit while the engine hangs in its start
// (here before the start time-out) or a download hangs in its trial after
// closing what it inherited.
TEST_F(SorvaldUpdate, StopEndsSorvaldWhateverTheEngineDoes)
{
    struct Row {
        const char* name;
        std::string library;
        std::map<std::string, std::string> env;
        std::function<bool()> hanging;
        int exit_code;
    };
    const std::vector<Row> rows = {
        {"engine hangs in its real InitEngineEx",
         FakeEngine("v2"),
         {{"FAKE_ENGINE_SECOND_INIT_HANGS", "v2"}, {"SORVALD_STOP_LIMIT_MS", "2000"}},
         [&] { return JournalHas("v2 init hangs"); },
         1},
        {"download closes its descriptors and hangs in its trial",
         test_paths::built("update_fake_ctorclosehang"),
         {},
         [&] { return !ChildrenOf(sorvald_->pid()).empty(); },
         0},
    };
    uint8_t host = 89;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CopyFile(FakeEngine("v1"), dir_ / "bin/libVelmora.so");
        for (const char* f : {"bin/libVelmora.so.backup", "bin/libVelmora.so.firstrun", "journal", "journal.v2.init",
                              "debug.log", "console.err"})
            ::unlink((dir_ / f).c_str());
        http_.reset();
        Serve(address_text(fixed_port_address(8080, 0, host++)), row.library, false);
        const auto saved = env_;
        for (const auto& [k, v] : row.env)
            env_[k] = v;
        Start();
        env_ = saved;
        ASSERT_TRUE(WaitFor(row.hanging, 120000)) << Debug();
        const std::vector<pid_t> children = ChildrenOf(sorvald_->pid());
        const auto t0 = std::chrono::steady_clock::now();
        const int code = sorvald_->Stop(SIGINT, 120000, false);
        EXPECT_EQ(code, row.exit_code) << Debug();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(90));
        for (const pid_t child : children) {
            EXPECT_TRUE(WaitFor([&] { return Ended(child); }, 60000)) << "process " << child << " outlived Sorvald";
            ::kill(child, SIGKILL);
        }
        if (code == -1)
            sorvald_->Kill();
    }
}

// An engine whose runs return at once with the flag "update" set while no
// update can be had: the runs follow each other after growing pauses, not
// in a busy loop, and the status port answers.
TEST_F(SorvaldUpdate, EngineThatReturnsAtOnceAskingForAnUpdateDoesNotSpin)
{
    CopyFile(FakeEngine("returns"), dir_ / "bin/libVelmora.so");
    ViviZuruvodSettings s;
    s.service_port = std::to_string(port_);
    s.master_qv_url = address_text(fixed_port_address(8080, 0, 95)); // nothing listens there
    ASSERT_TRUE(s.Save(dir_ / "bin/config.bini", kSettingsContainerName));
    Start();
    ASSERT_TRUE(WaitFor([&] { return JournalCount("returns run") >= 1; }, 120000)) << Debug();
    EXPECT_TRUE(WaitFor([&] { return !CurrentStatus(status_address_, port_).empty(); }, 60000));
    const size_t before = JournalCount("returns run");
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    // Pauses from 300 ms doubling: a handful of runs in 4 s.
    EXPECT_LT(JournalCount("returns run") - before, 15u) << Debug();
    EXPECT_FALSE(CurrentStatus(status_address_, port_).empty());
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

// An engine the loader cannot unload: after the swap the same path would
// load it again, so the process ends instead of running it as the new one,
// and its next start runs the new engine.
TEST_F(SorvaldUpdate, EngineThatStaysLoadedEndsTheProcessAfterTheSwap)
{
    CopyFile(FakeEngine("v1unique"), dir_ / "bin/libVelmora.so");
    Serve(address_text(fixed_port_address(8080, 0, 96)), FakeEngine("v2"), false);
    Start();
    ASSERT_NE(sorvald_->Wait(120000), -1) << Debug();
    EXPECT_EQ(sorvald_->Wait(0), 1);
    EXPECT_NE(Slurp(dir_ / "console.err").find("stays loaded (the loader cannot unload it)"), std::string::npos)
        << Slurp(dir_ / "console.err");
    EXPECT_EQ(JournalCount("v1unique run"), 1u);
    EXPECT_FALSE(JournalHas("v2 run"));
    ASSERT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == served_);

    env_["FAKE_ENGINE_REQUEST_UPDATE"] = "0";
    Start();
    EXPECT_TRUE(WaitFor([&] { return JournalHas("v2 run"); }, 120000)) << Debug();
    EXPECT_EQ(JournalCount("v1unique run"), 1u);
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

const char kStrace[] = "/usr/bin/strace";

// A swap whose rename fails: v1 keeps running, the status says why, and the
// engine is not stopped again for the update until a monitor period (the
// default one, 60 s) has passed since.
TEST_F(SorvaldUpdate, FailedSwapIsReportedAndNotRetriedAtOnce)
{
    if (::access(kStrace, X_OK) != 0)
        GTEST_SKIP() << "needs " << kStrace;
    Serve(address_text(fixed_port_address(8080, 0, 82)), FakeEngine("v2"), false);
    Start({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=rename:error=EIO"});
    ASSERT_TRUE(WaitFor([&] { return Count("[InstallUpdate] the update was not installed: can't rename") == 1; },
                        120000))
        << Debug();
    ASSERT_TRUE(WaitFor([&] { return JournalCount("v1 run") == 2; }, 60000)) << Debug();
    EXPECT_NE(ControlValue(status_address_, port_, "status", "update").find("Input/output error"), std::string::npos);
    // v1 asks again at once: the monitor (every 300 ms) leaves the engine
    // running instead of stopping it for another download.
    ASSERT_TRUE(WaitFor([&] { return Count("the last install failed") == 1; }, 60000)) << Debug();
    EXPECT_TRUE(WaitFor([&] { return CurrentStatus(status_address_, port_) == kCantInstall; }, 10000));
    EXPECT_EQ(Count("[MonitoringThread::execute] stopped engine."), 1u);
    EXPECT_EQ(Count("[ViviZuruvodUpdate::SwapInUpdate] can't rename"), 1u);
    EXPECT_EQ(JournalCount("v1 run"), 2u);
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == v1_);
    for (const char* left : {"bin/libVelmora.so.downloaded", "bin/libVelmora.so.backup", "bin/libVelmora.so.firstrun"})
        EXPECT_FALSE(Exists(left)) << left;
    EXPECT_TRUE(EndTraced());
}

// A kill at each flush of the swap, before and after the rename: what is
// left is always a whole engine, the old or the new, and the next start
// runs it (and removes a download left behind).
TEST_F(SorvaldUpdate, KillDuringTheSwapLeavesAWholeEngineThatStarts)
{
    if (::access(kStrace, X_OK) != 0)
        GTEST_SKIP() << "needs " << kStrace;
    Serve(address_text(fixed_port_address(8080, 0, 83)), FakeEngine("v2"), false);
    bool new_left = false, old_left = false;
    // The swap flushes the download, the first-run note, then (after the
    // rename) the folder.
    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE("killed at flush " + std::to_string(step));
        CopyFile(FakeEngine("v1"), dir_ / "bin/libVelmora.so");
        for (const char* f : {"bin/libVelmora.so.backup", "bin/libVelmora.so.firstrun", "journal", "debug.log"})
            ::unlink((dir_ / f).c_str());
        env_["FAKE_ENGINE_REQUEST_UPDATE"] = "1";
        Start({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:signal=KILL:when=" + std::to_string(step)});
        ASSERT_NE(sorvald_->Wait(120000), -1) << Debug();
        traced_ = false;
        ASSERT_NE(Debug().find("[MonitoringThread::execute] stopped engine."), std::string::npos) << Debug();
        const std::string engine = Slurp(dir_ / "bin/libVelmora.so");
        ASSERT_TRUE(engine == v1_ || engine == served_) << engine.size() << " bytes";
        const bool is_new = engine == served_;
        (is_new ? new_left : old_left) = true;

        env_["FAKE_ENGINE_REQUEST_UPDATE"] = "0";
        Start();
        const std::string run = is_new ? "v2 run" : "v1 run";
        EXPECT_TRUE(WaitFor([&] { return JournalCount(run) == (is_new ? 1u : 2u); }, 120000)) << Debug();
        EXPECT_FALSE(Exists("bin/libVelmora.so.downloaded"));
        if (is_new) {
            EXPECT_TRUE(WaitFor([&] { return !Exists("bin/libVelmora.so.firstrun"); }, 10000));
        }
        EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
    }
    EXPECT_TRUE(new_left) << "no kill came after the rename";
    EXPECT_TRUE(old_left) << "no kill came before the rename";
}

} // namespace
