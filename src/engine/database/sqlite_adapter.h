// SqliteDataBaseInterfaceAdapter: the archive index in the local SQLite file
// "archive.db" of the database folder.
//
// The statements of a record's rows and of the lookups by record or file
// are kept prepared on the connection (finalized when it closes) and take
// every value (from a record description, a call-associated data file or
// a client's request) as a bound parameter, never as text; the prefix of
// GetLastProcessedFile goes in through "%q" between quotes.
// A client's SQL runs on a connection of its own (OpenClientSql), under
// the rules of SqliteClientSql; the engine's statements of ExecuteSql obey
// the same rules. Files named by the index are deleted or probed only
// when they lie inside an archive root (SetArchiveRoots).
//
// A record's rows are written in one transaction ("begin immediate"); the
// file is kept in WAL journal mode with full synchronisation, so that a
// commit costs one flush and survives a crash. Before a record's rows and a
// client's SQL the adapter checks that its file is still the one it opened:
// a removed or replaced file raises a DB_Exception (the manager reconnects).
// A file that is no database at all when the schema is checked is moved
// aside as "<file>.damaged-<yyyymmdd-hhmmss>" and a new one is created.
//
// Several archivers may name one index file. The schema check (Create) runs
// under an exclusive lock of "<file>-schema.lock" (fcntl, so processes on
// a share see it too), on a connection opened anew once the lock is held:
// the first makes the file and its tables, the others wait and then find
// them, and none replaces a file another has just made. A file made anew
// by another process later (after a removal or damage) is noticed by the
// identity check above.
//
// Ownership: built by the database manager, which owns it; the connection
// is closed with it. Threads: the public operations run under the
// interface's mutex; RepairMp3Names under the manager's lock. Failures:
// SQLiteException (never retried by the manager); AddCad drops its own.
#pragma once

#include <sys/types.h>

#include <map>

#include "engine/database/database_interface.h"
#include "engine/database/sqlite_db.h"

class SqliteDataBaseInterfaceAdapter : public DataBaseInterface, public SQLiteDB {
public:
    SqliteDataBaseInterfaceAdapter(const VIZ_String& folder, const VIZ_String& file,
                                   std::shared_ptr<SQLiteBinding> binding = SQLiteBinding::instance());
    ~SqliteDataBaseInterfaceAdapter() override;

    void AddCad(int64_t media_id, const VIZ_String& call_id, const VIZ_String& name, const VIZ_String& value,
                const VIZ_String& description) override;
    void RepairMp3Names() override;
    // A connection of its own on the index file (SqliteClientSql); raises a
    // DB_Exception when the file is gone or another one.
    std::unique_ptr<ClientSqlConnection> OpenClientSql() override;

    // Seconds since 1970 of a description's time (RecordTimeSeconds); -1
    // when it has none.
    static int64_t TimestampSeconds(const std::tm& time);
    // True for a failure that says the file is damaged or no database.
    static bool IsDamagedFileError(const VIZ_Exception& e);

protected:
    void UpdateFileName(int32_t media_id, const VIZ_String& file_name) override;
    int64_t AddMedia(const VIZ_String& qv_id, const VIZ_String& path, DescriptionParser& description) override;
    int64_t GetUserId(int32_t box_id, int32_t db_id, const char* name) override;
    int64_t GetGroupId(GroupParticipant& group) override;
    void AddUserParticipant(int64_t media_id, int64_t user_id, int32_t role) override;
    void AddUserGroupParticipant(int64_t media_id, int64_t user_id, int64_t group_id, int32_t role) override;
    void AddGroupParticipant(int64_t media_id, int64_t group_id, int32_t role) override;
    void AddExternalParticipant(int64_t media_id, const char* address, int32_t role) override;
    bool DoCreate(bool force) override;
    bool DoDestroy() override;
    bool AddImText(int64_t media_id, const VIZ_String& text) override;
    bool DoExecuteSql(const char* sql, DbColumns* columns, const DbRowSink& sink) override;
    VIZ_String DoGetFileName(int64_t media_id) override;
    void DoDeleteRecord(int64_t media_id) override;
    VIZ_String DoGetLastProcessedFile(const VIZ_String& path) override;
    void DoDoneRebuild() override;
    void DoStartRebuild() override;
    int64_t DoFindFile(const VIZ_String& path) override;
    bool DoHasFileBetween(const VIZ_String& low, const VIZ_String& high) override;
    bool DoRebuildMarked() override;
    void DoFilesBetween(const VIZ_String& low, const VIZ_String& high,
                        const std::function<void(int64_t, const char*)>& each) override;
    void DoRemoveRows(const std::vector<int64_t>& ids) override;
    void BeginRecord() override;
    void CommitRecord() override;
    void AbandonRecord() noexcept override;

private:
    // The kept statement of a slot of the adapter's own.
    SQLiteDB::Use Kept(size_t slot);
    // Remembers which file the connection has open.
    void NoteFileIdentity();
    // Raises a DB_Exception when the file is gone or another one.
    void CheckFileIdentity();
    // Moves a damaged file aside and opens a new, empty one.
    void SetDamagedFileAside();

    std::map<VIZ_String, bool> found_;
    VIZ_String folder_;
    VIZ_String file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};
