#include "api/service_control.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "settings/settings.h"
#include "platform/keys/key_container.h"
#include "platform/scm/scm.h"
#include "viz/viz_exception.h"

namespace {

// The commands' turns, first come first served: the caller draws a ticket
// when it asks, the command thread runs when its number is served. A
// command thread may still wait or run while the process ends; counters
// without destructors cannot be destroyed under it.
using Counter = std::atomic<uint32_t>;
static_assert(std::is_trivially_destructible_v<Counter>);
Counter g_next_ticket{0};
Counter g_now_serving{0};
// Commands whose work has ended (a stop's settle pause is not work): a
// caller that ends the process waits for this to reach g_next_ticket.
Counter g_commands_done{0};
// The command whose work runs now (its verb's index + 1, 0 for none).
Counter g_running{0};
// The verbs of the latest tickets (index + 1), by ticket modulo the size:
// what a caller that stops waiting is told of the first one not done.
Counter g_verbs[64];

// The failures of this process's commands, one line each, oldest first, for
// whoever waits for them; fixed storage under a lock without destructor.
static_assert(std::is_trivially_destructible_v<std::mutex>);
std::mutex g_failures_lock;
char g_failures[1024];
size_t g_failures_used = 0;

const char* const kVerbs[] = {"start", "stop", "restart"};

void NoteFailure(ServiceCommand command, const std::string& why)
{
    const std::lock_guard<std::mutex> hold(g_failures_lock);
    const std::string line = std::string(g_failures_used ? "; " : "") + kVerbs[static_cast<int>(command)] + ": " + why;
    const size_t room = sizeof g_failures - 1 - g_failures_used;
    const size_t n = std::min(room, line.size());
    std::memcpy(g_failures + g_failures_used, line.data(), n);
    g_failures_used += n;
    g_failures[g_failures_used] = '\0';
}

// The last error's text, or `otherwise` when no call set one.
std::string LastErrorOr(const char* otherwise)
{
    const uint32_t code = scm::GetLastError();
    return code ? GetSystemErrorText(code) : otherwise;
}

// Marks one command's work as running, then as ended; a failure's reason
// is kept for WaitForCommands.
class Work {
public:
    explicit Work(ServiceCommand command) : command_(command)
    {
        g_running = static_cast<uint32_t>(command) + 1;
        scm::SetLastError(0);
    }
    void Failed(const std::string& why) { NoteFailure(command_, why); }
    ~Work()
    {
        g_running = 0;
        g_commands_done.fetch_add(1);
        g_commands_done.notify_all();
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

private:
    ServiceCommand command_;
};

// Holds the turn of one ticket from its start to its end.
class Turn {
public:
    explicit Turn(uint32_t ticket)
    {
        for (uint32_t now = g_now_serving.load(); now != ticket; now = g_now_serving.load())
            g_now_serving.wait(now);
    }
    ~Turn()
    {
        g_now_serving.fetch_add(1);
        g_now_serving.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
};

constexpr uint32_t kStopPollMinMs = 100;
constexpr uint32_t kStopPollMaxMs = 10000;
constexpr uint32_t kRestartPollMs = 50;
// How long a stop waits for a service that is still starting.
constexpr uint32_t kStartWaitLimitMs = 60000;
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

// "exit code N[, service-specific M] (text)".
std::string ExitCodes(const scm::SERVICE_STATUS& status)
{
    std::string text = "exit code " + std::to_string(status.dwWin32ExitCode);
    if (status.dwWin32ExitCode == scm::ERROR_SERVICE_SPECIFIC_ERROR)
        text += ", service-specific " + std::to_string(status.dwServiceSpecificExitCode);
    return text + " (" + GetSystemErrorText(status.dwWin32ExitCode) + ")";
}

// After a start was taken (by this program or another): waits while the
// service is starting, at most kStartWaitLimitMs, paced by its wait hint.
// Empty once it runs (without a failure of its start: a service whose
// engine could not start runs reporting an exit code); else what it did instead, with its exit codes when it
// stopped with a failure (the failure action of its record may start it
// once more). A stop without a failure is another program's (two
// administrators restarting at once): its start is waited for as well, up
// to kRestartStartWaitMs of standing stopped.
std::string StartOutcome(scm::SC_HANDLE service)
{
    scm::SERVICE_STATUS status{};
    uint32_t stopped_for = 0;
    for (uint32_t waited = 0;;) {
        if (!scm::QueryServiceStatus(service, &status))
            return "the service's state cannot be read after its start: " + LastErrorOr("no reason given");
        if (status.dwCurrentState == scm::SERVICE_RUNNING && status.dwWin32ExitCode != 0)
            return "the service runs, but reports that its start failed: " + ExitCodes(status) +
                "; its reason is in the service's status and its service.log";
        if (status.dwCurrentState == scm::SERVICE_RUNNING)
            return {};
        if (status.dwCurrentState == scm::SERVICE_STOPPED && status.dwWin32ExitCode != 0)
            return "the service stopped right after its start: " + ExitCodes(status) +
                "; its reason is in the service's service.log";
        if (status.dwCurrentState == scm::SERVICE_STOPPED && stopped_for >= kRestartStartWaitMs)
            return "the service was stopped again after its start, by another program, and stays stopped";
        if (waited >= kStartWaitLimitMs)
            return "the service did not finish starting within " + std::to_string(kStartWaitLimitMs / 1000) + " s";
        const uint32_t pause = std::clamp(status.dwWaitHint, kRestartPollMs, kStopPollMinMs);
        SleepMs(pause);
        waited += pause;
        stopped_for = status.dwCurrentState == scm::SERVICE_STOPPED ? stopped_for + pause : 0;
    }
}

void StartServiceThreadProc(uint32_t ticket)
{
    const Turn turn(ticket);
    Trace("[StartServiceThreadProc]");
    {
        Work work(ServiceCommand::Start);
        std::string why;
        if (!CmdStartService(true, false, 0, &why))
            work.Failed(why);
    }
    Trace("[~StartServiceThreadProc]");
}

void StopServiceThreadProc(uint32_t ticket)
{
    const Turn turn(ticket);
    Trace("[StopServiceThreadProc]");
    {
        Work work(ServiceCommand::Stop);
        std::string why;
        if (!CmdStopService(&why))
            work.Failed(why);
    }
    SleepMs(kStopSettleMs);
    Trace("[~StopServiceThreadProc]");
}

void RestartServiceThreadProc(uint32_t ticket)
{
    const Turn turn(ticket);
    Trace("[RestartServiceThreadProc]");
    {
        Work work(ServiceCommand::Restart);
        std::string why;
        if (!CmdRestartService(&why))
            work.Failed(why);
    }
    Trace("[~RestartServiceThreadProc]");
}

// The program of a command line as the manager stores it ("path" args, or
// path args).
std::string ProgramOf(const std::string& command_line)
{
    if (!command_line.empty() && command_line[0] == '"') {
        const size_t end = command_line.find('"', 1);
        return command_line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return command_line.substr(0, command_line.find(' '));
}

// The account's ids and groups; empty for an unknown account.
struct AccountIds {
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

std::optional<AccountIds> IdsOf(const char* account)
{
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(account, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    AccountIds ids;
    ids.uid = pw.pw_uid;
    int count = 64;
    ids.groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(account, pw.pw_gid, ids.groups.data(), &count) < 0) {
        ids.groups.resize(static_cast<size_t>(count));
        ::getgrouplist(account, pw.pw_gid, ids.groups.data(), &count);
    }
    ids.groups.resize(static_cast<size_t>(std::max(count, 0)));
    return ids;
}

// Whether the account's mode bits grant `want` (4 read, 1 search) on st.
bool Grants(const AccountIds& ids, const struct stat& st, unsigned want)
{
    if (ids.uid == st.st_uid)
        return ((st.st_mode >> 6) & want) == want;
    if (std::find(ids.groups.begin(), ids.groups.end(), st.st_gid) != ids.groups.end())
        return ((st.st_mode >> 3) & want) == want;
    return (st.st_mode & want) == want;
}

// Empty when the account can reach and read `path` (or it does not exist);
// else the first file or folder on the way that stops it.
std::string Unreadable(const AccountIds& ids, const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "";
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) == 0 && !Grants(ids, dir, 1))
            return "the folder " + folder;
    }
    return Grants(ids, st, 4) ? "" : path;
}

// A service account other than root must read what the service reads at
// its start: the settings file beside the program and the key container
// (the service's SORVALD_KEY_DIR, else the default folder). Empty when it
// can; else what it cannot read.
std::string WhatTheAccountCannotRead(scm::SC_HANDLE service, const char* account)
{
    const auto ids = IdsOf(account);
    if (!ids || ids->uid == 0)
        return "";
    alignas(scm::QUERY_SERVICE_CONFIG) char buffer[4096] = {};
    auto* config = reinterpret_cast<scm::QUERY_SERVICE_CONFIG*>(buffer);
    uint32_t needed = 0;
    std::vector<std::string> files;
    if (scm::QueryServiceConfig(service, config, sizeof buffer, &needed) && config->lpBinaryPathName) {
        const std::string program = ProgramOf(config->lpBinaryPathName);
        files.push_back(program.substr(0, program.rfind('/') + 1) + kSettingsFileName);
        // A link into a settings folder of its own: that folder too.
        if (SettingsFileInPlace(files.back()) != files.back())
            files.push_back(SettingsFileInPlace(files.back()));
    }
    std::string key_dir = platform::keys::kDefaultKeyDirectory;
    std::string configured;
    if (scm::QueryServiceEnvironment(service, platform::keys::kKeyDirectoryEnv, &configured) && !configured.empty())
        key_dir = configured;
    files.push_back(key_dir + "/" + kSettingsContainerName + ".pem");
    for (const std::string& file : files) {
        const std::string blocked = Unreadable(*ids, file);
        if (!blocked.empty())
            return blocked;
    }
    return "";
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

bool CmdQueryServiceStatus(std::string* why)
{
    scm::SERVICE_STATUS status{};
    const Handle manager = OpenManager();
    if (!manager) {
        const std::string text = GetSystemErrorText(scm::GetLastError());
        Trace("OpenSCManager failed with error '" + text + "'");
        if (why)
            *why = "the service manager cannot be opened: " + text;
        return false;
    }
    // A service that does not open fails the query with the open's error.
    const Handle service = OpenTheService(manager);
    if (!service || !scm::QueryServiceStatus(service.get(), &status)) {
        const uint32_t code = scm::GetLastError();
        Trace("Failed to QueryServiceStatus with error '" + GetSystemErrorText(code) + "'");
        if (why)
            *why = code == scm::ERROR_SERVICE_DOES_NOT_EXIST
                ? std::string("the service ") + kQuilletServiceName + " is not installed"
                : "the state of the service cannot be read: " + GetSystemErrorText(code);
        return false;
    }
    return status.dwCurrentState == scm::SERVICE_STOPPED;
}

bool CmdStartService(bool verbose, bool force, uint32_t busy_wait_ms, std::string* why)
{
    auto fail = [why](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    const Handle manager = OpenManager();
    if (!manager)
        return fail(LastErrorOr("the service manager cannot be opened"));
    const Handle service = OpenTheService(manager);
    scm::SERVICE_STATUS status{};
    if (!service || !scm::QueryServiceStatus(service.get(), &status)) {
        ReportServiceError();
        return fail(LastErrorOr("the service's state cannot be read"));
    }
    if (status.dwCurrentState != scm::SERVICE_STOPPED && status.dwCurrentState != scm::SERVICE_RUNNING &&
        status.dwCurrentState != scm::SERVICE_START_PENDING) {
        const std::string text = "the service is neither stopped nor running (state " +
            std::to_string(status.dwCurrentState) + "); not started";
        Trace("Service error: " + text);
        return fail(text);
    }
    uint32_t argc = 0;
    if (verbose)
        argc = 1;
    if (force)
        argc = 2;
    for (uint32_t waited = 0; status.dwCurrentState == scm::SERVICE_STOPPED; waited += kRestartPollMs) {
        if (scm::StartService(service.get(), argc, argc ? kStartArguments : nullptr))
            break;
        // A service that reported stopped may still be winding down, and
        // the manager refuses the start until it has.
        const uint32_t refusal = scm::GetLastError();
        if (!scm::QueryServiceStatus(service.get(), &status))
            status.dwCurrentState = scm::SERVICE_STOPPED;
        if (refusal != scm::ERROR_SERVICE_ALREADY_RUNNING ||
            (waited >= busy_wait_ms && status.dwCurrentState == scm::SERVICE_STOPPED)) {
            scm::SetLastError(refusal);
            ReportServiceError();
            return fail(GetSystemErrorText(refusal));
        }
        if (status.dwCurrentState == scm::SERVICE_STOPPED)
            SleepMs(kRestartPollMs);
    }
    // Started here or by another program meanwhile: either way the answer
    // is where the service gets to.
    const std::string outcome = StartOutcome(service.get());
    if (!outcome.empty()) {
        Trace("Service error: " + outcome);
        return fail(outcome);
    }
    return true;
}

bool CmdStopService(std::string* why)
{
    auto fail = [why](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    const Handle manager = OpenManager();
    if (!manager)
        return fail(LastErrorOr("the service manager cannot be opened"));
    const Handle service = OpenTheService(manager);
    scm::SERVICE_STATUS status{};
    if (!service || !scm::QueryServiceStatus(service.get(), &status))
        return fail(LastErrorOr("the service's state cannot be read"));
    // A service still starting cannot take the stop yet: it is sent once the
    // start has ended, so that a stop asked right after a start is kept.
    for (uint32_t waited = 0; status.dwCurrentState == scm::SERVICE_START_PENDING; waited += kStopPollMinMs) {
        if (waited >= kStartWaitLimitMs) {
            Trace("Service error: the service did not finish starting; not stopped");
            return fail("the service did not finish starting; not stopped");
        }
        SleepMs(kStopPollMinMs);
        if (!scm::QueryServiceStatus(service.get(), &status)) {
            ReportServiceError();
            return fail(LastErrorOr("the service's state cannot be read"));
        }
    }
    // The process this stop ends: once another one runs, this one has
    // stopped, though the stopped state may have lasted only between two
    // looks (another program's restart started the service again at once).
    scm::SERVICE_STATUS_PROCESS process{};
    const uint32_t stopping_pid = scm::QueryServiceStatusEx(service.get(), &process) ? process.dwProcessId : 0;
    auto started_again = [&] {
        return stopping_pid != 0 && scm::QueryServiceStatusEx(service.get(), &process) && process.dwProcessId != 0 &&
            process.dwProcessId != stopping_pid;
    };
    if (status.dwCurrentState != scm::SERVICE_STOPPED && status.dwCurrentState != scm::SERVICE_STOP_PENDING &&
        !scm::ControlService(service.get(), scm::SERVICE_CONTROL_STOP, &status)) {
        const uint32_t refusal = scm::GetLastError();
        // Another program's stop came first: its end is waited for below.
        if (!scm::QueryServiceStatus(service.get(), &status) ||
            (status.dwCurrentState != scm::SERVICE_STOPPED && status.dwCurrentState != scm::SERVICE_STOP_PENDING)) {
            scm::SetLastError(refusal);
            ReportServiceError();
            return fail(GetSystemErrorText(refusal));
        }
    }
    // The service's own hint paces the poll, within bounds: a hint of 0
    // would spin, a huge one would outwait the service.
    uint32_t waited = 0;
    while (status.dwCurrentState != scm::SERVICE_STOPPED) {
        if (started_again()) {
            Trace("[CmdStopService] the service stopped and was started again meanwhile");
            return true;
        }
        if (waited >= kStopWaitLimitMs)
            return fail("the service did not stop within " + std::to_string(kStopWaitLimitMs / 1000) + " s");
        const uint32_t pause = std::clamp(status.dwWaitHint, kStopPollMinMs, kStopPollMaxMs);
        SleepMs(pause);
        waited += pause;
        if (!scm::QueryServiceStatus(service.get(), &status))
            return fail(LastErrorOr("the service's state cannot be read"));
    }
    return true;
}

bool CmdRestartService(std::string* why)
{
    // A stopped service is started: also one that another program's
    // restart stopped, whose start this one then waits for. A service that
    // cannot be looked at (not installed, or no right to control it) says
    // why.
    std::string unknown;
    const bool stopped = CmdQueryServiceStatus(&unknown);
    if (!stopped && !unknown.empty()) {
        if (why)
            *why = unknown;
        return false;
    }
    if (!stopped && !CmdStopService(why))
        return false;
    if (!CmdStartService(false, false, kRestartStartWaitMs, why))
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

bool CmdSetServiceLogOn(const char* account, const char* password, std::string* why)
{
    auto fail = [why]() {
        if (why)
            *why = "Service error: " + GetSystemErrorText(scm::GetLastError());
        return false;
    };
    if (!account) {
        account = "LocalSystem";
        password = "";
    }
    const Handle manager = OpenManager();
    if (!manager)
        return fail();
    // The change goes ahead also when somebody else holds the lock.
    const DatabaseLock locked(manager.get());
    const Handle service = OpenTheService(manager);
    if (!service)
        return fail();
    const std::string blocked = WhatTheAccountCannotRead(service.get(), account);
    if (!blocked.empty()) {
        const std::string text = "Service error: the account '" + std::string(account) + "' cannot read " + blocked +
            ", so the service would run without its settings; the account is not changed";
        Trace(text);
        if (why)
            *why = text;
        scm::SetLastError(scm::ERROR_ACCESS_DENIED);
        return false;
    }
    return scm::ChangeServiceConfig(service.get(), scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE,
                                    nullptr, nullptr, nullptr, nullptr, account, password, nullptr) ||
        fail();
}

bool WaitForCommands(uint32_t timeout_ms, std::string* why)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const uint32_t asked = g_next_ticket.load();
        const uint32_t done = g_commands_done.load();
        if (done == asked)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            const uint32_t running = g_running.load();
            const uint32_t first = g_verbs[done % std::size(g_verbs)].load();
            const uint32_t waiting = asked - done - 1;
            if (why) {
                *why = first ? std::string(kVerbs[first - 1]) : std::string("a command");
                *why += running ? " is still running" : " has not begun";
                if (waiting)
                    *why += " (" + std::to_string(waiting) + " more waiting)";
                *why += " after " + std::to_string(timeout_ms / 1000) + " s";
            }
            return false;
        }
        SleepMs(kRestartPollMs);
    }
    const std::lock_guard<std::mutex> hold(g_failures_lock);
    if (g_failures_used == 0)
        return true;
    if (why)
        *why = g_failures;
    g_failures_used = 0;
    g_failures[0] = '\0';
    return false;
}

void RunCommandAsync(ServiceCommand command)
{
    const uint32_t ticket = g_next_ticket.fetch_add(1);
    g_verbs[ticket % std::size(g_verbs)] = static_cast<uint32_t>(command) + 1;
    try {
        switch (command) {
        case ServiceCommand::Start: std::thread(StartServiceThreadProc, ticket).detach(); break;
        case ServiceCommand::Stop: std::thread(StopServiceThreadProc, ticket).detach(); break;
        case ServiceCommand::Restart: std::thread(RestartServiceThreadProc, ticket).detach(); break;
        }
    } catch (...) {
        // No thread: the ticket's turn passes once it comes, so that the
        // commands behind it still run.
        Trace("Service error: no thread for the command; not run");
        const Turn skipped(ticket);
        Work work(command);
        work.Failed("no thread for the command; not run");
    }
}
