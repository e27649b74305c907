// The service control layer driven end to end with the probe service: each
// test gets a private record root, starts real supervisors and probe
// processes, and ends every process it started by id. The test process is a
// child subreaper, so supervisors (which detach from their starter) and
// orphaned services stay its descendants and are reaped here.
#include "support/file_text.h"
#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"
#include "platform/socket_file.h"
#include "support/loopback.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Checks the service control calls and the vizscm command line from three sides: what a call
// returns, what the record on disk holds and what the probe wrote to its own log. The plain tests
// need no service; the others share the ScmTest fixture, which sets the record root in the
// environment before it opens the manager. A test then installs the probe, starts it, polls its
// status until the state it wants is reached, and compares the log lines. The helpers note process
// ids along the way, because clean-up has to find a process even after its record was deleted.
// Status and logs lag behind the processes, so nearly every step waits on a condition before it
// asserts.
extern char** environ;

namespace {

using namespace scm;
namespace d = scm::detail;

const char* const kProbe = test_paths::built("scm_probe");
const char* const kVizscm = test_paths::built("vizscm");

std::string Slurp(const std::string& path) { return file_text(path); }

// A final newline adds no empty entry: "a\nb\n" gives two lines and an empty text gives none.
// Tests can therefore compare the size of a log with the number of events in it.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        out.push_back(l);
    return out;
}

// Polls every 10 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. The predicate runs at least once and perhaps many times, so
// whatever it does besides testing must bear repetition. The time limit isn't enforced while the
// predicate itself runs.
bool WaitFor(const std::function<bool()>& pred, int ms = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// The state letter is looked up after the last ')' because the command name in the stat line may
// itself hold spaces and brackets: in "12 (a) b) S 1" it is the S two places after the second
// bracket. A zombie counts as ended. That matters here, since an orphaned service becomes a child
// of this process and may stay a zombie until TearDown reaps it.
bool Alive(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::string st = Slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = st.rfind(')');
    return !st.empty() && rp != std::string::npos && st.size() > rp + 2 && st[rp + 2] != 'Z';
}

// Runs a shell command line, returns its exit code and output (2>&1).
int Shell(const std::string& cmd, std::string* out)
{
    // Gives -1 if the pipe can't be opened or the shell didn't exit normally. The redirection is
    // appended to the text, so it applies to the last command of the line.
    out->clear();
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[512];
    // Reading ends when every holder of the pipe's write end has closed it, not when the command
    // exits. A supervisor started by the command that kept its standard output would hold the test
    // here.
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
        out->append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Owns what a test creates: the record root, the manager handle, each handle passed through Keep
// and the process ids in seen_. Tests close no kept handle themselves, and TearDown works from
// these fields even when an assertion ended the test early.
class ScmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before anything is started, since an orphan goes to the subreaper that exists when
        // its parent ends. Without it, a detached supervisor would go to another process, and
        // neither IsOurs nor the final waitpid loop would find it.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        char tmpl[] = "/tmp/scm-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::chmod(root_.c_str(), 0755); // the unprivileged account must reach its record
        ::setenv("VIZ_SCM_ROOT", root_.c_str(), 1);
        ::setenv("VIZ_SCM_SUPERVISOR", kVizscm, 1);
        // Comes after the environment is set, so that the library works in the private root from
        // its first call.
        mgr_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(mgr_, nullptr) << GetLastError();
    }

    // The order counts: the logs and runtime data are read while the tree still exists, the
    // processes are ended and reaped before the tree is removed from under them, and the root
    // variable goes last because the record functions look names up below it.
    void TearDown() override
    {
        for (SC_HANDLE h : handles_)
            CloseServiceHandle(h);
        if (mgr_)
            CloseServiceHandle(mgr_);
        // End what is left by id: supervisors first (their services then get
        // SIGTERM from the kernel), then the services themselves.
        std::set<pid_t> pids = seen_;
        if (DIR* dir = ::opendir(root_.c_str())) {
            while (dirent* e = ::readdir(dir)) {
                // Supervisor and service write their diagnostics there, sanitizer
                // reports included.
                std::string log = Slurp(root_ + "/" + e->d_name + "/service.log");
                // A sanitizer report in a supervisor or service doesn't reach this process by
                // itself, so the log is searched and a finding fails the test that caused it.
                EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
                EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
                // The tree is deleted below, so a failed test prints the logs now or loses them.
                if (HasFailure() && !log.empty())
                    std::fprintf(stderr, "%s/service.log:\n%s", e->d_name, log.c_str());
                d::ServiceRuntime rt;
                // Leaves out "." and ".." and the helper file that one test puts in the root with
                // a leading dot. No record is missed, as a service name that starts with a dot is
                // refused.
                if (e->d_name[0] != '.' && d::LoadRuntime(e->d_name, &rt)) {
                    // The runtime data may outlast its supervisor, and the number in it may since
                    // have gone to another process, so it is taken only while the supervisor is
                    // known to run.
                    if (d::SupervisorAlive(e->d_name))
                        pids.insert(rt.supervisor_pid);
                    if (rt.pid > 0)
                        pids.insert(rt.pid);
                }
            }
            ::closedir(dir);
        }
        // The set holds each id once, even if it was both remembered and read from the record.
        // Ancestry is checked right before each signal, because an id noted early in the test may
        // belong to an unrelated process by now.
        for (pid_t p : pids)
            if (p > 0 && IsOurs(p))
                ::kill(p, SIGKILL);
        // Everything we started is a descendant and gets reaped here.
        bool clean = WaitFor([] {
            // Collects every child that has already ended, without blocking for the ones that
            // still run.
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            // waitpid gives 0 while a child still runs, so the wait goes on; -1 with ECHILD means
            // that no child is left. Polling is needed because ending a supervisor can hand this
            // process new children, the orphans, which have to be reaped in a later round.
            return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        },
                             10000);
        // An expectation rather than an assertion, so that the tree is still removed and the
        // variable unset after a failure.
        EXPECT_TRUE(clean) << "a process started by the test is still running";
        d::RemoveTree(root_);
        ::unsetenv("VIZ_SCM_ROOT");
    }

    // A pid is ours only while it is a descendant of this process.
    static bool IsOurs(pid_t pid)
    {
        // Climbs from parent to parent until it meets this process, for at most eight steps. A
        // chain of test, supervisor and service takes two: the service's parent is the supervisor,
        // whose parent is the test. Reaching process 1 or an unreadable stat entry means no. The
        // test process is not its own descendant, so its own id is refused too.
        for (int depth = 0; depth < 8 && pid > 1; ++depth) {
            std::string st = Slurp("/proc/" + std::to_string(pid) + "/stat");
            size_t rp = st.rfind(')');
            if (st.empty() || rp == std::string::npos)
                return false;
            pid_t ppid = 0;
            char state = 0;
            // Starts behind the command name, as in Alive; the text there reads like "S 1234 ...",
            // state first and parent id second.
            if (std::sscanf(st.c_str() + rp + 2, "%c %d", &state, &ppid) != 2)
                return false;
            if (ppid == ::getpid())
                return true;
            pid = ppid;
        }
        return false;
    }

    // Passes a null handle through without storing it, so the caller can still assert on the
    // result and TearDown closes real handles only.
    SC_HANDLE Keep(SC_HANDLE h)
    {
        if (h)
            handles_.push_back(h);
        return h;
    }

    // Makes a demand-start record that runs the probe as the default account. Words in extra
    // become part of the command line and reach the program's own main, while arguments given to
    // Start reach the service main; the probe reads different options in each. The result may be
    // null, as a failure here is recorded without ending the test.
    SC_HANDLE Install(const std::string& name, const std::string& extra = "", bool restart = false)
    {
        // The program path is quoted so that a space in it doesn't split it; extra follows outside
        // the quotes.
        std::string path = std::string("\"") + kProbe + "\"" + (extra.empty() ? "" : " " + extra);
        SC_HANDLE h = CreateService(mgr_, name.c_str(), ("Probe " + name).c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(h, nullptr) << GetLastError();
        if (h && restart) {
            // One restart action with a delay of 0 ms, so a crash is followed by a new process
            // without a pause.
            SC_ACTION a{SC_ACTION_RESTART, 0};
            SERVICE_FAILURE_ACTIONS fa{0, nullptr, nullptr, 1, &a};
            EXPECT_TRUE(ChangeServiceConfig2(h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa));
        }
        return Keep(h);
    }

    // Shortens the record's time limits (the defaults are Windows' 30 s).
    void Timeouts(const std::string& name, uint32_t start_ms, uint32_t control_ms, uint32_t shutdown_ms = 5000)
    {
        // Loads the record, changes three numbers and stores it, so the other settings stay as
        // they were. The callers do this before the start. A failed assertion leaves just this
        // helper; the test that called it goes on.
        d::ServiceConfig c;
        ASSERT_TRUE(d::LoadConfig(name, &c));
        c.start_timeout_ms = start_ms;
        c.control_timeout_ms = control_ms;
        c.shutdown_timeout_ms = shutdown_ms;
        ASSERT_TRUE(d::StoreConfig(name, c));
    }

    // Process ids are noted even after a refused start, since a failed attempt may have got as far
    // as a supervisor. Callers read GetLastError after this returns, so Remember must leave the
    // error of StartService untouched.
    bool Start(SC_HANDLE h, std::vector<const char*> args = {})
    {
        bool ok = StartService(h, static_cast<uint32_t>(args.size()), args.data());
        Remember(h);
        return ok;
    }

    // A failed query fails the test but still returns the structure, which starts out zeroed, so
    // callers can read its fields without a check.
    SERVICE_STATUS_PROCESS Status(SC_HANDLE h)
    {
        SERVICE_STATUS_PROCESS s{};
        EXPECT_TRUE(QueryServiceStatusEx(h, &s)) << GetLastError();
        return s;
    }

    // Sees only what a 10 ms poll catches, so it suits states that last, such as running and
    // stopped. A pending state could pass between two looks.
    bool WaitState(SC_HANDLE h, uint32_t state)
    {
        bool ok = WaitFor([&] { return Status(h).dwCurrentState == state; });
        Remember(h);
        return ok;
    }

    // Notes the pids of a running service so that clean-up finds them even
    // after the record is gone.
    void Remember(SC_HANDLE h)
    {
        (void)h;
        // Goes through names_ and not the handle, so null will do. A service under another name
        // has to be added to names_ to be noted here. Ids only accumulate in seen_, which keeps
        // those of earlier starts and of a process replaced after a crash.
        for (const std::string& name : names_) {
            d::ServiceRuntime rt;
            if (d::LoadRuntime(name, &rt)) {
                if (rt.supervisor_pid > 0)
                    seen_.insert(rt.supervisor_pid);
                if (rt.pid > 0)
                    seen_.insert(rt.pid);
            }
        }
    }

    std::string Work(const std::string& name) { return root_ + "/" + name + "/work"; }
    // The probe appends, so the log runs on over restarts and new starts. An index counts from the
    // first start: if a first run wrote four lines, the second run's main line is entry 4.
    std::vector<std::string> ProbeLog(const std::string& name) { return Lines(Slurp(Work(name) + "/probe.log")); }

    std::string root_;
    SC_HANDLE mgr_ = nullptr;
    std::vector<SC_HANDLE> handles_;
    std::vector<std::string> names_{"probe", "probe2"};
    std::set<pid_t> seen_;
};

TEST(ScmRecords, ConfigRoundTripKeepsEscapedTextsAndNoPassword)
{
    d::ServiceConfig c;
    c.name = "Zoverodovez";
    c.display_name = "QV Data Archiver";
    // Holds a newline, a backslash and an equals sign, each of which means something in a text of
    // key=value lines and would come back changed if it were written raw.
    c.description = "line one\nline two \\ back=slash";
    c.binary_path = "\"/opt/x y/Sorvald\"";
    c.account = ".\\nobody";
    c.start_type = SERVICE_AUTO_START;
    c.failure_actions = {{SC_ACTION_RESTART, 0}, {SC_ACTION_NONE, 5}};
    // The first value contains an equals sign, so reading has to split at the first one: "A_B" and
    // "1=2". The second key has a space in it.
    c.env = {{"A_B", "1=2"}, {"bad key", "x"}};
    d::ServiceConfig back;
    ASSERT_TRUE(d::ParseConfig(d::SerializeConfig(c), &back));
    EXPECT_EQ(back.description, c.description);
    EXPECT_EQ(back.binary_path, c.binary_path);
    EXPECT_EQ(back.account, c.account);
    EXPECT_EQ(back.start_type, SERVICE_AUTO_START);
    ASSERT_EQ(back.failure_actions.size(), 2u);
    EXPECT_EQ(back.failure_actions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(back.failure_actions[1].Delay, 5u);
    ASSERT_EQ(back.env.size(), 1u); // a key that is no variable name is dropped
    EXPECT_EQ(back.env[0].second, "1=2");
    d::ServiceConfig none;
    // A text that carries nothing but a display name is not accepted as a configuration.
    EXPECT_FALSE(d::ParseConfig("display_name=x\n", &none));
}

// Needs no fixture, since each call is refused before a record matters. The variable is removed
// first so that a value inherited from the caller's environment can't make this process look like
// a started service.
TEST(ScmDispatcher, OutsideTheManagerFailsAtOnce)
{
    ::unsetenv("VIZ_SCM_FD");
    SERVICE_TABLE_ENTRY table[] = {{"x", [](uint32_t, char**) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcher(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(RegisterServiceCtrlHandler("x", [](uint32_t) {}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    EXPECT_FALSE(SetServiceStatus(nullptr, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The probe program started from a shell: the dispatcher refuses, the
    // program ends by itself with the refusal's number.
    std::string out;
    // The 3 is what the probe's main returns when the dispatcher call fails. Its message goes to
    // standard error, which Shell merges into the output.
    EXPECT_EQ(Shell(std::string("env -u VIZ_SCM_FD ") + kProbe, &out), 3);
    EXPECT_NE(out.find("dispatcher failed: 1063"), std::string::npos) << out;
    EXPECT_STREQ(ErrorText(1063), "The service process could not connect to the service controller.");
    // A number without a text of its own gives null, so a caller has to test the result before
    // printing it.
    EXPECT_EQ(ErrorText(4242), nullptr);
}

// Follows one record from creation to deletion without starting it. Each refusal is checked twice,
// by the result and by the error number, which has to be read before the next call can replace it.
TEST_F(ScmTest, CreateOpenConfigureAndQueryTheRecord)
{
    SC_HANDLE h = Install("probe");
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* name;
        uint32_t error;
    };
    // A name becomes a folder below the root, so "../x" would lead out of it. The leading dot and
    // the empty name are refused with the same error, while a taken name has one of its own.
    for (const Case& c : {Case{"probe", ERROR_SERVICE_EXISTS}, Case{"../x", ERROR_INVALID_NAME},
                          Case{".hidden", ERROR_INVALID_NAME}, Case{"", ERROR_INVALID_NAME}}) {
        EXPECT_EQ(CreateService(mgr_, c.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                                nullptr, nullptr),
                  nullptr)
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    EXPECT_EQ(OpenService(mgr_, "missing", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(OpenSCManager(nullptr, "Other", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);

    // Configuration with the Win32 buffer rules: too small tells the size.
    uint32_t need = 0;
    EXPECT_FALSE(QueryServiceConfig(h, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Exactly the size that the refused call asked for, which shows that the figure covers the
    // strings as well as the structure. The strings are read through pointers in the structure, so
    // the buffer has to live as long as qc is used.
    std::vector<char> buf(need);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
    ASSERT_TRUE(QueryServiceConfig(h, qc, need, &need));
    EXPECT_EQ(std::string(qc->lpBinaryPathName), std::string("\"") + kProbe + "\"");
    EXPECT_STREQ(qc->lpServiceStartName, "LocalSystem");
    EXPECT_STREQ(qc->lpDisplayName, "Probe probe");
    EXPECT_EQ(qc->dwStartType, SERVICE_DEMAND_START);

    // Log-on account: unknown user refused, a known one kept as written, the
    // password nowhere in the record.
    EXPECT_FALSE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, "nosuchuser", "pw", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_ACCOUNT);
    ASSERT_TRUE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, ".\\nobody", "Secret-Pw-123", nullptr));
    std::vector<char> big(4096);
    qc = reinterpret_cast<QUERY_SERVICE_CONFIG*>(big.data());
    ASSERT_TRUE(QueryServiceConfig(h, qc, 4096, &need));
    EXPECT_STREQ(qc->lpServiceStartName, ".\\nobody");
    EXPECT_EQ(qc->dwStartType, SERVICE_AUTO_START);
    std::string out;
    // No match prints nothing, and grep's exit code is ignored. If grep itself failed, its message
    // would land in the output and fail the comparison as well.
    Shell("grep -r Secret-Pw-123 " + root_, &out);
    EXPECT_EQ(out, "");

    char text[] = "QV Data Archive service.";
    SERVICE_DESCRIPTION desc{text};
    ASSERT_TRUE(ChangeServiceConfig2(h, SERVICE_CONFIG_DESCRIPTION, &desc));
    ASSERT_TRUE(QueryServiceConfig2(h, SERVICE_CONFIG_DESCRIPTION, big.data(), 4096, &need));
    EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTION*>(big.data())->lpDescription, "QV Data Archive service.");
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 0}};
    SERVICE_FAILURE_ACTIONS fa{0, nullptr, nullptr, 1, actions};
    ASSERT_TRUE(ChangeServiceConfig2(h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa));
    ASSERT_TRUE(QueryServiceConfig2(h, SERVICE_CONFIG_FAILURE_ACTIONS, big.data(), 4096, &need));
    auto* got = reinterpret_cast<SERVICE_FAILURE_ACTIONS*>(big.data());
    ASSERT_EQ(got->cActions, 1u);
    EXPECT_EQ(got->lpsaActions[0].Type, SC_ACTION_RESTART);
    EXPECT_FALSE(ChangeServiceConfig2(h, 7, &fa));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

    // A stopped service: stopped status, control refused with 1062, deleted at once.
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(h, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_TRUE(DeleteService(h));
    EXPECT_EQ(OpenService(mgr_, "probe", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // The address of a local variable is a readable pointer that was never handed out as a handle,
    // so this checks that the library tells its own handles from other memory.
    EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(&st)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Runs one full life of the service and then compares the whole log, so a handler call that should
// not have happened would show up as an extra line.
TEST_F(ScmTest, StartWithArgumentsRunsMainAndHandlersWhereExpected)
{
    SC_HANDLE h = Install("probe");
    ASSERT_TRUE(Start(h, {"--verbose", "two words"})) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    SERVICE_STATUS_PROCESS sp = Status(h);
    EXPECT_EQ(sp.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_TRUE(Alive(static_cast<pid_t>(sp.dwProcessId)));
    auto log = ProbeLog("probe");
    ASSERT_FALSE(log.empty());
    // Argument 0 is the service name, followed by the start arguments. The probe joins them with
    // "|", so "two words" is seen to arrive as one argument. The uid of 0 means that this test has
    // to run as root.
    EXPECT_EQ(log[0], "main uid=0 pid=" + std::to_string(sp.dwProcessId) + " args=probe|--verbose|two words");

    EXPECT_FALSE(Start(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    // The probe accepts stop and shutdown but not pause, so the request is turned down before its
    // handler runs.
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_PAUSE, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_SHUTDOWN, &st)); // the system's own
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    // The stopped state is visible before the supervisor has finished, so its end is awaited
    // before the process and the control socket are checked for being gone.
    EXPECT_TRUE(WaitFor([&] { return !d::SupervisorAlive("probe"); }));
    EXPECT_FALSE(Alive(static_cast<pid_t>(sp.dwProcessId)));
    EXPECT_NE(::access((root_ + "/probe/control.sock").c_str(), F_OK), 0);
    log = ProbeLog("probe");
    // Four lines: main, interrogate (code 4), stop (code 1) and stopped. The refused pause and
    // shutdown left no trace.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "handler code=4 dispatcher=1");
    EXPECT_EQ(log[2], "handler code=1 dispatcher=1");
    EXPECT_EQ(log[3], "stopped");
    EXPECT_EQ(Status(h).dwWin32ExitCode, 0u);

    // Started again, with no arguments this time.
    ASSERT_TRUE(Start(h)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    // Entry 4 is the first line of the second run. It exists by now, because the probe logs its
    // main line before it reports running.
    EXPECT_NE(ProbeLog("probe")[4].find(" args=probe"), std::string::npos);
}

TEST_F(ScmTest, PendingStatesCarryRisingCheckPoints)
{
    SC_HANDLE h = Install("probe");
    // The last stop check point holds until the test has seen it.
    const std::string release = root_ + "/release-stop";
    // Without the hold, check point 4 would last about 200 ms and a slow test could miss it. With
    // it, the probe stays there until the release file appears, for up to 60 s.
    const std::string hold = "--hold-stop=" + release;
    ASSERT_TRUE(Start(h, {"--start-steps=4", "--stop-steps=4", hold.c_str()})) << GetLastError();
    // Start pending: controls other than interrogate wait for running.
    std::vector<uint32_t> start_points;
    SERVICE_STATUS st{};
    bool refused = false;
    ASSERT_TRUE(WaitFor([&] {
        SERVICE_STATUS_PROCESS s = Status(h);
        if (s.dwCurrentState == SERVICE_START_PENDING) {
            // Notes a check point only when it differs from the last one seen, so the list shows
            // the changes and not the number of polls.
            if (start_points.empty() || start_points.back() != s.dwCheckPoint)
                start_points.push_back(s.dwCheckPoint);
            // Tries a stop in each poll until one has been refused with the expected error, then
            // leaves the service alone so that it can finish starting.
            if (!refused && !ControlService(h, SERVICE_CONTROL_STOP, &st))
                refused = GetLastError() == ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        }
        return s.dwCurrentState == SERVICE_RUNNING;
    }));
    Remember(h);
    EXPECT_TRUE(refused);
    // Two are enough to show a rise. Asking for all four would tie the test to the timing of the
    // machine, as each lasts only about 200 ms.
    ASSERT_GE(start_points.size(), 2u);
    EXPECT_TRUE(std::is_sorted(start_points.begin(), start_points.end()));

    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    std::vector<uint32_t> stop_points;
    ASSERT_TRUE(WaitFor([&] {
        SERVICE_STATUS_PROCESS s = Status(h);
        if (s.dwCurrentState == SERVICE_STOP_PENDING) {
            EXPECT_EQ(s.dwWaitHint, 1000u);
            if (stop_points.empty() || stop_points.back() != s.dwCheckPoint)
                stop_points.push_back(s.dwCheckPoint);
        }
        // Returns at the held check point and not at the stopped state, so the last value is
        // certain to be in the list.
        return s.dwCurrentState == SERVICE_STOP_PENDING && s.dwCheckPoint == 4;
    })) << ::testing::PrintToString(stop_points);
    // The temporary stream creates an empty file and closes it at once. The probe looks for the
    // file every 10 ms and then reports stopped.
    std::ofstream{release};
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    ASSERT_GE(stop_points.size(), 2u);
    EXPECT_TRUE(std::is_sorted(stop_points.begin(), stop_points.end()));
    EXPECT_EQ(stop_points.back(), 4u);
    SERVICE_STATUS_PROCESS s = Status(h);
    // Once stopped, neither the last check point nor the old process id may linger in the status.
    EXPECT_EQ(s.dwCheckPoint, 0u);
    EXPECT_EQ(s.dwProcessId, 0u);
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

// The open handle keeps working after the mark, which is how the service can still be stopped,
// while opening the name anew is refused. The error changes from "marked for delete" to "does not
// exist" once the record is gone.
TEST_F(ScmTest, DeleteWhileRunningMarksAndRemovesAfterStop)
{
    SC_HANDLE h = Install("probe");
    ASSERT_TRUE(Start(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    ASSERT_TRUE(DeleteService(h));
    EXPECT_EQ(OpenService(mgr_, "probe", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(DeleteService(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(WaitFor([&] { return ::access((root_ + "/probe/config").c_str(), F_OK) != 0; }));
    EXPECT_EQ(OpenService(mgr_, "probe", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // The administrator keeps the service's logs: its working folder and
    // the supervisor's log, and nothing else of the record.
    ASSERT_TRUE(WaitFor([&] { return Slurp(root_ + "/probe/service.log").find("record deleted") != std::string::npos; }));
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/probe"))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"service.log", "work"}));
    EXPECT_NE(Slurp(root_ + "/probe/work/probe.log").find("main "), std::string::npos);
    // The name is free again, and the new record goes on with those logs.
    EXPECT_NE(Install("probe"), nullptr);
    EXPECT_NE(Slurp(root_ + "/probe/work/probe.log").find("main "), std::string::npos);
}

TEST_F(ScmTest, CrashRestartsOnlyWithTheRestartAction)
{
    struct Case {
        const char* name;
        bool restart;
    };
    // The same crash twice, under two names so that their logs and records don't mix. The "--keep"
    // argument means nothing to the probe; it is there to be recognised in the log after the
    // restart.
    for (const Case& c : {Case{"probe", true}, Case{"probe2", false}}) {
        SCOPED_TRACE(c.name);
        SC_HANDLE h = Install(c.name, "", c.restart);
        ASSERT_TRUE(Start(h, {"--keep"}));
        ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
        uint32_t first = Status(h).dwProcessId;
        SERVICE_STATUS st{};
        // The result is ignored, because the process ends inside the handler and the answer to
        // this call is not what is being tested.
        ControlService(h, 200, &st); // the probe aborts inside its handler
        if (c.restart) {
            ASSERT_TRUE(WaitFor([&] {
                SERVICE_STATUS_PROCESS s = Status(h);
                // Running alone is not enough, since the status from before the crash says the
                // same. A different, non-zero process id proves that this is the new process.
                return s.dwCurrentState == SERVICE_RUNNING && s.dwProcessId != first && s.dwProcessId != 0;
            }));
            Remember(h);
            d::ServiceRuntime rt;
            ASSERT_TRUE(d::LoadRuntime(c.name, &rt));
            EXPECT_EQ(rt.restarts, 1u);
            // A prefix test, so further text after the signal number is allowed. Signal 6 is the
            // SIGABRT that abort raises.
            EXPECT_EQ(rt.last_exit.rfind("signal:6", 0), 0u) << rt.last_exit;
            auto log = ProbeLog(c.name);
            ASSERT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.rfind("main ", 0) == 0; }), 2);
            // The last line is the main line of the restarted process, and it shows that a restart
            // repeats the arguments of the original start.
            EXPECT_NE(log.back().find("args=" + std::string(c.name) + "|--keep"), std::string::npos);
            ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
            ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
        } else {
            ASSERT_TRUE(WaitFor([&] { return !d::SupervisorAlive(c.name); }));
            SERVICE_STATUS_PROCESS s = Status(h);
            EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
            EXPECT_EQ(s.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
        }
        EXPECT_FALSE(Alive(static_cast<pid_t>(first)));
    }
}

// The processes a service leaves, one in its group and a daemon of a
// session of its own, end with it: at a stop, and before a restart after a
// crash. The socket they kept is free for the next start.
TEST_F(ScmTest, ProcessesTheServiceLeftEndWithIt)
{
    const uint32_t address = fixed_port_address(0, 0, 91);
    const uint16_t port = free_port(address);
    const std::string leave = "--leave=" + address_text(address) + ":" + std::to_string(port);
    // Collects the ids from the whole log, thus from all runs so far: two after the first start
    // and four after the restart. The prefix "left pid=" has nine characters, hence the 9 in
    // substr.
    auto left = [&] {
        std::vector<pid_t> pids;
        for (const std::string& line : ProbeLog("probe"))
            if (line.rfind("left pid=", 0) == 0)
                pids.push_back(static_cast<pid_t>(std::stol(line.substr(9))));
        return pids;
    };
    auto all_ended = [&](const std::vector<pid_t>& pids) {
        return WaitFor([&] {
            for (const pid_t pid : pids)
                if (Alive(pid))
                    return false;
            return true;
        });
    };
    SC_HANDLE h = Install("probe", "", true);
    ASSERT_TRUE(Start(h, {leave.c_str()}));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    // The processes left behind write their lines on their own time, possibly after the service
    // has reported running, so the lines are awaited.
    ASSERT_TRUE(WaitFor([&] { return left().size() == 2; })) << Slurp(root_ + "/probe/service.log");
    const std::vector<pid_t> first = left();
    for (const pid_t pid : first)
        ASSERT_TRUE(Alive(pid));

    // A crash: what it left ends before the restart, which binds again.
    const uint32_t crashed = Status(h).dwProcessId;
    SERVICE_STATUS st{};
    ControlService(h, 200, &st);
    ASSERT_TRUE(WaitFor([&] {
        const SERVICE_STATUS_PROCESS s = Status(h);
        return s.dwCurrentState == SERVICE_RUNNING && s.dwProcessId != crashed && s.dwProcessId != 0;
    }));
    Remember(h);
    EXPECT_TRUE(all_ended(first));
    // The restart repeats the --leave argument, so the new process leaves two more.
    ASSERT_TRUE(WaitFor([&] { return left().size() == 4; })) << Slurp(root_ + "/probe/service.log");
    // The probe logs this line when bind or listen fails, which is what would happen if a process
    // of the crashed run still held the port.
    for (const std::string& line : ProbeLog("probe"))
        EXPECT_EQ(line.find("cannot listen"), std::string::npos) << line;

    // A stop: nothing of it stays, and its port is free.
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    // Takes in all four ids, those of the crashed run and those of the restarted one.
    EXPECT_TRUE(all_ended(left()));
    EXPECT_TRUE(WaitFor([&] { return port_is_free(address, port); }));
}

TEST_F(ScmTest, RunsUnderTheConfiguredAccount)
{
    SC_HANDLE h = Install("probe");
    ASSERT_TRUE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, "nobody", "ignored", nullptr));
    ASSERT_TRUE(Start(h)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    SERVICE_STATUS_PROCESS sp = Status(h);
    std::string proc = Slurp("/proc/" + std::to_string(sp.dwProcessId) + "/status");
    // The four numbers are the real, effective, saved and file system ids. All have to be the
    // account's, for a saved id of 0 would let the service become root again.
    EXPECT_NE(proc.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << proc;
    EXPECT_EQ(ProbeLog("probe")[0].rfind("main uid=65534 ", 0), 0u);
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
}

// The account's entries of the work folder go to the account the service
// runs as next, in both directions; a link the former account planted is
// never followed, nor a second name of a file of root's.
// Both ways (to an account, back to root): what the former account left in
// the work folder, open to everyone (0777 folders, a group-writable file, a
// set-id program) or leading elsewhere (links, a FIFO, a socket), is handed
// over so that afterwards nothing below the folder is writable by another
// account or followed; the entries that are neither files nor folders are
// removed, each said in service.log, and a second name of another file is
// left as it is.
TEST_F(ScmTest, AChangedAccountIsHandedTheWorkFolderWithNoWayLeftIn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a service under another account";
    SC_HANDLE h = Install("probe");
    // A first run as root leaves a log of root's in the work folder. The wait for the supervisor's
    // end then makes sure that nothing else touches the folder while the test rearranges it.
    ASSERT_TRUE(Start(h)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    ASSERT_TRUE(WaitFor([&] { return !d::SupervisorAlive("probe"); }));

    const std::string work = Work("probe");
    const std::string victim = root_ + "/victim";
    {
        std::ofstream(victim) << "root's own\n";
    }
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    // A hard link is the same file under a second name, so a change of owner or mode made through
    // the work folder would also hit the victim outside it. The checks at the end would show that.
    ASSERT_EQ(::link(victim.c_str(), (work + "/second-name").c_str()), 0);

    // What an account leaves: the same names each time, its own.
    auto plant = [&](uid_t uid) {
        std::error_code ec;
        for (const char* folder : {"Download", "open", "open/deeper"}) {
            std::filesystem::create_directory(work + "/" + folder, ec);
            // Set explicitly, because the umask would take bits away from a mode given at
            // creation.
            ASSERT_EQ(::chmod((work + "/" + folder).c_str(), 0777), 0);
        }
        for (const auto& [file, mode] : {std::pair{"sorvald-20261217.log", 0666}, std::pair{"Download.lock", 0664},
                                         std::pair{"open/deeper/set-id", 06755}, std::pair{"Download/counter", 0644}}) {
            std::ofstream(work + "/" + file) << "made by an account\n";
            ASSERT_EQ(::chown((work + "/" + file).c_str(), uid, uid), 0);
            // Comes after chown, which on Linux clears the set-id bits of a program; in the other
            // order 06755 would already have become 0755.
            ASSERT_EQ(::chmod((work + "/" + file).c_str(), mode), 0);
        }
        ASSERT_EQ(::symlink(victim.c_str(), (work + "/planted.log").c_str()), 0);
        ASSERT_EQ(::symlink(root_.c_str(), (work + "/Download/folder-link").c_str()), 0);
        ASSERT_EQ(::mkfifo((work + "/open/fifo").c_str(), 0666), 0);
        ASSERT_TRUE(BindSocketFile(work + "/open/deeper/socket"));
        // Changes the links themselves. A plain chown would follow planted.log and give the victim
        // away.
        for (const char* entry :
             {"Download", "open", "open/deeper", "planted.log", "Download/folder-link", "open/fifo", "open/deeper/socket"})
            ASSERT_EQ(::lchown((work + "/" + entry).c_str(), uid, uid), 0) << entry;
        ASSERT_EQ(::chown(work.c_str(), uid, uid), 0);
        ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
    };

    struct Row {
        const char* account;
        uid_t uid;
        uid_t former;
    };
    // The order matters: the first row moves the folder from root to nobody, and the second takes
    // it back from there.
    for (const Row& row : {Row{"nobody", 65534, 0}, Row{"LocalSystem", 0, 65534}}) {
        SCOPED_TRACE(row.account);
        plant(row.former);
        ASSERT_TRUE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                        nullptr, nullptr, row.account, "", nullptr));
        ASSERT_TRUE(Start(h)) << GetLastError();
        ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
        struct stat w {};
        ASSERT_EQ(::lstat(work.c_str(), &w), 0);
        EXPECT_EQ(w.st_uid, row.uid);
        EXPECT_EQ(w.st_mode & 07777, 0700u);
        std::set<std::string> seen;
        std::error_code ec;
        // By default the walk doesn't go into folder links, so it stays below the work folder. An
        // error ends the loop instead of throwing.
        for (std::filesystem::recursive_directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string at = it->path().string();
            const std::string name = at.substr(work.size() + 1);
            struct stat e {};
            ASSERT_EQ(::lstat(at.c_str(), &e), 0) << name;
            seen.insert(name);
            // Still root's in both rows, and left out of the other checks because its owner and
            // mode are those of the victim.
            if (name == "second-name") {
                EXPECT_EQ(e.st_uid, 0u);
                continue;
            }
            EXPECT_TRUE(S_ISREG(e.st_mode) || S_ISDIR(e.st_mode)) << name;
            EXPECT_EQ(e.st_uid, row.uid) << name;
            EXPECT_EQ(e.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID), 0u) << name;
        }
        for (const char* gone : {"planted.log", "Download/folder-link", "open/fifo", "open/deeper/socket"}) {
            EXPECT_EQ(seen.count(gone), 0u) << gone;
            EXPECT_NE(Slurp(root_ + "/probe/service.log").find("removed " + work + "/" + gone + " ("),
                      std::string::npos)
                << gone;
        }
        // The program itself stays; the mode check in the walk has shown that just its set-id bits
        // went.
        EXPECT_EQ(seen.count("open/deeper/set-id"), 1u);
        ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
        ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
        // The supervisor's log is emptied once nobody writes to it any more. Both rows plant the
        // same names, so old "removed" lines would otherwise satisfy the search in the second row.
        ASSERT_TRUE(WaitFor([&] { return !d::SupervisorAlive("probe"); }));
        ::truncate((root_ + "/probe/service.log").c_str(), 0);
    }
    struct stat v {};
    ASSERT_EQ(::stat(victim.c_str(), &v), 0);
    EXPECT_EQ(v.st_uid, 0u);
    EXPECT_EQ(v.st_mode & 07777, 0600u);
    EXPECT_EQ(Slurp(victim), "root's own\n");
}

TEST_F(ScmTest, OnlyRootOrTheOwnerControls)
{
    SC_HANDLE h = Install("probe");
    ASSERT_TRUE(Start(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    std::string env = "env VIZ_SCM_ROOT=" + root_ + " VIZ_SCM_SUPERVISOR=" + kVizscm + " ";
    std::string as_nobody = "runuser -u nobody -- " + env + kVizscm;
    struct Case {
        std::string args;
        int code;
        const char* text;
    };
    // Reading the state is open to everyone; the other commands fail while opening the service or
    // the manager, before they can act on anything.
    for (const Case& c : {Case{"stop probe", 1, "OpenService failed: error 5:"},
                          Case{"control probe 4", 1, "OpenService failed: error 5:"},
                          Case{"delete probe", 1, "OpenService failed: error 5:"},
                          Case{"create other /bin/true", 1, "OpenSCManager failed: error 5:"},
                          Case{"query probe", 0, "state=4 RUNNING"}}) {
        std::string out;
        EXPECT_EQ(Shell(as_nobody + " " + c.args, &out), c.code) << c.args << ": " << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.args << ": " << out;
    }
    // The supervisor checks the peer itself: a connection from another user
    // gets 5 even past the library's own checks.
    std::string out;
    // Sends the number 1 as a single packet and prints the first four bytes of the answer. Two
    // outcomes are fine: the socket's permissions stop the connection, or the supervisor answers
    // 5.
    Shell(std::string("runuser -u nobody -- ") + test_paths::python() + " -c \"import socket,struct;s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET);"
                                                                        "s.connect('" +
              root_ + "/probe/control.sock');s.send(struct.pack('I',1));print(struct.unpack('I',s.recv(64)[:4])[0])\"",
          &out);
    EXPECT_TRUE(out.find("Permission denied") != std::string::npos || out == "5\n") << out;
    EXPECT_EQ(Status(h).dwCurrentState, SERVICE_RUNNING);

    // A record owned by an ordinary user: that user starts, controls and
    // stops it, and the service runs under that user.
    ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
    std::string own = "runuser -u nobody -- " + env + kVizscm + " ";
    // The single quotes are for the shell and keep the double quotes in the argument, so the
    // stored command line has its program path quoted.
    ASSERT_EQ(Shell(own + "create mine '\"" + std::string(kProbe) + "\"' account=nobody", &out), 0) << out;
    ASSERT_EQ(Shell(own + "start mine a1", &out), 0) << out;
    // Added so that Remember looks this record up too; it was started through the command line and
    // not through Start.
    names_.push_back("mine");
    Remember(h);
    ASSERT_EQ(Shell(own + "query mine", &out), 0) << out;
    EXPECT_TRUE(WaitFor([&] { return ProbeLog("mine").size() >= 1; }));
    EXPECT_EQ(ProbeLog("mine")[0].rfind("main uid=65534 ", 0), 0u);
    EXPECT_EQ(Shell(own + "stop mine", &out), 0) << out;
    // Running it as root needs an owner of root: refused for this record.
    EXPECT_EQ(Shell(own + "config mine account=LocalSystem", &out), 0) << out;
    // The owner may write the account into the record, but the start is where it is refused.
    EXPECT_EQ(Shell(own + "start mine", &out), 1);
    EXPECT_NE(out.find("error 1069"), std::string::npos) << out;
    ASSERT_EQ(::chown(root_.c_str(), 0, 0), 0);
}

// The record has a restart action, so the test shows that an end by SIGTERM is not treated as a
// crash.
TEST_F(ScmTest, SigtermToTheSupervisorIsAShutdownWithoutRestart)
{
    SC_HANDLE h = Install("probe", "", true);
    ASSERT_TRUE(Start(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    d::ServiceRuntime rt;
    ASSERT_TRUE(d::LoadRuntime("probe", &rt));
    // Has to stop the test if there is no id: kill with 0 would signal the whole process group of
    // the test.
    ASSERT_GT(rt.supervisor_pid, 0);
    ::kill(rt.supervisor_pid, SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return !d::SupervisorAlive("probe"); }));
    EXPECT_FALSE(Alive(rt.pid));
    auto log = ProbeLog("probe");
    // Main, handler and stopped. Code 5 is the shutdown control, so the probe was asked to end and
    // not simply killed.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "handler code=5 dispatcher=1");
    EXPECT_EQ(log[2], "stopped");

    // SIGTERM to the service process itself takes the same path.
    ASSERT_TRUE(Start(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    pid_t pid = static_cast<pid_t>(Status(h).dwProcessId);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return !d::SupervisorAlive("probe"); }));
    log = ProbeLog("probe");
    // Three more lines from the second run: main at 3, the handler at 4 and stopped at 5.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[4], "handler code=5 dispatcher=1");
    EXPECT_EQ(Status(h).dwWin32ExitCode, 0u);
}

TEST_F(ScmTest, StartFailuresLeaveNothingRunning)
{
    struct Case {
        const char* name;
        std::string path;
        uint32_t error;
    };
    // The file exists but has no execute permission, which sets this case apart from the missing
    // program. The leading dot keeps TearDown from taking it for a service record.
    std::string script = root_ + "/.notexec-program";
    std::ofstream(script) << "not a program\n";
    ::chmod(script.c_str(), 0644);
    // The third case does start, but the option in its command line makes the probe's main sleep
    // without connecting, so the start can end only through the time limit.
    for (const Case& c : {Case{"missing", "\"/nonexistent/probe\"", ERROR_FILE_NOT_FOUND},
                          Case{"notexec", "\"" + script + "\"", ERROR_ACCESS_DENIED},
                          Case{"silent", std::string("\"") + kProbe + "\" --no-dispatcher",
                               ERROR_SERVICE_REQUEST_TIMEOUT}}) {
        SCOPED_TRACE(c.name);
        SC_HANDLE h = Keep(CreateService(mgr_, c.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, c.path.c_str(), nullptr, nullptr,
                                         nullptr, nullptr, nullptr));
        ASSERT_NE(h, nullptr);
        // Half a second in place of the default, because the silent case has to wait the limit
        // out.
        Timeouts(c.name, 500, 500);
        EXPECT_FALSE(Start(h));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_TRUE(WaitFor([&] { return !d::SupervisorAlive(c.name); }));
        SERVICE_STATUS_PROCESS s = Status(h);
        EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
        // The record keeps the same error that the caller got, so a later query can still tell why
        // the start failed.
        EXPECT_EQ(s.dwWin32ExitCode, c.error);
    }
    // Disabled and locked databases refuse before anything runs.
    SC_HANDLE h = Install("probe");
    ASSERT_TRUE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(Start(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    ASSERT_TRUE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
    SC_LOCK lock = LockServiceDatabase(mgr_);
    ASSERT_NE(lock, nullptr);
    // The lock is exclusive even against the manager handle that took it.
    EXPECT_EQ(LockServiceDatabase(mgr_), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
    EXPECT_FALSE(Start(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
    EXPECT_TRUE(UnlockServiceDatabase(lock));
    // A lock can be given back once; after that the value is no longer valid.
    EXPECT_FALSE(UnlockServiceDatabase(lock));
    ASSERT_TRUE(Start(h)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
}

TEST_F(ScmTest, HandlerThatOutlastsTheControlTimeOut)
{
    SC_HANDLE h = Install("probe");
    // The control limit of 500 ms is far below the 3 s that the probe's handler sleeps on code
    // 201, so the call gives up while the handler still runs.
    Timeouts("probe", 10000, 500);
    ASSERT_TRUE(Start(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(h, 201, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    // The service keeps going and takes controls again once the slow handler
    // has returned.
    ASSERT_TRUE(WaitFor([&] {
        // Waited for before the next control, since handlers share the probe's main thread: a stop
        // sent during the sleep could run into the same time limit.
        auto log = ProbeLog("probe");
        return std::find(log.begin(), log.end(), "handler done code=201") != log.end();
    }));
    EXPECT_EQ(Status(h).dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
}

// The probe reports stopped but its service main doesn't return, so the process wouldn't end by
// itself. The record then says both things: the last exit is signal 9, while the exit code stays
// the 0 that the service reported.
TEST_F(ScmTest, ProcessThatLingersAfterStoppedIsEnded)
{
    SC_HANDLE h = Install("probe");
    Timeouts("probe", 10000, 300);
    ASSERT_TRUE(Start(h, {"--linger"}));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    pid_t pid = static_cast<pid_t>(Status(h).dwProcessId);
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(WaitFor([&] { return !d::SupervisorAlive("probe"); }));
    EXPECT_FALSE(Alive(pid));
    d::ServiceRuntime rt;
    ASSERT_TRUE(d::LoadRuntime("probe", &rt));
    EXPECT_EQ(rt.last_exit, "signal:9");
    EXPECT_EQ(Status(h).dwWin32ExitCode, 0u); // it did report stopped
    ASSERT_TRUE(Start(h)) << GetLastError();  // and no longer blocks a start
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
}

// Takes one service through its whole life by commands alone, checking exit codes and printed
// text. The manager handle of the fixture plays no part in it.
TEST_F(ScmTest, CommandLineFrontEnd)
{
    std::string cli = std::string(kVizscm) + " ";
    std::string out;
    ASSERT_EQ(Shell(cli + "create probe '\"" + kProbe + "\"' display=Probe 'description=A probe.' failure=restart:0 start=auto "
                                                        "env.PROBE_X=a=b control_timeout_ms=700",
                    &out),
              0)
        << out;
    ASSERT_EQ(Shell(cli + "show probe", &out), 0) << out;
    // Each setting given to create has to come back in the form it was written, including the
    // environment value with an equals sign in it; "auto" is shown as its number, 2.
    for (const char* line : {"start=2\n", "account=LocalSystem\n", "display=Probe\n", "description=A probe.\n",
                             "failure=restart:0\n", "env.PROBE_X=a=b\n", "control_timeout_ms=700\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
    ASSERT_EQ(Shell(cli + "start probe --verbose", &out), 0) << out;
    // The command started the service without the fixture's Start, so the ids are noted by hand;
    // the same is done after boot.
    Remember(nullptr);
    ASSERT_EQ(Shell(cli + "start probe", &out), 1);
    EXPECT_NE(out.find("error 1056: An instance of the service is already running."), std::string::npos) << out;
    EXPECT_TRUE(WaitFor([&] { return Shell(cli + "query probe", &out) == 0 && out.find("state=4 RUNNING") != std::string::npos; }));
    ASSERT_EQ(Shell(cli + "list", &out), 0);
    // An exact match works because the root is private to this test and holds one record.
    EXPECT_EQ(out, "probe\n");
    EXPECT_EQ(Shell(cli + "stop probe", &out), 0) << out;
    EXPECT_EQ(out, "stopped\n");
    // Refused with 1062 straight after the stop, which shows that the stop command returned only
    // once the service had stopped.
    EXPECT_EQ(Shell(cli + "control probe 1", &out), 1);
    EXPECT_NE(out.find("error 1062"), std::string::npos) << out;
    // Start-up of the system: every automatic service that is not running.
    ASSERT_EQ(Shell(cli + "boot", &out), 0) << out;
    EXPECT_EQ(out, "probe started\n");
    Remember(nullptr);
    // A service still starting accepts no stop yet.
    EXPECT_TRUE(WaitFor([&] { return Shell(cli + "query probe", &out) == 0 && out.find("state=4 RUNNING") != std::string::npos; }));
    // Stopped first, so that delete removes the record at once instead of marking it, and the
    // query below finds nothing.
    EXPECT_EQ(Shell(cli + "stop probe", &out), 0) << out;
    EXPECT_EQ(Shell(cli + "delete probe", &out), 0) << out;
    EXPECT_EQ(Shell(cli + "query probe", &out), 1);
    EXPECT_NE(out.find("error 1060"), std::string::npos) << out;
}

} // namespace
