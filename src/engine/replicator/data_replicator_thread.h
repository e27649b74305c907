// DataReplicatorThread: the replication thread of one CDR entry. It runs a
// pass (TableReplicator::Synchronize) and then waits ten minutes, or one
// minute after a failure that escaped the pass, until a stop is requested.
// A stop request ends every wait at once, and the pass at its next check.
//
// An entry without qv_cdr_username or extcdr_name never connects anywhere
// and publishes nothing; its thread only waits.
//
// Status texts go to the entry's status ("status", "<qv_cdr_url>:cdr")
// through a CdrStatusSink: in the engine, EngineContext::SetCdrStatus.
// Every text is published with the account word masked, because the
// drivers' messages name the CDR database's user, which is also its
// password.
//
// Ownership: the thread pool owns the thread; the sink must outlive it.
// Destroying a started thread stops it and waits for it first.
// Threads: execute runs on the thread itself; the sink is called from it.
// Failure: nothing escapes execute.
#pragma once

#include <memory>

#include "engine/replicator/cdr_status.h"
#include "viz/viz_string.h"
#include "viz/viz_thread.h"

class CdrParams;

// The waits of a replication thread. The defaults are the engine's; only
// tests shorten them.
struct ReplicationWaits {
    int pass_ms = 600000;          // after every pass that returned
    int failure_ms = 60000;        // after a failure that escaped the pass
    int version_pause_ms = 100000; // inside a pass, before the creation times are compared
};

class DataReplicatorThread : public VIZ_Thread {
public:
    // status: where the texts go; account: the CDR databases' account word.
    DataReplicatorThread(const CdrParams& entry, CdrStatusSink& status, const VIZ_String& account,
                         const ReplicationWaits& waits = ReplicationWaits());
    ~DataReplicatorThread() override;

    void execute() override;

protected:
    // One pass of the entry, on sink.
    virtual void Pass(CdrStatusSink& sink);

private:
    struct MaskingSink : CdrStatusSink {
        MaskingSink(CdrStatusSink& out, const VIZ_String& account) : out(out), account(account) {}
        void SetCdrStatus(const VIZ_String& text, const VIZ_String& entry) override;
        CdrStatusSink& out;
        const VIZ_String& account;
    };

    // The entry's seven texts, in the settings' order of the entry.
    VIZ_String m_qvCdrUrl;
    VIZ_String m_qvCdrSource;
    VIZ_String m_qvCdrUsername;
    VIZ_String m_qvCdrPassword; // not used
    VIZ_String m_extcdrSource;
    VIZ_String m_extcdrName;
    VIZ_String m_extcdrPassword;
    VIZ_String m_account;
    ReplicationWaits m_waits;
    MaskingSink m_sink;
};

// The account word of the CDR databases for the threads made from now on
// (the setting cdr_db_account; "rozaz" until the engine sets it).
void SetCdrDbAccount(const VIZ_String& account);

// A replication thread for the engine's thread pool, publishing through the
// engine context; created suspended.
std::unique_ptr<VIZ_Thread> NewDataReplicatorThread(const CdrParams& entry);
