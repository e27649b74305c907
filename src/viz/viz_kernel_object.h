// The holder of one waitable kernel descriptor.
//
// Every event, semaphore, mutex and thread of the runtime derives from
// VIZ_Win32_Kernel_Object. On this system a "handle" is a file descriptor
// (an eventfd for events, semaphores and thread ends), so every waitable
// object can be polled together with a socket. Only -1 is invalid: 0 is a
// perfectly good descriptor in a daemon whose standard input is closed.
//
// Ownership: the object owns handle_ and closes it on destruction unless it
// is -1. Objects are neither copyable nor movable. The handle itself may be
// waited on by any number of threads at once (see VIZ_WaitFor).
#pragma once

#include <cstdint>

typedef int VIZ_HANDLE;
constexpr VIZ_HANDLE VIZ_INVALID_HANDLE = -1;

class VIZ_Win32_Kernel_Object {
public:
    // How a successful wait takes the signal:
    //  wk_level    - signalled state stays (manual-reset event, ended thread);
    //  wk_consume  - the waiter takes the signal (auto-reset event);
    //  wk_count    - the waiter takes one unit (semaphore).
    enum Wait_Kind { wk_level,
                     wk_consume,
                     wk_count };

    explicit VIZ_Win32_Kernel_Object(VIZ_HANDLE handle = VIZ_INVALID_HANDLE,
                                     Wait_Kind kind = wk_level) noexcept
        : handle_(handle), kind_(kind) {}
    ~VIZ_Win32_Kernel_Object() { close_handle(); }

    VIZ_Win32_Kernel_Object(const VIZ_Win32_Kernel_Object&) = delete;
    VIZ_Win32_Kernel_Object& operator=(const VIZ_Win32_Kernel_Object&) = delete;

    VIZ_HANDLE handle() const noexcept { return handle_; }
    Wait_Kind wait_kind() const noexcept { return kind_; }

protected:
    // Closes the descriptor (unless -1) and marks it invalid.
    void close_handle() noexcept;

    VIZ_HANDLE handle_;
    Wait_Kind kind_;
};

namespace VIZ_OS {

// The kernel's id of the calling thread (gettid), as ps -L and gdb show it.
uint32_t current_thread_id() noexcept;

} // namespace VIZ_OS
