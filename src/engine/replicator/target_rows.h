// The statements that write one source table's rows into its target table.
// Statements are prepared once per table (the inserts and the update once
// per pattern of NULL values, which they write as NULL literals) and then
// executed with copies of the row buffer's slots as their parameters.
//
// Modes: Single keeps one row ("version": the first row is inserted, every
// later one overwrites all rows); Keyed finds a row by the key it is given
// (one that names a row, see TablePass) and updates it, or inserts it when
// it is missing or its key holds a NULL (a NULL equals no other row);
// Append inserts every row.
//
// Batches: Keyed and Append hold the rows written (up to a bound in rows,
// parameters and bytes) and write them on Flush() or when the batch is
// full: one statement counts which of the held keys the target has (a
// batch with some is halved until each part has none, or is one row that
// is updated), and the rest go in one multi-row insert. The database's own
// comparison decides what exists, so keys equal apart from letter case are
// found as before. Keyed batches into MySQL are as large as Append's; one
// of more than 128 rows whose key is one integer column is first looked up
// as the range between its least and greatest key: a target that holds none
// there (the new rows of a growing key) holds none of the batch, which is
// inserted at once; other batches are listed for look-up in parts of at
// most 128 keys. Into MySQL, when every value lies in a slot of its
// own size, several rows go to one single-row insert as arrays of
// parameters, which the driver sends in one bulk command; long values go
// so too, in slots as wide as the batch's longest while the slots hold no
// more than a batch's bytes. Single writes each row at once. The caller
// ends every page with EndPage(), which writes the rows held and may
// commit.
//
// Overlap: a full Append or Keyed batch, and the end of a page, go to a
// queue that one writing thread works through in order while the caller
// reads on (a Keyed batch's look-up included);
// the caller waits only when the batches queued and in flight hold
// kQueueBytes (16 MiB) or more, so the rows held stay bounded by that plus
// the batch being filled (4 MiB). A batch that asks for it is followed by
// a commit. Before or between the rows, the caller may queue work of its
// own on the connection (Queue), which the thread runs in its turn: a
// statement that must precede the rows, made while the caller reads them.
// Until Wait() or Flush() has returned, the connection belongs to that
// thread: the caller touches it only after either.
//
// Ownership: borrows the connection, the table, the row buffer and the
// dialect, which outlive it; owns its statements.
//
// Failures: every ODBC failure raises ODBC_Exception; the failure of a
// queued batch or task is raised by the next Write(), EndPage(), Wait() or
// Flush(), and the writing thread drops every batch and commit queued
// after it, so nothing is committed after a failure.
//
// Threads: the replication thread, and the writing thread it starts.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/schema_model.h"

// Binds the next parameter of s to a value of column c (not a long one) as
// a row buffer's slot holds it: text and bytes with their length, other
// types as the column's type is wide.
void BindSlot(stmt& s, const Table_Column& c, const SQLDialect& dialect, void* value, SQLLEN* length);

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
    // Drops the batches queued, waits for the one in flight and ends the
    // writing thread; a failure is dropped.
    ~TargetRows();

    // Inserts or updates the row in the buffer, now or later.
    void Write();
    // Writes the rows held, and commits when asked: at once, or for Append
    // on the writing thread.
    void EndPage(bool commit);
    // Runs task on the writing thread once everything queued before it is
    // written, before any row written after it. Its failure is raised as a
    // batch's, and nothing queued after it is written or committed.
    void Queue(std::function<void()> task);
    // Waits until every batch and task queued is done.
    void Wait();
    // Waits for the queue and writes the rows held.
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
    // A batch for the writing thread: a task of the caller's, or rows, their
    // bytes, and whether a commit follows them.
    struct Batch {
        std::function<void()> task;
        std::vector<Held> rows;
        size_t bytes = 0;
        bool commit = false;
    };
    // Queues a batch, waiting while the queue is full.
    void Push(Batch batch);
    // Queues the rows held for the writing thread, which commits after them
    // when asked; waits while the queue is full.
    void Send(bool commit);
    // The writing thread: the queue's batches in order, until the end.
    void WriteQueue();
    // Raises the failure of a queued batch once.
    void RaiseFailure();
    // Whether any of rows [first, last) has a key the target holds (one
    // query); true also when they are too many to list and no range look-up
    // cleared them.
    bool AnyExists(std::vector<Held>& rows, size_t first, size_t last);
    // Whether the target holds any key from the least to the greatest of
    // the rows asked (m_rangeKey).
    bool AnyInRange(std::vector<Held>& rows, const std::vector<size_t>& asked);
    // Writes rows [first, last) of the batch.
    void WriteRange(std::vector<Held>& rows, size_t first, size_t last);
    void Insert(std::vector<Held>& rows, size_t first, size_t last);
    void InsertArrays(std::vector<Held>& rows, size_t first, size_t last);
    // Whether rows [first, last) go as arrays within the batch's bytes, and
    // the slot of a long column's values there.
    bool ArraysFit(const std::vector<Held>& rows, size_t first, size_t last);
    static size_t LongStride(const std::vector<Held>& rows, size_t first, size_t last, uint32_t column);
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
    // The queue of the writing thread: its batches, the bytes of those and
    // of the one in flight, and the failure that dropped the rest.
    std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<Batch> m_queue;
    size_t m_queueBytes = 0;
    bool m_writing = false;
    bool m_closing = false;
    bool m_failed = false;
    std::exception_ptr m_failure;
    std::thread m_writer;
    std::map<std::string, std::unique_ptr<QuotedStmt>> m_counts;
    // The key is one integer column, looked up by range first.
    bool m_rangeKey = false;
    std::unique_ptr<QuotedStmt> m_rangeLookUp;
    int64_t m_found = 0;
    SQLLEN m_foundInd = 0;
    std::map<std::string, std::unique_ptr<QuotedStmt>> m_inserts;
    std::map<std::string, std::unique_ptr<QuotedStmt>> m_updates;
};
