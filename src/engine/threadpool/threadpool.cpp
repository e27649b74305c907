#include "engine/threadpool/threadpool.h"

#include <pthread.h>

#include <cassert>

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
}

ThreadPool::~ThreadPool()
{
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

bool ThreadPool::MayRunLocked(const void* owner) const
{
    if (!owner)
        return true;
    auto it = running_.find(owner);
    return it == running_.end() || it->second < kOwnerShare;
}

void ThreadPool::AssignLocked(PoolThread& worker, Job* job, const void* owner)
{
    worker.job = job;
    worker.owner = owner;
    if (owner)
        ++running_[owner];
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
            // The first queued job that its owner's share lets run.
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (MayRunLocked(it->owner)) {
                    AssignLocked(worker, it->job, it->owner);
                    queue_.erase(it);
                    break;
                }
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
