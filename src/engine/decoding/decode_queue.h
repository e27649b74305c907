// DecodeQueue: the hand-over point between the encoding thread, which finds
// downloaded records, and the four decode workers, which post-process one
// record each at a time.
//
// DecodeTaskQueue is the task part: a first-in-first-out sequence of tasks
// and the set of record names (a task's `file`) that are queued or being
// worked on. A push waits (without the lock) while more than 100 tasks are
// queued, and refuses a name that is in the set; a name leaves the set only
// through Finish, so a record whose job failed is not queued again during
// this engine run.
//
// DecodeQueue owns the task part and four DecodeWorker threads, started by
// its constructor. Each worker pops a task, runs the job on it, finishes
// it and deletes it; with nothing to do it counts as idle and sleeps on its
// own wake event for at most a second (after a second without a task it lets
// go of its spare files: SpareFiles::Release). A
// push wakes one idle worker (a
// worker is idle from before it finds the sequence empty, so none misses a
// task; the busy ones take the next task when theirs is done). The job is
// the record post-processing of the engine by default; tests pass their
// own.
//
// Ownership: a successful Push hands the task to the queue; on a refused
// push the caller keeps (and deletes) it. Tasks still queued when the queue
// is destroyed are dropped undone. Stop must be called before destruction.
//
// Threads: Push from one pushing thread (it may block while the queue is
// full), Pop and Finish from the workers, construction, Stop and
// destruction from the engine's run thread. One lock guards the sequence
// and the name set; it is never held while waiting.
//
// Failures: a job that throws anything has the text published as the
// engine status (EngineContext::SetStatus); the worker goes on with the
// next task and the name stays registered. Nothing leaves the workers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "viz/viz_critical_section.h"
#include "viz/viz_event.h"
#include "viz/viz_string.h"
#include "viz/viz_thread.h"

struct DecodeTask {
    VIZ_String root;       // the archive root of the record
    VIZ_String file;       // the record's path without extension; its identity here
    bool tmpdescr = false; // the description is file + ".tmpdescr", else + ".descr"
    bool relocate = false; // the record lies in a download folder
    bool use_mp3 = false;
    int32_t mp3_quality = 0;
    int32_t mp3_bitrate = 0;
};

// The work done for one task; any exception is caught by the worker.
using DecodeJob = std::function<void(const DecodeTask&)>;

class DecodeTaskQueue {
public:
    // The sequence counts as full when it holds more than this many tasks.
    static constexpr size_t kFullAbove = 100;

    DecodeTaskQueue();
    ~DecodeTaskQueue();
    DecodeTaskQueue(const DecodeTaskQueue&) = delete;
    DecodeTaskQueue& operator=(const DecodeTaskQueue&) = delete;

    // Waits while the queue is full; false when the task's name is queued
    // or being worked on (the caller keeps the task), else the queue owns it.
    bool Push(DecodeTask* task);
    // The front task, or null when nothing is queued.
    DecodeTask* Pop();
    // Unregisters the task's name; false when it was not registered.
    bool Finish(DecodeTask* task);
    // How many tasks wait in the sequence.
    size_t Queued();
    // Whether the name is registered: queued, being worked on, or its job
    // failed in this run.
    bool Registered(const VIZ_String& file);
    // Marks a popped task's work as over, whatever its outcome.
    void Done();
    // Waits until no task waits and none is being worked on; false when
    // stop() said so first (it is asked every few milliseconds).
    bool WaitIdle(const std::function<bool()>& stop);

protected:
    // Guards the sequence and the name set (and what a derived queue keeps
    // beside them).
    VIZ_Critical_Section lock_;
    // Pop, with lock_ held.
    DecodeTask* PopHeld();

private:
    size_t running_ = 0;
    VIZ_Event not_full_{true};
    // Whether not_full_ is signalled; with lock_ held. A pop signals it only
    // when a push had reset it.
    bool not_full_set_ = true;
    std::deque<DecodeTask*> tasks_;
    std::unordered_set<std::string> in_progress_;
};

class DecodeQueue;

class DecodeWorker : public VIZ_Thread {
public:
    explicit DecodeWorker(DecodeQueue* queue);
    ~DecodeWorker() override;

    void execute() override;
    void Wake() { wake_.signal(); }
    // A stop ends the idle wait at once.
    void on_stop() override { wake_.signal(); }

private:
    // How long an idle worker sleeps before it looks again.
    static constexpr int kIdleWaitMs = 1000;

    VIZ_Event wake_{false};
    DecodeQueue* queue_;
};

class DecodeQueue : public DecodeTaskQueue {
public:
    static constexpr int kWorkers = 4;

    // Builds the queue and starts its workers, which run job on each task.
    explicit DecodeQueue(DecodeJob job);
    ~DecodeQueue();

    // Queues the task and wakes an idle worker; see DecodeTaskQueue::Push.
    bool Push(DecodeTask* task);
    // Stops and joins the workers one after another; a worker inside a job
    // ends when the job returns. A repeat does nothing.
    void Stop();

private:
    friend class DecodeWorker;

    // The front task for worker; without one the worker stays idle.
    DecodeTask* Take(DecodeWorker* worker);

    DecodeJob job_;
    std::vector<DecodeWorker*> idle_; // under lock_
    bool stopped_ = false;
    std::vector<std::unique_ptr<DecodeWorker>> workers_;
};
