// A small stand-in for the engine library, built in several variants (one
// macro each) to drive Sorvald's engine runner through every outcome:
//   FAKE_GOOD          exports everything, runs until StopEngineEx
//   FAKE_NO_RUN        exports no RunEngineEx
//   FAKE_INIT_FAILS    InitEngineEx returns false
//   FAKE_THROWS        starts a worker thread that keeps calling the host,
//                      then throws VIZ_Exception("boom 42") from RunEngineEx
//   FAKE_RETURNS       RunEngineEx returns true at once
//   FAKE_INIT_THROWS   starts the worker thread, then throws
//                      VIZ_Exception("init boom 7") from InitEngineEx
//   FAKE_DONE_THROWS   runs like FAKE_RETURNS, then throws
//                      VIZ_Exception("done boom 9") from DoneEngineEx
//   FAKE_CRASHES       aborts the process in InitEngineEx
//   FAKE_RUN_CRASHES   aborts the process in RunEngineEx, before Ready
//   FAKE_NO_READY      runs until StopEngineEx without ever reporting Ready
//   FAKE_UNIQUE        runs like FAKE_GOOD, and holds a symbol the loader
//                      makes unique to the process, so dlclose never
//                      unloads it (built without -fno-gnu-unique)
// FAKE_NAME names the variant ("v1", "v2", ...) in the journal and in the
// status text; FAKE_VERSION is what GetEngineVersion returns.
//
// Every entry point appends one line to the file named by the environment
// variable FAKE_ENGINE_JOURNAL (when set), so a test can check the order of
// the calls from inside or outside the host process. Behaviour switches,
// also from the environment: FAKE_ENGINE_STOP_DELAY_MS (StopEngineEx takes
// that long), FAKE_ENGINE_INIT_DELAY_MS (InitEngineEx takes that long),
// FAKE_ENGINE_REQUEST_UPDATE=1 (RunEngineEx sets the flag "update"),
// FAKE_ENGINE_STATUS=TEXT (RunEngineEx publishes TEXT instead of Ready),
// FAKE_ENGINE_SECOND_INIT_HANGS=NAME (the variant NAME returns from its
// first InitEngineEx, and every later one, in any process, never returns;
// the first leaves the file $FAKE_ENGINE_JOURNAL.NAME.init),
// FAKE_ENGINE_INIT_GATE=PATH (InitEngineEx makes PATH.entered, then waits,
// at most a minute, until PATH exists), FAKE_ENGINE_NO_START=1 (RunEngineEx
// publishes its status but never signals its start),
// FAKE_ENGINE_CRASH_AFTER_START=NAME:N (the variant NAME aborts the process
// N ms after its start signal), FAKE_ENGINE_STOP_HANGS=NAME (the variant
// NAME never returns from StopEngineEx), FAKE_ENGINE_SPAWN=PATH (RunEngineEx starts a process that
// keeps every descriptor it inherited, writes its id to PATH and waits for
// ever; with FAKE_ENGINE_SPAWN_SETSID=1 that process is a daemon in a
// session of its own, whose parent has ended).
// A variant that reports Ready also signals its start (kEngineStartedFlag).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "service/service_control_interface.h"

#if defined(FAKE_THROWS) || defined(FAKE_INIT_THROWS) || defined(FAKE_DONE_THROWS)
#define FAKE_RAISES
#endif
#if defined(FAKE_THROWS) || defined(FAKE_INIT_THROWS)
#define FAKE_WORKER
#endif

#ifdef FAKE_RAISES
#include "viz/lib_c_global.h"
#include "viz/viz_exception.h"
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
bool g_stopped = false;

void journal(const std::string& line)
{
    const char* path = std::getenv("FAKE_ENGINE_JOURNAL");
    if (!path || !*path)
        return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = std::string(FAKE_NAME) + " " + line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

int env_ms(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

// "NAME:N" of this variant: N; else 0.
[[maybe_unused]] int named_ms(const char* name)
{
    const char* v = std::getenv(name);
    const std::string prefix = std::string(FAKE_NAME) + ":";
    return v && std::string(v).rfind(prefix, 0) == 0 ? std::atoi(v + prefix.size()) : 0;
}

bool named(const char* name)
{
    const char* v = std::getenv(name);
    return v && std::string(v) == FAKE_NAME;
}

void sleep_ms(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A process of the engine's own that outlives its run: it keeps the
// host's descriptors (its status port among them).
[[maybe_unused]] void start_process(const char* pid_file, bool daemon)
{
    const pid_t child = ::fork();
    if (child != 0) {
        if (daemon && child > 0)
            ::waitpid(child, nullptr, 0);
        return;
    }
    if (daemon) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
    }
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
    const int fd = ::open(pid_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, text, size_t(n));
        ::close(fd);
    }
    for (;;)
        ::pause();
}

#ifdef FAKE_WORKER
std::thread g_worker;

// A worker that keeps calling the host until StopEngineEx. Returns once the
// worker has called the host at least once (or after 10 s on a machine so
// loaded that it never got to run), so a caller can rely on a first tick.
void start_worker(ServiceControlInterfaceEx* host)
{
    static std::atomic<bool> ticked{false};
    g_worker = std::thread([host] {
        for (int n = 0;; ++n) {
            {
                std::lock_guard<std::mutex> g(g_lock);
                if (g_stopped)
                    return;
            }
            host->DoSetValue("fake", "tick", std::to_string(n));
            if (n == 0)
                ticked.store(true);
            sleep_ms(5);
        }
    });
    for (int waited = 0; !ticked.load() && waited < 10000; ++waited)
        sleep_ms(1);
}
#endif

} // namespace

#ifdef FAKE_UNIQUE
template <typename T>
struct __attribute__((visibility("default"))) FakeUnique {
    static inline int count = 0;
};
FAKE_EXPORT int FakeUniqueCount() { return ++FakeUnique<int>::count; }
#endif

FAKE_EXPORT const char* GetEngineVersion()
{
    return FAKE_VERSION;
}
FAKE_EXPORT const char* GetEngineVersionEx() { return FAKE_VERSION; }

FAKE_EXPORT bool InitEngineEx(ServiceControlInterfaceEx* host)
{
    const char* hangs = std::getenv("FAKE_ENGINE_SECOND_INIT_HANGS");
    const char* journal_file = std::getenv("FAKE_ENGINE_JOURNAL");
    if (hangs && journal_file && std::string(hangs) == FAKE_NAME) {
        const std::string mark = std::string(journal_file) + "." + FAKE_NAME + ".init";
        if (::access(mark.c_str(), F_OK) == 0) {
            journal("init hangs");
            for (;;)
                ::pause();
        }
        const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    }
    sleep_ms(env_ms("FAKE_ENGINE_INIT_DELAY_MS"));
    if (const char* gate = std::getenv("FAKE_ENGINE_INIT_GATE")) {
        const int fd = ::open((std::string(gate) + ".entered").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        for (int waited = 0; ::access(gate, F_OK) != 0 && waited < 60000; waited += 5)
            sleep_ms(5);
    }
#ifdef FAKE_RAISES
    LibCGlobalInit();
#endif
    journal(std::string("init verbose=") + (host->DoGetFlag("verbose-mode") ? "1" : "0") +
            " crypto=" + (host->DoGetFlag("crypto-disabled") ? "1" : "0") +
            " force=" + (host->DoGetFlag("force-mode") ? "1" : "0"));
#if defined(FAKE_INIT_FAILS)
    return false;
#elif defined(FAKE_CRASHES)
    std::abort();
#elif defined(FAKE_INIT_THROWS)
    start_worker(host);
    throw VIZ_Exception("init boom %d", 7);
#else
    return true;
#endif
}

#ifndef FAKE_NO_RUN
FAKE_EXPORT bool RunEngineEx(ServiceControlInterfaceEx* host)
{
    journal("run");
#ifdef FAKE_RUN_CRASHES
    std::abort();
#endif
    if (const char* spawn = std::getenv("FAKE_ENGINE_SPAWN"))
        start_process(spawn, env_ms("FAKE_ENGINE_SPAWN_SETSID") == 1);
#ifndef FAKE_NO_READY
    const char* status = std::getenv("FAKE_ENGINE_STATUS");
    host->DoSetValue("status", "service",
                     status && *status ? std::string(status)
                                       : std::string("Data Archive Status: Ready (fake ") + FAKE_NAME + ")");
    if (env_ms("FAKE_ENGINE_NO_START") != 1) {
        host->DoSetFlag(kEngineStartedFlag, true);
        if (const int crash_ms = named_ms("FAKE_ENGINE_CRASH_AFTER_START"))
            std::thread([crash_ms] {
                sleep_ms(crash_ms);
                journal("crashes");
                std::abort();
            }).detach();
    }
#endif
    if (env_ms("FAKE_ENGINE_REQUEST_UPDATE") == 1)
        host->DoSetFlag("update", true);
#if defined(FAKE_RETURNS) || defined(FAKE_DONE_THROWS)
    return true;
#elif defined(FAKE_THROWS)
    start_worker(host);
    throw VIZ_Exception("boom %d", 42);
#else
    std::unique_lock<std::mutex> g(g_lock);
    g_cv.wait(g, [] { return g_stopped; });
    g.unlock();
    journal("run returns");
    return true;
#endif
}
#endif

FAKE_EXPORT bool StopEngineEx(ServiceControlInterfaceEx*)
{
    journal("stop");
    sleep_ms(env_ms("FAKE_ENGINE_STOP_DELAY_MS"));
    while (named("FAKE_ENGINE_STOP_HANGS"))
        ::pause();
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_stopped = true;
    }
    g_cv.notify_all();
#ifdef FAKE_WORKER
    if (g_worker.joinable()) {
        g_worker.join();
        journal("worker joined");
    }
#endif
    return true;
}

FAKE_EXPORT bool DoneEngineEx(ServiceControlInterfaceEx*)
{
#if defined(FAKE_WORKER)
    journal(g_worker.joinable() ? "done worker-running" : "done");
    if (!g_worker.joinable())
        LibCGlobalDone();
#elif defined(FAKE_DONE_THROWS)
    journal("done");
    VIZ_Exception e("done boom %d", 9);
    LibCGlobalDone();
    throw e;
#else
    journal("done");
#endif
    return true;
}
