// The archiving threads pool with stand-in threads of each kind: the lines
// of a stop for each mix of threads, every thread asked to stop before the
// first join, every thread joined and none left running (the runtime's and
// the system's thread counts back at their baseline), kinds the engine does
// not have, a failing creation, the order of destruction, and starts racing
// a stop.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "engine/context/threads_pool.h"
#include "engine_test_util.h"
#include "support/wait_until.h"
#include "support/proc_counts.h"
#include "viz/viz_exception.h"

namespace {

using engine_test::Engine_Fixture;

// What the stand-in threads share with the test.
struct Journal {
    std::mutex lock;
    std::vector<std::string> made;      // "archive <url> master|plain", "cdr <url>", "encoding"
    std::vector<std::string> destroyed; // the kind of each thread, as it is destroyed
    std::atomic<int> running{0};
    std::atomic<int> stops_seen{0};
    // When set, the first archiving thread ends only once every other thread
    // has seen its stop request (or after 5 s, noted as late).
    bool first_waits_for_all = false;
    std::atomic<int> total{0};
    std::atomic<bool> late{false};

    void Note(std::vector<std::string>& list, const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock);
        list.push_back(text);
    }
};

class Fake_Thread final : public VIZ_Thread {
public:
    Fake_Thread(Journal& j, std::string kind, bool first) : j_(j), kind_(std::move(kind)), first_(first) {}
    ~Fake_Thread() override { j_.Note(j_.destroyed, kind_); }

    void execute() override
    {
        ++j_.running;
        stop_event().wait(INFINITE);
        ++j_.stops_seen;
        if (first_ && j_.first_waits_for_all) {
            j_.late = !wait_until([&] { return j_.stops_seen >= j_.total; });
        }
        --j_.running;
    }

private:
    Journal& j_;
    std::string kind_;
    bool first_;
};

class Fake_Kinds final : public PoolThreadKinds {
public:
    explicit Fake_Kinds(Journal& j) : j_(j) {}
    bool replication = true;            // false: this engine has no replication thread
    const char* fail_archive = nullptr; // the qv_url whose creation throws

    std::unique_ptr<VIZ_Thread> NewArchivingThread(const ViviZuruvodParams& entry, bool master) override
    {
        if (fail_archive && entry.qv_url == fail_archive)
            throw VIZ_Exception("no thread for %s", entry.qv_url.c_str());
        j_.Note(j_.made, "archive " + entry.qv_url + (master ? " master" : " plain"));
        return Make("archive", j_.made.size() == 1);
    }
    std::unique_ptr<VIZ_Thread> NewReplicationThread(const CdrParams& entry) override
    {
        if (!replication)
            return nullptr;
        j_.Note(j_.made, "cdr " + entry.qv_cdr_url);
        return Make("cdr", false);
    }
    std::unique_ptr<VIZ_Thread> NewEncodingThread(const ViviZuruvodSettings&) override
    {
        j_.Note(j_.made, "encoding");
        return Make("encoding", false);
    }

private:
    std::unique_ptr<VIZ_Thread> Make(const char* kind, bool first)
    {
        ++j_.total;
        return std::make_unique<Fake_Thread>(j_, kind, first);
    }
    Journal& j_;
};

ViviZuruvodParams archive(const std::string& url)
{
    ViviZuruvodParams p;
    p.qv_url = url;
    return p;
}

CdrParams cdr(const std::string& url)
{
    CdrParams p;
    p.qv_cdr_url = url;
    return p;
}

const std::string kPrefix = "[DiruZidhivingThreadsPool::StopArchivingThreads] ";
const std::string kStopA = kPrefix + "stopping archiving thread\n";
const std::string kStopC = kPrefix + "stopping cdr thread\n";
const std::string kStopE = kPrefix + "stopping encoding thread\n";
const std::string kWaitA = kPrefix + "waiting for archive thread\n";
const std::string kWaitC = kPrefix + "waiting for cdr thread\n";
const std::string kWaitE = kPrefix + "waiting for encoding thread\n";
const std::string kAll = kPrefix + "all threads stopped\n";
const std::string kStartA = "[DiruZidhivingThreadsPool::StartThread] ViviZuruvod\n";
const std::string kStartC = "[DiruZidhivingThreadsPool::StartThread] Cdr\n";
const std::string kStartE = "[DiruZidhivingThreadsPool::StartThread] Encoding\n";

struct Mix {
    const char* name;
    int archives, cdrs;
    bool encoding;
    std::vector<std::string> stop_lines;
};

void PrintTo(const Mix& m, std::ostream* os) { *os << m.name; }

class PoolStopTest : public Engine_Fixture, public ::testing::WithParamInterface<Mix> {
};

// Every mix: the start lines, every thread running, the stop's lines, every
// thread asked to stop before the first is joined, all joined and counted
// out, and a second stop that finds them ended.
TEST_P(PoolStopTest, StopsAndJoinsEveryThread)
{
    const Mix& m = GetParam();
    const int baseline = proc_threads_baseline();
    const int runtime_baseline = VIZ_Thread_Manager::instance()->thread_count();
    Journal j;
    j.first_waits_for_all = true;
    {
        DiruZidhivingThreadsPool pool;
        pool.SetThreadKinds(std::make_unique<Fake_Kinds>(j));
        std::vector<std::string> starts;
        for (int i = 0; i < m.archives; ++i) {
            pool.StartThread(archive("127.0.0." + std::to_string(i + 2)), i == 1);
            starts.push_back(kStartA);
        }
        for (int i = 0; i < m.cdrs; ++i) {
            pool.StartThread(cdr("127.0.1." + std::to_string(i + 2)));
            starts.push_back(kStartC);
        }
        if (m.encoding) {
            pool.StartThread(ViviZuruvodSettings{});
            starts.push_back(kStartE);
        }
        EXPECT_EQ(lines(), starts);
        const int total = m.archives + m.cdrs + (m.encoding ? 1 : 0);
        // Each thread has entered its loop (a stop is then a stop of a running thread).
        ASSERT_TRUE(wait_until([&] { return j.running >= total; }));
        ASSERT_EQ(j.running, total);
        EXPECT_EQ(VIZ_Thread_Manager::instance()->thread_count(), runtime_baseline + total);

        capture.clear();
        pool.StopArchivingThreads();
        EXPECT_EQ(lines(), m.stop_lines);
        EXPECT_EQ(j.running, 0);
        EXPECT_EQ(j.stops_seen, total);
        EXPECT_FALSE(j.late) << "a thread was joined before every thread had been asked to stop";
        EXPECT_EQ(VIZ_Thread_Manager::instance()->thread_count(), runtime_baseline);
        EXPECT_EQ(proc_threads(), baseline);

        // The run's second stop finds every thread ended.
        capture.clear();
        const auto t0 = std::chrono::steady_clock::now();
        pool.StopArchivingThreads();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
        EXPECT_EQ(lines(), m.stop_lines);
        EXPECT_TRUE(j.destroyed.empty());
    }
    EXPECT_EQ(j.destroyed.size(), size_t(m.archives + m.cdrs + (m.encoding ? 1 : 0)));
    EXPECT_EQ(proc_threads(), baseline);
}

const Mix kMixes[] = {
    {"Empty", 0, 0, false, {kStopE, kWaitE, kAll}},
    {"ThreeArchivesNoCdr", 3, 0, true, {kStopA, kStopA, kStopA, kStopE, kWaitA, kWaitA, kWaitA, kWaitE, kAll}},
    {"StoppedBeforeEncoding", 2, 1, false, {kStopA, kStopA, kStopC, kStopE, kWaitA, kWaitA, kWaitC, kWaitE, kAll}},
    {"EachKind", 1, 2, true, {kStopA, kStopC, kStopC, kStopE, kWaitA, kWaitC, kWaitC, kWaitE, kAll}},
};

INSTANTIATE_TEST_SUITE_P(Mixes, PoolStopTest, ::testing::ValuesIn(kMixes),
                         [](const auto& info) { return std::string(info.param.name); });

using PoolTest = Engine_Fixture;

// The kinds get each entry as given (the master flag with it); a kind the
// engine lacks, and a pool without kinds, start nothing; a creation that
// fails adds nothing and reaches the caller.
TEST_F(PoolTest, WhatIsStarted)
{
    Journal j;
    DiruZidhivingThreadsPool pool;
    pool.StartThread(archive("127.0.0.2"), true); // no kinds yet
    auto kinds = std::make_unique<Fake_Kinds>(j);
    kinds->replication = false;
    kinds->fail_archive = "127.0.0.9";
    pool.SetThreadKinds(std::move(kinds));
    pool.StartThread(archive("127.0.0.3"), true);
    pool.StartThread(cdr("127.0.0.3"));
    EXPECT_THROW(pool.StartThread(archive("127.0.0.9"), false), VIZ_Exception);
    pool.StartThread(archive("127.0.0.4"), false);
    EXPECT_EQ(j.made, (std::vector<std::string>{"archive 127.0.0.3 master", "archive 127.0.0.4 plain"}));

    capture.clear();
    pool.StopArchivingThreads();
    EXPECT_EQ(lines(), (std::vector<std::string>{kStopA, kStopA, kStopE, kWaitA, kWaitA, kWaitE, kAll}));
}

// Destroyed with the engine's runtime: the encoding thread first, then the
// replication threads, then the archiving threads, each list in start order.
TEST_F(PoolTest, DestructionOrder)
{
    Journal j;
    DiruZidhivingThreadsPool* pool = DiruZidhivingThreadsPool::instance();
    EXPECT_EQ(DiruZidhivingThreadsPool::instance(), pool);
    pool->SetThreadKinds(std::make_unique<Fake_Kinds>(j));
    pool->StartThread(archive("a1"), false);
    pool->StartThread(cdr("c1"));
    pool->StartThread(archive("a2"), false);
    pool->StartThread(ViviZuruvodSettings{});
    pool->StartThread(cdr("c2"));
    pool->StopArchivingThreads();
    EXPECT_TRUE(j.destroyed.empty());

    // The runtime's stop destroys the singleton; a fresh runtime for TearDown.
    LibCGlobalDone();
    EXPECT_EQ(j.destroyed, (std::vector<std::string>{"encoding", "cdr", "cdr", "archive", "archive"}));
    LibCGlobalInit();
}

// Starts on the engine thread race a stop from the host's thread: each
// thread started is joined by one of the two stops, none runs on.
TEST_F(PoolTest, StartsRacingAStop)
{
    const int baseline = proc_threads_baseline();
    Journal j;
    DiruZidhivingThreadsPool pool;
    pool.SetThreadKinds(std::make_unique<Fake_Kinds>(j));
    std::atomic<int> started{0};
    std::thread engine([&] {
        for (int i = 0; i < 40; ++i) {
            pool.StartThread(archive("127.0.2." + std::to_string(i)), false);
            ++started;
            if (i % 8 == 0)
                pool.StartThread(cdr("127.0.2." + std::to_string(i)));
        }
        pool.StartThread(ViviZuruvodSettings{});
    });
    while (started < 10)
        std::this_thread::yield();
    pool.StopArchivingThreads(); // the host's stop
    engine.join();
    pool.StopArchivingThreads(); // the run's own stop after its loop
    EXPECT_EQ(j.running, 0);
    EXPECT_EQ(j.stops_seen, j.total);
    EXPECT_EQ(proc_threads(), baseline);
}

} // namespace
