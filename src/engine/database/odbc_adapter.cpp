/*
 * Keeps the archive's index of records, users, groups, participants and call data in a database
 * reached over ODBC. DoCreate checks or builds the schema and prepares the fixed statements that
 * most of the other methods bind, run and reset. A record is written between BeginRecord and
 * CommitRecord or AbandonRecord; AddMedia notes each new id so that the commit can check that the
 * rows are really there. Names of users and groups are cached with their ids, and the cache is
 * dropped on a rollback because it may hold ids that were undone. All work shares one connection,
 * so a statement's reading must end before the next one starts.
 */
#include "engine/database/odbc_adapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "engine/context/engine_context.h"
#include "engine/context/profile_timer.h"
#include "engine/database/archive_schema.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/db_log.h"
#include "engine/database/index_schema_lock.h"
#include "engine/database/odbc_client_sql.h"
#include "engine/database/sqlite_adapter.h"
#include "engine/storage/storage_env.h"

using ODBCWrapper::BigIntValue;
using ODBCWrapper::LongValue;
using ODBCWrapper::ResetGuard;
using ODBCWrapper::Statement;
using ODBCWrapper::StringValue;

namespace {

// The position in this table is the statement's Fixed number: the constructor builds
// statements_[i] from entry i and compares i with the Fixed names. An entry added or moved here
// must be added or moved in that enumeration too, or a method binds its parameters to another
// statement.
const char* const kFixedSql[] = {
    "select CALL_ID from cad where CALL_ID = ? and NAME = ?;",
    "update cad set VALUE = ?, DESCRIPTION = ? where CALL_ID = ? and NAME = ?;",
    "insert into cad (MEDIA_ID, CALL_ID, NAME, VALUE, DESCRIPTION) values(?, ?, ?, ?, ?);",
    "select FILENAME from media where MEDIA_ID = ?;",
    "delete from media where MEDIA_ID = ?;",
    "delete from participants where MEDIA_ID = ?;",
    "delete from cad where MEDIA_ID = ?;",
    "insert into im (MEDIA_ID, TEXT) values(?, ?);",
    "insert into media (MEDIA_TYPE, CALL_ID, TIMESTAMP, DURATION, FILENAME, QV_ID) values(?, ?, ?, ?, ?, ?);",
    "select USER_ID, DISPLAY_NAME from users where UNIQUE_ID = ?;",
    "update users set DISPLAY_NAME = ? where USER_ID = ?;",
    "insert into users (DISPLAY_NAME, UNIQUE_ID) VALUES(?, ?);",
    "select GROUP_ID, GROUP_NAME, DISPLAY_NAME from groups where UNIQUE_ID = ?;",
    "update groups set GROUP_NAME = ?, DISPLAY_NAME = ? where GROUP_ID = ?;",
    "insert into groups (GROUP_NAME, DISPLAY_NAME, UNIQUE_ID) values(?, ?, ?);",
    "insert into participants (MEDIA_ID, USER_ID, ROLE) values(?, ?, ?);",
    "insert into participants (MEDIA_ID, GROUP_ID, ROLE) values(?, ?, ?);",
    "insert into participants (MEDIA_ID, USER_ID, GROUP_ID, ROLE) values(?, ?, ?, ?);",
    "insert into participants (MEDIA_ID, EXTERNAL_ADDRESS, ROLE) values(?, ?, ?);",
    "select MEDIA_ID from media where FILENAME = ?;",
    "select MEDIA_ID from media where FILENAME >= ? and FILENAME < ?;",
    // The two below: the MySQL form reads with a lock (kLatestSql), so that
    // a row another client committed during this transaction is seen.
    "select USER_ID, DISPLAY_NAME from users where UNIQUE_ID = ?;",
    "select GROUP_ID, GROUP_NAME, DISPLAY_NAME from groups where UNIQUE_ID = ?;",
    "select MEDIA_ID, FILENAME from media where FILENAME >= ? and FILENAME < ?;",
    "select MEDIA_ID from media where MEDIA_ID in (?, ?, ?, ?, ?, ?, ?, ?);",
};

// Inside a record's transaction the lookup locks the file name's place in
// its index, so that two clients adding the same file meet there (one of
// them is rolled back as a deadlock and finds the other's row when it runs
// again) instead of adding two rows. On a Galera cluster the lock holds on
// the node that takes it only: two clients on two nodes both find no row.
const char* const kLockedFileSql = "select MEDIA_ID from media where FILENAME = ? for update;";
// Under InnoDB's usual repeatable read a plain select keeps answering from the snapshot of the
// transaction's first read. The share lock makes it read the newest committed row instead. The
// columns must stay those of the plain form, since LoadUser and LoadGroup bind both forms alike.
const char* const kLatestUserSql = "select USER_ID, DISPLAY_NAME from users where UNIQUE_ID = ? lock in share mode;";
const char* const kLatestGroupSql =
    "select GROUP_ID, GROUP_NAME, DISPLAY_NAME from groups where UNIQUE_ID = ? lock in share mode;";

// The creation statements of the indexes, in the order of the check list's
// index names as the schema creates them.
const char* const kIndexSql[] = {
    "create index users_db_id_index on users(UNIQUE_ID);",
    "create index group_db_id_index on groups(UNIQUE_ID);",
    "create index media_filename_index on media(FILENAME);",
    "create index media_call_id_index on media(CALL_ID);",
    "create index media_timestamp_index on media(TIMESTAMP);",
    "create index media_type_index on media(MEDIA_TYPE);",
    "create index participants_address_index on participants(EXTERNAL_ADDRESS);",
    "create index participants_media_index on participants(MEDIA_ID);",
    "create index participants_role_index on participants(ROLE);",
    "create index participants_user_id_index on participants(USER_ID);",
    "create index cad_call_id_index on cad (CALL_ID asc);",
    "create index cad_name_index on cad (NAME asc);",
    "create index cad_value_index on cad (VALUE asc);",
    "create unique index cad_values_unique_index on cad (CALL_ID asc, NAME asc);",
};

// One column as CreateSchema hands it to ColumnDeclaration.
struct ColumnSpec {
    const char* name;
    SQLSMALLINT type;
    // Length of a text column; 0 for the types that take none.
    int32_t size;
    // No insert in kFixedSql gives a key column a value, so the database has to number these rows
    // itself.
    bool key;
    // The duplicate-key path in GetUserId and GetGroupId rests on this for UNIQUE_ID: without it
    // two clients could both insert the same user.
    bool unique;
};

// An initializer_list does not own its elements. They live here as long as kTables, which is
// initialised at namespace scope; a TableSpec copied from a local one would be left pointing at
// dead elements.
struct TableSpec {
    const char* name;
    std::initializer_list<ColumnSpec> columns;
};

// Some widths are repeated elsewhere: AddCad cuts VALUE to 255, and the upgrade in DoCreate alters
// CALL_ID to 18. A database that already carries the current version text is not altered to match
// a change made here; that needs a new version text as well.
const TableSpec kTables[] = {
    {"users",
     {{"USER_ID", SQL_BIGINT, 0, true, false},
      {"DISPLAY_NAME", SQL_VARCHAR, 255, false, false},
      {"UNIQUE_ID", SQL_BIGINT, 0, false, true}}},
    {"media",
     {{"MEDIA_ID", SQL_BIGINT, 0, true, false},
      {"MEDIA_TYPE", SQL_VARCHAR, 32, false, false},
      {"CALL_ID", SQL_VARCHAR, 18, false, false},
      {"TIMESTAMP", SQL_BIGINT, 0, false, false},
      {"DURATION", SQL_BIGINT, 0, false, false},
      {"FILENAME", SQL_VARCHAR, 255, false, false},
      {"QV_ID", SQL_VARCHAR, 255, false, false}}},
    {"participants",
     {{"PARTICIPANT_ID", SQL_BIGINT, 0, true, false},
      {"MEDIA_ID", SQL_BIGINT, 0, false, false},
      {"USER_ID", SQL_BIGINT, 0, false, false},
      {"GROUP_ID", SQL_BIGINT, 0, false, false},
      {"EXTERNAL_ADDRESS", SQL_VARCHAR, 255, false, false},
      {"ROLE", SQL_SMALLINT, 0, false, false}}},
    {"groups",
     {{"GROUP_ID", SQL_BIGINT, 0, true, false},
      {"GROUP_NAME", SQL_VARCHAR, 255, false, false},
      {"DISPLAY_NAME", SQL_VARCHAR, 255, false, false},
      {"UNIQUE_ID", SQL_BIGINT, 0, false, true}}},
    {"cad",
     {{"MEDIA_ID", SQL_BIGINT, 0, false, false},
      {"CALL_ID", SQL_VARCHAR, 18, false, false},
      {"NAME", SQL_VARCHAR, 255, false, false},
      {"VALUE", SQL_VARCHAR, 255, false, false},
      {"DESCRIPTION", SQL_VARCHAR, 255, false, false}}},
    {"version", {{"VERSION", SQL_VARCHAR, 255, false, false}}},
};


// Builds the connection options that bound the wait for the server in both directions: 30 gives
// "READ_TIMEOUT=30;WRITE_TIMEOUT=30".
std::string AnswerBound(int seconds)
{
    const std::string n = std::to_string(seconds);
    return "READ_TIMEOUT=" + n + ";WRITE_TIMEOUT=" + n;
}

} // namespace

// Connects and builds the fixed statements, but does not prepare them: the tables they name may
// not exist until DoCreate has run. The source, user and password are kept for OpenClientSql.
OdbcDataBaseInterfaceAdapter::OdbcDataBaseInterfaceAdapter(const VIZ_String&, const VIZ_String& source,
                                                           const VIZ_String& user, const VIZ_String& password,
                                                           int answer_seconds)
    : server_(std::make_unique<Server>(source.c_str(), user.c_str(), password.c_str(),
                                       AnswerBound(answer_seconds).c_str())),
      source_(source.c_str()), user_(user.c_str()), password_(password.c_str())
{
    users_.reserve(100);
    groups_.reserve(100);
    // Only this dialect gets the locking selects; the others keep the plain text from the table.
    const bool mysql = GetServerType() == 2;
    for (int i = 0; i < kFixedCount; ++i) {
        const char* sql = kFixedSql[i];
        if (mysql && i == kSelectUserLatest)
            sql = kLatestUserSql;
        if (mysql && i == kSelectGroupLatest)
            sql = kLatestGroupSql;
        if (mysql && i == kSelectMediaByFile)
            sql = kLockedFileSql;
        statements_[i] = std::make_unique<Statement>(*server_, sql);
    }
}

OdbcDataBaseInterfaceAdapter::~OdbcDataBaseInterfaceAdapter()
{
    // The statements were built on *server_, so they go before the connection does.
    for (auto& s : statements_)
        s.reset();
    server_.reset();
}

// Maps the dialect's id to the adapter's own numbering: 0 becomes 1, 1 becomes 2 (the value the
// constructor takes for MySQL), and any other dialect gives -1.
int OdbcDataBaseInterfaceAdapter::GetServerType() const
{
    switch (server_->GetDialectId()) {
    case 0:
        return 1;
    case 1:
        return 2;
    default:
        return -1;
    }
}

// Stores one named value of a call. The pair of call id and name is unique in the table, so the
// pair is looked up first and an existing row is updated rather than a second one inserted. An
// update leaves MEDIA_ID alone: the row stays with the record that first wrote it.
void OdbcDataBaseInterfaceAdapter::AddCad(int64_t media_id, const VIZ_String& call_id, const VIZ_String& name,
                                          const VIZ_String& value, const VIZ_String& description)
{
    // VALUE holds 255 characters: a value of 300 loses its last 45, and one of 255 is stored
    // whole.
    const VIZ_String cut = value.size() > 255 ? value.substr(0, 255) : value;
    VIZ_String found;
    {
        // The block ends the guard, and with it the lookup's open result, before the insert or
        // update runs on the same connection.
        Statement& s = At(kSelectCad);
        ResetGuard reset(s);
        StringValue column("");
        s.AddColumn(&column);
        s.AddStringParam(call_id.c_str());
        s.AddStringParam(name.c_str());
        s.Execute(true);
        if (s.Fetch())
            found = column.ToString();
    }
    if (found.empty()) {
        ProfileTimerScope timed(odbc_profile_timer());
        Statement& s = At(kInsertCad);
        ResetGuard reset(s);
        s.AddBigIntParam(media_id);
        s.AddStringParam(call_id.c_str());
        s.AddStringParam(name.c_str());
        s.AddStringParam(cut.c_str());
        s.AddStringParam(description.c_str());
        s.Execute(true);
    } else {
        // The parameters follow the order of the question marks in the SQL: the new contents
        // first, then the two that pick the row.
        Statement& s = At(kUpdateCad);
        ResetGuard reset(s);
        s.AddStringParam(cut.c_str());
        s.AddStringParam(description.c_str());
        s.AddStringParam(call_id.c_str());
        s.AddStringParam(name.c_str());
        s.Execute(false);
    }
}

// Uses a statement of its own, run directly, because this update is not among the prepared ones;
// RepairMp3Names calls it once for each rename.
void OdbcDataBaseInterfaceAdapter::UpdateFileName(int32_t media_id, const VIZ_String& file_name)
{
    ProfileTimerScope timed(odbc_profile_timer());
    Statement s(*server_, "update media set filename = ? where media_id = ?");
    s.AddStringParam(file_name.c_str());
    s.AddLongParam(media_id);
    s.ExecuteDirect();
}

// Corrects rows that still name a .wav file after the recording became an .mp3. A row changes only
// if its .wav is gone and the .mp3 lies beside it: "/a/x.wav" becomes "/a/x.mp3". If neither file
// exists the row is left as it is.
void OdbcDataBaseInterfaceAdapter::RepairMp3Names()
{
    try {
        Statement s(*server_, "select media_id, filename from media where (media_type = 'callrec' or media_type = "
                              "'vm') and filename like '%.wav'");
        LongValue id(0);
        StringValue name("");
        s.AddColumn(&id);
        s.AddColumn(&name);
        s.Execute(true);
        // The renames wait until the reading is done: the connection runs one
        // statement at a time.
        std::vector<std::pair<int32_t, VIZ_String>> renames;
        while (s.Fetch()) {
            const VIZ_String wav = name.ToString();
            // The length test keeps size() - 4 from wrapping round for a short name. Names outside
            // this archive's root are passed over, as they may belong to another archiver on the
            // same index.
            if (wav.size() < 4 || !InArchiveRoot(wav) || access(wav.c_str(), F_OK) == 0)
                continue;
            VIZ_String mp3 = wav.substr(0, wav.size() - 4);
            mp3 += ".mp3";
            if (access(mp3.c_str(), F_OK) == 0)
                renames.emplace_back(id.GetValue(), mp3);
        }
        // Ends the select, so that the connection is free for the updates.
        s.Reset();
        for (const auto& [media_id, mp3] : renames)
            UpdateFileName(media_id, mp3);
    } catch (const ODBC_Exception& e) {
        // A database error ends the repair and is shown as the engine's status; it does not reach
        // the caller. Renames made before it are not taken back here.
        VIZ_String text;
        text.format("Error during repair mp3: %s", e.what());
        EngineContext::instance()->SetStatus(text);
    }
}

// Inserts the record's media row and returns the id the database gave it, which the participant,
// call data and text rows then refer to.
int64_t OdbcDataBaseInterfaceAdapter::AddMedia(const VIZ_String& qv_id, const VIZ_String& path,
                                               DescriptionParser& description)
{
    ProfileTimerScope timed(odbc_profile_timer());
    Statement& s = At(kInsertMedia);
    ResetGuard reset(s);
    const DescriptionCallInfo& call = description.GetCallInfo();
    s.AddStringParam(description.GetType().c_str());
    s.AddStringParam(call.call_id_text.c_str());
    // The conversion is shared with the SQLite adapter, so both kinds of index hold the same unit
    // in TIMESTAMP.
    s.AddBigIntParam(SqliteDataBaseInterfaceAdapter::TimestampSeconds(description.GetTimestamp()));
    s.AddLongParam(call.duration);
    s.AddStringParam(path.c_str());
    s.AddStringParam(qv_id.c_str());
    const int64_t media_id = s.ExecuteInsert();
    // CommitRecord looks for these ids before and after the commit. An insert that throws leaves
    // no id here, so only rows that were reported as written are looked for.
    written_.push_back(media_id);
    return media_id;
}

// Reads a user's row into the cache and returns its entry, or users_.end() if there is no row. The
// caller picks the plain or the locking select; both return the same two columns in the same
// order.
std::unordered_map<int64_t, OdbcDataBaseInterfaceAdapter::Cached>::iterator
OdbcDataBaseInterfaceAdapter::LoadUser(int64_t unique_id, Fixed select)
{
    Statement& s = At(select);
    ResetGuard reset(s);
    BigIntValue id(0);
    StringValue display("");
    s.AddColumn(&id);
    s.AddColumn(&display);
    s.AddBigIntParam(unique_id);
    s.Execute(true);
    if (!s.Fetch())
        return users_.end();
    // Replaces an entry already there, so that a fresh read wins over an older cached name.
    return users_.insert_or_assign(unique_id, Cached{display.ToString(), id.GetValue()}).first;
}

// The counterpart of LoadUser for groups. The display name is bound because the select returns it,
// but only the group name is cached, as that is what GetGroupId compares.
std::unordered_map<int64_t, OdbcDataBaseInterfaceAdapter::Cached>::iterator
OdbcDataBaseInterfaceAdapter::LoadGroup(int64_t unique_id, Fixed select)
{
    Statement& s = At(select);
    ResetGuard reset(s);
    BigIntValue id(0);
    StringValue group_name("");
    StringValue display("");
    s.AddColumn(&id);
    s.AddColumn(&group_name);
    s.AddColumn(&display);
    s.AddBigIntParam(unique_id);
    s.Execute(true);
    if (!s.Fetch())
        return groups_.end();
    return groups_.insert_or_assign(unique_id, Cached{group_name.ToString(), id.GetValue()}).first;
}

// Finds the user's row id in three steps: the cache, then the table, then an insert. If another
// client inserts the same user between the select and the insert, the unique index refuses ours
// and the other row is used. A null name counts as an empty one.
int64_t OdbcDataBaseInterfaceAdapter::GetUserId(int32_t box_id, int32_t db_id, const char* name)
{
    const int64_t unique_id = archive_schema::UniqueId(box_id, db_id);
    const VIZ_String given(name ? name : "");
    auto it = users_.find(unique_id);
    if (it == users_.end())
        it = LoadUser(unique_id, kSelectUser);
    if (it == users_.end()) {
        ProfileTimerScope timed(odbc_profile_timer());
        // A user without a name gets a placeholder, which is cached too. When a later call brings
        // "Desk 4", it differs from the placeholder and the update below stores it.
        const VIZ_String stored = given.empty() ? VIZ_String("<UNKNOWN USER>") : given;
        try {
            Statement& s = At(kInsertUser);
            ResetGuard reset(s);
            s.AddStringParam(stored.c_str());
            s.AddBigIntParam(unique_id);
            const int64_t id = s.ExecuteInsert();
            // Cached only after the insert has succeeded, so a failed insert leaves no id behind.
            users_.emplace(unique_id, Cached{stored, id});
            return id;
        } catch (const ODBC_Exception& e) {
            // Another archiver on this index added the user first: its row
            // is the user's, and the record goes on with it.
            if (!e.DuplicateKey())
                throw;
            // The locking form is needed on MySQL: the plain select could answer again from this
            // transaction's snapshot, in which the other client's row does not exist. If the row
            // still cannot be found, the original error goes on to the caller.
            it = LoadUser(unique_id, kSelectUserLatest);
            if (it == users_.end())
                throw;
            VIZ_Debug_Print(dbi_group(), 2, "[OdbcDataBaseInterfaceAdapter::GetUserId] user %lld added by another client\n",
                            static_cast<long long>(unique_id));
        }
    }
    // An empty name never overwrites a stored one. The cache changes only after the update has
    // run, so if that throws the old name stays and the next call tries again.
    if (!given.empty() && given != it->second.name) {
        Statement& s = At(kUpdateUser);
        ResetGuard reset(s);
        s.AddStringParam(given.c_str());
        s.AddBigIntParam(it->second.id);
        s.Execute(false);
        it->second.name = given;
    }
    return it->second.id;
}

// Works as GetUserId does, except that a group without a name is stored with the empty name and
// gets no placeholder.
int64_t OdbcDataBaseInterfaceAdapter::GetGroupId(GroupParticipant& group)
{
    const int64_t unique_id = archive_schema::UniqueId(group.box_id, group.db_id);
    auto it = groups_.find(unique_id);
    if (it == groups_.end())
        it = LoadGroup(unique_id, kSelectGroup);
    // The cache holds the group's name (what lookups compare), also after
    // an insert or an update.
    if (it == groups_.end()) {
        ProfileTimerScope timed(odbc_profile_timer());
        try {
            Statement& s = At(kInsertGroup);
            ResetGuard reset(s);
            s.AddStringParam(group.name.c_str());
            s.AddStringParam(group.display.c_str());
            s.AddBigIntParam(unique_id);
            const int64_t id = s.ExecuteInsert();
            groups_.emplace(unique_id, Cached{group.name, id});
            return id;
        } catch (const ODBC_Exception& e) {
            if (!e.DuplicateKey())
                throw;
            // As for users, the row that caused the duplicate may be invisible to the plain select
            // within this transaction.
            it = LoadGroup(unique_id, kSelectGroupLatest);
            if (it == groups_.end())
                throw;
        }
    }
    // Only the group name is compared. A new display name is written together with a new group
    // name, not by itself.
    if (!group.name.empty() && group.name != it->second.name) {
        Statement& s = At(kUpdateGroup);
        ResetGuard reset(s);
        s.AddStringParam(group.name.c_str());
        s.AddStringParam(group.display.c_str());
        s.AddBigIntParam(it->second.id);
        s.Execute(false);
        it->second.name = group.name;
    }
    return it->second.id;
}

// Links a user to a record and leaves the group column unset. The role is narrowed to 16 bits to
// fit its SMALLINT column, here and in the three methods below.
void OdbcDataBaseInterfaceAdapter::AddUserParticipant(int64_t media_id, int64_t user_id, int32_t role)
{
    ProfileTimerScope timed(odbc_profile_timer());
    Statement& s = At(kInsertUserParticipant);
    ResetGuard reset(s);
    s.AddBigIntParam(media_id);
    s.AddBigIntParam(user_id);
    s.AddShortParam(int16_t(role));
    s.Execute(false);
}

// Writes one row that holds both ids, for a user who took part through a group, instead of one row
// for each.
void OdbcDataBaseInterfaceAdapter::AddUserGroupParticipant(int64_t media_id, int64_t user_id, int64_t group_id,
                                                           int32_t role)
{
    ProfileTimerScope timed(odbc_profile_timer());
    Statement& s = At(kInsertUserGroupParticipant);
    ResetGuard reset(s);
    s.AddBigIntParam(media_id);
    s.AddBigIntParam(user_id);
    s.AddBigIntParam(group_id);
    s.AddShortParam(int16_t(role));
    s.Execute(false);
}

void OdbcDataBaseInterfaceAdapter::AddGroupParticipant(int64_t media_id, int64_t group_id, int32_t role)
{
    ProfileTimerScope timed(odbc_profile_timer());
    Statement& s = At(kInsertGroupParticipant);
    ResetGuard reset(s);
    s.AddBigIntParam(media_id);
    s.AddBigIntParam(group_id);
    s.AddShortParam(int16_t(role));
    s.Execute(false);
}

// For a party known only by address. A null address is stored as an empty string.
void OdbcDataBaseInterfaceAdapter::AddExternalParticipant(int64_t media_id, const char* address, int32_t role)
{
    ProfileTimerScope timed(odbc_profile_timer());
    Statement& s = At(kInsertExternalParticipant);
    ResetGuard reset(s);
    s.AddBigIntParam(media_id);
    s.AddStringParam(address ? address : "");
    s.AddShortParam(int16_t(role));
    s.Execute(false);
}

// Builds the whole schema on a database where these tables do not exist. Tables come before the
// indexes that name them, and the version row comes last, once everything it stands for has been
// made.
void OdbcDataBaseInterfaceAdapter::CreateSchema()
{
    for (const TableSpec& layout : kTables) {
        Table table(layout.name, *server_);
        for (const ColumnSpec& c : layout.columns)
            table.AppendColumn(ColumnDeclaration(c.name, c.type, c.size, c.key, c.key, c.unique));
        server_->CreateTable(table);
    }
    for (const char* sql : kIndexSql)
        server_->Execute(sql);
    VIZ_String version("insert into version values('");
    version += archive_schema::kOdbcVersion;
    version += "');";
    server_->Execute(version.c_str());
}

// Counts the media rows whose file lies under none of this archive's own roots; DoCreate refuses
// to drop the tables if there are any. With two roots the query carries two "not" ranges, each
// from the root up to but not including its PrefixEnd. Rows without a file name are not counted.
int64_t OdbcDataBaseInterfaceAdapter::ForeignRows()
{
    VIZ_String sql("select count(*) from media where FILENAME is not null");
    for (size_t i = 0; i < OwnRoots().size(); ++i)
        sql += " and not (FILENAME >= ? and FILENAME < ?)";
    Statement s(*server_, sql.c_str());
    BigIntValue count(0);
    s.AddColumn(&count);
    // Holds the upper bounds until the query has run. The reserve keeps push_back from moving the
    // strings, so the pointers already passed as parameters stay good.
    std::vector<VIZ_String> ends;
    ends.reserve(OwnRoots().size());
    for (const VIZ_String& root : OwnRoots()) {
        ends.push_back(PrefixEnd(root));
        s.AddStringParam(root.c_str());
        s.AddStringParam(ends.back().c_str());
    }
    s.Execute(true);
    const int64_t rows = s.Fetch() ? count.GetValue() : 0;
    s.Reset();
    return rows;
}

// Brings the database to the current schema and returns true if the tables were made anew. It
// compares what exists with the check list, then the version text, and then keeps, upgrades in
// place or recreates. Recreating is refused while another archiver's rows are present. The schema
// lock is held to the end, so other archivers using it wait for the finished result.
bool OdbcDataBaseInterfaceAdapter::DoCreate(bool /*force: a rebuild recreates nothing here*/)
{
    // Another archiver on the same index may be checking or creating the
    // schema now: wait for it, then find its tables.
    IndexSchemaLock schema_lock(*server_);
    found_.clear();
    for (const char* name : archive_schema::kCheckList)
        found_[VIZ_String(name)] = false;
    // The model is read anew: an earlier check or another client may have
    // changed the schema since the connection was made.
    server_->LoadTables();
    for (Table* table : server_->Tables()) {
        auto it = found_.find(Lower(table->Name()));
        if (it != found_.end())
            it->second = true;
        for (const Table_Index& index : table->Indexes()) {
            auto hit = found_.find(Lower(index.name));
            if (hit != found_.end())
                hit->second = true;
        }
    }
    // A rebuild on its own recreates nothing: other archivers' rows stay.
    bool recreate = false;
    // A single missing table or index is enough: with every table present but media_type_index
    // absent, the whole set is made anew.
    for (const auto& entry : found_)
        recreate = recreate || !entry.second;
    if (!recreate) {
        StringValue version("");
        server_->QueryValue("select * from version;", &version);
        const VIZ_String text = version.ToString();
        // The one older version that can be upgraded with its rows kept. The column is widened
        // before the version is written, so if the change fails the old version stays and the next
        // start tries again.
        if (text == archive_schema::kOdbcUpgradableVersion) {
            server_->FindTable("cad")->AlterColumn(ColumnDeclaration("CALL_ID", SQL_VARCHAR, 18));
            VIZ_String update("update version set version = '");
            update += archive_schema::kOdbcVersion;
            update += "';";
            server_->Execute(update.c_str());
        } else if (text != archive_schema::kOdbcVersion) {
            recreate = true;
        }
    }
    // The order of the tests matters: ForeignRows queries the media table, so it may run only when
    // that table was found.
    if (recreate && found_["media"] && ForeignRows() > 0)
        throw DB_Exception(4, "Index tables not recreated: the index holds rows of another archiver (missing tables "
                              "or another schema version; upgrade or recreate them by hand)");
    // A rebuild on a kept schema removes nothing here: the rows of records
    // it finds stay (with their ids), and the end of the rebuild removes
    // the rows whose file is gone (RemoveRowsWithoutFile).
    if (recreate) {
        // Drops only tables named in the check list. Others that share the database, such as those
        // of another program, are left alone.
        for (Table* table : server_->Tables()) {
            if (found_.count(Lower(table->Name())) == 0)
                continue;
            VIZ_String drop("drop table ");
            drop += server_->GetDialect() ? server_->GetDialect()->Quote(table->Name().c_str()) : table->Name();
            server_->Execute(drop.c_str());
        }
        CreateSchema();
    }
    // Rows in this table mark a rebuild in progress. It is not part of kTables, so it is made
    // separately when absent.
    if (!server_->FindTable("rebuild")) {
        Table rebuild("rebuild", *server_);
        rebuild.AppendColumn(ColumnDeclaration("flag", SQL_INTEGER, 0));
        server_->CreateTable(rebuild);
    }
    // Read afresh, because the tables may have been created after the connection's model was
    // loaded. This index is added to an existing schema without counting as a reason to recreate
    // it.
    Table participants("participants", *server_);
    participants.Load();
    bool has_group_index = false;
    for (const Table_Index& index : participants.Indexes())
        has_group_index = has_group_index || index.name == "participants_group_id_index";
    if (!has_group_index)
        server_->Execute("create index participants_group_id_index on participants(GROUP_ID);");
    // Preparing waits until here because it needs the tables in place. The insert into im is left
    // out, since this schema does not create that table.
    for (int i = 0; i < kFixedCount; ++i) {
        if (i != kInsertIm)
            statements_[i]->Prepare();
    }
    return recreate;
}

bool OdbcDataBaseInterfaceAdapter::DoDestroy() { return true; }

bool OdbcDataBaseInterfaceAdapter::AddImText(int64_t media_id, const VIZ_String& text)
{
    ProfileTimerScope timed(odbc_profile_timer());
    Statement& s = At(kInsertIm);
    ResetGuard reset(s);
    s.AddBigIntParam(media_id);
    s.AddStringParam(text.c_str());
    s.ExecuteInsert();
    return true;
}

// Runs a statement given as text and passes each row to the sink as strings. An error in running
// it reaches the caller, while one met during reading is logged, and the rows already passed on
// stand.
bool OdbcDataBaseInterfaceAdapter::DoExecuteSql(const char* sql, DbColumns* columns, const DbRowSink& sink)
{
    Statement s(*server_, sql);
    s.ExecuteDirect();
    const int count = s.GetNumColumns();
    try {
        std::vector<ODBCWrapper::Value*> values;
        // ODBC numbers result columns from 1.
        for (int i = 1; i <= count; ++i) {
            if (columns)
                columns->push_back(s.GetColumnName(i));
            // A computed column (a sum, an average) or any type outside the
            // value classes comes back as its text, never as no rows.
            ODBCWrapper::Value* value = nullptr;
            try {
                value = s.CreateValueForResultColumn(i);
            } catch (const ODBC_Exception&) {
                value = s.CreateTextValueForResultColumn(i);
            }
            values.push_back(value);
        }
        // The same row object is refilled for each fetch, so a sink that keeps a row must copy it.
        DbRow row;
        while (s.Fetch()) {
            row.clear();
            row.reserve(values.size());
            for (ODBCWrapper::Value* v : values)
                row.push_back(v->ToString());
            sink(row);
        }
    } catch (const ODBC_Exception& e) {
        VIZ_Debug_Print(dbi_group(), 2, "[OdbcDataBaseInterfaceAdapter::DoExecuteSql] %s\n", e.what());
    }
    return true;
}

// Client queries get an object built from the login details kept by the constructor, instead of
// the connection that carries the records' transactions.
std::unique_ptr<ClientSqlConnection> OdbcDataBaseInterfaceAdapter::OpenClientSql()
{
    return std::make_unique<OdbcClientSql>(source_, user_, password_);
}

// Returns an empty string when the id has no row; DoDeleteRecord relies on this to tell a missing
// name from one outside the archive.
VIZ_String OdbcDataBaseInterfaceAdapter::DoGetFileName(int64_t media_id)
{
    Statement& s = At(kSelectFileName);
    ResetGuard reset(s);
    StringValue name("");
    s.AddColumn(&name);
    s.AddBigIntParam(media_id);
    s.Execute(true);
    return s.Fetch() ? name.ToString() : VIZ_String();
}

// Returns the first matching row's id, or -1 if there is none. On MySQL this is the locking
// select, so within a record's transaction the lock lasts until the commit or rollback.
int64_t OdbcDataBaseInterfaceAdapter::DoFindFile(const VIZ_String& path)
{
    Statement& s = At(kSelectMediaByFile);
    ResetGuard reset(s);
    BigIntValue id(0);
    s.AddColumn(&id);
    s.AddStringParam(path.c_str());
    s.Execute(true);
    return s.Fetch() ? id.GetValue() : -1;
}

// The range includes low and excludes high. One fetched row settles the answer, and the rest are
// not read.
bool OdbcDataBaseInterfaceAdapter::DoHasFileBetween(const VIZ_String& low, const VIZ_String& high)
{
    Statement& s = At(kSelectMediaBetween);
    ResetGuard reset(s);
    BigIntValue id(0);
    s.AddColumn(&id);
    s.AddStringParam(low.c_str());
    s.AddStringParam(high.c_str());
    s.Execute(true);
    return s.Fetch();
}

// Calls back while the result is still open, so the callback must not use this adapter's
// connection; work such as DoRemoveRows has to wait until this returns. The name pointer is good
// only during the call.
void OdbcDataBaseInterfaceAdapter::DoFilesBetween(const VIZ_String& low, const VIZ_String& high,
                                                  const std::function<void(int64_t, const char*)>& each)
{
    Statement& s = At(kSelectFilesBetween);
    ResetGuard reset(s);
    BigIntValue id(0);
    StringValue name("");
    s.AddColumn(&id);
    s.AddColumn(&name);
    s.AddStringParam(low.c_str());
    s.AddStringParam(high.c_str());
    s.Execute(true);
    while (s.Fetch()) {
        const VIZ_String file = name.ToString();
        each(id.GetValue(), file.c_str());
    }
}

// Removes the rows of all the ids in one transaction: if any delete fails, none takes effect and
// the error goes on to the caller. BeginRecord clears the list of new ids, so the commit has no
// media rows to look for.
void OdbcDataBaseInterfaceAdapter::DoRemoveRows(const std::vector<int64_t>& ids)
{
    BeginRecord();
    try {
        for (const int64_t media_id : ids) {
            for (Fixed which : {kDeleteParticipants, kDeleteMedia}) {
                Statement& s = At(which);
                ResetGuard reset(s);
                s.AddBigIntParam(media_id);
                s.Execute(false);
            }
        }
        CommitRecord();
    } catch (...) {
        AbandonRecord();
        throw;
    }
}

// The mark is a row in the rebuild table, so a rebuild cut short by a stop is still marked at the
// next start. Starting twice leaves two rows, which count as one mark and are cleared together.
bool OdbcDataBaseInterfaceAdapter::DoRebuildMarked()
{
    BigIntValue count(0);
    server_->QueryValue("select count(*) from rebuild", &count);
    return count.GetValue() > 0;
}

// Deletes a record's files and then its rows. The path is read first because only the media row
// holds it. A file outside the archive is kept, but its rows are still removed.
void OdbcDataBaseInterfaceAdapter::DoDeleteRecord(int64_t media_id)
{
    const VIZ_String path = GetFileName(media_id);
    if (InArchiveRoot(path)) {
        // The results are not looked at, so a description or capture file that does not exist does
        // not stop the deletion.
        StorageFs().Unlink(path.c_str());
        StorageFs().Unlink(DescriptionFile(path).c_str());
        StorageFs().Unlink(KeptCaptureFile(path).c_str());
    } else if (!path.empty()) {
        VIZ_Debug_Print(dbi_group(), 1,
                        "[OdbcDataBaseInterfaceAdapter::DoDeleteRecord] %s lies outside the archive, kept\n",
                        path.c_str());
    }
    for (Fixed which : {kDeleteMedia, kDeleteParticipants}) {
        Statement& s = At(which);
        ResetGuard reset(s);
        s.AddBigIntParam(media_id);
        s.Execute(true);
    }
}

// Gives the file of the newest media row, but only while a rebuild is marked. With the rebuild
// table empty the cross join has no rows, max() is null and no media row matches. With ids 5 and 9
// and one mark, the file of 9 is returned.
VIZ_String OdbcDataBaseInterfaceAdapter::DoGetLastProcessedFile(const VIZ_String&)
{
    StringValue name("");
    server_->QueryValue("select filename from media where media_id = (select max(media_id) from media cross join "
                        "rebuild)",
                        &name);
    return name.ToString();
}

void OdbcDataBaseInterfaceAdapter::DoDoneRebuild() { server_->Execute("delete from rebuild"); }

void OdbcDataBaseInterfaceAdapter::DoStartRebuild() { server_->Execute("insert into rebuild(flag) values(1)"); }

// ODBC takes this integer attribute in the pointer argument itself, hence the casts. Switching
// from off to on commits whatever is still open, so a rollback has to come first.
void OdbcDataBaseInterfaceAdapter::SetAutoCommit(bool on)
{
    server_->GetDbc()->SetAttr(SQL_ATTR_AUTOCOMMIT,
                               reinterpret_cast<SQLPOINTER>(uintptr_t(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)), 0);
}

// ODBC has no call to begin a transaction: with autocommit off, the next statement opens one. Each
// call must be followed by CommitRecord or, if anything throws, by AbandonRecord, which turns
// autocommit on again.
void OdbcDataBaseInterfaceAdapter::BeginRecord()
{
    written_.clear();
    SetAutoCommit(false);
}

// Returns those of the given ids that have no media row, in the order given; an empty list runs no
// query. kIdsPerCheck must match the eight places in the select. Ten ids take two rounds: the
// second binds the last two and fills the other six places with the ninth id again.
std::vector<int64_t> OdbcDataBaseInterfaceAdapter::MissingMedia(const std::vector<int64_t>& ids)
{
    std::vector<int64_t> missing;
    for (size_t at = 0; at < ids.size(); at += kIdsPerCheck) {
        const size_t end = std::min(ids.size(), at + kIdsPerCheck);
        std::vector<bool> found(end - at, false);
        Statement& s = At(kSelectMediaIds);
        ResetGuard reset(s);
        BigIntValue id(0);
        s.AddColumn(&id);
        // The places left over repeat the batch's first id.
        for (size_t i = 0; i < kIdsPerCheck; ++i)
            s.AddBigIntParam(ids[at + (at + i < end ? i : 0)]);
        s.Execute(true);
        while (s.Fetch()) {
            // Rows may come back in any order, so each is matched by value; an id given twice is
            // marked at both places.
            for (size_t i = at; i < end; ++i)
                if (ids[i] == id.GetValue())
                    found[i - at] = true;
        }
        for (size_t i = at; i < end; ++i)
            if (!found[i - at])
                missing.push_back(ids[i]);
    }
    return missing;
}

// Commits the record's transaction, or throws an error that asks for it to be run again. If ids 7,
// 8 and 9 were added and the server dropped the transaction after 8, only 9 is still visible, and
// the check reports 2 of 3 lost. When this check throws, autocommit is still off and the caller
// must call AbandonRecord.
void OdbcDataBaseInterfaceAdapter::CommitRecord()
{
    // A cluster may abort the transaction at any statement (a write of
    // another node that certified first) and report it on a command that
    // has no answer; the statements after it then run as a transaction of
    // their own, and COMMIT commits only them. So the transaction must
    // still see every media row it added before it commits, and they must
    // be there after the commit too; otherwise the transaction is given up
    // as one that a deadlock rolled back, and its records are added again.
    const std::vector<int64_t> missing = MissingMedia(written_);
    if (!missing.empty())
        throw CutTransaction(missing.size(), written_.size(), "before its commit");
    server_->GetDbc()->Transact(SQL_COMMIT);
    // From here each statement stands alone, so the second check sees what was really committed
    // and not the view of the ended transaction.
    SetAutoCommit(true);
    const std::vector<int64_t> lost = MissingMedia(written_);
    // The count is taken before the list is cleared, because the error message needs it.
    const size_t written = written_.size();
    written_.clear();
    if (lost.empty())
        return;
    // What the cut left committed of the records whose media rows are gone
    // (their participants, their values): ids are never handed out again,
    // so these rows belong to no one.
    for (Fixed which : {kDeleteParticipants, kDeleteCadOfMedia}) {
        // These deletes run with autocommit on and so take effect one by one; the rollback that
        // follows the exception below does not undo them.
        for (const int64_t media_id : lost) {
            Statement& s = At(which);
            ResetGuard reset(s);
            s.AddBigIntParam(media_id);
            s.Execute(false);
        }
    }
    throw CutTransaction(lost.size(), written, "after its commit");
}

// Logs the loss and returns the exception for CommitRecord to throw. The text gives how many of
// the new records were missing and at which of the two checks.
ODBC_Exception OdbcDataBaseInterfaceAdapter::CutTransaction(size_t missing, size_t written, const char* when)
{
    VIZ_String text;
    text.format("The index lost %zu of the transaction's %zu new records %s (the database aborted it unseen)",
                missing, written, when);
    VIZ_Debug_Print(dbi_group(), 1, "[OdbcDataBaseInterfaceAdapter::CommitRecord] %s\n", text.c_str());
    // The state of a serialisation failure: the caller runs the whole
    // transaction again, as after a deadlock.
    return ODBC_Exception(text, "40001", 0);
}

void OdbcDataBaseInterfaceAdapter::AbandonRecord() noexcept
{
    // Users and groups inserted by the record are gone with it.
    written_.clear();
    // Every entry goes, not only those of this record, since the cache does not note which
    // transaction added an id. Later lookups fill it again from the tables.
    users_.clear();
    groups_.clear();
    try {
        // The rollback must come before autocommit is switched on, because that switch would
        // commit the very rows being given up.
        server_->GetDbc()->Transact(SQL_ROLLBACK);
        SetAutoCommit(true);
    } catch (const ODBC_Exception& e) {
        // A lost connection has rolled back by itself; the manager builds a
        // new adapter.
        VIZ_Debug_Print(dbi_group(), 1, "[OdbcDataBaseInterfaceAdapter::AbandonRecord] %s\n", e.what());
    }
}
