// The query server's thread pool: assignment order, queueing, the race of
// a finishing worker against AddJob, and shutdown with work left.
#include "engine/threadpool/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A gate that blocked jobs wait on until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;

    void Wait()
    {
        std::unique_lock<std::mutex> g(m);
        ++waiting;
        cv.notify_all();
        cv.wait(g, [&] { return open; });
    }
    bool AwaitWaiting(int n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, 30s, [&] { return waiting >= n; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

struct Record {
    std::mutex m;
    std::vector<int> ran;
    std::atomic<int> deleted{0};
};

class TestJob : public Job {
public:
    TestJob(int n, Record& r, Gate* gate = nullptr) : n_(n), r_(r), gate_(gate) {}
    ~TestJob() override { r_.deleted.fetch_add(1); }
    void run() override
    {
        {
            std::lock_guard<std::mutex> g(r_.m);
            r_.ran.push_back(n_);
        }
        if (gate_)
            gate_->Wait();
    }

private:
    int n_;
    Record& r_;
    Gate* gate_;
};

TEST(ThreadPool, SixthJobWaitsAndQueuedJobsRunInArrivalOrder)
{
    Record r;
    Gate first, others;
    {
        ThreadPool pool;
        pool.AddJob(new TestJob(0, r, &first));
        for (int i = 1; i < 5; ++i)
            pool.AddJob(new TestJob(i, r, &others));
        ASSERT_TRUE(first.AwaitWaiting(1));
        ASSERT_TRUE(others.AwaitWaiting(4));
        for (int i = 5; i < 9; ++i)
            pool.AddJob(new TestJob(i, r));
        std::this_thread::sleep_for(50ms);
        {
            std::lock_guard<std::mutex> g(r.m);
            EXPECT_EQ(r.ran.size(), 5u) << "a queued job ran while every worker was busy";
        }
        // Only one worker frees itself: it takes the queued jobs one by one.
        first.Open();
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (r.deleted.load() < 5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        {
            std::lock_guard<std::mutex> g(r.m);
            ASSERT_EQ(r.ran.size(), 9u);
            EXPECT_EQ(std::vector<int>(r.ran.begin() + 5, r.ran.end()), (std::vector<int>{5, 6, 7, 8}));
        }
        others.Open();
        deadline = std::chrono::steady_clock::now() + 30s;
        while (r.deleted.load() < 9 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(r.deleted.load(), 9);
}

// The engine's stop waits for the pool: idle only when no job runs or waits,
// and every job is gone by then.
TEST(ThreadPool, WaitIdleCoversRunningAndQueuedJobs)
{
    Record r;
    Gate gate;
    ThreadPool pool;
    EXPECT_TRUE(pool.WaitIdle(0ms));
    for (int i = 0; i < 6; ++i)
        pool.AddJob(new TestJob(i, r, &gate));
    ASSERT_TRUE(gate.AwaitWaiting(5));
    EXPECT_FALSE(pool.WaitIdle(50ms));
    gate.Open();
    EXPECT_TRUE(pool.WaitIdle(30s));
    EXPECT_EQ(r.deleted.load(), 6);
}

TEST(ThreadPool, ShutdownFinishesRunningJobsAndDeletesQueuedOnesUnrun)
{
    Record r;
    Gate gate;
    auto pool = std::make_unique<ThreadPool>();
    for (int i = 0; i < 5; ++i)
        pool->AddJob(new TestJob(i, r, &gate));
    ASSERT_TRUE(gate.AwaitWaiting(5));
    for (int i = 5; i < 20; ++i)
        pool->AddJob(new TestJob(i, r));
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        gate.Open();
    });
    pool.reset();
    opener.join();
    EXPECT_EQ(r.deleted.load(), 20) << "every job is deleted once";
    std::lock_guard<std::mutex> g(r.m);
    EXPECT_GE(r.ran.size(), 5u);
    EXPECT_LE(r.ran.size(), 20u);
}

// Owners that fill every worker between them (two, two and one jobs that
// run until the gate opens): a job of an owner that runs nothing has one
// long job of an owner with the most running jobs asked to give way, and
// it runs next, before the owner with one running job gets its second.
TEST(ThreadPool, AnOwnerThatRunsNothingHasALongJobGiveWay)
{
    struct Yielding : TestJob {
        Yielding(int n, Record& r, Gate& gate, std::atomic<int>& gave) : TestJob(n, r), gate_(gate), gave_(gave) {}
        void run() override
        {
            TestJob::run();
            std::unique_lock<std::mutex> g(gate_.m);
            ++gate_.waiting;
            gate_.cv.notify_all();
            gate_.cv.wait(g, [&] { return gate_.open || asked_; });
        }
        bool GiveWay() override
        {
            std::lock_guard<std::mutex> g(gate_.m);
            asked_ = true;
            gave_.fetch_add(1);
            gate_.cv.notify_all();
            return true;
        }
        Gate& gate_;
        std::atomic<int>& gave_;
        bool asked_ = false; // guarded by the gate's lock
    };
    Record r;
    Gate gate;
    std::atomic<int> gave{0};
    const int a = 0, b = 0, c = 0, d = 0;
    {
        ThreadPool pool;
        int n = 0;
        for (const int* owner : {&a, &a, &b, &b, &c})
            pool.AddJob(new Yielding(n++, r, gate, gave), owner);
        ASSERT_TRUE(gate.AwaitWaiting(5));
        pool.AddJob(new Yielding(5, r, gate, gave), &c);
        pool.AddJob(new TestJob(6, r), &d);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(1ms);
            std::lock_guard<std::mutex> g(r.m);
            all = r.ran.size() == 7;
        }
        {
            std::lock_guard<std::mutex> g(r.m);
            ASSERT_EQ(r.ran.size(), 7u) << "the waiting owner's job ran, then the second of the owner with one";
            EXPECT_EQ(r.ran[5], 6);
            EXPECT_EQ(r.ran[6], 5);
        }
        EXPECT_EQ(gave.load(), 1);
        gate.Open();
    }
    EXPECT_EQ(r.deleted.load(), 7);
}

TEST(ThreadPool, ManySmallJobsFromSeveralThreadsRunExactlyOnce)
{
    constexpr int kPerThread = 20000;
    std::atomic<int> runs{0};
    std::atomic<int> deletes{0};
    struct Tiny : Job {
        std::atomic<int>& runs;
        std::atomic<int>& deletes;
        Tiny(std::atomic<int>& r, std::atomic<int>& d) : runs(r), deletes(d) {}
        ~Tiny() override { deletes.fetch_add(1); }
        void run() override { runs.fetch_add(1); }
    };
    {
        ThreadPool pool;
        std::vector<std::thread> adders;
        for (int t = 0; t < 4; ++t)
            adders.emplace_back([&] {
                for (int i = 0; i < kPerThread; ++i)
                    pool.AddJob(new Tiny(runs, deletes));
            });
        for (auto& a : adders)
            a.join();
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (runs.load() < 4 * kPerThread && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(runs.load(), 4 * kPerThread);
    EXPECT_EQ(deletes.load(), 4 * kPerThread);
}

} // namespace
