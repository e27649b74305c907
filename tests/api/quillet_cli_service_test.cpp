// quillet-cli's service commands against a private service-control root
// with the probe service installed under the archiver's name: the program
// ends only once the commands it asked for have ended, so a restart leaves
// the service running; a command still running at the stated time-out, or
// one that failed, ends it with 1 and names the command.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "api/quillet_test_util.h"
#include "api/service_record_util.h"
#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"
#include "service/sorvald_test_util.h"
#include "support/file_text.h"
#include "support/loopback.h"
#include "support/test_paths.h"
#include "support/wait_until.h"

namespace {

using namespace quillet_test;
using settings_test::RunShell;
namespace d = scm::detail;

constexpr const char kService[] = "Zoverodovez";

class QuilletCliServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ::setenv("VIZ_SCM_ROOT", (dir_ / "services").c_str(), 1);
        ::setenv("VIZ_SCM_SUPERVISOR", test_paths::built("vizscm"), 1);
        std::filesystem::create_directory(dir_ / "services");
        CopyFile(test_paths::built("quillet-cli"), dir_ / "quillet-cli");
        std::filesystem::permissions(dir_ / "quillet-cli", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
        CopyFile(test_paths::built("Quillet"), dir_ / "libQuillet.so");
    }
    void TearDown() override
    {
        service_record::EndProcesses(kService);
        ::unsetenv("VIZ_SCM_ROOT");
        ::unsetenv("SORVALD_KEY_DIR");
        if (holder_ >= 0)
            ::close(holder_);
    }
    void Install(const std::string& program) { service_record::Install(kService, program); }
    void SetRecordEnv(const char* name, const char* value) { service_record::SetEnv(kService, name, value); }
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
    // Service mains the probe entered so far.
    int Mains()
    {
        std::ifstream in(dir_ / (std::string("services/") + kService + "/work/probe.log"));
        int n = 0;
        for (std::string l; std::getline(in, l);)
            n += l.rfind("main ", 0) == 0;
        return n;
    }
    // quillet-cli with the script on its input; standard error after the
    // results. The program may end while a service command's thread still
    // sleeps out the pause after a stop, and LeakSanitizer's stop of every
    // thread at the exit can crash on such a thread ("Tracer caught signal
    // 11"), so these runs leave the leak check to the other quillet-cli tests.
    std::pair<int, std::string> Cli(const std::string& script, const std::string& args = "")
    {
        {
            std::ofstream(dir_ / "script.txt") << script;
        }
        return RunShell("cd '" + dir_.path() + "' && ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" ./quillet-cli " +
                        args + " script.txt 2>&1");
    }

    // The real Sorvald, with `engine` beside it (none: no engine), installed
    // with its key folder and status address in its record and in this
    // process's environment.
    void InstallSorvald(uint32_t address, const std::string& engine)
    {
        sorvald_test::CopyFile(test_paths::built("Sorvald"), dir_ / "Sorvald");
        if (!engine.empty())
            sorvald_test::CopyFile(engine, dir_ / "libVelmora.so");
        Install(dir_ / "Sorvald");
        SetRecordEnv("SORVALD_KEY_DIR", (dir_ / "keys").c_str());
        SetRecordEnv("SORVALD_SERVICE_ADDRESS", address_text(address).c_str());
        ::setenv("SORVALD_KEY_DIR", (dir_ / "keys").c_str(), 1);
    }
    // A port that another program holds on the address (until the test's
    // end): its number.
    std::string HoldPort(uint32_t address)
    {
        holder_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address);
        socklen_t length = sizeof sa;
        EXPECT_EQ(::bind(holder_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(holder_, 1), 0);
        EXPECT_EQ(::getsockname(holder_, reinterpret_cast<sockaddr*>(&sa), &length), 0);
        return std::to_string(ntohs(sa.sin_port));
    }

    TempDir dir_;
    int holder_ = -1;
};

// The administrator's restart: quillet-cli ends once the service was
// stopped and started again, and it keeps running.
TEST_F(QuilletCliServiceTest, RestartLeavesTheServiceRunning)
{
    Install(test_paths::built("scm_probe"));
    const auto [started, start_out] = Cli("init\nstart\ndone\n");
    EXPECT_EQ(started, 0) << start_out;
    ASSERT_TRUE(wait_until([&] { return State() == scm::SERVICE_RUNNING && Mains() == 1; }, std::chrono::seconds(30)));

    const auto [status, out] = Cli("init\nrestart\ndone\n");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "true\ntrue\ntrue\n");
    // Nothing of the restart is left to a thread the process end could cut.
    EXPECT_NE(State(), scm::SERVICE_STOPPED);
    EXPECT_TRUE(wait_until([&] { return State() == scm::SERVICE_RUNNING && Mains() == 2; }, std::chrono::seconds(30)))
        << "state " << State() << ", mains " << Mains();

    // A stopped service is started by a restart.
    ASSERT_EQ(Cli("init\nstop\ndone\n").first, 0);
    ASSERT_EQ(State(), scm::SERVICE_STOPPED);
    const auto [again, again_out] = Cli("init\nrestart\ndone\n");
    EXPECT_EQ(again, 0) << again_out;
    EXPECT_TRUE(wait_until([&] { return State() == scm::SERVICE_RUNNING && Mains() == 3; }, std::chrono::seconds(30)))
        << "state " << State() << ", mains " << Mains();
}

// A command still running at the time-out, and a command that failed, end
// the program with 1, naming the command.
TEST_F(QuilletCliServiceTest, CommandsStillRunningOrFailedAreNamed)
{
    Install(test_paths::built("scm_probe"));
    // The probe reports its stop only once the test releases it.
    const std::string release = dir_ / "release-stop";
    SetRecordEnv("SCM_PROBE_HOLD_STOP", release.c_str());
    ASSERT_EQ(Cli("init\nstart\ndone\n").first, 0);
    ASSERT_TRUE(wait_until([&] { return State() == scm::SERVICE_RUNNING; }, std::chrono::seconds(30)));
    const auto [status, out] = Cli("init\nstop\ndone\n", "--wait 0");
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(out.find("quillet-cli: service commands: stop is still running after 0 s\n") != std::string::npos ||
                out.find("quillet-cli: service commands: stop has not begun after 0 s\n") != std::string::npos)
        << out;

    // That stop may have been cut short: this one ends it.
    std::ofstream(release).close();
    const auto [stopped, stop_out] = Cli("init\nstop\ndone\n");
    EXPECT_EQ(stopped, 0) << stop_out;
    ASSERT_TRUE(wait_until([&] { return !d::SupervisorAlive(kService); }, std::chrono::seconds(60)));

    // The service's program is gone: the start fails, with the manager's
    // reason.
    scm::SC_HANDLE m = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
    scm::SC_HANDLE s = scm::OpenService(m, kService, scm::SERVICE_ALL_ACCESS);
    ASSERT_TRUE(scm::ChangeServiceConfig(s, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE,
                                         "\"/nonexistent/Sorvald\"", nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr));
    scm::CloseServiceHandle(s);
    scm::CloseServiceHandle(m);
    const auto [failed, why] = Cli("init\nstart\ndone\n");
    EXPECT_EQ(failed, 1) << why;
    EXPECT_EQ(why.rfind("true\ntrue\ntrue\nquillet-cli: service commands: start: ", 0), 0u) << why;
}

// A service that stops at once with its failure (as Sorvald does when its
// status port is taken): start and restart wait for that and fail with its
// exit codes instead of answering that the start was taken.
TEST_F(QuilletCliServiceTest, AStartThatEndsAtOnceFailsWithItsExitCodes)
{
    Install(test_paths::built("scm_probe"));
    SetRecordEnv("SCM_PROBE_FAIL_START", "1");
    const std::string failed = "quillet-cli: service commands: start: the service stopped right after its start: exit "
                               "code 1066, service-specific 1 (";
    auto [status, out] = Cli("init\nstart\ndone\n");
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out.rfind("true\ntrue\ntrue\n" + failed, 0), 0u) << out;

    // Running first, then restarted into the failure.
    SetRecordEnv("SCM_PROBE_FAIL_START", "");
    ASSERT_TRUE(wait_until([&] { return !d::SupervisorAlive(kService); }, std::chrono::seconds(60)));
    std::tie(status, out) = Cli("init\nstart\ndone\n");
    ASSERT_EQ(status, 0) << out;
    SetRecordEnv("SCM_PROBE_FAIL_START", "7");
    std::tie(status, out) = Cli("init\nrestart\ndone\n");
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("quillet-cli: service commands: restart: the service stopped right after its start: exit code "
                       "1066, service-specific 7 ("),
              std::string::npos)
        << out;
}

// The real Sorvald whose status port another program holds: every start,
// restart, and restart after a save that moved the port onto a taken one
// fails with the service's exit codes, on a loaded machine too (stress-ng
// beside it when it is there). The running state is reported only once
// the port is bound, so the first running state the tools see is a real
// one.
TEST_F(QuilletCliServiceTest, StartsOfTheRealSorvaldOnATakenPortFailEveryTime)
{
    const uint32_t address = fixed_port_address(0, 63, 9);
    InstallSorvald(address, sorvald_test::FakeEngine("v1"));
    // A port held by another program for the whole test, and a free one.
    const std::string taken = HoldPort(address);
    const std::string free = std::to_string(sorvald_test::FreePort(address));
    std::unique_ptr<sorvald_test::Child> stress;
    if (auto [found, where] = RunShell("command -v stress-ng"); found == 0 && !where.empty())
        stress = std::make_unique<sorvald_test::Child>(
            std::vector<std::string>{where.substr(0, where.find('\n')), "--cpu", "4", "--timeout", "600s", "--quiet"},
            std::map<std::string, std::string>{}, dir_ / "stress.out", dir_ / "stress.err");
    const std::string exit_codes = "the service stopped right after its start: exit code 1066, service-specific 1 (";
    auto settle = [&] {
        ASSERT_TRUE(wait_until([&] { return !d::SupervisorAlive(kService); }, std::chrono::seconds(60)));
    };
    auto port = [&](const std::string& value) {
        const auto [status, out] = Cli("init\nload\nset service_port " + value + " params\nsave\ndone\n");
        ASSERT_EQ(status, 0) << out;
    };
    ASSERT_NO_FATAL_FAILURE(port(taken));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        // vizscm's start.
        auto [status, out] = RunShell("'" + std::string(test_paths::built("vizscm")) + "' start " + kService + " 2>&1");
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("stopped right after its start: win32_exit=1066 specific_exit=1"), std::string::npos) << out;
        ASSERT_NO_FATAL_FAILURE(settle());
        // quillet-cli's start.
        std::tie(status, out) = Cli("init\nstart\ndone\n");
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("quillet-cli: service commands: start: " + exit_codes), std::string::npos) << out;
        ASSERT_NO_FATAL_FAILURE(settle());
        // Running on a free port, then moved onto the taken one and
        // restarted.
        ASSERT_NO_FATAL_FAILURE(port(free));
        std::tie(status, out) = Cli("init\nstart\ndone\n");
        ASSERT_EQ(status, 0) << out;
        std::tie(status, out) = Cli("init\nload\nset service_port " + taken + " params\nsave\nrestart\ndone\n");
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("quillet-cli: service commands: restart: " + exit_codes), std::string::npos) << out;
        ASSERT_NO_FATAL_FAILURE(settle());
        if (HasFailure())
            break;
    }
    if (stress)
        stress->Kill();
}

// The real Sorvald with an engine it cannot load or start: the service runs
// and tries the engine again, but vizscm's and quillet-cli's start and
// restart fail, the status names the reason, and service.log has it once.
TEST_F(QuilletCliServiceTest, AServiceWhoseEngineCannotStartFailsItsStartWithTheReason)
{
    const uint32_t address = fixed_port_address(0, 63, 10);
    InstallSorvald(address, "");
    SetRecordEnv("SORVALD_RETRY_MS", "100");
    const std::string port = std::to_string(sorvald_test::FreePort(address));
    ASSERT_EQ(Cli("init\nload\nset service_port " + port + " params\nsave\ndone\n").first, 0);
    const std::string log = dir_ / (std::string("services/") + kService + "/service.log");
    struct Row {
        const char* name;
        std::function<void()> engine;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"missing", [] {}, "the engine library " + dir_ / "libVelmora.so" + " is missing"},
        {"not a library", [&] { std::ofstream(dir_ / "libVelmora.so") << "not an ELF file"; },
         "the engine library cannot be loaded: " + dir_ / "libVelmora.so" + ": "},
        {"its start fails", [&] { sorvald_test::CopyFile(sorvald_test::FakeEngine("initfail"), dir_ / "libVelmora.so"); },
         "the engine's InitEngineEx failed"},
    };
    auto said = [&] {
        size_t n = 0;
        const std::string text = file_text(log);
        for (size_t at = text.find("the engine cannot start: "); at != std::string::npos;
             at = text.find("the engine cannot start: ", at + 1))
            ++n;
        return n;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(dir_ / "libVelmora.so");
        row.engine();
        const size_t before = said();
        auto [status, out] = RunShell("'" + std::string(test_paths::built("vizscm")) + "' start " + kService + " 2>&1");
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("runs, but reports that its start failed: win32_exit=1066 specific_exit=2"),
                  std::string::npos)
            << out;
        EXPECT_EQ(State(), scm::SERVICE_RUNNING);
        // Asked again where a run took its server down for a moment.
        std::string status_text;
        EXPECT_TRUE(wait_until(
            [&] {
                status_text = sorvald_test::CurrentStatus(address, uint16_t(std::stoi(port)));
                return status_text.rfind("Data Archive Status: Can't start the engine: " + row.reason, 0) == 0;
            },
            std::chrono::seconds(30)))
            << status_text;
        for (const char* verb : {"restart", "stop\nstart"}) {
            std::tie(status, out) = Cli(std::string("init\n") + verb + "\ndone\n");
            EXPECT_EQ(status, 1) << verb << ": " << out;
            EXPECT_NE(out.find("the service runs, but reports that its start failed: exit code 1066, service-specific "
                               "2 ("),
                      std::string::npos)
                << verb << ": " << out;
        }
        // Tried again and again, said once per process (three starts).
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(said() - before, 3u) << file_text(log);
        EXPECT_NE(file_text(log).find("the engine cannot start: " + row.reason), std::string::npos) << file_text(log);
        ASSERT_EQ(Cli("init\nstop\ndone\n").first, 0);
    }
    // With an engine that starts, all is well again.
    sorvald_test::CopyFile(sorvald_test::FakeEngine("v1"), dir_ / "libVelmora.so");
    const auto [status, out] = Cli("init\nstart\nrestart\ndone\n");
    EXPECT_EQ(status, 0) << out;
    ASSERT_EQ(Cli("init\nstop\ndone\n").first, 0);
}

// The real Sorvald whose engine starts a process that keeps the status
// port, in the service's group or as a daemon of a session of its own: at
// a stop that process ends with the service, and the next start gets the
// port and runs.
TEST_F(QuilletCliServiceTest, ProcessesTheEngineStartedEndWithTheService)
{
    const uint32_t address = fixed_port_address(0, 63, 12);
    InstallSorvald(address, sorvald_test::FakeEngine("v1"));
    const uint16_t port = sorvald_test::FreePort(address);
    ASSERT_EQ(Cli("init\nload\nset service_port " + std::to_string(port) + " params\nsave\ndone\n").first, 0);
    const std::string vizscm = test_paths::built("vizscm");
    for (const char* daemon : {"0", "1"}) {
        SCOPED_TRACE(std::string("daemon ") + daemon);
        const std::string pid_file = dir_ / (std::string("engine-process-") + daemon);
        SetRecordEnv("FAKE_ENGINE_SPAWN", pid_file.c_str());
        SetRecordEnv("FAKE_ENGINE_SPAWN_SETSID", daemon);
        for (int start = 1; start <= 2; ++start) {
            std::filesystem::remove(pid_file);
            auto [status, out] = RunShell("'" + vizscm + "' start " + kService + " 2>&1");
            ASSERT_EQ(status, 0) << start << ": " << out;
            ASSERT_TRUE(wait_until([&] { return !file_text(pid_file).empty(); }, std::chrono::seconds(60)));
            const pid_t left = static_cast<pid_t>(std::stol(file_text(pid_file)));
            EXPECT_FALSE(sorvald_test::CurrentStatus(address, port).empty());
            std::tie(status, out) = RunShell("'" + vizscm + "' stop " + kService + " 2>&1");
            ASSERT_EQ(status, 0) << out;
            // Gone, or ended and not reaped yet.
            const auto ended = [&] {
                const std::string stat = file_text("/proc/" + std::to_string(left) + "/stat");
                const size_t paren = stat.rfind(')');
                return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
            };
            EXPECT_TRUE(wait_until(ended, std::chrono::seconds(30)))
                << "the engine's process " << left << " outlived the service";
        }
    }
}

// Three administrators restart the real Sorvald at once onto a port that
// another program holds, again and again: none of them hears success.
TEST_F(QuilletCliServiceTest, RestartsAtOnceOntoATakenPortAllFail)
{
    const uint32_t address = fixed_port_address(0, 63, 11);
    InstallSorvald(address, sorvald_test::FakeEngine("v1"));
    const std::string taken = HoldPort(address);
    const std::string free = std::to_string(sorvald_test::FreePort(address));
    {
        std::ofstream(dir_ / "restart.txt") << "init\nrestart\ndone\n";
    }
    std::string run;
    for (int i = 1; i <= 3; ++i)
        run += "(ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" ./quillet-cli restart.txt >out" + std::to_string(i) +
            " 2>&1; echo \"rc=$?\" >>out" + std::to_string(i) + ") &\n";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        ASSERT_EQ(Cli("init\nload\nset service_port " + free + " params\nsave\nstart\ndone\n").first, 0);
        ASSERT_EQ(Cli("init\nload\nset service_port " + taken + " params\nsave\ndone\n").first, 0);
        ASSERT_EQ(RunShell("cd '" + dir_.path() + "' && {\n" + run + "wait; }").first, 0);
        for (int i = 1; i <= 3; ++i) {
            const std::string out = file_text(dir_ / ("out" + std::to_string(i)));
            EXPECT_NE(out.find("rc=1\n"), std::string::npos) << i << ": " << out;
            EXPECT_NE(out.find("quillet-cli: service commands: restart: "), std::string::npos) << i << ": " << out;
        }
        ASSERT_TRUE(wait_until([&] { return !d::SupervisorAlive(kService); }, std::chrono::seconds(60)));
        if (HasFailure())
            break;
    }
}

// A line that cannot be run ends the script with 2, but the service
// commands asked before it are waited for: the restart has ended, and the
// service runs, when quillet-cli returns.
TEST_F(QuilletCliServiceTest, ABadLineStillWaitsForTheCommandsBeforeIt)
{
    Install(test_paths::built("scm_probe"));
    ASSERT_EQ(Cli("init\nstart\ndone\n").first, 0);
    ASSERT_TRUE(wait_until([&] { return State() == scm::SERVICE_RUNNING && Mains() == 1; }, std::chrono::seconds(30)));
    const auto [status, out] = Cli("init\nrestart\nbogus-verb\nstop\n");
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(out, "true\ntrue\nquillet-cli: line 3: cannot run: bogus-verb\n");
    EXPECT_EQ(State(), scm::SERVICE_RUNNING);
    EXPECT_EQ(Mains(), 2);
}

// A stop whose service stops and is started again (by another
// administrator's restart) between two of its looks has stopped it: it
// succeeds instead of waiting for a stopped state that will not come. The
// probe's stop hints 1 s between looks; the test starts the service again
// as soon as it has stopped.
TEST_F(QuilletCliServiceTest, AStopThatMissesTheStoppedStateBetweenItsLooksSucceeds)
{
    Install(test_paths::built("scm_probe"));
    const std::string release = dir_ / "release-stop";
    SetRecordEnv("SCM_PROBE_HOLD_STOP", release.c_str());
    SetRecordEnv("SCM_PROBE_STOP_STEPS", "1");
    ASSERT_EQ(Cli("init\nstart\ndone\n").first, 0);
    ASSERT_TRUE(wait_until([&] { return State() == scm::SERVICE_RUNNING; }, std::chrono::seconds(30)));
    {
        std::ofstream(dir_ / "stop.txt") << "init\nstop\ndone\n";
    }
    auto stop = std::async(std::launch::async, [&] {
        return RunShell("cd '" + dir_.path() +
                        "' && ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" ./quillet-cli stop.txt 2>&1");
    });
    ASSERT_TRUE(wait_until([&] { return State() == scm::SERVICE_STOP_PENDING; }, std::chrono::seconds(60)));
    std::ofstream(release).close();
    ASSERT_TRUE(wait_until([&] { return State() == scm::SERVICE_STOPPED; }, std::chrono::seconds(60)));
    std::filesystem::remove(release);
    // The manager refuses a start while the stopped process still winds
    // down.
    ASSERT_TRUE(wait_until([&] { return Cli("init\nstart\ndone\n").first == 0; }, std::chrono::seconds(60),
                           kProcessPoll));
    const auto [status, out] = stop.get();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "true\ntrue\ntrue\n");
    EXPECT_EQ(State(), scm::SERVICE_RUNNING);
    // Nothing held at the end.
    std::ofstream(release).close();
}

// Three administrators restart at once: the service ends running, and none
// of them is told its restart failed.
TEST_F(QuilletCliServiceTest, RestartsAtOnceThatEndRunningAllSucceed)
{
    Install(test_paths::built("scm_probe"));
    ASSERT_EQ(Cli("init\nstart\ndone\n").first, 0);
    ASSERT_TRUE(wait_until([&] { return State() == scm::SERVICE_RUNNING; }, std::chrono::seconds(30)));
    {
        std::ofstream(dir_ / "restart.txt") << "init\nrestart\ndone\n";
    }
    std::string run;
    for (int i = 1; i <= 3; ++i)
        run += "(ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" ./quillet-cli restart.txt >out" + std::to_string(i) +
            " 2>&1; echo \"rc=$?\" >>out" + std::to_string(i) + ") &\n";
    ASSERT_EQ(RunShell("cd '" + dir_.path() + "' && {\n" + run + "wait; }").first, 0);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(file_text(dir_ / ("out" + std::to_string(i))), "true\ntrue\ntrue\nrc=0\n") << i;
    EXPECT_EQ(State(), scm::SERVICE_RUNNING);
}

} // namespace
