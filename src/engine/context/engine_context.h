// EngineContext: the run state that every thread of an engine run shares,
// and the engine's only road to the service host (the host callback
// interface that Sorvald hands to the engine's entry points).
//
// It holds the host pointer, the stop state (a flag that is never cleared
// and a manual-reset stop event that stays signalled), the auto-reset record
// event with which archiving threads wake the encoding thread, the crisis
// flag with which a failed storage write asks for the network storage to be
// connected again, the storage-connected flag (never cleared) and the decode
// queue of the run. The network-storage operations (InitStorage,
// StartStorage, DoneStorage, RunCrisisLoop) live here too.
//
// Ownership: one process-wide instance (VIZ_Singleton), created on first use
// by instance() and destroyed when the engine's runtime stops; the decode
// queue goes first, then the events, then the lock. The host is not owned.
//
// Threads: any thread may call anything. SetStatus holds the context's lock
// across the host call, so status texts reach the host one at a time and in
// order. SetHostValue and IsVerbose call the host without the lock (the
// host's value store takes concurrent calls). The events are handed out and
// then waited on and signalled without the lock. InitStorage, StartStorage,
// DoneStorage and RunCrisisLoop run on the engine thread only.
//
// Failure: nothing here throws except the runtime's allocation and event
// creation failures. Storage failures are retried, shown as status texts
// and never fatal. The storage account (user and password) is never logged.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "viz/viz_critical_section.h"
#include "viz/viz_event.h"
#include "viz/viz_string.h"

class DecodeQueue;
class ServiceControlInterfaceEx;
class ViviZuruvodSettings;

// The waits of the storage connection and the crisis loop. The defaults are
// the engine's; only tests shorten them (EngineContext::SetStorageWaits).
struct StorageWaits {
    int retry_ms = 10000;      // between failed connections at the run's start
    int crisis_wait_ms = 1000; // one wait of a crisis-loop round
    int crisis_waits = 10;     // waits per round
};

// Status texts of the storage connection and of a working engine.
inline constexpr const char kStatusReady[] = "Data Archive Status: Ready";
inline constexpr const char kStatusConnecting[] = "Data Archive Status: Connecting to network storage...";
inline constexpr const char kStatusCantConnect[] = "Data Archive Status: Can't connect to the network storage.";

class VIZ_Thread;

// Whether thread (none: no thread of the runtime) was asked to stop or the
// engine is stopping: the one test of every loop that a stop must end.
bool StopRequested(VIZ_Thread* thread);

class EngineContext {
public:
    EngineContext();
    ~EngineContext();
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    static EngineContext* instance();

    // Also forgets the entries' problems, the progress and a held or passed
    // update: a run starts without them, and before its threads.
    void SetHost(ServiceControlInterfaceEx* host);

    // The text to the debugger output, then (with a host) as the host value
    // "status"."service". The engine's status has this one owner: once the
    // run has started, no other part of the engine writes
    // "status"."service" (before, the run writes "Can't load setting." to
    // the host itself). While an archive entry
    // has a problem (below), the text "Ready" is published as the first
    // entry's problem instead, and while work is in progress (SetProgress)
    // as that work's text. Once
    // the host has been asked for an update, the service status is the
    // host's report of it for the rest of the run: the text goes to the
    // debugger output only.
    void SetStatus(const VIZ_String& text);
    // An archive entry (its address) that cannot archive, or an archive
    // root whose records cannot be filed: the overall status does not read
    // "Ready" but "Data Archive Status: Error on <entry>: <problem>" (with
    // the count of further entries) until every such entry has had its
    // problem cleared with an empty text.
    void SetEntryProblem(const VIZ_String& entry, const VIZ_String& problem);
    // Work that stands in for "Ready" while no entry has a problem (the
    // index rebuild: "Reindexing directory <folder>"); an empty text ends
    // it. A problem is never hidden by it.
    void SetProgress(const VIZ_String& text);
    // A replication thread's status: the text to the debugger output, then
    // (with a host) as the host value "status"."<entry>:cdr", under the lock.
    void SetCdrStatus(const VIZ_String& text, const VIZ_String& entry);
    // With a host: the value to the host; without one: nothing.
    void SetHostValue(const VIZ_String& section, const VIZ_String& key, const VIZ_String& value);
    // The host flag "verbose-mode"; false without a host.
    bool IsVerbose();
    // With true and a host: sets the host flag "update", so that the host
    // runs a newer engine after this run. Asked before the run has started
    // its threads, the flag waits for ThreadsStarted: the host reports how
    // its download went as the service status, which nothing of the run
    // overwrites from then on (SetStatus).
    void RequestUpdate(bool update);
    // The run has started its threads and published "Ready": an update
    // asked for before is passed on to the host now.
    void ThreadsStarted();

    // Sets the stop flag and signals the stop event; a repeat changes nothing.
    void Stop();
    bool IsStopping();
    VIZ_Event& GetStopEvent();
    VIZ_Event& GetRecordEvent();
    // A record was stored: the record event is signalled, once for all the
    // records stored before the encoding thread next waits for it.
    void RecordStored();
    // The encoding thread: waits up to timeout_ms for the record event;
    // records stored from here on signal it again.
    void WaitForRecords(int timeout_ms);

    // Logs "CrisisFlag set true|false" (group "context", level 2) and stores it.
    void SetCrisisFlag(bool value);
    bool IsCrisis();
    bool IsStorageConnected();

    // Connects the storage when its root is a network path; true when the
    // root needs no connection or the connection succeeded. Publishes the
    // connection's status texts and sets the crisis flag to the opposite of
    // the result.
    bool InitStorage(const ViviZuruvodSettings& settings);
    // At the start of a run: with a network root, InitStorage until it
    // succeeds, waiting retry_ms on the stop event between attempts (a stop
    // that ends such a wait is logged). False when a stop was requested
    // first.
    bool StartStorage(const ViviZuruvodSettings& settings);
    // With the storage connected: the disconnection (nothing to undo on
    // this system beyond its log lines). The flag stays set.
    void DoneStorage(const ViviZuruvodSettings& settings);
    // The engine thread's loop while the engine runs: rounds of crisis_waits
    // waits on the stop event, each ending at once on a stop; after each
    // round, a crisis reconnects the storage. A network root that went
    // missing or unwritable raises the crisis itself. Returns after a stop,
    // with the storage disconnected.
    void RunCrisisLoop(const ViviZuruvodSettings& settings);

    // Test hook: shorter waits. The engine itself never calls it.
    void SetStorageWaits(const StorageWaits& waits);

    // The decode queue of the run; null until one is attached. The context
    // owns it from then on and destroys it before anything else of its own.
    DecodeQueue* GetDecodeQueue();
    void AttachDecodeQueue(std::shared_ptr<DecodeQueue> queue);

private:
    StorageWaits Waits();
    // The overall status: the last SetStatus text, or the problem or the
    // progress that stands in for "Ready"; under the lock.
    std::string OverallStatus() const;
    void PublishStatus();
    // Sets the host flag "update" (with a host); under the lock.
    void PassUpdate();

    VIZ_Critical_Section lock_;
    bool stop_ = false;
    bool threads_started_ = false; // ThreadsStarted was called
    bool update_held_ = false;     // an update asked for before that
    bool update_passed_ = false;   // the host has the flag: its status
    // Written under the lock, read without it by SetHostValue and IsVerbose.
    std::atomic<ServiceControlInterfaceEx*> host_{nullptr};
    VIZ_Event stop_event_{true};
    VIZ_Event record_event_{false};
    // A signal of record_event_ by RecordStored has not been waited for.
    std::atomic<bool> records_pending_{false};
    bool storage_connected_ = false;
    bool crisis_ = false;
    StorageWaits waits_;
    std::string status_;
    std::map<std::string, std::string> entry_problems_;
    std::string progress_;
    // Last member: destroyed first.
    std::shared_ptr<DecodeQueue> decode_queue_;
};
