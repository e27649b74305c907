// DataBaseManager: the one owner of the archive index during an engine run.
//
// It builds the back end that the setting "db_interface" names ("odbc" or
// "sqlite", exact), owns the DataBaseInterface that results, serialises
// every database operation of the engine under one lock, reconnects once
// when the ODBC layer fails, and publishes the state of the database as the
// host value "status"."db" ("Data Base Status: ...").
//
// Ownership: a process-wide singleton (instance()), created at first use and
// destroyed when the engine's runtime stops; the interface is destroyed by
// Stop. The adapter factory is not owned.
//
// Threads: the decode workers (AddFile), the encoding thread (Init, the
// rebuild operations), the engine's run and stop threads and the query
// server's threads. Lock order: the manager lock (exclusive, recursive),
// then the interface's mutex; the state lock is taken last and never held
// while another lock is taken. Stop waits under the manager lock for the
// operation in progress, so no worker is inside AddFile while the interface
// is destroyed, and AddFile refuses once a stop was requested.
//
// The index's state has this one owner: the initialisation, a
// reconnection, a file found removed or replaced, and the start and end of
// a rebuild all change it here, under the manager lock. A rebuild begun by
// BeginRebuild stays "rebuilding" across every reconnection until
// EndRebuild ends it. Each schema created anew (an empty index, as when the
// SQLite file was removed) starts a new generation of the index
// (Generation); a rebuild fills one generation, so the rebuild that walked
// an older one walks again instead of ending over an empty index.
//
// Failures: Init never throws; while the index cannot be opened (an unknown
// db_interface, a folder that cannot be made, a file or source that fails)
// the overall status names it and the reason, until an initialisation
// succeeds. The operations raise DB_Exception code 1
// "Database is not connected" without an interface, and pass on what the
// back end raises after the retry rule (AddFile and ExecuteSql retry once on
// any DB_Exception, GetFileName, DeleteRecord, GetLastProcessedFile and
// DoneRebuild on ODBC_Exception only; a SQLiteException is never retried,
// except that AddFile reconnects once when the SQLite file is no database
// any more). The SQLite back end raises a DB_Exception when its file was
// removed or replaced, so the reconnection opens the file that is there
// now (or a new one). A schema created anew carries the rebuild marker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "engine/database/database_interface.h"
#include "engine/threadpool/threadpool.h"
#include "viz/viz_critical_section.h"
#include "viz/viz_rw_lock.h"
#include "viz/viz_string.h"

class DataBaseAdapterFactory;
class SQLiteException;

// The manager's state word.
enum DataBaseState {
    kDbNotInitialised = 0,
    kDbInitialising = 1, // schema just created: a rebuild of the index is due
    kDbRebuilding = 2,
    kDbReady = 3,
};

// The status texts of the archive database ("status"."db"); an error may be
// followed by ": " and the failure's text.
inline constexpr const char kDbStatusInitializing[] = "Data Base Status: Initializing";
inline constexpr const char kDbStatusReady[] = "Data Base Status: Ready";
inline constexpr const char kDbStatusError[] = "Data Base Status: Error";
inline constexpr const char kDbStatusStopping[] = "Database manager is stopping";
// While the index cannot be opened the overall status reads "Data Archive
// Status: Error on the index: <file or source>: <reason>".
inline constexpr const char kIndexProblemKey[] = "the index";

// The manager's server type.
enum DataBaseServerType {
    kServerNone = 0,
    kServerSqlServer = 1,
    kServerMySql = 2,
    kServerUnknownOdbc = -1,
    kServerSqlite = 3,
};

class DataBaseManager {
public:
    DataBaseManager();
    ~DataBaseManager();
    DataBaseManager(const DataBaseManager&) = delete;
    DataBaseManager& operator=(const DataBaseManager&) = delete;

    static DataBaseManager* instance();

    // Builds the back end and checks its schema; every failure becomes the
    // error status, but one rolled back as a deadlock (another archiver's
    // schema work on a cluster) is run again first, kDeadlockAttempts times
    // in all. Never throws.
    void Init(const ViviZuruvodSettings& settings);
    // Init, but only while the state is still "not initialised" under the
    // manager lock: a reconnection that ran meanwhile is not repeated.
    void InitWhenDown(const ViviZuruvodSettings& settings);
    // Checks the schema (creating it anew when it is missing or when
    // rebuild is set; rebuild also sets the rebuild marker). True when the
    // schema was created. Without an interface: false.
    bool Create(bool rebuild);
    // Indexes one record: `path` is its data file in the storage tree,
    // `description` its parsed description. A "cad" record's values are
    // read from the data file and added too.
    // A record whose transaction was rolled back as a deadlock (MySQL 1213,
    // also a Galera certification failure) is written again, up to
    // kDeadlockAttempts times in all, before the retry rule applies.
    void AddFile(const VIZ_String& path, DescriptionParser& description);
    static constexpr int kDeadlockAttempts = 10;
    // Indexes several records in one transaction (one flush of the index,
    // and each page the records share written once). A failure is each
    // record's own: after a failed transaction every record is added
    // alone, as AddFile adds it. failures gets one entry per record, null
    // for a record that is indexed.
    struct FileToAdd {
        VIZ_String path;
        DescriptionParser* description;
    };
    void AddFiles(const std::vector<FileToAdd>& files, std::vector<std::exception_ptr>& failures);
    // Without rows: false at once.
    bool ExecuteSql(const char* sql, DbRows* rows, DbColumns* columns);
    // The result handed to sink row by row while the manager lock is held:
    // the sink holds up every other database operation for as long as it
    // takes. A failure after the first row is not retried. The statement is
    // interrupted (a failure) once stop answers true or the engine stops.
    bool ExecuteSql(const char* sql, DbColumns* columns, const DbRowSink& sink, const DbStopCheck& stop = {});
    VIZ_String GetFileName(int64_t media_id);
    void DeleteRecord(int64_t media_id);
    VIZ_String GetLastProcessedFile(const VIZ_String& path);
    // See DataBaseInterface::HasRecord; false without an interface.
    bool HasRecord(const VIZ_String& file);
    // True when the index carries the rebuild marker; false without one.
    bool RebuildMarked();
    void DoneRebuild();
    // Takes the rebuild of the index (state 2 from now on, kept across
    // reconnections); with force, Create with rebuild true first. Returns
    // the index generation the rebuild fills; rows_kept tells whether
    // the index still holds the rows it had (false after a SQLite Create,
    // which empties it). Raises what Create raises.
    uint64_t BeginRebuild(bool force, bool& rows_kept);
    // Ends the rebuild that filled index generation `generation`: rows of
    // files that are gone are removed, the marker cleared, state 3,
    // "Ready"; true. False, with generation set to the current one and the
    // marker kept, when the index was made anew since (also by the retry's
    // reconnection): its rows must be walked again. Without a rebuild: true
    // at once. Raises what the index raises after the retry rule.
    bool EndRebuild(uint64_t& generation);
    // The index's generation: how many times a schema was created anew (an
    // empty index that needs a fill) during this run; and the generation
    // the last ended rebuild filled. A fill is due while the two differ.
    uint64_t Generation();
    uint64_t FilledGeneration();
    // Without an interface: nothing.
    void RepairMp3Names();
    // A statement of the index's own work failed (at once, at the
    // session's bound or with a lost connection; a group rolled back): the
    // overall status names the index and the failure ("Data Archive
    // Status: Error on the index: <file or source>: <failure>"), and so
    // does "status"."db" ("Data Base Status: Error: <failure>") at once,
    // until a record is indexed again (an empty problem) or the end of a
    // rebuild writes the index. A reconnection that opens the index clears
    // neither. Nothing while the engine stops.
    void NoteIndexProblem(const char* problem);
    // A rebuild could not start (or the index did not say whether one is
    // due): shown as NoteIndexProblem shows a failure, until a rebuild
    // starts (BeginRebuild) or the question is answered (an empty
    // problem). While the index is not open, its own failure stays shown.
    void NoteRebuildProblem(const char* problem);

    int GetState();
    void SetState(int state);
    int GetServerType();
    bool IsStopping();
    // Sets the stopping flag and publishes "Database manager is stopping".
    void RequestStop();
    // Waits for the operation in progress, destroys the interface (without
    // its Destroy), sets the stopping flag and the state 0. Then waits up to
    // kStopWaitForJobs for the query server's jobs to end (a released
    // client's jobs end at once), so that none still runs when the runtime
    // stops and takes the singletons they use.
    void Stop();
    static constexpr std::chrono::milliseconds kStopWaitForJobs{5000};
    // Logs the text on "dbm" and publishes it as "status"."db".
    void SetStatus(const VIZ_String& text);

    // The QV system's identifier of a record: the folder five levels above
    // the file (the archive root's last folder, above type, year, month and
    // day); empty for a shorter path. Accepts "/" and "\" alike.
    static VIZ_String QvIdentifier(const VIZ_String& path);

    // The query server's challenge: 128 bits from the system's secure
    // generator as 32 lower-case hexadecimal characters.
    static VIZ_String MakeToken();
    // True when digest is the lower-case hexadecimal SHA-1 of the service
    // password followed by token, compared in constant time. Always false
    // while the service password is empty. Neither this nor
    // HasServicePassword nor ArchivePath waits for a database operation:
    // they read copies kept under the state lock.
    bool CheckDigest(const char* token, const char* digest);
    // True when a service password is set (a client can be proven).
    bool HasServicePassword();
    // The real path of a record file when it lies inside an archive root
    // (the storage root or an archive entry's root); empty otherwise. The
    // query server opens and deletes only such files. With may_be_missing,
    // a file that does not exist is judged by its folder. relative, when
    // given, receives the part below the root.
    std::string ArchivePath(const VIZ_String& file, bool may_be_missing = false, std::string* relative = nullptr);
    // ArchivePath of a record file: also empty when the part below the root
    // is not a record's place (type/yyyy/mm/dd/name.ext), so that the
    // engine's own files beside the records (counters, lock files,
    // confirmation notes) are served to no client.
    std::string RecordPath(const VIZ_String& file);
    // True when a path below an archive root has a record's form.
    static bool IsRecordPlace(const std::string& relative);
    // The archive roots as configured (the storage root first).
    std::vector<std::string> ArchiveRoots();
    // DeleteRecord for the query server: the record's file must be a record
    // file of an archive root (type/yyyy/mm/dd/name.ext below it, a regular
    // file or gone) or its name empty; else DB_Exception code 2 "The file of
    // record N is outside the archive". Checked and removed under one hold
    // of the manager lock.
    void DeleteArchiveRecord(int64_t media_id);
    // A client's SQL statement (the query server's SQL job): on a
    // connection of its own where the back end offers one, outside the
    // manager lock when it only reads (so indexing goes on), under it when
    // it writes rows; on the engine's connection through ExecuteSql
    // otherwise. It runs at most the setting db_sql_time_limit (seconds)
    // and ends with DB_Exception "The statement ran longer than N s" when it
    // runs out; stop ends it as ExecuteSql's does (the caller tells why).
    // A writing statement gives way to the engine: it starts only once
    // nobody has held or waited for the manager lock for
    // kClientWriteQuietMs but to open or close a client statement's
    // connection (the index has written what it had queued; the wait
    // counts toward the time limit), and is ended ("The statement gave
    // way to the index's own work") once another has waited for the lock
    // kClientWriteGiveWayMs, so no client holds indexing up for longer.
    // A failure of the client's connection is the client's: nothing is
    // reconnected or repeated.
    bool ExecuteClientSql(const char* sql, DbColumns* columns, const DbRowSink& sink, const DbStopCheck& stop);
    static constexpr int64_t kClientWriteGiveWayMs = 1000;
    static constexpr int64_t kClientWriteQuietMs = 200;
    // The time limit of client statements in milliseconds (tests set it).
    int64_t ClientSqlLimitMs();
    void SetClientSqlLimitMs(int64_t ms);
    // The query server's workers; they live as long as the manager.
    ThreadPool& Pool() { return pool_; }

    // Replaces the back-end factory (tests); the engine's is the default.
    void SetAdapterFactory(DataBaseAdapterFactory* factory);

private:
    class WriteHold;

    void ProtectedInit(const ViviZuruvodSettings& settings);
    void Reconnect(const VIZ_Exception& failure);
    // A SQLite failure that says the index file itself cannot be used (gone
    // or read-only, corrupt, not a database, full, an I/O error): the
    // status says so and the state leaves "ready", so that the next scan
    // initialises the index anew instead of every operation failing under
    // a "Ready" status.
    void NoteUnusable(const SQLiteException& failure);
    void CheckConnected();
    void SetServerType(int type);
    // AddFile's work, with its retries.
    void AddRecordOnce(const VIZ_String& path, DescriptionParser& description);
    // Runs op; a failure it raises is noted (NoteIndexProblem) and raised
    // again.
    template <class Op>
    void Noting(Op op);
    // The failure that stands until its proof comes (a statement's before
    // a rebuild's start): empty when none. Under the manager lock.
    const VIZ_String& Standing() const;
    // Shows the standing failure in both statuses, or clears the overall
    // status's index problem (and, when cleared, publishes the state's own
    // "db" text). Under the manager lock.
    void ShowStanding(bool cleared);
    // Runs op; when it raises Caught, reconnects and runs it once more
    // outside any handler.
    template <class Caught, class Op>
    auto WithRetry(Op op);

    bool stopping_ = false;
    int state_ = kDbNotInitialised;
    // The encoding thread's rebuild runs (BeginRebuild to EndRebuild).
    bool rebuilding_ = false;
    uint64_t generation_ = 0;
    uint64_t filled_generation_ = 0;
    VIZ_Critical_Section state_lock_;
    VIZ_RW_Lock lock_;
    VIZ_String storage_root_;
    // The index as the overall status names it: "ODBC source <name>" or the
    // SQLite file.
    VIZ_String index_name_;
    // The failure of the statement that failed since a record was last
    // indexed, and of the rebuild that could not start since one last
    // started; empty: none. Under the manager lock.
    VIZ_String statement_failure_;
    VIZ_String rebuild_failure_;
    int server_type_ = kServerNone;
    // Copies of the settings' service password and archive roots, under
    // the state lock.
    std::string service_password_;
    std::vector<std::string> archive_roots_;
    ViviZuruvodSettings settings_;
    // Set by tests; 0: the setting's.
    std::atomic<int64_t> client_sql_limit_ms_{0};
    // Client statements that wait for or hold the manager lock to open or
    // close their own connections, and the holds they took: no work of
    // the index, which a writing statement waits for.
    std::atomic<int> client_connects_{0};
    std::atomic<uint64_t> client_connect_holds_{0};
    std::unique_ptr<DataBaseInterface> interface_;
    DataBaseAdapterFactory* factory_;
    // Last, so that it is destroyed first: running jobs never see a
    // half-destroyed manager.
    ThreadPool pool_;
};
