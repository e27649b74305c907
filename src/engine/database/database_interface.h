// DataBaseInterface: the archive index as the database manager sees it,
// whichever back end the settings chose (SQLite file or ODBC source).
//
// Two layers: the virtual operations are the back end's work and take no
// lock; the public operations take the interface's mutex (recursive for
// its owner) around one virtual call, most of them after a line on the log
// group "dbi". AddRecord writes a media row and its participants under one
// hold. The interface is also the receiver of call-associated values
// (AddCadEntry, under the same mutex).
//
// Ownership: the database manager owns the one interface of a run and
// destroys it through the virtual destructor, which closes the connection.
// Threads: any thread may call the public operations; the manager's lock is
// always taken before this mutex. Failures are the back end's exceptions:
// ODBC_Exception (a DB_Exception) or SQLiteException (not one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/database/cad_description_parser.h"
#include "engine/database/description_parser.h"
#include "viz/viz_string.h"

using DbRow = std::vector<VIZ_String>;
using DbRows = std::vector<DbRow>;
using DbColumns = std::vector<VIZ_String>;
// Takes one row of a client query's result as it is read (it may move the
// values out). The column names are complete before the first row.
using DbRowSink = std::function<void(DbRow& row)>;
// Asked now and then, on the running thread, while a client's statement
// runs; true ends the statement as interrupted.
using DbStopCheck = std::function<bool()>;

class ClientSqlConnection;

class DataBaseInterface : public CadDescriptionParser::AddCallbackInterface {
public:
    ~DataBaseInterface() override = 0;

    // A connection of the client's own for one statement (client_sql.h);
    // null when the back end has none, and the statement then runs on the
    // engine's connection through ExecuteSql. Called under the manager's
    // lock; the connection is used without it.
    virtual std::unique_ptr<ClientSqlConnection> OpenClientSql();

    bool Create(bool rebuild);
    void StartRebuild();
    void DoneRebuild();
    bool Destroy();
    VIZ_String GetLastProcessedFile(const VIZ_String& path);
    // The whole result gathered in rows; without rows: false, nothing runs.
    bool ExecuteSql(const char* sql, DbRows* rows, DbColumns* columns);
    // The result handed to sink row by row, as the back end reads it.
    bool ExecuteSql(const char* sql, DbColumns* columns, const DbRowSink& sink);
    // The media row, the participants and (for a "cad" record) the
    // call-associated values of one record, in one transaction where the
    // back end has them; returns the media id. A record whose file has a
    // row already is not added again: its media id is returned.
    int64_t AddRecord(const VIZ_String& qv_id, const VIZ_String& path, DescriptionParser& description);
    // The rows of several records (each as AddRecord adds it) in one
    // transaction: all of them or, after a failure, none.
    struct NewRecord {
        VIZ_String qv_id;
        VIZ_String path;
        DescriptionParser* description;
    };
    void AddRecords(const std::vector<NewRecord>& records);
    // The media id of the row of a record file; -1 when it has none.
    int64_t FindFile(const VIZ_String& path);
    // True when a row names the record `file` (its path without extension)
    // with any extension; an indexed range lookup.
    bool HasRecord(const VIZ_String& file);
    // True when the rebuild marker is set.
    bool RebuildMarked();
    // The end of a rebuild: removes the rows under the own roots whose file
    // is no regular file any more, with their participants, a batch of rows
    // per transaction. A file is gone only when looking at it says so (no
    // such file, a path component that is no folder); a row whose file
    // cannot be examined (any other error) stays, and the sweep logs how
    // many did once. Rows whose file is there stay as they are, with
    // their ids, whoever added them; a row added meanwhile names a file that
    // is there (a record's file is in place before its row).
    void RemoveRowsWithoutFile();
    static constexpr size_t kRemoveBatch = 500;
    VIZ_String GetFileName(int64_t media_id);
    void DeleteRecord(int64_t media_id);

    // The folders inside which files named by the index may be probed or
    // deleted; a path outside all of them (or with a ".." step) is left
    // alone. Set once, before the interface is shared.
    void SetArchiveRoots(std::vector<VIZ_String> roots) { archive_roots_ = std::move(roots); }
    // The folders this archiver rescans in a rebuild (its archive entries'
    // storage roots): on an index shared with other archivers a rebuild
    // removes and refills only the rows whose FILENAME begins with one of
    // them. Set once, before the interface is shared.
    void SetOwnRoots(std::vector<VIZ_String> roots) { own_roots_ = std::move(roots); }
    // The stop check of the client statements that ExecuteSql runs from now
    // on (empty: none). Set by the manager under its lock.
    void SetClientStop(DbStopCheck stop) { client_stop_ = std::move(stop); }

    // Renames the ".wav" files of "callrec" and "vm" rows whose ".mp3"
    // exists. Takes no mutex: the manager calls it under its own lock.
    virtual void RepairMp3Names() = 0;

protected:
    DataBaseInterface() = default;

    bool InArchiveRoot(const VIZ_String& path) const;
    const std::vector<VIZ_String>& OwnRoots() const { return own_roots_; }
    bool ClientStopRequested() const { return client_stop_ && client_stop_(); }
    // The first text after every text that begins with prefix (its last byte
    // raised by one): [prefix, PrefixEnd(prefix)) is a range on an index.
    static VIZ_String PrefixEnd(const VIZ_String& prefix);
    // path with the extension of its last component replaced (or appended).
    static VIZ_String BesideFile(const VIZ_String& path, const char* extension);
    // The description beside a data file: the extension of the last path
    // component, if any, replaced by ".descr"; otherwise ".descr" appended.
    static VIZ_String DescriptionFile(const VIZ_String& path);
    // A call recording's capture kept beside its data file (same rule, the
    // storage's kKeptCaptureExtension); a deleted record takes it along.
    static VIZ_String KeptCaptureFile(const VIZ_String& path);

    virtual void UpdateFileName(int32_t media_id, const VIZ_String& file_name) = 0;
    virtual int64_t AddMedia(const VIZ_String& qv_id, const VIZ_String& path, DescriptionParser& description) = 0;
    // name is stored as the user's display name; it may be empty.
    virtual int64_t GetUserId(int32_t box_id, int32_t db_id, const char* name) = 0;
    virtual int64_t GetGroupId(GroupParticipant& group) = 0;
    virtual void AddUserParticipant(int64_t media_id, int64_t user_id, int32_t role) = 0;
    virtual void AddUserGroupParticipant(int64_t media_id, int64_t user_id, int64_t group_id, int32_t role) = 0;
    virtual void AddGroupParticipant(int64_t media_id, int64_t group_id, int32_t role) = 0;
    virtual void AddExternalParticipant(int64_t media_id, const char* address, int32_t role) = 0;
    // True when the schema was created anew.
    virtual bool DoCreate(bool force) = 0;
    virtual bool DoDestroy() = 0;
    virtual bool AddImText(int64_t media_id, const VIZ_String& text);
    // Fills columns (when given) first, then hands every row to sink.
    virtual bool DoExecuteSql(const char* sql, DbColumns* columns, const DbRowSink& sink);
    virtual VIZ_String DoGetFileName(int64_t media_id) = 0;
    virtual void DoDeleteRecord(int64_t media_id) = 0;
    // Empty when there is none.
    virtual VIZ_String DoGetLastProcessedFile(const VIZ_String& path) = 0;
    virtual void DoDoneRebuild() = 0;
    virtual void DoStartRebuild() = 0;
    // Hands every row whose file name lies in [low, high) to each: its
    // media id and file name.
    virtual void DoFilesBetween(const VIZ_String& low, const VIZ_String& high,
                                const std::function<void(int64_t, const char*)>& each) = 0;
    // Removes the media rows of the ids and their participants, in one
    // transaction.
    virtual void DoRemoveRows(const std::vector<int64_t>& ids) = 0;
    // The media id of the file's row, -1 without one (an indexed lookup).
    virtual int64_t DoFindFile(const VIZ_String& path) = 0;
    // A row whose file name lies in [low, high) exists.
    virtual bool DoHasFileBetween(const VIZ_String& low, const VIZ_String& high) = 0;
    virtual bool DoRebuildMarked() = 0;
    // Around the rows of one AddRecord: a back end that can writes them in
    // one transaction. AbandonRecord follows a failure and raises nothing.
    virtual void BeginRecord() {}
    virtual void CommitRecord() {}
    virtual void AbandonRecord() noexcept {}

private:
    // A record's rows inside the open transaction, unless its file has a
    // row already; its media id.
    int64_t AddRecordIfNew(const VIZ_String& qv_id, const VIZ_String& path, DescriptionParser& description);
    int64_t AddRecordRows(const VIZ_String& qv_id, const VIZ_String& path, DescriptionParser& description);

    std::vector<VIZ_String> archive_roots_;
    std::vector<VIZ_String> own_roots_;
    DbStopCheck client_stop_;
};
