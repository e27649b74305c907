// Service side of the service control layer: the dispatcher that a service
// program runs on its main thread, the control-handler registration and the
// status reports. The process talks to its supervisor over the descriptor
// named by VIZ_SCM_FD (a SOCK_SEQPACKET socket); without it the process was
// not started as a service and the dispatcher fails at once.
#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct scm::SERVICE_STATUS_HANDLE__ {
    // The dispatcher of this process; see Dispatcher below.
    int unused;
};

namespace scm {

using namespace detail;

namespace {

// One per process, made by StartServiceCtrlDispatcher and kept for the
// process's life (a late SetServiceStatus from a stray thread then fails
// cleanly instead of touching freed memory).
struct Dispatcher {
    SERVICE_STATUS_HANDLE__ handle{0};
    int chan = -1;
    int wake = -1;
    std::mutex send_mu; // one datagram per send; the mutex keeps the closed check and the send together
    std::mutex handler_mu;
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handler_ex = nullptr;
    void* handler_ctx = nullptr;
    std::vector<std::string> table_names;
    std::atomic<bool> stopped_reported{false};
    std::atomic<bool> main_done{false};
    std::atomic<bool> broken{false};
    std::atomic<bool> closed{false};
};

std::atomic<Dispatcher*> g_dispatcher{nullptr};
std::atomic<bool> g_dispatcher_used{false};

bool Fail(uint32_t e)
{
    SetLastError(e);
    return false;
}

void Wake(Dispatcher* d)
{
    uint64_t one = 1;
    ssize_t n = ::write(d->wake, &one, sizeof one);
    (void)n;
}

bool SendMessage(Dispatcher* d, const void* data, size_t size)
{
    std::lock_guard<std::mutex> g(d->send_mu);
    if (d->closed || d->broken)
        return false;
    ssize_t n;
    do {
        n = ::send(d->chan, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(size)) {
        d->broken = true;
        return false;
    }
    return true;
}

uint32_t RunHandler(Dispatcher* d, uint32_t control)
{
    LPHANDLER_FUNCTION h;
    LPHANDLER_FUNCTION_EX hx;
    void* ctx;
    {
        std::lock_guard<std::mutex> g(d->handler_mu);
        h = d->handler;
        hx = d->handler_ex;
        ctx = d->handler_ctx;
    }
    if (hx)
        return hx(control, 0, nullptr, ctx);
    if (h) {
        h(control);
        return 0;
    }
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

SERVICE_STATUS_HANDLE Register(const char* name, LPHANDLER_FUNCTION h, LPHANDLER_FUNCTION_EX hx, void* ctx)
{
    Dispatcher* d = g_dispatcher.load();
    if (!d || d->closed) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (!name || (!h && !hx)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool known = false;
    for (const auto& n : d->table_names)
        known = known || n == name;
    if (!known) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(d->handler_mu);
    d->handler = h;
    d->handler_ex = hx;
    d->handler_ctx = ctx;
    return &d->handle;
}

} // namespace

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table)
{
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc)
        return Fail(ERROR_INVALID_PARAMETER);
    const char* env = std::getenv(kChannelFdEnv);
    char* end = nullptr;
    long fd = env && *env ? std::strtol(env, &end, 10) : -1;
    int type = 0;
    socklen_t len = sizeof type;
    if (fd < 0 || fd > 1 << 20 || !end || *end || ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        type != SOCK_SEQPACKET)
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (g_dispatcher_used.exchange(true))
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);

    auto* d = new Dispatcher;
    d->chan = static_cast<int>(fd);
    ::fcntl(d->chan, F_SETFD, FD_CLOEXEC); // children of the service are not services
    for (const SERVICE_TABLE_ENTRY* e = table; e->lpServiceName; ++e)
        d->table_names.emplace_back(e->lpServiceName);

    MessageHeader hello{kHello, 0, static_cast<uint32_t>(::getpid()), 0};
    std::vector<char> buf(sizeof(MessageHeader) + kMaxStartArgBytes + 512);
    ssize_t n = -1;
    if (::send(d->chan, &hello, sizeof hello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello) &&
        PollOne(d->chan, POLLIN, 30000) > 0) {
        do {
            n = ::recv(d->chan, buf.data(), buf.size(), 0);
        } while (n < 0 && errno == EINTR);
    }
    MessageHeader start{};
    if (n >= static_cast<ssize_t>(sizeof start))
        std::memcpy(&start, buf.data(), sizeof start);
    if (start.type != kStart) {
        ::close(d->chan);
        delete d;
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    // argv: the service name, then the start arguments.
    std::vector<std::string> args;
    size_t pos = sizeof start;
    while (pos < static_cast<size_t>(n) && args.size() < start.code) {
        const char* s = buf.data() + pos;
        size_t l = ::strnlen(s, static_cast<size_t>(n) - pos);
        args.emplace_back(s, l);
        pos += l + 1;
    }
    if (args.empty())
        args.emplace_back(table[0].lpServiceName);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Signals become the shutdown control on this thread; the service main
    // thread and its children inherit the blocked mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    d->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_dispatcher = d;

    LPSERVICE_MAIN_FUNCTION proc = table[0].lpServiceProc;
    std::thread main_thread;
    try {
        main_thread = std::thread([d, proc, &argv] {
            proc(static_cast<uint32_t>(argv.size() - 1), argv.data());
            d->main_done = true;
            Wake(d);
        });
    } catch (const std::system_error&) {
        d->closed = true;
        return Fail(ERROR_SERVICE_NO_THREAD);
    }

    bool chan_open = true;
    bool shutdown_sent = false;
    while (!(d->main_done && (d->stopped_reported || d->broken))) {
        pollfd fds[3] = {{chan_open ? d->chan : -1, POLLIN, 0}, {sig_fd, POLLIN, 0}, {d->wake, POLLIN, 0}};
        int r = ::poll(fds, 3, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        if (fds[2].revents) {
            uint64_t v;
            ssize_t k = ::read(d->wake, &v, sizeof v);
            (void)k;
        }
        if (fds[1].revents) {
            signalfd_siginfo si;
            while (::read(sig_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (!d->stopped_reported)
                    RunHandler(d, SERVICE_CONTROL_SHUTDOWN);
            }
        }
        if (fds[0].revents) {
            MessageHeader m{};
            ssize_t k;
            do {
                k = ::recv(d->chan, &m, sizeof m, MSG_DONTWAIT);
            } while (k < 0 && errno == EINTR);
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (k <= 0) {
                // The supervisor is gone: nobody will read reports any more. Treat
                // it as a system shutdown, once.
                d->broken = true;
                chan_open = false;
                if (!shutdown_sent && !d->stopped_reported)
                    RunHandler(d, SERVICE_CONTROL_SHUTDOWN);
                shutdown_sent = true;
                continue;
            }
            if (k == static_cast<ssize_t>(sizeof m) && m.type == kControl) {
                uint32_t result = RunHandler(d, m.code);
                MessageHeader done{kControlDone, m.seq, m.code, result};
                SendMessage(d, &done, sizeof done);
            }
        }
    }
    main_thread.join();
    {
        std::lock_guard<std::mutex> g(d->send_mu);
        d->closed = true;
    }
    // The channel stays open until the process ends: the supervisor takes its
    // end of file together with the exit, and a descriptor number never gets
    // reused under a late SetServiceStatus.
    if (sig_fd >= 0)
        ::close(sig_fd);
    return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler)
{
    return Register(name, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* name, LPHANDLER_FUNCTION_EX handler, void* context)
{
    return Register(name, nullptr, handler, context);
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status)
{
    Dispatcher* d = g_dispatcher.load();
    if (!d || handle != &d->handle)
        return Fail(ERROR_INVALID_HANDLE);
    if (!status)
        return Fail(ERROR_INVALID_PARAMETER);
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
        return Fail(ERROR_INVALID_DATA);
    char msg[sizeof(MessageHeader) + sizeof(SERVICE_STATUS)];
    MessageHeader h{kStatus, 0, 0, 0};
    std::memcpy(msg, &h, sizeof h);
    std::memcpy(msg + sizeof h, status, sizeof *status);
    if (!SendMessage(d, msg, sizeof msg))
        return Fail(ERROR_INVALID_HANDLE);
    if (status->dwCurrentState == SERVICE_STOPPED) {
        d->stopped_reported = true;
        Wake(d);
    }
    return true;
}

} // namespace scm
