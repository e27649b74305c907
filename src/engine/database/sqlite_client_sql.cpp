#include "engine/database/sqlite_client_sql.h"

#include <strings.h>

#include <initializer_list>
#include <iterator>

#include "engine/database/archive_schema.h"
#include "engine/database/client_statement.h"
#include "engine/database/sqlite_exception.h"

namespace {

template <typename Names>
bool NamedIn(const char* name, const Names& names)
{
    if (!name)
        return false;
    for (const char* n : names)
        if (strcasecmp(name, n) == 0)
            return true;
    return false;
}

bool Named(const char* name, std::initializer_list<const char*> names) { return NamedIn(name, names); }

// Pragmas a client may run: they only describe the index. Those of the
// first list take a table or index name; the second are their query form
// (no value), which changes nothing.
bool ReadOnlyPragma(const char* name, const char* value)
{
    if (Named(name, {"table_info", "table_xinfo", "table_list", "index_list", "index_info", "index_xinfo", "foreign_key_list"}))
        return true;
    return !value &&
        Named(name, {"compile_options", "collation_list", "database_list", "encoding", "freelist_count", "function_list", "module_list", "pragma_list", "page_count", "page_size", "schema_version", "user_version", "application_id", "integrity_check", "quick_check", "journal_mode", "synchronous", "foreign_keys", "data_version"});
}

} // namespace

const std::pair<int, int> SqliteClientSql::kClientLimits[10] = {
    {SQLITE_LIMIT_LENGTH, 1 << 20},
    {SQLITE_LIMIT_SQL_LENGTH, 1 << 20},
    {SQLITE_LIMIT_COLUMN, 256},
    {SQLITE_LIMIT_EXPR_DEPTH, 200},
    {SQLITE_LIMIT_COMPOUND_SELECT, 100},
    {SQLITE_LIMIT_FUNCTION_ARG, 32},
    {SQLITE_LIMIT_ATTACHED, 0},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 10000},
    {SQLITE_LIMIT_VARIABLE_NUMBER, 1000},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 10},
};

int SqliteClientSql::ClientAuthorizer(void* user, int action, const char* a, const char* b, const char*, const char*)
{
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // a: the table. SQLite's own tables and the engine's bookkeeping
        // stay the engine's.
        if (!a || strncasecmp(a, "sqlite_", 7) == 0 || NamedIn(a, archive_schema::kEngineTables))
            return SQLITE_DENY;
        if (user)
            *static_cast<bool*>(user) = true;
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        // b: the function; a deny-list of those that reach outside SQL.
        return Named(b, {"fts3_tokenizer", "load_extension", "readfile", "writefile", "edit", "fts5"}) ? SQLITE_DENY
                                                                                                       : SQLITE_OK;
    case SQLITE_PRAGMA:
        return ReadOnlyPragma(a, b) ? SQLITE_OK : SQLITE_DENY;
    default:
        return SQLITE_DENY;
    }
}

SqliteClientSql::SqliteClientSql(const VIZ_String& file, std::shared_ptr<SQLiteBinding> library)
    : SQLiteDB(file, std::move(library), true)
{
    sqlite3* db = handle();
    if (!IsOpen() || !db)
        throw SQLiteException(14, "Cannot open db: %s", GetErrorMessage().c_str());
    binding()->set_authorizer(db, &SqliteClientSql::ClientAuthorizer, &writes_);
    for (const auto& limit : kClientLimits)
        binding()->limit(db, limit.first, limit.second);
    binding()->progress_handler(db, kProgressSteps, &SqliteClientSql::Progress, this);
}

SqliteClientSql::~SqliteClientSql()
{
    // The statement goes before the connection.
    statement_.reset();
}

int SqliteClientSql::Progress(void* self)
{
    const DbStopCheck* stop = static_cast<SqliteClientSql*>(self)->stop_;
    return stop && *stop && (*stop)() ? 1 : 0;
}

void SqliteClientSql::Prepare(const char* sql, DbColumns* columns)
{
    writes_ = false;
    const ClientStatement::Verdict verdict = ClientStatement::Judge(sql, ClientStatement::Dialect::kSqlite);
    if (!verdict.refusal.empty())
        throw SQLiteException(SQLITE_AUTH, "%s", verdict.refusal.c_str());
    statement_.reset(CreateStatement(sql));
    if (columns) {
        for (int i = 0; i < statement_->GetColumnCount(); ++i)
            columns->push_back(statement_->GetColumnName(i));
    }
}

void SqliteClientSql::Run(const DbRowSink& sink, const DbStopCheck& stop)
{
    stop_ = &stop;
    struct Clear {
        const DbStopCheck*& stop;
        ~Clear() { stop = nullptr; }
    } clear{stop_};
    const int count = statement_->GetColumnCount();
    DbRow row;
    while (statement_->Step()) {
        row.clear();
        row.reserve(count);
        for (int i = 0; i < count; ++i) {
            const char* value = statement_->GetColumnText(i);
            row.emplace_back(value ? value : "");
        }
        sink(row);
    }
}
