// Sorvald as a service: installed by its own "-install" into a private
// service-manager root, started and stopped through the service control
// layer (real supervisor processes), with a fake engine under the engine's
// name beside it. The service's standard error, where its debugger output
// goes, is the record's service.log. The test process is a child
// subreaper, so every supervisor and service stays its descendant and is
// ended by id and reaped here.
#include <sys/prctl.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"
#include "sorvald_test_util.h"
#include "support/loopback.h"
#include "support/test_paths.h"

namespace {

using namespace sorvald_test;

const auto* const g_service_env = service_runtime_env();

const char kService[] = "Zoverodovez";

class SorvaldServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ::mkdir((dir_ / "bin").c_str(), 0755);
        ::mkdir((dir_ / "root").c_str(), 0755);
        program_ = dir_ / "bin/Sorvald";
        CopyFile(test_paths::built("Sorvald"), program_);
        ::setenv("VIZ_SCM_ROOT", (dir_ / "root").c_str(), 1);
        ::setenv("VIZ_SCM_SUPERVISOR", test_paths::built("vizscm"), 1);
        ::setenv("SORVALD_KEY_DIR", (dir_ / "keys").c_str(), 1);
        std::string out;
        ASSERT_EQ(RunToEnd({program_, "-install"}, {}, dir_, &out), 0);
        ASSERT_EQ(out.rfind("Service has been installed\n", 0), 0u) << out;
        manager_ = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        service_ = scm::OpenService(manager_, kService, scm::SERVICE_ALL_ACCESS);
        ASSERT_NE(service_, nullptr);
        SetEnv("VIZ_DEBUG_OUTPUT", "stderr");
        SetEnv("FAKE_ENGINE_JOURNAL", dir_ / "journal");
        SetEnv("SORVALD_KEY_DIR", dir_ / "keys");
        SetEnv("SORVALD_SERVICE_ADDRESS", address_text_);
        SetEnv("SORVALD_RETRY_MS", "300");
    }

    void TearDown() override
    {
        if (service_)
            scm::CloseServiceHandle(service_);
        if (manager_)
            scm::CloseServiceHandle(manager_);
        std::set<pid_t> pids;
        scm::detail::ServiceRuntime rt;
        if (scm::detail::LoadRuntime(kService, &rt)) {
            if (scm::detail::SupervisorAlive(kService))
                pids.insert(rt.supervisor_pid);
            if (rt.pid > 0)
                pids.insert(rt.pid);
        }
        for (pid_t p : pids)
            if (p > 0 && ::getpgid(p) >= 0)
                ::kill(p, SIGKILL);
        // A supervisor or service that stopped may still be exiting: under
        // a sanitizer on a loaded machine that takes seconds.
        const bool clean = WaitFor(
            [] {
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
            },
            60000, std::chrono::milliseconds(20));
        EXPECT_TRUE(clean) << "a process started by the test is still running: " << Children();
        const std::string log = Log();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
        if (HasFailure())
            std::fprintf(stderr, "service.log:\n%s", log.c_str());
        ::unsetenv("VIZ_SCM_ROOT");
        ::unsetenv("SORVALD_KEY_DIR");
    }

    // This process's children ("pid (name) state" each), from /proc.
    static std::string Children()
    {
        std::string out;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string stat = Slurp(entry.path() / "stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid == ::getpid())
                out += stat.substr(0, close + 1) + " " + state + "; ";
        }
        return out;
    }

    void SetEnv(const std::string& key, const std::string& value)
    {
        scm::detail::ServiceConfig c;
        ASSERT_TRUE(scm::detail::LoadConfig(kService, &c));
        c.env.erase(std::remove_if(c.env.begin(), c.env.end(),
                                   [&](const auto& e) { return e.first == key; }),
                    c.env.end());
        c.env.emplace_back(key, value);
        ASSERT_TRUE(scm::detail::StoreConfig(kService, c));
    }
    void Engine(const std::string& variant) { CopyFile(FakeEngine(variant), dir_ / "bin/libVelmora.so"); }
    void Settings() { WriteSettings(dir_ / "bin/config.bini", std::to_string(port_)); }
    std::string Log() { return Slurp(dir_ / ("root/" + std::string(kService) + "/service.log")); }
    std::vector<std::string> Journal() { return Lines(Slurp(dir_ / "journal")); }
    scm::SERVICE_STATUS Status()
    {
        scm::SERVICE_STATUS s{};
        EXPECT_TRUE(scm::QueryServiceStatus(service_, &s));
        return s;
    }
    void Start(std::vector<const char*> args)
    {
        ASSERT_TRUE(scm::StartService(service_, static_cast<uint32_t>(args.size()), args.data()))
            << scm::GetLastError();
    }
    bool WaitState(uint32_t state, int ms = 20000)
    {
        return WaitFor([&] { return Status().dwCurrentState == state; }, ms);
    }
    std::string ServiceStatusText() { return CurrentStatus(address_, port_); }
    // The service log from `from` on holds the lines in the order given,
    // each after the one before. The service writes its last lines after it
    // reports its state, so every line is waited for before the order is
    // checked.
    void ExpectLogInOrder(const std::vector<std::string>& lines, size_t from = 0)
    {
        std::string text;
        WaitFor([&] {
            const std::string all = Log();
            text = all.substr(std::min(from, all.size()));
            return std::all_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return text.find(l) != std::string::npos; });
        });
        size_t at = 0;
        for (const std::string& l : lines) {
            const size_t found = text.find(l, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << l;
            if (found != std::string::npos)
                at = found + l.size();
        }
    }

    Temp_Dir dir_;
    std::string program_;
    scm::SC_HANDLE manager_ = nullptr;
    scm::SC_HANDLE service_ = nullptr;
    // 127.B.62.9, B from the process id: the free port found here is let go
    // until the service binds it, and the other tests of a parallel run
    // look for theirs on their own addresses.
    const uint32_t address_ = fixed_port_address(0, 62, 9);
    const std::string address_text_ = address_text(address_);
    const uint16_t port_ = FreePort(address_);
};

// Start with arguments, serve, then stop through the layer while the engine
// takes its time: stop pending with rising check points, then stopped.
TEST_F(SorvaldServiceTest, StartServeAndStopWithPendingReports)
{
    Settings();
    Engine("v1");
    SetEnv("FAKE_ENGINE_STOP_DELAY_MS", "3500");
    Start({"--verbose", "--force"});
    ASSERT_TRUE(WaitState(scm::SERVICE_RUNNING));
    const scm::SERVICE_STATUS running = Status();
    EXPECT_EQ(running.dwControlsAccepted, 0x105u);
    ASSERT_TRUE(WaitFor([&] { return ServiceStatusText() == "Data Archive Status: Ready (fake v1)"; }))
        << Log();
    EXPECT_EQ(Journal(), (std::vector<std::string>{"v1 init verbose=1 crypto=0 force=1", "v1 run"}));
    std::string out;
    EXPECT_EQ(RunToEnd({program_, "-gs"}, {}, dir_, &out), 4);
    EXPECT_EQ(out, "Service is running\nResult code: 4\n");
    scm::SERVICE_STATUS_PROCESS sp{};
    ASSERT_TRUE(scm::QueryServiceStatusEx(service_, &sp));
    const pid_t pid = static_cast<pid_t>(sp.dwProcessId);

    // Watch the states while the control handler waits for the engine.
    std::mutex lock;
    std::vector<scm::SERVICE_STATUS> seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            scm::SERVICE_STATUS s{};
            if (scm::QueryServiceStatus(service_, &s)) {
                std::lock_guard<std::mutex> g(lock);
                seen.push_back(s);
                if (s.dwCurrentState == scm::SERVICE_STOPPED)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    scm::SERVICE_STATUS after{};
    EXPECT_TRUE(scm::ControlService(service_, scm::SERVICE_CONTROL_STOP, &after))
        << scm::GetLastError();
    EXPECT_TRUE(WaitState(scm::SERVICE_STOPPED));
    done = true;
    watcher.join();
    seen.push_back(Status());

    uint32_t last_check_point = 0;
    std::set<uint32_t> check_points;
    bool ended_stopped = false;
    for (const scm::SERVICE_STATUS& s : seen) {
        if (s.dwCurrentState == scm::SERVICE_STOP_PENDING) {
            EXPECT_EQ(s.dwControlsAccepted, 0x5u);
            EXPECT_EQ(s.dwWaitHint, 1000u);
            EXPECT_GE(s.dwCheckPoint, last_check_point);
            last_check_point = s.dwCheckPoint;
            check_points.insert(s.dwCheckPoint);
        }
        ended_stopped = s.dwCurrentState == scm::SERVICE_STOPPED;
    }
    EXPECT_TRUE(ended_stopped);
    // About one report a second for the 3.5 s of the engine's stop.
    EXPECT_GE(check_points.size(), 3u) << ::testing::PrintToString(check_points);

    EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0 || ::getpgid(pid) < 0; }));
    // The supervisor records the exit once it has reaped the process.
    scm::detail::ServiceRuntime rt;
    EXPECT_TRUE(WaitFor([&] {
        return scm::detail::LoadRuntime(kService, &rt) && !rt.last_exit.empty();
    }));
    EXPECT_EQ(rt.last_exit, "exit:0");
    EXPECT_EQ(rt.restarts, 0u);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"v1 init verbose=1 crypto=0 force=1", "v1 run", "v1 stop", "v1 run returns", "v1 done"}));
    EXPECT_EQ(ServiceStatusText(), ""); // the port is closed
    // The control handler's thread and the main thread write beside each
    // other: each one's lines in its order, the handler's first line before
    // the main thread takes the server down. Every line is waited for.
    const std::vector<std::string> main_lines = {"[ServiceProc] in\n", "[ServiceProc] service handler registered\n", "[ServiceProc] Force mode enabled\n", "[ViviZuruvodMain]\n", "[ServiceProc] Service Running\n", "[ViviZuruvodMainRunEngine] vuro server destoyed\n", "[ViviZuruvodMainRunEngine] engine freed\n", "[ServiceContext::StopPendingThread] stopped\n", "[ViviZuruvodMain] stopped. State updated successfully\n"};
    const std::vector<std::string> handler_lines = {"[ControlHandler] in\n", "[ControlHandler] Started pending thread\n", "[ControlHandler] Context stopped\n", "[ControlHandler] Wasting thread stopped\n", "[ControlHandler] Engine stopped\n", "[ControlHandler] out\n"};
    ExpectLogInOrder(main_lines);
    ExpectLogInOrder(handler_lines);
    ExpectLogInOrder({"[ViviZuruvodMain]\n", "[ControlHandler] in\n", "[ViviZuruvodMainRunEngine] vuro server destoyed\n"});
    EXPECT_EQ(Log().find("Unknown Data Archiving Service error"), std::string::npos);
}

// No engine: the runs fail and are retried with a pause, the status port
// answers meanwhile, and a stop ends the pause at once with the error status.
TEST_F(SorvaldServiceTest, MissingEngineStopsWithTheErrorStatus)
{
    Settings();
    // A pause far longer than any stop on a loaded machine takes.
    SetEnv("SORVALD_RETRY_MS", "300000");
    Start({});
    ASSERT_TRUE(WaitFor([&] {
        return ServiceStatusText() == "Data Archive Status: Can't start the engine: the engine library " + dir_ / "bin/libVelmora.so" + " is missing";
    })) << Log();
    ASSERT_TRUE(WaitFor([&] { return Log().find("libVelmora.so is missing") != std::string::npos; }));
    const auto t0 = std::chrono::steady_clock::now();
    scm::SERVICE_STATUS s{};
    EXPECT_TRUE(scm::ControlService(service_, scm::SERVICE_CONTROL_STOP, &s));
    EXPECT_TRUE(WaitState(scm::SERVICE_STOPPED, 120000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
    ExpectLogInOrder({"[ControlHandler] Context stopped\n", "status.service : 'Data Archive Status: Unknown Data Archiving Service "
                                                            "error.'",
                      "[StatePendingThread::TimeWastingLoop]\n", "[ViviZuruvodMain] stopped. State updated successfully\n"});
}

// Root's Sorvald, started by the service manager in a work folder where
// another account planted a link at each name it writes there (its log,
// one per day of the pattern): nothing they lead to is touched, the
// service runs, and each refusal is said once in service.log.
TEST_F(SorvaldServiceTest, WritesNothingThroughLinksAnotherAccountPlantedInTheWorkFolder)
{
    Settings();
    Engine("v1");
    std::ofstream(dir_ / "bin/Sorvald.ini") << "[Debug_Manager]\nenabled = 1\nlog_device = sorvald-%Y%m%d.log\n"
                                            << "[sorvald]\nenabled = 1\nmax_level = 2\n";
    // The work folder as a former account of the service left it.
    const std::string work = dir_ / ("root/" + std::string(kService) + "/work");
    ::mkdir(work.c_str(), 0700);
    const std::string victim = dir_ / "victim";
    std::ofstream(victim) << "root's own\n";
    ::chmod(victim.c_str(), 0600);
    char today[32];
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    std::vector<std::string> names;
    for (int day = -1; day <= 1; ++day) {
        time_t at = now + day * 86400;
        ::localtime_r(&at, &local);
        std::strftime(today, sizeof today, "sorvald-%Y%m%d.log", &local);
        names.push_back(today);
    }
    for (const std::string& name : names) {
        ASSERT_EQ(::symlink(victim.c_str(), (work + "/" + name).c_str()), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown((work + "/" + name).c_str(), 65534, 65534), 0);
        }
    }
    Start({});
    ASSERT_TRUE(WaitState(scm::SERVICE_RUNNING));
    ASSERT_TRUE(WaitFor([&] { return ServiceStatusText() == "Data Archive Status: Ready (fake v1)"; })) << Log();
    scm::SERVICE_STATUS s{};
    EXPECT_TRUE(scm::ControlService(service_, scm::SERVICE_CONTROL_STOP, &s));
    EXPECT_TRUE(WaitState(scm::SERVICE_STOPPED));
    ASSERT_TRUE(WaitFor([&] { return !scm::detail::SupervisorAlive(kService); }));
    EXPECT_EQ(Slurp(victim), "root's own\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string log = Log();
    size_t said = 0;
    for (const std::string& name : names) {
        const std::string line =
            "log_device: the log file cannot be written, its lines are lost: " + name + " is a symbolic link\n";
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++said;
    }
    EXPECT_EQ(said, 1u) << log;
}

// A service that fails (an exception from the engine, from InitEngineEx or
// RunEngineEx with an engine thread running; a status port another program
// holds) reports it: the stopped state with a service-specific exit code,
// process exit 1, the reason in the service's own log, and the failure
// action of the record "-install" writes (restart at once) runs until the
// crash-loop limit. No abort, no dump.
TEST_F(SorvaldServiceTest, AFailingServiceReportsItsFailure)
{
    Settings();
    struct Case {
        const char* name;
        const char* variant;
        bool taken_port;
        std::string reason;
        std::vector<std::string> journal; // of the first run
    };
    const std::string port = std::to_string(port_);
    const Case cases[] = {
        {"engine run throws", "throws", false, "Sorvald: boom 42\n", {"throws init verbose=0 crypto=0 force=0", "throws run", "throws stop", "throws worker joined", "throws done"}},
        {"engine init throws", "initthrows", false, "Sorvald: init boom 7\n", {"initthrows init verbose=0 crypto=0 force=0", "initthrows stop", "initthrows worker joined", "initthrows done"}},
        {"status port taken", "v1", true, "Sorvald: cannot listen on " + address_text_ + ":" + port + " (the setting service_port and $SORVALD_SERVICE_ADDRESS): TCP, bind failed", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine(c.variant);
        ::unlink((dir_ / "journal").c_str());
        int holder = -1;
        if (c.taken_port) {
            holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(address_);
            sa.sin_port = htons(port_);
            ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            ASSERT_EQ(::listen(holder, 1), 0);
        }
        const size_t log_at = Log().size();
        ::setenv("VIZ_SCM_RESTART_BACKOFF_MS", "50", 1);
        Start({});
        ::unsetenv("VIZ_SCM_RESTART_BACKOFF_MS");
        ASSERT_TRUE(WaitFor([&] {
            return !scm::detail::SupervisorAlive(kService) && Status().dwCurrentState == scm::SERVICE_STOPPED;
        },
                            90000))
            << Log();
        if (holder >= 0)
            ::close(holder);
        scm::detail::ServiceRuntime rt;
        ASSERT_TRUE(scm::detail::LoadRuntime(kService, &rt));
        EXPECT_EQ(rt.last_exit, "exit:1");
        EXPECT_EQ(rt.restarts, 4u) << "the failure action did not run";
        EXPECT_EQ(Status().dwWin32ExitCode, scm::ERROR_SERVICE_SPECIFIC_ERROR);
        EXPECT_EQ(Status().dwServiceSpecificExitCode, 1u);
        ExpectLogInOrder({c.reason, "[ViviZuruvodMain] stopped. State updated successfully\n",
                          "the service reported a failure: exit code 1066, service-specific 1\n",
                          "restarting in 0 ms\n", "failed 5 times in a row soon after its start, not restarted\n"},
                         log_at);
        const std::vector<std::string> journal = Journal();
        EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + std::min(journal.size(), c.journal.size())),
                  c.journal);
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / ("root/" + std::string(kService) + "/work"), ec))
            EXPECT_NE(e.path().filename().string().rfind("dump-", 0), 0u) << e.path();
    }
}

// The engine asks for an update while no update routines are built in: the
// failure status is published, the flag cleared, and the engine runs on.
TEST_F(SorvaldServiceTest, UpdateRequestWithoutUpdateRoutinesKeepsTheEngine)
{
    Settings();
    Engine("v1");
    SetEnv("FAKE_ENGINE_REQUEST_UPDATE", "1");
    SetEnv("SORVALD_MONITOR_PERIOD_MS", "200");
    Start({});
    ASSERT_TRUE(WaitFor([&] {
        return ServiceStatusText() ==
            "Data Archive Status: Can't install update from QV, please install the version "
            "from QV manually.";
    })) << Log();
    EXPECT_EQ(ControlValue(address_, port_, "status", "db"), "");
    EXPECT_EQ(Journal(), (std::vector<std::string>{"v1 init verbose=0 crypto=0 force=0", "v1 run"}));
    scm::SERVICE_STATUS s{};
    EXPECT_TRUE(scm::ControlService(service_, scm::SERVICE_CONTROL_STOP, &s));
    EXPECT_TRUE(WaitState(scm::SERVICE_STOPPED));
    EXPECT_EQ(Journal().back(), "v1 done");
}

// Old dumps in the service's working folder, older than any it writes.
void PlantOldDumps(const std::string& work, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::string f = work + "/dump-2020_01_01-00_00_00_00" + std::to_string(i) + ".dmp";
        std::ofstream(f) << "old";
        const timeval t[2] = {{1577836800 + i, 0}, {1577836800 + i, 0}};
        ::utimes(f.c_str(), t);
    }
}

std::vector<std::string> Dumps(const std::string& work)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(work)) {
        const std::string n = e.path().filename();
        if (n.rfind("dump-", 0) == 0)
            out.push_back(n);
    }
    return out;
}

// An engine that crashes at every start, with the record "-install" writes
// (restart at once, no reset period): the restarts back off, then the
// service stays stopped with "process terminated unexpectedly"; the dumps
// of the loop are kept to the newest few.
TEST_F(SorvaldServiceTest, CrashLoopBacksOffThenStaysStoppedWithBoundedDumps)
{
    Settings();
    Engine("crashes");
    const std::string work = dir_ / ("root/" + std::string(kService) + "/work");
    ::mkdir(work.c_str(), 0700);
    PlantOldDumps(work, 7);
    ::setenv("VIZ_SCM_RESTART_BACKOFF_MS", "100", 1);
    Start({});
    ::unsetenv("VIZ_SCM_RESTART_BACKOFF_MS");
    ASSERT_TRUE(WaitFor([] { return !scm::detail::SupervisorAlive(kService); }, 60000)) << Log();
    const scm::SERVICE_STATUS s = Status();
    EXPECT_EQ(s.dwCurrentState, scm::SERVICE_STOPPED);
    EXPECT_EQ(s.dwWin32ExitCode, scm::ERROR_PROCESS_ABORTED);
    scm::detail::ServiceRuntime rt;
    ASSERT_TRUE(scm::detail::LoadRuntime(kService, &rt));
    EXPECT_EQ(rt.restarts, 4u);
    EXPECT_EQ(rt.last_exit.rfind("signal:6", 0), 0u) << rt.last_exit;
    EXPECT_EQ(Journal().size(), 5u);
    // Each delay longer than the one before.
    std::vector<long> delays;
    for (const std::string& l : Lines(Log())) {
        const size_t at = l.find("restarting in ");
        if (at != std::string::npos)
            delays.push_back(std::stol(l.substr(at + 14)));
    }
    EXPECT_EQ(delays, (std::vector<long>{0, 100, 200, 400})) << Log();
    EXPECT_NE(Log().find("failed 5 times in a row soon after its start, not restarted"), std::string::npos);
    // Five dumps, all of this loop: the planted ones went first.
    const std::vector<std::string> dumps = Dumps(work);
    EXPECT_EQ(dumps.size(), 5u);
    for (const std::string& d : dumps)
        EXPECT_EQ(d.rfind("dump-2020_", 0), std::string::npos) << d;
}

// A stop through the command line while the loop waits to restart or has
// just restarted: it waits for the supervisor, which restarts nothing after
// the stop, so "stopped" is the truth.
TEST_F(SorvaldServiceTest, StopEndsACrashLoop)
{
    Settings();
    Engine("crashes");
    ::setenv("VIZ_SCM_RESTART_BACKOFF_MS", "5000", 1);
    Start({});
    ::unsetenv("VIZ_SCM_RESTART_BACKOFF_MS");
    // The first restart is at once; the second waits 5 s.
    ASSERT_TRUE(WaitFor([&] { return Log().find("restarting in 5000 ms") != std::string::npos; }, 30000)) << Log();
    std::string out;
    EXPECT_EQ(RunToEnd({test_paths::built("vizscm"), "stop", kService}, {{"VIZ_SCM_ROOT", dir_ / "root"}}, dir_, &out), 0) << out;
    EXPECT_EQ(out, "stopped\n");
    EXPECT_FALSE(scm::detail::SupervisorAlive(kService));
    scm::detail::ServiceRuntime rt;
    ASSERT_TRUE(scm::detail::LoadRuntime(kService, &rt));
    EXPECT_EQ(rt.restarts, 1u);
    EXPECT_EQ(Journal().size(), 2u);
    EXPECT_NE(Log().find("stop requested, restart cancelled"), std::string::npos) << Log();

    // Straight after a start, in whatever phase the loop is.
    ::setenv("VIZ_SCM_RESTART_BACKOFF_MS", "0", 1);
    Start({});
    ::unsetenv("VIZ_SCM_RESTART_BACKOFF_MS");
    EXPECT_EQ(RunToEnd({test_paths::built("vizscm"), "stop", kService}, {{"VIZ_SCM_ROOT", dir_ / "root"}}, dir_, &out), 0) << out;
    EXPECT_EQ(out, "stopped\n");
    EXPECT_FALSE(scm::detail::SupervisorAlive(kService));
    EXPECT_EQ(Status().dwCurrentState, scm::SERVICE_STOPPED);
}

} // namespace
