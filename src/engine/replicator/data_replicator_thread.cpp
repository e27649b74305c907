/*
 * Runs the replication of one CDR entry in a thread of its own. The factory copies the entry and
 * the current account word into a new thread object, whose loop makes a pass through a
 * TableReplicator, waits and repeats until a stop is requested. Status texts travel through a
 * masking sink before they reach the engine context. The account word is shared between threads
 * and guarded by a mutex.
 */
#include "engine/replicator/data_replicator_thread.h"

#include <mutex>
#include <string>

#include "engine/context/engine_context.h"
#include "settings/settings.h"
#include "engine/odbc/db_exception.h"
#include "engine/odbc/odbc_log.h"
#include "engine/replicator/table_replicator.h"

namespace {

std::mutex account_lock;
std::string account_word = kDefaultCdrDbAccount;

VIZ_String CurrentAccount()
{
    std::lock_guard<std::mutex> g(account_lock);
    return VIZ_String(account_word.c_str());
}

struct EngineStatus : CdrStatusSink {
    void SetCdrStatus(const VIZ_String& text, const VIZ_String& entry) override
    {
        EngineContext::instance()->SetCdrStatus(text, entry);
    }
};

// Threads keep referring to this object for their status texts, so it has static lifetime.
EngineStatus engine_status;

} // namespace

// Affects only threads created afterwards; a running one keeps the copy it was given.
void SetCdrDbAccount(const VIZ_String& account)
{
    std::lock_guard<std::mutex> g(account_lock);
    account_word = account.c_str();
}

std::unique_ptr<VIZ_Thread> NewDataReplicatorThread(const CdrParams& entry)
{
    return std::make_unique<DataReplicatorThread>(entry, engine_status, CurrentAccount());
}

void DataReplicatorThread::MaskingSink::SetCdrStatus(const VIZ_String& text, const VIZ_String& entry)
{
    out.SetCdrStatus(MaskAccount(text, account), entry);
}

DataReplicatorThread::DataReplicatorThread(const CdrParams& entry, CdrStatusSink& status, const VIZ_String& account,
                                           const ReplicationWaits& waits)
    : VIZ_Thread("replicator"), m_qvCdrUrl(entry.qv_cdr_url.c_str()), m_qvCdrSource(entry.qv_cdr_source.c_str()),
      m_qvCdrUsername(entry.qv_cdr_username.c_str()), m_qvCdrPassword(entry.qv_cdr_password.c_str()),
      m_extcdrSource(entry.extcdr_source.c_str()), m_extcdrName(entry.extcdr_name.c_str()),
      m_extcdrPassword(entry.extcdr_password.c_str()), m_account(account), m_waits(waits), m_sink(status, m_account)
{
}

DataReplicatorThread::~DataReplicatorThread()
{
    // execute works on this object's members: it ends before they go.
    if (state() != ts_waiting)
        stop_and_wait();
}

// Each pass gets a new TableReplicator, so nothing held in it carries over. Account and pause must
// be set before Synchronize, which does the work.
void DataReplicatorThread::Pass(CdrStatusSink& sink)
{
    TableReplicator pass(sink, m_qvCdrUrl.c_str(), this);
    pass.SetAccount(m_account.c_str());
    pass.SetVersionPause(m_waits.version_pause_ms);
    pass.Synchronize(m_qvCdrSource.c_str(), m_qvCdrUsername.c_str(), m_qvCdrPassword.c_str(), m_extcdrSource.c_str(),
                     m_extcdrName.c_str(), m_extcdrPassword.c_str());
}

// An exception ends only its pass: it becomes a status, and the next try follows after failure_ms
// instead of pass_ms.
void DataReplicatorThread::execute()
{
    while (!stop_requested()) {
        int wait_ms = m_waits.pass_ms;
        // Without a source user or a target name there is nothing to connect to, so the thread
        // just idles.
        if (!m_qvCdrUsername.empty() && !m_extcdrName.empty()) {
            try {
                Pass(m_sink);
            } catch (const DB_Exception& e) {
                m_sink.SetCdrStatus(VIZ_String("Error in DB replication: ") + e.what(), m_qvCdrUrl);
                wait_ms = m_waits.failure_ms;
            } catch (...) {
                m_sink.SetCdrStatus("Data Archive Status: Unknown Data Archiving Service error.", m_qvCdrUrl);
                VIZ_Debug_Print(replicator_group(), 0, "DataReplicatorThread: got uncaught exception\n");
                wait_ms = m_waits.failure_ms;
            }
        }
        // Waiting on the stop event rather than sleeping lets a stop request end the pause early.
        stop_event().wait(wait_ms);
    }
}
