/*
 * Archives the records of one QV system. execute repeats Pass until a stop: Pass resolves the
 * host, takes the claims on the system, connects, logs in and then downloads in a loop. Running
 * out of records is handled inside that loop; other exceptions leave Pass, and execute turns them
 * into a status, a log line and a pause before the next pass. An incompatible version or an
 * unknown exception ends the thread instead. Claims stay held from one pass to the next and are
 * given back when execute ends.
 */
#include "engine/archiving/diruzidhiving_thread.h"

#include <atomic>
#include <mutex>

#include "engine/archiving/qv_system_claim.h"
#include "engine/archiving/qv_system_lock.h"
#include "engine/storage/storage_log.h"
#include "engine/context/engine_context.h"
#include "settings/settings.h"
#include "viz/viz_event.h"
#include "vuro/apps/app_connection_table.h"
#include "vuro/resolve_host_address.h"
#include "vuro/vuro_error.h"

namespace {

std::mutex g_waits_mutex;
ArchivingWaits g_waits;

// Each thread copies the waits in its constructor, so SetWaits reaches only threads created
// afterwards.
ArchivingWaits current_waits()
{
    std::lock_guard<std::mutex> g(g_waits_mutex);
    return g_waits;
}

} // namespace

void DiruZidhivingThread::SetWaits(const ArchivingWaits& waits)
{
    std::lock_guard<std::mutex> g(g_waits_mutex);
    g_waits = waits;
}

// last_count_report_ starts one second back, so with a count_report_s of 0 even a record stored
// within the first second is logged (1 > 0).
DiruZidhivingThread::DiruZidhivingThread(const VIZ_String& address, const VIZ_String& account, int32_t data_type,
                                         const StoragePath& archive_root, bool is_master, IndexPlace index)
    : VIZ_Thread("archiving"), address_(address), account_(account), archive_root_(archive_root), data_type_(data_type),
      is_master_(is_master), waits_(current_waits()), last_count_report_(::time(nullptr) - 1), index_(std::move(index))
{
    status_key_ = address_;
    status_key_ += ":da";
}

// Destroys the client before any other member, whatever their order of declaration.
DiruZidhivingThread::~DiruZidhivingThread() { client_.reset(); }

std::unique_ptr<DiruZidhivingThread> DiruZidhivingThread::ForEntry(const ViviZuruvodParams& entry, bool is_master,
                                                                   const IndexPlace& index)
{
    return std::make_unique<DiruZidhivingThread>(entry.qv_url.c_str(), entry.qv_password.c_str(), kArchivedDataType,
                                                 StoragePath(entry.storage_root.c_str(), entry.storage_path.c_str(), ""),
                                                 is_master, index);
}

void DiruZidhivingThread::SetStatus(const VIZ_String& text)
{
    // The context is told while lock_ is held, so status_ and the published value change in the
    // same order.
    VIZ_Guard g(lock_);
    status_ = text;
    EngineContext::instance()->SetHostValue("status", status_key_, text);
}

VIZ_String DiruZidhivingThread::GetStatus()
{
    VIZ_Guard g(lock_);
    return status_;
}

void DiruZidhivingThread::IncrementStored()
{
    VIZ_Guard g(lock_);
    ++stored_;
}

int32_t DiruZidhivingThread::GetStored()
{
    VIZ_Guard g(lock_);
    return stored_;
}

// waiting belongs to execute and so outlives a pass: a reconnect in the middle of a quiet spell
// doesn't log "No records to retrieve" again.
void DiruZidhivingThread::Pass(bool& waiting)
{
    t_ip_address address;
    if (!resolve_host_address(address_.c_str(), &address))
        throw VIZ_Exception("Unresolved hostname '%s'", address_.c_str());
    // HoldSystem has already paused when it refuses, so returning at once doesn't make execute
    // spin.
    if (!HoldSystem(address))
        return;
    client_ = std::make_unique<ViviZuruvodClient>(address, data_type_, archive_root_);
    SetStatus("Connecting to QV...");
    client_->Connect();
    client_->Login(account_);
    SetStatus("Connected to QV.");

    VIZ_String text;
    while (!stop_requested()) {
        // Another archiver took the system over (this one lost its index
        // for too long): it downloads from here on.
        if (!HoldsSystem()) {
            // The next pass meets the refusal again in HoldSystem, which reports the holder and
            // waits.
            client_.reset();
            return;
        }
        // Taken before the download, so the interval is measured to its start. With count_report_s
        // at 60 and the last report at 100, a download begun at 160 logs nothing and one begun at
        // 161 does.
        const time_t now = ::time(nullptr);
        text.format("Downloading... [%d].", int(GetStored()));
        SetStatus(text);
        try {
            client_->DownloadData();
            ClearProblem();
            IncrementStored();
            EngineContext::instance()->RecordStored();
            if (now - last_count_report_ > waits_.count_report_s) {
                VIZ_Debug_Print(diruzid_group(), 2, "Stored %d records\n", int(GetStored()));
                last_count_report_ = now;
            }
            waiting = false;
        } catch (const IDCNoData&) {
            // An empty queue also shows that the entry works again, so the problem is withdrawn
            // here as well as after a stored record.
            ClearProblem();
            text.format("Waiting... [%d].", int(GetStored()));
            SetStatus(text);
            if (!waiting) {
                VIZ_Debug_Print(diruzid_group(), 2, "Stored %d records\n", int(GetStored()));
                VIZ_Debug_Print(diruzid_group(), 2, "No records to retrieve, will retry every %d msecs\n",
                                waits_.no_record_ms);
            }
            waiting = true;
            VIZ_WaitFor(stop_event(), waits_.no_record_ms);
            // Idle time doesn't count towards the report interval, or the first record after a
            // long quiet spell would bring a count line at once.
            last_count_report_ = ::time(nullptr);
        }
    }
}

bool DiruZidhivingThread::HoldSystem(const t_ip_address& address)
{
    // The claims are built on the first call and reused by later passes. The root's lock comes
    // first, then one for the index: an SQLite file is preferred to an ODBC source, and with
    // neither the root's lock stands alone.
    if (claims_.empty()) {
        const std::string root = archive_root_.full_path().c_str();
        claims_.push_back(QvSystemLock::ForRoot(root, address));
        if (!index_.sqlite_file.empty())
            claims_.push_back(QvSystemLock::ForIndex(index_.sqlite_file, root, address));
        else if (!index_.odbc_source.empty())
            claims_.push_back(std::make_unique<QvSystemClaim>(index_, address, root));
    }
    SystemClaim* refused = nullptr;
    for (const auto& claim : claims_) {
        // Take is called again on claims already held, so it must be repeatable. The loop ends at
        // the first refusal, and claims taken before it stay held during the wait.
        if (!claim->Take()) {
            refused = claim.get();
            break;
        }
    }
    if (!refused) {
        if (!told_holder_.empty())
            VIZ_Debug_Print(diruzid_group(), 1, "%s: the other archiver is gone, archiving goes on here\n",
                            address_.c_str());
        told_holder_.clear();
        return true;
    }
    VIZ_String text;
    std::string told;
    if (!refused->Holder().empty()) {
        const std::string root =
            refused->HolderRoot().empty() ? std::string(archive_root_.full_path().c_str()) : refused->HolderRoot();
        // The status also names where the claim lies; told leaves that out, as it serves to
        // compare one refusal with the last.
        text.format("Waiting: %s archives this QV system into %s already (%s).", refused->Holder().c_str(),
                    root.c_str(), refused->Where().c_str());
        told = refused->Holder() + " archives this QV system into " + root + " already";
    } else {
        text.format("Waiting: %s.", refused->Failure().c_str());
        told = refused->Failure();
        // Not another archiver: something to mend (a lock file that cannot
        // be opened or written), shown until the entry archives again.
        EngineContext::instance()->SetEntryProblem(address_, refused->Failure().c_str());
        has_problem_ = true;
    }
    SetStatus(text);
    // A refusal is retried after every no_record_ms; comparing with the last text logs it once
    // until the holder, root or reason changes.
    if (told != told_holder_) {
        told_holder_ = told;
        VIZ_Debug_Print(diruzid_group(), 1, "%s: %s; waiting\n", address_.c_str(), told.c_str());
    }
    VIZ_WaitFor(stop_event(), waits_.no_record_ms);
    return false;
}

// Asks by taking each claim again, before every download. With no claims it would answer true, so
// HoldSystem must have run first.
bool DiruZidhivingThread::HoldsSystem()
{
    for (const auto& claim : claims_)
        if (!claim->Take())
            return false;
    return true;
}

void DiruZidhivingThread::ClearProblem()
{
    // Called for every record; the flag limits the calls to the context to the first success after
    // a problem.
    if (!has_problem_)
        return;
    has_problem_ = false;
    EngineContext::instance()->SetEntryProblem(address_, "");
}

void DiruZidhivingThread::execute()
{
    bool waiting = false;
    while (!stop_requested()) {
        try {
            Pass(waiting);
        } catch (const VURO_Communication_Error& e) {
            // Connection errors drop the client at once. After the other failures it stays until
            // the next pass replaces it.
            client_.reset();
            const VIZ_String met = CommunicationFailure(e);
            VIZ_String text;
            text.format("Can't connect to QV at %s (%s)", address_.c_str(), met.c_str());
            onFailure(e, "VURO_Communication_Error", text.c_str(), false, met.c_str());
        } catch (const VURO_Error& e) {
            client_.reset();
            onFailure(e, "VURO_Error");
        } catch (const IncompartibleVersionException&) {
            if (is_master_)
                EngineContext::instance()->RequestUpdate(true);
            SetStatus("The version is incompatible");
            VIZ_Debug_Print(diruzid_group(), 0, "[DiruZidhivingThread::execute] The service version is incompatible[%s]\n",
                            address_.c_str());
            VIZ_WaitFor(stop_event(), waits_.failure_ms);
            break;
        } catch (const DAStorageFailed& e) {
            // This handler and the one for DARecordCreationFailed set the storage flag. They must
            // stay ahead of the VIZ_Exception handler, which would otherwise catch these types and
            // report them without it.
            onFailure(e, "IDCClientError", nullptr, true);
        } catch (const IDCClientError& e) {
            onFailure(e, "IDCClientError");
        } catch (const DARecordCreationFailed& e) {
            onFailure(e, "VIZ_Exception", nullptr, true);
        } catch (const VIZ_Exception& e) {
            onFailure(e, "VIZ_Exception");
        } catch (...) {
            SetStatus("Data Archive Status: Unknown Data Archiving Service error.");
            VIZ_Debug_Print(diruzid_group(), 0, "DiruZidhivingThread: got uncaught exception, will exit\n");
            break;
        }
    }
    // Another archiver waiting for the system takes it on.
    while (!claims_.empty())
        claims_.pop_back();
    VIZ_Debug_Print(diruzid_group(), 2, "DiruZidhivingThread got stop signal\n");
}

VIZ_String DiruZidhivingThread::CommunicationFailure(const VURO_Communication_Error& e)
{
    // The thread talks to two applications of the system: its system
    // controller, on its fixed port, and the archive application found
    // through it. A failure whose port is not known is told as the system
    // controller's, the first one reached.
    VIZ_String text;
    if (e.port() != 0 && e.port() != QV_SC_PORT)
        text.format("archive application port %u", unsigned(e.port()));
    else
        text.format("system controller port %u", unsigned(QV_SC_PORT));
    if (*e.cause()) {
        text += ": ";
        text += e.cause();
    }
    return text;
}

void DiruZidhivingThread::onFailure(const VIZ_Exception& e, const char* kind, const char* text_override,
                                    bool storage, const char* detail)
{
    // A stop cuts the connection and ends the transfer under way: what fails
    // then is the stop's doing, not a failure to report or to wait after.
    if (stop_requested())
        return;
    VIZ_String text = text_override ? VIZ_String(text_override) : e.message();
    // The comparison is exact and sees the override when there is one, so it matters only for
    // failures passed without their own text. The log line below still prints the original
    // e.what().
    if (text == "VURO reply error: Invalid hash") {
        if (is_master_)
            EngineContext::instance()->RequestUpdate(true);
        text = "Can't connect to QV - incompatible version";
    }
    SetStatus(text);
    // A record that cannot be stored shows in the overall status until the
    // entry stores again.
    if (storage) {
        EngineContext::instance()->SetEntryProblem(address_, text);
        has_problem_ = true;
    }
    // A record this archiver cannot store is its own failure; a QV system
    // that went away or answered wrong is the peer's doing, a warning.
    VIZ_String detail_text;
    if (detail && *detail)
        detail_text.format(" (%s)", detail);
    VIZ_Debug_Print(diruzid_group(), storage ? 0 : 1,
                    "QV system %s: Got %s exception: error='%s'%s, will restart in %d mseconds\n", address_.c_str(),
                    kind, e.what(), detail_text.c_str(), waits_.failure_ms);
    // The pause before a retry is taken here, so handlers that call this just return to the loop.
    VIZ_WaitFor(stop_event(), waits_.failure_ms);
    VIZ_OS_Debug_Output("[DiruZidhivingThread::onFailure] finished\n");
}
