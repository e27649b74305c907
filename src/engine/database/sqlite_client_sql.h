// SqliteClientSql: a client's statement on a SQLite connection of its own
// to the index file, and the rules every client statement obeys on SQLite.
//
// The rules (ClientStatement's verdict on the text, then ClientAuthorizer,
// kClientLimits, kProgressSteps): client SQL is one statement of the kinds
// that every back end admits, which may read the index and change the rows
// of the archive's tables, nothing else: no other database files (ATTACH, VACUUM INTO), no schema change,
// no virtual table, no transaction left open, no pragma that changes a
// setting, none of the functions that reach outside SQL (fts3_tokenizer
// takes a pointer, load_extension a library), and no write to the engine's
// own tables (archive_schema::kEngineTables).
//
// The connection is opened for each statement on the existing file (a
// removed index is not made anew here), hardened as the engine's, with the
// rules above. The file is in WAL mode, so a reading statement runs beside
// the engine's writer; whether the statement writes is learnt from the
// authorizer while it is prepared. The stop check is asked every
// kProgressSteps virtual machine steps and between rows.
//
// Ownership: one statement, one thread; deleting it closes the connection.
// Failures: SQLiteException with SQLite's code and text.
#pragma once

#include <memory>
#include <utility>

#include "engine/database/client_sql.h"
#include "engine/database/sqlite_db.h"

class SqliteClientSql : public ClientSqlConnection, private SQLiteDB {
public:
    SqliteClientSql(const VIZ_String& file, std::shared_ptr<SQLiteBinding> library);
    ~SqliteClientSql() override;

    void Prepare(const char* sql, DbColumns* columns) override;
    bool Writes() const override { return writes_; }
    void Run(const DbRowSink& sink, const DbStopCheck& stop) override;

    // user: a bool set when the statement writes rows (or null).
    static int ClientAuthorizer(void* user, int action, const char* a, const char* b, const char*, const char*);
    // Bounds of one client statement, far above what a user interface asks.
    static const std::pair<int, int> kClientLimits[10];
    // Virtual machine steps between two looks at the stop check.
    static constexpr int kProgressSteps = 10000;

private:
    static int Progress(void* self);

    std::unique_ptr<SQLiteStatement> statement_;
    bool writes_ = false;
    const DbStopCheck* stop_ = nullptr;
};
