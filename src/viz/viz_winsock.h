#pragma once
// Start and stop of the socket layer for one deliverable, and the pieces
// that the TCP and datagram sockets share: the "wsock" log group, the
// calling thread's default cancel object and default time-out.
//
// There is nothing to negotiate on this system: WinSocketsInit ignores
// SIGPIPE for the process (every send also passes MSG_NOSIGNAL, so a write
// to a vanished peer is an error, never the end of the process) and logs
// the same lines a Winsock start would. Library start calls it and queues
// WinSocketsDone at the object manager.
//
// Threads: WinSocketsInit and WinSocketsDone run on the thread that starts
// and stops the runtime. The other functions may be called from any thread.

#include <cstdint>

#include "viz/viz_kernel_object.h"
#include "viz/viz_printf.h"

bool WinSocketsInit();
void WinSocketsDone();

// How often WinSocketsInit succeeded and WinSocketsDone ran in this process.
struct WinSockets_Counts {
    int started;
    int stopped;
};
WinSockets_Counts WinSockets_Get_Counts();

// The calling VIZ_Thread's stop event, or null on any other thread.
const VIZ_Win32_Kernel_Object* wsock_current_stop_event();

// The calling thread's default time-out in milliseconds (-1: no limit).
int32_t wsock_thread_default_timeout();

// The "wsock" log group (created on first use: enabled, maximum level 1,
// default flags). WSOCK_LOG formats nothing unless the group takes the level.
bool wsock_log_enabled(int level);
void wsock_log(int level, const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);

#define WSOCK_LOG(level, ...)              \
    do {                                   \
        if (wsock_log_enabled(level))      \
            wsock_log(level, __VA_ARGS__); \
    } while (0)

// A connection its peer reset, closed or let time out: level 2 on "wsock",
// bounded (BoundedLines, "socket ends caused by peers"): a few lines per
// minute and a summary of the rest, however many peers there are.
void wsock_peer_end_log(const char* format, ...) VIZ_PRINTF_FORMAT(1, 2);
