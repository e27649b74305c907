// The Sorvald program run as a process from a private folder: the
// file-name check, the command-line verbs against a private service-manager
// root, and the console mode ("-debug") with the fake engines under the
// engine's name beside it.
#include <sys/prctl.h>

#include <algorithm>

#include "support/loopback.h"
#include "support/regex_match.h"
#include "support/test_paths.h"
#include "sorvald_test_util.h"

namespace {

using namespace sorvald_test;

const auto* const g_console_env = service_runtime_env();

const char kUsage[] =
    "Usage: -debug   run as non-service (console application).\n"
    "       -install to install the program as a service.\n"
    "       -remove  to remove the service.\n";

class SorvaldProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir((dir_ / "bin").c_str(), 0755);
        program_ = dir_ / "bin/Sorvald";
        CopyFile(test_paths::built("Sorvald"), program_);
        env_ = {{"VIZ_SCM_ROOT", dir_ / "root"},
                {"VIZ_SCM_SUPERVISOR", test_paths::built("vizscm")},
                {"VIZ_DEBUG_OUTPUT", dir_ / "debug.log"},
                {"SORVALD_KEY_DIR", dir_ / "keys"},
                {"FAKE_ENGINE_JOURNAL", dir_ / "journal"},
                {"SORVALD_RETRY_MS", "300"}};
        ::setenv("SORVALD_KEY_DIR", (dir_ / "keys").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("SORVALD_KEY_DIR"); }

    int Run(std::vector<std::string> args, std::string* out, std::string* err = nullptr,
            const std::string& program = "")
    {
        args.insert(args.begin(), program.empty() ? program_ : program);
        return RunToEnd(args, env_, dir_, out, err);
    }
    std::string Debug() { return Slurp(dir_ / "debug.log"); }
    std::vector<std::string> Journal() { return Lines(Slurp(dir_ / "journal")); }
    void Engine(const std::string& variant) { CopyFile(FakeEngine(variant), dir_ / "bin/libVelmora.so"); }
    std::unique_ptr<Child> StartConsole()
    {
        return std::make_unique<Child>(std::vector<std::string>{program_, "-debug"}, env_,
                                       dir_ / "console.out", dir_ / "console.err");
    }

    Temp_Dir dir_;
    std::string program_;
    std::map<std::string, std::string> env_;
};

TEST_F(SorvaldProgramTest, WrongFileNameIsRefusedBeforeAnyArgument)
{
    for (const char* name : {"sorvald", "Sorvald.exe", "SORVALD"}) {
        SCOPED_TRACE(name);
        const std::string other = dir_ / (std::string("bin/") + name);
        CopyFile(test_paths::built("Sorvald"), other);
        ::unlink((dir_ / "debug.log").c_str());
        std::string out;
        EXPECT_EQ(Run({"-install"}, &out, nullptr, other), 255);
        EXPECT_EQ(out, "");
        EXPECT_NE(Debug().find("Executable have wrong name"), std::string::npos);
        EXPECT_NE(::access((dir_ / "root/Zoverodovez").c_str(), F_OK), 0);
    }
}

TEST_F(SorvaldProgramTest, VersionUsageAndQueries)
{
    const Compiled_Regex version(R"(Data Archive Service v\.11\.0\.2 \(build [0-9A-Za-z.]+\)\n)");
    struct Row {
        std::vector<std::string> args;
        std::string out; // exact, or the version line when "version"
        int code;
    };
    const Row rows[] = {
        {{"--version"}, "version", 0},
        {{"-debug", "--version"}, "version", 0},
        {{"-gs"}, "The service is not installed\nResult code: 1\n", 1},
        {{"-remove"}, "Delete service ...\nThe service is not installed\n", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        std::string out;
        EXPECT_EQ(Run(r.args, &out), r.code);
        if (r.out == "version")
            EXPECT_TRUE(version.full_match(out)) << out;
        else
            EXPECT_EQ(out, r.out);
    }
    // Help: the usage, every verb and the environment, exit 0.
    for (const char* help : {"--help", "-h", "-help", "help", "-?"}) {
        SCOPED_TRACE(help);
        std::string out;
        EXPECT_EQ(Run({help}, &out), 0);
        EXPECT_EQ(out.rfind(kUsage, 0), 0u) << out;
        for (const char* word : {"-gs", "--version", "SORVALD_KEY_DIR", "SORVALD_SERVICE_ADDRESS", "SORVALD_RETRY_MS",
                                 "SORVALD_MONITOR_PERIOD_MS", "VIZ_SCM_ROOT", "VIZ_DEBUG_OUTPUT", "Sorvald.ini"})
            EXPECT_NE(out.find(word), std::string::npos) << word;
    }
    // An unknown option is an error: its name and the usage on standard
    // error, exit 2.
    for (const char* unknown : {"debug", "--self-test", "--verbose", "-bogus", "/"}) {
        SCOPED_TRACE(unknown);
        std::string out;
        std::string err;
        EXPECT_EQ(Run({unknown}, &out, &err), 2);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, std::string("Sorvald: unknown option \"") + unknown + "\"\n" + kUsage);
    }
    EXPECT_EQ(Journal().size(), 0u) << "a console command ran the engine";
}

TEST_F(SorvaldProgramTest, InstallAndRemoveThroughTheServiceManager)
{
    std::string out;
    env_["SORVALD_SERVICE_ADDRESS"] = "127.0.61.30";
    EXPECT_EQ(Run({"/INSTALL"}, &out), 0);
    EXPECT_EQ(out, "Service has been installed\nKey folder: " + (dir_ / "keys") + "\nService address: 127.0.61.30\n");
    EXPECT_EQ(Run({"-install"}, &out), 0);
    EXPECT_EQ(out, "The service is already installed\n");
    EXPECT_EQ(Run({"/Gs"}, &out), 1);
    EXPECT_EQ(out, "Service is not running\nResult code: 1\n");

    // The record as the layer's own front end shows it.
    EXPECT_EQ(RunToEnd({test_paths::built("vizscm"), "show", "Zoverodovez"}, env_, dir_, &out), 0);
    EXPECT_NE(out.find("binary_path=\"" + program_ + "\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("start=2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("type=16\n"), std::string::npos) << out;
    EXPECT_NE(out.find("error_control=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("account=LocalSystem\n"), std::string::npos) << out;
    EXPECT_NE(out.find("display=QV Data Archiver\n"), std::string::npos) << out;
    EXPECT_NE(out.find("description=QV Data Archive service.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("failure=restart:0\nreset=0\n"), std::string::npos) << out;
    // What the service needs of the installer's environment.
    EXPECT_NE(out.find("env.SORVALD_KEY_DIR=" + (dir_ / "keys") + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("env.SORVALD_SERVICE_ADDRESS=127.0.61.30\n"), std::string::npos) << out;

    // Stopped already: deleted without a word of stopping it.
    EXPECT_EQ(Run({"-remove"}, &out), 0);
    EXPECT_EQ(out, "Delete service ...\nService has been deleted\n");
    EXPECT_EQ(Run({"-gs"}, &out), 1);
    EXPECT_EQ(out, "The service is not installed\nResult code: 1\n");
}

// A service manager that cannot be opened: each verb says so on standard
// error with the folder of the records and the error's text, exit 1.
TEST_F(SorvaldProgramTest, ServiceManagerFailuresAreExplainedOnStandardError)
{
    env_["VIZ_SCM_ROOT"] = "/proc/nope";
    for (const char* verb : {"-install", "-remove", "-gs"}) {
        SCOPED_TRACE(verb);
        std::string out;
        std::string err;
        EXPECT_EQ(Run({verb}, &out, &err), 1);
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        EXPECT_EQ(err.rfind("Sorvald: cannot open the service manager (its records in /proc/nope, $VIZ_SCM_ROOT): ", 0), 0u)
            << err;
        EXPECT_NE(err.find("(error "), std::string::npos) << err;
    }
}

TEST_F(SorvaldProgramTest, WithoutArgumentsOutsideTheServiceManager)
{
    std::string out;
    std::string err;
    env_.erase("VIZ_SCM_FD");
    EXPECT_EQ(Run({}, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("not started by the service manager; run \"Sorvald -debug\""), std::string::npos) << err;
    EXPECT_NE(Debug().find("StartServiceCtrlDispatcher failed"), std::string::npos);
}

// The program exports the free routines of the status and control records
// and nothing else: above all not its copy of the runtime, which the engine
// must never bind to.
TEST_F(SorvaldProgramTest, ExportsOnlyTheStatusRecordFreeRoutines)
{
    std::string out;
    ASSERT_EQ(RunToEnd({"/bin/sh", "-c",
                        std::string("nm -D --defined-only '") + test_paths::built("Sorvald") + "' | c++filt"},
                       {}, dir_, &out),
              0);
    std::vector<std::string> code;
    for (const std::string& line : Lines(out)) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos && line.compare(sp, 3, " T ") == 0)
            code.push_back(line.substr(sp + 3));
    }
    std::sort(code.begin(), code.end());
    EXPECT_EQ(code, (std::vector<std::string>{"IPC_DA_Status::t_get_req_Free(IPC_DA_Status::t_get_req*)", "IPC_DA_Status::t_get_req_Free_Clone(IPC_DA_Status::t_get_req*)", "IPC_DA_Status::t_get_res_Free(IPC_DA_Status::t_get_res*)", "IPC_DA_Status::t_get_res_Free_Clone(IPC_DA_Status::t_get_res*)", "IPC_DA_Status::t_get_status_ex_Free(IPC_DA_Status::t_get_status_ex*)", "IPC_DA_Status::t_get_status_ex_Free_Clone(IPC_DA_Status::t_get_status_ex*)", "IPC_DA_Status::t_status_Free(IPC_DA_Status::t_status*)", "IPC_DA_Status::t_status_Free_Clone(IPC_DA_Status::t_status*)", "LogRefusalFirstInProgram"}))
        << out;
    EXPECT_EQ(out.find("VIZ_"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Console mode

constexpr uint32_t kConsoleAddress = (127u << 24) | (61u << 8) | 17u; // 127.0.61.17

TEST_F(SorvaldProgramTest, ConsoleRunsTheEngineWithTheSettings)
{
    const uint16_t port = FreePort(kConsoleAddress);
    WriteSettings(dir_ / "bin/config.bini", std::to_string(port), "secret");
    Engine("v1");
    env_["SORVALD_SERVICE_ADDRESS"] = "127.0.61.17";
    auto c = StartConsole();
    ASSERT_TRUE(WaitFor([&] {
        return CurrentStatus(kConsoleAddress, port) == "Data Archive Status: Ready (fake v1)";
    })) << Debug();
    EXPECT_EQ(ControlValue(kConsoleAddress, port, "params", "service.port"), std::to_string(port));
    EXPECT_EQ(ControlValue(kConsoleAddress, port, "engine", "filename"), dir_ / "bin/libVelmora.so");
    EXPECT_EQ(Journal(), (std::vector<std::string>{"v1 init verbose=0 crypto=0 force=0", "v1 run"}));
    // Nothing in the console stops the run; the process is ended.
    EXPECT_EQ(c->Kill(), 128 + SIGKILL);
    EXPECT_EQ(Slurp(dir_ / "console.out"), "CmdDebugService()\n");
    const std::string debug = Debug();
    EXPECT_EQ(debug.find("secret"), std::string::npos);
    EXPECT_NE(debug.find("[ServiceContext::DoSetValue] params.service.port : '" + std::to_string(port) + "'"),
              std::string::npos);
}

TEST_F(SorvaldProgramTest, ConsoleEndsWhenTheRunEndsNormally)
{
    const uint16_t port = FreePort(kConsoleAddress + 1);
    WriteSettings(dir_ / "bin/config.bini", std::to_string(port));
    Engine("returns");
    env_["SORVALD_SERVICE_ADDRESS"] = "127.0.61.18";
    auto c = StartConsole();
    EXPECT_EQ(c->Wait(20000), 0);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"returns init verbose=0 crypto=0 force=0", "returns run", "returns done"}));
    const std::string debug = Debug();
    EXPECT_NE(debug.find("[ViviZuruvodMainRunEngine] engine freed\n"), std::string::npos);
    EXPECT_EQ(debug.find("Unknown Data Archiving Service error"), std::string::npos);
}

// A failing engine is retried after a growing pause, not in a busy loop, and
// the status port stays reachable meanwhile.
TEST_F(SorvaldProgramTest, ConsoleRetriesAFailingEngineWithAPause)
{
    const uint16_t port = FreePort(kConsoleAddress + 2);
    WriteSettings(dir_ / "bin/config.bini", std::to_string(port));
    Engine("initfail");
    env_["SORVALD_SERVICE_ADDRESS"] = "127.0.61.19";
    auto c = StartConsole();
    ASSERT_TRUE(WaitFor([&] { return Journal().size() >= 2; }));
    // Served between the runs too (each run takes its server down for a
    // moment), naming why the engine does not run.
    EXPECT_TRUE(WaitFor([&] {
        return CurrentStatus(kConsoleAddress + 2, port) ==
            "Data Archive Status: Can't start the engine: the engine's InitEngineEx failed";
    }));
    // 300, 600, 1200 ms: within about two seconds four runs at most (a
    // loaded machine only makes it fewer), and a second run comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(Journal().size(), 8u); // init and done per run
    EXPECT_TRUE(WaitFor([&] { return Journal().size() >= 4; }));
    c->Kill();
    EXPECT_NE(Slurp(dir_ / "console.err")
                  .find("Sorvald: engine run failed: the engine's InitEngineEx failed; next attempt in 0.3 s\n"),
              std::string::npos)
        << Slurp(dir_ / "console.err");
}

// No settings file and no engine, as on a fresh machine: the defaults, the
// status port 7456, and a plain explanation on standard error. The missing
// file is the documented first start, not a failure to load one.
TEST_F(SorvaldProgramTest, ConsoleOnDefaultsWithoutAnEngine)
{
    const uint32_t address = fixed_port_address(7456, 61, 20); // 7456 is fixed
    env_["SORVALD_SERVICE_ADDRESS"] = address_text(address);
    auto c = StartConsole();
    ASSERT_TRUE(WaitFor([&] { return ControlValue(address, 7456, "params", "service.port") == "7456"; })) << Debug();
    ASSERT_TRUE(WaitFor([&] {
        return Slurp(dir_ / "console.err").find("libVelmora.so is missing") != std::string::npos;
    }));
    EXPECT_EQ(CurrentStatus(address, 7456).find("Can't load"), std::string::npos) << CurrentStatus(address, 7456);
    c->Kill();
    EXPECT_EQ(Debug().find("Can't load"), std::string::npos) << Debug();
}

// An exception from InitEngineEx or RunEngineEx while an engine thread
// still runs: the engine is stopped before it is finished and unloaded, and
// the program ends by itself (no abort, no crash dump) after writing the
// exception, with exit code 1.
TEST_F(SorvaldProgramTest, ConsoleEngineExceptionEndsTheProgramCleanly)
{
    const uint16_t port = FreePort(kConsoleAddress + 4);
    WriteSettings(dir_ / "bin/config.bini", std::to_string(port));
    env_["SORVALD_SERVICE_ADDRESS"] = "127.0.61.21";
    struct Case {
        const char* variant;
        const char* text;
        std::vector<std::string> journal;
    };
    for (const Case& c : {Case{"throws", "boom 42", {"throws init verbose=0 crypto=0 force=0", "throws run", "throws stop", "throws worker joined", "throws done"}},
                          Case{"initthrows", "init boom 7", {"initthrows init verbose=0 crypto=0 force=0", "initthrows stop", "initthrows worker joined", "initthrows done"}}}) {
        SCOPED_TRACE(c.variant);
        Engine(c.variant);
        ::unlink((dir_ / "journal").c_str());
        auto p = StartConsole();
        EXPECT_EQ(p->Wait(20000), 1) << Debug();
        EXPECT_EQ(Journal(), c.journal);
        EXPECT_NE(Debug().find(std::string("[ViviZuruvodMain] Exception\n") + c.text + "\n"), std::string::npos) << Debug();
        EXPECT_NE(Slurp(dir_ / "console.err").find(std::string("Sorvald: ") + c.text + "\n"), std::string::npos);
    }
}

TEST_F(SorvaldProgramTest, ConsolePortThatCannotBeBoundEndsTheProgram)
{
    const uint32_t address = kConsoleAddress + 5;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    WriteSettings(dir_ / "bin/config.bini", std::to_string(ntohs(sa.sin_port)));
    Engine("v1");
    env_["SORVALD_SERVICE_ADDRESS"] = "127.0.61.22";
    auto c = StartConsole();
    EXPECT_EQ(c->Wait(20000), 1);
    ::close(fd);
    EXPECT_NE(Debug().find("[ViviZuruvodMain] Exception\n"), std::string::npos) << Debug();
    EXPECT_NE(Slurp(dir_ / "console.err")
                  .find("Sorvald: cannot listen on 127.0.61.22:" + std::to_string(ntohs(sa.sin_port)) +
                        " (the setting service_port and $SORVALD_SERVICE_ADDRESS): "),
              std::string::npos)
        << Slurp(dir_ / "console.err");
    EXPECT_TRUE(Journal().empty());
}

// A settings file that exists but cannot be read (its key container is
// elsewhere): no engine run, the failure stays in the status, and the
// console names the file, the key folder and the reason. Once the key is
// back the settings load and the engine runs.
TEST_F(SorvaldProgramTest, ConsoleWithUnreadableSettingsArchivesNothing)
{
    const uint32_t address = fixed_port_address(7456, 61, 23);
    const uint16_t port = FreePort(address);
    WriteSettings(dir_ / "bin/config.bini", std::to_string(port));
    ASSERT_EQ(::rename((dir_ / "keys").c_str(), (dir_ / "keys.away").c_str()), 0);
    Engine("v1");
    // The shipped log settings, their file put into the test's folder.
    std::string ini = Slurp(test_paths::source("dist/Sorvald.ini"));
    const std::string device = "log_device = sorvald-%Y%m%d.log";
    ASSERT_NE(ini.find(device), std::string::npos);
    ini.replace(ini.find(device), device.size(), "log_device = " + (dir_ / "sorvald.log"));
    {
        std::ofstream(dir_ / "bin/Sorvald.ini") << ini;
    }
    env_["SORVALD_SERVICE_ADDRESS"] = address_text(address);
    auto c = StartConsole();
    ASSERT_TRUE(WaitFor([&] {
        return Slurp(dir_ / "console.err").find("nothing is archived until it loads") != std::string::npos;
    })) << Debug();
    const std::string err = Slurp(dir_ / "console.err");
    EXPECT_NE(err.find("Sorvald: cannot load the settings file " + (dir_ / "bin/config.bini") +
                       " with the key folder " + (dir_ / "keys") + ": "),
              std::string::npos)
        << err;
    // Served on the fallback port with the failure (once its server is up),
    // and still so through several retries.
    EXPECT_TRUE(WaitFor([&] { return CurrentStatus(address, 7456) == "Data Archive Status: Can't load setting."; }))
        << Debug();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(CurrentStatus(address, 7456), "Data Archive Status: Can't load setting.");
    EXPECT_TRUE(Journal().empty()) << "the engine ran without settings";
    // The log names it at level 0 with the wall-clock time, a line of its own.
    const Compiled_Regex logged(R"(\[[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] 0 \[sorvald\] )"
                                R"(cannot load the settings file .*/bin/config\.bini with the key folder .*/keys: .*; )"
                                R"(nothing is archived until it loads)");
    const std::vector<std::string> lines = Lines(Slurp(dir_ / "sorvald.log"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return logged.full_match(l); }))
        << Slurp(dir_ / "sorvald.log");
    EXPECT_NE(::access((dir_ / "archive.db").c_str(), F_OK), 0);

    ASSERT_EQ(::rename((dir_ / "keys.away").c_str(), (dir_ / "keys").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] {
        return CurrentStatus(address, port) == "Data Archive Status: Ready (fake v1)";
    },
                        60000))
        << Debug();
    c->Kill();
}

} // namespace
