#include "engine/decoding/decode_queue.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "engine/context/engine_context.h"
#include "engine/decoding/decoding_log.h"
#include "engine/decoding/record_post_processing.h"
#include "engine/storage/spare_files.h"
#include "viz/viz_exception.h"

DecodeTaskQueue::DecodeTaskQueue() { not_full_.signal(); }

DecodeTaskQueue::~DecodeTaskQueue()
{
    for (DecodeTask* task : tasks_)
        delete task;
}

bool DecodeTaskQueue::Push(DecodeTask* task)
{
    // Outside the lock, so that a waiting pusher holds up no pop.
    not_full_.wait();
    VIZ_Guard guard(lock_);
    if (!in_progress_.insert(task->file.c_str()).second)
        return false;
    tasks_.push_back(task);
    if (tasks_.size() > kFullAbove && not_full_set_) {
        not_full_.reset();
        not_full_set_ = false;
    }
    return true;
}

DecodeTask* DecodeTaskQueue::Pop()
{
    VIZ_Guard guard(lock_);
    return PopHeld();
}

DecodeTask* DecodeTaskQueue::PopHeld()
{
    if (tasks_.empty())
        return nullptr;
    DecodeTask* task = tasks_.front();
    tasks_.pop_front();
    ++running_;
    if (!not_full_set_) {
        not_full_.signal();
        not_full_set_ = true;
    }
    return task;
}

void DecodeTaskQueue::Done()
{
    VIZ_Guard guard(lock_);
    if (running_ > 0)
        --running_;
}

bool DecodeTaskQueue::WaitIdle(const std::function<bool()>& stop)
{
    for (;;) {
        {
            VIZ_Guard guard(lock_);
            if (tasks_.empty() && running_ == 0)
                return true;
        }
        if (stop())
            return false;
        ::usleep(20000);
    }
}

bool DecodeTaskQueue::Finish(DecodeTask* task)
{
    VIZ_Guard guard(lock_);
    return in_progress_.erase(task->file.c_str()) != 0;
}

size_t DecodeTaskQueue::Queued()
{
    VIZ_Guard guard(lock_);
    return tasks_.size();
}

bool DecodeTaskQueue::Registered(const VIZ_String& file)
{
    VIZ_Guard guard(lock_);
    return in_progress_.count(file.c_str()) != 0;
}

DecodeWorker::DecodeWorker(DecodeQueue* queue) : VIZ_Thread("decode"), queue_(queue) { start(); }

DecodeWorker::~DecodeWorker() = default;

void DecodeWorker::execute()
{
    while (!stop_requested()) {
        DecodeTask* task = queue_->Take(this);
        if (!task) {
            // A worker idle for a while keeps no spare save descriptor.
            if (wake_.wait(kIdleWaitMs) == WAIT_TIMEOUT) {
                SpareFiles::Release();
            }
            continue;
        }
        // A failed job keeps its name registered, so the record is not
        // queued again in this run; nothing a job throws may end the thread.
        VIZ_String failure;
        bool failed = true;
        try {
            queue_->job_(*task);
            failed = false;
        } catch (const VIZ_Exception& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failed) {
            VIZ_Debug_Print(diruzid_group(), 0, "[DecodeWorker::execute] %s: %s\n", task->file.c_str(),
                            failure.c_str());
            // Shown under the record's name until that record is filed.
            EngineContext::instance()->SetEntryProblem(task->file, failure);
        } else {
            queue_->Finish(task);
        }
        queue_->Done();
        delete task;
    }
    SpareFiles::Release();
}

DecodeQueue::DecodeQueue(DecodeJob job) : job_(std::move(job))
{
    for (int i = 0; i < kWorkers; ++i)
        workers_.push_back(std::make_unique<DecodeWorker>(this));
}

DecodeQueue::~DecodeQueue()
{
    // Workers still running would use the queue as it goes.
    Stop();
    workers_.clear();
}

bool DecodeQueue::Push(DecodeTask* task)
{
    if (!DecodeTaskQueue::Push(task))
        return false;
    DecodeWorker* idle = nullptr;
    {
        VIZ_Guard guard(lock_);
        if (!idle_.empty()) {
            idle = idle_.back();
            idle_.pop_back();
        }
    }
    if (idle)
        idle->Wake();
    return true;
}

DecodeTask* DecodeQueue::Take(DecodeWorker* worker)
{
    // One look under the lock: a worker that finds nothing is idle before a
    // push can miss it, and one that takes a task is no longer idle before a
    // push can pick it.
    VIZ_Guard guard(lock_);
    DecodeTask* task = PopHeld();
    const auto listed = std::find(idle_.begin(), idle_.end(), worker);
    if (task && listed != idle_.end())
        idle_.erase(listed);
    else if (!task && listed == idle_.end())
        idle_.push_back(worker);
    return task;
}

void DecodeQueue::Stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    for (auto& worker : workers_)
        worker->stop_and_wait();
}
