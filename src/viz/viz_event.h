// Events, semaphores, mutexes and the wait over one to four objects.
//
// Events and semaphores are eventfds, so they can be polled beside a socket
// (VIZ_WaitFor_Fd): a worker blocked in a socket call wakes when its thread's
// stop event is signalled. All objects may be shared between any threads.
//
// Wait results follow the Win32 convention that callers test against:
// WAIT_OBJECT_0 + index of the first signalled object in argument order,
// WAIT_TIMEOUT, or WAIT_FAILED. Time-outs are milliseconds; any negative
// value (INFINITE) means no limit. Waits restart on EINTR against a monotonic
// deadline, so signals neither end nor stretch them.
//
// Failure: creating an object without a free descriptor throws
// VIZ_Win32_Error; misuse (a named object, releasing a semaphore beyond its
// maximum) is an assertion failure.
#pragma once

#include "viz/viz_kernel_object.h"

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_ABANDONED = 0x80;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr int INFINITE = -1;

class VIZ_Event : public VIZ_Win32_Kernel_Object {
public:
    // Initially not signalled. Names are not supported (nothing shares
    // events between processes); a name is an assertion failure.
    explicit VIZ_Event(bool manual_reset = true, const char* name = nullptr);

    void signal();
    void reset();

    // Waits up to timeout_ms; returns WAIT_OBJECT_0 or WAIT_TIMEOUT. A
    // successful wait on an auto-reset event resets it.
    uint32_t wait(int timeout_ms = INFINITE);

    bool manual_reset() const noexcept { return kind_ == wk_level; }
};

class VIZ_Semaphore : public VIZ_Win32_Kernel_Object {
public:
    VIZ_Semaphore(int32_t maximum, int32_t initial, const char* name = nullptr);

    // Takes one unit, waiting without time-out.
    void acquire();
    // Takes one unit within the time-out; WAIT_OBJECT_0 or WAIT_TIMEOUT.
    uint32_t acquire(int timeout_ms);
    // Adds release_count units; false (and an assertion) when that would
    // exceed the maximum, in which case nothing is added.
    bool release(int32_t release_count = 1);

private:
    friend void viz_semaphore_taken(const VIZ_Semaphore&) noexcept;
    int32_t maximum_;
    // Units released and not yet taken; never below what the eventfd holds,
    // so the maximum is enforced without reading the descriptor.
    mutable std::atomic<int64_t> count_;
};

// A recursive lock for the owning thread. It holds no descriptor (waiting on
// it with VIZ_WaitFor fails); take it with VIZ_Mutex_Guard.
class VIZ_Mutex : public VIZ_Win32_Kernel_Object {
public:
    explicit VIZ_Mutex(const char* name = nullptr);
    void acquire() { mutex_.lock(); }
    void release() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

class VIZ_Mutex_Guard {
public:
    explicit VIZ_Mutex_Guard(VIZ_Mutex& m) : mutex_(m) { mutex_.acquire(); }
    ~VIZ_Mutex_Guard() { mutex_.release(); }
    VIZ_Mutex_Guard(const VIZ_Mutex_Guard&) = delete;
    VIZ_Mutex_Guard& operator=(const VIZ_Mutex_Guard&) = delete;

private:
    VIZ_Mutex& mutex_;
};

// Waits for one object.
uint32_t VIZ_WaitFor(const VIZ_Win32_Kernel_Object& o, int timeout_ms = INFINITE);

// Waits for any of two to four objects; the result names the first one in
// argument order that was signalled (and, for auto-reset events and
// semaphores, taken). Waiting for all at once has no user and is not
// supported: wait_all must be false.
uint32_t VIZ_WaitFor(const VIZ_Win32_Kernel_Object& o0, const VIZ_Win32_Kernel_Object& o1,
                     int timeout_ms = INFINITE, bool wait_all = false);
uint32_t VIZ_WaitFor(const VIZ_Win32_Kernel_Object& o0, const VIZ_Win32_Kernel_Object& o1,
                     const VIZ_Win32_Kernel_Object& o2,
                     int timeout_ms = INFINITE, bool wait_all = false);
uint32_t VIZ_WaitFor(const VIZ_Win32_Kernel_Object& o0, const VIZ_Win32_Kernel_Object& o1,
                     const VIZ_Win32_Kernel_Object& o2, const VIZ_Win32_Kernel_Object& o3,
                     int timeout_ms = INFINITE, bool wait_all = false);

// Waits for poll events on a raw descriptor (a socket) and, when cancel is
// not null, for a cancel object. Returns WAIT_OBJECT_0 when the descriptor
// is ready (also on POLLERR/POLLHUP/POLLNVAL; *revents, when given, receives
// them), WAIT_OBJECT_0 + 1 when the cancel object was signalled (and taken,
// by its kind), WAIT_TIMEOUT or WAIT_FAILED. When both are ready at once the
// descriptor wins.
uint32_t VIZ_WaitFor_Fd(int fd, short events, const VIZ_Win32_Kernel_Object* cancel,
                        int timeout_ms, short* revents = nullptr);
