// The thread stop protocol, exit codes, self-deleting threads and
// thread-specific storage.
#include "viz/lib_c_global.h"
#include "viz/viz_object_manager.h"
#include "viz/viz_thread.h"
#include "viz/viz_tss.h"

#include "support/debug_capture.h"
#include "support/proc_counts.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }
};

// A thread whose body is a function; counts its hook calls.
class Fn_Thread : public VIZ_Thread {
public:
    explicit Fn_Thread(std::function<void(Fn_Thread&)> body, const char* name = "fn")
        : VIZ_Thread(name), body_(std::move(body))
    {
    }
    void execute() override
    {
        ran = true;
        tid = VIZ_OS::current_thread_id();
        current = VIZ_Thread::current();
        body_(*this);
    }
    void on_stop() override
    {
        ++stops;
        // The hook runs without the thread's lock: calling back in is fine.
        // The thread may already have ended by now.
        stop_seen_in_hook = state() >= ts_stopping;
    }

    std::atomic<bool> ran{false};
    std::atomic<uint32_t> tid{0};
    std::atomic<VIZ_Thread*> current{nullptr};
    std::atomic<int> stops{0};
    std::atomic<bool> stop_seen_in_hook{false};

private:
    std::function<void(Fn_Thread&)> body_;
};

void wait_for_stop(Fn_Thread& t)
{
    while (!t.stop_requested())
        t.stop_event().wait(INFINITE);
}

TEST_F(ThreadTest, RunsOnItsOwnThreadAndStopsOnRequest)
{
    Fn_Thread t(wait_for_stop, "worker");
    EXPECT_EQ(VIZ_Thread::ts_waiting, t.state());
    EXPECT_NE(0u, t.id());
    EXPECT_FALSE(t.ran.load());
    t.start();
    EXPECT_EQ(VIZ_Thread::ts_running, t.state());
    while (!t.ran.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, VIZ_Thread_Manager::instance()->thread_count());
    t.stop_and_wait();
    EXPECT_TRUE(t.finished());
    EXPECT_FALSE(t.stop_requested()); // stopped, no longer stopping
    EXPECT_EQ(t.id(), t.tid.load());
    EXPECT_NE(VIZ_OS::current_thread_id(), t.tid.load());
    EXPECT_EQ(&t, t.current.load());
    EXPECT_EQ(1, t.stops.load());
    EXPECT_TRUE(t.stop_seen_in_hook.load());
    EXPECT_EQ(0u, t.exit_code());
    EXPECT_EQ(0, VIZ_Thread_Manager::instance()->thread_count());
    EXPECT_EQ(WAIT_OBJECT_0, VIZ_WaitFor(t, 0)); // the handle is signalled at the end
}

// The socket wrapper's case: a thread blocked on a descriptor that will
// never be ready is released by its stop.
TEST_F(ThreadTest, StopReleasesAWaitOnADescriptor)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    std::atomic<uint32_t> res{0};
    Fn_Thread t([&](Fn_Thread& self) {
        res = VIZ_WaitFor_Fd(p[0], POLLIN, &VIZ_Thread::current()->stop_event(), INFINITE);
        (void)self;
    });
    t.start();
    while (!t.ran.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.stop_and_wait();
    EXPECT_EQ(WAIT_OBJECT_0 + 1, res.load());
    close(p[0]);
    close(p[1]);
}

TEST_F(ThreadTest, StopBeforeStartRunsExecuteWithTheStopAlreadyRequested)
{
    std::atomic<int> seen{-1};
    Fn_Thread t([&](Fn_Thread& self) { seen = self.stop_requested() ? 1 : 0; });
    t.stop();
    t.stop(); // a second stop changes nothing
    EXPECT_EQ(1, t.stops.load());
    EXPECT_EQ(WAIT_OBJECT_0, t.stop_event().wait(0));
    t.wait();
    EXPECT_EQ(1, seen.load());
    EXPECT_EQ(VIZ_Thread::ts_stopped, t.state());
}

TEST_F(ThreadTest, ExecuteThatReturnsByItselfNeverSignalsTheStopEvent)
{
    Fn_Thread t([](Fn_Thread&) {});
    t.start();
    t.wait();
    EXPECT_TRUE(t.finished());
    EXPECT_EQ(WAIT_TIMEOUT, t.stop_event().wait(0));
    t.stop(); // stopping a stopped thread does nothing
    EXPECT_EQ(0, t.stops.load());
}

TEST_F(ThreadTest, NameKeepsNineteenCharacters)
{
    Fn_Thread t([](Fn_Thread&) {}, "abcdefghijklmnopqrstuvwxy");
    EXPECT_STREQ("abcdefghijklmnopqrs", t.name());
    Fn_Thread u([](Fn_Thread&) {}, nullptr);
    EXPECT_STREQ("", u.name());
}

TEST_F(ThreadTest, EscapingExceptionIsReportedAndGivesDeadbeef)
{
    Debug_Capture cap;
    Fn_Thread t([](Fn_Thread&) { throw VIZ_Exception("broken"); }, "thrower");
    t.start();
    t.wait();
    EXPECT_EQ(0xdeadbeefu, t.exit_code());
    char want[128];
    snprintf(want, sizeof want, "VIZ_Thread.0x%x (thrower), unexpected exception in execute()\n",
             t.id());
    EXPECT_EQ(1u, cap.count(want)) << cap.text();
    EXPECT_EQ(0, VIZ_Thread_Manager::instance()->thread_count());
}

TEST_F(ThreadTest, DestroyedWhileWaitingNeverRuns)
{
    const int base = proc_threads_baseline();
    const int fds = proc_open_fds();
    std::atomic<bool> ran{false};
    {
        Fn_Thread t([&](Fn_Thread&) { ran = true; });
        EXPECT_EQ(base + 1, proc_threads());
    }
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(base, proc_threads_settle(base));
    EXPECT_EQ(fds, proc_open_fds());
}

TEST_F(ThreadTest, MisuseIsAnAssertion)
{
    Assert_Capture asserts;
    Fn_Thread t(wait_for_stop);
    t.stop_and_wait(); // never started: the wait is refused ...
    EXPECT_TRUE(asserts.has_condition("!auto_delete_ && (state_ != ts_waiting)"));
    t.wait(); // ... but the stop resumed it, so it ends
    asserts.clear();
    t.start();
    EXPECT_TRUE(asserts.has_condition("state_ == ts_waiting"));
}

// A self-deleting thread: the creator hands it over and never touches it.
class Self_Deleting : public VIZ_Thread {
public:
    Self_Deleting(std::atomic<int>& destroyed, VIZ_Event& release)
        : VIZ_Thread("selfdel"), destroyed_(destroyed), release_(release)
    {
    }
    ~Self_Deleting() override
    {
        // Still inside the library's code after the thread count dropped.
        release_.wait(INFINITE);
        ++destroyed_;
    }
    void execute() override
    {
        while (!stop_requested())
            stop_event().wait(INFINITE);
    }

private:
    std::atomic<int>& destroyed_;
    VIZ_Event& release_;
};

TEST(ThreadRuntime, SelfDeletingThreadsAreJoinedWhenTheRuntimeStops)
{
    const int base = proc_threads_baseline();
    std::atomic<int> destroyed{0};
    VIZ_Event release(true);
    LibCGlobalInit();
    auto* t = new Self_Deleting(destroyed, release);
    t->start();
    t->stop_auto_delete();
    // Let the destructors finish a moment after the stop has begun.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release.signal();
    });
    LibCGlobalDone();
    // The stop returned only after the self-deleting thread had ended.
    EXPECT_EQ(1, destroyed.load());
    releaser.join();
    EXPECT_EQ(base, proc_threads());
}

// A thread that hands itself over from inside execute (fire and forget)
// and is still on its way there when the runtime stops: the stop waits for
// it and joins it, so it cannot run on in a library being unloaded.
TEST(ThreadRuntime, ThreadHandingItselfOverDuringTheStopIsJoined)
{
    Assert_Capture asserts;
    const int base = proc_threads_baseline();
    std::atomic<int> destroyed{0};
    VIZ_Event go(true), release(true);
    release.signal();
    class Late_Quitter : public Self_Deleting {
    public:
        Late_Quitter(std::atomic<int>& destroyed, VIZ_Event& release, VIZ_Event& go)
            : Self_Deleting(destroyed, release), go_(go)
        {
        }
        void execute() override
        {
            go_.wait(INFINITE);
            stop_auto_delete();
        }

    private:
        VIZ_Event& go_;
    };
    LibCGlobalInit();
    (new Late_Quitter(destroyed, release, go))->start();
    // Lets it go on only once the stop has begun.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        go.signal();
    });
    LibCGlobalDone();
    EXPECT_EQ(1, destroyed.load());
    EXPECT_EQ(0, asserts.count()) << asserts.last_text();
    releaser.join();
    EXPECT_EQ(base, proc_threads());
}

TEST_F(ThreadTest, SelfDeletingThreadThatStopsItself)
{
    std::atomic<int> destroyed{0};
    VIZ_Event release(true);
    release.signal();
    class Quitter : public Self_Deleting {
    public:
        using Self_Deleting::Self_Deleting;
        void execute() override { stop_auto_delete(); }
    };
    auto* t = new Quitter(destroyed, release);
    t->start();
    EXPECT_TRUE(wait_until([&] { return destroyed.load() != 0; }));
    EXPECT_EQ(1, destroyed.load());
}

// A value type that counts its lives.
struct Counted_Value {
    static inline std::atomic<int> alive{0};
    Counted_Value() { ++alive; }
    ~Counted_Value() { --alive; }
    int value = 0;
};

TEST_F(ThreadTest, ThreadValuesAreFreedWhenTheThreadEnds)
{
    Counted_Value::alive = 0;
    auto* tss = new VIZ_TSS_Adaptor<Counted_Value>();
    Counted_Value* mine = tss->get();
    EXPECT_EQ(mine, tss->get());
    std::atomic<Counted_Value*> theirs{nullptr};
    Fn_Thread t([&](Fn_Thread&) {
        theirs = tss->get();
        theirs.load()->value = 7;
    });
    t.start();
    t.wait();
    EXPECT_NE(mine, theirs.load());
    EXPECT_EQ(1, Counted_Value::alive.load()); // the thread's value is gone
    EXPECT_EQ(2u, tss->value_slots());
    EXPECT_EQ(1u, tss->live_values());
    delete tss; // frees the main thread's value
    EXPECT_EQ(0, Counted_Value::alive.load());
}

// A running thread makes an adaptor on its first use (as the socket layer
// does) while other threads start and end, which walks every adaptor: they
// must see it only whole, and no more once its destruction has begun. The
// maker publishes the adaptor with relaxed atomics only, so nothing else
// orders its making before the others' walk; ThreadSanitizer reports a
// half-made or half-destroyed adaptor.
TEST_F(ThreadTest, AdaptorMadeByARunningThreadIsWholeWhileOthersStartAndEnd)
{
    Counted_Value::alive = 0;
    auto start_and_end = [](int n) {
        std::vector<std::unique_ptr<Fn_Thread>> others;
        for (int i = 0; i < n; ++i) {
            others.emplace_back(new Fn_Thread([](Fn_Thread&) {}, "other"));
            others.back()->start();
        }
        for (auto& t : others)
            t->wait();
    };
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> made{false}, release{false};
        Fn_Thread maker([&](Fn_Thread&) {
            auto* a = new VIZ_TSS_Adaptor<Counted_Value>();
            a->get();
            made.store(true, std::memory_order_relaxed);
            while (!release.load(std::memory_order_relaxed))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            delete a;
        },
                        "maker");
        maker.start();
        while (!made.load(std::memory_order_relaxed))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        start_and_end(4);
        release.store(true, std::memory_order_relaxed);
        start_and_end(4);
        maker.wait();
    }
    EXPECT_EQ(0, Counted_Value::alive.load());
}

TEST_F(ThreadTest, MainThreadRecordNamesNoThread)
{
    __viz_tss_data* d = VIZ_Thread_Manager::instance()->thread_data();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(nullptr, d->thread);
    EXPECT_EQ(nullptr, VIZ_Thread::current());
    EXPECT_EQ(VIZ_OS::current_thread_id(), VIZ_Thread_Manager::instance()->main_thread_id());
}

TEST_F(ThreadTest, ThreadRecordAndSlotAreClearedAtThreadEnd)
{
    auto& viz = VIZ_Thread_Manager::instance()->tss();
    const size_t live_before = viz.live_values();
    std::atomic<void*> slot_in_thread{nullptr};
    std::atomic<bool> release{false};
    Fn_Thread t([&](Fn_Thread&) {
        slot_in_thread = viz.slot_value();
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    t.start();
    while (slot_in_thread.load() == nullptr)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(live_before + 1, viz.live_values());
    release = true;
    t.wait();
    EXPECT_EQ(live_before, viz.live_values());
}

TEST(ThreadRuntime, StopAssertsWhenAThreadIsStillRunning)
{
    Assert_Capture asserts;
    LibCGlobalInit();
    // A thread that touches nothing of the runtime while it runs on.
    class Spinner : public VIZ_Thread {
    public:
        void execute() override
        {
            ran = true;
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::atomic<bool> ran{false}, release{false};
    } t;
    t.start();
    while (!t.ran.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Debug_Capture cap;
    LibCGlobalDone(); // after a moment's wait for it
    EXPECT_TRUE(asserts.has_condition("thread_count_ == 0"));
    EXPECT_EQ(1u, cap.count("VIZ_Thread_Manager, 1 thread(s) still running\n"));
    // Let it end; it finds no manager and leaves unregistered.
    t.release = true;
    t.wait();
}

} // namespace
