#include "service/engine_runner.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "service/engine_update.h"
#include "service/service_context.h"
#include "viz/viz_exception.h"
#include "viz/viz_time.h"

namespace {

using EngineProc = bool (*)(ServiceControlInterfaceEx*);


} // namespace

EngineRunner::EngineRunner(ServiceContext* context, std::string engine_path)
    : context_(context),
      engine_path_(engine_path.empty() ? std::string(context->GetEnginePath())
                                       : std::move(engine_path))
{
}

void EngineRunner::SetState(State state)
{
    std::unique_lock<std::mutex> g(lock_);
    // Finishing unloads the library: no StopEngineEx may still be running.
    if (state == State::finishing)
        stops_done_.wait(g, [this] { return stops_in_flight_ == 0; });
    state_ = state;
}

void EngineRunner::NotStarted(const std::string& why)
{
    Fail(why);
    // In place of "Initializing", or of what an earlier run published.
    context_->DoSetValue("status", "service", std::string(kEngineNotStartedStatus) + why);
    Told(false, why);
}

void EngineRunner::Told(bool started, const std::string& why)
{
    std::function<void(bool, const std::string&)> told;
    {
        std::lock_guard<std::mutex> g(lock_);
        told = started_;
    }
    if (told)
        told(started, why);
}

void EngineRunner::SetStartHandler(std::function<void(bool, const std::string&)> handler)
{
    std::lock_guard<std::mutex> g(lock_);
    started_ = std::move(handler);
}

void EngineRunner::Fail(const std::string& why)
{
    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] %s\n", why.c_str());
    std::lock_guard<std::mutex> g(lock_);
    last_failure_ = why;
}

uint64_t EngineRunner::RunsStarted()
{
    std::lock_guard<std::mutex> g(lock_);
    return runs_started_;
}

std::string EngineRunner::LastFailure()
{
    std::lock_guard<std::mutex> g(lock_);
    return last_failure_;
}

bool EngineRunner::RunEngine()
{
    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine]\n");
    {
        std::lock_guard<std::mutex> g(lock_);
        last_failure_.clear();
        ++runs_started_;
    }
    if (context_->IsStopped()) {
        Fail("the service is stopping, no engine run");
        return false;
    }
    if (!leftovers_removed_) {
        leftovers_removed_ = true;
        ViviZuruvodUpdate::RemoveLeftovers(engine_path_);
    }
    EndIfStale();
    const FirstRun first = ViviZuruvodUpdate::BeginEngineRun(engine_path_);
    if (!first.rolled_back.empty()) {
        VIZ_OS_Debug_Print("[InstallUpdate] %s\n", first.rolled_back.c_str());
        context_->DoSetValue("status", "service", kCantInstallStatus);
        context_->DoSetValue("status", "update", first.rolled_back);
        {
            std::lock_guard<std::mutex> g(lock_);
            engine_replaced_ = true;
        }
        EndIfStale();
    }
    // A process that finished a rollback is gone with what it said; what
    // this process already said (the rollback, a later refusal) stands.
    if (!first.earlier_rollback.empty() && context_->GetValue("status", "update").empty())
        context_->DoSetValue("status", "update", first.earlier_rollback);
    // The engine's own signal, never a status text, tells that it started.
    context_->DoSetFlag(kEngineStartedFlag, false);
    // The first run of a new engine is confirmed once it has run for the
    // settling time after its start signal; until then a crash, a hang in
    // its start or an end of the run (a stop included) sends the next start
    // back to its first run, or to the backup.
    if (first.trial) {
        {
            std::lock_guard<std::mutex> g(lock_);
            trial_since_ms_ = VIZ_OS::monotonic_ms();
            trial_started_ms_ = 0;
            trial_confirmed_ = false;
            trial_given_up_ = false;
            trial_failure_.clear();
            trial_end_ = std::make_shared<TrialEnd>();
        }
        context_->SetStartListener([this] {
            int settle_ms = 0;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (trial_since_ms_ == 0 || trial_started_ms_ != 0)
                    return;
                trial_started_ms_ = std::max<int64_t>(VIZ_OS::monotonic_ms(), 1);
                settle_ms = settle_ms_;
            }
            VIZ_OS_Debug_Print("[ViviZuruvodUpdate] the new engine %s completed its start; it is kept once it has "
                               "run %d ms since\n",
                               engine_path_.c_str(), settle_ms);
        });
    }
    bool result = false;
    try {
        result = RunLoaded();
    } catch (...) {
        EndTrial();
        throw;
    }
    if (first.trial) {
        bool confirmed = false;
        const std::string given_up = EndTrial(&confirmed);
        if (!given_up.empty()) {
            // Not a run that ended well: the next one, with the backup,
            // follows after the usual pause.
            Fail(given_up);
            return false;
        }
        if (!confirmed)
            VIZ_OS_Debug_Print("[InstallUpdate] the first run of the new engine %s ended before it was confirmed; "
                               "the next run begins it again\n",
                               engine_path_.c_str());
    }
    return result;
}

std::string EngineRunner::EndTrial(bool* confirmed)
{
    context_->SetStartListener(nullptr);
    ViviZuruvodUpdate::EndEngineRun();
    std::shared_ptr<TrialEnd> end;
    std::string why;
    {
        std::lock_guard<std::mutex> g(lock_);
        trial_since_ms_ = 0;
        if (confirmed)
            *confirmed = trial_confirmed_;
        end.swap(trial_end_);
        if (trial_given_up_)
            why = trial_failure_.empty() ? "the new engine's first run was given up" : trial_failure_;
    }
    if (end) {
        std::lock_guard<std::mutex> g(end->lock);
        end->ended = true;
        end->ended_cv.notify_all();
    }
    return why;
}

void EngineRunner::SetFirstRunLimits(int settle_ms, int stop_limit_ms)
{
    std::lock_guard<std::mutex> g(lock_);
    settle_ms_ = std::max(settle_ms, 0);
    stop_limit_ms_ = std::max(stop_limit_ms, 1);
}

void EngineRunner::SetStuckHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard<std::mutex> g(lock_);
    stuck_ = std::move(handler);
}

void EngineRunner::EndIfStale()
{
    std::lock_guard<std::mutex> g(lock_);
    if (stays_loaded_ && engine_replaced_)
        throw VIZ_Exception("the engine library %s of an earlier run stays loaded (the loader cannot unload it), so "
                            "the engine now in its place would not run: the process ends, and its next start runs it",
                            engine_path_.c_str());
}

void EngineRunner::WatchFirstRun(int start_timeout_ms)
{
    const int64_t now = VIZ_OS::monotonic_ms();
    bool settled = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (trial_since_ms_ == 0 || trial_confirmed_ || trial_given_up_)
            return;
        if (trial_started_ms_ != 0) {
            if (now - trial_started_ms_ < settle_ms_)
                return;
            trial_confirmed_ = settled = true;
        } else if (now - trial_since_ms_ < start_timeout_ms) {
            return;
        } else {
            trial_given_up_ = true;
        }
    }
    if (settled) {
        ViviZuruvodUpdate::ConfirmEngineStart(engine_path_);
        return;
    }
    const std::string why = ViviZuruvodUpdate::GiveUpFirstRun(
        engine_path_, "did not complete its start within " + std::to_string(start_timeout_ms) + " ms");
    std::function<void(const std::string&)> stuck;
    std::shared_ptr<TrialEnd> end;
    int limit_ms = 0;
    bool loading = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Empty: the note was gone, the engine confirmed meanwhile.
        trial_given_up_ = !why.empty();
        trial_failure_ = why;
        engine_replaced_ = engine_replaced_ || !why.empty();
        stuck = stuck_;
        loading = state_ == State::loaded;
        end = trial_end_;
        limit_ms = stop_limit_ms_;
    }
    if (why.empty())
        return;
    VIZ_OS_Debug_Print("[InstallUpdate] %s\n", why.c_str());
    context_->DoSetValue("status", "service", kCantInstallStatus);
    context_->DoSetValue("status", "update", why);
    if (stuck) {
        // An engine still loading or in InitEngineEx cannot be stopped: its
        // files are rolled back already, and a new start runs the backup.
        if (loading)
            stuck(why + "; the new engine cannot be stopped in its start, so the process ends and its next start "
                        "runs the previous engine");
        // One whose stop, DoneEngineEx or unload does not return within the
        // limit of a stop is ended the same way: nothing else would run the
        // backup.
        if (end)
            std::thread([end, stuck, limit_ms, why] {
                std::unique_lock<std::mutex> g(end->lock);
                if (end->ended_cv.wait_for(g, std::chrono::milliseconds(limit_ms), [&end] { return end->ended; }))
                    return;
                g.unlock();
                stuck(why + "; the new engine did not end within " + std::to_string(limit_ms) +
                      " ms of its stop, so the process ends and its next start runs the previous engine");
            }).detach();
    }
    StopEngine();
}

bool EngineRunner::RunLoaded()
{
    // Loaded from here on: a library's constructors run in the load.
    SetState(State::loaded);
    std::string load_error;
    if (!context_->LoadEngine(engine_path_.c_str(), &load_error)) {
        SetState(State::idle);
        if (::access(engine_path_.c_str(), F_OK) != 0)
            NotStarted("the engine library " + engine_path_ + " is missing");
        else
            NotStarted("the engine library cannot be loaded: " + load_error);
        return false;
    }

    auto init = reinterpret_cast<EngineProc>(context_->GetEngineProc("InitEngineEx"));
    auto done = reinterpret_cast<EngineProc>(context_->GetEngineProc("DoneEngineEx"));
    auto run = reinterpret_cast<EngineProc>(context_->GetEngineProc("RunEngineEx"));

    bool result = false;
    // Text of a VIZ_Exception that escaped an entry point; the object itself
    // belongs to the engine library and is destroyed while it is loaded.
    std::optional<std::string> thrown;
    if (!init || !done || !run) {
        NotStarted("the engine library " + engine_path_ + " exports no " +
                   (!init ? "InitEngineEx" : !run ? "RunEngineEx"
                                                  : "DoneEngineEx"));
    } else {
        bool initialised = false;
        try {
            initialised = init(context_);
        } catch (const VIZ_Exception& e) {
            thrown = e.what();
        }
        if (thrown) {
            NotStarted("the engine's InitEngineEx raised an exception: " + *thrown);
            // Init may have started engine threads before it threw: stop
            // them as after a run, before the library is finished.
            SetState(State::initialised);
            StopEngine();
        } else if (!initialised) {
            NotStarted("the engine's InitEngineEx failed");
        } else {
            SetState(State::initialised);
            Told(true, std::string());
            // A stop that came while the library was being loaded or
            // initialised found nothing to stop; pass it on now, before the
            // run starts.
            if (context_->IsStopped())
                StopEngine();
            try {
                result = run(context_);
            } catch (const VIZ_Exception& e) {
                thrown = e.what();
            }
            if (thrown) {
                Fail("RunEngineEx raised an exception: " + *thrown);
                // Engine threads may still run and call this context: stop
                // them before the library is finished and unloaded.
                StopEngine();
            } else if (!result) {
                Fail("RunEngineEx failed");
            }
        }
    }
    // Waits for a StopEngineEx call in flight.
    SetState(State::finishing);

    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] destroy vuro server\n");
    context_->DestroyServer();
    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] vuro server destoyed\n");
    if (done) {
        try {
            done(context_);
        } catch (const VIZ_Exception& e) {
            Fail(std::string("DoneEngineEx raised an exception: ") + e.what());
            if (!thrown)
                thrown = e.what();
            result = false;
        }
        VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] engine done\n");
    }
    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] free engine\n");
    context_->FreeEngine();
    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] engine freed\n");
    if (void* still = ::dlopen(engine_path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        ::dlclose(still);
        VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] %s stays loaded after its run\n", engine_path_.c_str());
        std::lock_guard<std::mutex> g(lock_);
        stays_loaded_ = true;
    }
    SetState(State::idle);
    context_->DoSetValue("status", "db", "");
    if (thrown)
        throw VIZ_Exception("%s", thrown->c_str());
    return result;
}

bool EngineRunner::StopEngine()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state_ != State::initialised)
            return false;
        ++stops_in_flight_;
    }
    // Called without the lock: a StopEngineEx that waits for the main
    // routine (which takes the lock to change the state) cannot deadlock,
    // and the library stays loaded because finishing waits for the count.
    const bool called = context_->StopEngine();
    {
        std::lock_guard<std::mutex> g(lock_);
        --stops_in_flight_;
    }
    stops_done_.notify_all();
    return called;
}

bool EngineRunner::InstallUpdate()
{
    std::string why;
    if (ViviZuruvodUpdate::SwapInUpdate(context_, &why)) {
        VIZ_OS_Debug_Print("[InstallUpdate] %s installed\n", engine_path_.c_str());
        context_->DoSetValue("status", "update", "");
        {
            std::lock_guard<std::mutex> g(lock_);
            engine_replaced_ = true;
        }
        return true;
    }
    VIZ_OS_Debug_Print("[InstallUpdate] the update was not installed: %s\n", why.c_str());
    context_->DoSetValue("status", "service", kCantInstallStatus);
    context_->DoSetValue("status", "update", "the update was not installed: " + why);
    return false;
}
