/*
 * Keeps the index of recorded media in an SQLite file: one row per recording, with its users,
 * groups, external parties and call data, plus a marker for a rebuild in progress. DoCreate comes
 * first; under a lock file it checks or makes the schema and notes the file's device and inode,
 * which BeginRecord and the client SQL paths compare later. A record is written between
 * BeginRecord and CommitRecord, or undone by AbandonRecord, with AddMedia supplying the id that
 * the participant rows refer to. Fixed statements stay prepared and are reached through Kept,
 * while client text runs under temporary restrictions.
 */
#include "engine/database/sqlite_adapter.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>

#include <sqlite3.h>

#include "engine/context/engine_context.h"
#include "engine/context/record_time.h"
#include "engine/database/archive_schema.h"
#include "engine/database/database_manager.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/db_log.h"
#include "engine/database/sqlite_client_sql.h"
#include "engine/database/sqlite_exception.h"
#include "engine/storage/file_lock.h"
#include "engine/storage/storage_env.h"
#include "viz/viz_errno_text.h"

namespace {

// Same value as SQLite's SQLITE_DONE. DoGetFileName throws it for an unknown id, and
// DoGetLastProcessedFile uses it to tell an empty answer from a real failure.
constexpr int kNoRows = 101;

bool FileExists(const VIZ_String& path) { return access(path.c_str(), F_OK) == 0; }

// The index file's status, reached beneath its root without a link.
bool StatIndexFile(const VIZ_String& path, struct stat& st)
{
    // O_PATH is enough for fstat and needs no read permission on the file. On Linux, closing an
    // ordinary descriptor of a file drops the process's POSIX locks on it, which SQLite depends
    // on; closing an O_PATH descriptor does not.
    const int fd = OpenStoragePath(path.c_str(), O_PATH);
    if (fd < 0)
        return false;
    const bool seen = ::fstat(fd, &st) == 0;
    ::close(fd);
    return seen;
}

// The rules of client SQL (SqliteClientSql) also hold for the statements
// that run on the engine's connection through ExecuteSql.
using Rules = SqliteClientSql;

// The statements of a record's rows and of the lookups by record, kept
// prepared on the connection: a record costs no parse and no text
// formatting. Values are bound.
enum Kept : size_t {
    kBegin,
    kCommit,
    kRollback,
    kFindFile,
    kFileBetween,
    kFileName,
    kDeleteMedia,
    kDeleteParticipants,
    kInsertMedia,
    kUpdateFileName,
    kSelectUser,
    kInsertUser,
    kUpdateUser,
    kSelectGroup,
    kInsertGroup,
    kUpdateGroup,
    kInsertParticipant,
    kFindCad,
    kInsertCad,
    kUpdateCad,
    kFilesBetween,
    kKeptCount,
};

// Entry i is the text for enumerator i of the list above, so both must be changed together and in
// the same order. The assertion below compares lengths, not order: two swapped entries would still
// compile and run the wrong statement.
constexpr const char* kKeptText[] = {
    "begin immediate;",
    "commit;",
    "rollback;",
    "select MEDIA_ID from media where FILENAME = ?1 limit 1;",
    "select 1 from media where FILENAME >= ?1 and FILENAME < ?2 limit 1;",
    "select FILENAME from media where MEDIA_ID = ?1;",
    "delete from media where MEDIA_ID = ?1;",
    "delete from participants where MEDIA_ID = ?1;",
    "insert into media (MEDIA_TYPE, CALL_ID, TIMESTAMP, FILENAME, QV_ID) values(?1, ?2, ?3, ?4, ?5);",
    "update media set FileName = ?1 where MEDIA_ID = ?2;",
    "select USER_ID, DISPLAY_NAME from users where UNIQUE_ID = ?1;",
    "insert into users (DISPLAY_NAME, UNIQUE_ID) values(?1, ?2);",
    "update users set DISPLAY_NAME = ?1, UNIQUE_ID = ?2 where USER_ID = ?3;",
    "select GROUP_ID, DISPLAY_NAME from groups where UNIQUE_ID = ?1;",
    "insert into groups (GROUP_NAME, DISPLAY_NAME, UNIQUE_ID) values(?1, ?2, ?3);",
    "update groups set GROUP_NAME = ?1, DISPLAY_NAME = ?2, UNIQUE_ID = ?3 where GROUP_ID = ?4;",
    // Columns a party does not have are bound NULL, as if left out.
    "insert into participants (MEDIA_ID, USER_ID, GROUP_ID, EXTERNAL_ADDRESS, ROLE) values(?1, ?2, ?3, ?4, ?5);",
    "select 1 from cad where CALL_ID = ?1 and NAME = ?2;",
    "insert into cad (MEDIA_ID, CALL_ID, NAME, VALUE, DESCRIPTION) values(?1, ?2, ?3, ?4, ?5);",
    "update cad set MEDIA_ID = ?1, VALUE = ?2, DESCRIPTION = ?3 where CALL_ID = ?4 and NAME = ?5;",
    "select MEDIA_ID, FILENAME from media where FILENAME >= ?1 and FILENAME < ?2;",
};
static_assert(std::size(kKeptText) == kKeptCount && kKeptCount <= SQLiteDB::kMaxKept);

// The exclusive lock of "<index>-schema.lock" for as long as one process
// checks, makes or replaces the index file (TakeLockFile, waiting until the
// engine or the manager stops). On a file system without locks the process goes on alone,
// as a single archiver would; a lock file that cannot be opened or locked
// says nothing about the others, and the index is not opened.
class SchemaFileLock {
public:
    // Blocks until the lock is held or a stop is requested, and throws when there is no lock, so
    // the code after a constructed object runs as its holder.
    explicit SchemaFileLock(const VIZ_String& index)
    {
        const std::string path = std::string(index.c_str()) + "-schema.lock";
        // The engine's stop asks the manager first, and waits for the
        // manager's lock, which this wait holds.
        const LockFile file = TakeLockFile(path, [](int ms) {
            // The manager's flag is tested first and answers at once; the event wait may take up
            // to ms milliseconds, and true means that waiting should end.
            return DataBaseManager::instance()->IsStopping() ||
                EngineContext::instance()->GetStopEvent().wait(ms) == WAIT_OBJECT_0;
        });
        if (file.fd < 0)
            throw SQLiteException(SQLITE_CANTOPEN, "Can't take the schema lock %s: %s", path.c_str(),
                                  file.why.c_str());
        fd_ = file.fd;
    }
    ~SchemaFileLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time and give up the lock while the other
    // object still counts on it.
    SchemaFileLock(const SchemaFileLock&) = delete;
    SchemaFileLock& operator=(const SchemaFileLock&) = delete;

private:
    int fd_ = -1;
};


} // namespace

SqliteDataBaseInterfaceAdapter::SqliteDataBaseInterfaceAdapter(const VIZ_String& folder, const VIZ_String& file,
                                                               std::shared_ptr<SQLiteBinding> binding)
    : SQLiteDB(file, std::move(binding)), folder_(folder), file_(file)
{
}

SqliteDataBaseInterfaceAdapter::~SqliteDataBaseInterfaceAdapter() = default;

// A time that cannot be converted becomes -1, and AddMedia stores that value instead of refusing
// the record.
int64_t SqliteDataBaseInterfaceAdapter::TimestampSeconds(const std::tm& time)
{
    return RecordTimeSeconds(time).value_or(-1);
}

// The slot picks both the text and the place where its prepared statement is kept, so it must be
// below kKeptCount.
SQLiteDB::Use SqliteDataBaseInterfaceAdapter::Kept(size_t slot) { return Reuse(slot, kKeptText[slot]); }

void SqliteDataBaseInterfaceAdapter::UpdateFileName(int32_t media_id, const VIZ_String& file_name)
{
    Kept(kUpdateFileName).Text(1, file_name).Int(2, media_id).Step();
}

// Points index rows at the .mp3 file when the .wav they name is gone and the .mp3 exists. A
// database failure is logged and ends the repair; renames already made stay.
void SqliteDataBaseInterfaceAdapter::RepairMp3Names()
{
    try {
        std::unique_ptr<SQLiteStatement> rows(
            CreateStatement("select media_id, filename from media where (media_type = 'callrec' or media_type = "
                            "'vm') and filename like '%.wav'"));
        std::vector<std::pair<int64_t, VIZ_String>> renames;
        while (rows->Step()) {
            const char* name = rows->GetColumnText(1);
            const VIZ_String wav(name ? name : "");
            // The length is tested before four characters are cut off: "/a/x.wav" becomes "/a/x"
            // and then "/a/x.mp3". Names outside the archive root are not probed on disk.
            if (wav.size() < 4 || !InArchiveRoot(wav) || FileExists(wav))
                continue;
            VIZ_String mp3 = wav.substr(0, wav.size() - 4);
            mp3 += ".mp3";
            if (FileExists(mp3))
                renames.emplace_back(rows->GetColumnInt64(0), mp3);
        }
        // The select is finished before the updates start, because they change the table and the
        // column it reads.
        rows.reset();
        for (const auto& [media_id, mp3] : renames)
            UpdateFileName(int32_t(media_id), mp3);
    } catch (const SQLiteException& e) {
        VIZ_Debug_Print(sqlite_group(), 1, "[SqliteDataBaseInterfaceAdapter::RepairMp3Names] %s\n", e.message().c_str());
    }
}

int64_t SqliteDataBaseInterfaceAdapter::AddMedia(const VIZ_String& qv_id, const VIZ_String& path,
                                                 DescriptionParser& description)
{
    Kept(kInsertMedia)
        .Text(1, description.GetType())
        .Text(2, description.GetCallInfo().call_id_text)
        .Int(3, TimestampSeconds(description.GetTimestamp()))
        .Text(4, path)
        .Text(5, qv_id)
        .Step();
    // This is the row id of the connection's latest insert, so no other insert may come between
    // the Step above and this call.
    return GetLastInsertRowId();
}

// Finds the user by the id combined from box_id and db_id, adds a missing one, and updates the
// stored name when a different, non-empty one arrives. The result is the USER_ID for the
// participant rows.
int64_t SqliteDataBaseInterfaceAdapter::GetUserId(int32_t box_id, int32_t db_id, const char* name)
{
    const int64_t unique_id = archive_schema::UniqueId(box_id, db_id);
    const bool named = name && *name;
    int64_t id = -1;
    bool renamed = false;
    {
        // The block ends the use of the select before the insert or update below runs on the same
        // table.
        SQLiteDB::Use row = Kept(kSelectUser);
        if (row.Int(1, unique_id).Step()) {
            id = row.ColumnInt64(0);
            const char* stored = row.ColumnText(1);
            // A stored NULL counts as an empty name. A null or empty new name never marks a
            // rename, so it cannot wipe out a known one.
            renamed = named && std::strcmp(stored ? stored : "", name) != 0;
        }
    }
    if (id == -1) {
        // A user first seen without a name gets the placeholder; a later call with "Ann" finds the
        // two texts different and replaces it.
        Kept(kInsertUser).Text(1, named ? name : "<UNKNOWN USER>").Int(2, unique_id).Step();
        return GetLastInsertRowId();
    }
    if (renamed)
        Kept(kUpdateUser).Text(1, name).Int(2, unique_id).Int(3, id).Step();
    return id;
}

int64_t SqliteDataBaseInterfaceAdapter::GetGroupId(GroupParticipant& group)
{
    const int64_t unique_id = archive_schema::UniqueId(group.box_id, group.db_id);
    int64_t id = -1;
    bool renamed = false;
    {
        SQLiteDB::Use row = Kept(kSelectGroup);
        if (row.Int(1, unique_id).Step()) {
            id = row.ColumnInt64(0);
            const char* stored = row.ColumnText(1);
            renamed = !group.name.empty() && group.name != (stored ? stored : "");
        }
    }
    // Unlike a user, a group without a name gets no placeholder: its empty text is stored as it
    // is.
    if (id == -1) {
        Kept(kInsertGroup).Text(1, group.name).Text(2, group.display).Int(3, unique_id).Step();
        return GetLastInsertRowId();
    }
    if (renamed)
        Kept(kUpdateGroup).Text(1, group.name).Text(2, group.display).Int(3, unique_id).Int(4, id).Step();
    return id;
}

// Columns left unbound are NULL, as if the insert did not name them.
void SqliteDataBaseInterfaceAdapter::AddUserParticipant(int64_t media_id, int64_t user_id, int32_t role)
{
    Kept(kInsertParticipant).Int(1, media_id).Int(2, user_id).Int(5, role).Step();
}

void SqliteDataBaseInterfaceAdapter::AddUserGroupParticipant(int64_t media_id, int64_t user_id, int64_t group_id,
                                                             int32_t role)
{
    Kept(kInsertParticipant).Int(1, media_id).Int(2, user_id).Int(3, group_id).Int(5, role).Step();
}

void SqliteDataBaseInterfaceAdapter::AddGroupParticipant(int64_t media_id, int64_t group_id, int32_t role)
{
    Kept(kInsertParticipant).Int(1, media_id).Int(3, group_id).Int(5, role).Step();
}

void SqliteDataBaseInterfaceAdapter::AddExternalParticipant(int64_t media_id, const char* address, int32_t role)
{
    // A null address is stored as empty text, so this column is not NULL as it is in the rows of
    // the other participant kinds.
    Kept(kInsertParticipant).Int(1, media_id).Text(4, address ? address : "").Int(5, role).Step();
}

// Keeps one row per call id and name. If media 7 and then media 9 of the same call bring the same
// name, the second call updates the row, which then belongs to media 9 with the newer value.
void SqliteDataBaseInterfaceAdapter::AddCad(int64_t media_id, const VIZ_String& call_id, const VIZ_String& name,
                                            const VIZ_String& value, const VIZ_String& description)
{
    try {
        bool found = false;
        {
            SQLiteDB::Use row = Kept(kFindCad);
            found = row.Text(1, call_id).Text(2, name).Step();
        }
        if (!found)
            Kept(kInsertCad).Int(1, media_id).Text(2, call_id).Text(3, name).Text(4, value).Text(5, description).Step();
        else
            Kept(kUpdateCad).Int(1, media_id).Text(2, value).Text(3, description).Text(4, call_id).Text(5, name).Step();
    } catch (const VIZ_Exception& e) {
        // The value is lost; the reader goes on with the next one.
        VIZ_Debug_Print(sqlite_group(), 1, "[SqliteDataBaseInterfaceAdapter::AddCad] %s\n", e.message().c_str());
    }
}

bool SqliteDataBaseInterfaceAdapter::IsDamagedFileError(const VIZ_Exception& e)
{
    const SQLiteException* sqlite = dynamic_cast<const SQLiteException*>(&e);
    constexpr int kCorrupt = 11;
    constexpr int kNotADb = 26;
    // The low byte of an extended SQLite code is its primary code: 267 & 0xff is 11, so the
    // detailed variants of corruption count too. Any other exception type gives a null pointer and
    // false.
    return sqlite && ((sqlite->code() & 0xff) == kCorrupt || (sqlite->code() & 0xff) == kNotADb);
}

void SqliteDataBaseInterfaceAdapter::NoteFileIdentity()
{
    struct stat st;
    if (StatIndexFile(file_, st)) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
}

void SqliteDataBaseInterfaceAdapter::CheckFileIdentity()
{
    // An inode of 0 stands for no identity noted, so there is nothing to compare with yet.
    if (inode_ == 0)
        return;
    struct stat st;
    // Inode numbers are unique only within one device, so both must match. A file that cannot be
    // reached counts as replaced: on Linux an open connection would go on writing to the unlinked
    // file, and those rows would be lost with it.
    if (StatIndexFile(file_, st) && st.st_dev == device_ && st.st_ino == inode_)
        return;
    VIZ_Debug_Print(sqlite_group(), 0, "[SqliteDataBaseInterfaceAdapter] %s was removed or replaced\n",
                    file_.c_str());
    throw DB_Exception(3, VIZ_String("The index file was removed or replaced: ") + file_);
}

void SqliteDataBaseInterfaceAdapter::SetDamagedFileAside()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // The local time is added to the full name, as in "index.db.damaged-20240131-235959", which
    // keeps the old file in the same folder.
    const VIZ_String aside = file_ + ".damaged-" + stamp;
    VIZ_Debug_Print(sqlite_group(), 0, "[SqliteDataBaseInterfaceAdapter] %s is damaged (%s): moved aside as %s\n",
                    file_.c_str(), GetErrorMessage().c_str(), aside.c_str());
    // The rename comes before Drop so that the damaged data survive under the new name; if it
    // fails, the exception leaves Drop uncalled.
    if (StorageFs().Rename(file_.c_str(), aside.c_str()) != 0)
        throw SQLiteException(26, "Cannot move the damaged index %s aside", file_.c_str());
    Drop();
}

// Returns true when the tables were made anew, and the index therefore starts without rows: on
// force, after damage, when an expected table or index is missing, or when the version differs.
bool SqliteDataBaseInterfaceAdapter::DoCreate(bool force)
{
    // Archivers that share the index file check and make its schema one at
    // a time, each on the file that is there once it holds the lock: one
    // that made the file anew meanwhile has finished it, and the identity
    // noted below is that of the file this connection writes to.
    const SchemaFileLock schema(file_);
    Reopen();
    if (!IsOpen())
        throw SQLiteException(1, "Cannot open db: %s", GetErrorMessage().c_str());
    bool damaged = false;
    try {
        // One flush per committed record, and a crash never loses one.
        Execute("pragma journal_mode=WAL;");
        Execute("pragma synchronous=FULL;");
        // SQLite reads the file lazily, so opening it proves little. This query makes it read the
        // schema and brings damage to light here; the count itself is not used.
        QueryValue("select count(*) from sqlite_master;");
    } catch (const SQLiteException& e) {
        // Other failures, such as a busy or unreadable file, are passed on, so that an intact
        // index is not moved aside.
        if (!IsDamagedFileError(e))
            throw;
        damaged = true;
    }
    if (damaged) {
        SetDamagedFileAside();
        Execute("pragma journal_mode=WAL;");
        Execute("pragma synchronous=FULL;");
        // The new file has no tables yet, so the script must run whatever the checks below find.
        force = true;
    }
    found_.clear();
    for (const char* name : archive_schema::kCheckList)
        found_[VIZ_String(name)] = false;
    {
        std::unique_ptr<SQLiteStatement> names(
            CreateStatement("select name from sqlite_master where (type='table' or type='index');"));
        while (names->Step()) {
            const char* text = names->GetColumnText(0);
            VIZ_String name(text ? text : "");
            // SQLite keeps the case used in the create statement, so names are lowered before they
            // are looked up.
            name.to_lower();
            auto it = found_.find(name);
            if (it != found_.end())
                it->second = true;
        }
    }
    bool recreate = false;
    for (const auto& entry : found_)
        recreate = recreate || !entry.second;
    // The version is asked for only when all expected names were found; otherwise the schema is
    // remade anyway.
    if (!recreate)
        recreate = QueryValue("select * from version;") != archive_schema::kSqliteVersion;
    const bool created = recreate || force;
    if (created) {
        Drop();
        // Execute takes a format, so each statement is passed as an argument and a "%" in it stays
        // literal. The version row below is itself a format that takes the version number.
        for (const char* statement : archive_schema::kSqliteScript)
            Execute("%s", statement);
        Execute(archive_schema::kSqliteVersionRow, archive_schema::kSqliteVersion);
    }
    std::unique_ptr<SQLiteStatement> rebuild(
        CreateStatement("select * from sqlite_master where type = 'table' and name = 'rebuild';"));
    const bool has_rebuild = rebuild->Step();
    // Ends the select before a table is created on the same connection.
    rebuild.reset();
    if (!has_rebuild)
        Execute("%s", archive_schema::kRebuildTable);
    // WAL mode is stored in the file, but the synchronous setting belongs to the connection; both
    // are set again after Drop.
    if (created) {
        Execute("pragma journal_mode=WAL;");
        Execute("pragma synchronous=FULL;");
    }
    // Noted last, after any rename or Drop; an identity taken earlier would be that of the old
    // file, and CheckFileIdentity would reject the new one.
    NoteFileIdentity();
    return created;
}

// Leaves the index file alone and reports success.
bool SqliteDataBaseInterfaceAdapter::DoDestroy() { return true; }

bool SqliteDataBaseInterfaceAdapter::AddImText(int64_t, const VIZ_String&) { return false; }

// Runs client text on the engine's own connection and hands over each row as text. An exception
// from the sink, such as a cancel, passes through, and the guard still lifts the restrictions.
bool SqliteDataBaseInterfaceAdapter::DoExecuteSql(const char* sql, DbColumns* columns, const DbRowSink& sink)
{
    // Held while the client's statement is prepared and run (VACUUM INTO
    // asks for its file only when it runs): the authorizer, the bounds and
    // the stop check; the engine's own statements run without them.
    struct ClientGuard {
        explicit ClientGuard(SqliteDataBaseInterfaceAdapter& a) : adapter(a)
        {
            sqlite3* db = a.handle();
            if (!db)
                return;
            // SQLite consults the authorizer while it prepares a statement, so it must be set
            // before CreateStatement below.
            a.binding()->set_authorizer(db, Rules::ClientAuthorizer, nullptr);
            // Setting a limit returns the former one, which is saved here and put back by the
            // destructor.
            for (size_t i = 0; i < std::size(Rules::kClientLimits); ++i)
                saved[i] = a.binding()->limit(db, Rules::kClientLimits[i].first, Rules::kClientLimits[i].second);
            // SQLite calls this at intervals of kProgressSteps steps of its virtual machine, and a
            // nonzero answer interrupts the statement. A long scan that yields no rows can thus be
            // stopped too.
            a.binding()->progress_handler(db, Rules::kProgressSteps, &ClientGuard::Progress, &a);
        }
        // The guard is declared before the statement, so the statement is destroyed first and the
        // restrictions last for its whole life.
        ~ClientGuard()
        {
            sqlite3* db = adapter.handle();
            if (!db)
                return;
            adapter.binding()->progress_handler(db, 0, nullptr, nullptr);
            for (size_t i = 0; i < std::size(Rules::kClientLimits); ++i)
                adapter.binding()->limit(db, Rules::kClientLimits[i].first, saved[i]);
            adapter.binding()->set_authorizer(db, nullptr, nullptr);
        }
        static int Progress(void* a) { return static_cast<SqliteDataBaseInterfaceAdapter*>(a)->ClientStopRequested(); }
        SqliteDataBaseInterfaceAdapter& adapter;
        int saved[std::size(Rules::kClientLimits)] = {};
    } guard(*this);
    CheckFileIdentity();
    std::unique_ptr<SQLiteStatement> statement(CreateStatement(sql));
    const int count = statement->GetColumnCount();
    // Names are added before the first row, so a sink that reads them finds them filled, and an
    // empty result still has its headings.
    if (columns) {
        for (int i = 0; i < count; ++i)
            columns->push_back(statement->GetColumnName(i));
    }
    // One row at a time: the caller decides what is kept.
    DbRow row;
    while (statement->Step()) {
        // The sink may move values out of the row, as SearchJob::LookUp does, so it is emptied and
        // given room again each time.
        row.clear();
        row.reserve(count);
        for (int i = 0; i < count; ++i) {
            const char* value = statement->GetColumnText(i);
            // NULL and empty text look the same to the caller.
            row.emplace_back(value ? value : "");
        }
        sink(row);
    }
    return true;
}

std::unique_ptr<ClientSqlConnection> SqliteDataBaseInterfaceAdapter::OpenClientSql()
{
    // Without this check the client's connection could open a different file under the same name
    // than the one the engine holds.
    CheckFileIdentity();
    return std::make_unique<SqliteClientSql>(file_, SharedBinding());
}

// An unknown id throws, whereas a record with a NULL name returns an empty string.
VIZ_String SqliteDataBaseInterfaceAdapter::DoGetFileName(int64_t media_id)
{
    SQLiteDB::Use row = Kept(kFileName);
    if (!row.Int(1, media_id).Step())
        throw SQLiteException(kNoRows, "No lines in output");
    const char* name = row.ColumnText(0);
    return VIZ_String(name ? name : "");
}

void SqliteDataBaseInterfaceAdapter::DoDeleteRecord(int64_t media_id)
{
    // The name is read while the row still exists. The files go before the rows: after an
    // interruption between the two, the row still names the files and the deletion can be
    // repeated.
    const VIZ_String path = GetFileName(media_id);
    if (InArchiveRoot(path)) {
        // The results are not checked: a file that is already gone does not keep the rows from
        // being removed.
        StorageFs().Unlink(path.c_str());
        StorageFs().Unlink(DescriptionFile(path).c_str());
        StorageFs().Unlink(KeptCaptureFile(path).c_str());
    } else {
        VIZ_Debug_Print(sqlite_group(), 1,
                        "[SqliteDataBaseInterfaceAdapter::DoDeleteRecord] %s lies outside the archive, kept\n",
                        path.c_str());
    }
    Kept(kDeleteMedia).Int(1, media_id).Step();
    Kept(kDeleteParticipants).Int(1, media_id).Step();
}

VIZ_String SqliteDataBaseInterfaceAdapter::DoGetLastProcessedFile(const VIZ_String& path)
{
    // "%" and "_" in a folder name are no wildcards.
    VIZ_String prefix;
    for (size_t i = 0; i < path.size(); ++i) {
        // The backslash is the escape character of the query, so it needs escaping itself.
        // "/rec/a_b" becomes "/rec/a\_b", which no longer matches "/rec/axb".
        if (path[i] == '%' || path[i] == '_' || path[i] == '\\')
            prefix += '\\';
        prefix += path[i];
    }
    try {
        // The join with rebuild yields rows only while a rebuild is marked; otherwise the answer
        // is empty. In the format, %q doubles single quotes and %% leaves the one "%" that matches
        // the rest of the name.
        return QueryValue("select media.FILENAME from media, rebuild where media.FILENAME like '%q%%' escape '\\' "
                          "order by media.MEDIA_ID desc limit 1;",
                          prefix.c_str());
    } catch (const SQLiteException& e) {
        if (e.code() != kNoRows)
            throw;
        return VIZ_String();
    }
}

// The marker is a row in the index file, so it outlives a restart: an interrupted rebuild stays
// marked until this call.
void SqliteDataBaseInterfaceAdapter::DoDoneRebuild() { Execute("delete from rebuild"); }

void SqliteDataBaseInterfaceAdapter::DoStartRebuild() { Execute("insert into rebuild(flag) values(1)"); }

// Returns the MEDIA_ID of the exact name, or -1 when it is not indexed.
int64_t SqliteDataBaseInterfaceAdapter::DoFindFile(const VIZ_String& path)
{
    SQLiteDB::Use row = Kept(kFindFile);
    return row.Text(1, path).Step() ? row.ColumnInt64(0) : -1;
}

void SqliteDataBaseInterfaceAdapter::BeginRecord()
{
    CheckFileIdentity();
    // The immediate form takes SQLite's write lock now, so a conflict with another writer shows
    // before any row of the record is written.
    Kept(kBegin).Step();
}

void SqliteDataBaseInterfaceAdapter::CommitRecord() { Kept(kCommit).Step(); }

// Meant for use while another exception is being handled: DoRemoveRows rethrows the first failure
// after this call, so a failing rollback is logged instead of replacing it.
void SqliteDataBaseInterfaceAdapter::AbandonRecord() noexcept
{
    try {
        Kept(kRollback).Step();
    } catch (const VIZ_Exception& e) {
        // A failed statement may have ended the transaction already.
        VIZ_Debug_Print(sqlite_group(), 2, "[SqliteDataBaseInterfaceAdapter::AbandonRecord] %s\n", e.message().c_str());
    }
}

// The range includes low and excludes high. In SQLite's default byte order "0" follows "/", so
// "/rec/1/" to "/rec/10" covers what lies below "/rec/1/" and not "/rec/10" itself.
bool SqliteDataBaseInterfaceAdapter::DoHasFileBetween(const VIZ_String& low, const VIZ_String& high)
{
    SQLiteDB::Use row = Kept(kFileBetween);
    return row.Text(1, low).Text(2, high).Step();
}

void SqliteDataBaseInterfaceAdapter::DoFilesBetween(const VIZ_String& low, const VIZ_String& high,
                                                    const std::function<void(int64_t, const char*)>& each)
{
    SQLiteDB::Use rows = Kept(kFilesBetween);
    rows.Text(1, low).Text(2, high);
    // The statement stays in use while the callback runs, and the name it gets is valid only until
    // the next Step, so a callback that keeps the name must copy it.
    while (rows.Step())
        each(rows.ColumnInt64(0), rows.ColumnText(1));
}

void SqliteDataBaseInterfaceAdapter::DoRemoveRows(const std::vector<int64_t>& ids)
{
    // Begun outside the try: if it fails, no transaction was started and there is nothing to roll
    // back. After that, the rows of all ids go together or none do.
    BeginRecord();
    try {
        for (const int64_t media_id : ids) {
            Kept(kDeleteParticipants).Int(1, media_id).Step();
            Kept(kDeleteMedia).Int(1, media_id).Step();
        }
        CommitRecord();
    } catch (...) {
        AbandonRecord();
        throw;
    }
}

// QueryValue answers as text, hence the comparison with "0". Several start marks count as one, and
// a single DoDoneRebuild clears them all.
bool SqliteDataBaseInterfaceAdapter::DoRebuildMarked() { return QueryValue("select count(*) from rebuild;") != "0"; }
