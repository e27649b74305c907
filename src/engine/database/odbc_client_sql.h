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
// What a client may run is ClientStatement's verdict on the text, read as
// MySQL and MariaDB read it on those servers, in the character set the
// connection's server reads it in. On MySQL and MariaDB a read
// also runs in a read-only transaction: the connection is set so before
// the statement, which, being one read, has no way to set it back, so the
// server itself refuses a write that a function or the reading let
// through.
//
// Ownership: one statement; deleting it closes its connection. Threads:
// Prepare and Run on one thread, Interrupt from any other. Failures:
// ODBC_Exception.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/database/client_sql.h"
#include "engine/database/client_statement.h"
#include "engine/odbc/odbc_statement.h"
#include "engine/odbc/schema_model.h"

class OdbcClientSql : public ClientSqlConnection {
public:
    OdbcClientSql(const std::string& source, const std::string& user, const std::string& password);
    ~OdbcClientSql() override;

    void Prepare(const char* sql, DbColumns* columns) override;
    bool Writes() const override { return writes_; }
    void Run(const DbRowSink& sink, const DbStopCheck& stop) override;
    bool NeedsInterrupt() const override { return true; }
    void Interrupt() override;

private:
    std::unique_ptr<Server> server_;
    // The connection that ends the statement (MySQL dialect).
    std::unique_ptr<Server> control_;
    std::unique_ptr<ODBCWrapper::Statement> statement_;
    std::string sql_;
    DbColumns* columns_ = nullptr;
    bool mysql_;
    // How the connection's character set reads bytes above 127; until it
    // is known, as a set that may join them to a quote.
    ClientStatement::HighBytes high_ = ClientStatement::HighBytes::kMultiByte;
    bool writes_ = false;
    // The server's id of the connection (MySQL dialect); 0 when unknown.
    long long connection_id_ = 0;
    std::atomic<bool> interrupted_{false};
};
