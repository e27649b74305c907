/*
 * Runs one SQL text through an ODBC statement handle that is allocated at first use and kept
 * across Reset. Bind hands the driver the addresses of the values' own buffers, so values and
 * handle share memory until Reset unbinds them. Prepared runs by Execute and fetches by Fetch pass
 * through Run, which may prepare the text again after a failure. Values created for a result
 * column are bound separately, once the driver can describe the column.
 */
#include "engine/odbc/odbc_statement.h"

#include <cstring>

#include "engine/odbc/odbc_log.h"
#include "engine/odbc/schema_model.h"

namespace ODBCWrapper {

Statement::Statement(Server& server, const char* sql) : m_sql(sql), m_dbc(*server.GetDbc()), m_server(server) {}

Statement::~Statement()
{
    // The handle goes first, while the buffers bound to it still exist; m_owned deletes its values
    // after this body.
    m_stmt.reset();
    m_columns.clear();
    m_params.clear();
    m_created.clear();
}

stmt& Statement::Handle()
{
    if (!m_stmt)
        m_stmt = std::make_unique<stmt>(m_dbc);
    return *m_stmt;
}

void Statement::Prepare()
{
    Handle().Prepare(m_sql.c_str());
    m_prepared = true;
    m_renew = false;
}

template <class Call>
auto Statement::Run(Call call)
{
    try {
        return call();
    } catch (const ODBC_Exception&) {
        // Renew logs its own failure instead of raising it, so the rethrow below still carries the
        // error of the failed call.
        if (m_prepared && (!m_columns.empty() || !m_created.empty()))
            Renew();
        throw;
    }
}

void Statement::Renew() noexcept
{
    try {
        Prepare();
    } catch (const ODBC_Exception& e) {
        m_renew = true;
        VIZ_Debug_Print(odbc_group(), 1, "[Statement::Renew] %s\n", e.what());
    }
}

// Numbers follow list order and count on from the last Reset: run again without one, two listed
// columns would be bound as 3 and 4.
void Statement::Bind()
{
    stmt& s = Handle();
    for (Value* v : m_columns)
        s.BindCol(v->Type().cType, v->Buffer(), (SQLLEN)v->GetBufferLength() * v->Type().width, v->Indicator());
    for (Value* v : m_params)
        s.SetParam(v->Type().cType, v->Type().sqlType, (SQLULEN)v->GetLength() * v->Type().width, 0, v->Buffer(),
                   nullptr);
}

void Statement::ExecuteDirect()
{
    Bind();
    Handle().ExecDirect(m_sql.c_str());
    m_cursor = true;
}

void Statement::Execute(bool cursor)
{
    if (m_prepared) {
        if (m_renew)
            Prepare();
        Bind();
        Run([this] { return Handle().Execute(); });
    } else {
        ExecuteDirect();
    }
    // Replaces the true that ExecuteDirect has set; Reset closes a cursor only when this flag is
    // set.
    m_cursor = cursor;
}

int64_t Statement::ExecuteInsert()
{
    Bind();
    if (m_prepared)
        Handle().Execute();
    else
        Handle().ExecDirect(m_sql.c_str());
    return m_server.LastInsertId();
}

bool Statement::Fetch()
{
    // The driver leaves a NULL column's buffer as it was, so a value would
    // otherwise show the previous row's content.
    for (Value* v : m_columns)
        memset(v->Buffer(), 0, (size_t)v->GetBufferLength() * v->Type().width);
    for (Value* v : m_created)
        memset(v->Buffer(), 0, (size_t)v->GetBufferLength() * v->Type().width);
    return Run([this] { return Handle().Fetch(); });
}

void Statement::Reset()
{
    // m_created and m_params may point at owned values, so no list may be used until all are
    // cleared. m_prepared stays, so the next use just adds values and executes.
    m_created.clear();
    m_owned.delete_all();
    m_columns.clear();
    m_params.clear();
    stmt& s = Handle();
    s.Free(SQL_UNBIND);
    s.Free(SQL_RESET_PARAMS);
    if (m_cursor) {
        // After an insert or a delete there is no cursor to close, and the
        // driver manager says so with state 24000; that is no failure.
        try {
            s.CloseCursor();
        } catch (const ODBC_Exception& e) {
            // Raise in odbc_wrapper.cpp writes this text after each driver message; a changed
            // format there would break the match.
            if (!strstr(e.what(), "(SQL state: 24000,"))
                throw;
        }
    }
}

int Statement::ColumnCount(const char* operation)
{
    if (!m_stmt)
        throw ODBC_Exception("Statement::%s: null statement", operation);
    SQLSMALLINT count = 0;
    m_stmt->NumResultCols(&count);
    return count;
}

int Statement::GetNumColumns() { return ColumnCount("GetNumColumns"); }

VIZ_String Statement::GetColumnName(int n)
{
    if (n < 1 || n > ColumnCount("GetColumnName"))
        throw ODBC_Exception("Statement::GetColumnName: column index out of range");
    ColumnDescription d;
    m_stmt->DescribeCol((SQLUSMALLINT)n, d);
    return VIZ_String(d.m_name);
}

Value* Statement::CreateValueForResultColumn(int n)
{
    if (n < 1 || n > ColumnCount("CreateValueForResultColumn"))
        throw ODBC_Exception("Statement::CreateValueForResultColumn: column index out of range");
    ColumnDescription d;
    m_stmt->DescribeCol((SQLUSMALLINT)n, d);
    Value* value = nullptr;
    switch (d.m_wSQLType) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR: value = new StringValue(""); break;
    case SQL_INTEGER: value = new LongValue(0); break;
    case SQL_SMALLINT: value = new ShortValue(0); break;
    case SQL_DATE:
    case SQL_TIMESTAMP: value = new TsValue(0, 0, 0, 0); break;
    case SQL_BIGINT: value = new BigIntValue(0); break;
    default:
        throw ODBC_Exception("Statement::CreateValueForResultColumn: unsupported column type %d", (int)d.m_wSQLType);
    }
    // Frees the value if binding fails; after that the statement owns it.
    std::unique_ptr<Value> held(value);
    m_stmt->BindCol(value->Type().cType, (SQLUSMALLINT)n, value->Buffer(),
                    (SQLLEN)value->GetBufferLength() * value->Type().width, value->Indicator());
    Own(held.release());
    // Kept out of m_columns, because Bind would bind it again under its place in that list instead
    // of column n.
    m_created.push_back(value);
    return value;
}

Value* Statement::CreateTextValueForResultColumn(int n)
{
    if (n < 1 || n > ColumnCount("CreateTextValueForResultColumn"))
        throw ODBC_Exception("Statement::CreateTextValueForResultColumn: column index out of range");
    std::unique_ptr<Value> held(new StringValue(""));
    Value* value = held.get();
    m_stmt->BindCol(SQL_C_CHAR, (SQLUSMALLINT)n, value->Buffer(), (SQLLEN)value->GetBufferLength(),
                    value->Indicator());
    Own(held.release());
    m_created.push_back(value);
    return value;
}

// Each call fetches, so asking for column 1 and then column 2 takes them from successive rows.
// Null means no row was left.
Value* Statement::GetColumnValue(int n)
{
    if (n < 1 || n > ColumnCount("GetColumnValue"))
        throw ODBC_Exception("Statement::GetColumnValue: column index out of range");
    Value* value = CreateValueForResultColumn(n);
    return m_stmt->Fetch() ? value : nullptr;
}

ResetGuard::~ResetGuard()
{
    try {
        m_statement.Reset();
    } catch (const ODBC_Exception& e) {
        VIZ_Debug_Print(odbc_group(), 1, "[ResetGuard] reset: %s\n", e.what());
    }
}

} // namespace ODBCWrapper
