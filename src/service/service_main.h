// Sorvald's service main, control handler and main routine.
//
// ServiceProc is the service main that the service dispatcher runs on a
// thread of its own: it registers ControlHandler, reports the start-pending
// state (the running state follows once ViviZuruvodMain has bound the
// status port and the first run's engine has started, so that a start
// whose port is taken ends as a failure; an engine that cannot be loaded or
// started is retried while the service runs, and running then carries
// kEngineNotStartedExitCode, the status and service.log the reason, until
// an engine starts; an engine that hangs in its start gets running after
// kEngineStartWaitMs), turns the start arguments "--verbose", "--disable-crypto" and
// "--force" into the flags "verbose-mode", "crypto-disabled" and
// "force-mode", and runs ViviZuruvodMain. The console verb "debug" runs
// ViviZuruvodMain directly (no status handle, no status reports).
//
// ViviZuruvodMain publishes the settings as values of the service context
// (a settings file that exists but cannot be loaded holds the engine back,
// with the failure in the status and on the "sorvald" log group, and is
// tried again after growing pauses), starts the monitoring thread and runs the engine again and again (see
// EngineRunner): a run that succeeds ends the service, unless the flag
// "update" is set, in which case the update is installed and the engine
// runs again; a run that fails is repeated after a pause that grows from
// the first to the longest back-off and that a stop request ends at once.
// The VURO server with the status and control module stays reachable on
// the service port between runs. Its end: the monitoring thread stopped,
// the server destroyed, the pending thread ended and, in service mode, the
// stopped state reported; a VIZ_Exception from the engine or from the
// server start is written to the debugger output and leads to the same end.
//
// ControlHandler runs on the dispatcher thread beside the main routine. The
// stop, shutdown and pre-shutdown controls start the stop-pending reports,
// set the context's stop request, end the back-off wait and the wasting
// thread, and stop the engine when it runs. The first one also starts the
// stop's limit: when the main routine has not ended within
// SorvaldOptions::stop_limit_ms, the process ends (EndStuckProcess).
//
// A run that returns with the flag "update" set and no update installed
// waits like a failed run, so an engine that does so at once does not
// spin the main routine. An engine stuck in its start that has been given
// up (see EngineRunner::WatchFirstRun) ends the process too: the service
// manager starts it again, onto the backup.
//
// Messages go to the debugger output channel. In console mode a failed run
// is also explained on standard error, so that whoever runs the program
// sees why nothing happens.
#pragma once

#include <cstdint>
#include <string>

#include "service/engine_runner.h"
#include "service/monitor_thread.h"
#include "service/state_pending_thread.h"

class ServiceContext;

inline constexpr const char kServiceName[] = "Zoverodovez";

struct SorvaldOptions {
    // Period of the monitoring thread.
    int monitor_period_ms = MonitoringThread::kDefaultPeriodMs;
    // How long a newly installed engine may take to complete its start.
    int engine_start_timeout_ms = MonitoringThread::kDefaultStartTimeoutMs;
    // How long a stop may take: a process whose main routine has not ended
    // by then (an engine that hangs in its start or its stop) ends at once,
    // as failed.
    int stop_limit_ms = kDefaultStopLimitMs;
    // How long a newly installed engine runs after its start signal before
    // it is kept: a crash within it runs the backup at the next start.
    int engine_settle_ms = kDefaultSettleMs;
    // Pause after a failed run: the first, doubled after each further failed
    // run up to the longest.
    int first_backoff_ms = 2000;
    int max_backoff_ms = 10000;
    // How the service's state reaches the service control manager.
    ServiceStatusReporter reporter = &scm::SetServiceStatus;
    EngineUpdateRoutines update;
    // Write why a run failed to standard error too.
    bool console = false;
};

// Options of the next ViviZuruvodMain (set before it runs).
void SetSorvaldOptions(const SorvaldOptions& options);

void ServiceProc(uint32_t argc, char** argv);
void ControlHandler(uint32_t control);
// False when the run ended by an error (a status port that cannot be
// bound, an exception of the engine). In service mode that end is reported
// as the stopped state with ERROR_SERVICE_SPECIFIC_ERROR and
// kServiceFailedExitCode, and the reason goes to standard error (the
// service's own log under the service manager) and to the "sorvald" log
// group at level 0.
bool ViviZuruvodMain();
inline constexpr uint32_t kServiceFailedExitCode = 1;
// The service-specific exit code that a running service reports while its
// engine cannot be loaded or started (the reason is in the status and in
// service.log); running without it once an engine started.
inline constexpr uint32_t kEngineNotStartedExitCode = 2;
// How long the running state waits for the first run's engine to start.
inline constexpr int kEngineStartWaitMs = 20000;
// True once a main routine of this process ended by an error: the process
// exit code is then 1.
bool ServiceFailed();
// Ends the process at once, as a main routine that failed ends it: the
// reason to the debugger output, standard error and the "sorvald" log
// group, the stopped state with kServiceFailedExitCode reported, exit code
// 1. For a process whose main routine is held by the engine. Any thread.
[[noreturn]] void EndStuckProcess(const std::string& why);
// Loads the settings file and publishes the service's values. A file that
// exists but cannot be loaded leaves the failure status and, in `failure`,
// the file, the key folder and the reason; a missing file leaves the
// built-in defaults and `failure` empty. True when loaded.
bool PublishSettings(ServiceContext* context, std::string* failure = nullptr);
