/*
 * Runs the loop that turns an update request into a stopped engine run. Each pass checks for a
 * stop, looks after a first run and handles a waiting request, then pauses for the period.
 * stopped_run_ carries the number of the run stopped here from pass to pass, which keeps one
 * request from being handled twice.
 */
#include "service/monitor_thread.h"

#include "platform/crashdump/crash_dump.h"
#include "service/engine_runner.h"
#include "service/engine_update.h"
#include "service/service_context.h"
#include "viz/viz_exception.h"

MonitoringThread::MonitoringThread(ServiceContext* context, EngineRunner* runner,
                                   EngineUpdateRoutines update, int period_ms, int start_timeout_ms)
    : VIZ_Thread("monitor"), context_(context), runner_(runner), update_(std::move(update)),
      period_ms_(period_ms > 0 ? period_ms : kDefaultPeriodMs),
      start_timeout_ms_(start_timeout_ms > 0 ? start_timeout_ms : kDefaultStartTimeoutMs)
{
}

void MonitoringThread::execute()
{
    VIZ_OS_Debug_Print("[MonitoringThread::execute]\n");
    while (!stop_requested()) {
        if (context_->IsStopped())
            break;
        runner_->WatchFirstRun(start_timeout_ms_);
        // A changed run count shows that the next run has begun, so requests are looked at again.
        if (stopped_run_ != 0 && runner_->RunsStarted() != stopped_run_)
            stopped_run_ = 0;
        if (context_->IsUpdateRequested() && stopped_run_ == 0)
            HandleUpdateRequest();
        // Dump names follow a change to or from daylight saving time.
        platform::crashdump::RefreshLocalTimeOffset();
        VIZ_OS_Debug_Print("[MonitoringThread::execute] wait %d ms\n", period_ms_);
        // Waiting on the stop event instead of sleeping lets a stop end the pause early.
        stop_event().wait(period_ms_);
    }
}

void MonitoringThread::HandleUpdateRequest()
{
    context_->DoSetValue("status", "service", "Data Archive Status: Downloading update from QV.");
    context_->DoSetValue("status", "db", "");
    bool ok = false;
    try {
        // The order matters: the check runs only after a download that succeeded.
        ok = update_.download && update_.download(context_) && update_.check &&
            update_.check(context_);
    } catch (const VIZ_Exception& e) {
        VIZ_OS_Debug_Print("[MonitoringThread::execute] update failed: %s\n", e.what());
        ok = false;
    }
    if (!ok) {
        context_->DoSetValue("status", "service", kCantInstallStatus);
        context_->ClearUpdateRequest();
        return;
    }
    context_->DoSetValue("status", "service",
                         "Data Archive Status: Downloaded update, checking dependences.");
    // Read before the stop, since a run starting right after it could otherwise be recorded as the
    // stopped one.
    const uint64_t run = runner_->RunsStarted();
    if (runner_->StopEngine()) {
        stopped_run_ = run;
        VIZ_OS_Debug_Print("[MonitoringThread::execute] stopped engine.\n");
    } else {
        // Nothing to stop: the download waits for the next run's end.
        context_->ClearUpdateRequest();
    }
}
