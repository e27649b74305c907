/*
 * Lets each waiting thread sleep on a condition variable of its own, in a stack record linked into
 * a list that waiters_lock_ guards. A wake-up unlinks the record and sets its flag, which is how
 * wait() tells a signal from a time-out. wait() takes the owner's mutex again only after leaving
 * waiters_lock_.
 */
#include "viz/viz_condition.h"

#include "viz/viz_exception.h"

#include <chrono>

VIZ_Condition::VIZ_Condition() = default;

VIZ_Condition::~VIZ_Condition()
{
    std::lock_guard<std::mutex> g(waiters_lock_);
    VIZ_ASSERT(waiters_.empty());
}

namespace {

// The deadline as a time-out in milliseconds from now; -1 for none.
long long timeout_from_deadline(const VIZ_Time* deadline)
{
    if (!deadline)
        return -1;
    VIZ_Time now;
    now.now();
    const long long d = deadline->sec - now.sec;
    if (d < 0)
        return 0;
    // May be negative: 2 s and -500 ms give 1500. Fractions of a millisecond are dropped.
    const long long m = (static_cast<long long>(deadline->nsec) - now.nsec) / 1000000;
    if (m > 0 || d > 0)
        return d * 1000 + m;
    return 0;
}

} // namespace

int VIZ_Condition::wait(const VIZ_Time* deadline)
{
    Waiter w;
    {
        std::lock_guard<std::mutex> g(waiters_lock_);
        // Linked before the mutex is left, so a signaller that takes the mutex next already finds
        // this waiter.
        waiters_.push_back(&w);
    }
    mutex_.unlock();
    const long long timeout = timeout_from_deadline(deadline);
    {
        std::unique_lock<std::mutex> g(waiters_lock_);
        // The flag is tested before sleeping, so a signal sent since the mutex was left is not
        // missed.
        if (timeout < 0)
            w.cv.wait(g, [&w] { return w.signalled; });
        else
            w.cv.wait_for(g, std::chrono::milliseconds(timeout), [&w] { return w.signalled; });
        // After a time-out the record is still linked and must go before its stack frame does.
        if (!w.signalled && w.is_linked())
            VIZ_List<Waiter>::unlink(&w);
    }
    mutex_.lock();
    return w.signalled ? 0 : timed_out;
}

void VIZ_Condition::signal()
{
    std::lock_guard<std::mutex> g(waiters_lock_);
    Waiter* w = waiters_.first();
    if (!w)
        return;
    VIZ_List<Waiter>::unlink(w);
    w->signalled = true;
    // Notified under the waiters lock: the waiter cannot leave (and take its
    // record off the stack) before the lock is left.
    w->cv.notify_one();
}

void VIZ_Condition::broadcast()
{
    std::lock_guard<std::mutex> g(waiters_lock_);
    while (Waiter* w = waiters_.first()) {
        VIZ_List<Waiter>::unlink(w);
        w->signalled = true;
        w->cv.notify_one();
    }
}

size_t VIZ_Condition::waiter_count()
{
    std::lock_guard<std::mutex> g(waiters_lock_);
    return waiters_.count();
}
