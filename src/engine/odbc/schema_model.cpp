/*
 * Builds an in-memory model of a database from its ODBC catalog, changes tables and indexes on the
 * server, and lays out the memory block that holds one fetched row. A Server detects its dialect
 * first, then lists the tables of the current database, and each Table reads its columns before
 * its indexes, because an index stores positions in the column list. Dialect 1 reads
 * information_schema, other data sources use the driver's catalog calls, and both routes end in
 * AppendColumn() and AddIndexPart(). RowBuffer::Allocate() writes its slot offsets into the
 * Table's own columns, so a buffer and its table must be used together, and the buffer allocated
 * again once the columns change.
 */
#include "engine/odbc/schema_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/odbc/odbc_log.h"
#include "engine/odbc/odbc_statement.h"

namespace {


// A text column of a catalog result, with a buffer sized from the length the
// driver reports for the column (characters of up to four bytes each).
class CatalogText {
public:
    // Call this after the statement has produced its result, since DescribeCol() needs a column to
    // describe. The driver keeps the addresses of the text and of m_ind, so the object must stay
    // in place while rows are fetched.
    void Bind(stmt& s, SQLUSMALLINT column)
    {
        ColumnDescription d;
        s.DescribeCol(column, d);
        // A reported length of 64 gives 64 * 4 + 1 = 257 bytes, the last for the closing zero. A
        // driver that reports 0 still gets 100 bytes, and a reported 2000 (8001 bytes) is held to
        // 4096; a longer text then fails Complete().
        SQLULEN size = d.m_dwPrecision * 4 + 1;
        if (size < 100)
            size = 100;
        if (size > 4096)
            size = 4096;
        m_size = (SQLLEN)size;
        m_text.reset(new char[size]);
        s.BindCol(SQL_C_CHAR, column, m_text.get(), m_size, &m_ind);
    }
    bool IsNull() const { return m_ind == SQL_NULL_DATA; }
    // The whole text arrived (not NULL, not cut, no zero byte inside).
    bool Complete() const { return m_ind >= 0 && m_ind < m_size && strlen(m_text.get()) == (size_t)m_ind; }
    const char* c_str() const { return m_text.get(); }

private:
    std::unique_ptr<char[]> m_text;
    SQLLEN m_size = 0;
    // The driver stores the full length of the text here, even when it had to cut it, or a
    // negative code such as SQL_NULL_DATA. That is why Complete() takes a value of m_size or more
    // as a cut text.
    SQLLEN m_ind = 0;
};

// Runs one statement that embeds names; the driver must not read "{" in a
// quoted name as the start of an escape.
void RunDdl(dbc& connection, const char* sql)
{
    QuotedStmt s(connection);
    s.ExecDirect(sql);
}

} // namespace

// ---------------------------------------------------------------------------
// Server

Server::Server(const char* dsn, const char* user, const char* password, const char* options) : m_ownsDbc(true)
{
    // A constructor that raises never runs ~Server(), so this local pointer owns the connection
    // until the model is complete. If Connect() or DetectDialect() raises, unwinding destroys the
    // dbc; release() at the end hands it over to the Server.
    std::unique_ptr<dbc> connection(new dbc(GetODBCEnvironment()));
    connection->Connect(dsn, user, password, options);
    m_dbc = connection.get();
    try {
        DetectDialect();
    } catch (...) {
        // Tables hold a reference to the connection, so they go before unwinding destroys it.
        m_tables.delete_all();
        throw;
    }
    connection.release();
}

// The caller keeps the ownership of this connection, and it must already be connected, because the
// dialect is asked from it at once. The destructor neither disconnects nor deletes it.
Server::Server(dbc* connection) : m_dbc(connection), m_ownsDbc(false) { DetectDialect(); }

Server::~Server()
{
    // The identity statement belongs to the connection and has to be destroyed before it.
    m_identity.reset();
    m_tables.delete_all();
    if (m_ownsDbc) {
        if (m_dbc->IsConnected()) {
            // A destructor must not raise, so a failed disconnect is logged and the dbc is deleted
            // all the same.
            try {
                m_dbc->Disconnect();
            } catch (const ODBC_Exception& e) {
                REPL_LOG(1, "[Server::~Server] %s\n", e.what());
            }
        }
        delete m_dbc;
    }
}

// Each setting runs on a handle of its own, in the order the writer lists them. The first one the
// server refuses raises, and the settings after it are not sent.
void SetUpSession(dbc& session, const SQLDialect& dialect, int idleSeconds)
{
    for (const VIZ_String& setting : SQLDialectWriter{dialect}.SessionSettings(idleSeconds)) {
        stmt s(session);
        s.ExecDirect(setting.c_str());
    }
}

void Server::DetectDialect()
{
    // Cleared first, so that a failing call below or an unknown server name leaves no dialect
    // behind. Writer() and LastInsertId() test the null pointer; the id stays -1, which sends
    // tables down the driver's catalog route.
    m_dialect = nullptr;
    m_dialectId = -1;
    char name[99] = {};
    SQLSMALLINT length = 0;
    m_dbc->GetInfo(SQL_DBMS_NAME, name, sizeof name, &length);
    name[sizeof name - 1] = 0;
    m_dialect = SQLDialect::Find(name);
    if (m_dialect)
        m_dialectId = m_dialect->id;
    m_caseSensitiveNames = false;
    if (m_dialectId == 1) {
        // Timestamps are converted to the session's time zone when read. With the session at UTC
        // they come out as the UTC values that LoadNativeColumns() counts on when it declares them
        // as datetime.
        Execute("set time_zone = '+00:00'");
        // 0: table names are kept and compared as written.
        int64_t lowerCase = 1;
        // Declared before the statement, so the bound words outlive it. lowerCase starts at 1:
        // when no row or a NULL arrives, names are compared without regard to case.
        SQLLEN ind = 0;
        stmt s(*m_dbc);
        s.BindCol(SQL_C_SBIGINT, 1, &lowerCase, sizeof lowerCase, &ind);
        s.ExecDirect("select @@lower_case_table_names");
        m_caseSensitiveNames = s.Fetch() && ind != SQL_NULL_DATA && lowerCase == 0;
    }
    // This has to come last: the Table constructor copies the dialect id, and Table::Load()
    // chooses its catalog route by that copy.
    LoadTables();
}

void Server::LoadTables()
{
    // Only the tables of the current database belong to this data source.
    // The listing asks for its catalog alone where the driver names one: a
    // server then reads the definitions of that database only, not those
    // of every database the account sees (which other sessions may be
    // changing), and a catalog a driver does not filter on is still
    // checked here.
    char current[256] = {};
    SQLSMALLINT currentLength = 0;
    m_dbc->GetInfo(SQL_DATABASE_NAME, current, sizeof current, &currentLength);
    current[sizeof current - 1] = 0;

    // New tables gather in a local list, so when one of the Load() calls raises, m_tables still
    // holds the earlier model unchanged.
    VIZ_Pointer_Vector<Table> loaded(true);
    {
        stmt s(*m_dbc);
        s.Tables(nullptr, current[0] ? current : nullptr);
        CatalogText catalog, name, type;
        catalog.Bind(s, 1);
        name.Bind(s, 3);
        type.Bind(s, 4);
        while (s.Fetch()) {
            // A row passes when the driver gives no catalog for it or when the current database
            // has no name; otherwise the two names must be equal, case included.
            if (!catalog.IsNull() && current[0] && strcmp(catalog.c_str(), current) != 0)
                continue;
            if (!name.Complete() || !type.Complete()) {
                REPL_LOG(1, "[Server::LoadTables] a table name does not fit its buffer; table skipped\n");
                continue;
            }
            // The type must be exactly "TABLE", which leaves out views and system tables. The
            // table named "upgrade" is kept out of the model as well.
            if (strcmp(name.c_str(), "upgrade") == 0 || strcmp(type.c_str(), "TABLE") != 0)
                continue;
            loaded.push_back(new Table(name.c_str(), *this));
        }
        s.Free(SQL_CLOSE);
    }
    // Loading starts after the listing's handle is gone, because Load() runs statements of its own
    // on the same connection and many drivers allow one open result at a time.
    for (Table* t : loaded)
        t->Load();
    // Pointers that FindTable() gave out earlier dangle from here on, as the whole set of tables
    // is replaced.
    m_tables.delete_all();
    for (uint32_t i = 0; i < loaded.size(); ++i)
        m_tables.push_back(loaded[i]);
    // The tables belong to m_tables now, so the local list lets go of its pointers without
    // delete_all().
    loaded.clear();
}

// Returns the first match or null. Where names are case-sensitive, "Orders" and "orders" are two
// tables; elsewhere both sides are lowered before they are compared. The pointer stays the
// Server's and lasts until the tables are loaded again.
Table* Server::FindTable(const char* name) const
{
    VIZ_String wanted = Lower(name);
    for (Table* t : m_tables)
        if (m_caseSensitiveNames ? t->Name() == name : Lower(t->Name().c_str()) == wanted)
            return t;
    return nullptr;
}

SQLDialectWriter Server::Writer() const
{
    if (!m_dialect)
        throw ODBC_Exception("Server: the data source speaks no known SQL dialect");
    return SQLDialectWriter{*m_dialect};
}

VIZ_String Server::ColumnDefinition(const ColumnDeclaration& definition) const
{
    return Writer().ColumnDefinition(definition);
}

Table* Server::CreateTable(const char* name, const VIZ_Value_Vector<Table_Column>& columns)
{
    // Writer() raises when no dialect is known, and this must happen before the loop, where
    // m_dialectId serves as an array index and would be -1.
    SQLDialectWriter writer = Writer();
    VIZ_Value_Vector<VIZ_String> texts;
    for (uint32_t i = 0; i < columns.size(); ++i) {
        ColumnDeclaration d = columns[i];
        // The columns may come from another kind of server, so the SQL type is looked up anew: the
        // type map's entry for this server's dialect replaces the one the column was read with.
        d.sqlType = columns[i].type->dialect[m_dialectId].creation;
        texts.push_back(writer.ColumnDefinition(d));
    }
    VIZ_String sql = writer.CreateTable(name, texts);
    REPL_LOG(5, "Server::CreateTable %s\n", sql.c_str());
    RunDdl(*m_dbc, sql.c_str());
    // The model is read back from the server instead of copied from the given columns, so it shows
    // what the server really made. The unique_ptr frees it if Load() or AddTable() raises.
    std::unique_ptr<Table> table(new Table(name, *this));
    table->Load();
    AddTable(table.get());
    return table.release();
}

// A table that already exists under this name is returned as it is; its columns are not compared
// with those of the source.
Table* Server::FindOrCreateTable(const Table& sourceTable, Server& targetServer)
{
    Table* t = targetServer.FindTable(sourceTable.Name().c_str());
    return t ? t : targetServer.CreateTable(sourceTable);
}

void Server::Execute(const char* sql)
{
    stmt s(*m_dbc);
    s.ExecDirect(sql);
}

int64_t Server::LastInsertId()
{
    if (!m_dialect)
        throw ODBC_Exception("Server: the data source speaks no known SQL dialect");
    // One handle, prepared once, for every insert of the connection: a
    // handle freed inside a transaction sends the server a command it
    // answers nothing to, and an abort of the transaction (a cluster's) that
    // the server reports on it would reach no one.
    if (!m_identity) {
        // The statement is prepared through a local pointer. If Prepare() raises, m_identity stays
        // empty and the next call starts afresh instead of meeting a half-made statement.
        auto identity = std::make_unique<ODBCWrapper::Statement>(*this, m_dialect->identityQuery);
        identity->Prepare();
        m_identity = std::move(identity);
    }
    ODBCWrapper::BigIntValue id(0);
    // The statement outlives id, whose address it is about to receive. The guard is declared after
    // id and therefore ends before it on each way out, the raise below included.
    ODBCWrapper::ResetGuard reset(*m_identity);
    m_identity->AddColumn(&id);
    m_identity->Execute(true);
    if (!m_identity->Fetch())
        throw ODBC_Exception("Server: %s returned no row", m_dialect->identityQuery);
    return id.GetValue();
}

// A null parameter means that the text has no parameter marker. A query that finds no row raises
// nothing here, unlike LastInsertId().
void Server::ExecuteWithParameter(const char* sql, ODBCWrapper::Value* parameter, ODBCWrapper::Value* result)
{
    ODBCWrapper::Statement st(*this, sql);
    st.AddColumn(result);
    if (parameter)
        st.AddParam(parameter);
    st.ExecuteDirect();
    st.Fetch();
}

// ---------------------------------------------------------------------------
// Table

Table::Table(const char* name, Server& server)
    : m_dbc(*server.GetDbc()), m_dialectId(server.GetDialectId()), m_name(name), m_server(server)
{
}

// Columns come first because AddIndexPart() looks up its column names in m_columns. Both steps
// append to what is there, so a Table is loaded once; Server::LoadTables() makes new objects to
// refresh.
void Table::Load()
{
    LoadColumns();
    LoadIndexes();
}

// Compares with case, although the server has already filtered by name. A catalog call may read
// the name as a pattern, where "a_b" also finds "axb", and a server's own comparison may ignore
// case; this check drops such rows.
bool Table::IsThisTable(const char* catalogName) const { return strcmp(catalogName, m_name.c_str()) == 0; }

void Table::LoadColumns()
{
    if (m_dialectId == 1) {
        LoadNativeColumns();
        return;
    }
    stmt s(m_dbc);
    s.Columns(m_name.c_str());
    CatalogText table, name;
    table.Bind(s, 3);
    name.Bind(s, 4);
    int32_t size = 0;
    SQLLEN sizeInd = 0;
    s.BindCol(SQL_C_SLONG, 7, &size, sizeof size, &sizeInd);
    SQLSMALLINT type = 0;
    SQLLEN typeInd = 0;
    s.BindCol(SQL_C_SSHORT, 14, &type, sizeof type, &typeInd);
    while (s.Fetch()) {
        if (!table.Complete() || !IsThisTable(table.c_str()))
            continue;
        if (!name.Complete()) {
            REPL_LOG(1, "[Table::LoadColumns] a column name of %s does not fit its buffer; column skipped\n",
                     m_name.c_str());
            continue;
        }
        ColumnDeclaration d;
        d.name = name.c_str();
        d.sqlType = type;
        // On NULL the driver sets the indicator alone and leaves the number from the previous row
        // in place, so the indicator has to be tested first.
        d.size = sizeInd == SQL_NULL_DATA ? 0 : size;
        d.caseInsensitive = true;
        AppendColumn(d);
    }
}

namespace {

// What a MySQL column's DATA_TYPE says about its values: the type map's
// type closest to it, whether that type holds every value, how a value
// travels and how many characters (text) or bytes (binary) a slot needs.
struct NativeClass {
    // Never 0 in a filled form. An empty unsigned form {} has 0 here, which tells ClassOf() to use
    // the signed form.
    SQLSMALLINT sqlType;
    // False when the type map's type cannot hold each value of the column, as for an unsigned
    // bigint, which has no wider integer to move to.
    bool portable;
    SQLSMALLINT cType;
    SQLSMALLINT paramType;
    int32_t size; // 0: the column's own length
};

// Values no slot of the row buffer should hold are read in pieces.
constexpr int64_t kLongValue = 32800;

// Expects the type name in lower case. An unsigned column takes the next wider type where its
// range needs it: an unsigned int reaches 4294967295, too much for SQL_INTEGER, so it becomes
// SQL_BIGINT, while an unsigned tinyint ends at 255 and stays SQL_SMALLINT.
NativeClass ClassOf(const VIZ_String& dataType, bool isUnsigned)
{
    struct Row {
        const char* name;
        NativeClass signedForm;
        NativeClass unsignedForm;
    };
    // Integers travel as 64-bit integers, so a key compares as a number;
    // floating point as double, which holds a float exactly; binary data as
    // bytes; everything else as the server's own text, which it reads back
    // to the same value (dates of zero, negative times and decimals
    // included).
    static const Row rows[] = {
        {"tinyint", {SQL_SMALLINT, true, SQL_C_SBIGINT, SQL_BIGINT, 1}, {SQL_SMALLINT, true, SQL_C_UBIGINT, SQL_BIGINT, 1}},
        {"smallint", {SQL_SMALLINT, true, SQL_C_SBIGINT, SQL_BIGINT, 1}, {SQL_INTEGER, true, SQL_C_UBIGINT, SQL_BIGINT, 1}},
        {"mediumint", {SQL_INTEGER, true, SQL_C_SBIGINT, SQL_BIGINT, 1}, {SQL_INTEGER, true, SQL_C_UBIGINT, SQL_BIGINT, 1}},
        {"int", {SQL_INTEGER, true, SQL_C_SBIGINT, SQL_BIGINT, 1}, {SQL_BIGINT, true, SQL_C_UBIGINT, SQL_BIGINT, 1}},
        {"integer", {SQL_INTEGER, true, SQL_C_SBIGINT, SQL_BIGINT, 1}, {SQL_BIGINT, true, SQL_C_UBIGINT, SQL_BIGINT, 1}},
        {"bigint", {SQL_BIGINT, true, SQL_C_SBIGINT, SQL_BIGINT, 1}, {SQL_BIGINT, false, SQL_C_UBIGINT, SQL_BIGINT, 1}},
        {"decimal", {SQL_VARCHAR, false, SQL_C_CHAR, SQL_VARCHAR, 80}, {SQL_VARCHAR, false, SQL_C_CHAR, SQL_VARCHAR, 80}},
        {"numeric", {SQL_VARCHAR, false, SQL_C_CHAR, SQL_VARCHAR, 80}, {SQL_VARCHAR, false, SQL_C_CHAR, SQL_VARCHAR, 80}},
        {"float", {SQL_VARCHAR, false, SQL_C_DOUBLE, SQL_DOUBLE, 1}, {SQL_VARCHAR, false, SQL_C_DOUBLE, SQL_DOUBLE, 1}},
        {"double", {SQL_VARCHAR, false, SQL_C_DOUBLE, SQL_DOUBLE, 1}, {SQL_VARCHAR, false, SQL_C_DOUBLE, SQL_DOUBLE, 1}},
        {"real", {SQL_VARCHAR, false, SQL_C_DOUBLE, SQL_DOUBLE, 1}, {SQL_VARCHAR, false, SQL_C_DOUBLE, SQL_DOUBLE, 1}},
        {"bit", {SQL_VARCHAR, false, SQL_C_BINARY, SQL_VARBINARY, 8}, {SQL_VARCHAR, false, SQL_C_BINARY, SQL_VARBINARY, 8}},
        {"date", {SQL_TIMESTAMP, true, SQL_C_CHAR, SQL_VARCHAR, 32}, {}},
        {"datetime", {SQL_TIMESTAMP, true, SQL_C_CHAR, SQL_VARCHAR, 32}, {}},
        {"timestamp", {SQL_TIMESTAMP, true, SQL_C_CHAR, SQL_VARCHAR, 32}, {}},
        {"time", {SQL_VARCHAR, false, SQL_C_CHAR, SQL_VARCHAR, 24}, {}},
        {"year", {SQL_VARCHAR, false, SQL_C_CHAR, SQL_VARCHAR, 8}, {}},
        {"char", {SQL_CHAR, true, SQL_C_CHAR, SQL_VARCHAR, 0}, {}},
        {"varchar", {SQL_VARCHAR, true, SQL_C_CHAR, SQL_VARCHAR, 0}, {}},
        {"tinytext", {SQL_LONGVARCHAR, true, SQL_C_CHAR, SQL_LONGVARCHAR, 0}, {}},
        {"text", {SQL_LONGVARCHAR, true, SQL_C_CHAR, SQL_LONGVARCHAR, 0}, {}},
        {"mediumtext", {SQL_LONGVARCHAR, true, SQL_C_CHAR, SQL_LONGVARCHAR, 0}, {}},
        {"longtext", {SQL_LONGVARCHAR, true, SQL_C_CHAR, SQL_LONGVARCHAR, 0}, {}},
        {"json", {SQL_LONGVARCHAR, true, SQL_C_CHAR, SQL_LONGVARCHAR, 0}, {}},
        {"enum", {SQL_VARCHAR, false, SQL_C_CHAR, SQL_VARCHAR, 0}, {}},
        {"set", {SQL_VARCHAR, false, SQL_C_CHAR, SQL_VARCHAR, 0}, {}},
    };
    for (const Row& r : rows)
        if (dataType == r.name)
            return isUnsigned && r.unsignedForm.sqlType ? r.unsignedForm : r.signedForm;
    // binary, varbinary, the blobs and whatever else: its bytes.
    return {SQL_VARCHAR, false, SQL_C_BINARY, SQL_LONGVARBINARY, 0};
}

} // namespace

void Table::LoadNativeColumns()
{
    QuotedStmt s(m_dbc);
    // The table name travels as a parameter, so no character in it needs quoting. It has to be
    // bound before ExecDirect(), which sends it.
    s.SetStrParam(m_name.c_str());
    s.ExecDirect("select TABLE_NAME, COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, CHARACTER_SET_NAME, COLLATION_NAME, "
                 "CHARACTER_MAXIMUM_LENGTH, CHARACTER_OCTET_LENGTH, IS_NULLABLE from information_schema.COLUMNS "
                 "where TABLE_SCHEMA = database() and TABLE_NAME = ? order by ORDINAL_POSITION");
    CatalogText table, name, dataType, columnType, charset, collation, nullable;
    table.Bind(s, 1);
    name.Bind(s, 2);
    dataType.Bind(s, 3);
    columnType.Bind(s, 4);
    charset.Bind(s, 5);
    collation.Bind(s, 6);
    int64_t characters = 0, octets = 0;
    SQLLEN charactersInd = 0, octetsInd = 0;
    s.BindCol(SQL_C_SBIGINT, 7, &characters, sizeof characters, &charactersInd);
    s.BindCol(SQL_C_SBIGINT, 8, &octets, sizeof octets, &octetsInd);
    nullable.Bind(s, 9);
    while (s.Fetch()) {
        if (!table.Complete() || !IsThisTable(table.c_str()))
            continue;
        if (!name.Complete() || !dataType.Complete() || !columnType.Complete()) {
            REPL_LOG(1, "[Table::LoadColumns] a column of %s does not fit its buffer; column skipped\n",
                     m_name.c_str());
            continue;
        }
        const VIZ_String data = Lower(dataType.c_str());
        const VIZ_String type = Lower(columnType.c_str());
        // DATA_TYPE says just "int"; the sign is told by COLUMN_TYPE, as in "int(10) unsigned".
        const NativeClass k = ClassOf(data, strstr(type.c_str(), " unsigned") != nullptr);
        ColumnDeclaration d;
        d.name = name.c_str();
        d.sqlType = k.sqlType;
        d.native = type;
        // A timestamp is read in UTC and kept as a datetime: the column of
        // the copy then holds the same value in every session's time zone,
        // and no automatic default or update ever touches it.
        if (data == "timestamp")
            d.native = VIZ_String("datetime") + (type.c_str() + strlen("timestamp"));
        // Types without a character length report NULL and get 0. A longtext reports 4294967295,
        // which would not fit the 32-bit size and is held to 2147483647.
        d.size = charactersInd == SQL_NULL_DATA ? 0 : (int32_t)std::min<int64_t>(characters, 0x7fffffff);
        d.caseInsensitive = true;
        // Both are NULL for columns that hold no text, and Complete() is false on NULL, so
        // numbers, dates and binary columns get no such clause.
        if (charset.Complete() && collation.Complete()) {
            d.native += " character set ";
            d.native += charset.c_str();
            d.native += " collate ";
            d.native += collation.c_str();
        }
        d.portable = k.portable;
        AppendColumn(d);
        // Takes the column just appended. This relies on SQLTypeInfo::Find() knowing each SQL type
        // that ClassOf() can return, because AppendColumn() drops a column of an unknown type and
        // the last entry would then be a different column.
        Table_Column& c = m_columns[m_columns.size() - 1];
        c.cType = k.cType;
        c.paramType = k.paramType;
        // Anything but a clear "NO" counts as nullable, an unreadable answer included.
        c.nullable = !nullable.Complete() || strcmp(nullable.c_str(), "NO") != 0;
        c.octets = octetsInd == SQL_NULL_DATA ? 8 : octets;
        // The slot size is a fixed one where the class has it (80 for a decimal), characters for
        // text (50 for a varchar(50)) and bytes for binary data, held to 32801.
        if (k.size)
            c.slotSize = k.size;
        else if (c.cType == SQL_C_CHAR)
            c.slotSize = d.size;
        else
            c.slotSize = (int32_t)std::min<int64_t>(c.octets, kLongValue + 1);
        // Decides whether the value gets a slot or is read in pieces. A varchar(10000) of
        // four-byte characters counts 40000 octets, more than 32800, so it is read in pieces. Long
        // text and binary columns always are, even a varbinary(16), while a bit column, sent as
        // SQL_VARBINARY, keeps its slot.
        c.chunked = c.octets > kLongValue || c.sqlType == SQL_LONGVARCHAR || k.paramType == SQL_LONGVARBINARY;
        // Done after the choice above: text of a fixed size, such as a date of 32 characters,
        // takes that size in place of the default 8.
        if (c.cType == SQL_C_CHAR && k.size)
            c.octets = k.size;
    }
}

void Table::LoadIndexes()
{
    if (m_dialectId == 1) {
        LoadNativeIndexes();
        return;
    }
    stmt s(m_dbc);
    s.SecondaryKeys(m_name.c_str());
    CatalogText table;
    table.Bind(s, 3);
    SQLSMALLINT nonUnique = 0, type = 0;
    SQLLEN nonUniqueInd = 0, typeInd = 0;
    s.BindCol(SQL_C_SSHORT, 4, &nonUnique, sizeof nonUnique, &nonUniqueInd);
    CatalogText indexName, columnName;
    indexName.Bind(s, 6);
    s.BindCol(SQL_C_SSHORT, 7, &type, sizeof type, &typeInd);
    columnName.Bind(s, 9);
    while (s.Fetch()) {
        // A SQL_TABLE_STAT row carries statistics of the table itself and names no index, so it is
        // passed over.
        if (type == SQL_TABLE_STAT || !table.Complete() || !IsThisTable(table.c_str()) || !indexName.Complete())
            continue;
        // Only a MySQL server's catalog tells its primary key here; the
        // model of another server's table flags none.
        AddIndexPart(indexName.c_str(), nonUnique == 0, false, columnName.Complete() ? columnName.c_str() : nullptr,
                     true);
    }
}

void Table::LoadNativeIndexes()
{
    QuotedStmt s(m_dbc);
    s.SetStrParam(m_name.c_str());
    // The primary key is the index of the table's PRIMARY KEY constraint,
    // which no index a user names can be; it comes first, so that a
    // target given one index of its name gets the primary key's.
    s.ExecDirect("select s.TABLE_NAME, s.INDEX_NAME, s.NON_UNIQUE, s.COLUMN_NAME, s.SUB_PART, exists (select null "
                 "from information_schema.TABLE_CONSTRAINTS c where c.CONSTRAINT_SCHEMA = s.TABLE_SCHEMA and "
                 "c.TABLE_NAME = s.TABLE_NAME and c.CONSTRAINT_NAME = s.INDEX_NAME and c.CONSTRAINT_TYPE = "
                 "'PRIMARY KEY') from information_schema.STATISTICS s where s.TABLE_SCHEMA = database() and "
                 "s.TABLE_NAME = ? order by s.NON_UNIQUE, 6 desc, s.INDEX_NAME, s.SEQ_IN_INDEX");
    CatalogText table, indexName, columnName;
    table.Bind(s, 1);
    indexName.Bind(s, 2);
    int64_t nonUnique = 1, subPart = 0, primary = 0;
    SQLLEN nonUniqueInd = 0, subPartInd = 0, primaryInd = 0;
    s.BindCol(SQL_C_SBIGINT, 3, &nonUnique, sizeof nonUnique, &nonUniqueInd);
    columnName.Bind(s, 4);
    s.BindCol(SQL_C_SBIGINT, 5, &subPart, sizeof subPart, &subPartInd);
    s.BindCol(SQL_C_SBIGINT, 6, &primary, sizeof primary, &primaryInd);
    while (s.Fetch()) {
        if (!table.Complete() || !IsThisTable(table.c_str()) || !indexName.Complete())
            continue;
        // SUB_PART is NULL when the whole column is indexed and otherwise gives the length of the
        // indexed prefix. A key part built on an expression has no column name and is passed as
        // null; either case marks the index partial.
        AddIndexPart(indexName.c_str(), nonUniqueInd != SQL_NULL_DATA && nonUnique == 0,
                     primaryInd != SQL_NULL_DATA && primary != 0,
                     columnName.Complete() ? columnName.c_str() : nullptr, subPartInd == SQL_NULL_DATA);
    }
}

// Called once for each part of an index, in key order, since columns are appended as they arrive.
// The first part creates the index and fixes its name and its unique flag.
void Table::AddIndexPart(const char* indexName, bool unique, bool primary, const char* column, bool whole)
{
    // Parts join the index of their own name and kind: a user's index
    // named "primary_key" stays apart from the primary key.
    VIZ_String index = Lower(indexName);
    VIZ_String asRead(indexName);
    // An index merely named "primary" also takes the name "primary_key", but keeps primary false,
    // so the search below does not join it to the real primary key.
    if (primary || index == "primary") {
        index = "primary_key";
        asRead = "primary_key";
    }
    Table_Index* found = nullptr;
    for (uint32_t i = 0; i < m_indexes.size() && !found; ++i)
        if (m_indexes[i].primary == primary && Lower(m_indexes[i].name.c_str()) == index)
            found = &m_indexes[i];
    if (!found) {
        Table_Index fresh;
        fresh.name = asRead;
        fresh.unique = unique;
        fresh.primary = primary;
        m_indexes.push_back(fresh);
        // The pointer is taken after push_back(), which may move the elements.
        found = &m_indexes[m_indexes.size() - 1];
    }
    const VIZ_String wanted = column ? Lower(column) : VIZ_String();
    bool known = false;
    for (uint32_t i = 0; column && i < m_columns.size() && !known; ++i) {
        if (Lower(m_columns[i].name.c_str()) == wanted) {
            found->columns.push_back((int)i);
            known = true;
        }
    }
    // Once set, the flag stays set. An index over a and the first 10 characters of b lists both
    // columns and is partial; a part whose column is not in the model is missing from the list and
    // makes the index partial too.
    found->partial = found->partial || !known || !whole;
}

// Changes the model alone and sends nothing to the server. It brings the type to one form, settles
// the sizes and adds the column at the end, so existing positions stay valid.
void Table::AppendColumn(const ColumnDeclaration& definition)
{
    SQLSMALLINT sqlType = definition.sqlType;
    // A driver that treats the connection as Unicode reports the wide types;
    // they hold the same texts.
    if (sqlType == SQL_WCHAR)
        sqlType = SQL_CHAR;
    else if (sqlType == SQL_WVARCHAR)
        sqlType = SQL_VARCHAR;
    else if (sqlType == SQL_WLONGVARCHAR)
        sqlType = SQL_LONGVARCHAR;
    // Only CHAR and VARCHAR keep their declared size. Other types count as one value, except long
    // text, which gets a fixed 8200.
    int32_t size = definition.size;
    if (sqlType != SQL_CHAR && sqlType != SQL_VARCHAR)
        size = 1;
    if (sqlType == SQL_LONGVARCHAR)
        size = 8200;
    // The ODBC 3 codes for date and time are turned into the ODBC 2 codes, for example 93 into 11,
    // so that one entry of the type map serves both.
    if (sqlType == SQL_TYPE_TIMESTAMP)
        sqlType = SQL_TIMESTAMP;
    else if (sqlType == SQL_TYPE_DATE)
        sqlType = SQL_DATE;
    // A column whose type the map does not know is left out of the model without a message, and
    // later columns move up to its position.
    const SQLTypeInfo* type = SQLTypeInfo::Find(sqlType);
    if (!type)
        return;
    Table_Column c;
    // Copies the declared part first; the lines below then replace its SQL type and size with the
    // settled ones.
    static_cast<ColumnDeclaration&>(c) = definition;
    c.type = type;
    c.sqlType = sqlType;
    c.size = size;
    c.cType = type->cType;
    // The values from here on are defaults for the general route; LoadNativeColumns() replaces
    // them with those of its NativeClass.
    c.paramType = 0;
    c.chunked = false;
    // Allows four bytes per character, so a varchar(50) counts 200 octets.
    c.octets = c.cType == SQL_C_CHAR ? (int64_t)size * 4 : type->width;
    c.slotSize = size;
    m_columns.push_back(c);
    if (c.name == "ts")
        m_ts = (int)m_columns.size() - 1;
}

void Table::AppendColumn(const char* name, SQLSMALLINT sqlType, bool primaryKey, bool autoIncrement, bool unique,
                         bool caseInsensitive)
{
    AppendColumn(ColumnDeclaration(name, sqlType, 0, primaryKey, autoIncrement, unique, caseInsensitive));
}

void Table::Run(const char* sql) { RunDdl(m_dbc, sql); }

// The server is changed first. If it refuses, Run() raises and the model stays as it was;
// DropColumn() keeps the same order.
void Table::AddColumn(const ColumnDeclaration& definition)
{
    VIZ_String sql = m_server.Writer().AddColumn(m_name.c_str(), definition);
    Run(sql.c_str());
    AppendColumn(definition);
}

// Changes the column on the server alone; the entry in m_columns keeps its earlier definition.
void Table::AlterColumn(const ColumnDeclaration& definition)
{
    Run(m_server.Writer().AlterColumn(m_name.c_str(), definition).c_str());
}

void Table::DropColumn(const char* name)
{
    Run(m_server.Writer().DropColumn(m_name.c_str(), name).c_str());
    RemoveColumn(name);
}

// Takes the column out of the model and repairs whatever refers to columns by position. With
// column 1 removed, an index over positions 0, 1 and 3 becomes 0 and 2 and is marked partial. An
// unknown name changes nothing.
void Table::RemoveColumn(const char* name)
{
    VIZ_String wanted = Lower(name);
    for (uint32_t i = 0; i < m_columns.size(); ++i) {
        if (Lower(m_columns[i].name.c_str()) != wanted)
            continue;
        const int gone = (int)i;
        m_columns.erase(i);
        // Positions behind the removed column move down by one.
        if (m_ts == gone)
            m_ts = -1;
        else if (m_ts > gone)
            --m_ts;
        for (uint32_t k = 0; k < m_indexes.size(); ++k) {
            VIZ_Value_Vector<int>& cols = m_indexes[k].columns;
            // Runs backwards, so that erasing an entry does not shift one that is still to be
            // visited.
            for (uint32_t j = cols.size(); j-- > 0;) {
                if (cols[j] == gone) {
                    cols.erase(j);
                    m_indexes[k].partial = true;
                } else if (cols[j] > gone) {
                    --cols[j];
                }
            }
        }
        return;
    }
}

// Ignores case whatever the server does with table names, and returns null when there is no such
// column. Adding or removing columns can make the pointer invalid.
Table_Column* Table::FindColumn(const char* name)
{
    VIZ_String wanted = Lower(name);
    for (uint32_t i = 0; i < m_columns.size(); ++i)
        if (Lower(m_columns[i].name.c_str()) == wanted)
            return &m_columns[i];
    return nullptr;
}

// The index describes positions in the source table, which may differ in this one, so they are
// turned into names through the source's columns. The new index is not added to m_indexes.
void Table::CreateIndex(const Table& source, const Table_Index& index)
{
    VIZ_Value_Vector<VIZ_String> names;
    for (uint32_t i = 0; i < index.columns.size(); ++i)
        names.push_back(source.Columns()[(uint32_t)index.columns[i]].name);
    VIZ_String sql = m_server.Writer().CreateIndex(index.name.c_str(), m_name.c_str(), names);
    REPL_LOG(5, "Table::CreateIndex %s\n", sql.c_str());
    Run(sql.c_str());
}

// ---------------------------------------------------------------------------
// RowBuffer

namespace {
constexpr size_t guard_size = 5;
constexpr uint8_t guard_byte = 0x88;
} // namespace

RowBuffer::~RowBuffer()
{
    if (m_block)
        CheckGuard();
}

// Needs an allocated block. A changed guard byte means that something wrote past the end of the
// row, so memory can no longer be relied on and the program stops.
void RowBuffer::CheckGuard() const
{
    for (size_t i = m_length - guard_size; i < m_length; ++i) {
        if (m_block[i] != guard_byte) {
            VIZ_Assert_Failed(__FILE__, __LINE__, "RowBuffer guard bytes intact");
            abort();
        }
    }
}

// Lays out an indicator and a data slot for each column and notes both offsets in the table's
// columns. A bigint followed by a varchar(10) gives indicators at 0 and 16 and data at 8 and 24;
// the text takes 10 * 4 + 1 = 41 bytes, the end at 65 is rounded up to 72, and with the guard the
// block has 77 bytes.
void RowBuffer::Allocate(Table& table)
{
    if (m_block) {
        CheckGuard();
        m_block.reset();
        m_length = 0;
    }
    size_t length = 0;
    for (uint32_t i = 0; i < table.Columns().size(); ++i) {
        Table_Column& c = table.Columns()[i];
        c.indicatorOffset = (int32_t)length;
        length += sizeof(SQLLEN);
        c.dataOffset = (int32_t)length;
        // A value read in pieces has an indicator but no data bytes here; its content goes to
        // m_long at the column's position.
        if (c.chunked)
            c.dataLength = 0;
        else if (c.cType == SQL_C_CHAR)
            c.dataLength = c.slotSize * 4 + 1;
        else if (c.cType == SQL_C_BINARY)
            c.dataLength = c.slotSize;
        else if (c.cType == SQL_C_SBIGINT || c.cType == SQL_C_UBIGINT || c.cType == SQL_C_DOUBLE)
            c.dataLength = 8;
        else
            c.dataLength = c.type->width * c.slotSize;
        length += (size_t)c.dataLength;
        // Rounds up to a multiple of 8, so that the next indicator and any 64-bit number behind it
        // are aligned.
        length = (length + 7) & ~(size_t)7;
    }
    m_length = length + guard_size;
    m_block.reset(new uint8_t[m_length]());
    m_long.assign(table.Columns().size(), std::string());
    memset(m_block.get() + length, guard_byte, guard_size);
}

// Call it after a fetch, with the table the buffer was allocated for. The select list must name
// the columns in the model's order, because column i is read as result column i + 1.
void RowBuffer::ReadPieces(stmt& s, const Table& table)
{
    const VIZ_Value_Vector<Table_Column>& columns = table.Columns();
    std::unique_ptr<char[]> piece;
    constexpr SQLLEN kPiece = 65536;
    for (uint32_t i = 0; i < columns.size(); ++i) {
        const Table_Column& c = columns[i];
        if (!c.chunked)
            continue;
        if (!piece)
            piece.reset(new char[kPiece]);
        std::string& value = m_long[i];
        value.clear();
        SQLLEN* indicator = reinterpret_cast<SQLLEN*>(m_block.get() + c.indicatorOffset);
        // A text piece ends in a zero the driver adds.
        const SQLLEN room = c.cType == SQL_C_CHAR ? kPiece - 1 : kPiece;
        SQLLEN got = 0;
        bool isNull = false;
        // Each call reports the length still left before its piece. A text of 150000 bytes reports
        // 150000, 84465 and 18930: the first two exceed the room of 65535 and add a full piece
        // each, the third fits and ends the loop. SQL_NO_TOTAL means the driver does not know the
        // length, so more is asked for.
        while (s.GetData((SQLUSMALLINT)(i + 1), c.cType, piece.get(), kPiece, &got)) {
            if (got == SQL_NULL_DATA) {
                isNull = true;
                break;
            }
            if (got == SQL_NO_TOTAL || got > room) {
                value.append(piece.get(), (size_t)room);
                continue;
            }
            value.append(piece.get(), (size_t)got);
            break;
        }
        *indicator = isNull ? SQL_NULL_DATA : (SQLLEN)value.size();
    }
}

// Leaves the guard bytes and the strings in m_long alone. A zero indicator means length 0, so
// IsNull() answers false for the columns afterwards.
void RowBuffer::Clear()
{
    if (m_block)
        memset(m_block.get(), 0, m_length - guard_size);
}

// Touches just the slots held as SQL_C_TIMESTAMP; dates that travel as text keep their fractions.
// The result is the number of columns in the table, not of those changed.
int RowBuffer::ClearTimestampFractions(const Table& table)
{
    const VIZ_Value_Vector<Table_Column>& columns = table.Columns();
    for (uint32_t i = 0; i < columns.size(); ++i)
        if (columns[i].cType == SQL_C_TIMESTAMP)
            reinterpret_cast<TIMESTAMP_STRUCT*>(m_block.get() + columns[i].dataOffset)->fraction = 0;
    return (int)columns.size();
}

// For a column read in pieces the answer holds after ReadPieces(), which sets its indicator.
bool RowBuffer::IsNull(const Table& table, int position) const
{
    const Table_Column& c = table.Columns()[(uint32_t)position];
    return *reinterpret_cast<const SQLLEN*>(m_block.get() + c.indicatorOffset) == SQL_NULL_DATA;
}
