// Start and stop of the whole runtime: messages, exit queue, singletons,
// nested and repeated starts, and what the process gets back at the end.
#include "viz/lib_c_global.h"
#include "viz/viz_event.h"
#include "viz/viz_object_manager.h"
#include "viz/viz_singleton.h"
#include "viz/viz_thread.h"

#include "support/debug_capture.h"
#include "support/proc_counts.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro, Clang through __has_feature. That test is
// nested because a preprocessor without __has_feature could not parse it within one condition.
#define QVA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVA_LEAK_CHECK 1
#endif
#endif
#ifdef QVA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Destruction order of singletons, across the tests of one process.
std::mutex g_order_lock;
// Shared by all tests in the process, so a test that compares it needs it empty at the start.
// take_order() both reads and empties it.
std::vector<std::string> g_order;

// Locked, so that destructors and exit functions may report from whichever thread they run on.
void record(const std::string& s)
{
    std::lock_guard<std::mutex> g(g_order_lock);
    g_order.push_back(s);
}

std::vector<std::string> take_order()
{
    std::lock_guard<std::mutex> g(g_order_lock);
    std::vector<std::string> r;
    r.swap(g_order);
    return r;
}

// Each N is a type of its own and therefore a separate singleton with a separate counter. The
// counter is never lowered by the destructor, so it tells how often an instance was built, and
// tests set it to 0 first.
template <int N>
struct Named {
    static inline std::atomic<int> constructed{0};
    Named() { ++constructed; }
    ~Named() { record("~" + std::to_string(N)); }
};
using A = Named<1>;
using B = Named<2>;
using C = Named<3>;

// Index of each wanted message in order, or a failure naming the first one
// missing; other lines (string statistics, log manager lines) may lie in
// between.
::testing::AssertionResult in_order(const std::vector<std::string>& got,
                                    const std::vector<std::string>& want)
{
    // The position only moves forward, so a message that came too early counts as missing. Lines
    // must match in full, including the newline.
    size_t at = 0;
    for (const std::string& w : want) {
        while (at < got.size() && got[at] != w)
            ++at;
        if (at == got.size()) {
            std::string all;
            for (const auto& g : got)
                all += "  [" + g + "]\n";
            return ::testing::AssertionFailure() << "missing or out of order: [" << w << "]\n"
                                                 << all;
        }
        // Steps past the match, so one line cannot satisfy two wanted entries.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

class Waiter_Thread : public VIZ_Thread {
public:
    Waiter_Thread() : VIZ_Thread("waiter") {}
    void execute() override
    {
        // Checks the flag again after each wake-up, so the thread leaves only on a real stop
        // request and otherwise lives until stop_and_wait().
        while (!stop_requested())
            stop_event().wait(INFINITE);
    }
};

// Started with a bare new and no pointer kept, so the test itself can neither wait for it nor
// delete it. That is left to the thread and the runtime's stop.
class Self_Ending_Thread : public VIZ_Thread {
public:
    Self_Ending_Thread() : VIZ_Thread("selfend") {}
    void execute() override { stop_auto_delete(); }
};

// One engine-run-like cycle: start, singletons, threads, stop.
void run_cycle(Debug_Capture& cap, int cycle)
{
    // Drops the messages of the previous cycle, or the checks on the first line and on the counts
    // would see them.
    cap.clear();
    LibCGlobalInit();
    EXPECT_TRUE(VIZ_Object_Manager::active());
    EXPECT_EQ(1u, VIZ_Get_Debug_Options());
    EXPECT_EQ(VIZ_OS::current_thread_id(), VIZ_Get_Debug_Main_Thread());

    VIZ_Singleton<A>::instance();
    VIZ_Singleton<B>::instance();
    // Each cycle must build the singleton anew exactly once, so the total equals the cycle number.
    // The caller therefore resets the counter and counts from 1.
    EXPECT_EQ(cycle, A::constructed.load());

    std::vector<std::unique_ptr<Waiter_Thread>> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back(new Waiter_Thread());
        threads.back()->start();
    }
    (new Self_Ending_Thread())->start();
    for (auto& t : threads)
        t->stop_and_wait();
    threads.clear();

    // Read after the singletons exist and before the stop, because the stopping message reports
    // this number.
    const size_t queued = VIZ_Object_Manager::instance()->exit_queue_size();
    const uint32_t main_tid = VIZ_OS::current_thread_id();
    LibCGlobalDone();
    EXPECT_FALSE(VIZ_Object_Manager::active());
    EXPECT_EQ(0u, VIZ_Get_Debug_Options());
    // peek() is used because instance() would create a new object here.
    EXPECT_EQ(nullptr, VIZ_Singleton<A>::peek());
    // B was created after A, so it is destroyed first.
    EXPECT_EQ((std::vector<std::string>{"~2", "~1"}), take_order());

    const std::vector<std::string> got = cap.messages();
    // Fatal, since front() and back() on an empty vector are undefined. It leaves only this
    // function, and the calling test goes on.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ("VIZ_Object_Manager is starting...\n", got.front());
    EXPECT_EQ("VIZ_Object_Manager has been shut down\n", got.back());
    EXPECT_TRUE(in_order(got, {
                                  "VIZ_Object_Manager is starting...\n",
                                  "VIZ_Thread_Manager has been started, main tid = " + hex(main_tid) + "!\n",
                                  "VIZ_Object_Manager has been started!\n",
                                  "VIZ_Object_Manager is stopping, (exit queue: " + std::to_string(queued) + " items) ...\n",
                                  "VIZ_Debug_Manager has been shut down\n",
                                  "VIZ_Thread_Manager is stopping...\n",
                                  "VIZ_Thread_Manager has been shut down\n",
                                  "String manager statistics:\n",
                                  "VIZ_Object_Manager has been shut down\n",
                              }));
    // Covers the message that a singleton logs when it is created after the stop has begun.
    EXPECT_EQ(0u, cap.count("leak"));
}

TEST(Runtime, TwoFullCyclesGiveBackEveryDescriptorAndThread)
{
    Debug_Capture cap;
    Assert_Capture asserts;
    // Taken before the first start, so anything the runtime opens and keeps shows as a difference.
    // Checking after each cycle tells a one-time leftover from one that grows.
    const int fds = proc_open_fds();
    const int threads = proc_threads_baseline();
    A::constructed = 0;
    for (int cycle = 1; cycle <= 2; ++cycle) {
        run_cycle(cap, cycle);
        EXPECT_EQ(fds, proc_open_fds())
            << "cycle " << cycle << ::testing::PrintToString(proc_fd_targets());
        // Every thread was joined by the stop, the self-ending one too (even
        // when it had not run yet when the stop began): no settling needed.
        EXPECT_EQ(threads, proc_threads()) << "cycle " << cycle;
    }
    EXPECT_EQ(0, asserts.count()) << asserts.last_text();
}

// The engine's case: a library carrying a runtime of its own is loaded, its
// runtime started and stopped, and the library unloaded, once per engine
// run. Whatever the runtime kept must have gone back by the stop: once the
// library is unloaded nothing points at it any more, and the leak checker
// (address sanitizer builds) sees every byte left behind.
TEST(RuntimeLibrary, LoadRunUnloadCyclesLeaveNothingBehind)
{
    for (int cycle = 1; cycle <= 3; ++cycle) {
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a run. RTLD_LOCAL
        // keeps the library's symbols from being used to resolve those of libraries loaded later.
        void* lib = dlopen(test_paths::built("viz_runtime_probe"), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, lib) << dlerror();
        auto run = reinterpret_cast<int (*)()>(dlsym(lib, "runtime_probe_run"));
        ASSERT_NE(nullptr, run);
        EXPECT_EQ(1, run()) << "cycle " << cycle;
        EXPECT_EQ(0, dlclose(lib));
    }
#ifdef QVA_LEAK_CHECK
    // Reports leaks without ending the process and returns non-zero if there are any. It runs
    // after the last unload, when pointers held in the library's own data no longer hide a block.
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "see the leak report above";
#endif
}

TEST(Runtime, NestedStartsOnlyCount)
{
    Debug_Capture cap;
    VIZ_Start();
    VIZ_Start();
    // The count goes from 2 to 1, so the runtime must stay up and log nothing about stopping.
    VIZ_Stop();
    EXPECT_TRUE(VIZ_Object_Manager::active());
    EXPECT_EQ(1u, cap.count("VIZ_Object_Manager is starting...\n"));
    // Searches for the start of the message only, as its rest contains the queue size.
    EXPECT_EQ(0u, cap.count("VIZ_Object_Manager is stopping"));
    VIZ_Stop();
    EXPECT_FALSE(VIZ_Object_Manager::active());
    EXPECT_EQ(1u, cap.count("VIZ_Object_Manager has been shut down\n"));
}

TEST(Runtime, SecondInitWhileRunningIsAnAssertionAndOnlyCounts)
{
    Debug_Capture cap;
    Assert_Capture asserts;
    LibCGlobalInit();
    LibCGlobalInit();
    // The second call asserts but still raises the count to 2, so it takes two LibCGlobalDone
    // calls to bring the runtime down.
    EXPECT_TRUE(asserts.has_condition("!VIZ_Object_Manager::active()"));
    EXPECT_EQ(1u, cap.count("VIZ_Object_Manager is starting...\n"));
    EXPECT_EQ(2, VIZ_Object_Manager::start_count());
    LibCGlobalDone();
    EXPECT_TRUE(VIZ_Object_Manager::active());
    LibCGlobalDone();
    EXPECT_FALSE(VIZ_Object_Manager::active());
}

TEST(Runtime, UnmatchedStopIsAnAssertion)
{
    Assert_Capture asserts;
    VIZ_Stop();
    EXPECT_EQ(1, asserts.count());
    // The count must stay at 0. At -1, the next start would not bring it to 1.
    EXPECT_EQ(0, VIZ_Object_Manager::start_count());
}

void exit_a() { record("a"); }
// The exception formats its own text, which gives the 'disk gone' expected in the log.
void exit_throws_viz() { throw VIZ_Exception("disk %s", "gone"); }
void exit_b() { record("b"); }
// Not a VIZ_Exception, so it reaches the handler for unknown exceptions.
void exit_throws_other() { throw 42; }
void exit_c() { record("c"); }

TEST(Runtime, ExitQueueRunsBackwardsAndSurvivesExceptions)
{
    Debug_Capture cap;
    // Throws away entries left by earlier tests.
    take_order();
    VIZ_Start();
    VIZ_Object_Manager* m = VIZ_Object_Manager::instance();
    // The runtime queues entries of its own at the start, so the expected number is relative to
    // this.
    const size_t before = m->exit_queue_size();
    m->at_exit(exit_a);
    m->at_exit(exit_throws_viz);
    m->at_exit(exit_b);
    m->at_exit(exit_throws_other);
    m->at_exit(exit_c);
    VIZ_Stop();
    // Functions run in the order c, other, b, viz, a. Both throwing ones lie between recording
    // ones, so a missing letter would show that an exception ended the run. For the same reason
    // the unknown exception is logged first.
    EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), take_order());
    EXPECT_TRUE(in_order(cap.messages(),
                         {"VIZ_Object_Manager is stopping, (exit queue: " +
                              std::to_string(before + 5) + " items) ...\n",
                          "Unknown exception during at_exit_func\n",
                          "VIZ_Exception during at_exit_func: 'disk gone'\n",
                          "VIZ_Object_Manager has been shut down\n"}));
}

TEST(Runtime, QueueingWhileDownIsRefused)
{
    Assert_Capture asserts;
    take_order();
    VIZ_Start();
    VIZ_Object_Manager* m = VIZ_Object_Manager::instance();
    VIZ_Stop();
    // The call goes through the pointer taken while the runtime was up. It must assert and drop
    // the entry: if exit_a were still queued, the stop of the next run would record "a" and the
    // final check would fail.
    m->at_exit(exit_a);
    EXPECT_TRUE(asserts.has_condition("active()"));
    VIZ_Start(); // the next run starts with nothing of the refused entry
    VIZ_Stop();
    EXPECT_TRUE(take_order().empty());
}

struct Leaker {
    static inline std::atomic<int> constructed{0};
    Leaker() { ++constructed; }
};

// A singleton whose destructor uses another singleton that is already gone.
struct Late_User {
    ~Late_User() { VIZ_Singleton<Leaker>::instance(); }
};

TEST(Singleton, FirstUseAfterTheStopBeganLeaksWithAMessage)
{
    Debug_Capture cap;
    VIZ_Start();
    // Leaker is not touched here. Its first use comes from the destructor of Late_User during the
    // stop, when the exit queue can no longer take care of a new instance. It is still created,
    // with a message, and outlives the stop.
    VIZ_Singleton<Late_User>::instance();
    VIZ_Stop();
    EXPECT_EQ(1, Leaker::constructed.load());
    EXPECT_EQ(1u, cap.count("VIZ_Singleton<T>::create_instance(), Object manager is down, this "
                            "instance will leak :(\n"));
    EXPECT_NE(nullptr, VIZ_Singleton<Leaker>::peek());
    VIZ_Singleton<Leaker>::destroy_instance(); // leave nothing for the leak checker
}

TEST(Singleton, ConcurrentFirstUseCreatesOneInstance)
{
    VIZ_Start();
    C::constructed = 0;
    std::vector<std::thread> ts;
    std::atomic<C*> seen[16];
    // Holds the threads in a spin until all are created, so that their first calls fall as close
    // together as possible.
    std::atomic<bool> go{false};
    for (int i = 0; i < 16; ++i)
        ts.emplace_back([&, i] {
            while (!go.load()) {
            }
            // Each thread writes only its own slot; i is captured by value because the loop
            // changes it.
            seen[i] = VIZ_Singleton<C>::instance();
        });
    go = true;
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(1, C::constructed.load());
    for (auto& s : seen)
        EXPECT_EQ(seen[0].load(), s.load());
    VIZ_Stop();
    // A second instance that was built and thrown away would leave another "~3" here.
    EXPECT_EQ((std::vector<std::string>{"~3"}), take_order());
}

struct Fails {
    Fails() { throw VIZ_Exception("no"); }
};

TEST(Singleton, ThrowingConstructorPublishesNothing)
{
    VIZ_Start();
    const size_t before = VIZ_Object_Manager::instance()->exit_queue_size();
    EXPECT_THROW(VIZ_Singleton<Fails>::instance(), VIZ_Exception);
    // After the exception there must be neither a half-built instance nor an exit entry that would
    // later destroy one.
    EXPECT_EQ(nullptr, VIZ_Singleton<Fails>::peek());
    EXPECT_EQ(before, VIZ_Object_Manager::instance()->exit_queue_size());
    EXPECT_THROW(VIZ_Singleton<Fails>::instance(), VIZ_Exception); // and tries again
    VIZ_Stop();
}

// A singleton with constructor arguments of its own.
struct Configured {
    explicit Configured(int v) : value(v) {}
    int value;
};

} // namespace

// A specialization has to stand in the namespace of its template, so the unnamed namespace is
// closed around it. It must also come before the first use of the singleton, which would otherwise
// instantiate the general form, and that has no value for the constructor.
template <>
struct VIZ_Singleton_Traits<Configured> {
    static Configured* create() { return new Configured(17); }
};

namespace {

TEST(Singleton, TraitsSupplyConstructorArguments)
{
    VIZ_Start();
    EXPECT_EQ(17, VIZ_Singleton<Configured>::instance()->value);
    VIZ_Stop();
    EXPECT_EQ(nullptr, VIZ_Singleton<Configured>::peek());
}

TEST(LibCGlobal, AssertionOnTheMainThreadIsAnsweredFromAnotherThreadUntilDone)
{
    Assert_Capture asserts;
    LibCGlobalInit();
    // Fails on purpose. While the runtime is up, the handler must run on a thread other than the
    // asserting one; after LibCGlobalDone it runs on the caller's own.
    VIZ_ASSERT(1 == 2);
    EXPECT_NE(VIZ_OS::current_thread_id(), asserts.last_thread());
    LibCGlobalDone();
    VIZ_ASSERT(1 == 3);
    EXPECT_EQ(VIZ_OS::current_thread_id(), asserts.last_thread());
    EXPECT_EQ(2, asserts.count());
}

TEST(LibCGlobal, LocalTimeRoundTrip)
{
    int64_t t = 0;
    // 29 February exists only in leap years, so a wrong day count would come back as another date.
    // The value of t depends on the time zone and is not checked itself, only the fields it splits
    // into.
    ASSERT_TRUE(viz_make_local_time(2024, 2, 29, 13, 45, 7, &t));
    int y, mo, d, h, mi, s;
    ASSERT_TRUE(viz_split_local_time(t, &y, &mo, &d, &h, &mi, &s));
    EXPECT_EQ(2024, y);
    EXPECT_EQ(2, mo);
    EXPECT_EQ(29, d);
    EXPECT_EQ(13, h);
    EXPECT_EQ(45, mi);
    EXPECT_EQ(7, s);
}

} // namespace
