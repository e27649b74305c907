// EngineRunner: one engine run after another of the engine library.
//
// RunEngine is one run: load the library (dlopen, RTLD_NOW | RTLD_LOCAL),
// bind InitEngineEx, RunEngineEx and DoneEngineEx (all three required),
// call InitEngineEx and, when it succeeded, RunEngineEx, which blocks for as
// long as the engine runs; then destroy the VURO server (its connection
// threads hold servants of the engine's module), call DoneEngineEx when it is
// exported, unload the library and clear the "status"."db" value. The result
// is true only when both entry points returned true.
//
// Stopping: StopEngine calls the engine's StopEngineEx (when exported) only
// while the library is initialised and not yet finishing, never before
// InitEngineEx has returned and never after DoneEngineEx. A stop request of
// the service that arrives while the library is being loaded or initialised
// is seen by RunEngine itself right after InitEngineEx: it then calls
// StopEngineEx before RunEngineEx, so the run ends at once instead of
// running unstopped.
//
// Exceptions: a VIZ_Exception escaping InitEngineEx or RunEngineEx is
// caught; the engine is stopped (StopEngineEx: Init may have started threads
// before it threw), the server destroyed, DoneEngineEx called once and the
// library unloaded, and then a new VIZ_Exception of this program with the
// same text is thrown, so that no engine thread and no exception object of
// the unloaded library outlives the run. One escaping DoneEngineEx is caught
// too; the library is still unloaded before it is thrown on (the first
// exception of the run wins).
//
// Update: InstallUpdate swaps in the downloaded engine (engine path +
// ".downloaded", kept as ".backup" the previous one) through the update
// module, which installs only a download that passed its check, unchanged
// since; anything else leaves the engine as it is, and InstallUpdate then
// returns false with the reason in "status"."service" and "status"."update".
// The first run of this runner deletes what a killed download left. Each
// run begins with the update module's first-run step: a new engine that
// crashed in its first run, or whose first runs all failed or were
// interrupted, is replaced by the backup before the run (an interrupted
// first run is begun again first), with the reason in the status and on
// the debugger output. A new engine's start is complete when it sets the
// host flag kEngineStartedFlag (whatever its status reads); it is confirmed
// (its note deleted) only once it has run the settling time since then
// without a crash (WatchFirstRun sees it). A crash before that sends the
// next start to the backup; a run that ends before (a stop included)
// leaves its first run to be begun again at the next start. After a
// rollback, also one that an earlier process finished, "status"."update"
// says what happened and when.
//
// A library that stays loaded after its run (the loader cannot unload one
// with a unique symbol) would be what a later load of the same path
// returns: a run that follows a swap or a rollback in such a process
// throws instead (the process ends, as failed, and its next start loads
// the engine now in place).
//
// Threads: RunEngine and InstallUpdate on the main routine's thread only;
// StopEngine from any thread (the control handler, the monitoring thread).
// The runner's lock guards its state and the count of StopEngineEx calls in
// flight; it is never held across a call into the engine. Entering the
// finishing state waits until no stop is in flight, so the main routine
// cannot finish or unload the library under a stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ServiceContext;

// How long a new engine runs after its start signal before it is kept.
inline constexpr int kDefaultSettleMs = 3 * 60 * 1000;
// How long a stop may take before the process ends.
inline constexpr int kDefaultStopLimitMs = 60000;
// The status of a run that could not load or start its engine, before the
// reason.
inline constexpr const char kEngineNotStartedStatus[] = "Data Archive Status: Can't start the engine: ";

class EngineRunner {
public:
    // engine_path: the library to run; empty means the context's engine path.
    explicit EngineRunner(ServiceContext* context, std::string engine_path = {});
    EngineRunner(const EngineRunner&) = delete;
    EngineRunner& operator=(const EngineRunner&) = delete;

    bool RunEngine();
    bool StopEngine();
    bool InstallUpdate();
    // Confirms the first run of a newly installed engine once it has run
    // the settling time since its start signal, and gives up one that has
    // not completed its start within start_timeout_ms: the backup goes
    // back in place (the reason in the status), the run is stopped when it
    // can be and counts as failed. Any thread (the monitoring thread).
    void WatchFirstRun(int start_timeout_ms);

    // Called when a new engine that has not completed its start is given
    // up while it cannot be stopped (its library is loading or InitEngineEx
    // has not returned: on the monitoring thread), or when its run has not
    // ended within the stop limit after the give-up (its StopEngineEx,
    // DoneEngineEx or unload does not return: on a thread of its own): the
    // files are rolled back already, and the handler ends the process so
    // that the next start runs the backup. None: the run is left as it is.
    void SetStuckHandler(std::function<void(const std::string&)> handler);
    // Called on the main routine's thread at each run's outcome of its
    // start: true once InitEngineEx returned true (before RunEngineEx),
    // false with the reason when the library could not be loaded, lacks an
    // entry point or InitEngineEx failed (the status then reads
    // kEngineNotStartedStatus and the reason).
    void SetStartHandler(std::function<void(bool, const std::string&)> handler);
    // The settling time after a new engine's start signal before it is
    // kept (kDefaultSettleMs), and how long a given-up engine's run may
    // take to end after its stop (kDefaultStopLimitMs).
    void SetFirstRunLimits(int settle_ms, int stop_limit_ms);

    // How many runs RunEngine has begun; tells one run from the next.
    uint64_t RunsStarted();
    // Why the last run failed ("" after a run that succeeded).
    std::string LastFailure();
    const std::string& engine_path() const { return engine_path_; }

private:
    enum class State { idle,
                       loaded,
                       initialised,
                       finishing };

    // The end of a new engine's first run, which a give-up's limit waits
    // for; shared with that limit's thread, which may outlive the runner.
    struct TrialEnd {
        std::mutex lock;
        std::condition_variable ended_cv;
        bool ended = false;
    };

    bool RunLoaded();
    // The reason when the first run was given up; `confirmed` (optional):
    // whether it settled.
    std::string EndTrial(bool* confirmed = nullptr);
    void EndIfStale();
    void SetState(State state);
    void Fail(const std::string& why);
    void NotStarted(const std::string& why);
    void Told(bool started, const std::string& why);

    ServiceContext* context_;
    std::string engine_path_;
    std::mutex lock_;
    State state_ = State::idle;
    int stops_in_flight_ = 0;
    std::condition_variable stops_done_;
    std::string last_failure_;
    uint64_t runs_started_ = 0;
    bool leftovers_removed_ = false; // main routine's thread only
    // The first run of a new engine, under lock_: when it began (0: none),
    // when it signalled its start (0: not yet), whether it settled, whether
    // it was given up and why.
    int64_t trial_since_ms_ = 0;
    int64_t trial_started_ms_ = 0;
    bool trial_confirmed_ = false;
    bool trial_given_up_ = false;
    std::string trial_failure_;
    std::shared_ptr<TrialEnd> trial_end_;
    int settle_ms_ = kDefaultSettleMs;
    int stop_limit_ms_ = kDefaultStopLimitMs;
    std::function<void(const std::string&)> stuck_;
    std::function<void(bool, const std::string&)> started_;
    // Under lock_: a library of an earlier run that the loader did not
    // unload (a later load of the path would run it again), and whether
    // the engine file was replaced since (a swap or a rollback).
    bool stays_loaded_ = false;
    bool engine_replaced_ = false;
};
