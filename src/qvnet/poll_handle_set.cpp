/*
 * Waits for readiness on a set of sockets and hands it out one entry at a time. wait() builds a
 * pollfd array parallel to set_, polls with the lock released, copies the results into each
 * entry's ready field and calls next(). next() moves idx_ forward to an entry with something to
 * report, and interpret_event() turns the raw poll bits into a mask that the curr_ calls read. An
 * idx_ of 0 means there is no current entry, which works because position 0 belongs to the
 * eventfd. After a wait() the caller works through the pass with next() until it gives false.
 */
#include "qvnet/poll_handle_set.h"

#include "qvnet/qvn_log.h"
#include "viz/viz_file.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_time.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#define HS_LOG(level, ...) VIZ_Debug_Print(win_hs_group(), level, __VA_ARGS__)

// maximum_handles only sizes the first reservation, for example 10 reserves 11 places with the
// notify entry; what add() accepts is bounded by limit alone.
Poll_Handle_Set::Poll_Handle_Set(int maximum_handles, int limit) : limit_(limit)
{
    notify_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (notify_fd_ < 0)
        throw VIZ_Win32_Error("eventfd");
    set_.reserve(maximum_handles > 0 ? (size_t)maximum_handles + 1 : 1);
    set_.push_back(Entry{notify_fd_, INPUT_MASK, 0, false, false, false, 0});
}

Poll_Handle_Set::~Poll_Handle_Set() { ::close(notify_fd_); }

// The scan starts at 1, so the notify descriptor is never found. Negative handles are turned away
// first because removed entries carry fd -1 and would match.
int Poll_Handle_Set::find(int handle) const
{
    if (handle < 0)
        return -1;
    for (size_t i = 1; i < set_.size(); ++i)
        if (set_[i].fd == handle)
            return (int)i;
    return -1;
}

// What a new Winsock event selection does: a writable socket reports output
// once more.
void Poll_Handle_Set::bind(Entry& e) { e.out_armed = true; }

// Each store through here arms output again, even when the mask keeps its value.
void Poll_Handle_Set::set_mask(size_t i, uint32_t mask)
{
    set_[i].events = mask;
    bind(set_[i]);
}

bool Poll_Handle_Set::add(int handle, uint32_t mask)
{
    VIZ_Guard g(lock_);
    HS_LOG(3, "add(%d, 0x%08x)\n", handle, mask);
    // Marked entries still sit in set_, so they are subtracted. With a limit of 64, the notify
    // entry and 63 sockets refuse another; after one remove() the count is 64 - 1 = 63 and the add
    // succeeds.
    if ((int)set_.size() - deleted_ >= limit_) {
        HS_LOG(0, "add(%d, 0x%08x) - limit number of objects reached\n", handle, mask);
        return false;
    }
    // The entry starts with output armed but neither ready nor triggered, so next() passes over it
    // for the rest of the current pass.
    set_.push_back(Entry{handle, mask, 0, true, false, false, 0});
    return true;
}

void Poll_Handle_Set::remove(int handle)
{
    VIZ_Guard g(lock_);
    HS_LOG(3, "remove(%d)\n", handle);
    int i = find(handle);
    if (i < 0) {
        HS_LOG(1, "remove, %d not found\n", handle);
        return;
    }
    // With fd -1 poll ignores the entry and find() no longer sees it. A leftover ready value does
    // no harm to the pass, since interpret_event() rejects negative descriptors.
    set_[i].fd = -1;
    set_[i].revents = 0;
    set_[i].triggered = false;
    ++deleted_;
}

void Poll_Handle_Set::clear()
{
    VIZ_Guard g(lock_);
    HS_LOG(3, "clear()\n");
    for (size_t i = 1; i < set_.size(); ++i) {
        // Entries marked earlier are skipped so that deleted_ counts each of them once; purge()
        // relies on that count.
        if (set_[i].fd >= 0) {
            set_[i].fd = -1;
            set_[i].revents = 0;
            set_[i].triggered = false;
            ++deleted_;
        }
    }
}

void Poll_Handle_Set::modify(int handle, uint32_t set_bits, uint32_t clear_bits)
{
    VIZ_Guard g(lock_);
    HS_LOG(4, "modify(%d, 0x%08x, 0x%08x)\n", handle, set_bits, clear_bits);
    // The entry being handled is the likely target, so it is tried before the search.
    // modify_curr() takes the lock a second time, which needs the lock to be recursive.
    if (idx_ && set_[idx_].fd == handle) {
        modify_curr(set_bits, clear_bits);
        return;
    }
    int i = find(handle);
    if (i < 0) {
        HS_LOG(1, "modify, %d not found\n", handle);
        return;
    }
    // Clearing is applied last and wins over setting: events 0x1 with set 0x6 and clear 0x2 gives
    // 0x7 & ~0x2 = 0x5.
    set_mask(i, (set_bits | set_[i].events) & ~clear_bits);
}

void Poll_Handle_Set::modify(int handle, uint32_t mask)
{
    VIZ_Guard g(lock_);
    HS_LOG(4, "modify(%d, 0x%08x)\n", handle, mask);
    if (idx_ && set_[idx_].fd == handle) {
        modify_curr(mask);
        return;
    }
    int i = find(handle);
    if (i < 0) {
        HS_LOG(1, "modify, %d not found\n", handle);
        return;
    }
    set_mask(i, mask);
}

uint32_t Poll_Handle_Set::io_mask(int handle)
{
    VIZ_Guard g(lock_);
    HS_LOG(4, "io_mask(%d)\n", handle);
    int i = find(handle);
    if (i < 0) {
        HS_LOG(1, "io_mask, %d not found\n", handle);
        return 0;
    }
    return set_[i].events;
}

void Poll_Handle_Set::modify_curr(uint32_t set_bits, uint32_t clear_bits)
{
    VIZ_Guard g(lock_);
    if (!idx_)
        return;
    HS_LOG(4, "modify_curr(%d, 0x%08x, 0x%08x)\n", set_[idx_].fd, set_bits, clear_bits);
    set_mask(idx_, (set_bits | set_[idx_].events) & ~clear_bits);
}

void Poll_Handle_Set::modify_curr(uint32_t mask)
{
    VIZ_Guard g(lock_);
    // An unchanged mask returns before set_mask(), so a handler that stores the same interest in
    // each pass does not arm output again.
    if (!idx_ || set_[idx_].events == mask)
        return;
    HS_LOG(4, "modify_curr(%d, 0x%08x)\n", set_[idx_].fd, mask);
    set_mask(idx_, mask);
}

void Poll_Handle_Set::signal()
{
    HS_LOG(4, "signal()\n");
    uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor
    // readable, which is all a wake-up needs.
    ssize_t n = ::write(notify_fd_, &one, sizeof(one));
    (void)n;
}

void Poll_Handle_Set::trigger_curr_output_event()
{
    VIZ_Guard g(lock_);
    if (!idx_)
        return;
    HS_LOG(4, "trigger_curr_output_event(%d)\n", set_[idx_].fd);
    // interpret_event() cleared this flag before the entry was reported, so setting it now
    // survives until a later report.
    set_[idx_].triggered = true;
}

void Poll_Handle_Set::arm_output(int handle)
{
    {
        VIZ_Guard g(lock_);
        int i = find(handle);
        if (i < 0)
            return;
        // A poll already running works on its own copy in fds_ without POLLOUT for this entry; the
        // signal() below makes it return so that the next wait() asks for it.
        set_[i].out_armed = true;
    }
    signal();
}

int Poll_Handle_Set::size()
{
    VIZ_Guard g(lock_);
    return (int)set_.size();
}

// Erases marked entries and keeps the order of the others. After an erase the index stays put,
// because the following entry has moved into that position.
void Poll_Handle_Set::purge()
{
    size_t i = 1;
    while (i < set_.size() && deleted_ > 0) {
        if (set_[i].fd == -1) {
            set_.erase(set_.begin() + (long)i);
            --deleted_;
        } else {
            ++i;
        }
    }
    VIZ_ASSERT(!deleted_);
}

// Gives 0 for a report, a wake-up and a timeout alike; curr_handle() tells them apart, being -1
// when no entry is current.
int Poll_Handle_Set::wait(int timeout_ms)
{
    VIZ_Guard g(lock_);
    HS_LOG(4, "wait\n");
    if (deleted_)
        purge();
    for (;;) {
        // Cleared before the lock is released, so a modify() from another thread during poll does
        // not take the last pass's entry for the current one.
        idx_ = 0;
        const size_t n = set_.size();
        fds_.resize(n);
        fds_[0] = pollfd{notify_fd_, POLLIN, 0};
        bool triggered = false;
        for (size_t i = 1; i < n; ++i) {
            Entry& e = set_[i];
            e.ready = 0;
            short ev = 0;
            if (e.fd >= 0) {
                if (e.events & INPUT_MASK)
                    ev |= POLLIN;
                // A peer's half-close stays set on the socket. Asking for it again after it was
                // reported would end each poll at once, even with input switched off.
                if (!e.hup_seen)
                    ev |= POLLRDHUP;
                if ((e.events & OUTPUT_MASK) && e.out_armed)
                    ev |= POLLOUT;
                triggered = triggered || e.triggered;
            }
            fds_[i] = pollfd{e.fd, ev, 0};
        }

        int rc;
        {
            // Only this thread touches fds_; the lock is free for signal(),
            // modify() and remove() from other threads while poll runs.
            VIZ_Reverse_Guard unlocked(lock_);
            const int64_t deadline = VIZ_OS::monotonic_ms() + timeout_ms;
            for (;;) {
                int t = timeout_ms < 0 ? -1 : (int)(deadline - VIZ_OS::monotonic_ms());
                if (t < -1)
                    t = 0;
                // A pending trigger turns the poll into a mere look at the sockets, so the
                // triggered entry is reported without delay and together with whatever else is
                // ready.
                rc = ::poll(fds_.data(), n, triggered ? 0 : t);
                if (rc >= 0 || errno != EINTR)
                    break;
            }
        }
        if (rc < 0) {
            int err = WSA_From_Errno(errno);
            HS_LOG(0, "WaitForMultipleObject failed with %d\n", err);
            return -err;
        }
        bool any = false;
        for (size_t i = 1; i < n; ++i) {
            Entry& e = set_[i];
            e.ready = fds_[i].revents;
            any = any || e.ready || (e.fd >= 0 && e.triggered);
        }
        if (fds_[0].revents & POLLIN) {
            HS_LOG(4, "wait, notify received\n");
            uint64_t value;
            // Reading resets the eventfd counter, so several signals end as one wake-up and the
            // next poll does not return for them again.
            ssize_t r = ::read(notify_fd_, &value, sizeof(value));
            (void)r;
            // Sockets that became ready along with the wake-up are reported too, but the wait ends
            // even when there are none.
            next();
            return 0;
        }
        if (!any) {
            HS_LOG(2, "WaitForMultipleObject timeout\n");
            return 0;
        }
        if (next())
            return 0;
        // Every report failed (sockets removed under the wait): wait again.
    }
}

bool Poll_Handle_Set::interpret_event()
{
    Entry& e = set_[idx_];
    const short r = e.ready;
    const bool triggered = e.triggered;
    // Both are consumed before the report, so the entry is not reported twice for one poll result.
    e.ready = 0;
    e.triggered = false;
    if (e.fd < 0) {
        HS_LOG(0, "WSAEnumNetworkEvents failed on handle %d\n", e.fd);
        return false;
    }
    uint32_t m = 0;
    if (r & (POLLERR | POLLNVAL)) {
        m |= ERROR_MASK;
    } else if (r & (POLLHUP | POLLRDHUP)) {
        // The peer's close is reported as an error only once its data has
        // been read; until then it is input, and the read finds the end.
        int unread = 0;
        // With 12 bytes unread the close is reported as input and hup_seen is set; with 0 unread,
        // or when the ioctl fails, it is reported as an error.
        if (::ioctl(e.fd, FIONREAD, &unread) == 0 && unread > 0) {
            m |= INPUT_MASK;
            e.hup_seen = true;
        } else {
            m |= ERROR_MASK;
        }
    }
    if (r & POLLIN)
        m |= INPUT_MASK;
    if (r & POLLOUT) {
        m |= OUTPUT_MASK;
        e.out_armed = false;
    }
    // A result with none of the bits handled above still needs a reason to call the handle, and
    // falls back to output.
    if (triggered || m == 0)
        m |= OUTPUT_MASK;
    e.revents = m;
    HS_LOG(4, "interpret_event, handle %d returned events 0x%X (mask:0x%X)\n", e.fd,
           (unsigned)(unsigned short)r, m);
    return true;
}

// Goes on from the entry after the current one, in position order. At the end idx_ returns to 0,
// so the curr_ calls give their empty answers.
bool Poll_Handle_Set::next()
{
    VIZ_Guard g(lock_);
    for (++idx_; idx_ < set_.size(); ++idx_) {
        Entry& e = set_[idx_];
        if ((e.ready || e.triggered) && interpret_event())
            return true;
    }
    idx_ = 0;
    return false;
}

int Poll_Handle_Set::curr_handle()
{
    VIZ_Guard g(lock_);
    return idx_ ? set_[idx_].fd : -1;
}

uint32_t Poll_Handle_Set::curr_events()
{
    VIZ_Guard g(lock_);
    return idx_ ? set_[idx_].revents : 0;
}

uint32_t Poll_Handle_Set::curr_mask()
{
    VIZ_Guard g(lock_);
    return idx_ ? set_[idx_].events : 0;
}

// Running out of memory gives null, while a failure to create the eventfd still leaves as an
// exception.
IO_Handle_Set* new_Win32_Handle_Set(int maximum_handles)
{
    try {
        return new Poll_Handle_Set(maximum_handles);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
