// ThreadPool: the five worker threads that run the query server's work
// (its jobs and the destroyers of released servants).
//
// Ownership: the pool owns a Job from AddJob on; it runs it once and then
// deletes it. Jobs that never ran by the time the pool is destroyed (still
// queued) are deleted without being run, so every job's destructor runs
// exactly once and no servant waits for a job that will never go.
//
// Threads: AddJob from any thread; the workers run jobs without holding any
// lock. Lock order: a caller's own lock (the servant's job-map lock), then
// the pool lock. A job is given to the first idle worker in creation order,
// else queued; queued jobs run in arrival order.
//
// Fairness: a job may name its owner (a client). At most kOwnerShare jobs
// of one owner run at once; the owner's further jobs wait, and jobs queued
// behind them that the share does not hold back run first. A freed worker
// takes the queued job whose owner runs the fewest jobs (the oldest of
// those). So one client that stalls its jobs never takes every worker. And
// since an owner is what the caller makes it (one address, say, where one
// user may have many), owners together may still fill every worker: then a
// queued job whose owner runs nothing has a running job of an owner with
// the most running jobs, one that has run kGiveWayAfter, asked to give way
// (Job::GiveWay; a monitor thread asks, one job at a time), so nobody waits
// for another's long jobs.
//
// Failures: the pool catches nothing. A job's run must not throw; an
// exception that escapes ends the process (std::terminate).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Job {
public:
    virtual void run() = 0;
    virtual ~Job() = default;
    // Asked (under the pool lock, so quickly) to end soon for a waiting
    // owner; true when the job will. Jobs that cannot leave it false.
    virtual bool GiveWay() { return false; }
};

class ThreadPool {
public:
    static constexpr size_t kWorkers = 5;
    static constexpr size_t kOwnerShare = 2;
    static constexpr std::chrono::milliseconds kGiveWayAfter{2000};

    ThreadPool();
    // Stops the workers one after another, each after its running job;
    // then deletes, without running them, the jobs left in the queue.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // owner: who the job works for (null: nobody, never held back).
    void AddJob(Job* job, const void* owner = nullptr);
    // Waits at most `limit` until no job runs or waits; true when none does.
    bool WaitIdle(std::chrono::milliseconds limit);

private:
    struct Queued {
        Job* job;
        const void* owner;
    };
    using Clock = std::chrono::steady_clock;
    struct PoolThread {
        Job* job = nullptr; // guarded by the pool lock
        const void* owner = nullptr;
        Clock::time_point started;
        bool asked = false; // the job was asked to give way
        bool stop = false;  // guarded by the pool lock
        std::condition_variable wake;
        std::thread thread;
    };

    void Execute(PoolThread& worker);
    bool IdleLocked() const;
    bool MayRunLocked(const void* owner) const;
    void AssignLocked(PoolThread& worker, Job* job, const void* owner);
    size_t RunningLocked(const void* owner) const;
    void Monitor();
    void AskToGiveWayLocked();

    std::mutex lock_;
    std::vector<std::unique_ptr<PoolThread>> workers_;
    std::deque<Queued> queue_;
    std::map<const void*, size_t> running_; // jobs running per owner
    std::condition_variable idle_;
    bool stop_monitor_ = false;
    std::condition_variable monitor_wake_;
    std::thread monitor_;
};
