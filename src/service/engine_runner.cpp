#include "service/engine_runner.h"

#include <dlfcn.h>
#include <unistd.h>

#include <optional>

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
    // The first run of a new engine is proven by a status of a started
    // engine (Ready, or a problem with what it archives to) or by a run
    // that returns normally; until then a crash or a hang in its start
    // sends the next start back to the backup.
    if (first.trial) {
        {
            std::lock_guard<std::mutex> g(lock_);
            trial_since_ms_ = VIZ_OS::monotonic_ms();
            trial_ready_ = false;
            trial_given_up_ = false;
            trial_failure_.clear();
        }
        context_->SetReadyListener([this] {
            {
                std::lock_guard<std::mutex> g(lock_);
                trial_ready_ = true;
            }
            ViviZuruvodUpdate::ConfirmEngineStart(engine_path_);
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
        const std::string given_up = EndTrial();
        if (!given_up.empty()) {
            // Not a run that ended well: the next one, with the backup,
            // follows after the usual pause.
            Fail(given_up);
            return false;
        }
        if (result)
            ViviZuruvodUpdate::ConfirmEngineStart(engine_path_);
    }
    return result;
}

std::string EngineRunner::EndTrial()
{
    context_->SetReadyListener(nullptr);
    ViviZuruvodUpdate::EndEngineRun();
    std::lock_guard<std::mutex> g(lock_);
    trial_since_ms_ = 0;
    if (!trial_given_up_)
        return std::string();
    return trial_failure_.empty() ? "the new engine's first run was given up" : trial_failure_;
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
    {
        std::lock_guard<std::mutex> g(lock_);
        if (trial_since_ms_ == 0 || trial_ready_ || trial_given_up_ ||
            VIZ_OS::monotonic_ms() - trial_since_ms_ < start_timeout_ms)
            return;
        trial_given_up_ = true;
    }
    const std::string why = ViviZuruvodUpdate::GiveUpFirstRun(
        engine_path_, "did not complete its start within " + std::to_string(start_timeout_ms) + " ms");
    std::function<void(const std::string&)> stuck;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Empty: the note was gone, the engine confirmed meanwhile.
        trial_given_up_ = !why.empty();
        trial_failure_ = why;
        engine_replaced_ = engine_replaced_ || !why.empty();
        if (state_ == State::loaded)
            stuck = stuck_;
    }
    if (why.empty())
        return;
    VIZ_OS_Debug_Print("[InstallUpdate] %s\n", why.c_str());
    context_->DoSetValue("status", "service", kCantInstallStatus);
    context_->DoSetValue("status", "update", why);
    // An engine still loading or in InitEngineEx cannot be stopped: its
    // files are rolled back already, and a new start runs the backup.
    if (stuck)
        stuck(why + "; the new engine cannot be stopped in its start, so the process ends and its next start runs "
                    "the previous engine");
    StopEngine();
}

bool EngineRunner::RunLoaded()
{
    // Loaded from here on: a library's constructors run in the load.
    SetState(State::loaded);
    if (!context_->LoadEngine(engine_path_.c_str())) {
        SetState(State::idle);
        if (::access(engine_path_.c_str(), F_OK) != 0)
            Fail("the engine library " + engine_path_ + " is missing");
        else
            Fail("the engine library " + engine_path_ +
                 " cannot be loaded (the loader's reason is on the debugger output)");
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
        Fail(std::string("the engine library exports no ") +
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
            Fail("InitEngineEx raised an exception: " + *thrown);
            // Init may have started engine threads before it threw: stop
            // them as after a run, before the library is finished.
            SetState(State::initialised);
            StopEngine();
        } else if (!initialised) {
            Fail("InitEngineEx failed");
        } else {
            SetState(State::initialised);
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
