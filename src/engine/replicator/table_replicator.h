// One replication pass (Synchronize): the way to the QV system's CDR
// database (a tunnel from the process's QVN node, a named-pipe bridge into
// it and an ODBC connection through the pipe), the external database's
// connection, then the table work: making a target table's columns and
// indexes follow its source table (ReplicateStructure) and copying the rows
// that are new since the last pass, or all rows of a table without a "ts"
// column (ReplicateData); the bookkeeping table "version", the upgrade texts
// and the two one-time repairs of the external database.
//
// Sound forms: every session of a pass, both sides' own, the lock's and the
// further ones, gets its settings from SetUpSession (times in UTC,
// repeatable reads, the target's idle time-out), so that every comparison
// of "ts" is made in the zone its bounds were read in; a further session
// is opened with its side's own connection text, and so with its
// character set. Every
// name goes into SQL quoted in its server's dialect.
// Every value is copied exactly: a MySQL target's columns take the source's
// own types, character sets and collations, and long texts and binary data
// are read in pieces. After a pass the target holds the source's rows up to
// one second before the source's clock as a multiset, whatever keys the
// table has; each table is read from one snapshot of the source, in pages
// bounded in rows and in the bytes actually read, and committed per page
// (TablePass says how), and the rows of an overlap below the target's
// newest "ts" are read again each pass. Below the overlap the two sides'
// rows are compared each pass by their count and the sum of their digests
// (on three further sessions of each MySQL side); a table whose rows
// differ is copied again whole, and the pass's last status names it
// instead of "done". One pass at a time writes into an external database: a pass that
// finds another one's lock on it (TargetLock) copies nothing and names the
// holder.
// A NULL in a key column never matches another row; date and time types
// compare by class in other dialects, so an unchanged column is not altered
// again; the target's "fixFlags" is kept by the structure step and known to
// the model once added.
//
// Failures of one table (a structure that cannot be brought into line, a
// value the target refuses) are reported and the table skipped; the pass
// goes on while both databases answer, and ends with a status that names
// the failed tables and the first failure instead of "done".
//
// Ownership: the replicator owns both connections (created on the process
// environment, connected by the pass), both sides' further sessions
// and its row buffer; the Servers and
// Tables it works on belong to the caller and must be built on its
// connections. Synchronize owns the tunnel and the bridge of its pass and
// closes everything it opened before it returns or raises: an open
// transaction of the target is rolled back, both connections are
// disconnected, then the bridge and the tunnel are closed, so the driver
// never talks into a pipe that is already gone.
//
// Failures: Synchronize reports what it handles through the status sink
// and returns; an ODBC failure while the QV system's schema is read, and
// anything else unexpected, reach its caller. ReplicateStructure raises
// ODBC_Exception, which the pass reports for its table; the other
// operations report through the status sink and return.
//
// Secrets: the account word is the CDR database's user and password and
// the last part of the QVN session name; none of them is ever logged. A
// driver's text may name the user: every one is masked (MaskAccount)
// before a status or a log line of the pass shows it, whatever the level.
//
// Threads: one replication thread; only the timestamp repair takes a
// process-wide lock, so that one thread at a time runs it, and the QVN
// node is created once for the process under a lock of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/schema_model.h"
#include "engine/replicator/cdr_status.h"
#include "viz/viz_string.h"
#include "viz/viz_value_vector.h"

class PipeQVN_Proxy;
class TargetLock;
class VIZ_Thread;
struct t_ip_endpoint;

// The account word of the QV systems' CDR databases by default.
inline constexpr const char kDefaultCdrDbAccount[] = "rozaz";
// Ten minutes, one pass's interval: long enough for a commit late by
// minutes, or a writer's clock set back that far.
inline constexpr long kDefaultOverlapSeconds = 600;
inline constexpr int kDefaultIdleSeconds = 300;
// A claim of another node of a cluster, refreshed at every table, is taken
// over when it was not refreshed for an hour.
inline constexpr int kClaimStaleSeconds = 3600;

class TableReplicator {
public:
    TableReplicator(CdrStatusSink& status, const char* entryName);
    // thread: the replication thread, asked for stop requests; its id names
    // the pass's pipe.
    TableReplicator(CdrStatusSink& status, const char* entryName, VIZ_Thread* thread);
    ~TableReplicator();
    TableReplicator(const TableReplicator&) = delete;
    TableReplicator& operator=(const TableReplicator&) = delete;

    dbc& Source() { return source_; }
    dbc& Target() { return target_; }

    // One pass, from the tunnel to the last table; the entry's texts 2 to 7
    // (qv_cdr_username and qv_cdr_password only gate the pass, at the
    // caller).
    void Synchronize(const char* qvCdrSource, const char* qvCdrUsername, const char* qvCdrPassword,
                     const char* extcdrSource, const char* extcdrName, const char* extcdrPassword);
    // The account word (user, password and session name of the QV side).
    void SetAccount(const char* account) { account_ = account; }
    // The tunnel to the QV system's QVN port, from the process's node (made
    // on first use): a handle, or a negative code.
    int OpenTunnel(const t_ip_endpoint& endpoint, const char* url, const VIZ_String& sessionName);
    void CloseTunnel(int handle);

    // The work of a pass on the external database, once both connections
    // are open and only while no other pass holds its lock: the
    // creation-time check, "version", DB fix #2, then every other table of
    // source; its last status is "done" only when every table was copied,
    // and else names each table left behind once. Raises ODBC_Exception
    // when "version" cannot be kept before the first table; later, the
    // table at hand is the one that failed.
    void ReplicateTables(Server& source);

    void ReplicateStructure(Table& source, Table& target);
    // thread: asked for a stop between rows; null for the table "version".
    // A failure of "version" raises ODBC_Exception; that of another table
    // is reported and names the table in the pass's last status.
    void ReplicateData(Table& source, Table& target, VIZ_Thread* thread);

    // The creation-time check (with DB fix #4 when the target was filled in
    // the QV system's local time) and the upgrades; false when the pass ends
    // here (the status says why). Only when the target has "version".
    bool CheckVersion(Server& source, Server& target, VIZ_Thread* thread);
    // Copies "version" and keeps the target's own fix flags; returns them.
    int64_t ReplicateVersion(Table& source, Table& target);
    // DB fix #4: the target's times, read in the QV system's local time,
    // moved to UTC in one transaction. True when it was committed.
    bool FixTimestamps(Server& source, Server& target, int64_t flags, VIZ_Thread* thread);
    void ShiftTimestamps(Server& target, const char* table, long offset);
    // DB fix #2 (empty texts and zero ids become NULL), behind the gate of
    // the log group "fix_null" (maximum level 10 or more).
    void FixNulls(Server& target, int64_t flags, VIZ_Thread* thread);

    int16_t Version() const { return version_; }
    // The pause of the creation-time check (100 s by default; shorter only
    // in tests). A stop request of the thread ends it, and the pass.
    void SetVersionPause(int milliseconds) { versionPauseMs_ = milliseconds; }
    // Rows per page of the source read (10000, fewer where the rows of a
    // page would not fit 16 MiB); at least 1.
    void SetPageRows(unsigned rows) { pageRows_ = rows ? rows : 1; }
    // Bytes per page of the source read (16 MiB; smaller only in tests, so
    // that a few long values fill several pages); at least 1.
    void SetPageBytes(int64_t bytes) { pageBytes_ = bytes > 0 ? bytes : 1; }
    // The seconds below the target's newest "ts" that every pass reads again
    // (kDefaultOverlapSeconds).
    void SetOverlap(long seconds) { overlapSeconds_ = seconds > 0 ? seconds : 0; }
    // The target's session is dropped by its server after this many idle
    // seconds (kDefaultIdleSeconds), and a pass that hangs with it; longer
    // than the pause of the creation-time check and than a page's read.
    void SetIdleTimeout(int seconds) { idleSeconds_ = seconds > 0 ? seconds : 1; }

private:
    void Status(const VIZ_String& text);
    void Statusf(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
    void RunUpgrades(Server& target, int16_t targetVersion);
    // Steps of ReplicateStructure: the columns, then the indexes.
    void ReplicateColumns(Table& source, Table& target, const SQLDialect& targetDialect);
    void ReplicateIndexes(Table& source, Table& target, const SQLDialect& targetDialect);
    // Steps of Synchronize: the way to the QV system and its connection
    // (false: ended with a status); the QV system's creation time and
    // version (raises ODBC_Exception); the work on the external database;
    // the teardown of everything opened.
    bool OpenSource(const char* qvCdrSource);
    void ReadSourceVersion();
    void Close() noexcept;
    bool StopRequested() const;
    // One table of a pass: its target found or made, then its structure
    // and its rows, with "version" kept around each; false on a stop
    // request.
    bool CopyTable(Server& source, Server& target, Table& table, Table& sourceVersion, Table& targetVersion);
    // A table that could not be brought into line, named once: the first
    // failure's text is kept for the pass's last status.
    void Failed(const VIZ_String& table, const char* text);
    // False when the connection no longer runs a statement.
    bool Answers(dbc& connection) const;
    // A driver's text with the account word masked, as every status and
    // log line of the pass shows it.
    VIZ_String Masked(const VIZ_String& text) const;
    // Further sessions of each side, for the sums below the overlap,
    // opened like the side's own on first use and set up like every
    // session of the pass (MySQL only; the target's with the same idle
    // time-out); none where they cannot be opened, and the side counts on
    // its own session. Each is asked before every table whether it still
    // answers, and one the server dropped while other tables were copied
    // is opened again.
    std::vector<dbc*> Further(dbc* sessions, size_t count, dbc& like, const SQLDialect& dialect, bool& tried,
                              bool idle);
    // Closes a further session; a failure leaves it to the destructor.
    void Drop(dbc& session) const noexcept;

    RowBuffer rowBuffer_;
    int16_t version_ = 0; // the QV system's schema version
    dbc source_;
    dbc target_;
    // Three sessions a side: the sums are most of an incremental pass's
    // time, and they scale with the sessions while the servers have cores
    // to spare (the work on the source is the same, only sooner done); a
    // fourth each measured no faster on eight cores.
    static constexpr size_t kSourceCountSessions = 3;
    static constexpr size_t kTargetCountSessions = 3;
    dbc sourceCounts_[kSourceCountSessions];
    dbc targetCounts_[kTargetCountSessions];
    bool sourceCountsTried_ = false;
    bool targetCountsTried_ = false;
    CdrStatusSink& status_;
    VIZ_String entry_;
    int versionPauseMs_ = 100000;
    VIZ_Thread* thread_ = nullptr;
    PipeQVN_Proxy* bridge_ = nullptr;
    int tunnel_ = -1;
    VIZ_String account_ = kDefaultCdrDbAccount;
    unsigned pageRows_ = 10000;
    int64_t pageBytes_ = 16 << 20;
    long overlapSeconds_ = kDefaultOverlapSeconds;
    int idleSeconds_ = kDefaultIdleSeconds;
    VIZ_Value_Vector<VIZ_String> failed_;
    VIZ_String firstError_;
    // Tables copied again whole: their rows below the overlap differed.
    VIZ_Value_Vector<VIZ_String> differed_;
    // The lock of the pass while ReplicateTables runs.
    TargetLock* lock_ = nullptr;
};
