// A thin class layer over the ODBC driver manager (unixODBC): the process
// environment (env), connections (dbc) and statement handles (stmt).
//
// Every wrapped call logs its name on the group "odbc", checks the ODBC
// result and raises ODBC_Exception when the call failed, with the text of
// every diagnostic record the driver manager holds for the handle. Callers
// never see ODBC result codes: a wrapper returns true (or false where
// SQL_NO_DATA ends a list) or raises.
//
// Every length, indicator and row-count word handed to ODBC is SQLLEN or
// SQLULEN (64-bit here), so the driver never writes past a caller's word.
//
// Ownership: a stmt is destroyed before its dbc, a dbc before the
// environment; the env is one static object that lives as long as the
// program. The environment is allocated without an ODBC version, so the
// driver manager treats us as an ODBC 2 application (datetime columns are
// described as SQL types 9 and 11).
//
// Threads: no locks. The environment is shared; each dbc and stmt is used by
// one thread at a time.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <string>

#include "engine/odbc/db_exception.h"
#include "viz/viz_string.h"

// An ODBC failure (code 2); its text lists the driver's diagnostic records.
class ODBC_Exception : public DB_Exception {
public:
    // A finished text, used as it stands (it may hold '%').
    explicit ODBC_Exception(const VIZ_String& text) : DB_Exception(2, text) {}
    // The driver's text with the SQL state and native code of its first
    // diagnostic record.
    ODBC_Exception(const VIZ_String& text, const char* sql_state, int32_t native);
    // A printf-style text, for the checks of our own code.
    explicit ODBC_Exception(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);

    // A unique key refused the row (MySQL 1062, SQL Server 2627 or 2601).
    bool DuplicateKey() const noexcept;
    // The transaction lost a lock conflict or, on a Galera cluster, its
    // certification (MySQL 1213, SQL Server 1205, SQL state 40001): it was
    // rolled back and may be run again.
    bool Deadlock() const noexcept;

private:
    char sql_state_[6] = {};
    int32_t native_ = 0;
};

// True when every field of the two timestamps is equal.
bool operator==(const TIMESTAMP_STRUCT& a, const TIMESTAMP_STRUCT& b);

class env {
public:
    env();
    ~env();
    env(const env&) = delete;
    env& operator=(const env&) = delete;

    SQLHENV GetHEnv();
    // Next data source (the first when first is true); false at the end.
    bool EnumDataSources(bool first);
    const VIZ_String& DataSourceName() const { return m_name; }
    const VIZ_String& DataSourceDescription() const { return m_description; }

private:
    SQLHENV m_hEnv = SQL_NULL_HENV;
    VIZ_String m_name;
    VIZ_String m_description;
};

// The one environment of the process.
env& GetODBCEnvironment();

// A value for an attribute of a connection text: braced, with its closing
// braces doubled, when it holds a character that would end the attribute or
// open another, so that no value adds an attribute of its own.
std::string ConnectionValue(const char* value);

class dbc {
public:
    explicit dbc(env& e);
    // Disconnects when connected; failures are logged, never raised.
    ~dbc();
    dbc(const dbc&) = delete;
    dbc& operator=(const dbc&) = delete;

    // Null texts are passed with length 0. Returns the connected flag.
    // options, when given, are further keywords of a connection text
    // ("KEY=value;..."): the session is then made from that text with the
    // data source, user and password, and a driver that does not know a
    // keyword connects without it (it warns, 01S00).
    bool Connect(const char* dsn, const char* uid, const char* pwd, const char* options = nullptr);
    bool DriverConnect(const char* connection, SQLUSMALLINT completion, SQLHWND window, char* out,
                       SQLSMALLINT outSize, SQLSMALLINT* outLength);
    // A second session of the same data source and account as other, which
    // keeps how it was connected (never logged) while it is connected.
    bool ConnectLike(const dbc& other);
    bool Disconnect();
    bool GetInfo(SQLUSMALLINT infoType, SQLPOINTER buffer, SQLSMALLINT size, SQLSMALLINT* outLength);
    bool GetFunctions(SQLUSMALLINT function, SQLUSMALLINT* supported);
    bool GetConnectOption(SQLUSMALLINT option, SQLPOINTER value);
    bool SetAttr(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length);
    // 0 commits, 1 rolls back.
    bool Transact(SQLSMALLINT completion);
    bool IsConnected() const { return m_connected; }
    SQLHDBC GetHDBC() const { return m_hDBC; }

private:
    SQLHDBC m_hDBC = SQL_NULL_HDBC;
    bool m_connected = false;
    // How the session was made: a connection text, or a data source with
    // its user and password.
    bool m_byText = false;
    VIZ_String m_text;
    VIZ_String m_dsn;
    VIZ_String m_uid;
    VIZ_String m_pwd;
};

struct ColumnDescription {
    char m_name[48];
    SQLSMALLINT m_wSQLType;
    SQLULEN m_dwPrecision;
    SQLSMALLINT m_wScale;
    SQLSMALLINT m_wNullable;
};

class stmt {
public:
    explicit stmt(dbc& connection);
    ~stmt();
    stmt(const stmt&) = delete;
    stmt& operator=(const stmt&) = delete;

    SQLHSTMT GetHStmt() const { return m_hStmt; }
    bool GetStmtOption(SQLUSMALLINT option, SQLPOINTER value);
    bool SetStmtOption(SQLUSMALLINT option, SQLULEN value);
    bool Prepare(const char* sql);
    // Binds the next input parameter; the buffer length equals the column
    // size, and a timestamp (SQL type 11) always gets size 20.
    bool SetParam(SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT digits,
                  SQLPOINTER buffer, SQLLEN* indicator);
    // Binds the next input parameter to an array of values, column by
    // column: value r at buffer + r * stride, its length or SQL_NULL_DATA
    // at lengths[r]; a timestamp gets size 20 as above. SetParamSetSize()
    // says how many the next Execute() sends.
    bool SetParamArray(SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN columnSize, SQLPOINTER buffer, SQLLEN stride,
                       SQLLEN* lengths);
    bool SetParamSetSize(SQLULEN rows);
    // Binds the next input parameter as zero-terminated 8-bit text.
    bool SetStrParam(const char* text);
    bool GetCursorName(char* buffer, SQLSMALLINT size, SQLSMALLINT* outLength);
    bool SetCursorName(const char* name);
    bool SetScrollOptions(SQLUSMALLINT concurrency, SQLLEN keyset, SQLUSMALLINT rowset);
    bool Execute();
    bool ExecDirect(const char* sql);
    bool NativeSql(const char* sql, char* buffer, SQLINTEGER size, SQLINTEGER* outLength);
    bool PrimaryKeys(const char* table);
    bool SecondaryKeys(const char* table);
    bool Columns(const char* table);
    // Lists every table (the argument is passed with length 0), of the
    // catalog given or, with none, of every catalog the account sees.
    bool Tables(const char* table, const char* catalog = nullptr);
    bool DescribeParam(SQLUSMALLINT number, SQLSMALLINT* sqlType, SQLULEN* size, SQLSMALLINT* digits,
                       SQLSMALLINT* nullable);
    bool NumParams(SQLSMALLINT* count);
    bool RowCount(SQLLEN* count);
    bool NumResultCols(SQLSMALLINT* count);
    bool DescribeCol(SQLUSMALLINT column, ColumnDescription& description);
    // False at SQL_NO_DATA. A null indicator is replaced by the statement's
    // own word.
    bool GetData(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER buffer, SQLLEN size, SQLLEN* indicator);
    // Binds the next result column (counting form).
    bool BindCol(SQLSMALLINT cType, SQLPOINTER buffer, SQLLEN size, SQLLEN* indicator);
    // Binds the given result column; the counter is left alone.
    bool BindCol(SQLSMALLINT cType, SQLUSMALLINT column, SQLPOINTER buffer, SQLLEN size, SQLLEN* indicator);
    // False at SQL_NO_DATA.
    bool Fetch();
    bool ExtendedFetch(SQLUSMALLINT fetchType, SQLLEN row, SQLULEN* rows, SQLUSMALLINT* status);
    bool SetPos(SQLSETPOSIROW row, SQLUSMALLINT refresh, SQLUSMALLINT lock);
    bool Cancel();
    bool CloseCursor();
    // SQL_CLOSE, SQL_DROP (frees the handle), SQL_UNBIND, SQL_RESET_PARAMS;
    // true at once when the handle is already gone.
    bool Free(SQLUSMALLINT option);

    SQLUSMALLINT BoundColumns() const { return m_nCol; }
    SQLUSMALLINT BoundParams() const { return m_nParam; }

private:
    dbc& m_dbc;
    SQLHSTMT m_hStmt = SQL_NULL_HSTMT;
    SQLLEN m_ind = 0;
    SQLUSMALLINT m_nCol = 0;
    SQLUSMALLINT m_nParam = 0;
};

// A statement whose text embeds quoted names: the driver does not scan it
// for ODBC escapes, so a "{" inside a name is never read as the start of
// one.
class QuotedStmt : public stmt {
public:
    explicit QuotedStmt(dbc& connection) : stmt(connection) { SetStmtOption(SQL_NOSCAN, SQL_NOSCAN_ON); }
};
