/*
 * Keeps the shared state of an engine run behind one lock and turns it into what the host sees.
 * SetStatus, SetEntryProblem and SetProgress each change one input, and PublishStatus derives a
 * single service status from all three. An update request is held until ThreadsStarted and, once
 * passed on, ends the service status texts to the host. Storage runs through InitStorage, which
 * StartStorage repeats until it succeeds and RunCrisisLoop calls again whenever the crisis flag is
 * up; Stop ends both loops through a flag and an event.
 */
#include "engine/context/engine_context.h"

#include <string>
#include <utility>

#include "engine/context/network_storage.h"
#include "settings/settings.h"
#include "platform/netshare/net_share.h"
#include "service/service_control_interface.h"
#include "viz/viz_debug.h"
#include "viz/viz_exception.h"
#include "viz/viz_singleton.h"
#include "viz/viz_thread.h"

namespace {

struct ContextGroup : VIZ_Debug_Group {
    ContextGroup() : VIZ_Debug_Group("context", true, 1, VIZ_Debug_Settings::default_flags) {}
};

VIZ_Debug_Group* context_group() { return VIZ_Singleton<ContextGroup>::instance(); }

} // namespace

EngineContext::EngineContext() = default;

EngineContext::~EngineContext()
{
    // The decode queue's workers use the context until they end.
    decode_queue_.reset();
}

EngineContext* EngineContext::instance() { return VIZ_Singleton<EngineContext>::instance(); }

void EngineContext::SetHost(ServiceControlInterfaceEx* host)
{
    VIZ_Guard g(lock_);
    host_.store(host);
    // A run starts without the problems of an earlier one, and before its
    // threads.
    entry_problems_.clear();
    progress_.clear();
    threads_started_ = false;
    update_held_ = false;
    update_passed_ = false;
}

// The text is remembered even when another one is shown in its place, because the later calls for
// problems and progress compare against it to decide whether they change what is visible.
void EngineContext::SetStatus(const VIZ_String& text)
{
    VIZ_Guard g(lock_);
    status_ = text.c_str();
    PublishStatus();
}

void EngineContext::SetEntryProblem(const VIZ_String& entry, const VIZ_String& problem)
{
    VIZ_Guard g(lock_);
    const std::string key = entry.c_str();
    if (problem.empty()) {
        // Clearing an entry that had no problem changes nothing, so nothing is published.
        if (entry_problems_.erase(key) == 0)
            return;
    } else {
        // try_emplace leaves an existing problem untouched, which lets the next test compare old
        // and new text. An entry that reports the same problem again and again is therefore
        // published once.
        auto [at, added] = entry_problems_.try_emplace(key, problem.c_str());
        if (!added && at->second == problem.c_str())
            return;
        at->second = problem.c_str();
    }
    // Problems replace the ready text alone. During a connection status the change is just stored,
    // and it shows when SetStatus next sets the ready text.
    if (status_ == kStatusReady)
        PublishStatus();
}

void EngineContext::SetProgress(const VIZ_String& text)
{
    VIZ_Guard g(lock_);
    if (progress_ == text.c_str())
        return;
    progress_ = text.c_str();
    // Progress that a problem or another status hides is stored without publishing; it appears
    // once the last problem is cleared while the status is ready.
    if (status_ == kStatusReady && entry_problems_.empty())
        PublishStatus();
}

std::string EngineContext::OverallStatus() const
{
    if (status_ != kStatusReady)
        return status_;
    if (entry_problems_.empty())
        return progress_.empty() ? status_ : progress_;
    // The map is sorted by entry, so the entry named is the first in string order, not the first
    // to fail. With problems on "b" and then "a", the text names "a" and ends in " (and 1 more)".
    const auto& [entry, problem] = *entry_problems_.begin();
    std::string text = "Data Archive Status: Error on " + entry + ": " + problem;
    if (entry_problems_.size() > 1)
        text += " (and " + std::to_string(entry_problems_.size() - 1) + " more)";
    return text;
}

// Takes no lock itself: the callers hold it from their change of state through the host call, so a
// newer text cannot be overtaken by an older one.
void EngineContext::PublishStatus()
{
    const std::string text = OverallStatus();
    // A line of its own in the debugger output.
    VIZ_OS_Debug_Output((text + "\n").c_str());
    // A problem that clears, a reconnected share or a saved setting would
    // otherwise put "Ready" over the host's "Can't install update".
    if (update_passed_)
        return;
    if (ServiceControlInterfaceEx* host = host_.load())
        host->DoSetValue("status", "service", text);
}

// Goes to the host directly, past OverallStatus, and is not silenced by a passed update, since its
// key differs from that of the service status.
void EngineContext::SetCdrStatus(const VIZ_String& text, const VIZ_String& entry)
{
    const std::string key = std::string(entry.c_str()) + ":cdr";
    VIZ_Guard g(lock_);
    VIZ_OS_Debug_Output((std::string(text.c_str()) + "\n").c_str());
    if (ServiceControlInterfaceEx* host = host_.load())
        host->DoSetValue("status", key, text.c_str());
}

void EngineContext::SetHostValue(const VIZ_String& section, const VIZ_String& key, const VIZ_String& value)
{
    if (ServiceControlInterfaceEx* host = host_.load())
        host->DoSetValue(section.c_str(), key.c_str(), value.c_str());
}

bool EngineContext::IsVerbose()
{
    ServiceControlInterfaceEx* host = host_.load();
    return host && host->DoGetFlag("verbose-mode");
}

void EngineContext::RequestUpdate(bool update)
{
    VIZ_Guard g(lock_);
    // A false request does not withdraw one that is already held.
    if (!update)
        return;
    if (!threads_started_)
        update_held_ = true;
    else
        PassUpdate();
}

void EngineContext::PassUpdate()
{
    // Without a host update_passed_ stays false, so status texts are not suppressed for an update
    // that was not passed on.
    if (ServiceControlInterfaceEx* host = host_.load()) {
        update_passed_ = true;
        host->DoSetFlag("update", true);
    }
}

void EngineContext::ThreadsStarted()
{
    // The lock makes a concurrent RequestUpdate fall on one side or the other: either its request
    // is already held and is passed on here, or it finds the threads started and passes it on
    // itself.
    VIZ_Guard g(lock_);
    threads_started_ = true;
    if (update_held_)
        PassUpdate();
    update_held_ = false;
}

void EngineContext::Stop()
{
    VIZ_Guard g(lock_);
    // The flag is set before the event is signalled, so a thread that wakes from the event finds
    // IsStopping() true. RunCrisisLoop relies on this, as it ignores the result of its wait.
    stop_ = true;
    stop_event_.signal();
}

bool EngineContext::IsStopping()
{
    VIZ_Guard g(lock_);
    return stop_;
}

VIZ_Event& EngineContext::GetStopEvent()
{
    VIZ_Guard g(lock_);
    return stop_event_;
}

VIZ_Event& EngineContext::GetRecordEvent()
{
    VIZ_Guard g(lock_);
    return record_event_;
}

void EngineContext::RecordStored()
{
    // The records stored while a signal is pending are listed by the pass
    // that follows its wait, since the flag is cleared before that pass.
    if (!records_pending_.exchange(true))
        record_event_.signal();
}

void EngineContext::WaitForRecords(int timeout_ms)
{
    record_event_.wait(timeout_ms);
    // Cleared after a timeout too. A record stored between the timeout and this line has already
    // signalled the event, so the next wait returns at once, at the cost of one extra pass.
    // Clearing after the caller's pass instead would lose the signal of a record stored during it.
    records_pending_.store(false);
}

void EngineContext::SetCrisisFlag(bool value)
{
    VIZ_Guard g(lock_);
    VIZ_Debug_Print(context_group(), 2, "CrisisFlag set %s\n", value ? "true" : "false");
    crisis_ = value;
}

bool EngineContext::IsCrisis()
{
    VIZ_Guard g(lock_);
    return crisis_;
}

bool EngineContext::IsStorageConnected()
{
    VIZ_Guard g(lock_);
    return storage_connected_;
}

// A local root skips the connection and its status texts and just clears the crisis flag. After a
// successful connection the status still reads as connecting; publishing the ready text is left to
// the caller.
bool EngineContext::InitStorage(const ViviZuruvodSettings& settings)
{
    bool result = true;
    if (IsNetworkStoragePath(settings.storage_root)) {
        SetStatus(kStatusConnecting);
        // The user name is part of the storage account and stays out of the
        // log like its password.
        if (IsVerbose())
            VIZ_Debug_Print(context_group(), 2, "[InitStorage] Root: %s, User: %s\n",
                            settings.storage_root.c_str(), settings.storage_user.empty() ? "" : "********");
        if (ConnectNetworkStorage(settings.storage_root.c_str(), settings.storage_user.c_str(),
                                  settings.storage_password.c_str())) {
            VIZ_Debug_Print(context_group(), 2, "[InitStorage] Network storage is used.\n");
            // The guard ends with this block, before SetCrisisFlag takes the lock for itself.
            VIZ_Guard g(lock_);
            storage_connected_ = true;
        } else {
            SetStatus(kStatusCantConnect);
            VIZ_Debug_Print(context_group(), 2, "[InitStorage] Can't connect network storage. will sleep some time\n");
            result = false;
        }
    }
    // Success lowers a crisis raised earlier, while failure leaves it up, which is what makes
    // RunCrisisLoop try again after its next round.
    SetCrisisFlag(!result);
    return result;
}

bool EngineContext::StartStorage(const ViviZuruvodSettings& settings)
{
    if (!IsNetworkStoragePath(settings.storage_root))
        return true;
    const int retry_ms = Waits().retry_ms;
    // A stop requested before the first attempt returns false without trying to connect.
    while (!IsStopping()) {
        if (InitStorage(settings))
            return true;
        // The result of the wait decides just the log line. After a timeout the loop tries again,
        // and after a stop its condition ends it.
        if (GetStopEvent().wait(retry_ms) == WAIT_OBJECT_0)
            VIZ_OS_Debug_Output("[StartStorage] The stop ended the wait for the network storage\n");
    }
    return false;
}

void EngineContext::DoneStorage(const ViviZuruvodSettings& /*settings*/)
{
    if (!IsStorageConnected())
        return;
    // The system keeps the share mounted; there is no connection of ours to
    // cancel.
    VIZ_Debug_Print(context_group(), 2, "[DoneStorage] +\n");
    VIZ_Debug_Print(context_group(), 2, "[DoneStorage] -\n");
}

void EngineContext::RunCrisisLoop(const ViviZuruvodSettings& settings)
{
    // The waits are copied once, so a later SetStorageWaits does not affect a loop that is already
    // running.
    const StorageWaits waits = Waits();
    VIZ_Event& stop = GetStopEvent();
    const bool network = IsNetworkStoragePath(settings.storage_root);
    for (;;) {
        // With the defaults a round is 10 waits of 1000 ms, so the storage is looked at about
        // every ten seconds, while a stop is noticed at any of the waits.
        for (int i = 0; i < waits.crisis_waits; ++i) {
            stop.wait(waits.crisis_wait_ms);
            if (IsStopping()) {
                VIZ_Debug_Print(context_group(), 2, "[RunCrisisLoop] -\n");
                DoneStorage(settings);
                return;
            }
        }
        // A share that went away while nothing was written (an unmounted
        // file system, a FUSE client that died) would otherwise only show at
        // the next failed record.
        if (network && !IsCrisis() && !platform::netshare::Connect(settings.storage_root))
            SetCrisisFlag(true);
        // The flag may come from a failed write or from the probe just above, which is skipped
        // while a crisis is already up because InitStorage connects anyway. For a local root this
        // clears the flag and leaves the status alone.
        if (IsCrisis()) {
            VIZ_Debug_Print(context_group(), 2, "CrisisFlag Hit\n");
            // Reconnected: the status no longer says "Connecting".
            if (InitStorage(settings) && network)
                SetStatus(kStatusReady);
        }
    }
}

void EngineContext::SetStorageWaits(const StorageWaits& waits)
{
    VIZ_Guard g(lock_);
    waits_ = waits;
}

StorageWaits EngineContext::Waits()
{
    VIZ_Guard g(lock_);
    return waits_;
}

// The caller borrows the queue: the plain pointer does not keep it alive once AttachDecodeQueue
// replaces it or the context is destroyed.
DecodeQueue* EngineContext::GetDecodeQueue()
{
    VIZ_Guard g(lock_);
    return decode_queue_.get();
}

void EngineContext::AttachDecodeQueue(std::shared_ptr<DecodeQueue> queue)
{
    std::shared_ptr<DecodeQueue> old;
    {
        VIZ_Guard g(lock_);
        old = std::exchange(decode_queue_, std::move(queue));
    }
    // A replaced queue ends (its workers join) outside the lock they use.
}

// A null thread leaves just the engine's stop to test. A thread that was asked to stop itself
// answers without touching the context or its lock.
bool StopRequested(VIZ_Thread* thread)
{
    return (thread && thread->stop_requested()) || EngineContext::instance()->IsStopping();
}
