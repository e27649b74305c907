// The schema model: an in-memory picture of one ODBC data source (its
// dialect, its tables with their columns and indexes), the schema changes
// written in its dialect, single-value queries, and the row buffer laid out
// from a table's columns.
//
// Names read from a catalog are used only as quoted identifiers
// (SQLDialect::Quote); a catalog name that does not fit its fetch buffer is
// skipped with a log line rather than addressed cut short. Only the tables
// of the connection's current database enter the model, and only catalog
// rows of the very table asked for (catalog functions take patterns); table
// names compare with their letter case where the server keeps it.
//
// A MySQL server's columns are read from information_schema with their
// exact types (sign, size, character set, collation), every column of every
// type: each column knows how its values travel (64-bit integers, doubles,
// bytes, or the server's own text) and whether they are read in pieces.
// Other servers' columns come from SQLColumns through the type map. A
// MySQL server's indexes come from information_schema too: the primary key by its
// constraint, never by a name, and each part's prefix length, so a unique
// index on a prefix is known for one that names no row.
//
// Ownership: a Server owns its tables and, when it opened the connection
// itself, the connection. Tables live as long as their Server. A RowBuffer
// belongs to the one table it was last laid out for.
//
// Failures: every ODBC failure raises ODBC_Exception; nothing is caught. A
// failed statement leaves the model as it was. An unrecognised DBMS leaves
// GetDialect() null (dialect id -1); the tables are loaded all the same.
//
// Threads: none inside; a Server and its tables are used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/sql_dialect.h"
#include "viz/viz_pointer_vector.h"
#include "viz/viz_string.h"
#include "viz/viz_value_vector.h"

namespace ODBCWrapper {
class Statement;
class Value;
}

class Server;

// A column of the model: what it is (name, type after normalisation, size,
// flags) and where it lives in a RowBuffer.
struct Table_Column : ColumnDeclaration {
    const SQLTypeInfo* type = nullptr;
    // False only where the server says the column holds no NULL.
    bool nullable = true;
    // The column's slot in a RowBuffer (set by RowBuffer::Allocate).
    int32_t dataOffset = 0;
    int32_t indicatorOffset = 0;
    // Bytes of the data area: room for slotSize characters of up to four
    // bytes each and the terminating zero for text, slotSize bytes for
    // binary data, width x slotSize otherwise; none for a value read in
    // pieces.
    int32_t dataLength = 0;
    // How a value travels: the C type it is fetched and bound as, and for a
    // column with a native type the SQL type of its parameter (otherwise the
    // type map's creation type of the target's dialect).
    SQLSMALLINT cType = 0;
    SQLSMALLINT paramType = 0;
    // Read in pieces after the fetch (long text and binary data), not into
    // the row buffer's fixed slot.
    bool chunked = false;
    // The most bytes one value can take, and the row buffer's slot for it:
    // characters of text, bytes of binary data, elements otherwise.
    int64_t octets = 0;
    int32_t slotSize = 0;
};

struct Table_Index {
    VIZ_String name;
    bool unique = false;
    // The table's primary key as its server flags it (a MySQL server's
    // constraint of that type), whatever the name: the model names it
    // "primary_key", a name a user's own index may carry as well.
    bool primary = false;
    // Some part of it is not a whole column of the model: a prefix of a
    // column (MySQL's SUB_PART), an expression, or a column the model
    // skipped. Unique or not, its columns do not name a row.
    bool partial = false;
    VIZ_Value_Vector<int> columns; // positions in the table, in key order
};

class Table {
public:
    Table(const char* name, Server& server);

    void Load();
    void LoadColumns();
    void LoadIndexes();
    // Model only: no SQL.
    void AppendColumn(const ColumnDeclaration& definition);
    void AppendColumn(const char* name, SQLSMALLINT sqlType, bool primaryKey, bool autoIncrement, bool unique,
                      bool caseInsensitive);
    void AddColumn(const ColumnDeclaration& definition);
    void AlterColumn(const ColumnDeclaration& definition);
    void DropColumn(const char* name);
    void RemoveColumn(const char* name);
    Table_Column* FindColumn(const char* name);
    // Creates index on this table; its column positions refer to source.
    void CreateIndex(const Table& source, const Table_Index& index);

    const VIZ_String& Name() const { return m_name; }
    VIZ_Value_Vector<Table_Column>& Columns() { return m_columns; }
    const VIZ_Value_Vector<Table_Column>& Columns() const { return m_columns; }
    const VIZ_Value_Vector<Table_Index>& Indexes() const { return m_indexes; }
    int TimestampColumn() const { return m_ts; }
    Server& GetServer() const { return m_server; }

private:
    void Run(const char* sql);
    // The MySQL form of LoadColumns: every column with its exact type, read
    // from information_schema.
    void LoadNativeColumns();
    // The MySQL form of LoadIndexes: from information_schema, with each
    // part's prefix length and the primary key's constraint.
    void LoadNativeIndexes();
    // Adds one catalog row of an index: its part column (null: not a
    // column), and whether the part is whole.
    void AddIndexPart(const char* indexName, bool unique, bool primary, const char* column, bool whole);
    // Only catalog rows of this very table count: catalog functions take
    // patterns, and "t_x" also matches "tax".
    bool IsThisTable(const char* catalogName) const;

    VIZ_Value_Vector<Table_Column> m_columns;
    VIZ_Value_Vector<Table_Index> m_indexes;
    dbc& m_dbc;
    int m_dialectId;
    int m_ts = -1;
    VIZ_String m_name;
    Server& m_server;
};

// The one set-up of every session of a CDR replication pass: the statements
// of the dialect's SessionSettings, run in order; idleSeconds 0 keeps the
// server's own idle time-out. Raises ODBC_Exception.
void SetUpSession(dbc& session, const SQLDialect& dialect, int idleSeconds = 0);

class Server {
public:
    // options: further connection keywords (dbc::Connect).
    Server(const char* dsn, const char* user, const char* password, const char* options = nullptr);
    // Works over a connection the caller opened and keeps.
    explicit Server(dbc* connection);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void DetectDialect();
    const SQLDialect* GetDialect() const { return m_dialect; }
    int GetDialectId() const { return m_dialectId; }
    dbc* GetDbc() const { return m_dbc; }

    // The table of that name; letter case counts where the server's table
    // names are case-sensitive.
    Table* FindTable(const char* name) const;
    void AddTable(Table* table) { m_tables.push_back(table); }
    Table* CreateTable(const char* name, const VIZ_Value_Vector<Table_Column>& columns);
    Table* CreateTable(const Table& table) { return CreateTable(table.Name().c_str(), table.Columns()); }
    Table* FindOrCreateTable(const Table& sourceTable, Server& targetServer);
    const VIZ_Pointer_Vector<Table>& Tables() const { return m_tables; }

    // Raise ODBC_Exception when no dialect was recognised.
    VIZ_String ColumnDefinition(const ColumnDeclaration& definition) const;
    SQLDialectWriter Writer() const;

    void Execute(const char* sql);
    int64_t LastInsertId();
    void ExecuteWithParameter(const char* sql, ODBCWrapper::Value* parameter, ODBCWrapper::Value* result);
    void QueryValue(const char* sql, ODBCWrapper::Value* result) { ExecuteWithParameter(sql, nullptr, result); }
    // Reads the tables of the data source anew; the model's earlier tables
    // are freed once the reading succeeded.
    void LoadTables();

private:
    const SQLDialect* m_dialect = nullptr;
    dbc* m_dbc;
    bool m_ownsDbc;
    int m_dialectId = -1;
    bool m_caseSensitiveNames = false;
    VIZ_Pointer_Vector<Table> m_tables{true};
    // The identity query's statement (LastInsertId), kept for the
    // connection's life.
    std::unique_ptr<ODBCWrapper::Statement> m_identity;
};

// One fetched row of a table: per column an SQLLEN length/indicator word and
// the column's data area, each slot aligned to 8 bytes, and five guard bytes
// of 0x88 after the last slot.
class RowBuffer {
public:
    RowBuffer() = default;
    ~RowBuffer();
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;

    // Lays the buffer out for table and writes the slot offsets into its
    // columns. A damaged guard of the previous layout stops the process.
    void Allocate(Table& table);
    int ClearTimestampFractions(const Table& table);
    bool IsNull(const Table& table, int position) const;
    // Zeroes every slot; the guard stays.
    void Clear();
    // After a fetch: the values of the columns read in pieces (the result
    // columns in the table's order), their lengths in their indicators.
    void ReadPieces(stmt& s, const Table& table);
    // The value of a column read in pieces.
    std::string& Long(int position) { return m_long[(size_t)position]; }

    uint8_t* Data(const Table_Column& column) { return m_block.get() + column.dataOffset; }
    SQLLEN* Indicator(const Table_Column& column)
    {
        return reinterpret_cast<SQLLEN*>(m_block.get() + column.indicatorOffset);
    }
    size_t Length() const { return m_length; }
    // The whole block: every slot at its column's offsets, then the guard.
    const uint8_t* Bytes() const { return m_block.get(); }

private:
    void CheckGuard() const;

    size_t m_length = 0;
    std::unique_ptr<uint8_t[]> m_block;
    std::vector<std::string> m_long;
};
