#include "engine/threadpool/threadpool.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstdint>

ThreadPool::ThreadPool()
{
    workers_.reserve(kWorkers);
    for (size_t i = 0; i < kWorkers; ++i) {
        workers_.push_back(std::make_unique<PoolThread>());
        PoolThread& w = *workers_.back();
        w.thread = std::thread([this, &w] { Execute(w); });
        // Named for ps, top -H and per-thread figures.
        pthread_setname_np(w.thread.native_handle(), "query-pool");
    }
    monitor_ = std::thread([this] { Monitor(); });
    pthread_setname_np(monitor_.native_handle(), "query-pool-mon");
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_monitor_ = true;
    }
    monitor_wake_.notify_one();
    monitor_.join();
    for (auto& w : workers_) {
        {
            std::lock_guard<std::mutex> g(lock_);
            w->stop = true;
        }
        w->wake.notify_one();
        w->thread.join();
    }
    std::deque<Queued> left;
    {
        std::lock_guard<std::mutex> g(lock_);
        left.swap(queue_);
    }
    for (const Queued& q : left)
        delete q.job;
}

size_t ThreadPool::RunningLocked(const void* owner) const
{
    auto it = owner ? running_.find(owner) : running_.end();
    return it == running_.end() ? 0 : it->second;
}

bool ThreadPool::MayRunLocked(const void* owner) const { return !owner || RunningLocked(owner) < kOwnerShare; }

void ThreadPool::AssignLocked(PoolThread& worker, Job* job, const void* owner)
{
    worker.job = job;
    worker.owner = owner;
    worker.started = Clock::now();
    worker.asked = false;
    if (owner)
        ++running_[owner];
}

void ThreadPool::Monitor()
{
    std::unique_lock<std::mutex> g(lock_);
    while (!stop_monitor_) {
        monitor_wake_.wait_for(g, std::chrono::milliseconds(200));
        if (!stop_monitor_ && !queue_.empty())
            AskToGiveWayLocked();
    }
}

void ThreadPool::AskToGiveWayLocked()
{
    // A queued owner that runs nothing waits for others' jobs.
    const bool starved = std::any_of(queue_.begin(), queue_.end(),
                                     [this](const Queued& q) { return q.owner && RunningLocked(q.owner) == 0; });
    if (!starved)
        return;
    const Clock::time_point now = Clock::now();
    PoolThread* chosen = nullptr;
    for (auto& w : workers_) {
        if (!w->job || w->stop)
            return; // a worker is free or going: no job needs to give way
        if (w->asked)
            return; // one at a time: that one's end frees a worker
        if (!w->owner || now - w->started < kGiveWayAfter)
            continue;
        if (!chosen || RunningLocked(w->owner) > RunningLocked(chosen->owner) ||
            (RunningLocked(w->owner) == RunningLocked(chosen->owner) && w->started < chosen->started))
            chosen = w.get();
    }
    if (chosen && chosen->job->GiveWay())
        chosen->asked = true;
}

void ThreadPool::AddJob(Job* job, const void* owner)
{
    std::lock_guard<std::mutex> g(lock_);
    if (MayRunLocked(owner)) {
        for (auto& w : workers_) {
            if (!w->job && !w->stop) {
                AssignLocked(*w, job, owner);
                w->wake.notify_one();
                return;
            }
        }
    }
    queue_.push_back({job, owner});
}

// Emptying the slot and taking the next queued job happen in one hold of
// the pool lock, so AddJob never finds a worker idle that is about to take
// a queued job, and no queued job that its owner's share lets run waits
// while a worker is idle (only the end of one of its owner's jobs can let a
// held-back job run, and the worker that ran it takes the next).
void ThreadPool::Execute(PoolThread& worker)
{
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        worker.wake.wait(g, [&] { return worker.job || worker.stop; });
        if (worker.stop)
            return;
        Job* job = worker.job;
        g.unlock();
        job->run();
        delete job;
        g.lock();
        worker.job = nullptr;
        if (worker.owner) {
            auto it = running_.find(worker.owner);
            if (--it->second == 0)
                running_.erase(it);
            worker.owner = nullptr;
        }
        if (!worker.stop) {
            // Of the queued jobs that their owners' shares let run, the
            // first of an owner with the fewest running jobs.
            auto next = queue_.end();
            size_t fewest = SIZE_MAX;
            for (auto it = queue_.begin(); it != queue_.end() && fewest > 0; ++it) {
                const size_t running = RunningLocked(it->owner);
                if (running < fewest && MayRunLocked(it->owner)) {
                    next = it;
                    fewest = running;
                }
            }
            if (next != queue_.end()) {
                AssignLocked(worker, next->job, next->owner);
                queue_.erase(next);
            }
        }
        if (!worker.job)
            idle_.notify_all();
    }
}

bool ThreadPool::IdleLocked() const
{
    if (!queue_.empty())
        return false;
    for (const auto& w : workers_)
        if (w->job)
            return false;
    return true;
}

bool ThreadPool::WaitIdle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> g(lock_);
    return idle_.wait_for(g, limit, [this] { return IdleLocked(); });
}
