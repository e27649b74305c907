// The statements that write one source table's rows into its target table.
// Statements are prepared once per table (the inserts and the update once
// per pattern of NULL values, which they write as NULL literals) and then
// executed with copies of the row buffer's slots as their parameters.
//
// Modes: Single keeps one row ("version": the first row is inserted, every
// later one overwrites all rows); Keyed finds a row by the source's first
// unique index and updates it, or inserts it when it is missing or its key
// holds a NULL (a NULL equals no other row); Append inserts every row.
//
// Batches: Keyed and Append hold the rows written (up to a bound in rows,
// parameters and bytes) and write them on Flush() or when the batch is
// full: one statement counts which of the held keys the target has (a
// batch with some is halved until each part has none, or is one row that
// is updated), and the rest go in one multi-row insert. The database's own
// comparison decides what exists, so keys equal apart from letter case are
// found as before. Single writes each row at once. The caller flushes
// before every commit.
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
#include <vector>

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

    // Inserts or updates the row in the buffer, now or at the next Flush().
    void Write();
    // Writes the rows held.
    void Flush();

private:
    // A copy of one row: the buffer's block, its values read in pieces and
    // its pattern of NULL values ('1' per NULL column).
    struct Held {
        std::vector<uint8_t> block;
        std::vector<std::string> longs;
        std::string pattern;
    };

    void Bind(stmt& s, const Table_Column& column, int position, Held& row);
    bool KeyHasNull(const Held& row) const;
    // Rows of [first, last) whose key the target has (at most one query).
    bool AnyExists(size_t first, size_t last);
    // Writes rows [first, last) of the batch.
    void WriteRange(size_t first, size_t last);
    void Insert(size_t first, size_t last);
    void Update(Held& row);
    stmt& Prepared(std::map<std::string, std::unique_ptr<QuotedStmt>>& cache, const std::string& pattern,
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
    size_t m_batchRows = 1;
    std::vector<Held> m_held;
    size_t m_heldBytes = 0;
    std::map<std::string, std::unique_ptr<QuotedStmt>> m_counts;
    int64_t m_found = 0;
    SQLLEN m_foundInd = 0;
    std::map<std::string, std::unique_ptr<QuotedStmt>> m_inserts;
    std::map<std::string, std::unique_ptr<QuotedStmt>> m_updates;
};
