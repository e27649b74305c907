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
// found as before. Into MySQL, when every value lies in a slot of its
// own size, several rows go to one single-row insert as arrays of
// parameters, which the driver sends in one bulk command. Single writes
// each row at once. The caller ends every
// page with EndPage(), which writes the rows held and may commit.
//
// Overlap: a full Append batch, and the end of a page, are written on a
// thread of their own while the caller reads the next rows; at most one
// batch is in flight, so the rows held stay bounded by two batches. Until
// Wait() or Flush() has returned, the connection belongs to that thread:
// the caller touches it only after either.
//
// Ownership: borrows the connection, the table, the row buffer and the
// dialect, which outlive it; owns its statements.
//
// Failures: every ODBC failure raises ODBC_Exception; the failure of a
// batch in flight is raised by the next Write(), EndPage(), Wait() or
// Flush().
//
// Threads: the replication thread, and the writing thread it starts.
#pragma once

#include <future>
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
    // Waits for the batch in flight; its failure is dropped.
    ~TargetRows();

    // Inserts or updates the row in the buffer, now or later.
    void Write();
    // Writes the rows held, and commits when asked: at once, or for Append
    // on the writing thread.
    void EndPage(bool commit);
    // Waits for the batch in flight.
    void Wait();
    // Waits for the batch in flight and writes the rows held.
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
    // Hands the rows held to the writing thread, which commits after them
    // when asked.
    void Send(bool commit);
    // Rows of [first, last) whose key the target has (at most one query).
    bool AnyExists(size_t first, size_t last);
    // Writes rows [first, last) of the batch.
    void WriteRange(size_t first, size_t last);
    void Insert(std::vector<Held>& rows, size_t first, size_t last);
    void InsertArrays(std::vector<Held>& rows, size_t first, size_t last);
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
    // Whether any column is read in pieces (a row copy keeps their values).
    bool m_hasLongs = false;
    // Inserts of several rows as arrays of parameters: each column's values
    // and lengths in a row of their own.
    struct ColumnArray {
        std::vector<uint8_t> values;
        std::vector<SQLLEN> lengths;
    };
    bool m_arrays = false;
    std::vector<ColumnArray> m_columnArrays;
    std::unique_ptr<QuotedStmt> m_arrayInsert;
    std::vector<Held> m_held;
    size_t m_heldBytes = 0;
    // The batch on the writing thread.
    std::vector<Held> m_sending;
    std::future<void> m_sent;
    std::map<std::string, std::unique_ptr<QuotedStmt>> m_counts;
    int64_t m_found = 0;
    SQLLEN m_foundInd = 0;
    std::map<std::string, std::unique_ptr<QuotedStmt>> m_inserts;
    std::map<std::string, std::unique_ptr<QuotedStmt>> m_updates;
};
