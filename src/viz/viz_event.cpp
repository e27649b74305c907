/*
 * Provides events, semaphores and timed waits on top of Linux eventfd and poll. Signalling writes
 * to an object's eventfd counter; a wait polls the descriptors and then, unless the object is
 * level-triggered, reads the counter to claim the signal. As several threads may be woken by one
 * signal, only the one whose read succeeds owns it, and the others go on waiting for the rest of
 * their time. The VIZ_WaitFor overloads and VIZ_WaitFor_Fd all end in wait_items.
 */
#include "viz/viz_event.h"

#include "viz/viz_exception.h"
#include "viz/viz_time.h"

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

void viz_semaphore_taken(const VIZ_Semaphore& s) noexcept
{
    // Runs after the read that took the unit, while release raises count_ before its write. So
    // count_ does not fall below what the eventfd holds, and the check against the maximum errs on
    // the strict side.
    s.count_.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// One entry of a wait: a kernel object, or (obj == nullptr) a raw descriptor.
struct Wait_Item {
    const VIZ_Win32_Kernel_Object* obj;
    int fd;
    short events;
};

// Takes the signal of an object that poll reported ready. False when another
// waiter took it between the poll and the read.
bool take_signal(const VIZ_Win32_Kernel_Object& o)
{
    // A level object stays signalled for all its waiters, so nothing is read.
    if (o.wait_kind() == VIZ_Win32_Kernel_Object::wk_level)
        return true;
    uint64_t v;
    // The descriptor does not block, so a waiter that comes too late gets an error here instead of
    // hanging. With a counter of 3, a plain eventfd read takes all 3 and leaves 0, while one
    // opened with EFD_SEMAPHORE takes 1 and leaves 2.
    if (::read(o.handle(), &v, sizeof v) != sizeof v)
        return false;
    if (o.wait_kind() == VIZ_Win32_Kernel_Object::wk_count)
        viz_semaphore_taken(static_cast<const VIZ_Semaphore&>(o));
    return true;
}

uint32_t wait_items(const Wait_Item* items, int n, int timeout_ms, short* revents)
{
    pollfd pfd[5];
    for (int i = 0; i < n; ++i) {
        // poll skips negative descriptors silently, which would turn a bad handle into a timeout
        // or an endless wait.
        if (items[i].fd < 0)
            return WAIT_FAILED;
        pfd[i].fd = items[i].fd;
        pfd[i].events = items[i].events;
        pfd[i].revents = 0;
    }
    // Fixed once, so that interrupted polls and lost races do not lengthen the wait. A negative
    // timeout is marked by -1.
    const int64_t deadline = timeout_ms < 0 ? -1 : VIZ_OS::monotonic_ms() + timeout_ms;
    for (;;) {
        const int wait_ms = VIZ_OS::ms_until(deadline);
        const int r = ::poll(pfd, static_cast<nfds_t>(n), wait_ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return WAIT_FAILED;
        }
        if (r == 0)
            return WAIT_TIMEOUT;
        // The lowest index wins when several entries are ready, so the order of the arguments is
        // their priority.
        for (int i = 0; i < n; ++i) {
            if (pfd[i].revents == 0)
                continue;
            // A raw descriptor is not read here. Error and hang-up bits count as ready too, and
            // the caller can tell them apart through revents.
            if (items[i].obj == nullptr) {
                if (revents)
                    *revents = pfd[i].revents;
                return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
            }
            if (pfd[i].revents & (POLLNVAL | POLLERR))
                return WAIT_FAILED;
            if (take_signal(*items[i].obj))
                return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
        }
        // Every ready object was taken by another waiter: wait again for the
        // time that is left.
        if (wait_ms == 0)
            return WAIT_TIMEOUT;
    }
}

uint32_t wait_objects(const VIZ_Win32_Kernel_Object* const* objs, int n, int timeout_ms,
                      bool wait_all)
{
    VIZ_ASSERT(!wait_all);
    // Waiting for all objects at once is not supported and fails without touching any of them.
    if (wait_all)
        return WAIT_FAILED;
    Wait_Item items[4];
    for (int i = 0; i < n; ++i)
        items[i] = Wait_Item{objs[i], objs[i]->handle(), POLLIN};
    return wait_items(items, n, timeout_ms, nullptr);
}

int create_eventfd(unsigned initial, int flags, const char* what)
{
    // take_signal and reset rely on EFD_NONBLOCK, as their reads may find the counter at zero.
    const int fd = ::eventfd(initial, flags | EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        throw VIZ_Win32_Error("Cannot create %s", what);
    return fd;
}

} // namespace

VIZ_Event::VIZ_Event(bool manual_reset, const char* name)
    : VIZ_Win32_Kernel_Object(create_eventfd(0, 0, "event"), manual_reset ? wk_level : wk_consume)
{
    VIZ_ASSERT(name == nullptr);
}

void VIZ_Event::signal()
{
    // Signals add up in the counter, but an auto-reset event's waiter reads all of it, so several
    // signals before a wait release one waiter.
    const uint64_t one = 1;
    // EAGAIN means the counter is saturated: the event is signalled already.
    const bool ok = ::write(handle_, &one, sizeof one) == sizeof one || errno == EAGAIN;
    VIZ_ASSERT(ok);
}

void VIZ_Event::reset()
{
    uint64_t v;
    // EAGAIN means the counter was already zero, so resetting an unsignalled event succeeds.
    const bool ok = ::read(handle_, &v, sizeof v) == sizeof v || errno == EAGAIN;
    VIZ_ASSERT(ok);
}

uint32_t VIZ_Event::wait(int timeout_ms)
{
    const uint32_t res = VIZ_WaitFor(*this, timeout_ms);
    VIZ_ASSERT(res != WAIT_FAILED);
    return res;
}

VIZ_Semaphore::VIZ_Semaphore(int32_t maximum, int32_t initial, const char* name)
    : VIZ_Win32_Kernel_Object(create_eventfd(initial > 0 ? static_cast<unsigned>(initial) : 0u,
                                             EFD_SEMAPHORE, "semaphore"),
                              wk_count),
      maximum_(maximum), count_(initial > 0 ? initial : 0)
{
    VIZ_ASSERT(name == nullptr);
    VIZ_ASSERT(initial >= 0 && initial <= maximum);
}

void VIZ_Semaphore::acquire()
{
    const uint32_t res = VIZ_WaitFor(*this, INFINITE);
    VIZ_ASSERT(res == WAIT_OBJECT_0);
}

uint32_t VIZ_Semaphore::acquire(int timeout_ms)
{
    const uint32_t res = VIZ_WaitFor(*this, timeout_ms);
    VIZ_ASSERT(res != WAIT_FAILED);
    return res;
}

bool VIZ_Semaphore::release(int32_t release_count)
{
    bool ok = release_count > 0;
    int64_t cur = count_.load(std::memory_order_relaxed);
    while (ok) {
        // With a maximum of 4 and a count of 3, releasing 2 would give 5 and is refused as a
        // whole. A failed exchange reloads cur, so the limit is tested again with the new count.
        if (cur + release_count > maximum_) {
            ok = false;
            break;
        }
        if (count_.compare_exchange_weak(cur, cur + release_count, std::memory_order_relaxed))
            break;
    }
    if (ok) {
        const uint64_t n = static_cast<uint64_t>(release_count);
        // The units are reserved in count_ before waiters can see them, so concurrent releases
        // cannot pass the maximum together.
        ok = ::write(handle_, &n, sizeof n) == sizeof n;
    }
    VIZ_ASSERT(ok && "::ReleaseSemaphore(handle_, release_count, 0)");
    return ok;
}

VIZ_Mutex::VIZ_Mutex(const char* name)
{
    VIZ_ASSERT(name == nullptr);
}

uint32_t VIZ_WaitFor(const VIZ_Win32_Kernel_Object& o, int timeout_ms)
{
    const VIZ_Win32_Kernel_Object* objs[] = {&o};
    return wait_objects(objs, 1, timeout_ms, false);
}

uint32_t VIZ_WaitFor(const VIZ_Win32_Kernel_Object& o0, const VIZ_Win32_Kernel_Object& o1,
                     int timeout_ms, bool wait_all)
{
    const VIZ_Win32_Kernel_Object* objs[] = {&o0, &o1};
    return wait_objects(objs, 2, timeout_ms, wait_all);
}

uint32_t VIZ_WaitFor(const VIZ_Win32_Kernel_Object& o0, const VIZ_Win32_Kernel_Object& o1,
                     const VIZ_Win32_Kernel_Object& o2, int timeout_ms, bool wait_all)
{
    const VIZ_Win32_Kernel_Object* objs[] = {&o0, &o1, &o2};
    return wait_objects(objs, 3, timeout_ms, wait_all);
}

uint32_t VIZ_WaitFor(const VIZ_Win32_Kernel_Object& o0, const VIZ_Win32_Kernel_Object& o1,
                     const VIZ_Win32_Kernel_Object& o2, const VIZ_Win32_Kernel_Object& o3,
                     int timeout_ms, bool wait_all)
{
    const VIZ_Win32_Kernel_Object* objs[] = {&o0, &o1, &o2, &o3};
    return wait_objects(objs, 4, timeout_ms, wait_all);
}

uint32_t VIZ_WaitFor_Fd(int fd, short events, const VIZ_Win32_Kernel_Object* cancel,
                        int timeout_ms, short* revents)
{
    // The descriptor is entry 0 and wins when both are ready; WAIT_OBJECT_0 + 1 means cancelled,
    // and revents is then not written. Without a cancel object the second entry is left out of the
    // count, so its -1 is never checked.
    Wait_Item items[2] = {{nullptr, fd, events}, {cancel, cancel ? cancel->handle() : -1, POLLIN}};
    return wait_items(items, cancel ? 2 : 1, timeout_ms, revents);
}
