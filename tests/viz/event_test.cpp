// Events, semaphores, mutexes, waits over several objects and descriptors,
// and time stamps.
#include "viz/viz_event.h"
#include "viz/viz_time.h"

#include "support/debug_capture.h"
#include "support/elapsed.h"
#include "support/proc_counts.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

TEST(Event, ManualResetStaysSignalledUntilReset)
{
    // A successful wait does not consume a manual-reset event: both zero waits after the two
    // signals succeed, and they time out again only once reset() has run.
    VIZ_Event e(true);
    EXPECT_TRUE(e.manual_reset());
    EXPECT_EQ(WAIT_TIMEOUT, e.wait(0));
    e.signal();
    e.signal();
    EXPECT_EQ(WAIT_OBJECT_0, e.wait(0));
    EXPECT_EQ(WAIT_OBJECT_0, VIZ_WaitFor(e, 0));
    e.reset();
    EXPECT_EQ(WAIT_TIMEOUT, e.wait(0));
    e.reset(); // resetting a reset event is harmless
    EXPECT_EQ(WAIT_TIMEOUT, e.wait(0));
}

TEST(Event, AutoResetIsTakenByOneWait)
{
    VIZ_Event e(false);
    EXPECT_FALSE(e.manual_reset());
    e.signal();
    e.signal(); // a signalled event stays signalled once
    EXPECT_EQ(WAIT_OBJECT_0, e.wait(0));
    // The wait above took the event, so two signals gave one wake-up; unlike semaphore units,
    // signals do not add up.
    EXPECT_EQ(WAIT_TIMEOUT, e.wait(0));
}

TEST(Event, TimeOutWaitsAtLeastItsTime)
{
    VIZ_Event e(true);
    const auto t0 = Clock::now();
    EXPECT_EQ(WAIT_TIMEOUT, e.wait(120));
    // The bound is 5 ms below the 120 ms asked for, which leaves room for clock rounding. There is
    // no upper bound, so a busy machine cannot fail the test.
    EXPECT_GE(ms_since(t0), 115);
}

TEST(Event, AutoResetReleasesExactlyOneOfTwoWaiters)
{
    VIZ_Event e(false);
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&] {
            if (e.wait(INFINITE) == WAIT_OBJECT_0)
                ++woken;
        });
    // The signal may come before either thread has begun to wait; it is not lost, because the
    // event stays signalled until one wait takes it.
    e.signal();
    EXPECT_TRUE(wait_until([&] { return woken.load() > 0; }));
    // The first wake-up is already in; the pause gives the second thread time to wake wrongly
    // before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, woken.load());
    // Frees the thread that is still blocked. Its wait is INFINITE, so without this signal the
    // join below would hang.
    e.signal();
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(2, woken.load());
}

TEST(Event, SignalFromAnotherThreadEndsAnInfiniteWait)
{
    VIZ_Event e(true);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        e.signal();
    });
    // The order of the two threads does not matter: had the signal come first, the manual-reset
    // event would still be signalled here.
    EXPECT_EQ(WAIT_OBJECT_0, e.wait(INFINITE));
    t.join();
}

TEST(Event, NamedEventIsRefused)
{
    // The capture must exist before the event is constructed, because the refusal shows up as an
    // assertion raised during that construction.
    Assert_Capture asserts;
    VIZ_Event e(true, "Global\\x");
    EXPECT_TRUE(asserts.has_condition("name == nullptr"));
}

TEST(Semaphore, CountsAndTimesOut)
{
    // The maximum comes first, then the initial count: 2 units can be taken and the third acquire
    // times out. Releasing 3 lifts the count from 0 to the maximum, just what the three untimed
    // acquires use up.
    VIZ_Semaphore s(3, 2);
    EXPECT_EQ(WAIT_OBJECT_0, s.acquire(0));
    EXPECT_EQ(WAIT_OBJECT_0, s.acquire(0));
    EXPECT_EQ(WAIT_TIMEOUT, s.acquire(30));
    EXPECT_TRUE(s.release(3));
    s.acquire();
    s.acquire();
    s.acquire();
    EXPECT_EQ(WAIT_TIMEOUT, VIZ_WaitFor(s, 0));
}

TEST(Semaphore, ReleaseBeyondMaximumAddsNothing)
{
    Assert_Capture asserts;
    VIZ_Semaphore s(2, 1);
    // One unit plus two would make 3, over the maximum of 2, so the whole release is refused
    // instead of being cut down to 1. The later release(1) fits, and exactly two acquires then
    // succeed.
    EXPECT_FALSE(s.release(2));
    EXPECT_EQ(1, asserts.count());
    EXPECT_NE(std::string::npos, asserts.last_text().find("ReleaseSemaphore"));
    EXPECT_TRUE(s.release(1));
    EXPECT_EQ(WAIT_OBJECT_0, s.acquire(0));
    EXPECT_EQ(WAIT_OBJECT_0, s.acquire(0));
    EXPECT_EQ(WAIT_TIMEOUT, s.acquire(0));
}

TEST(Semaphore, UnitsAreNeverHandedOutTwice)
{
    // The high maximum leaves room for all 2000 releases even if no thread has taken a unit yet.
    VIZ_Semaphore s(0x7fffffff, 0);
    constexpr int kThreads = 4, kPerThread = 500;
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < kPerThread; ++k) {
                s.acquire();
                ++taken;
            }
        });
    // 4 threads taking 500 units each need exactly these 2000 releases; one fewer would leave a
    // thread blocked in acquire() and the joins hanging.
    for (int k = 0; k < kThreads * kPerThread; ++k)
        s.release(1);
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(kThreads * kPerThread, taken.load());
    // A unit handed out twice would let the threads finish early and leave a unit over for this
    // acquire to find.
    EXPECT_EQ(WAIT_TIMEOUT, s.acquire(0));
}

TEST(WaitFor, ResultNamesTheFirstSignalledObjectInArgumentOrder)
{
    VIZ_Event a(true), b(true), c(false);
    VIZ_Semaphore d(5, 0);
    EXPECT_EQ(WAIT_TIMEOUT, VIZ_WaitFor(a, b, 0));
    // The last argument is the time-out in milliseconds; the objects before it are numbered from
    // 0.
    EXPECT_EQ(WAIT_TIMEOUT, VIZ_WaitFor(a, b, c, d, 20));
    b.signal();
    EXPECT_EQ(WAIT_OBJECT_0 + 1, VIZ_WaitFor(a, b, 0));
    a.signal();
    // Both events are signalled now, and the lower index wins although b was signalled first.
    EXPECT_EQ(WAIT_OBJECT_0, VIZ_WaitFor(a, b, 0));
    // Manual-reset events survive the waits above, so they must be cleared by hand; otherwise
    // index 0 would hide the semaphore at index 3.
    a.reset();
    b.reset();
    d.release(1);
    EXPECT_EQ(WAIT_OBJECT_0 + 3, VIZ_WaitFor(a, b, c, d, 0));
    EXPECT_EQ(WAIT_TIMEOUT, VIZ_WaitFor(a, b, c, d, 0)); // the unit was taken
    c.signal();
    EXPECT_EQ(WAIT_OBJECT_0 + 2, VIZ_WaitFor(a, b, c, 0));
    EXPECT_EQ(WAIT_TIMEOUT, VIZ_WaitFor(a, b, c, 0)); // the auto-reset event was taken
}

TEST(WaitFor, WaitAllIsRefused)
{
    Assert_Capture asserts;
    VIZ_Event a(true), b(true);
    // With both events signalled, even a wait for all could succeed at once, so WAIT_FAILED can
    // only come from the refused flag.
    a.signal();
    b.signal();
    EXPECT_EQ(WAIT_FAILED, VIZ_WaitFor(a, b, 0, true));
    EXPECT_TRUE(asserts.has_condition("!wait_all"));
}

TEST(WaitFor, AnObjectWithoutDescriptorFails)
{
    VIZ_Mutex m;
    VIZ_Event a(true);
    EXPECT_EQ(WAIT_FAILED, VIZ_WaitFor(m, 0));
    // One unsuitable argument fails the whole call: the unsignalled event alone would have given
    // WAIT_TIMEOUT.
    EXPECT_EQ(WAIT_FAILED, VIZ_WaitFor(a, m, 0));
}

// The handler has no work to do, but it must be installed: the default action of SIGUSR1 ends the
// process.
void on_sigusr1(int) {}

TEST(WaitFor, SignalsNeitherEndNorStretchATimeOut)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_sigusr1; // no SA_RESTART: poll sees EINTR
    sigaction(SIGUSR1, &sa, &old);
    VIZ_Event e(true);
    std::atomic<bool> done{false};
    uint32_t res = 0;
    long long elapsed = 0;
    std::thread t([&] {
        const auto t0 = Clock::now();
        res = e.wait(300);
        elapsed = ms_since(t0);
        done = true;
    });
    // The thread is joined only after the loop, so this handle stays valid even if the thread
    // finishes between the check of done and pthread_kill.
    const pthread_t h = t.native_handle();
    // A signal goes out about every 10 ms, so many land inside the 300 ms wait. A wait that gave
    // up when interrupted would miss the lower bound, and one that began its full time again each
    // time would keep running as long as the signals came.
    while (!done.load()) {
        pthread_kill(h, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // res and elapsed are plain variables written by the thread, so they are read only after the
    // join.
    t.join();
    // The old action returns only once the thread is gone; a signal still pending for it could
    // otherwise meet the default action.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(WAIT_TIMEOUT, res);
    EXPECT_GE(elapsed, 295);
    EXPECT_LT(elapsed, 10000);
}

// The socket wrapper's wait: a descriptor first, the cancel object second.
TEST(WaitForFd, CancelObjectEndsTheWaitAndTheDescriptorWinsTies)
{
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    VIZ_Event stop(true);
    short revents = 0;
    // The pipe is empty and its write end is open, so the descriptor has nothing to report and the
    // wait runs out.
    EXPECT_EQ(WAIT_TIMEOUT, VIZ_WaitFor_Fd(p[0], POLLIN, &stop, 10, &revents));

    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop.signal();
    });
    EXPECT_EQ(WAIT_OBJECT_0 + 1, VIZ_WaitFor_Fd(p[0], POLLIN, &stop, INFINITE, &revents));
    t.join();

    ASSERT_EQ(1, write(p[1], "x", 1));
    // stop is manual-reset and still signalled, so both sources are ready here; index 0, the
    // descriptor, is reported.
    EXPECT_EQ(WAIT_OBJECT_0, VIZ_WaitFor_Fd(p[0], POLLIN, &stop, INFINITE, &revents));
    EXPECT_TRUE(revents & POLLIN);

    // Without a cancel object only the descriptor counts.
    stop.reset();
    close(p[1]);
    char c;
    // Takes out the byte written earlier so that only the hang-up is left to report. poll delivers
    // POLLHUP without being asked, which is why waiting for POLLIN is enough.
    ASSERT_EQ(1, read(p[0], &c, 1));
    EXPECT_EQ(WAIT_OBJECT_0, VIZ_WaitFor_Fd(p[0], POLLIN, nullptr, 1000, &revents));
    EXPECT_TRUE(revents & POLLHUP);
    close(p[0]);
}

TEST(WaitForFd, AutoResetCancelIsTaken)
{
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    VIZ_Event cancel(false);
    cancel.signal();
    // Reporting the cancel object also consumes it, so the same call on the idle pipe times out
    // next.
    EXPECT_EQ(WAIT_OBJECT_0 + 1, VIZ_WaitFor_Fd(p[0], POLLIN, &cancel, 0));
    EXPECT_EQ(WAIT_TIMEOUT, VIZ_WaitFor_Fd(p[0], POLLIN, &cancel, 0));
    close(p[0]);
    close(p[1]);
}

TEST(KernelObject, ClosesItsDescriptorButNeverAnInvalidOne)
{
    const int before = proc_open_fds();
    {
        VIZ_Win32_Kernel_Object none;
        VIZ_Win32_Kernel_Object invalid(VIZ_INVALID_HANDLE);
        EXPECT_EQ(VIZ_INVALID_HANDLE, none.handle());
    }
    EXPECT_EQ(before, proc_open_fds());
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The object takes over the descriptor: the test never closes fd itself, and the end of
        // this scope must do so.
        VIZ_Win32_Kernel_Object o(fd);
        EXPECT_EQ(before + 1, proc_open_fds());
    }
    EXPECT_EQ(before, proc_open_fds());
    // F_GETFD fails on a closed number, which shows that this very descriptor was closed and not
    // just that the totals match.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

TEST(KernelObject, ManyObjectsLeaveNoDescriptorBehind)
{
    const int before = proc_open_fds();
    for (int i = 0; i < 10000; ++i) {
        // i & 1 alternates between auto-reset and manual-reset events, so both kinds are created
        // and destroyed.
        VIZ_Event e(i & 1);
        VIZ_Semaphore s(1, 0);
        e.signal();
        s.release();
        VIZ_WaitFor(e, s, 0);
    }
    EXPECT_EQ(before, proc_open_fds());
}

TEST(Mutex, IsRecursiveForItsOwner)
{
    VIZ_Mutex m;
    // Two acquires by one thread must not deadlock, and each needs its own release before the
    // helper can get in.
    m.acquire();
    m.acquire();
    std::atomic<bool> got{false};
    std::thread t([&] {
        VIZ_Mutex_Guard g(m);
        got = true;
    });
    m.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got.load()); // one hold is left
    m.release();
    t.join();
    EXPECT_TRUE(got.load());
}

TEST(Time, WallClockAndTicks)
{
    VIZ_Time t;
    t.now();
    const time_t sys = time(nullptr);
    // One second of slack covers a second boundary falling between the two readings.
    EXPECT_LE(std::llabs(static_cast<long long>(t.sec) - sys), 1);
    EXPECT_GE(t.nsec, 0);
    EXPECT_LT(t.nsec, 1000000000);

    const uint32_t a = VIZ_OS::tick_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF6 to 10 it gives 20.
    const int32_t diff = static_cast<int32_t>(VIZ_OS::tick_count() - a);
    EXPECT_GE(diff, 19);
}

TEST(Time, AddMillisecondsNormalises)
{
    // The nanoseconds must end in 0 to 999999999, with whole seconds carried or borrowed.
    // 900000000 ns plus 200 ms is 1100000000 ns, so 10 s becomes 11 s and 100000000 ns; 100000000
    // ns less 200 ms is negative, so a second is borrowed and 9 s and 900000000 ns remain.
    struct Case {
        int64_t sec;
        int32_t nsec;
        int64_t ms;
        int64_t want_sec;
        int32_t want_nsec;
    } cases[] = {
        {10, 0, 1500, 11, 500000000},
        {10, 900000000, 200, 11, 100000000},
        {10, 100000000, -200, 9, 900000000},
        {10, 0, -1000, 9, 0},
        {10, 999999999, 0, 10, 999999999},
        {2147483647, 500000000, 1000, 2147483648LL, 500000000}, // past 2038
    };
    for (const Case& c : cases) {
        VIZ_Time t;
        t.sec = c.sec;
        t.nsec = c.nsec;
        t.add_ms(c.ms);
        EXPECT_EQ(c.want_sec, t.sec) << c.sec << "+" << c.ms;
        EXPECT_EQ(c.want_nsec, t.nsec) << c.sec << "+" << c.ms;
    }
}

} // namespace
