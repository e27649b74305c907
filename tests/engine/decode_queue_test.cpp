// The decode queue alone, with jobs of the test's own: refusal of names that
// are queued, running or failed, the bound of the sequence, how workers share
// the work, and stopping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/decoding/decode_queue.h"
#include "engine_test_util.h"
#include "support/wait_until.h"
#include "viz/viz_exception.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DecodeTask* Task(const std::string& file)
{
    auto* task = new DecodeTask;
    task->root = "/r/";
    task->file = file.c_str();
    return task;
}

// A job that records every run, blocks while the gate is closed and throws
// for the names the test chose.
class Test_Job {
public:
    void operator()(const DecodeTask& task)
    {
        const std::string file = task.file.c_str();
        std::unique_lock<std::mutex> g(mutex_);
        ++runs_[file];
        ++started_;
        changed_.notify_all();
        changed_.wait(g, [&] { return open_; });
        if (file.rfind("viz-", 0) == 0)
            throw VIZ_Exception("Failed on %s", file.c_str());
        if (file.rfind("std-", 0) == 0)
            throw std::runtime_error("std failure on " + file);
        if (file.rfind("int-", 0) == 0)
            throw 7;
        ++done_;
        changed_.notify_all();
    }
    void Open(bool open)
    {
        std::lock_guard<std::mutex> g(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    bool WaitStarted(int count)
    {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, 30s, [&] { return started_ >= count; });
    }
    bool WaitDone(int count)
    {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, 30s, [&] { return done_ >= count; });
    }
    std::map<std::string, int> Runs()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return runs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int started_ = 0;
    int done_ = 0;
    std::map<std::string, int> runs_;
};

class DecodeQueueTest : public engine_test::Engine_Fixture {
protected:
    std::unique_ptr<DecodeQueue> MakeQueue()
    {
        return std::make_unique<DecodeQueue>([this](const DecodeTask& t) { job(t); });
    }
    Test_Job job;
};

TEST_F(DecodeQueueTest, NamesQueuedRunningOrFailedAreRefused)
{
    job.Open(false);
    auto queue = MakeQueue();
    ASSERT_TRUE(queue->Push(Task("a")));
    ASSERT_TRUE(job.WaitStarted(1));
    // Running: refused, and the caller keeps the task.
    std::unique_ptr<DecodeTask> again(Task("a"));
    EXPECT_FALSE(queue->Push(again.get()));
    // Five more: four workers, so at least one waits in the sequence.
    for (const char* name : {"b", "c", "d", "viz-1", "std-1"})
        ASSERT_TRUE(queue->Push(Task(name)));
    ASSERT_TRUE(job.WaitStarted(4));
    std::unique_ptr<DecodeTask> queued_again(Task("std-1"));
    EXPECT_FALSE(queue->Push(queued_again.get()));
    ASSERT_TRUE(queue->Push(Task("int-1")));
    job.Open(true);
    ASSERT_TRUE(job.WaitDone(4));
    ASSERT_TRUE(job.WaitStarted(7));

    // A finished name may come again; a failed one never in this run.
    const auto deadline = Clock::now() + 30s;
    std::unique_ptr<DecodeTask> finished(Task("a"));
    while (!queue->Push(finished.get()) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    finished.release();
    ASSERT_TRUE(job.WaitDone(5));
    for (const char* name : {"viz-1", "std-1", "int-1"}) {
        std::unique_ptr<DecodeTask> failed(Task(name));
        EXPECT_FALSE(queue->Push(failed.get())) << name;
    }
    queue->Stop();
    // Every failure became the status, and the workers lived on.
    EXPECT_TRUE(capture.contains("Failed on viz-1"));
    EXPECT_TRUE(capture.contains("std failure on std-1"));
    EXPECT_TRUE(capture.contains("unknown exception"));
    const auto runs = job.Runs();
    EXPECT_EQ(runs.at("a"), 2);
    for (const char* name : {"b", "c", "d", "viz-1", "std-1", "int-1"})
        EXPECT_EQ(runs.at(name), 1) << name;
}

TEST_F(DecodeQueueTest, FullQueueHoldsThePusherUntilAPop)
{
    job.Open(false);
    auto queue = MakeQueue();
    for (int i = 0; i < DecodeQueue::kWorkers; ++i)
        ASSERT_TRUE(queue->Push(Task("busy" + std::to_string(i))));
    ASSERT_TRUE(job.WaitStarted(DecodeQueue::kWorkers));
    // No worker pops now: 101 fit, the 102nd waits.
    for (int i = 0; i <= int(DecodeTaskQueue::kFullAbove); ++i)
        ASSERT_TRUE(queue->Push(Task("q" + std::to_string(i))));
    EXPECT_EQ(queue->Queued(), DecodeTaskQueue::kFullAbove + 1);
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        pushed = queue->Push(Task("last"));
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(pushed.load());
    job.Open(true);
    pusher.join();
    EXPECT_TRUE(pushed.load());
    ASSERT_TRUE(job.WaitDone(DecodeQueue::kWorkers + int(DecodeTaskQueue::kFullAbove) + 2));
    queue->Stop();
    for (const auto& [name, count] : job.Runs())
        EXPECT_EQ(count, 1) << name;
}

TEST_F(DecodeQueueTest, StopEndsIdleAndBusyWorkersPromptly)
{
    {
        auto queue = MakeQueue();
        std::this_thread::sleep_for(100ms);
        const auto start = Clock::now();
        queue->Stop();
        // About a second per idle worker at most, and a loaded machine's margin.
        EXPECT_LT(Clock::now() - start, DecodeQueue::kWorkers * 1s + kAtOnce);
    }
    {
        job.Open(false);
        auto queue = MakeQueue();
        ASSERT_TRUE(queue->Push(Task("long")));
        ASSERT_TRUE(job.WaitStarted(1));
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            queue->Stop();
            stopped = true;
        });
        std::this_thread::sleep_for(200ms);
        // A worker inside a job ends when the job returns.
        EXPECT_FALSE(stopped.load());
        const auto start = Clock::now();
        job.Open(true);
        stopper.join();
        EXPECT_LT(Clock::now() - start, DecodeQueue::kWorkers * 1s + kAtOnce);
    }
}

TEST_F(DecodeQueueTest, NoNameRunsTwiceOrIsLostAcrossStopAndRestart)
{
    constexpr int kNames = 300;
    std::map<std::string, int> left_after_first;
    {
        auto queue = MakeQueue();
        for (int i = 0; i < kNames; ++i)
            ASSERT_TRUE(queue->Push(Task("n" + std::to_string(i))));
        ASSERT_TRUE(job.WaitDone(20));
        queue->Stop();
        const auto runs = job.Runs();
        // What ran plus what was dropped undone is every name, once.
        EXPECT_EQ(runs.size() + queue->Queued(), size_t(kNames));
        for (const auto& [name, count] : runs)
            EXPECT_EQ(count, 1) << name;
    }
    // The next run queues what is left (as the next scan would).
    const auto first = job.Runs();
    auto queue = MakeQueue();
    int pushed = 0;
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "n" + std::to_string(i);
        if (!first.count(name)) {
            ASSERT_TRUE(queue->Push(Task(name)));
            ++pushed;
        }
    }
    ASSERT_TRUE(job.WaitDone(int(first.size()) + pushed));
    queue->Stop();
    const auto runs = job.Runs();
    EXPECT_EQ(runs.size(), size_t(kNames));
    for (const auto& [name, count] : runs)
        EXPECT_EQ(count, 1) << name;
}

} // namespace

namespace {

// Idle means nothing queued and nothing running, failed jobs included; the
// wait gives up when its stop predicate says so.
TEST_F(DecodeQueueTest, WaitIdleLastsUntilEveryTaskIsDoneOrAStop)
{
    job.Open(false);
    auto queue = MakeQueue();
    for (const char* name : {"a", "b", "c", "d", "e", "viz-1"})
        ASSERT_TRUE(queue->Push(Task(name)));
    ASSERT_TRUE(job.WaitStarted(4));
    int asked = 0;
    EXPECT_FALSE(queue->WaitIdle([&] { return ++asked > 3; }));
    job.Open(true);
    const auto deadline = Clock::now() + 60s;
    EXPECT_TRUE(queue->WaitIdle([&] { return Clock::now() > deadline; }));
    EXPECT_EQ(job.Runs().size(), 6u);
    EXPECT_EQ(queue->Queued(), 0u);
    queue->Stop();
}

} // namespace
