// Reader-writer lock preference rules, condition FIFO order and deadlines,
// the spin lock.
#include "viz/viz_condition.h"
#include "viz/viz_event.h"
#include "viz/viz_rw_lock.h"
#include "viz/viz_spin_lock.h"

#include "support/debug_capture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;


// Records who got the lock, in order.
struct Journal {
    std::mutex m;
    std::vector<std::string> entries;
    void add(const std::string& s)
    {
        std::lock_guard<std::mutex> g(m);
        entries.push_back(s);
    }
    // Returns a copy made under the mutex, so a test can look at the entries while other threads
    // still add to them.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> g(m);
        return entries;
    }
};

TEST(RWLock, SecondWriterWaitsForTheLastNestedRelease)
{
    VIZ_RW_Lock l;
    l.acquire_write();
    l.acquire_write(); // the writer may acquire again
    std::atomic<bool> got{false};
    std::thread w([&] {
        l.acquire_write();
        got = true;
        l.release();
    });
    // Polling the counter makes sure the second writer is really queued; without it the releases
    // below could run before that thread asks for the lock.
    ASSERT_TRUE(wait_until([&] { return l.counters().writers_waiting == 1; }));
    EXPECT_EQ(2, l.counters().writer_reqursion);
    l.release();
    EXPECT_EQ(1, l.counters().writer_reqursion);
    // Gives a wrongly woken writer time to set the flag. If the sleep is too short, it can miss a
    // fault but cannot fail a correct lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    l.release();
    w.join();
    EXPECT_TRUE(got.load());
    const auto c = l.counters();
    EXPECT_EQ(0, c.writer);
    EXPECT_EQ(0, c.writers_waiting);
}

TEST(RWLock, ReleasingWriterWakesTheWaitingWriterBeforeTheReader)
{
    VIZ_RW_Lock l;
    Journal j;
    l.acquire_write();
    std::thread r([&] {
        l.acquire_read();
        j.add("reader");
        l.release();
    });
    // The reader must queue first. Otherwise the journal could not tell preference for writers
    // from plain arrival order.
    ASSERT_TRUE(wait_until([&] { return l.counters().readers_waiting == 1; }));
    std::thread w([&] {
        l.acquire_write();
        j.add("writer");
        // The reader must still be waiting while this writer holds the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        j.add("writer done");
        l.release();
    });
    ASSERT_TRUE(wait_until([&] { return l.counters().writers_waiting == 1; }));
    l.release();
    r.join();
    w.join();
    EXPECT_EQ((std::vector<std::string>{"writer", "writer done", "reader"}), j.get());
}

TEST(RWLock, WaitingWriterHoldsNewReadersBack)
{
    VIZ_RW_Lock l;
    Journal j;
    l.acquire_read();
    std::thread w([&] {
        l.acquire_write();
        j.add("writer");
        l.release();
    });
    ASSERT_TRUE(wait_until([&] { return l.counters().writers_waiting == 1; }));
    std::thread r([&] {
        l.acquire_read();
        j.add("late reader");
        l.release();
    });
    // The lock is held only for reading here, yet the new reader is counted as waiting: the queued
    // writer alone keeps it out.
    ASSERT_TRUE(wait_until([&] { return l.counters().readers_waiting == 1; }));
    l.release();
    w.join();
    r.join();
    EXPECT_EQ((std::vector<std::string>{"writer", "late reader"}), j.get());
}

TEST(RWLock, UpgradeIsServedBeforeAWriterThatWaitedLonger)
{
    VIZ_RW_Lock l;
    Journal j;
    VIZ_Event a_has_read(true), b_may_release(true);
    std::thread b([&] {
        l.acquire_read();
        b_may_release.wait();
        l.release();
    });
    // Thread b has to hold its read lock before the others start, since it is what keeps the
    // upgrade waiting.
    ASSERT_TRUE(wait_until([&] { return l.counters().readers == 1; }));
    std::thread a([&] {
        l.acquire_read();
        a_has_read.signal();
        // Wait until the writer queues behind the two readers, then upgrade.
        wait_until([&] { return l.counters().writers_waiting == 1; });
        l.upgrade();
        j.add("upgraded");
        l.release();
    });
    // The writer may start only after thread a has its read lock. A writer queued earlier would
    // hold a back, and the upgrade would never be reached.
    a_has_read.wait();
    std::thread w([&] {
        l.acquire_write();
        j.add("writer");
        l.release();
    });
    ASSERT_TRUE(wait_until([&] { return l.counters().upgraders_waiting == 1; }));
    EXPECT_EQ(1, l.counters().writers_waiting);
    // Two threads were reading, but one is counted: an upgrader gives up its place among the
    // readers while it waits. Only b still has to leave.
    EXPECT_EQ(1, l.counters().readers);
    b_may_release.signal();
    a.join();
    b.join();
    w.join();
    EXPECT_EQ((std::vector<std::string>{"upgraded", "writer"}), j.get());
}

TEST(RWLock, ReadersShareAndAllCountersReturnToZero)
{
    VIZ_RW_Lock l;
    std::atomic<int> inside{0}, max_inside{0};
    std::atomic<int> writers_inside{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i)
        ts.emplace_back([&, i] {
            for (int k = 0; k < 300; ++k) {
                // A third of the 300 rounds write, and the offset i makes the threads write in
                // different rounds, so readers and writers mix.
                if ((i + k) % 3 == 0) {
                    l.acquire_write();
                    EXPECT_EQ(0, inside.load());
                    EXPECT_EQ(1, ++writers_inside);
                    --writers_inside;
                    l.release();
                } else {
                    l.acquire_read();
                    EXPECT_EQ(0, writers_inside.load());
                    const int n = ++inside;
                    int m = max_inside.load();
                    while (n > m && !max_inside.compare_exchange_weak(m, n)) {
                    }
                    // The thread takes itself out of the count before upgrading, or the check for
                    // zero after the upgrade would see its own entry.
                    --inside;
                    if (k % 50 == 0) {
                        // Several threads may upgrade from a shared read lock at once. They are
                        // served one after another, so what was read before an upgrade may have
                        // changed by the time it returns.
                        l.upgrade();
                        EXPECT_EQ(0, inside.load());
                    }
                    // One call ends any kind of hold: read, write or upgraded.
                    l.release();
                }
            }
        });
    for (auto& t : ts)
        t.join();
    const auto c = l.counters();
    EXPECT_EQ(0, c.readers + c.readers_waiting + c.upgraders_waiting + c.writer + c.writer_reqursion + c.writers_waiting);
}

TEST(RWLock, ReleaseWithoutHoldIsAnAssertion)
{
    Assert_Capture asserts;
    VIZ_RW_Lock l;
    // With no writer inside, the release is handled as a reader's, which is why the failed
    // condition names the reader count.
    l.release();
    EXPECT_TRUE(asserts.has_condition("readers_ > 0"));
}

TEST(Condition, SignalWakesTheLongestWaitingThreadFirst)
{
    VIZ_Condition c;
    Journal j;
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
        ts.emplace_back([&, i] {
            c.lock();
            // A null pointer means no deadline. The result is 0 for a wake-up and 10060 for a
            // passed deadline, and the mutex is held again in either case.
            const int r = c.wait(nullptr);
            j.add("w" + std::to_string(i) + ":" + std::to_string(r));
            c.unlock();
        });
        // Queue them in a known order.
        ASSERT_TRUE(wait_until([&] { return c.waiter_count() == size_t(i + 1); }));
    }
    c.signal();
    ASSERT_TRUE(wait_until([&] { return j.get().size() == 1; }));
    EXPECT_EQ("w0:0", j.get()[0]);
    // The signal took exactly one thread out of the queue; the other two go on waiting.
    EXPECT_EQ(2u, c.waiter_count());
    c.signal();
    ASSERT_TRUE(wait_until([&] { return j.get().size() == 2; }));
    EXPECT_EQ("w1:0", j.get()[1]);
    c.broadcast();
    for (auto& t : ts)
        t.join();
    EXPECT_EQ((std::vector<std::string>{"w0:0", "w1:0", "w2:0"}), j.get());
    EXPECT_EQ(0u, c.waiter_count());
}

TEST(Condition, DeadlinePassesWithTimeOutCodeAndTheMutexHeldAgain)
{
    VIZ_Condition c;
    c.lock();
    // Timed from before the deadline is taken, so that a pause between the
    // two cannot shorten what is measured.
    const auto t0 = Clock::now();
    const VIZ_Time deadline = VIZ_Time::from_now(300);
    EXPECT_EQ(10060, c.wait(&deadline));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // The bound allows 20 ms less than the requested 300.
    EXPECT_GE(elapsed, 280);
    std::atomic<bool> other_got_it{true};
    // The attempt is made from another thread, because a recursive mutex would let its holder in
    // again. The flag starts as true so that only a refused attempt clears it.
    std::thread t([&] { other_got_it = c.mutex().try_lock(); });
    t.join();
    EXPECT_FALSE(other_got_it.load());
    c.unlock();
}

TEST(Condition, PastDeadlineReturnsAtOnceAndALoneSignalIsLost)
{
    VIZ_Condition c;
    // Signals are not stored. Code that waits must therefore test its own state under the lock
    // first, as the consumers in ProducerConsumerLosesNothing do.
    c.signal(); // nobody waits: lost
    c.broadcast();
    c.lock();
    VIZ_Time past = VIZ_Time::from_now(-5000);
    const auto t0 = Clock::now();
    EXPECT_EQ(10060, c.wait(&past));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
              10000);
    // Had the earlier signal been kept, this wait would return 0 instead of running into its
    // deadline.
    VIZ_Time soon = VIZ_Time::from_now(30);
    EXPECT_EQ(10060, c.wait(&soon));
    c.unlock();
    // Waiters that time out must leave the queue themselves; a stale entry would swallow a later
    // signal.
    EXPECT_EQ(0u, c.waiter_count());
}

TEST(Condition, SignalBeforeTheDeadlineGivesZero)
{
    VIZ_Condition c;
    std::atomic<int> result{-1};
    std::thread t([&] {
        c.lock();
        const VIZ_Time deadline = VIZ_Time::from_now(10000);
        result = c.wait(&deadline);
        c.unlock();
    });
    ASSERT_TRUE(wait_until([&] { return c.waiter_count() == 1; }));
    c.signal();
    t.join();
    EXPECT_EQ(0, result.load());
}

TEST(Condition, ProducerConsumerLosesNothing)
{
    VIZ_Condition c;
    int queued = 0, consumed = 0;
    constexpr int kItems = 2000;
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i)
        consumers.emplace_back([&] {
            c.lock();
            for (;;) {
                // The state is tested again after each wake-up, since another consumer may have
                // taken the item first. Both counters are guarded by the condition's mutex.
                while (queued == 0 && consumed < kItems) {
                    // The deadline is needed at the end: the consumer that takes item 2000 signals
                    // nobody, so those who went back to waiting after the broadcast notice the end
                    // by timing out.
                    const VIZ_Time d = VIZ_Time::from_now(50);
                    c.wait(&d);
                }
                if (consumed >= kItems)
                    break;
                --queued;
                ++consumed;
            }
            c.unlock();
        });
    for (int k = 0; k < kItems; ++k) {
        c.lock();
        ++queued;
        c.unlock();
        c.signal();
    }
    c.broadcast();
    for (auto& t : consumers)
        t.join();
    EXPECT_EQ(kItems, consumed);
}

TEST(SpinLock, CountsExactlyUnderContention)
{
    VIZ_Spin_Lock l;
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                VIZ_Spin_Guard g(l);
                // A plain long, so two unguarded increments could overlap and lose one; the exact
                // total of 4 times 20000 depends on the lock.
                ++counter;
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(80000, counter);
    {
        VIZ_Spin_Guard g(l);
        // Without the unguard, g2 would spin forever on a lock its own thread holds. Destruction
        // runs in reverse, so u has to take the lock back before g releases it.
        VIZ_Spin_Unguard u(l);
        VIZ_Spin_Guard g2(l); // free again inside the unguard
    }
}

} // namespace
