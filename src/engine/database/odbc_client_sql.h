// OdbcClientSql: a client's statement on an ODBC connection of its own to
// the index's data source.
//
// Each statement gets a new connection, closed after it: what a client sets
// for its session (a session variable, an open transaction, a table lock, a
// named lock) ends with the statement and never reaches the engine's
// connection or another client. A failing statement is the client's
// failure: the engine's connection is not touched, let alone reconnected,
// and the statement is never run a second time.
//
// Interrupt ends the statement on the server: on MySQL and MariaDB with
// "kill query" for the connection's id (again at each call, since one that
// came before the statement ended nothing), sent over a second connection
// opened with the first (the driver cannot cancel a running statement from
// another thread there, and its connects must not run at once, so none is
// made while the statement runs). On other servers the stop check ends the statement at its
// next row.
//
// A read that locks rows is refused (LocksRows): on InnoDB its locks would
// hold the engine's inserts up while it runs outside the manager lock.
// The engine's own tables (archive_schema::kEngineTables) are refused to
// any statement that writes (EngineTableWritten). The text is read as the
// server reads it, in every reading a statement may ask for (how strings
// and double quotes end): quoted strings and comments are skipped, quoted
// names count as names, and on MySQL and MariaDB the text of an executable
// comment (/*! ... */, /*M! ... */) is statement text, as the server runs
// it. On MySQL and MariaDB a statement read as no write also runs in a
// read-only transaction, so the server itself refuses a write that the
// reading missed; a statement may not change that setting
// (ChangesReadOnly).
//
// Ownership: one statement; deleting it closes its connection. Threads:
// Prepare and Run on one thread, Interrupt from any other. Failures:
// ODBC_Exception.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/database/client_sql.h"
#include "engine/odbc/odbc_statement.h"
#include "engine/odbc/schema_model.h"

class OdbcClientSql : public ClientSqlConnection {
public:
    // How the server reads comments: MySQL and MariaDB, or the others.
    enum class Dialect { kMysql,
                         kOther };

    OdbcClientSql(const std::string& source, const std::string& user, const std::string& password);
    ~OdbcClientSql() override;

    void Prepare(const char* sql, DbColumns* columns) override;
    bool Writes() const override { return writes_; }
    void Run(const DbRowSink& sink, const DbStopCheck& stop) override;
    bool NeedsInterrupt() const override { return true; }
    void Interrupt() override;

    // The engine table that a writing statement names (any writing verb
    // anywhere in it); null when it names none or does not write.
    static const char* EngineTableWritten(const char* sql, Dialect dialect = Dialect::kMysql);
    // True when any word of the text is a verb that changes rows or tables
    // (such a statement runs in step with the engine's writes).
    static bool MentionsWriteVerb(const char* sql, Dialect dialect = Dialect::kMysql);
    // True for a read that locks rows (for update, for share, lock in
    // share mode, or a serializable isolation asked for): its locks would
    // hold the engine's inserts up beside the manager lock, so it is
    // refused.
    static bool LocksRows(const char* sql, Dialect dialect = Dialect::kMysql);
    // True when the statement names the setting that makes its transaction
    // read-only (its own would undo the server's check).
    static bool ChangesReadOnly(const char* sql, Dialect dialect = Dialect::kMysql);

private:
    std::unique_ptr<Server> server_;
    // The connection that ends the statement (MySQL dialect).
    std::unique_ptr<Server> control_;
    std::unique_ptr<ODBCWrapper::Statement> statement_;
    std::string sql_;
    DbColumns* columns_ = nullptr;
    Dialect dialect_;
    bool writes_ = false;
    // The server's id of the connection (MySQL dialect); 0 when unknown.
    long long connection_id_ = 0;
    std::atomic<bool> interrupted_{false};
};
