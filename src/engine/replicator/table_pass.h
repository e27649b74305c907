// The row copy of one table in a replication pass, in named steps, each
// taking what the step before it found and giving what it found itself:
// Plan (how rows are written and which key finds them), Bounds (which
// source rows are read), Layout (one total order for the pages),
// PrepareTarget (the target's transaction and the rows read again),
// CopyPages, and Compare (whether the target still equals the source below
// the rows read).
//
// Window: a "ts" counts only when it holds a date or a time of day with a
// date (date, datetime, timestamp); a "ts" of any other type says nothing
// about when a row was written, so its table is replaced whole like a
// table without one, and the progress says so once. Every pass reads up to
// one second before the source's clock, taken once per table, the first
// pass too; a row of the last second or of the future waits for a later
// pass. A table with "ts" is read from the overlap on: the target's newest
// "ts" below that bound, less the overlap (SetOverlap). A row that became
// visible late (a commit long after the "ts" it wrote, a writer whose
// clock was set back) arrives when its "ts" lies in the overlap: the
// target's rows of the overlap are deleted and read back, so a key finds
// those whose "ts" moved and no row is doubled. The delete never reaches
// beyond the window, so every row deleted is read back. A table without
// "ts" is replaced in one transaction.
//
// Keys: a row's version on the target is found by the primary key as the
// server flags it (never by an index's name), else by a unique key of
// whole columns (no prefix) that hold no NULL, else by none: the window's
// rows are then inserted, and a row whose "ts" moved up leaves its old
// version below, which Compare finds.
//
// Compare: below the overlap both sides must hold the same rows, as a
// multiset: as many (a NULL "ts" counts there too) and, where both servers
// compute the same row digest (MySQL), the same sum of their digests
// modulo 2^64, which no order changes and any row changed, exchanged or
// left behind does. The target's are its rows once the window is
// committed; a row whose old version no key found there (a key that
// changed, a table without one) is still below and counted. The source's
// are summed while the window is copied, on its further sessions (MySQL)
// in snapshots taken as the pages begin, an equal part of the time below
// the overlap each, else in the pages' snapshot as the last page is
// written; the target's then likewise on its further sessions, else (or
// once its server dropped them, idle through a long window) on its own. A
// table whose rows differ (rows that arrived later than the overlap, rows
// deleted or changed on the source, an old version left below) is then
// replaced whole in one transaction from the pages' snapshot, and Run says
// so. Into a server whose digest differs (SQL Server) the counts alone are
// compared.
//
// Pages: all reads of a table's rows (sizes and pages) see one consistent
// snapshot of a MySQL source, so rows added during the copy are neither
// read twice nor skipped. Pages run in "ts" order, then the row key (or
// every column), and are committed one by one, so a copy cut short leaves
// the target a prefix of the source. A page holds at most 10,000 rows and
// 16 MiB (see SetPageRows, SetPageBytes) as the driver holds it: as
// declared for columns of bounded size, and for long texts and binary data
// by the bytes the source reports for the page's rows before it is read.
// Pages are read while earlier ones are written: the rows in memory at
// once are the driver's page (16 MiB), the batch being filled (4 MiB), the
// batches queued for the writing thread (16 MiB, see TargetRows) and the
// copy of the batch being sent (4 MiB), about 40 MiB whatever the table's
// size, also when a table is replaced whole.
//
// Ownership: borrows both connections, the row buffer and both tables,
// which outlive it.
//
// Failures: every ODBC failure raises ODBC_Exception; a transaction the
// pass opened on either side is rolled back first.
//
// Threads: the replication thread; rows are written, and the overlap
// cleared, on a thread that TargetRows starts, which owns the target
// connection from the first batch queued until the next wait; each side's
// sum below the overlap runs on threads of its own (the target's once the
// writing thread is done, the source's on its own session while the last
// pages are written where it has no further ones), and the pass's own
// sessions not summing answer a query meanwhile (see Await).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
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

    struct Limits {
        // A page holds at most pageRows rows and pageBytes bytes.
        unsigned pageRows = 10000;
        int64_t pageBytes = 16 << 20;
        // The seconds below the target's newest "ts" that every pass reads
        // again.
        long overlapSeconds = 600;
    };

    enum class Outcome {
        Copied,
        // The rows below the overlap differed: the table was replaced
        // whole.
        CopiedWhole,
        // A stop request ended it, the rows written so far committed.
        Stopped,
    };

    // Further sessions of each side's (MySQL), for its sum below the
    // overlap; either may be empty.
    struct Aside {
        std::vector<dbc*> source;
        std::vector<dbc*> target;
    };

    // account: the CDR databases' account word, masked in the log.
    TablePass(dbc& source, dbc& target, Aside aside, RowBuffer& rows, Table& sourceTable, Table& targetTable,
              const Limits& limits, Progress progress, const VIZ_String& account);
    TablePass(const TablePass&) = delete;
    TablePass& operator=(const TablePass&) = delete;
    ~TablePass();

    // thread (may be null) is asked for stop requests between rows.
    Outcome Run(VIZ_Thread* thread);

private:
    // A "ts" value as the row buffer's slot holds it.
    struct TsValue {
        std::vector<uint8_t> bytes;
        SQLLEN length = 0;
        bool Empty() const { return bytes.empty(); }
    };

    // How the table's rows are written: fixed by its columns and keys.
    struct Plan {
        // The key a row's version on the target is found by: the primary
        // key as the server flags it, else a unique key of whole columns
        // that hold no NULL, else none.
        const Table_Index* key = nullptr;
        TargetRows::Mode mode = TargetRows::Mode::Append;
        // The "ts" column when it holds dates, else null.
        Table_Column* ts = nullptr;
        int tsPosition = -1;
        // An index of the source's (and so of the target's) leads with "ts".
        bool tsIndexed = false;
        bool version = false;
        // Replaced whole in one transaction.
        bool whole = false;
        // Both sides' servers compute the same row digest.
        bool digest = false;
    };

    // Which rows are read: from start (empty: from the first, rows without
    // "ts" included) to below bound, and the query's condition for them.
    struct Bounds {
        TsValue bound;
        TsValue start;
        VIZ_String condition;
    };

    // The column lists, the pages' order and what bounds a page: rows as
    // declared, the declared bytes of a row's columns of bounded size and
    // the sum of the lengths of the others.
    struct Layout {
        VIZ_String sourceList;
        VIZ_String targetList;
        VIZ_String order;
        unsigned declaredRows = 1;
        int64_t fixedBytes = 0;
        VIZ_String longBytes;
    };

    // Where the next page begins: after the "ts" value of the last row read
    // (none yet: from the window's start), skipping the rows that match the
    // next page's condition and were read already. For a table with long
    // values, the bytes of the rows from there on, read ahead for several
    // pages at once (lengths from used on; end: the table ends with them).
    struct Cursor {
        TsValue last;
        bool lastNull = false;
        bool any = false;
        unsigned long skip = 0;
        std::vector<int64_t> lengths;
        size_t used = 0;
        bool end = false;
        // The rows of the next page when fewer than a page's (0: a page's).
        unsigned firstRows = 0;
    };

    // One side's rows below the window's start: how many, and the sum of
    // their digests modulo 2^64 (where Plan::digest), which no order of the
    // rows changes and which any row changed, exchanged or moved does.
    struct Digest {
        int64_t rows = 0;
        uint64_t sum = 0;
        Digest& operator+=(const Digest& other)
        {
            rows += other.rows;
            sum += other.sum;
            return *this;
        }
    };
    struct Below {
        Digest source;
        Digest target;
    };

    // The rows of the next page that fit its bytes, and whether the table
    // ends with them.
    struct PageSize {
        unsigned rows = 0;
        bool last = false;
    };

    Plan MakePlan();
    Bounds MakeBounds(const Plan& plan);
    // False, said in the progress, when the two sides' rows below the
    // window's start differ: in number, or in their digests.
    bool SameBelow(const Plan& plan, const Below& below);
    Layout MakeLayout(const Plan& plan) const;
    // Opens the target's transaction and clears what is read again; the
    // mode the rows are written in.
    TargetRows::Mode PrepareTarget(const Plan& plan, Bounds& bounds);
    void OpenTransaction(const Plan& plan);
    void ClearWindow(const Plan& plan, Bounds& bounds);
    // Copies the rows of bounds. below: the source sums its rows below the
    // window's start on its further sessions while the pages are copied,
    // else after its last page; the target once the window is committed
    // (on its further sessions at once, else on its own).
    Outcome CopyPages(const Plan& plan, Bounds& bounds, const Layout& layout, VIZ_Thread* thread, Below* below);

    // Steps of MakeBounds: the source's bound; the target's newest "ts"
    // below it, less the overlap; the rows in the window.
    void ReadBound(const Plan& plan, TsValue& bound);
    void ReadStart(const Plan& plan, Bounds& bounds);
    int64_t CountRows(const Plan& plan, Bounds& bounds);
    // The rows of [from, start) on db, NULL "ts" included when from is
    // empty.
    Digest SumPart(dbc& db, const SQLDialect& dialect, const VIZ_String& table, const Plan& plan, TsValue& from,
                   TsValue& start);
    // One side's rows below start, summed on its further sessions, each in
    // a snapshot of its own (taken before this returns when snapshotsFirst),
    // each on an equal part of the time below start when "ts" is indexed.
    std::future<Digest> SumAside(const std::vector<dbc*>& sessions, const SQLDialect& dialect,
                                 const VIZ_String& table, const Plan& plan, const TsValue& start,
                                 bool snapshotsFirst);
    // The target's rows below start once the window is committed.
    Digest TargetBelow(const Plan& plan, const TsValue& start);
    // The sum's result. The sessions idle, the pass's own ones that do
    // not sum, answer a query twice a second meanwhile: a large table's
    // sums take longer than a server's idle time-out may be (the target's
    // of the pass, which would take the pass's lock with it; a source's
    // own), and a session the server dropped would fail the table on
    // every pass.
    Digest Await(std::future<Digest>& sum, std::initializer_list<dbc*> idle);
    // The source sums on its further sessions, its own one idle.
    bool SourceSumsAside() const { return !aside_.source.empty() && sd_.id == 1; }
    // The times that cut the time from the table's oldest "ts" to start into
    // parts of equal length, as the column's buffer holds them, ascending;
    // none when no row lies below start.
    std::vector<TsValue> Splits(dbc& db, const SQLDialect& dialect, const VIZ_String& table, const Plan& plan,
                                TsValue& start, size_t parts);
    bool TargetIsEmpty();
    PageSize NextPageSize(const Plan& plan, Bounds& bounds, const Layout& layout, Cursor& cursor);
    void ReadLengths(const Plan& plan, Bounds& bounds, const Layout& layout, Cursor& cursor);
    // Reads one page and hands its rows to writer; the rows read.
    unsigned ReadPage(const Plan& plan, Bounds& bounds, const Layout& layout, unsigned limit, Cursor& cursor,
                      TargetRows& writer, VIZ_Thread* thread, bool& stopped);
    void Advance(const Plan& plan, Cursor& cursor);
    void CheckFits() const;

    // The " where ..." of a page's reads, its parameters bound.
    VIZ_String Where(stmt& s, const Plan& plan, Bounds& bounds, Cursor& cursor);
    void BindTs(stmt& s, const Plan& plan, const SQLDialect& dialect, TsValue& value);
    void Read(const Plan& plan, TsValue& value);
    // Ends the target's transaction, committed or rolled back.
    void FinishTarget(bool commit);
    // Ends the source's snapshot.
    void EndSnapshot();
    void Report(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);

    dbc& sourceDb_;
    dbc& targetDb_;
    Aside aside_;
    RowBuffer& rows_;
    Table& source_;
    const Limits limits_;
    Progress progress_;
    VIZ_String account_;
    const SQLDialect& sd_;
    const SQLDialect& td_;
    VIZ_String sourceName_;
    VIZ_String targetName_;
    // The transactions this pass opened, ended by Finish or the destructor.
    bool snapshot_ = false;
    bool transaction_ = false;
    // Rows in the window, and rows copied so far (for the progress).
    int64_t count_ = 0;
    unsigned long copied_ = 0;
};
