// A condition variable with its own mutex, served first in, first out.
//
// The mutex (a recursive VIZ_Critical_Section) doubles as the lock of the
// object that owns the condition. wait() is called with the mutex held
// exactly once (a deeper recursive hold would stay held while sleeping and
// deadlock the signaller), leaves it while it sleeps and holds it again
// when it returns. signal() wakes the longest-waiting thread, broadcast()
// every waiting thread; neither needs the mutex, and a signal with no
// waiter is lost. A signal that arrives while a timed-out waiter is on its
// way out still counts as a signal.
//
// Results: 0 when signalled, 10060 (the Winsock time-out code) when the
// deadline passed first. Destroying a condition with waiters is an
// assertion failure.
#pragma once

#include "viz/viz_critical_section.h"
#include "viz/viz_list.h"
#include "viz/viz_time.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

class VIZ_Condition {
public:
    static constexpr int timed_out = 10060;

    VIZ_Condition();
    ~VIZ_Condition();
    VIZ_Condition(const VIZ_Condition&) = delete;
    VIZ_Condition& operator=(const VIZ_Condition&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    VIZ_Critical_Section& mutex() noexcept { return mutex_; }

    // Waits until signalled or until the wall-clock deadline (null: no
    // limit); returns 0 or 10060.
    int wait(const VIZ_Time* deadline);
    void wait_infinite() { wait(nullptr); }

    void signal();
    void broadcast();

    // Threads waiting now (for tests and diagnostics).
    size_t waiter_count();

private:
    // A waiting thread's record, on its own stack while it waits.
    struct Waiter : VIZ_List_Node {
        std::condition_variable cv;
        bool signalled = false;
    };

    VIZ_Critical_Section mutex_;
    std::mutex waiters_lock_;
    VIZ_List<Waiter> waiters_; // not owning: in order of arrival
};
