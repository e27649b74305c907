/*
 * Runs background threads that either repeat a pending state to the service manager or merely hold
 * a caller until the service is stopped. One thread class serves both uses, and execute() picks
 * the loop. The owner keeps at most one thread of each use, with its pointers and flags guarded by
 * one lock. The control handler starts the pending thread and signals the wasting one, while the
 * main routine joins the wasting thread and closes the owner before it reports the stopped state.
 */
#include "service/state_pending_thread.h"

#include <algorithm>

#include "service/service_context.h"
#include "viz/viz_exception.h"

// A wasting thread reports nothing, so its state and wait hint are forced to 0 whatever the caller
// passes. A null reporter falls back to the real SetServiceStatus.
StatePendingThread::StatePendingThread(ServiceContext* context, bool wasting,
                                       uint32_t service_state, uint32_t wait_hint_ms,
                                       ServiceStatusReporter reporter)
    : VIZ_Thread("state-pending"), context_(context), wasting_(wasting),
      service_state_(wasting ? 0 : service_state), wait_hint_(wasting ? 0 : wait_hint_ms),
      reporter_(reporter ? reporter : &scm::SetServiceStatus)
{
}

// Half the wait hint, so that a report normally comes before the hint runs out, held between 1 and
// 10 seconds: 6000 gives 3000, 60000 gives 10000, and the control handler's 1000 gives 1000, not
// 500.
int StatePendingThread::PendingInterval(uint32_t wait_hint_ms)
{
    return static_cast<int>(std::clamp<uint32_t>(wait_hint_ms / 2, 1000, 10000));
}

void StatePendingThread::execute()
{
    if (wasting_)
        TimeWastingLoop();
    else
        PendingLoop();
}

void StatePendingThread::PendingLoop()
{
    VIZ_OS_Debug_Print("[StatePendingThread::PendingLoop]\n");
    scm::SERVICE_STATUS status{};
    status.dwServiceType = scm::SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = service_state_;
    status.dwControlsAccepted = scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = 0;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = wait_hint_;
    const scm::SERVICE_STATUS_HANDLE handle = context_->GetStatusHandle();
    VIZ_OS_Debug_Print("[StatePendingThread::PendingLoop] pending state = %d\n",
                       static_cast<int>(service_state_));
    const int interval = PendingInterval(wait_hint_);
    for (;;) {
        if (stop_requested())
            return;
        // The first refused report ends the loop, but the object stays in pending_ until
        // StopPendingThread deletes it.
        if (!reporter_(handle, &status))
            break;
        // The first report carries checkpoint 0, the next 1; a growing checkpoint tells the
        // service manager that the stop is advancing.
        ++status.dwCheckPoint;
        stop_event().wait(interval);
    }
    VIZ_OS_Debug_Print("[StatePendingThread::PendingLoop] SetServiceStatus error = %d [%d]\n",
                       static_cast<int>(scm::GetLastError()), static_cast<int>(status.dwCheckPoint));
}

void StatePendingThread::TimeWastingLoop()
{
    VIZ_OS_Debug_Print("[StatePendingThread::TimeWastingLoop]\n");
    while (!stop_requested()) {
        // Covers a stop that came before this thread existed: StopWastingThread then found nothing
        // to signal, but the context's stop request was already set.
        if (context_->IsStopped())
            return;
        VIZ_OS_Debug_Print("[StatePendingThread::TimeWastingLoop] wait %d ms\n", kWastingWaitMs);
        stop_event().wait(kWastingWaitMs);
    }
}

// ---------------------------------------------------------------------------

ServiceStateThreads::ServiceStateThreads(ServiceContext* context,
                                         ServiceStatusReporter reporter)
    : context_(context), reporter_(reporter)
{
}

ServiceStateThreads::~ServiceStateThreads()
{
    Close();
}

bool ServiceStateThreads::StartPendingThread(uint32_t service_state, uint32_t wait_hint_ms)
{
    VIZ_Guard g(lock_);
    VIZ_OS_Debug_Print("[ServiceContext::StartPendingThread]\n");
    if (pending_ || closed_)
        return false;
    auto* t = new StatePendingThread(context_, false, service_state, wait_hint_ms, reporter_);
    t->start();
    pending_ = t;
    VIZ_OS_Debug_Print("[ServiceContext::StartPendingThread] started\n");
    return true;
}

// Joins while holding the lock, which works because PendingLoop never takes it. After a
// VIZ_Exception from the stop or the wait, pending_ stays set and false is returned.
bool ServiceStateThreads::StopPendingThread()
{
    VIZ_Guard g(lock_);
    VIZ_OS_Debug_Print("[ServiceContext::StopPendingThread]\n");
    if (!pending_)
        return false;
    try {
        VIZ_OS_Debug_Print("[ServiceContext::StopPendingThread] sending signal stop\n");
        pending_->stop();
        VIZ_OS_Debug_Print("[ServiceContext::StopPendingThread] join\n");
        pending_->wait();
        VIZ_OS_Debug_Print("[ServiceContext::StopPendingThread] delete thread\n");
        delete pending_;
        pending_ = nullptr;
        VIZ_OS_Debug_Print("[ServiceContext::StopPendingThread] stopped\n");
        return true;
    } catch (const VIZ_Exception&) {
        return false;
    }
}

bool ServiceStateThreads::StartWastingThread()
{
    VIZ_Guard g(lock_);
    VIZ_OS_Debug_Print("[ServiceContext::StartWastingThread]\n");
    if (wasting_ || closed_)
        return false;
    auto* t = new StatePendingThread(context_, true, 0, 0, reporter_);
    t->start();
    wasting_ = t;
    VIZ_OS_Debug_Print("[ServiceContext::StartWastingThread] started\n");
    return true;
}

// Only signals and leaves the waiting and deleting to JoinWastingThread or Close, so the control
// handler isn't held up here.
bool ServiceStateThreads::StopWastingThread()
{
    VIZ_Guard g(lock_);
    VIZ_OS_Debug_Print("[ServiceContext::StopWastingThread]\n");
    if (!wasting_)
        return false;
    wasting_->stop();
    VIZ_OS_Debug_Print("[ServiceContext::StopWastingThread] stopped\n");
    return true;
}

bool ServiceStateThreads::JoinWastingThread()
{
    VIZ_OS_Debug_Print("[ServiceContext::JoinWastingThread]\n");
    StatePendingThread* t;
    {
        VIZ_Guard g(lock_);
        if (!wasting_ || joining_wasting_)
            return false;
        t = wasting_;
        // Makes this caller the sole owner of the deletion: a second join returns false and Close
        // leaves the thread alone.
        joining_wasting_ = true;
    }
    // Without the lock: the control handler may stop the thread meanwhile.
    t->wait();
    VIZ_Guard g(lock_);
    VIZ_OS_Debug_Print("[ServiceContext::JoinWastingThread] stopping\n");
    delete wasting_;
    wasting_ = nullptr;
    joining_wasting_ = false;
    return true;
}

void ServiceStateThreads::Close()
{
    {
        VIZ_Guard g(lock_);
        // Set before the pending thread is stopped, so that a late control cannot start a new one
        // whose report would follow the stopped state.
        closed_ = true;
    }
    StopPendingThread();
    VIZ_Guard g(lock_);
    if (wasting_ && !joining_wasting_) {
        wasting_->stop_and_wait();
        delete wasting_;
        wasting_ = nullptr;
    }
}

// Both outputs stay untouched when false is returned.
bool ServiceStateThreads::PendingThreadInfo(uint32_t* service_state, uint32_t* wait_hint_ms)
{
    VIZ_Guard g(lock_);
    if (!pending_)
        return false;
    *service_state = pending_->service_state();
    *wait_hint_ms = pending_->wait_hint();
    return true;
}
