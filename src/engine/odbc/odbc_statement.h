// One SQL text run on the connection of a Server, prepared or directly, with
// its parameter and result-column values bound on every execution.
//
// Calling order of one use: add result columns and parameters; Execute,
// ExecuteDirect or ExecuteInsert; Fetch as often as rows are wanted; Reset.
// Parameters are bound without an indicator: texts go zero-terminated, and
// a parameter is never NULL.
//
// A prepared statement whose run failed while it was to return rows (its
// execution or a fetch) is prepared again before it runs again: the driver
// may still wait for the rest of a result that the server ended with an
// error (a cluster's abort of the transaction reported after the result's
// rows), and would read for it, without sending the next execution, until
// the connection's time-out. The new preparation is sent at once, still
// inside the failed transaction; when that fails too, at the next run.
//
// Ownership: the statement owns the values it builds (Add*Param,
// CreateValueForResultColumn) until Reset or its destruction; values given
// to AddColumn/AddParam stay the caller's and must live until Reset. The
// Server must outlive the statement. Failures raise ODBC_Exception and leave
// the lists and flags as they were at the failing call. One thread at a
// time.
#pragma once

#include <memory>

#include "engine/odbc/odbc_value.h"
#include "engine/odbc/odbc_wrapper.h"
#include "viz/viz_pointer_vector.h"

class Server;

namespace ODBCWrapper {

class Statement {
public:
    Statement(Server& server, const char* sql);
    virtual ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Prepare();
    void AddColumn(Value* value) { m_columns.push_back(value); }
    void AddParam(Value* value) { m_params.push_back(value); }
    void AddStringParam(const char* text) { AddOwnedParam<StringValue>(text); }
    void AddBigIntParam(int64_t value) { AddOwnedParam<BigIntValue>(value); }
    void AddLongParam(int32_t value) { AddOwnedParam<LongValue>(value); }
    void AddShortParam(int16_t value) { AddOwnedParam<ShortValue>(value); }

    void Bind();
    void ExecuteDirect();
    void Execute(bool cursor);
    // Runs the statement and returns the key the server generated.
    int64_t ExecuteInsert();
    bool Fetch();
    void Reset();

    int GetNumColumns();
    VIZ_String GetColumnName(int n);
    Value* CreateValueForResultColumn(int n);
    // A text value bound to result column n whatever its SQL type (a sum, an
    // average, a decimal): the driver's text of the value.
    Value* CreateTextValueForResultColumn(int n);
    Value* GetColumnValue(int n);

    bool IsPrepared() const { return m_prepared; }
    bool HasCursor() const { return m_cursor; }

private:
    stmt& Handle();
    // Runs one call of the statement's run (an execution, a fetch); a
    // failure of a prepared statement with result columns renews it.
    template <class Call>
    auto Run(Call call);
    void Renew() noexcept;
    void Own(Value* value) { m_owned.push_back(value); }
    template <class V, class T>
    void AddOwnedParam(T content)
    {
        auto* value = new V(content);
        Own(value);
        AddParam(value);
    }
    int ColumnCount(const char* operation);

    VIZ_String m_sql;
    VIZ_Pointer_Vector<Value> m_owned{true};
    VIZ_Pointer_Vector<Value> m_columns;
    VIZ_Pointer_Vector<Value> m_params;
    // Values bound by CreateValueForResultColumn, zeroed by every fetch.
    VIZ_Pointer_Vector<Value> m_created;
    std::unique_ptr<stmt> m_stmt;
    dbc& m_dbc;
    Server& m_server;
    bool m_prepared = false;
    bool m_cursor = false;
    // A failed run whose new preparation failed as well.
    bool m_renew = false;
};

// Resets a statement when the scope ends, also when it ends by a failure;
// a failure of the reset is logged, never raised over the first one.
class ResetGuard {
public:
    explicit ResetGuard(Statement& statement) : m_statement(statement) {}
    ~ResetGuard();
    ResetGuard(const ResetGuard&) = delete;
    ResetGuard& operator=(const ResetGuard&) = delete;

private:
    Statement& m_statement;
};

} // namespace ODBCWrapper
