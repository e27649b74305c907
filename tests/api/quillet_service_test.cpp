// The configuration library's service exports against a private service
// control root, with the probe service of the service-control tests
// installed under the archiver's service name: what the questions answer,
// which start arguments reach the service, the order and timing of queued
// commands, the account, and the lines on the debugger output.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/file_text.h"
#include "api/quillet_test_util.h"
#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"
#include "settings/settings_test_util.h"
#include "support/test_paths.h"

namespace {

using namespace quillet_test;
namespace d = scm::detail;
using Clock = std::chrono::steady_clock;

// The library reads VIZ_DEBUG_OUTPUT when it first writes a line, which is
// after this.
const std::string g_debug_file = "/tmp/quillet_service_test_" + std::to_string(::getpid()) + ".debug";
const bool g_debug_set = (::setenv("VIZ_DEBUG_OUTPUT", g_debug_file.c_str(), 1), true);

std::string Slurp(const std::string& path) { return file_text(path); }

bool WaitFor(const std::function<bool()>& pred, int ms = 30000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class QuilletServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ::setenv("VIZ_SCM_ROOT", root_.path().c_str(), 1);
        ::setenv("VIZ_SCM_SUPERVISOR", test_paths::built("vizscm"), 1);
        ::chmod(root_.path().c_str(), 0755);
        ASSERT_TRUE(InitApi());
        debug_start_ = Slurp(g_debug_file).size();
    }
    void TearDown() override
    {
        DoneApi();
        // End what is still running, supervisor first, by id.
        d::ServiceRuntime rt;
        if (d::LoadRuntime(kService, &rt)) {
            if (d::SupervisorAlive(kService) && rt.supervisor_pid > 0)
                ::kill(rt.supervisor_pid, SIGKILL);
            if (rt.pid > 0)
                ::kill(rt.pid, SIGKILL);
        }
        EXPECT_TRUE(WaitFor([] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        })) << "a process started by the test is still running";
        ::unsetenv("VIZ_SCM_ROOT");
    }

    // The probe under the service's name, demand start, system account.
    void Install(const std::string& program = test_paths::built("scm_probe"))
    {
        scm::SC_HANDLE m = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m, nullptr) << scm::GetLastError();
        const std::string path = "\"" + program + "\"";
        scm::SC_HANDLE s = scm::CreateService(m, kService, "Probe", scm::SERVICE_ALL_ACCESS,
                                              scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START,
                                              scm::SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
        ASSERT_NE(s, nullptr) << scm::GetLastError();
        scm::CloseServiceHandle(s);
        scm::CloseServiceHandle(m);
    }
    void SetServiceEnvironment(const char* name, const char* value)
    {
        scm::SC_HANDLE m = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
        scm::SC_HANDLE s = scm::OpenService(m, kService, scm::SERVICE_ALL_ACCESS);
        EXPECT_TRUE(scm::ChangeServiceEnvironment(s, name, value)) << scm::GetLastError();
        scm::CloseServiceHandle(s);
        scm::CloseServiceHandle(m);
    }
    // The service's state as the layer reports it (0 when unreadable).
    uint32_t State()
    {
        uint32_t state = 0;
        scm::SC_HANDLE m = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_CONNECT);
        scm::SC_HANDLE s = m ? scm::OpenService(m, kService, scm::SERVICE_QUERY_STATUS) : nullptr;
        scm::SERVICE_STATUS st{};
        if (s && scm::QueryServiceStatus(s, &st))
            state = st.dwCurrentState;
        if (s)
            scm::CloseServiceHandle(s);
        if (m)
            scm::CloseServiceHandle(m);
        return state;
    }
    // Starts and stops the probe directly through the layer.
    bool Start(const std::vector<const char*>& args)
    {
        scm::SC_HANDLE m = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
        scm::SC_HANDLE s = scm::OpenService(m, kService, scm::SERVICE_ALL_ACCESS);
        const bool ok = s && scm::StartService(s, uint32_t(args.size()), args.data());
        scm::CloseServiceHandle(s);
        scm::CloseServiceHandle(m);
        return ok && WaitFor([&] { return State() == scm::SERVICE_RUNNING; });
    }
    bool Control(uint32_t code)
    {
        scm::SC_HANDLE m = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
        scm::SC_HANDLE s = scm::OpenService(m, kService, scm::SERVICE_ALL_ACCESS);
        scm::SERVICE_STATUS st{};
        const bool ok = s && scm::ControlService(s, code, &st);
        scm::CloseServiceHandle(s);
        scm::CloseServiceHandle(m);
        return ok;
    }
    std::string ProbeLog() { return Slurp(root_ / (std::string(kService) + "/work/probe.log")); }
    std::vector<std::string> MainLines()
    {
        std::vector<std::string> out;
        std::istringstream in(ProbeLog());
        for (std::string l; std::getline(in, l);)
            if (l.rfind("main ", 0) == 0)
                out.push_back(l.substr(l.find(" args=") + 6));
        return out;
    }
    // What the library wrote since the test began.
    std::string Debug() { return Slurp(g_debug_file).substr(debug_start_); }
    bool WaitForDebug(const std::string& text, int ms = 30000)
    {
        return WaitFor([&] { return Debug().find(text) != std::string::npos; }, ms);
    }

    static constexpr const char* kService = "Zoverodovez";
    TempDir root_;
    size_t debug_start_ = 0;
};

TEST_F(QuilletServiceTest, NotInstalled)
{
    EXPECT_FALSE(IsServiceInstalled());
    EXPECT_FALSE(IsServiceStopped());
    EXPECT_EQ(Text(GetServiceLogOn()), "<null>");
    EXPECT_FALSE(SetServiceLogOn("nobody", "pw"));
    EXPECT_TRUE(StartServiceAsync());
    ASSERT_TRUE(WaitForDebug("[~StartServiceThreadProc]"));
    EXPECT_TRUE(StopServiceAsync());
    ASSERT_TRUE(WaitForDebug("[~StopServiceThreadProc]"));
    EXPECT_TRUE(RestartServiceAsync());
    ASSERT_TRUE(WaitForDebug("[~RestartServiceThreadProc]"));
    EXPECT_EQ(Debug(),
              "Failed to QueryServiceStatus with error 'The specified service does not exist as an installed "
              "service.'"
              "[StartServiceThreadProc]Service error: The specified service does not exist as an installed "
              "service.[~StartServiceThreadProc]"
              "[StopServiceThreadProc][~StopServiceThreadProc]"
              "[RestartServiceThreadProc]Failed to QueryServiceStatus with error 'The specified service does not "
              "exist as an installed service.'[~RestartServiceThreadProc]");
}

// Without the rights to the manager (an ordinary account; the root
// directory is root's), every question fails the specified way.
TEST_F(QuilletServiceTest, WithoutRights)
{
    Install();
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to drop to an ordinary account";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        const int code = (IsServiceInstalled() ? 1 : 0) | (IsServiceStopped() ? 2 : 0) |
            (GetServiceLogOn() ? 4 : 0) | (SetServiceLogOn(nullptr, nullptr) ? 8 : 0);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Debug(), "OpenSCManager failed with error 'Access is denied.'");
}

// Start passes "--verbose" alone; restart stops and starts without
// arguments; stop waits for stopped; a start queued behind a stop begins
// only after the stop's ten seconds.
TEST_F(QuilletServiceTest, StartRestartStopInOrder)
{
    Install();
    EXPECT_TRUE(IsServiceInstalled());
    EXPECT_TRUE(IsServiceStopped());

    EXPECT_TRUE(StartServiceAsync());
    ASSERT_TRUE(WaitForDebug("[~StartServiceThreadProc]"));
    ASSERT_TRUE(WaitFor([&] { return State() == scm::SERVICE_RUNNING; }));
    EXPECT_FALSE(IsServiceStopped());
    EXPECT_EQ(MainLines(), (std::vector<std::string>{"Zoverodovez|--verbose"}));

    // A start while it runs does nothing.
    EXPECT_TRUE(StartServiceAsync());
    ASSERT_TRUE(WaitFor([&] { return Count(Debug(), "[~StartServiceThreadProc]") == 2; }));
    EXPECT_TRUE(RestartServiceAsync());
    ASSERT_TRUE(WaitForDebug("[~RestartServiceThreadProc]"));
    ASSERT_TRUE(WaitFor([&] { return State() == scm::SERVICE_RUNNING && MainLines().size() == 2; }))
        << Debug() << ProbeLog();
    EXPECT_EQ(MainLines(), (std::vector<std::string>{"Zoverodovez|--verbose", "Zoverodovez"}));

    // The start is queued while the stop thread holds the lock, through the
    // stop and the 10 s after it (timed from the request, which no load can
    // make look shorter).
    const auto stop_asked_at = Clock::now();
    EXPECT_TRUE(StopServiceAsync());
    ASSERT_TRUE(WaitForDebug("[StopServiceThreadProc]"));
    EXPECT_TRUE(StartServiceAsync());
    ASSERT_TRUE(WaitFor([&] { return IsServiceStopped(); }));
    ASSERT_TRUE(WaitFor([&] { return MainLines().size() == 3; }, 60000)) << Debug();
    const auto started_after = Clock::now() - stop_asked_at;
    EXPECT_GE(started_after, std::chrono::milliseconds(10000));
    EXPECT_EQ(MainLines()[2], "Zoverodovez|--verbose");
    ASSERT_TRUE(WaitFor([&] { return Count(Debug(), "[~StartServiceThreadProc]") == 3; }));
    EXPECT_EQ(Debug(),
              "[StartServiceThreadProc][~StartServiceThreadProc]"
              "[StartServiceThreadProc][~StartServiceThreadProc]"
              "[RestartServiceThreadProc][CmdRestartService] service restarted successfully.[~RestartServiceThreadProc]"
              "[StopServiceThreadProc][~StopServiceThreadProc]"
              "[StartServiceThreadProc][~StartServiceThreadProc]");
}

// A stop asked right after a start is kept: it waits for the start to end,
// also when the service takes its time to start, and also when both
// commands queue behind a running one (their threads then wait side by
// side and may wake in any order).
TEST_F(QuilletServiceTest, StopRightAfterStartEndsStopped)
{
    Install();
    SetServiceEnvironment("SCM_PROBE_START_STEPS", "8");

    EXPECT_TRUE(StartServiceAsync());
    EXPECT_TRUE(StopServiceAsync());
    ASSERT_TRUE(WaitForDebug("[~StopServiceThreadProc]", 60000)) << Debug();
    EXPECT_EQ(State(), scm::SERVICE_STOPPED) << Debug();
    EXPECT_EQ(MainLines().size(), 1u);

    // Behind a stop that holds its turn for its ten seconds.
    EXPECT_TRUE(StopServiceAsync());
    ASSERT_TRUE(WaitFor([&] { return Count(Debug(), "[StopServiceThreadProc]") == 2; }));
    EXPECT_TRUE(StartServiceAsync());
    EXPECT_TRUE(StopServiceAsync());
    ASSERT_TRUE(WaitFor([&] { return Count(Debug(), "[~StopServiceThreadProc]") == 3; }, 90000)) << Debug();
    EXPECT_EQ(State(), scm::SERVICE_STOPPED) << Debug();
    EXPECT_EQ(MainLines().size(), 2u);
    EXPECT_EQ(Debug(),
              "[StartServiceThreadProc][~StartServiceThreadProc][StopServiceThreadProc][~StopServiceThreadProc]"
              "[StopServiceThreadProc][~StopServiceThreadProc]"
              "[StartServiceThreadProc][~StartServiceThreadProc][StopServiceThreadProc][~StopServiceThreadProc]");
}

// A stop that finds the service stopping sends no second stop and waits;
// a restart of a stopped service starts it.
TEST_F(QuilletServiceTest, StopWhileStoppingAndRestartWhileStopped)
{
    Install();
    ASSERT_TRUE(Start({"--stop-steps=6"}));
    ASSERT_TRUE(Control(scm::SERVICE_CONTROL_STOP));
    ASSERT_TRUE(WaitFor([&] { return State() == scm::SERVICE_STOP_PENDING; }));
    EXPECT_TRUE(StopServiceAsync());
    ASSERT_TRUE(WaitFor([&] { return State() == scm::SERVICE_STOPPED; }));
    EXPECT_EQ(Count(ProbeLog(), "handler code=1 "), 1) << ProbeLog();

    EXPECT_TRUE(RestartServiceAsync());
    ASSERT_TRUE(WaitForDebug("[~RestartServiceThreadProc]"));
    EXPECT_EQ(Debug(), "[StopServiceThreadProc][~StopServiceThreadProc][RestartServiceThreadProc][CmdRestartService] "
                       "service restarted successfully.[~RestartServiceThreadProc]");
    EXPECT_EQ(State(), scm::SERVICE_RUNNING);
    EXPECT_EQ(MainLines().size(), 2u);
}

// The account: "System" for the system account, a name as configured; a
// change is stored, an unknown account refused, and the password never
// stored.
TEST_F(QuilletServiceTest, LogOnAccount)
{
    Install();
    // No settings file beside the probe, and no key container where the
    // service looks: nothing the account would fail to read.
    SetServiceEnvironment("SORVALD_KEY_DIR", (root_ / "no-keys").c_str());
    EXPECT_EQ(Text(GetServiceLogOn()), "System");
    EXPECT_TRUE(SetServiceLogOn("nobody", "Secret-Pw-39"));
    EXPECT_EQ(Text(GetServiceLogOn()), "nobody");
    d::ServiceConfig config;
    ASSERT_TRUE(d::LoadConfig(kService, &config));
    EXPECT_EQ(config.account, "nobody");

    // Refused with the layer's "invalid account" error: nothing changes.
    EXPECT_FALSE(SetServiceLogOn("no-such-account-q39", "x"));
    // The text GetServiceLogOn gives is not taken back as the system account.
    EXPECT_FALSE(SetServiceLogOn("System", ""));
    EXPECT_EQ(Text(GetServiceLogOn()), "nobody");

    EXPECT_TRUE(SetServiceLogOn(nullptr, "ignored"));
    EXPECT_EQ(Text(GetServiceLogOn()), "System");
    ASSERT_TRUE(d::LoadConfig(kService, &config));
    EXPECT_EQ(config.account, "LocalSystem");

    const auto [status, found] = settings_test::RunShell("grep -r Secret-Pw-39 '" + root_.path() + "' '" +
                                                         g_debug_file + "'");
    EXPECT_EQ(found, "");
    EXPECT_EQ(Debug(), "");
}

// An ordinary account that could not read the service's settings file or
// its key container is refused, with a line naming what it cannot read; one
// that can is taken.
TEST_F(QuilletServiceTest, LogOnAccountThatCannotReadTheSettings)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to own files an ordinary account cannot read";
    const std::string bin = root_ / "bin";
    const std::string keys = root_ / "keys";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
    Install(bin + "/probe");
    SetServiceEnvironment("SORVALD_KEY_DIR", keys.c_str());
    const std::string settings = bin + "/config.bini";
    const std::string key = keys + "/ViviZuruvodContainer.pem";
    settings_test::RunShell("echo x > '" + settings + "'; chmod 600 '" + settings + "'; echo k > '" + key +
                            "'; chmod 600 '" + key + "'");

    const struct {
        const char* name;
        std::string shell; // run before the change
        bool taken;
        std::string named; // in the refusal's line
    } rows[] = {
        {"settings file root's alone", "", false, settings},
        {"key folder closed", "chmod 644 '" + settings + "'", false, "the folder " + keys},
        {"all readable", "chmod 755 '" + keys + "'; chmod 644 '" + key + "'", true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        settings_test::RunShell(row.shell);
        const size_t from = Debug().size();
        EXPECT_EQ(SetServiceLogOn("nobody", "Secret-Pw-51"), row.taken);
        EXPECT_EQ(Text(GetServiceLogOn()), row.taken ? "nobody" : "System");
        const std::string line = Debug().substr(from);
        if (row.taken) {
            EXPECT_EQ(line, "");
        } else {
            EXPECT_NE(line.find("the account 'nobody' cannot read " + row.named + ","), std::string::npos) << line;
            EXPECT_EQ(line.find("Secret-Pw-51"), std::string::npos) << line;
        }
    }
}

} // namespace
