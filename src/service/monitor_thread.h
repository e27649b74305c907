// MonitoringThread: watches the flag "update" that the engine sets when the
// master QV system offers a newer engine.
//
// It looks at once when started and then once per period (60000 ms unless
// the creator chooses another, as tests do). At each look it also gives up
// the first run of a newly installed engine that has not completed its start
// within the start time-out (EngineRunner::WatchFirstRun). When the flag is set it
// downloads the update and checks the downloaded library through the update
// routines it was given (the check records the checked file for the
// install); when both succeed it stops the engine run (StopEngineEx), after which
// the main routine installs the update and runs again. When either fails, or
// no update routines were given, it publishes the failure status, clears the
// flag and the engine keeps running. Once it has stopped a run for an
// update, the flag stays set until the main routine has installed it; the
// thread leaves the flag alone until the next run has begun, so it neither
// downloads the same update again nor, should that download fail, clears
// the flag under the install that is waiting. It ends when it is stopped or the
// service's stop has been requested.
//
// Ownership: the main routine creates, starts, stops and deletes it; the
// context and the runner outlive it. Threads: the update routines and the
// engine stop run on this thread while the main routine blocks in
// RunEngineEx.
#pragma once

#include <cstdint>
#include <functional>

#include "viz/viz_thread.h"

class ServiceContext;
class EngineRunner;

// The routines of the engine update; either may be empty (then it fails).
struct EngineUpdateRoutines {
    std::function<bool(ServiceContext*)> download; // DownloadUpdate
    std::function<bool(ServiceContext*)> check;    // CheckDownloadedEngine
};

class MonitoringThread : public VIZ_Thread {
public:
    static constexpr int kDefaultPeriodMs = 60000;
    // How long a newly installed engine may take to complete its start.
    static constexpr int kDefaultStartTimeoutMs = 10 * 60000;

    MonitoringThread(ServiceContext* context, EngineRunner* runner,
                     EngineUpdateRoutines update = {}, int period_ms = kDefaultPeriodMs,
                     int start_timeout_ms = kDefaultStartTimeoutMs);

    void execute() override;

private:
    void HandleUpdateRequest();

    ServiceContext* context_;
    EngineRunner* runner_;
    EngineUpdateRoutines update_;
    int period_ms_;
    int start_timeout_ms_;
    // The run stopped for an update, while it is still the runner's latest
    // (0: none).
    uint64_t stopped_run_ = 0;
};
