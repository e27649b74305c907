// StatePendingThread and the holder of Sorvald's two service-state threads.
//
// StatePendingThread runs in one of two modes:
// - pending: repeats a pending service state (normally stop pending, with
//   the wait hint of the control handler) to the service control manager
//   with check points 0, 1, 2, ... one report per interval (half the wait
//   hint, at least 1000 ms and at most 10000 ms), until it is stopped or a
//   report fails. It reads only its own members and the status handle.
// - wasting: idles in 10000 ms waits until the service's stop is requested
//   or the thread is stopped, so that the main routine has something to wait
//   for after a failed last engine run.
// Reports go through a replaceable reporter (the layer's SetServiceStatus
// by default) so that tests can record them.
//
// ServiceStateThreads owns at most one thread of each mode. Start* create
// and start one unless one exists; StopPendingThread stops, joins and
// deletes the pending thread; StopWastingThread only asks the wasting
// thread to stop, and JoinWastingThread waits for it without holding the
// lock (so that the control handler can stop it meanwhile) and then deletes
// it. Close stops and deletes whatever is left and refuses later starts, so
// a control that arrives while the service reports its end cannot leave a
// thread behind the runtime's stop.
//
// Threads: every operation may be called from any thread (the control
// handler and the main routine use it at the same time); one lock guards the
// two pointers. Failure: a thread that cannot be created throws
// VIZ_Win32_Error from Start*; StopPendingThread swallows exceptions and
// returns false.
#pragma once

#include <cstdint>

#include "platform/scm/scm.h"
#include "viz/viz_critical_section.h"
#include "viz/viz_thread.h"

class ServiceContext;

using ServiceStatusReporter = bool (*)(scm::SERVICE_STATUS_HANDLE handle,
                                       const scm::SERVICE_STATUS* status);

class StatePendingThread : public VIZ_Thread {
public:
    static constexpr int kWastingWaitMs = 10000;

    StatePendingThread(ServiceContext* context, bool wasting, uint32_t service_state,
                       uint32_t wait_hint_ms,
                       ServiceStatusReporter reporter = &scm::SetServiceStatus);

    void execute() override;

    bool wasting() const { return wasting_; }
    uint32_t service_state() const { return service_state_; }
    uint32_t wait_hint() const { return wait_hint_; }

    // The interval between two pending reports for a wait hint.
    static int PendingInterval(uint32_t wait_hint_ms);

private:
    void PendingLoop();
    void TimeWastingLoop();

    ServiceContext* context_;
    bool wasting_;
    uint32_t service_state_;
    uint32_t wait_hint_;
    ServiceStatusReporter reporter_;
};

class ServiceStateThreads {
public:
    explicit ServiceStateThreads(ServiceContext* context,
                                 ServiceStatusReporter reporter = &scm::SetServiceStatus);
    ~ServiceStateThreads();
    ServiceStateThreads(const ServiceStateThreads&) = delete;
    ServiceStateThreads& operator=(const ServiceStateThreads&) = delete;

    bool StartPendingThread(uint32_t service_state, uint32_t wait_hint_ms);
    bool StopPendingThread();
    bool StartWastingThread();
    bool StopWastingThread();
    bool JoinWastingThread();
    // Ends both threads and refuses every later start.
    void Close();

    // The running pending thread's state and wait hint; false without one.
    bool PendingThreadInfo(uint32_t* service_state, uint32_t* wait_hint_ms);

private:
    ServiceContext* context_;
    ServiceStatusReporter reporter_;
    VIZ_Critical_Section lock_;
    StatePendingThread* pending_ = nullptr;
    StatePendingThread* wasting_ = nullptr;
    bool joining_wasting_ = false;
    bool closed_ = false;
};
