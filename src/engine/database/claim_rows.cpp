/*
 * Keeps claim rows by compare and change: a statement that alters an existing row names in its
 * where clause the token the caller knows, and for a takeover the beat as well. The server then
 * decides between competing archivers, and the count of changed rows tells the caller whether it
 * won. Read, Insert, Renew and TakeOver run through UnlessBeaten, which tells a lost race from a
 * failing index.
 */
#include "engine/database/claim_rows.h"

#include <cinttypes>
#include <cstdio>

#include "engine/database/db_log.h"
#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/schema_model.h"

namespace {

// MySQL/MariaDB (dialect 1) and SQL Server (dialect 0) make the table only
// when it is missing; another server is asked to make it and its refusal,
// when the table is there, is passed over.
constexpr const char kClaimColumns[] = "(QV_SYSTEM varchar(64) not null primary key, OWNER varchar(255) not null, "
                                       "STORAGE_ROOT varchar(1024) not null, TOKEN varchar(64) not null, "
                                       "BEAT bigint not null)";

// A text column of the current row; bounded, empty for NULL.
std::string ClaimColumn(stmt& s, SQLUSMALLINT column)
{
    // Room for the longest column, STORAGE_ROOT with 1024 characters, and its terminator as long
    // as a character takes one byte.
    char text[1100] = "";
    SQLLEN indicator = 0;
    if (!s.GetData(column, SQL_C_CHAR, text, sizeof text, &indicator) || indicator == SQL_NULL_DATA)
        return std::string();
    return text;
}

// Runs change; a failure that another archiver's change of the row caused
// becomes ClaimRows::Beaten.
template <class Change>
auto UnlessBeaten(Change&& change)
{
    // Only a duplicate key or a deadlock counts as a lost race; any other ODBC failure passes on
    // unchanged.
    try {
        return change();
    } catch (const ODBC_Exception& e) {
        if (e.DuplicateKey() || e.Deadlock())
            throw ClaimRows::Beaten(e.message());
        throw;
    }
}

} // namespace

// The connection is made in the initializer, outside the try block, so a failure to connect
// reaches the caller while a failure to make the table is only logged.
ClaimRows::ClaimRows(const std::string& source, const std::string& user, const std::string& password)
    : server_(std::make_unique<Server>(source.c_str(), user.c_str(), password.c_str()))
{
    const std::string columns(kClaimColumns);
    try {
        if (server_->GetDialectId() == 1)
            server_->Execute(("create table if not exists qva_system_claim " + columns + ";").c_str());
        else if (server_->GetDialectId() == 0)
            server_->Execute(("if object_id(N'qva_system_claim', N'U') is null create table qva_system_claim " +
                              columns + ";")
                                 .c_str());
        else
            server_->Execute(("create table qva_system_claim " + columns + ";").c_str());
    } catch (const ODBC_Exception& e) {
        // Made meanwhile by another archiver, or (another server) there
        // already: the statements on the rows tell.
        VIZ_Debug_Print(dbi_group(), 2, "[ClaimRows] claim table not made: %s\n", e.message().c_str());
    }
}

ClaimRows::~ClaimRows() = default;

bool ClaimRows::Read(const std::string& system, Row& row)
{
    return UnlessBeaten([&] { return ReadRow(system, row); });
}

bool ClaimRows::ReadRow(const std::string& system, Row& row)
{
    stmt s(*server_->GetDbc());
    s.Prepare("select OWNER, STORAGE_ROOT, TOKEN, BEAT from qva_system_claim where QV_SYSTEM = ?");
    s.SetStrParam(system.c_str());
    s.Execute();
    if (!s.Fetch())
        return false;
    row.owner = ClaimColumn(s, 1);
    row.root = ClaimColumn(s, 2);
    row.token = ClaimColumn(s, 3);
    SQLLEN indicator = 0;
    // Cleared first, because the caller may pass a row that still holds an earlier beat.
    row.beat = 0;
    s.GetData(4, SQL_C_SBIGINT, &row.beat, sizeof row.beat, &indicator);
    return true;
}

// The beat in row is ignored. When two archivers insert the same system, the primary key refuses
// the second, which gets Beaten.
void ClaimRows::Insert(const std::string& system, const Row& row)
{
    UnlessBeaten([&] {
        return Change("insert into qva_system_claim (QV_SYSTEM, OWNER, STORAGE_ROOT, TOKEN, BEAT) values (?, ?, ?, "
                      "?, 0)",
                      {&system, &row.owner, &row.root, &row.token});
    });
}

// The key allows at most one matching row, so the count is 0 or 1; 0 means that the row is gone or
// holds another token. Raising BEAT also shows other archivers that the holder is alive.
bool ClaimRows::Renew(const std::string& system, const std::string& token)
{
    return UnlessBeaten([&] {
               return Change("update qva_system_claim set BEAT = BEAT + 1 where QV_SYSTEM = ? and TOKEN = ?",
                             {&system, &token});
           }) == 1;
}

// Succeeds only if nothing changed since the caller read the row: if it saw beat 7 and the holder
// has renewed to 8, no row matches and the result is false.
bool ClaimRows::TakeOver(const std::string& system, const Row& row, const std::string& seen_token, int64_t seen_beat)
{
    char sql[200];
    // The beat is written into the text as a number because Change binds text parameters only;
    // with the longest int64_t the statement still fits in sql.
    std::snprintf(sql, sizeof sql,
                  "update qva_system_claim set OWNER = ?, STORAGE_ROOT = ?, TOKEN = ?, BEAT = 0 where QV_SYSTEM = ? "
                  "and TOKEN = ? and BEAT = %" PRId64,
                  seen_beat);
    return UnlessBeaten([&] { return Change(sql, {&row.owner, &row.root, &row.token, &system, &seen_token}); }) == 1;
}

// The token keeps a late delete from removing the row of an archiver that took over meanwhile;
// finding no row is not reported.
void ClaimRows::Delete(const std::string& system, const std::string& token)
{
    Change("delete from qva_system_claim where QV_SYSTEM = ? and TOKEN = ?", {&system, &token});
}

// Parameters are bound in list order, which must match the order of the question marks in sql.
int64_t ClaimRows::Change(const char* sql, std::initializer_list<const std::string*> params)
{
    stmt s(*server_->GetDbc());
    s.Prepare(sql);
    for (const std::string* param : params)
        s.SetStrParam(param->c_str());
    s.Execute();
    SQLLEN rows = 0;
    s.RowCount(&rows);
    return int64_t(rows);
}
