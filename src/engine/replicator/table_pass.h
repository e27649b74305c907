// The row copy of one table in a replication pass, in named steps:
// ChooseMode (how rows are written and which key finds them), Window (which
// source rows are read), OrderBy (one total order for the pages),
// PrepareTarget (the target's transaction and the rows read again) and
// CopyPages.
//
// Window: every pass reads up to one second before the source's clock,
// taken once per table, the first pass too; a row of the last second or of
// the future waits for a later pass. A table with "ts" is read from the
// target's newest "ts" below that bound on; the rows of that very value are
// read again, since a pass cut short may have written only some of them: a
// key finds those already there, and those no key can find are deleted
// first. The delete never reaches beyond the window, so every row deleted
// is read back. A table without "ts" is replaced in one transaction.
//
// Pages: all reads of a table (count, sizes and pages) see one consistent
// snapshot of a MySQL source, so rows added during the copy are neither
// read twice nor skipped. Pages run in "ts" order, then the primary key (or
// every column), and are committed one by one, so a copy cut short leaves
// the target a prefix of the source. A page holds at most 10,000 rows and
// 16 MiB (see SetPageRows, SetPageBytes) as the driver holds it: as declared for columns
// of bounded size, and for long texts and binary data by the bytes the
// source reports for the page's rows before it is read. Pages are read
// while earlier ones are written: the rows in memory at once are the
// driver's page (16 MiB), the batch being filled (4 MiB), the batches
// queued for the writing thread (16 MiB, see TargetRows) and the copy of
// the batch being sent (4 MiB), about 40 MiB whatever the table's size.
//
// Ownership: borrows both connections, the row buffer and both tables,
// which outlive it.
//
// Failures: every ODBC failure raises ODBC_Exception; a transaction the
// pass opened on either side is rolled back first.
//
// Threads: the replication thread; appended rows are written on a thread
// that TargetRows starts, which owns the target connection from the first
// batch queued until the next wait.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/schema_model.h"
#include "engine/replicator/target_rows.h"

class VIZ_Thread;

// The dialect of the table's server; raises ODBC_Exception when it has none.
const SQLDialect& DialectOf(const Table& table);
// The bookkeeping table "version", named exactly so.
bool IsVersion(const Table& table);

class TablePass {
public:
    // Publishes a progress text; empty for the table "version".
    using Progress = std::function<void(const VIZ_String&)>;

    // A page holds at most pageRows rows and pageBytes bytes.
    TablePass(dbc& source, dbc& target, RowBuffer& rows, Table& sourceTable, Table& targetTable, unsigned pageRows,
              int64_t pageBytes, Progress progress);
    TablePass(const TablePass&) = delete;
    TablePass& operator=(const TablePass&) = delete;
    ~TablePass();

    // Copies the window; false when a stop request of thread (may be null)
    // ended it, the rows written so far committed.
    bool Run(VIZ_Thread* thread);

private:
    // A "ts" value as the row buffer's slot holds it.
    struct TsValue {
        std::vector<uint8_t> bytes;
        SQLLEN length = 0;
        bool Empty() const { return bytes.empty(); }
    };

    void ChooseMode();
    void Window();
    void OrderBy();
    void PrepareTarget();
    bool CopyPages(VIZ_Thread* thread);

    // Steps of Window: the source's bound, the target's newest "ts" below
    // it, the rows in the window.
    void ReadBound();
    void ReadLower();
    void CountRows();
    // Steps of PrepareTarget.
    void DeleteBoundaryRows();
    bool TargetIsEmpty();
    // Steps of CopyPages: the rows of the next page that fit its bytes (0:
    // none left), the page read and written, and one row.
    unsigned PageLimit();
    unsigned ReadPage(TargetRows& writer, unsigned limit, VIZ_Thread* thread, bool& stopped);
    void TrackTies();
    void CheckFits() const;

    // The " where ..." of a page's reads, its parameters bound.
    VIZ_String Where(stmt& s);
    void BindTs(stmt& s, const SQLDialect& dialect, TsValue& value);
    void Read(TsValue& value);
    // Ends both transactions, the target's committed or rolled back.
    void Finish(bool commit);
    void Report(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);

    dbc& m_sourceDb;
    dbc& m_targetDb;
    RowBuffer& m_rows;
    Table& m_source;
    const unsigned m_pageRows;
    const int64_t m_pageBytes;
    Progress m_progress;
    const SQLDialect& m_sd;
    const SQLDialect& m_td;
    VIZ_String m_sourceName;
    VIZ_String m_targetName;

    // ChooseMode
    const Table_Index* m_key = nullptr;
    TargetRows::Mode m_mode = TargetRows::Mode::Append;
    TargetRows::Mode m_writeMode = TargetRows::Mode::Append;
    int m_ts = -1;
    Table_Column* m_tsColumn = nullptr;
    bool m_replace = false;
    bool m_version = false;
    // Window
    TsValue m_bound;
    TsValue m_lower;
    VIZ_String m_window;
    int64_t m_count = 0;
    // OrderBy
    VIZ_String m_sourceList;
    VIZ_String m_targetList;
    VIZ_String m_order;
    // The page bounds: rows as declared, the declared bytes of a row's
    // columns of bounded size, the sum of the lengths of the others.
    unsigned m_declaredRows = 1;
    int64_t m_fixedBytes = 0;
    VIZ_String m_longBytes;
    // Both transactions
    bool m_snapshot = false;
    bool m_transaction = false;
    // CopyPages: the "ts" value of the last row read and how many rows of
    // that value were read (every row read so far without "ts"), the rows
    // copied, and whether the rows of the target's newest "ts" are behind.
    TsValue m_last;
    bool m_lastNull = false;
    unsigned long m_tied = 0;
    unsigned long m_copied = 0;
    bool m_beyondLower = false;
    bool m_lastPage = false;
};
