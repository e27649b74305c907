// Sorvald's entry point: the file-name check, then either the service
// dispatcher (no arguments) or one console command.
//
// Environment (for deployments and tests, all optional):
//   SORVALD_SERVICE_ADDRESS    IPv4 address the status port binds (default:
//                              every local address)
//   SORVALD_KEY_DIR            the key folder (see platform/keys)
//   SORVALD_MONITOR_PERIOD_MS  period of the monitoring thread
//   SORVALD_RETRY_MS           first pause after a failed engine run
//   SORVALD_START_TIMEOUT_MS   how long a new engine may take to complete its start
//   SORVALD_STOP_LIMIT_MS      how long a stop may take before the process ends
//   SORVALD_SETTLE_MS          how long a new engine runs after its start before it is kept
// "-install" records the key folder and the service address it was run
// with in the service's record, so that the service finds them.
//
// Exit codes: 0 done (also "already installed", "not installed"); 1 the
// command or the console run failed; 2 an unknown option; 255 a wrong
// program file name; "-gs" exits with the service's state (1 stopped or
// not installed, 4 running, ...). A failure is explained on standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>

#include "settings/settings_debug.h"
#include "platform/keys/key_container.h"
#include "platform/crashdump/crash_dump.h"
#include "platform/crashdump/dump_retention.h"
#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"
#include "service/engine_update.h"
#include "service/service_context.h"
#include "service/service_main.h"
#include "viz/lib_c_global.h"
#include "viz/viz_build_info.h"
#include "viz/viz_exception.h"
#include "viz/viz_file.h"
#include "viz/viz_log_device.h"

namespace {

constexpr const char kDisplayName[] = "QV Data Archiver";
constexpr const char kDescription[] = "QV Data Archive service.";

// A service without descriptors 0-2 would hand them to the first sockets
// and files it opens, and a stray write to "standard error" would land there.
void ReopenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        const int n = ::open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
}

int EnvNumber(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (*end == '\0' && n > 0 && n < 24L * 3600 * 1000) ? static_cast<int>(n) : fallback;
}

void ApplyEnvironment(ServiceContext* context, bool console)
{
    SorvaldOptions options;
    options.console = console;
    options.monitor_period_ms = EnvNumber("SORVALD_MONITOR_PERIOD_MS", options.monitor_period_ms);
    options.first_backoff_ms = EnvNumber("SORVALD_RETRY_MS", options.first_backoff_ms);
    options.engine_start_timeout_ms = EnvNumber("SORVALD_START_TIMEOUT_MS", options.engine_start_timeout_ms);
    options.stop_limit_ms = EnvNumber("SORVALD_STOP_LIMIT_MS", options.stop_limit_ms);
    options.engine_settle_ms = EnvNumber("SORVALD_SETTLE_MS", options.engine_settle_ms);
    if (options.max_backoff_ms < options.first_backoff_ms)
        options.max_backoff_ms = options.first_backoff_ms;
    options.update = {&ViviZuruvodUpdate::DownloadUpdate, &CheckDownloadedEngine};
    SetSorvaldOptions(options);

    if (const char* a = std::getenv("SORVALD_SERVICE_ADDRESS"); a && *a) {
        in_addr in{};
        if (::inet_pton(AF_INET, a, &in) == 1)
            context->SetServerAddress(t_ip_address::v4(ntohl(in.s_addr)));
        else
            VIZ_OS_Debug_Print("SORVALD_SERVICE_ADDRESS '%s' is no IPv4 address, ignored\n", a);
    }
}

// "what failed: the error's text (code N)" of the last error.
VIZ_Exception ServiceFailure(const char* what)
{
    const uint32_t error = scm::GetLastError();
    const char* text = scm::ErrorText(error);
    return VIZ_Exception("%s: %s (error %u)", what, text ? text : "unknown error", static_cast<unsigned>(error));
}

// The service manager that cannot be opened, with the folder of its
// records.
VIZ_Exception ManagerFailure()
{
    const std::string root = scm::detail::Root();
    const uint32_t error = scm::GetLastError();
    const char* text = scm::ErrorText(error);
    return VIZ_Exception("cannot open the service manager (its records in %s, $VIZ_SCM_ROOT): %s (error %u)",
                         root.c_str(), text ? text : "unknown error", static_cast<unsigned>(error));
}

// Prints the text of the last error for the two errors that have one and
// raises every other.
void ReportServiceError()
{
    const uint32_t error = scm::GetLastError();
    if (error == scm::ERROR_SERVICE_DOES_NOT_EXIST)
        std::printf("The service is not installed\n");
    else if (error == scm::ERROR_SERVICE_EXISTS)
        std::printf("The service is already installed\n");
    else
        throw ServiceFailure("the service manager refused");
}

void ReportException(const VIZ_Exception& e) { std::fprintf(stderr, "Sorvald: %s\n", e.what()); }

bool RunServiceDispatcher()
{
    static const scm::SERVICE_TABLE_ENTRY table[] = {{kServiceName, &ServiceProc},
                                                     {nullptr, nullptr}};
    if (scm::StartServiceCtrlDispatcher(table))
        return true;
    VIZ_OS_Debug_Print("StartServiceCtrlDispatcher failed\n");
    std::fprintf(stderr, "Sorvald: not started by the service manager; run \"Sorvald -debug\" in a console, or "
                         "\"vizscm start %s\" after \"Sorvald -install\" (\"Sorvald --help\" tells more)\n",
                 kServiceName);
    return false;
}

// Held while a signal's stop runs, and by the main thread from the end of
// a console run on (never released, never freed), so that no stop runs
// while the program's statics are destroyed.
std::mutex& SignalStop()
{
    static std::mutex* stop = new std::mutex;
    return *stop;
}

// Ctrl-C and SIGTERM stop a console run as the stop control stops the
// service (main blocked both before any thread existed); a second one ends
// the program at once.
void StopOnSignals()
{
    std::thread([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        {
            std::lock_guard<std::mutex> stopping(SignalStop());
            std::fprintf(stderr, "Sorvald: %s: stopping\n", signal == SIGINT ? "interrupted" : "terminated");
            ControlHandler(scm::SERVICE_CONTROL_STOP);
        }
        while (sigwait(&set, &signal) != 0) {
        }
        std::fprintf(stderr, "Sorvald: stopped at once\n");
        std::_Exit(128 + signal);
    }).detach();
}

bool CmdDebugService()
{
    std::printf("CmdDebugService()\n");
    std::fflush(stdout);
    StopOnSignals();
    const bool done = ViviZuruvodMain();
    SignalStop().lock();
    return done;
}

// Whether the command line is a console run ("-debug" in any case, "/"
// for "-", "--" as "-").
bool IsConsoleRun(int argc, char** argv)
{
    if (argc < 2 || (argv[1][0] != '-' && argv[1][0] != '/'))
        return false;
    const char* verb = argv[1] + 1;
    if (*verb == '-')
        ++verb;
    return strcasecmp(verb, "debug") == 0;
}

void PrintUsage(FILE* to)
{
    std::fprintf(to, "Usage: -debug   run as non-service (console application).\n");
    std::fprintf(to, "       -install to install the program as a service.\n");
    std::fprintf(to, "       -remove  to remove the service.\n");
}

void PrintHelp()
{
    PrintUsage(stdout);
    std::printf(
        "       -gs      show whether the service runs (its state as the result code).\n"
        "       --version  print the version.  --help  print this text.\n"
        "Without an option Sorvald runs under the service manager (vizscm start %s).\n"
        "Files beside the program: config.bini (the settings, written with quillet-cli), Sorvald.ini (the log\n"
        "settings), libVelmora.so (the engine).\n"
        "Environment:\n"
        "  SORVALD_KEY_DIR            key folder of config.bini (default %s)\n"
        "  SORVALD_SERVICE_ADDRESS    IPv4 address of the status and control port (default: every address)\n"
        "  SORVALD_RETRY_MS           first pause after a failed engine run (ms)\n"
        "  SORVALD_MONITOR_PERIOD_MS  period of the engine monitor (ms)\n"
        "  SORVALD_START_TIMEOUT_MS   how long an updated engine may take to complete its start (ms)\n"
        "  SORVALD_STOP_LIMIT_MS      how long a stop may take before the process ends (ms, default 60000)\n"
        "  SORVALD_SETTLE_MS          how long an updated engine runs after its start before it is kept (ms,\n"
        "                             default 180000)\n"
        "  VIZ_SCM_ROOT               service records of vizscm (default /var/lib/sorvald/services)\n"
        "  VIZ_DEBUG_OUTPUT           debugger output: stderr or a file name (default: none)\n"
        "-install records SORVALD_KEY_DIR and SORVALD_SERVICE_ADDRESS as they are in the service's record.\n"
        "Exit codes: 0 done, 1 failed, 2 unknown option.\n",
        kServiceName, platform::keys::kDefaultKeyDirectory);
}

// The key folder as an absolute path, for a service that starts elsewhere.
std::string AbsoluteKeyDirectory()
{
    std::string dir = platform::keys::KeyDirectory();
    if (!dir.empty() && dir[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd))
            dir = std::string(cwd) + "/" + dir;
    }
    return dir;
}

// What the service needs from this environment goes into its record.
bool RecordEnvironment(scm::SC_HANDLE service)
{
    const std::string keys = AbsoluteKeyDirectory();
    bool ok = scm::ChangeServiceEnvironment(service, platform::keys::kKeyDirectoryEnv, keys.c_str());
    std::printf("Key folder: %s\n", keys.c_str());
    const char* address = std::getenv("SORVALD_SERVICE_ADDRESS");
    if (address && *address) {
        ok = scm::ChangeServiceEnvironment(service, "SORVALD_SERVICE_ADDRESS", address) && ok;
        std::printf("Service address: %s\n", address);
    } else {
        std::printf("Service address: every local address (SORVALD_SERVICE_ADDRESS binds one)\n");
    }
    return ok;
}

bool InstallService(ServiceContext* context)
{
    scm::SC_HANDLE manager = nullptr;
    scm::SC_HANDLE service = nullptr;
    bool ok = false;
    try {
        manager = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
        if (!manager)
            throw ManagerFailure();
        // Quoted, so that a folder name with blanks cannot be split.
        const std::string path = std::string("\"") + context->GetProgramPath() + "\"";
        service = scm::CreateService(manager, kServiceName, kDisplayName, scm::SERVICE_ALL_ACCESS,
                                     scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_AUTO_START,
                                     scm::SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        if (service)
            std::printf("Service has been installed\n");
        else
            ReportServiceError();
        ok = true;
        if (service) {
            scm::SC_ACTION restart{scm::SC_ACTION_RESTART, 0};
            scm::SERVICE_FAILURE_ACTIONS actions{0, nullptr, nullptr, 1, &restart};
            scm::ChangeServiceConfig2(service, scm::SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
            if (!RecordEnvironment(service))
                throw ServiceFailure("cannot record the environment in the service's record");
        }
    } catch (const VIZ_Exception& e) {
        ReportException(e);
        ok = false;
    }
    if (service) {
        scm::SERVICE_DESCRIPTION description{const_cast<char*>(kDescription)};
        scm::ChangeServiceConfig2(service, scm::SERVICE_CONFIG_DESCRIPTION, &description);
        scm::CloseServiceHandle(service);
    }
    if (manager)
        scm::CloseServiceHandle(manager);
    return ok;
}

void StopServiceAndWait(scm::SC_HANDLE service)
{
    scm::SERVICE_STATUS status{};
    if (!scm::QueryServiceStatus(service, &status))
        throw ServiceFailure("cannot read the service's state");
    if (status.dwCurrentState != scm::SERVICE_STOPPED &&
        status.dwCurrentState != scm::SERVICE_STOP_PENDING &&
        !scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status))
        throw ServiceFailure("cannot stop the service");
    for (;;) {
        if (status.dwCurrentState == scm::SERVICE_STOPPED)
            return;
        ::usleep(static_cast<useconds_t>(status.dwWaitHint) * 1000);
        if (!scm::QueryServiceStatus(service, &status))
            throw ServiceFailure("cannot read the service's state");
        if (status.dwCurrentState == scm::SERVICE_STOPPED)
            return;
        std::printf(" service is not stopped yet, will wait\n");
        std::fflush(stdout);
    }
}

bool RemoveService()
{
    scm::SC_HANDLE manager = nullptr;
    scm::SC_HANDLE service = nullptr;
    bool ok = false;
    try {
        std::printf("Delete service ...\n");
        manager = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
        if (!manager)
            throw ManagerFailure();
        service = scm::OpenService(manager, kServiceName, scm::SERVICE_ALL_ACCESS);
        if (!service) {
            ReportServiceError();
        } else {
            // A service that is stopped already is only deleted.
            scm::SERVICE_STATUS status{};
            if (!scm::QueryServiceStatus(service, &status))
                throw ServiceFailure("cannot read the service's state");
            if (status.dwCurrentState != scm::SERVICE_STOPPED) {
                std::printf("Stop service firstly ...\n");
                std::fflush(stdout);
                StopServiceAndWait(service);
                std::printf("Service has been stopped\n");
            }
            if (scm::DeleteService(service))
                std::printf("Service has been deleted\n");
            else
                ReportServiceError();
        }
        ok = true;
    } catch (const VIZ_Exception& e) {
        ReportException(e);
    }
    if (service)
        scm::CloseServiceHandle(service);
    if (manager)
        scm::CloseServiceHandle(manager);
    return ok;
}

int QueryServiceState()
{
    int result = static_cast<int>(scm::SERVICE_STOPPED);
    scm::SC_HANDLE manager = nullptr;
    scm::SC_HANDLE service = nullptr;
    try {
        manager = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
        if (!manager)
            throw ManagerFailure();
        service = scm::OpenService(manager, kServiceName, scm::SERVICE_ALL_ACCESS);
        scm::SERVICE_STATUS status{};
        if (service && scm::QueryServiceStatus(service, &status)) {
            result = static_cast<int>(status.dwCurrentState);
            std::printf(status.dwCurrentState == scm::SERVICE_STOPPED ? "Service is not running\n"
                                                                      : "Service is running\n");
        } else {
            ReportServiceError();
        }
    } catch (const VIZ_Exception& e) {
        ReportException(e);
    }
    if (service)
        scm::CloseServiceHandle(service);
    if (manager)
        scm::CloseServiceHandle(manager);
    return result;
}

int program_main(int argc, char** argv)
{
    LibCGlobalInit();
    SetSettingsDebugOutput(&VIZ_OS_Debug_Output);
    ServiceContext* context = ServiceContext::instance();

    if (std::strcmp(VIZ_Get_Module_File_Name().c_str(), context->GetProgramPath()) != 0) {
        VIZ_OS_Debug_Print("Executable have wrong name\n");
        LibCGlobalDone();
        return -1;
    }

    if (argc <= 1) {
        ApplyEnvironment(context, false);
        const bool dispatched = RunServiceDispatcher();
        LibCGlobalDone();
        return dispatched && !ServiceFailed() ? 0 : 1;
    }

    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--self-test") == 0 || std::strcmp(a, "--verbose") == 0)
            continue;
        if (std::strcmp(a, "--check-file") == 0)
            continue; // the name that follows is not used
        if (std::strcmp(a, "--version") == 0) {
            std::printf("Data Archive Service v.%s (build %s)\n", stamp_info_version(),
                        stamp_info_number());
            LibCGlobalDone();
            return 0;
        }
    }

    const char* first = argv[1];
    int code = 0;
    const char* verb = (first[0] == '-' || first[0] == '/') ? first + 1 : nullptr;
    if (verb && *verb == '-')
        ++verb; // "--help" as "-help"
    if (verb && strcasecmp(verb, "debug") == 0) {
        ApplyEnvironment(context, true);
        code = CmdDebugService() ? 0 : 1;
    } else if (verb && strcasecmp(verb, "install") == 0) {
        code = InstallService(context) ? 0 : 1;
    } else if (verb && strcasecmp(verb, "remove") == 0) {
        code = RemoveService() ? 0 : 1;
    } else if (verb && strcasecmp(verb, "gs") == 0) {
        code = QueryServiceState();
        std::printf("Result code: %d\n", code);
    } else if ((verb && (strcasecmp(verb, "help") == 0 || strcasecmp(verb, "h") == 0 || std::strcmp(verb, "?") == 0)) ||
               std::strcmp(first, "help") == 0) {
        PrintHelp();
    } else {
        std::fprintf(stderr, "Sorvald: unknown option \"%s\"\n", first);
        PrintUsage(stderr);
        code = 2;
    }
    std::fflush(stdout);
    LibCGlobalDone();
    return code;
}

} // namespace

// The program's record of log refusals told, which the engine's copy of the
// runtime asks too (viz_log_device.h): each is said once per process.
extern "C" __attribute__((visibility("default"))) int LogRefusalFirstInProgram(const char* path)
{
    return VIZ_Log_Refusal_First(path) ? 1 : 0;
}

int main(int argc, char** argv)
{
    ReopenStandardDescriptors();
    if (argc <= 1 || IsConsoleRun(argc, argv)) {
        // The dispatcher turns SIGTERM and SIGINT into the shutdown control,
        // a console run into a stop; blocked before any thread exists,
        // every thread inherits the mask.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    // The crash filter comes before anything else and goes last.
    platform::crashdump::InstallCrashFilter();
    // A service in a crash loop writes a dump per run into its working
    // folder: keep room for this run's one among the newest few.
    if (argc <= 1)
        platform::crashdump::PruneCrashDumps(".", platform::crashdump::kKeptCrashDumps - 1);
    const int result = program_main(argc, argv);
    platform::crashdump::RestoreCrashFilter();
    return result;
}
