// Probe service for the service-control tests. Appends what it sees to
// "probe.log" in its working folder, one line per event:
//   main uid=U pid=P args=a0|a1|...      service main entered
//   handler code=C dispatcher=0|1        control handler ran (1: on the
//                                        process's main thread)
//   stopped                              stopped state reported
// Behaviour from its start arguments:
//   --start-steps=N  report start pending with check points 1..N, 200 ms apart
//                    ($SCM_PROBE_START_STEPS sets N for every start)
//   --stop-steps=N   on stop, report stop pending with check points 1..N,
//                    200 ms apart, each with a wait hint of 1 s
//                    ($SCM_PROBE_STOP_STEPS sets N for every start)
//   --hold-stop=PATH after the last stop check point, report stopped only
//                    once PATH exists (at most 60 s later)
//                    ($SCM_PROBE_HOLD_STOP sets PATH for every start)
//   --no-dispatcher  never connect (sleeps until killed)
//   --linger         after reporting stopped, never return from main
//   --leave=ADDR:PORT  listen on ADDR:PORT, then start a process that keeps
//                    that socket and a daemon (a session of its own, whose
//                    parent has ended) that keeps it too; both wait for ever
//                    and are logged as "left pid=P"
//   $SCM_PROBE_FAIL_START=N  report stopped at once with exit code 1066 and
//                    service-specific N, then end with 1 (a service whose
//                    port is taken)
// Controls: stop, shutdown and pre-shutdown stop it; 200 aborts the process;
// 201 makes the handler sleep 3 s (then logs "handler done code=201").
#include "platform/scm/scm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

scm::SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
int g_stop_steps = 0;
std::string g_hold_stop;

void Log(const std::string& line)
{
    int fd = ::open("probe.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

void Report(uint32_t state, uint32_t accepted, uint32_t checkpoint, uint32_t hint)
{
    scm::SERVICE_STATUS s{scm::SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, checkpoint, hint};
    scm::SetServiceStatus(g_handle, &s);
}

void Handler(uint32_t code)
{
    bool on_dispatcher = ::syscall(SYS_gettid) == ::getpid();
    Log("handler code=" + std::to_string(code) + " dispatcher=" + (on_dispatcher ? "1" : "0"));
    if (code == 200)
        std::abort();
    if (code == 201) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        Log("handler done code=201");
    }
    if (code == scm::SERVICE_CONTROL_STOP || code == scm::SERVICE_CONTROL_SHUTDOWN ||
        code == scm::SERVICE_CONTROL_PRESHUTDOWN) {
        std::lock_guard<std::mutex> g(g_mu);
        g_stop = true;
        g_cv.notify_all();
    }
}

// A process that keeps the listening socket (and every other descriptor)
// and waits; with `daemon` it leaves the process group and its parent.
void Leave(bool daemon)
{
    const pid_t child = ::fork();
    if (child > 0) {
        if (daemon)
            ::waitpid(child, nullptr, 0);
        return;
    }
    if (child < 0)
        return;
    if (daemon) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
    }
    Log("left pid=" + std::to_string(::getpid()));
    for (;;)
        ::pause();
}

void LeaveProcesses(const std::string& where)
{
    const size_t colon = where.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(where.c_str() + colon + 1)));
    ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &sa.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0)
        Log("cannot listen on " + where);
    Leave(false);
    Leave(true);
}

void ServiceMain(uint32_t argc, char** argv)
{
    std::string args;
    int start_steps = 0;
    bool linger = false;
    std::string leave;
    for (uint32_t i = 0; i < argc; ++i) {
        args += (i ? "|" : "") + std::string(argv[i]);
        if (!std::strncmp(argv[i], "--start-steps=", 14))
            start_steps = std::atoi(argv[i] + 14);
        if (!std::strncmp(argv[i], "--stop-steps=", 13))
            g_stop_steps = std::atoi(argv[i] + 13);
        if (!std::strncmp(argv[i], "--hold-stop=", 12))
            g_hold_stop = argv[i] + 12;
        if (!std::strcmp(argv[i], "--linger"))
            linger = true;
        if (!std::strncmp(argv[i], "--leave=", 8))
            leave = argv[i] + 8;
    }
    // The record's environment can slow every start down, whoever starts it.
    if (const char* steps = std::getenv("SCM_PROBE_START_STEPS"))
        start_steps = std::atoi(steps);
    if (const char* steps = std::getenv("SCM_PROBE_STOP_STEPS"))
        g_stop_steps = std::atoi(steps);
    if (const char* hold = std::getenv("SCM_PROBE_HOLD_STOP"))
        g_hold_stop = hold;
    Log("main uid=" + std::to_string(::getuid()) + " pid=" + std::to_string(::getpid()) + " args=" + args);
    g_handle = scm::RegisterServiceCtrlHandler("probe", Handler);
    if (!g_handle) {
        Log("register failed " + std::to_string(scm::GetLastError()));
        return;
    }
    if (const char* code = std::getenv("SCM_PROBE_FAIL_START")) {
        Log("failing start");
        scm::SERVICE_STATUS s{scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_STOPPED, 0, scm::ERROR_SERVICE_SPECIFIC_ERROR,
                              static_cast<uint32_t>(std::atoi(code)), 0, 0};
        scm::SetServiceStatus(g_handle, &s);
        std::exit(1);
    }
    for (int i = 1; i <= start_steps; ++i) {
        Report(scm::SERVICE_START_PENDING, 0, static_cast<uint32_t>(i), 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!leave.empty())
        LeaveProcesses(leave);
    const uint32_t accepted = scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN;
    Report(scm::SERVICE_RUNNING, accepted, 0, 0);
    {
        std::unique_lock<std::mutex> lk(g_mu);
        g_cv.wait(lk, [] { return g_stop; });
    }
    for (int i = 1; i <= g_stop_steps; ++i) {
        Report(scm::SERVICE_STOP_PENDING, 0, static_cast<uint32_t>(i), 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int waited = 0; !g_hold_stop.empty() && ::access(g_hold_stop.c_str(), F_OK) != 0 && waited < 6000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Log("stopped");
    Report(scm::SERVICE_STOPPED, 0, 0, 0);
    while (linger)
        ::pause();
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--no-dispatcher")) {
            for (;;)
                ::pause();
        }
    scm::SERVICE_TABLE_ENTRY table[] = {{"probe", ServiceMain}, {nullptr, nullptr}};
    if (!scm::StartServiceCtrlDispatcher(table)) {
        std::fprintf(stderr, "dispatcher failed: %u\n", scm::GetLastError());
        return 3;
    }
    return 0;
}
