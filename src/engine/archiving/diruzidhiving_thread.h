// DiruZidhivingThread: the archiving thread of one archive entry, that is of
// one QV system. It connects to the system's archive application, logs in
// and downloads records with a ViviZuruvodClient until it is stopped. It
// publishes a status text for its QV system (host value "status", key
// "<address>:da"), signals the engine's record event after every stored
// record, waits 10 s when no record is waiting and 60 s after a failure,
// and asks the host for an engine update when the master QV system rejects
// this engine's version.
//
// Ownership: the pool creates it (suspended), starts, stops and joins it.
// It owns its client (made anew at every pass) and, through it, the
// connection; both go before the other members.
//
// Threads: SetStatus, IncrementStored and GetStored take the thread's lock;
// SetStatus holds it while the text goes to the host, so two status updates
// of one thread never cross. Every wait is on the thread's stop event.
//
// Failures: none leave execute(); each is shown as a status text and logged
// on the group "diruzid", then retried after the failure wait, except a
// rejected version and failures of an unknown kind, which end the thread.
// A failure caused by a stop (the cut connection of a stopped transfer) is
// neither shown nor logged. A QV system that stops answering fails the
// request after the connection's time-out (vivizuruvod_connection.h). A
// communication failure's status and log line name the port it hit (the
// system controller's or the archive application's) and its cause
// ("Can't connect to QV at <address> (archive application port 7152: timed
// out)").
//
// One archiver per QV system, root and index: the thread downloads only
// while it holds every claim on its system (system_claim.h): the lock of
// its root and the claim in its index (given at construction; none without
// one). While another archiver holds one, the status names that archiver
// and the root it archives into; while a claim cannot be decided (an
// external index out of reach), the status says why. The claims are tried
// again after each no-record wait and checked between records (a claim
// taken over meanwhile ends the downloading); the thread gives them up when
// it ends.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/archiving/system_claim.h"
#include "engine/storage/storage_path.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "viz/viz_critical_section.h"
#include "viz/viz_exception.h"
#include "viz/viz_string.h"
#include "viz/viz_thread.h"

class ViviZuruvodParams;
class VURO_Communication_Error;

// The data type asked with every next-record request.
constexpr int32_t kArchivedDataType = 7;

// The thread's waits in milliseconds. The defaults are the engine's; only
// tests shorten them (DiruZidhivingThread::SetWaits).
struct ArchivingWaits {
    int no_record_ms = 10000;
    int failure_ms = 60000;
    int count_report_s = 10;
};

class DiruZidhivingThread : public VIZ_Thread {
public:
    // index: where the archive index lies, for the claim there.
    DiruZidhivingThread(const VIZ_String& address, const VIZ_String& account, int32_t data_type,
                        const StoragePath& archive_root, bool is_master, IndexPlace index = IndexPlace());
    ~DiruZidhivingThread() override;
    // The thread of an archive entry, as the pool makes it: the entry's
    // qv_url and qv_password, the record data type 7, the archive root
    // storage_root + storage_path and the run's index.
    static std::unique_ptr<DiruZidhivingThread> ForEntry(const ViviZuruvodParams& entry, bool is_master,
                                                         const IndexPlace& index = IndexPlace());

    void execute() override;

    void SetStatus(const VIZ_String& text);
    VIZ_String GetStatus();
    void IncrementStored();
    int32_t GetStored();
    const VIZ_String& StatusKey() const { return status_key_; }

    // Test hook: shorter waits for every thread made afterwards.
    static void SetWaits(const ArchivingWaits& waits);

private:
    // The common reaction to a failure: the status (the exception's text, or
    // text_override), for a storage failure also the entry's problem in the
    // overall status, the log line (with detail, when given, in brackets
    // after the exception's text), the failure wait.
    void onFailure(const VIZ_Exception& e, const char* kind, const char* text_override = nullptr,
                   bool storage = false, const char* detail = nullptr);
    // Where a communication failure hit and what it met, as the status and
    // the log line name it: "archive application port 7152: timed out",
    // "system controller port 7100: refused".
    static VIZ_String CommunicationFailure(const VURO_Communication_Error& e);
    // The entry stores again: its problem leaves the overall status.
    void ClearProblem();
    void Pass(bool& waiting);
    // Holds every claim on this entry's QV system, or shows who has one
    // (or why it cannot be told) and waits; false then.
    bool HoldSystem(const t_ip_address& address);
    // Every claim is still this thread's.
    bool HoldsSystem();

    int32_t stored_ = 0;
    VIZ_Critical_Section lock_;
    VIZ_String status_;
    VIZ_String address_;
    VIZ_String account_;
    VIZ_String status_key_;
    StoragePath archive_root_;
    int32_t data_type_;
    bool is_master_;
    ArchivingWaits waits_;
    time_t last_count_report_;
    // A problem of this entry stands in the overall status (this thread's
    // own; no lock).
    bool has_problem_ = false;
    // This entry's claims on its QV system, the root's first (this
    // thread's own), and what the log last said of another holder.
    IndexPlace index_;
    std::vector<std::unique_ptr<SystemClaim>> claims_;
    std::string told_holder_;
    // Last member: destroyed first.
    std::unique_ptr<ViviZuruvodClient> client_;
};
