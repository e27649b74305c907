#include "api/service_control.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/scm/scm.h"
#include "viz/viz_exception.h"

namespace {

// A command thread may still hold it while the process ends; a lock without
// a destructor cannot be destroyed under it.
static_assert(std::is_trivially_destructible_v<std::mutex>);
std::mutex g_command_lock;

constexpr uint32_t kStopPollMinMs = 100;
constexpr uint32_t kStopPollMaxMs = 10000;
constexpr uint32_t kRestartPollMs = 50;
// How long a restart's start waits for the stopped service to wind down.
constexpr uint32_t kRestartStartWaitMs = 10000;
// A stop command keeps the lock this long after the service stopped, so a
// start queued behind it does not meet a service still winding down.
constexpr int kStopSettleMs = 10000;

const char* const kStartArguments[] = {"--verbose", "--force"};

// Closes a handle of the manager when it goes.
class Handle {
public:
    explicit Handle(scm::SC_HANDLE h) : h_(h) {}
    ~Handle()
    {
        if (h_)
            scm::CloseServiceHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    explicit operator bool() const { return h_ != nullptr; }
    scm::SC_HANDLE get() const { return h_; }

private:
    scm::SC_HANDLE h_;
};

// Holds the service database lock while the account is read or changed.
class DatabaseLock {
public:
    explicit DatabaseLock(scm::SC_HANDLE manager) : lock_(scm::LockServiceDatabase(manager)) {}
    bool held() const { return lock_ != nullptr; }
    ~DatabaseLock()
    {
        if (lock_)
            scm::UnlockServiceDatabase(lock_);
    }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

private:
    scm::SC_LOCK lock_;
};

Handle OpenManager() { return Handle(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS)); }

Handle OpenTheService(const Handle& manager)
{
    return Handle(scm::OpenService(manager.get(), kQuilletServiceName, scm::SERVICE_ALL_ACCESS));
}

void Trace(const std::string& text) { VIZ_OS_Debug_Output(text.c_str()); }

// "Service error: " and the text of the calling thread's last error, if any.
void ReportServiceError()
{
    const uint32_t code = scm::GetLastError();
    if (code != 0)
        Trace("Service error: " + GetSystemErrorText(code));
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void StartServiceThreadProc()
{
    std::lock_guard<std::mutex> hold(g_command_lock);
    Trace("[StartServiceThreadProc]");
    CmdStartService(true, false);
    Trace("[~StartServiceThreadProc]");
}

void StopServiceThreadProc()
{
    std::lock_guard<std::mutex> hold(g_command_lock);
    Trace("[StopServiceThreadProc]");
    CmdStopService();
    SleepMs(kStopSettleMs);
    Trace("[~StopServiceThreadProc]");
}

void RestartServiceThreadProc()
{
    std::lock_guard<std::mutex> hold(g_command_lock);
    Trace("[RestartServiceThreadProc]");
    CmdRestartService();
    Trace("[~RestartServiceThreadProc]");
}

} // namespace

std::string GetSystemErrorText(uint32_t code)
{
    const char* text = scm::ErrorText(code);
    return text ? text : std::to_string(code);
}

bool CmdIsServiceInstalled()
{
    const Handle manager = OpenManager();
    return manager && OpenTheService(manager);
}

bool CmdQueryServiceStatus()
{
    scm::SERVICE_STATUS status{};
    const Handle manager = OpenManager();
    if (!manager) {
        Trace("OpenSCManager failed with error '" + GetSystemErrorText(scm::GetLastError()) + "'");
        return false;
    }
    // A service that does not open fails the query with the open's error.
    const Handle service = OpenTheService(manager);
    if (!service || !scm::QueryServiceStatus(service.get(), &status)) {
        Trace("Failed to QueryServiceStatus with error '" + GetSystemErrorText(scm::GetLastError()) + "'");
        return false;
    }
    return status.dwCurrentState == scm::SERVICE_STOPPED;
}

bool CmdStartService(bool verbose, bool force, uint32_t busy_wait_ms)
{
    const Handle manager = OpenManager();
    if (!manager)
        return false;
    const Handle service = OpenTheService(manager);
    scm::SERVICE_STATUS status{};
    if (!service || !scm::QueryServiceStatus(service.get(), &status)) {
        ReportServiceError();
        return false;
    }
    if (status.dwCurrentState != scm::SERVICE_STOPPED)
        return false;
    uint32_t argc = 0;
    if (verbose)
        argc = 1;
    if (force)
        argc = 2;
    for (uint32_t waited = 0;; waited += kRestartPollMs) {
        if (scm::StartService(service.get(), argc, argc ? kStartArguments : nullptr))
            return true;
        // A service that reported stopped may still be winding down, and
        // the manager refuses the start until it has.
        if (scm::GetLastError() != scm::ERROR_SERVICE_ALREADY_RUNNING || waited >= busy_wait_ms ||
            !scm::QueryServiceStatus(service.get(), &status) || status.dwCurrentState != scm::SERVICE_STOPPED) {
            ReportServiceError();
            return false;
        }
        SleepMs(kRestartPollMs);
    }
}

bool CmdStopService()
{
    const Handle manager = OpenManager();
    if (!manager)
        return false;
    const Handle service = OpenTheService(manager);
    scm::SERVICE_STATUS status{};
    if (!service || !scm::QueryServiceStatus(service.get(), &status))
        return false;
    if (status.dwCurrentState != scm::SERVICE_STOPPED && status.dwCurrentState != scm::SERVICE_STOP_PENDING &&
        !scm::ControlService(service.get(), scm::SERVICE_CONTROL_STOP, &status))
        return false;
    // The service's own hint paces the poll, within bounds: a hint of 0
    // would spin, a huge one would outwait the service.
    uint32_t waited = 0;
    while (status.dwCurrentState != scm::SERVICE_STOPPED) {
        if (waited >= kStopWaitLimitMs)
            return false;
        const uint32_t pause = std::clamp(status.dwWaitHint, kStopPollMinMs, kStopPollMaxMs);
        SleepMs(pause);
        waited += pause;
        if (!scm::QueryServiceStatus(service.get(), &status))
            return false;
    }
    return true;
}

bool CmdRestartService()
{
    if (!CmdIsServiceInstalled() || CmdQueryServiceStatus())
        return false;
    if (!CmdStopService() || !CmdStartService(false, false, kRestartStartWaitMs))
        return false;
    Trace("[CmdRestartService] service restarted successfully.");
    return true;
}

std::optional<std::string> CmdGetServiceLogOn()
{
    const Handle manager = OpenManager();
    if (!manager)
        return std::nullopt;
    const DatabaseLock locked(manager.get());
    if (!locked.held())
        return std::nullopt;
    const Handle service = OpenTheService(manager);
    if (!service)
        return std::nullopt;
    alignas(scm::QUERY_SERVICE_CONFIG) char buffer[4096] = {};
    auto* config = reinterpret_cast<scm::QUERY_SERVICE_CONFIG*>(buffer);
    uint32_t needed = 0;
    if (!scm::QueryServiceConfig(service.get(), config, sizeof buffer, &needed))
        return std::nullopt;
    const char* name = config->lpServiceStartName;
    if (!name || !*name || std::string_view(name) == "LocalSystem")
        return std::string("System");
    return std::string(name);
}

bool CmdSetServiceLogOn(const char* account, const char* password)
{
    if (!account) {
        account = "LocalSystem";
        password = "";
    }
    const Handle manager = OpenManager();
    if (!manager)
        return false;
    // The change goes ahead also when somebody else holds the lock.
    const DatabaseLock locked(manager.get());
    const Handle service = OpenTheService(manager);
    return service &&
        scm::ChangeServiceConfig(service.get(), scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE,
                                 nullptr, nullptr, nullptr, nullptr, account, password, nullptr);
}

void RunCommandAsync(ServiceCommand command)
{
    switch (command) {
    case ServiceCommand::Start: std::thread(StartServiceThreadProc).detach(); break;
    case ServiceCommand::Stop: std::thread(StopServiceThreadProc).detach(); break;
    case ServiceCommand::Restart: std::thread(RestartServiceThreadProc).detach(); break;
    }
}
