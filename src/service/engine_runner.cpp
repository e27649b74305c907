#include "service/engine_runner.h"

#include <unistd.h>


#include "service/engine_update.h"
#include "service/service_context.h"
#include "viz/viz_exception.h"

namespace {

using Engine_Proc = bool (*)(ServiceControlInterfaceEx*);

} // namespace

EngineRunner::EngineRunner(ServiceContext* context, std::string engine_path)
    : context_(context),
      engine_path_(engine_path.empty() ? std::string(context->GetEnginePath())
                                       : std::move(engine_path))
{
}

void EngineRunner::SetState(State state)
{
    std::lock_guard<std::mutex> g(lock_);
    state_ = state;
}

void EngineRunner::Fail(const std::string& why)
{
    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] %s\n", why.c_str());
    std::lock_guard<std::mutex> g(lock_);
    last_failure_ = why;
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
    }
    if (context_->IsStopped()) {
        Fail("the service is stopping, no engine run");
        return false;
    }
    if (!context_->LoadEngine(engine_path_.c_str())) {
        if (::access(engine_path_.c_str(), F_OK) != 0)
            Fail("the engine library " + engine_path_ + " is missing");
        else
            Fail("the engine library " + engine_path_ +
                 " cannot be loaded (the loader's reason is on the debugger output)");
        return false;
    }
    SetState(State::loaded);

    auto init = reinterpret_cast<Engine_Proc>(context_->GetEngineProc("InitEngineEx"));
    auto done = reinterpret_cast<Engine_Proc>(context_->GetEngineProc("DoneEngineEx"));
    auto run = reinterpret_cast<Engine_Proc>(context_->GetEngineProc("RunEngineEx"));

    bool result = false;
    bool threw = false;
    std::string exception_text;
    if (!init || !done || !run) {
        Fail(std::string("the engine library exports no ") +
             (!init ? "InitEngineEx" : !run ? "RunEngineEx"
                                            : "DoneEngineEx"));
    } else if (!init(context_)) {
        Fail("InitEngineEx failed");
    } else {
        SetState(State::initialised);
        // A stop that came while the library was being loaded or initialised
        // found nothing to stop; pass it on now, before the run starts.
        if (context_->IsStopped())
            StopEngine();
        try {
            result = run(context_);
        } catch (const VIZ_Exception& e) {
            // The object belongs to the engine library: copy its text now and
            // let it be destroyed while the library is still loaded.
            threw = true;
            exception_text = e.what();
        }
        if (threw) {
            Fail("RunEngineEx raised an exception: " + exception_text);
            // Engine threads may still run and call this context: stop them
            // before the library is finished and unloaded.
            StopEngine();
        } else if (!result) {
            Fail("RunEngineEx failed");
        }
    }
    // Waits for a StopEngineEx call in flight.
    SetState(State::finishing);

    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] destroy vuro server\n");
    context_->DestroyServer();
    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] vuro server destoyed\n");
    if (done) {
        done(context_);
        VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] engine done\n");
    }
    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] free engine\n");
    context_->FreeEngine();
    VIZ_OS_Debug_Print("[ViviZuruvodMainRunEngine] engine freed\n");
    SetState(State::idle);
    context_->DoSetValue("status", "db", "");
    if (threw)
        throw VIZ_Exception("%s", exception_text.c_str());
    return result;
}

bool EngineRunner::StopEngine()
{
    std::lock_guard<std::mutex> g(lock_);
    if (state_ != State::initialised)
        return false;
    return context_->StopEngine();
}

bool EngineRunner::InstallUpdate()
{
    if (ViviZuruvodUpdate::SwapInUpdate(context_))
        VIZ_OS_Debug_Print("[InstallUpdate] %s installed\n", engine_path_.c_str());
    return true;
}
