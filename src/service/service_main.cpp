#include "service/service_main.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "settings/settings.h"
#include "service/engine_runner.h"
#include "service/service_context.h"
#include "service/sorvald_log.h"
#include "platform/keys/key_container.h"
#include "viz/viz_event.h"
#include "viz/viz_exception.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_socket_error.h"

namespace {

SorvaldOptions g_options;

void TellEngineStart(ServiceContext* context, bool started, const std::string& why);

// What the main routine and the control handler share. It exists from the
// first of ViviZuruvodMain or a control until the main routine's end; a
// control that comes later only sets the stop request.
struct ServiceHost {
    explicit ServiceHost(ServiceContext* context)
        : runner(context), state_threads(context, g_options.reporter)
    {
        runner.SetStuckHandler(&EndStuckProcess);
        runner.SetStartHandler(
            [context](bool started, const std::string& why) { TellEngineStart(context, started, why); });
        runner.SetFirstRunLimits(g_options.engine_settle_ms, g_options.stop_limit_ms);
    }
    EngineRunner runner;
    ServiceStateThreads state_threads;
    // Ends the pause between failed runs.
    VIZ_Event stop_wake{true};
};

std::shared_mutex g_host_lock;
ServiceHost* g_host = nullptr;
bool g_host_closed = false;
// Set when a main routine ended by an error; the process then exits with 1.
std::atomic<bool> g_failed{false};

ServiceHost* OpenHost(ServiceContext* context)
{
    std::unique_lock<std::shared_mutex> g(g_host_lock);
    if (!g_host && !g_host_closed)
        g_host = new ServiceHost(context);
    return g_host;
}

void CloseHost()
{
    std::unique_lock<std::shared_mutex> g(g_host_lock);
    delete g_host;
    g_host = nullptr;
    g_host_closed = true;
}

// Why the service ends: on the debugger output, the "sorvald" log group
// and standard error (under the service manager the service's own log,
// service.log, which exists also without a Sorvald.ini).
void TellEnd(const std::string& why)
{
    VIZ_OS_Debug_Output((why + "\n").c_str());
    VIZ_Debug_Print(sorvald_group(), 0, "the service ends: %s\n", why.c_str());
    std::fprintf(stderr, "Sorvald: %s\n", why.c_str());
}

// The end of the main routine, which the stop's limit waits for. Never
// freed: the limit's thread may outlive the program's statics.
struct MainEnd {
    std::mutex lock;
    std::condition_variable ended_cv;
    bool ended = false;
};

MainEnd& main_end()
{
    static MainEnd* end = new MainEnd;
    return *end;
}

// The first stop starts the limit of the stop.
void LimitStop()
{
    static std::once_flag started;
    std::call_once(started, [] {
        const int limit_ms = g_options.stop_limit_ms;
        std::thread([limit_ms] {
            MainEnd& end = main_end();
            std::unique_lock<std::mutex> g(end.lock);
            if (end.ended_cv.wait_for(g, std::chrono::milliseconds(limit_ms), [&end] { return end.ended; }))
                return;
            g.unlock();
            EndStuckProcess("the service did not end within " + std::to_string(limit_ms) +
                            " ms of its stop (the engine does not end)");
        }).detach();
    });
}

// A stopped state with a service-specific exit code tells the service
// manager that the service failed, so that its failure action runs.
bool ReportState(ServiceContext* context, uint32_t state, uint32_t controls, uint32_t specific_exit = 0)
{
    scm::SERVICE_STATUS status{};
    status.dwServiceType = scm::SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = controls;
    if (specific_exit != 0) {
        status.dwWin32ExitCode = scm::ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = specific_exit;
    }
    return g_options.reporter(context->GetStatusHandle(), &status);
}

// The server of the status and control module on the published port; the
// server of an earlier run that failed before it reached the engine stays.
// A port that cannot be bound ends the program with the address, the port
// and where they come from.
void EnsureServer(ServiceContext* context)
{
    const uint16_t port = ServicePortOf(context->GetValue("params", "service.port"));
    if (context->GetServerPort() == port)
        return;
    try {
        context->CreateServer(port);
    } catch (const Socket_Error& e) {
        t_ip_address address = context->GetServerAddress();
        if (address.version != 4)
            address = t_ip_address::v4(0); // every local address
        char where[64];
        ip_endpoint_format(t_ip_endpoint(address, port), where, sizeof where);
        throw VIZ_Exception("cannot listen on %s (the setting service_port and $SORVALD_SERVICE_ADDRESS): %s", where,
                            e.what());
    }
    static bool told = false;
    if (g_options.console && !told) {
        told = true;
        std::fprintf(stderr, "Sorvald: status and control port %u\n", static_cast<unsigned>(port));
    }
}

// The running state and what it says of the engine's start, reported when
// that changes, never after the stopped state: a start whose port is taken
// ends as a failure, never as a service that ran, and a running service
// whose engine could not start carries kEngineNotStartedExitCode, so that
// whoever started it hears of it. Not in console mode (no status handle).
// Never freed: the start wait's thread may outlive the program's statics.
struct RunningReport {
    std::mutex lock;
    std::condition_variable changed;
    int64_t reported = -1; // the specific exit code reported with running
    bool closed = false;   // stopped is reported
};

RunningReport& running_report()
{
    static RunningReport* report = new RunningReport;
    return *report;
}

void ReportRunning(ServiceContext* context, uint32_t specific_exit = 0)
{
    RunningReport& report = running_report();
    std::lock_guard<std::mutex> g(report.lock);
    // A stop reports its own states from its control on.
    if (!context->GetStatusHandle() || report.closed || context->IsStopped() ||
        report.reported == int64_t(specific_exit))
        return;
    report.reported = specific_exit;
    report.changed.notify_all();
    if (!ReportState(context, scm::SERVICE_RUNNING,
                     scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN | scm::SERVICE_ACCEPT_PRESHUTDOWN,
                     specific_exit))
        VIZ_OS_Debug_Print("[ServiceProc] SetServiceStatus error\n");
    VIZ_OS_Debug_Print("[ServiceProc] Service Running\n");
}

// The stopped state, the last report of the process.
bool ReportStopped(ServiceContext* context, uint32_t specific_exit)
{
    RunningReport& report = running_report();
    std::lock_guard<std::mutex> g(report.lock);
    report.closed = true;
    return ReportState(context, scm::SERVICE_STOPPED, 0, specific_exit);
}

// Running is reported once the first run's engine has started (or could
// not), or after kEngineStartWaitMs at the latest: a stop is taken only by a
// running service, and an engine may hang in its InitEngineEx.
void AwaitEngineStart(ServiceContext* context)
{
    static std::once_flag started;
    if (!context->GetStatusHandle())
        return;
    std::call_once(started, [context] {
        std::thread([context] {
            RunningReport& report = running_report();
            std::unique_lock<std::mutex> g(report.lock);
            if (report.changed.wait_for(g, std::chrono::milliseconds(kEngineStartWaitMs),
                                        [&report] { return report.reported >= 0 || report.closed; }))
                return;
            g.unlock();
            ReportRunning(context);
        }).detach();
    });
}

// A run whose engine could not start: said once per reason in the status
// (the runner), the "sorvald" log group and standard error (service.log
// under the service manager); the state carries it until an engine starts.
void TellEngineStart(ServiceContext* context, bool started, const std::string& why)
{
    static std::string told; // the main routine's thread only
    ReportRunning(context, started ? 0 : kEngineNotStartedExitCode);
    if (started) {
        if (!told.empty())
            VIZ_Debug_Print(sorvald_group(), 1, "the engine started\n");
        told.clear();
        return;
    }
    if (why == told)
        return;
    told = why;
    VIZ_Debug_Print(sorvald_group(), 0, "the engine cannot start: %s; it is tried again\n", why.c_str());
    if (!g_options.console)
        std::fprintf(stderr, "Sorvald: the engine cannot start: %s; it is tried again\n", why.c_str());
}

void ExplainFailedRun(EngineRunner& runner, int pause_ms)
{
    const std::string why = runner.LastFailure();
    VIZ_OS_Debug_Print("[ViviZuruvodMain] engine run failed, next run in %d ms\n", pause_ms);
    if (g_options.console)
        std::fprintf(stderr, "Sorvald: engine run failed: %s; next attempt in %d.%d s\n",
                     why.c_str(), pause_ms / 1000, (pause_ms % 1000) / 100);
}

} // namespace

void SetSorvaldOptions(const SorvaldOptions& options)
{
    g_options = options;
    if (!g_options.reporter)
        g_options.reporter = &scm::SetServiceStatus;
    g_options.first_backoff_ms = std::max(g_options.first_backoff_ms, 1);
    g_options.max_backoff_ms = std::max(g_options.max_backoff_ms, g_options.first_backoff_ms);
}

bool PublishSettings(ServiceContext* context, std::string* failure)
{
    ViviZuruvodSettings& settings = context->settings();
    const char* file = context->GetSettingsPath();
    if (failure)
        failure->clear();
    struct stat st {};
    // A link into a settings folder whose file is not made yet counts as no
    // file too.
    const bool missing = ::lstat(SettingsFileInPlace(file).c_str(), &st) != 0 && errno == ENOENT;
    const bool loaded = !missing && settings.Load(file, kSettingsContainerName);
    if (missing) {
        // The documented first start: no settings file yet. The defaults
        // hold and nothing is wrong.
        VIZ_Debug_Print(sorvald_group(), 2, "no settings file %s: running on the defaults\n", file);
        settings.service_port = std::to_string(kDefaultServicePort);
    } else if (!loaded) {
        VIZ_OS_Debug_Print("Error:Can't load secure config.\n");
        context->DoSetValue("status", "service", "Data Archive Status: Can't load setting.");
        settings.service_port = std::to_string(kDefaultServicePort);
        if (failure && (::stat(file, &st) == 0 || errno != ENOENT))
            *failure = std::string("cannot load the settings file ") + file + " with the key folder " +
                platform::keys::KeyDirectory() + ": " + settings.last_error();
    }
    // Only a port of 1 to 65535 is served; anything else would silently
    // move the status port (0 to a random one, 70000 to 4464).
    const std::string port =
        std::to_string(ServicePortOf(settings.service_port));
    if (port != settings.service_port) {
        VIZ_OS_Debug_Print("[PublishSettings] service port '%s' is not usable, %s is used\n",
                           settings.service_port.c_str(), port.c_str());
        settings.service_port = port;
    }
    context->DoSetValue("params", "service.port", settings.service_port);
    context->DoSetValue("params", "service.password", settings.service_password);
    context->DoSetValue("params", "master.url", settings.master_qv_url);
    context->DoSetValue("engine", "filename", context->GetEnginePath());
    return loaded;
}

void ServiceProc(uint32_t argc, char** argv)
{
    VIZ_OS_Debug_Print("[ServiceProc] in\n");
    ServiceContext* context = ServiceContext::instance();
    const scm::SERVICE_STATUS_HANDLE handle =
        scm::RegisterServiceCtrlHandler(kServiceName, &ControlHandler);
    if (!handle) {
        VIZ_OS_Debug_Print("Error registering service control handler.\n");
        return;
    }
    VIZ_OS_Debug_Print("[ServiceProc] service handler registered\n");
    context->SetStatusHandle(handle);
    // Running only once the status port is bound (ReportRunning).
    if (!ReportState(context, scm::SERVICE_START_PENDING,
                     scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN |
                         scm::SERVICE_ACCEPT_PRESHUTDOWN))
        VIZ_OS_Debug_Print("[ServiceProc] SetServiceStatus error\n");

    for (uint32_t i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (!a)
            continue;
        if (std::strcmp(a, "--verbose") == 0) {
            context->DoSetFlag("verbose-mode", true);
        } else if (std::strcmp(a, "--disable-crypto") == 0) {
            context->DoSetFlag("crypto-disabled", true);
            VIZ_OS_Debug_Print("[ServiceProc] Crypto disabled\n");
        } else if (std::strcmp(a, "--force") == 0) {
            context->DoSetFlag("force-mode", true);
            VIZ_OS_Debug_Print("[ServiceProc] Force mode enabled\n");
        }
    }
    ViviZuruvodMain();
}

void ControlHandler(uint32_t control)
{
    VIZ_OS_Debug_Print("[ControlHandler] in\n");
    if (control == scm::SERVICE_CONTROL_STOP || control == scm::SERVICE_CONTROL_SHUTDOWN ||
        control == scm::SERVICE_CONTROL_PRESHUTDOWN) {
        ServiceContext* context = ServiceContext::instance();
        OpenHost(context);
        std::shared_lock<std::shared_mutex> g(g_host_lock);
        if (g_host) {
            g_host->state_threads.StartPendingThread(scm::SERVICE_STOP_PENDING, 1000);
            VIZ_OS_Debug_Print("[ControlHandler] Started pending thread\n");
        }
        context->Stop(true);
        VIZ_OS_Debug_Print("[ControlHandler] Context stopped\n");
        LimitStop();
        if (g_host) {
            g_host->stop_wake.signal();
            g_host->state_threads.StopWastingThread();
            VIZ_OS_Debug_Print("[ControlHandler] Wasting thread stopped\n");
            if (g_host->runner.StopEngine())
                VIZ_OS_Debug_Print("[ControlHandler] Engine stopped\n");
        }
    }
    VIZ_OS_Debug_Print("[ControlHandler] out\n");
}

// Holds the engine back while the settings file exists but cannot be read:
// the status keeps the failure, the status port stays reachable, and the
// file is tried again after each pause. False when stopped meanwhile.
bool WaitForSettings(ServiceContext* context, ServiceHost* host)
{
    std::string failure;
    std::string told;
    int pause_ms = g_options.first_backoff_ms;
    while ((void)PublishSettings(context, &failure), !failure.empty()) {
        EnsureServer(context);
        ReportRunning(context);
        if (failure != told) {
            told = failure;
            VIZ_Debug_Print(sorvald_group(), 0, "%s; nothing is archived until it loads\n", failure.c_str());
            if (g_options.console)
                std::fprintf(stderr, "Sorvald: %s; nothing is archived until it loads\n", failure.c_str());
        }
        if (context->IsStopped())
            return false;
        host->stop_wake.wait(pause_ms);
        if (context->IsStopped())
            return false;
        pause_ms = std::min(pause_ms * 2, std::max(g_options.max_backoff_ms, 60000));
    }
    return true;
}

bool ViviZuruvodMain()
{
    ServiceContext* context = ServiceContext::instance();
    ServiceHost* host = OpenHost(context);
    if (!host)
        return false; // one main routine per process
    VIZ_OS_Debug_Print("[ViviZuruvodMain]\n");
    context->DoSetValue("status", "service", "Data Archive Status: Initializing");
    MonitoringThread* monitor = nullptr;
    bool failed = false;
    try {
        const bool settings_read = WaitForSettings(context, host);
        if (settings_read) {
            monitor = new MonitoringThread(context, &host->runner, g_options.update, g_options.monitor_period_ms,
                                           g_options.engine_start_timeout_ms);
            monitor->start();
        }

        bool last_run = true;
        int pause_ms = g_options.first_backoff_ms;
        while (settings_read) {
            if (context->IsStopped())
                break;
            EnsureServer(context);
            AwaitEngineStart(context);
            if (context->IsStopped()) {
                VIZ_OS_Debug_Print("[ViviZuruvodMain] stopped\n");
                break;
            }
            const uint64_t requests = context->UpdateRequests();
            last_run = host->runner.RunEngine();
            if (last_run) {
                // A request the monitoring thread already took (and cleared
                // when its download failed) still makes this no final end.
                if (!context->IsUpdateRequested() && context->UpdateRequests() == requests)
                    break;
                const bool installed = host->runner.InstallUpdate();
                context->ClearUpdateRequest();
                if (installed) {
                    pause_ms = g_options.first_backoff_ms;
                    continue;
                }
                // Nothing new to run: the same engine runs again after the
                // pause of a failed run, so that one that ends at once with
                // the flag set does not spin.
            }
            // A failed run is repeated, but not in a busy loop: the pause
            // keeps a missing or broken engine from spinning, and a stop
            // request ends it at once.
            if (context->IsStopped())
                continue;
            // The run took its server down; the status port stays reachable
            // through the pause.
            EnsureServer(context);
            if (!last_run)
                ExplainFailedRun(host->runner, pause_ms);
            host->stop_wake.wait(pause_ms);
            pause_ms = std::min(pause_ms * 2, g_options.max_backoff_ms);
        }
        if (!last_run) {
            EnsureServer(context);
            context->DoSetValue("status", "service", "Data Archive Status: Unknown Data Archiving Service error.");
            host->state_threads.StartWastingThread();
            host->state_threads.JoinWastingThread();
        }
    } catch (const VIZ_Exception& e) {
        failed = true;
        VIZ_OS_Debug_Print("[ViviZuruvodMain] Exception\n");
        TellEnd(e.what());
    }
    if (monitor) {
        monitor->stop_and_wait();
        delete monitor;
    }
    context->DestroyServer();
    host->state_threads.Close();
    if (failed)
        g_failed = true;
    if (context->GetStatusHandle()) {
        if (ReportStopped(context, failed ? kServiceFailedExitCode : 0))
            VIZ_OS_Debug_Print("[ViviZuruvodMain] stopped. State updated successfully\n");
        else
            VIZ_OS_Debug_Print("[ViviZuruvodMain] SetServiceStatus error = %d [%d]\n",
                               static_cast<int>(scm::GetLastError()), 0);
    }
    CloseHost();
    {
        std::lock_guard<std::mutex> g(main_end().lock);
        main_end().ended = true;
    }
    main_end().ended_cv.notify_all();
    return !failed;
}

void EndStuckProcess(const std::string& why)
{
    VIZ_OS_Debug_Print("[ViviZuruvodMain] the process ends\n");
    TellEnd(why);
    ServiceContext* context = ServiceContext::instance();
    if (context->GetStatusHandle())
        ReportStopped(context, kServiceFailedExitCode);
    std::_Exit(int(kServiceFailedExitCode));
}

bool ServiceFailed() { return g_failed; }
