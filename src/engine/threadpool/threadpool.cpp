#include "engine/threadpool/threadpool.h"

#include <cassert>

ThreadPool::ThreadPool()
{
    workers_.reserve(kWorkers);
    for (size_t i = 0; i < kWorkers; ++i) {
        workers_.push_back(std::make_unique<PoolThread>());
        PoolThread& w = *workers_.back();
        w.thread = std::thread([this, &w] { Execute(w); });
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
    std::deque<Job*> left;
    {
        std::lock_guard<std::mutex> g(lock_);
        left.swap(queue_);
    }
    for (Job* job : left)
        delete job;
}

void ThreadPool::AddJob(Job* job)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto& w : workers_) {
        if (!w->job && !w->stop) {
            w->job = job;
            w->wake.notify_one();
            return;
        }
    }
    queue_.push_back(job);
}

// Emptying the slot and taking the next queued job happen in one hold of
// the pool lock, so AddJob never finds a worker idle that is about to take
// a queued job, and no queued job waits while a worker is idle.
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
        if (!worker.stop && !queue_.empty()) {
            worker.job = queue_.front();
            queue_.pop_front();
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
