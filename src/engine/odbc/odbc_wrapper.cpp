/*
 * Wraps the ODBC C calls and turns the failure codes it checks into an ODBC_Exception with the
 * driver's messages. Connections are allocated from an environment and statements from a
 * connection; a failed allocation is looked up on the parent handle, other failures on the handle
 * the call was made with. A connection remembers how it logged in, so that ConnectLike can open
 * another the same way. Running out of rows is a false return, not an exception. Statements number
 * columns and parameters by counters that Free sets back to 0.
 */
#include "engine/odbc/odbc_wrapper.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "engine/odbc/odbc_log.h"

ODBC_Exception::ODBC_Exception(const char* format, ...) : DB_Exception(2)
{
    va_list args;
    va_start(args, format);
    vformat_message(format, args);
    va_end(args);
}

// Keeps the state and native code apart from the text, so that DuplicateKey and Deadlock need not
// parse the message.
ODBC_Exception::ODBC_Exception(const VIZ_String& text, const char* sql_state, int32_t native)
    : DB_Exception(2, text), native_(native)
{
    // Copies at most one byte less than the array holds and leaves the last byte untouched, so the
    // terminator relies on the member starting out zeroed.
    std::strncpy(sql_state_, sql_state ? sql_state : "", sizeof sql_state_ - 1);
}

// State 23000 covers other integrity violations too, such as a broken foreign key, so the native
// code has to single out the duplicate.
bool ODBC_Exception::DuplicateKey() const noexcept
{
    return std::strcmp(sql_state_, "23000") == 0 && (native_ == 1062 || native_ == 2627 || native_ == 2601);
}

// Any one of the three is enough; the native codes count whatever state the driver reports with
// them.
bool ODBC_Exception::Deadlock() const noexcept
{
    return native_ == 1213 || native_ == 1205 || std::strcmp(sql_state_, "40001") == 0;
}

// Compares the fraction as well, so two times within the same second are equal only when their
// fractions match.
bool operator==(const TIMESTAMP_STRUCT& a, const TIMESTAMP_STRUCT& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
        a.minute == b.minute && a.second == b.second && a.fraction == b.fraction;
}

namespace {

#define ODBC_LOG(level, ...) VIZ_Debug_Print(odbc_group(), level, __VA_ARGS__)

// Collects every diagnostic record of the one handle given and raises. The
// driver's texts may hold '%', so they never become a format.
[[noreturn]] void Raise(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt)
{
    VIZ_String text;
    SQLCHAR first_state[6] = {};
    SQLINTEGER first_native = 0;
    // Each SQLError call takes one record off the handle, so the loop ends when none is left. A
    // handle without records gives an exception with empty text, empty state and native code 0.
    for (;;) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        static constexpr SQLSMALLINT message_size = 10240;
        SQLCHAR message[message_size];
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLError(henv, hdbc, hstmt, state, &native, message, message_size, &length);
        if (!SQL_SUCCEEDED(rc))
            break;
        message[message_size - 1] = 0;
        // The first record supplies the state and native code. The text is no longer empty after
        // it, because the state suffix is added even to an empty message.
        if (text.empty()) {
            std::memcpy(first_state, state, sizeof first_state);
            first_native = native;
        }
        // Built in a second string because the old text is itself an argument of the format.
        VIZ_String next;
        next.format("%s%s (SQL state: %s, Native code: %d)", text.c_str(), reinterpret_cast<char*>(message),
                    reinterpret_cast<char*>(state), (int)native);
        text = next;
    }
    throw ODBC_Exception(text, reinterpret_cast<const char*>(first_state), first_native);
}

// SQL_SUCCEEDED also accepts SQL_SUCCESS_WITH_INFO, so warnings such as a truncation pass
// silently. SQL_NO_DATA does not count as success: a call that may return it has to test for it
// before checking.
void CheckEnv(SQLRETURN rc, SQLHENV h)
{
    if (!SQL_SUCCEEDED(rc))
        Raise(h, SQL_NULL_HDBC, SQL_NULL_HSTMT);
}

void CheckDbc(SQLRETURN rc, SQLHDBC h)
{
    if (!SQL_SUCCEEDED(rc))
        Raise(SQL_NULL_HENV, h, SQL_NULL_HSTMT);
}

void CheckStmt(SQLRETURN rc, SQLHSTMT h)
{
    if (!SQL_SUCCEEDED(rc))
        Raise(SQL_NULL_HENV, SQL_NULL_HDBC, h);
}

// The ODBC functions declare input texts as non-const, hence the cast; use it for input arguments
// only.
SQLCHAR* Chars(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

// SQL_NTS lets the driver count up to the terminating zero; a null pointer goes with length 0
// instead.
SQLSMALLINT Length(const char* text) { return text ? SQL_NTS : 0; }

// Catalog functions take a name with its length.
SQLSMALLINT NameLength(const char* text) { return text ? (SQLSMALLINT)strlen(text) : 0; }

// SQLAllocEnv yields an environment with ODBC 2 behaviour, in which date and time columns are
// described as SQL_DATE and SQL_TIMESTAMP, the codes that Statement::CreateValueForResultColumn
// switches on. An ODBC 3 environment would report other codes.
env the_environment;

} // namespace

// ---------------------------------------------------------------------------
// env

env::env() { SQLAllocEnv(&m_hEnv); }

// An environment can be freed only after its connections have been, so no dbc may outlive it.
env::~env() { SQLFreeEnv(m_hEnv); }

SQLHENV env::GetHEnv()
{
    ODBC_LOG(5, "[env::GetHEnv()]\n");
    return m_hEnv;
}

// Pass true to start the list and false to go on. Each hit overwrites m_name and m_description, so
// copy them before the next call; false means the list has ended and leaves them as they were.
bool env::EnumDataSources(bool first)
{
    SQLCHAR name[32];
    SQLCHAR description[255];
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT descriptionLength = 0;
    SQLRETURN rc = SQLDataSources(m_hEnv, first ? SQL_FETCH_FIRST : SQL_FETCH_NEXT, name, sizeof name, &nameLength,
                                  description, sizeof description, &descriptionLength);
    if (rc == SQL_NO_DATA)
        return false;
    CheckEnv(rc, m_hEnv);
    // Names or descriptions too long for the buffers arrive cut, which still counts as success.
    name[sizeof name - 1] = 0;
    description[sizeof description - 1] = 0;
    m_name = reinterpret_cast<char*>(name);
    m_description = reinterpret_cast<char*>(description);
    return true;
}

// The environment is a static object of this file, so static initialisers elsewhere must not rely
// on it being constructed yet.
env& GetODBCEnvironment() { return the_environment; }

// ---------------------------------------------------------------------------
// dbc

dbc::dbc(env& e)
{
    ODBC_LOG(5, "[dbc::dbc(env &e)]\n");
    SQLHENV henv = e.GetHEnv();
    // A failed allocation leaves no connection handle, so its diagnostics are read from the
    // environment.
    CheckEnv(SQLAllocConnect(henv, &m_hDBC), henv);
}

dbc::~dbc()
{
    ODBC_LOG(5, "[dbc::~dbc()]\n");
    // A destructor must not raise, so failures are only logged. The disconnect has to come first,
    // since a connected handle cannot be freed.
    if (m_connected && !SQL_SUCCEEDED(SQLDisconnect(m_hDBC)))
        ODBC_LOG(1, "[dbc::~dbc()] SQLDisconnect failed\n");
    if (!SQL_SUCCEEDED(SQLFreeConnect(m_hDBC)))
        ODBC_LOG(1, "[dbc::~dbc()] SQLFreeConnect failed\n");
}

// Quotes one value for a connection string. Text with a special character or an outer space goes
// into braces, with each closing brace doubled: a;b} becomes {a;b}}}, while plain text and the
// empty text stay as they are. Null counts as empty.
std::string ConnectionValue(const char* value)
{
    const std::string text = value ? value : "";
    if (text.find_first_of(";{}=") == std::string::npos && (text.empty() || (text.front() != ' ' && text.back() != ' ')))
        return text;
    std::string braced = "{";
    for (char c : text) {
        braced += c;
        if (c == '}')
            braced += '}';
    }
    return braced + "}";
}

bool dbc::Connect(const char* dsn, const char* uid, const char* pwd, const char* options)
{
    ODBC_LOG(5, "[dbc::Connect]\n");
    // SQLConnect has no place for extra options, so with options the login goes through a
    // connection string. The options are appended unquoted and must already be in key=value form,
    // separated by semicolons.
    if (options && *options) {
        const std::string text = "DSN=" + ConnectionValue(dsn) + ";UID=" + ConnectionValue(uid) +
            ";PWD=" + ConnectionValue(pwd) + ";" + options;
        char out[1024];
        SQLSMALLINT outLength = 0;
        return DriverConnect(text.c_str(), SQL_DRIVER_NOPROMPT, nullptr, out, sizeof out, &outLength);
    }
    CheckDbc(SQLConnect(m_hDBC, Chars(dsn), Length(dsn), Chars(uid), Length(uid), Chars(pwd), Length(pwd)), m_hDBC);
    // Reached only after a successful login, so a failed attempt leaves the remembered login data
    // as it was.
    m_connected = true;
    m_byText = false;
    m_dsn = dsn ? dsn : "";
    m_uid = uid ? uid : "";
    m_pwd = pwd ? pwd : "";
    return m_connected;
}

bool dbc::DriverConnect(const char* connection, SQLUSMALLINT completion, SQLHWND window, char* out,
                        SQLSMALLINT outSize, SQLSMALLINT* outLength)
{
    ODBC_LOG(5, "[dbc::DriverConnect]\n");
    // There is no desktop window here: a null window stays null.
    CheckDbc(SQLDriverConnect(m_hDBC, window, Chars(connection), Length(connection), reinterpret_cast<SQLCHAR*>(out),
                              outSize, outLength, completion),
             m_hDBC);
    m_connected = true;
    m_byText = true;
    // Remembers the text as given, not the completed string the driver returns in out.
    m_text = connection ? connection : "";
    return m_connected;
}

// Repeats the other connection's login by the route it used, so options given as text are carried
// over. The other one must still be connected, because Disconnect erases what it remembered.
bool dbc::ConnectLike(const dbc& other)
{
    if (!other.m_connected)
        throw ODBC_Exception("no session to connect like");
    if (!other.m_byText)
        return Connect(other.m_dsn.c_str(), other.m_uid.c_str(), other.m_pwd.c_str());
    char out[1024];
    SQLSMALLINT outLength = 0;
    return DriverConnect(other.m_text.c_str(), SQL_DRIVER_NOPROMPT, nullptr, out, sizeof out, &outLength);
}

bool dbc::Disconnect()
{
    ODBC_LOG(5, "[dbc::Disconnect]\n");
    // If this fails, for instance because a transaction is still open, the flag stays true and the
    // destructor tries again.
    CheckDbc(SQLDisconnect(m_hDBC), m_hDBC);
    m_connected = false;
    m_text = m_dsn = m_uid = m_pwd = VIZ_String();
    return true;
}

bool dbc::GetInfo(SQLUSMALLINT infoType, SQLPOINTER buffer, SQLSMALLINT size, SQLSMALLINT* outLength)
{
    ODBC_LOG(5, "[dbc::GetInfo]\n");
    CheckDbc(SQLGetInfo(m_hDBC, infoType, buffer, size, outLength), m_hDBC);
    return true;
}

bool dbc::GetFunctions(SQLUSMALLINT function, SQLUSMALLINT* supported)
{
    ODBC_LOG(5, "[dbc::GetFunctions]\n");
    CheckDbc(SQLGetFunctions(m_hDBC, function, supported), m_hDBC);
    return true;
}

bool dbc::GetConnectOption(SQLUSMALLINT option, SQLPOINTER value)
{
    ODBC_LOG(5, "[dbc::GetConnectOption]\n");
    CheckDbc(SQLGetConnectOption(m_hDBC, option, value), m_hDBC);
    return true;
}

bool dbc::SetAttr(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length)
{
    ODBC_LOG(5, "[dbc::SetAttr]\n");
    CheckDbc(SQLSetConnectAttr(m_hDBC, attribute, value, length), m_hDBC);
    return true;
}

// Takes SQL_COMMIT or SQL_ROLLBACK and ends the transaction for all statements of this connection,
// not for a single one.
bool dbc::Transact(SQLSMALLINT completion)
{
    ODBC_LOG(5, "[dbc::Transact]\n");
    CheckDbc(SQLEndTran(SQL_HANDLE_DBC, m_hDBC, completion), m_hDBC);
    return true;
}

// ---------------------------------------------------------------------------
// stmt

stmt::stmt(dbc& connection) : m_dbc(connection)
{
    ODBC_LOG(5, "[stmt::stmt]\n");
    SQLHDBC hdbc = m_dbc.GetHDBC();
    // With no statement handle yet, the connection holds the diagnostics of a failed allocation.
    CheckDbc(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &m_hStmt), hdbc);
}

stmt::~stmt()
{
    ODBC_LOG(5, "[stmt::~stmt]\n");
    // The handle is null after Free(SQL_DROP), and must not be freed a second time.
    if (m_hStmt != SQL_NULL_HSTMT)
        SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt);
    m_hStmt = SQL_NULL_HSTMT;
    m_nCol = 0;
    m_nParam = 0;
}

bool stmt::GetStmtOption(SQLUSMALLINT option, SQLPOINTER value)
{
    ODBC_LOG(5, "[stmt::GetStmtOption]\n");
    CheckStmt(SQLGetStmtOption(m_hStmt, option, value), m_hStmt);
    return true;
}

bool stmt::SetStmtOption(SQLUSMALLINT option, SQLULEN value)
{
    ODBC_LOG(5, "[stmt::SetStmtOption]\n");
    CheckStmt(SQLSetStmtOption(m_hStmt, option, value), m_hStmt);
    return true;
}

bool stmt::Prepare(const char* sql)
{
    ODBC_LOG(2, "[stmt::Prepare] %s\n", sql);
    CheckStmt(SQLPrepare(m_hStmt, Chars(sql), SQL_NTS), m_hStmt);
    return true;
}

// Binds the next parameter, counting from 1 since the last Free(SQL_RESET_PARAMS). The driver
// reads the buffer at execution and not here, so it must stay valid until then.
bool stmt::SetParam(SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT digits,
                    SQLPOINTER buffer, SQLLEN* indicator)
{
    ODBC_LOG(5, "[stmt::SetParam]\n");
    // The column size of a timestamp counts characters of its text form, not bytes of the record,
    // so the caller's width is replaced.
    if (sqlType == SQL_TIMESTAMP)
        columnSize = 20;
    CheckStmt(SQLBindParameter(m_hStmt, ++m_nParam, SQL_PARAM_INPUT, cType, sqlType, columnSize, digits, buffer,
                               (SQLLEN)columnSize, indicator),
              m_hStmt);
    return true;
}

// Binds one parameter to an array with one element per row. For texts, row i starts at i * stride:
// with a stride of 256, the third row lies at byte 512. The lengths array needs an entry per row,
// and SetParamSetSize must announce the number of rows.
bool stmt::SetParamArray(SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN columnSize, SQLPOINTER buffer,
                         SQLLEN stride, SQLLEN* lengths)
{
    ODBC_LOG(5, "[stmt::SetParamArray]\n");
    if (sqlType == SQL_TIMESTAMP)
        columnSize = 20;
    CheckStmt(SQLBindParameter(m_hStmt, ++m_nParam, SQL_PARAM_INPUT, cType, sqlType, columnSize, 0, buffer, stride,
                               lengths),
              m_hStmt);
    return true;
}

// The size stays with the handle, and resetting the parameters does not change it; set it back to
// 1 before running with single values.
bool stmt::SetParamSetSize(SQLULEN rows)
{
    ODBC_LOG(5, "[stmt::SetParamSetSize] %lu\n", (unsigned long)rows);
    CheckStmt(SQLSetStmtAttr(m_hStmt, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)rows, 0), m_hStmt);
    return true;
}

// The length is taken now but the text is read at execution, so it must neither move nor change in
// between.
bool stmt::SetStrParam(const char* text)
{
    ODBC_LOG(5, "[stmt::SetStrParam]\n");
    SQLULEN length = strlen(text);
    CheckStmt(SQLBindParameter(m_hStmt, ++m_nParam, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, length, 0,
                               const_cast<char*>(text), (SQLLEN)length, nullptr),
              m_hStmt);
    return true;
}

bool stmt::GetCursorName(char* buffer, SQLSMALLINT size, SQLSMALLINT* outLength)
{
    ODBC_LOG(5, "[stmt::GetCursorName]\n");
    CheckStmt(SQLGetCursorName(m_hStmt, reinterpret_cast<SQLCHAR*>(buffer), size, outLength), m_hStmt);
    return true;
}

bool stmt::SetCursorName(const char* name)
{
    ODBC_LOG(5, "[stmt::SetCursorName]\n");
    CheckStmt(SQLSetCursorName(m_hStmt, Chars(name), SQL_NTS), m_hStmt);
    return true;
}

// Asks the driver manager first whether SQLSetScrollOptions is available; otherwise the same
// choice is made through separate statement options.
bool stmt::SetScrollOptions(SQLUSMALLINT concurrency, SQLLEN keyset, SQLUSMALLINT rowset)
{
    ODBC_LOG(5, "[stmt::SetScrollOptions]\n");
    SQLUSMALLINT supported = SQL_FALSE;
    m_dbc.GetFunctions(SQL_API_SQLSETSCROLLOPTIONS, &supported);
    if (supported) {
        CheckStmt(SQLSetScrollOptions(m_hStmt, concurrency, keyset, rowset), m_hStmt);
        return true;
    }
    SetStmtOption(SQL_CONCURRENCY, concurrency);
    // The named keyset values select a cursor type. Any other value, such as a positive keyset
    // size, leaves the type unchanged, and rowset is not used on this path.
    switch (keyset) {
    case SQL_SCROLL_FORWARD_ONLY: SetStmtOption(SQL_CURSOR_TYPE, SQL_CURSOR_FORWARD_ONLY); break;
    case SQL_SCROLL_KEYSET_DRIVEN: SetStmtOption(SQL_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN); break;
    case SQL_SCROLL_DYNAMIC: SetStmtOption(SQL_CURSOR_TYPE, SQL_CURSOR_DYNAMIC); break;
    case SQL_SCROLL_STATIC: SetStmtOption(SQL_CURSOR_TYPE, SQL_CURSOR_STATIC); break;
    default: break;
    }
    return true;
}

bool stmt::Execute()
{
    ODBC_LOG(2, "[stmt::Execute]\n");
    CheckStmt(SQLExecute(m_hStmt), m_hStmt);
    return true;
}

bool stmt::ExecDirect(const char* sql)
{
    ODBC_LOG(2, "[stmt::ExecDirect] %s\n", sql);
    CheckStmt(SQLExecDirect(m_hStmt, Chars(sql), SQL_NTS), m_hStmt);
    return true;
}

bool stmt::NativeSql(const char* sql, char* buffer, SQLINTEGER size, SQLINTEGER* outLength)
{
    SQLHDBC hdbc = m_dbc.GetHDBC();
    // The translation is a function of the connection, so its errors are read there and the
    // statement handle is not involved.
    CheckDbc(SQLNativeSql(hdbc, Chars(sql), SQL_NTS, reinterpret_cast<SQLCHAR*>(buffer), size, outLength), hdbc);
    return true;
}

// Like the other catalog calls, this opens a result set on the handle, to be read with Fetch and
// closed before the handle runs anything else.
bool stmt::PrimaryKeys(const char* table)
{
    ODBC_LOG(5, "[stmt::PrimaryKeys]\n");
    CheckStmt(SQLPrimaryKeys(m_hStmt, nullptr, 0, nullptr, 0, Chars(table), NameLength(table)), m_hStmt);
    return true;
}

bool stmt::SecondaryKeys(const char* table)
{
    ODBC_LOG(5, "[stmt::SecondaryKeys]\n");
    // SQL_INDEX_ALL returns unique and non-unique indexes alike, so the primary key's index can be
    // among them. SQL_QUICK accepts row and page counts that are missing or out of date.
    CheckStmt(SQLStatistics(m_hStmt, nullptr, 0, nullptr, 0, Chars(table), NameLength(table), SQL_INDEX_ALL,
                            SQL_QUICK),
              m_hStmt);
    return true;
}

bool stmt::Columns(const char* table)
{
    ODBC_LOG(5, "[stmt::Columns]\n");
    // ODBC treats the table name as a search pattern here: an underscore matches any one
    // character, so cdr_1 also finds cdrx1.
    CheckStmt(SQLColumns(m_hStmt, nullptr, 0, nullptr, 0, Chars(table), NameLength(table), nullptr, 0), m_hStmt);
    return true;
}

bool stmt::Tables(const char* table, const char* catalog)
{
    ODBC_LOG(5, "[stmt::Tables]\n");
    CheckStmt(SQLTables(m_hStmt, Chars(catalog), NameLength(catalog), nullptr, 0, Chars(table), 0, nullptr, 0),
              m_hStmt);
    return true;
}

bool stmt::DescribeParam(SQLUSMALLINT number, SQLSMALLINT* sqlType, SQLULEN* size, SQLSMALLINT* digits,
                         SQLSMALLINT* nullable)
{
    ODBC_LOG(2, "[stmt::DescribeParam]\n");
    CheckStmt(SQLDescribeParam(m_hStmt, number, sqlType, size, digits, nullable), m_hStmt);
    return true;
}

bool stmt::NumParams(SQLSMALLINT* count)
{
    ODBC_LOG(2, "[stmt::NumParams]\n");
    CheckStmt(SQLNumParams(m_hStmt, count), m_hStmt);
    return true;
}

bool stmt::RowCount(SQLLEN* count)
{
    ODBC_LOG(2, "[stmt::RowCount]\n");
    CheckStmt(SQLRowCount(m_hStmt, count), m_hStmt);
    return true;
}

bool stmt::NumResultCols(SQLSMALLINT* count)
{
    ODBC_LOG(2, "[stmt::NumResultCols]\n");
    CheckStmt(SQLNumResultCols(m_hStmt, count), m_hStmt);
    return true;
}

bool stmt::DescribeCol(SQLUSMALLINT column, ColumnDescription& d)
{
    ODBC_LOG(2, "[stmt::DescribeCol]\n");
    CheckStmt(SQLDescribeCol(m_hStmt, column, reinterpret_cast<SQLCHAR*>(d.m_name), sizeof d.m_name, nullptr,
                             &d.m_wSQLType, &d.m_dwPrecision, &d.m_wScale, &d.m_wNullable),
              m_hStmt);
    // A longer column name is cut to the array, and the cut counts as success.
    d.m_name[sizeof d.m_name - 1] = 0;
    return true;
}

// A long value can be read in pieces: a cut piece still returns true, and false comes once the
// column has been read to its end.
bool stmt::GetData(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER buffer, SQLLEN size, SQLLEN* indicator)
{
    ODBC_LOG(2, "[stmt::GetData]\n");
    SQLRETURN rc = SQLGetData(m_hStmt, column, cType, buffer, size, indicator ? indicator : &m_ind);
    if (rc == SQL_NO_DATA)
        return false;
    CheckStmt(rc, m_hStmt);
    return true;
}

// Binds the next column by counter. Without a caller's indicator m_ind stands in, because fetching
// a NULL into a column bound without one is an error.
bool stmt::BindCol(SQLSMALLINT cType, SQLPOINTER buffer, SQLLEN size, SQLLEN* indicator)
{
    ODBC_LOG(2, "[stmt::BindCol]\n");
    CheckStmt(SQLBindCol(m_hStmt, ++m_nCol, cType, buffer, size, indicator ? indicator : &m_ind), m_hStmt);
    return true;
}

// Binds the given column and leaves the counter alone: after column 1 is bound this way on a fresh
// handle, the counting overload would bind column 1 again and replace it.
bool stmt::BindCol(SQLSMALLINT cType, SQLUSMALLINT column, SQLPOINTER buffer, SQLLEN size, SQLLEN* indicator)
{
    ODBC_LOG(2, "[stmt::BindCol]\n");
    CheckStmt(SQLBindCol(m_hStmt, column, cType, buffer, size, indicator ? indicator : &m_ind), m_hStmt);
    return true;
}

bool stmt::Fetch()
{
    ODBC_LOG(2, "[stmt::Fetch]\n");
    SQLRETURN rc = SQLFetch(m_hStmt);
    // Tested before CheckStmt, which would raise at the end of the rows.
    if (rc == SQL_NO_DATA)
        return false;
    CheckStmt(rc, m_hStmt);
    return true;
}

// Fetches a whole rowset; rows receives the number fetched and status needs an entry for each row
// of the rowset.
bool stmt::ExtendedFetch(SQLUSMALLINT fetchType, SQLLEN row, SQLULEN* rows, SQLUSMALLINT* status)
{
    SQLRETURN rc = SQLExtendedFetch(m_hStmt, fetchType, row, rows, status);
    if (rc == SQL_NO_DATA)
        return false;
    CheckStmt(rc, m_hStmt);
    return true;
}

bool stmt::SetPos(SQLSETPOSIROW row, SQLUSMALLINT refresh, SQLUSMALLINT lock)
{
    CheckStmt(SQLSetPos(m_hStmt, row, refresh, lock), m_hStmt);
    return true;
}

bool stmt::Cancel()
{
    ODBC_LOG(2, "[stmt::Cancel]\n");
    CheckStmt(SQLCancel(m_hStmt), m_hStmt);
    return true;
}

// Raises state 24000 when no cursor is open, which Statement::Reset relies on being able to
// recognise.
bool stmt::CloseCursor()
{
    CheckStmt(SQLCloseCursor(m_hStmt), m_hStmt);
    return true;
}

bool stmt::Free(SQLUSMALLINT option)
{
    ODBC_LOG(2, "[stmt::Free] %d\n", (int)option);
    if (m_hStmt == SQL_NULL_HSTMT)
        return true;
    switch (option) {
    // Goes through SQLCloseCursor, so unlike SQLFreeStmt with SQL_CLOSE it fails when no cursor is
    // open.
    case SQL_CLOSE: return CloseCursor();
    case SQL_DROP:
        CheckStmt(SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt), m_hStmt);
        // Later Free calls and the destructor see the null handle and do nothing more with it.
        m_hStmt = SQL_NULL_HSTMT;
        return true;
    case SQL_UNBIND:
        CheckStmt(SQLFreeStmt(m_hStmt, SQL_UNBIND), m_hStmt);
        // Restarts the numbering, so that the next counted BindCol takes column 1 again.
        m_nCol = 0;
        return true;
    case SQL_RESET_PARAMS:
        CheckStmt(SQLFreeStmt(m_hStmt, SQL_RESET_PARAMS), m_hStmt);
        m_nParam = 0;
        return true;
    default: return true;
    }
}
