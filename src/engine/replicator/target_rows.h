// The statements that write one source table's rows into its target table.
// Each statement is prepared once per table (the insert and the update once
// per pattern of NULL values, which they write as NULL literals) and then
// executed per row with the row buffer's slots as its parameters, so a row
// costs one round trip per statement and no parse on the server.
//
// Modes: Single keeps one row ("version": the first row is inserted, every
// later one overwrites all rows); Keyed finds a row by the source's first
// unique index and updates it, or inserts it when it is missing or its key
// holds a NULL (a NULL equals no other row); Append inserts every row.
//
// Ownership: borrows the connection, the table, the row buffer and the
// dialect, which outlive it; owns its statements.
//
// Failures: every ODBC failure raises ODBC_Exception.
//
// Threads: the replication thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/schema_model.h"

class TargetRows {
public:
    enum class Mode { Single,
                      Keyed,
                      Append };

    // targetName and columnList are quoted in the target's dialect; key is
    // the unique index of Keyed.
    TargetRows(dbc& target, Table& source, RowBuffer& rows, const SQLDialect& dialect, const VIZ_String& targetName,
               const VIZ_String& columnList, Mode mode, const Table_Index* key);
    TargetRows(const TargetRows&) = delete;
    TargetRows& operator=(const TargetRows&) = delete;

    // Inserts or updates the row in the buffer.
    void Write();

    // Binds column position of the row buffer as the statement's next
    // parameter.
    static void Bind(stmt& s, const Table_Column& column, int position, RowBuffer& rows, const SQLDialect& dialect);

private:
    bool Exists();
    bool KeyHasNull() const;
    stmt& Prepared(std::map<std::string, std::unique_ptr<stmt>>& cache, const std::string& pattern,
                   const VIZ_String& sql);

    dbc& m_target;
    Table& m_source;
    RowBuffer& m_rows;
    const SQLDialect& m_dialect;
    VIZ_String m_targetName;
    VIZ_String m_columnList;
    VIZ_String m_keyCondition;
    Mode m_mode;
    const Table_Index* m_key;
    std::unique_ptr<stmt> m_exists;
    int16_t m_found = 0;
    SQLLEN m_foundInd = 0;
    std::map<std::string, std::unique_ptr<stmt>> m_inserts;
    std::map<std::string, std::unique_ptr<stmt>> m_updates;
};
