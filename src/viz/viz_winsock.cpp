#include "viz/viz_winsock.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

#include "viz/bounded_lines.h"
#include "viz/viz_debug.h"
#include "viz/viz_object_manager.h"
#include "viz/viz_singleton.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"
#include "viz/viz_thread.h"
#include "viz/viz_tss.h"

namespace {

std::atomic<int> g_started{0};
std::atomic<int> g_stopped{0};

// The "wsock" group: enabled, maximum level 1, default flags (thread id, time,
// group name), as every group of the system starts.
struct Wsock_Debug_Group : VIZ_Debug_Group {
    Wsock_Debug_Group() : VIZ_Debug_Group("wsock", true, 1, VIZ_Debug_Settings::default_flags) {}
    BoundedLines peer_ends{*this, 2, "socket ends caused by peers"};
};

// The group while the runtime runs; none outside it, where nothing logs.
// An existing group is used also while the runtime stops, so that the
// socket stop (queued after the group was created) still logs.
Wsock_Debug_Group* wsock_group()
{
    if (Wsock_Debug_Group* g = VIZ_Singleton<Wsock_Debug_Group>::peek())
        return g;
    if (!VIZ_Object_Manager::active())
        return nullptr;
    return VIZ_Singleton<Wsock_Debug_Group>::instance();
}

} // namespace

bool WinSocketsInit()
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPIPE, &sa, nullptr) != 0) {
        const int code = WSA_Last_Error();
        WSOCK_LOG(0, "Winsock initialization failed, error %d (%s)\n", code, WSA_Error_Name(code));
        return false;
    }
    WSOCK_LOG(1, "%s %s, current - %d.%d, highest - %d.%d\n", "Linux sockets", "Running", 2, 0, 2,
              2);
    g_started.fetch_add(1);
    return true;
}

void WinSocketsDone()
{
    // SIGPIPE stays ignored: another deliverable of the process may still be
    // writing to sockets.
    g_stopped.fetch_add(1);
    WSOCK_LOG(1, "Winsock has been shut down\n");
}

WinSockets_Counts WinSockets_Get_Counts() { return {g_started.load(), g_stopped.load()}; }

const VIZ_Win32_Kernel_Object* wsock_current_stop_event()
{
    VIZ_Thread* t = VIZ_Thread::current();
    return t ? &t->stop_event() : nullptr;
}

int32_t wsock_thread_default_timeout()
{
    // The per-thread values live in an adaptor that needs the running
    // runtime; outside it every thread has the default.
    if (!VIZ_Object_Manager::active())
        return -1;
    return VIZ_Singleton<VIZ_TSS_Adaptor<__tcp_socket_tss_data>>::instance()->get()->timeout;
}

bool wsock_log_enabled(int level)
{
    const Wsock_Debug_Group* g = wsock_group();
    return g && g->is_enabled(level);
}

void wsock_peer_end_log(const char* format, ...)
{
    Wsock_Debug_Group* g = wsock_group();
    if (!g)
        return;
    va_list args;
    va_start(args, format);
    g->peer_ends.VPrint(format, args);
    va_end(args);
}

void wsock_log(int level, const char* format, ...)
{
    Wsock_Debug_Group* g = wsock_group();
    if (!g)
        return;
    va_list args;
    va_start(args, format);
    g->vprint(level, format, args);
    va_end(args);
}
