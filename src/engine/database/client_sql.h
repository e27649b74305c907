// ClientSqlConnection: a connection of the index's own back end for one
// client statement, apart from the engine's connection.
//
// A client's SQL runs here, not on the connection that indexes records:
// on SQLite in WAL mode a reader runs beside the engine's writer, so a long
// query delays no record; on an external database the client's session
// settings (a "set session ...", an open transaction, a lock) die with the
// connection and never reach the engine or another client, and a failing
// statement is the client's failure, never a reason to reconnect the
// engine's index.
//
// Use: Prepare, then (Writes tells whether the statement changes rows; the
// caller serialises those with the engine's own writes) Run. Interrupt may
// be called from another thread while Run runs (a cancel, the time limit),
// more than once, and ends the statement on the server; back ends whose
// statement is stopped from inside Run (the stop check) need none.
//
// Ownership: made by the index's interface (OpenClientSql) for one
// statement and deleted after it; it closes its connection. Failures:
// DB_Exception (ODBC) or SQLiteException, with the back end's text.
#pragma once

#include "engine/database/database_interface.h"

class ClientSqlConnection {
public:
    virtual ~ClientSqlConnection() = default;

    // Checks and prepares the statement; the column names go to columns.
    virtual void Prepare(const char* sql, DbColumns* columns) = 0;
    // True when the prepared statement changes rows of the index.
    virtual bool Writes() const = 0;
    // Runs the prepared statement, each row to sink; stop is asked now and
    // then and ends the statement when true.
    virtual void Run(const DbRowSink& sink, const DbStopCheck& stop) = 0;
    // True when Run can be ended only by Interrupt from another thread.
    virtual bool NeedsInterrupt() const { return false; }
    // Ends a running statement from another thread.
    virtual void Interrupt() {}
};
