#include "engine/replicator/table_pass.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <future>

#include "engine/odbc/odbc_log.h"
#include "engine/replicator/cdr_status.h"
#include "viz/viz_thread.h"

namespace {

// What the driver keeps beside each value of a row.
constexpr int64_t kValueOverhead = 16;
// The pages whose long values' lengths one query reads ahead (8 bytes a
// row).
constexpr unsigned kPagesOfLengths = 10;
// The rows of an incremental copy's first page, for a table without long
// values; each page after it holds twice as many, up to a whole page.
constexpr unsigned kFirstPageRows = 1000;

// A "ts" that names a moment: a date, or a date with a time of day.
// Integers, texts and times of day alone do not compare with a clock.
bool TsHoldsDates(const Table_Column& c) { return c.sqlType == SQL_TIMESTAMP || c.sqlType == SQL_DATE; }

// The table's primary key, whose columns hold no NULL; null without one.
const Table_Index* PrimaryKey(const Table& table)
{
    for (uint32_t i = 0; i < table.Indexes().size(); ++i)
        if (table.Indexes()[i].unique && Lower(table.Indexes()[i].name) == "primary_key")
            return &table.Indexes()[i];
    return nullptr;
}

// The key that finds a row's version on the target, whatever the catalog
// lists first: the primary key, else a unique key none of whose columns
// may hold NULL. A NULL matches no row, so a row whose key holds one
// would leave its old version beside the new; a table without such a key
// is written as one without keys.
const Table_Index* RowKey(const Table& table)
{
    if (const Table_Index* primary = PrimaryKey(table))
        return primary;
    for (uint32_t i = 0; i < table.Indexes().size(); ++i) {
        const Table_Index& index = table.Indexes()[i];
        bool notNull = index.unique && index.columns.size() > 0;
        for (uint32_t k = 0; notNull && k < index.columns.size(); ++k)
            notNull = !table.Columns()[(uint32_t)index.columns[k]].nullable;
        if (notNull)
            return &index;
    }
    return nullptr;
}

} // namespace

const SQLDialect& DialectOf(const Table& table)
{
    const SQLDialect* d = table.GetServer().GetDialect();
    if (!d)
        throw ODBC_Exception("table %s: the server's dialect is unknown", table.Name().c_str());
    return *d;
}

bool IsVersion(const Table& table) { return table.Name() == "version"; }


TablePass::TablePass(dbc& source, dbc& target, Aside aside, RowBuffer& rows, Table& sourceTable, Table& targetTable,
                     const Limits& limits, Progress progress, const VIZ_String& account)
    : sourceDb_(source), targetDb_(target), aside_(std::move(aside)), rows_(rows), source_(sourceTable),
      limits_{limits.pageRows ? limits.pageRows : 1, limits.pageBytes > 0 ? limits.pageBytes : 1,
              limits.overlapSeconds > 0 ? limits.overlapSeconds : 0},
      progress_(std::move(progress)), account_(account), sd_(DialectOf(sourceTable)), td_(DialectOf(targetTable)),
      sourceName_(sd_.Quote(sourceTable.Name().c_str())), targetName_(td_.Quote(targetTable.Name().c_str()))
{
}

TablePass::~TablePass()
{
    if (transaction_) {
        try {
            targetDb_.Transact(SQL_ROLLBACK);
            targetDb_.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
        } catch (const ODBC_Exception& e) {
            REPL_LOG(1, "Rollback of the external DB failed: %s\n", MaskAccount(e.what(), account_).c_str());
        }
    }
    if (snapshot_) {
        try {
            QuotedStmt end(sourceDb_);
            end.ExecDirect("rollback");
        } catch (const ODBC_Exception& e) {
            REPL_LOG(1, "The end of the CDR DB's snapshot failed: %s\n", MaskAccount(e.what(), account_).c_str());
        }
    }
}

TablePass::Outcome TablePass::Run(VIZ_Thread* thread)
{
    rows_.Allocate(source_);
    Plan plan = MakePlan();
    // Every read of the table sees one snapshot of the source ("version",
    // one row, needs none).
    if (!plan.version && sd_.id == 1) {
        QuotedStmt begin(sourceDb_);
        begin.ExecDirect("start transaction with consistent snapshot, read only");
        snapshot_ = true;
    }
    Bounds bounds = MakeBounds(plan);
    count_ = CountRows(plan, bounds);
    const Layout layout = MakeLayout(plan);
    // A window above rows the target already has: both sides count those
    // rows while the window is copied.
    const bool compare = plan.ts && !plan.version && !bounds.start.Empty();
    Below below;
    Outcome outcome = CopyPages(plan, bounds, layout, thread, compare ? &below : nullptr);
    if (compare && outcome == Outcome::Copied && !SameBelow(below)) {
        // Rows below the overlap that arrived too late, or that the source
        // deleted: only a whole copy, from the same snapshot, brings the
        // target back in line.
        plan.whole = true;
        bounds.start = TsValue();
        const VIZ_String ts = sd_.Quote(plan.ts->name.c_str());
        bounds.condition = "(" + ts + " is null or " + ts + " < ?)";
        copied_ = 0;
        count_ = CountRows(plan, bounds);
        outcome = CopyPages(plan, bounds, layout, thread, nullptr);
        if (outcome == Outcome::Copied)
            outcome = Outcome::CopiedWhole;
    }
    EndSnapshot();
    if (outcome != Outcome::Stopped)
        Report("Processing table %s (100%%)", source_.Name().c_str());
    return outcome;
}

TablePass::Plan TablePass::MakePlan()
{
    Plan plan;
    plan.version = IsVersion(source_);
    plan.key = RowKey(source_);
    plan.mode = plan.version ? TargetRows::Mode::Single : plan.key ? TargetRows::Mode::Keyed
                                                                   : TargetRows::Mode::Append;
    const int ts = source_.TimestampColumn();
    if (ts >= 0 && TsHoldsDates(source_.Columns()[(uint32_t)ts])) {
        plan.tsPosition = ts;
        plan.ts = &source_.Columns()[(uint32_t)ts];
        for (uint32_t i = 0; i < source_.Indexes().size() && !plan.tsIndexed; ++i)
            plan.tsIndexed = source_.Indexes()[i].columns.size() > 0 && source_.Indexes()[i].columns[0] == ts;
    } else if (ts >= 0) {
        REPL_LOG(1, "Table %s: its column ts holds no dates; the table is copied whole\n", source_.Name().c_str());
        Report("Table %s: its column ts holds no dates; the table is copied whole", source_.Name().c_str());
    }
    // Without "ts" the target's rows are replaced in one transaction: its
    // rows are the source's rows, however many equal rows and whatever keys
    // the table has.
    plan.whole = !plan.version && !plan.ts;
    return plan;
}

TablePass::Bounds TablePass::MakeBounds(const Plan& plan)
{
    Bounds bounds;
    if (!plan.ts)
        return bounds;
    ReadBound(plan, bounds.bound);
    if (!plan.whole)
        ReadStart(plan, bounds);
    const VIZ_String ts = sd_.Quote(plan.ts->name.c_str());
    // NULL sorts first: a read from the first row takes the rows without
    // "ts" too.
    bounds.condition =
        bounds.start.Empty() ? "(" + ts + " is null or " + ts + " < ?)" : ts + " >= ? and " + ts + " < ?";
    return bounds;
}

void TablePass::Read(const Plan& plan, TsValue& value)
{
    const Table_Column& c = *plan.ts;
    value.bytes.assign(rows_.Data(c), rows_.Data(c) + c.dataLength);
    value.length = *rows_.Indicator(c);
}

void TablePass::ReadBound(const Plan& plan, TsValue& bound)
{
    Table_Column& c = *plan.ts;
    QuotedStmt now(sourceDb_);
    now.BindCol(c.cType, 1, rows_.Data(c), c.dataLength, rows_.Indicator(c));
    now.ExecDirect(("select " + SQLDialectWriter{sd_}.SecondsAgo(1)).c_str());
    rows_.Clear();
    if (!now.Fetch() || rows_.IsNull(source_, plan.tsPosition))
        throw ODBC_Exception("table %s: the CDR DB gave no time", source_.Name().c_str());
    rows_.ClearTimestampFractions(source_);
    Read(plan, bound);
}

void TablePass::ReadStart(const Plan& plan, Bounds& bounds)
{
    // The target's newest "ts" below the bound, less the overlap, in the
    // target's own arithmetic.
    Table_Column& c = *plan.ts;
    QuotedStmt max(targetDb_);
    const VIZ_String ts = td_.Quote(c.name.c_str());
    BindTs(max, plan, td_, bounds.bound);
    max.BindCol(c.cType, 1, rows_.Data(c), c.dataLength, rows_.Indicator(c));
    const VIZ_String newest = SQLDialectWriter{td_}.AddSeconds("max(" + ts + ")", -limits_.overlapSeconds);
    max.ExecDirect(("select " + newest + " from " + targetName_ + " where " + ts + " < ?").c_str());
    rows_.Clear();
    if (max.Fetch()) {
        rows_.ClearTimestampFractions(source_);
        if (!rows_.IsNull(source_, plan.tsPosition))
            Read(plan, bounds.start);
    }
}

int64_t TablePass::CountBelow(dbc& db, const SQLDialect& dialect, const VIZ_String& table, const Plan& plan,
                              TsValue& start)
{
    QuotedStmt below(db);
    const VIZ_String ts = dialect.Quote(plan.ts->name.c_str());
    BindTs(below, plan, dialect, start);
    int64_t rows = 0;
    SQLLEN ind = 0;
    below.BindCol(SQL_C_SBIGINT, 1, &rows, sizeof rows, &ind);
    // On an index that leads with "ts", every row less those from the start
    // on: a scan of the whole index costs less than a range each of whose
    // entries is tested against the condition (NULL "ts" counts as below
    // either way). One statement: both counts see the same rows.
    const VIZ_String sql = plan.tsIndexed
        ? "select (select count(*) from " + table + ") - (select count(*) from " + table + " where " + ts + " >= ?)"
        : "select count(*) from " + table + " where " + ts + " is null or " + ts + " < ?";
    REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
    below.ExecDirect(sql.c_str());
    if (!below.Fetch() || ind == SQL_NULL_DATA)
        return 0;
    return rows;
}

int64_t TablePass::CountPart(dbc& db, const SQLDialect& dialect, const VIZ_String& table, const Plan& plan,
                             TsValue& from, TsValue& start)
{
    QuotedStmt part(db);
    const VIZ_String ts = dialect.Quote(plan.ts->name.c_str());
    if (!from.Empty())
        BindTs(part, plan, dialect, from);
    BindTs(part, plan, dialect, start);
    int64_t rows = 0;
    SQLLEN ind = 0;
    part.BindCol(SQL_C_SBIGINT, 1, &rows, sizeof rows, &ind);
    const VIZ_String sql = "select count(*) from " + table + " where " +
        (from.Empty() ? ts + " is null or " + ts + " < ?" : ts + " >= ? and " + ts + " < ?");
    REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
    part.ExecDirect(sql.c_str());
    if (!part.Fetch() || ind == SQL_NULL_DATA)
        return 0;
    return rows;
}

std::vector<TablePass::TsValue> TablePass::Splits(dbc& db, const SQLDialect& dialect, const VIZ_String& table,
                                                  const Plan& plan, TsValue& start, size_t parts)
{
    // In the server's own arithmetic (MySQL), in the column's own form: the
    // table's oldest "ts" plus k parts of the time from there to start, for
    // k = 1 .. parts - 1; none when no row lies below start.
    const Table_Column& c = *plan.ts;
    QuotedStmt split(db);
    const VIZ_String ts = dialect.Quote(c.name.c_str());
    std::vector<TsValue> splits(parts - 1);
    VIZ_String columns;
    for (size_t k = 1; k < parts; ++k) {
        BindTs(split, plan, dialect, start);
        VIZ_String column;
        column.format("min(%s) + interval (timestampdiff(second, min(%s), ?) * %zu div %zu) second", ts.c_str(),
                      ts.c_str(), k, parts);
        columns += VIZ_String(k > 1 ? ", " : "") + column;
    }
    BindTs(split, plan, dialect, start);
    for (size_t k = 0; k < splits.size(); ++k) {
        splits[k].bytes.resize((size_t)c.dataLength);
        split.BindCol(c.cType, (SQLUSMALLINT)(k + 1), splits[k].bytes.data(), c.dataLength, &splits[k].length);
    }
    split.ExecDirect(("select " + columns + " from " + table + " where " + ts + " < ?").c_str());
    if (!split.Fetch())
        return {};
    for (const TsValue& value : splits)
        if (value.length == SQL_NULL_DATA)
            return {};
    return splits;
}

std::future<int64_t> TablePass::CountAside(const std::vector<dbc*>& sessions, const SQLDialect& dialect,
                                           const VIZ_String& table, const Plan& plan, const TsValue& start,
                                           bool snapshotsFirst)
{
    // On an index that leads with "ts" each session counts a part of the
    // time below start (a range costs more a row than the whole index, but
    // the parts run at once); else one counts all.
    struct Parts {
        TsValue until;
        std::vector<TsValue> splits;
    };
    auto split = [this, sessions, &dialect, table, &plan](Parts& parts) {
        if (sessions.size() > 1 && plan.tsIndexed)
            parts.splits = Splits(*sessions[0], dialect, table, plan, parts.until, sessions.size());
        for (size_t k = 0; k <= parts.splits.size(); ++k) {
            QuotedStmt begin(*sessions[k]);
            begin.ExecDirect("start transaction with consistent snapshot, read only");
        }
    };
    Parts parts{start, {}};
    if (snapshotsFirst)
        split(parts);
    return std::async(std::launch::async, [this, sessions, &dialect, table, &plan, parts, split, snapshotsFirst]() mutable {
        if (!snapshotsFirst)
            split(parts);
        auto done = [](dbc& db) {
            QuotedStmt end(db);
            end.ExecDirect("commit");
        };
        if (parts.splits.empty()) {
            const int64_t rows = CountBelow(*sessions[0], dialect, table, plan, parts.until);
            done(*sessions[0]);
            return rows;
        }
        // Part k runs from split k - 1 (the first from the oldest row, NULL
        // "ts" included) to split k (the last to start), on session k; the
        // last on this thread.
        const size_t last = parts.splits.size();
        auto count = [&](size_t k) {
            TsValue from = k > 0 ? parts.splits[k - 1] : TsValue();
            TsValue until = k < last ? parts.splits[k] : parts.until;
            const int64_t rows = CountPart(*sessions[k], dialect, table, plan, from, until);
            done(*sessions[k]);
            return rows;
        };
        std::vector<std::future<int64_t>> others;
        for (size_t k = 0; k < last; ++k)
            others.push_back(std::async(std::launch::async, count, k));
        int64_t rows = count(last);
        for (std::future<int64_t>& other : others)
            rows += other.get();
        return rows;
    });
}

bool TablePass::SameBelow(const Below& below)
{
    if (below.source == below.target)
        return true;
    REPL_LOG(1, "Table %s: %lld rows below the overlap in the CDR DB, %lld in the external DB\n",
             source_.Name().c_str(), (long long)below.source, (long long)below.target);
    Report("Table %s differs from the CDR DB below the overlap: %lld rows in the CDR DB, %lld in the external DB; "
           "copied again whole",
           source_.Name().c_str(), (long long)below.source, (long long)below.target);
    return false;
}

int64_t TablePass::CountRows(const Plan& plan, Bounds& bounds)
{
    QuotedStmt total(sourceDb_);
    Cursor none;
    const VIZ_String where = Where(total, plan, bounds, none);
    int64_t count = 0;
    SQLLEN countInd = 0;
    total.BindCol(SQL_C_SBIGINT, 1, &count, sizeof count, &countInd);
    total.ExecDirect(("select count(*) from " + sourceName_ + where).c_str());
    if (!total.Fetch() || countInd == SQL_NULL_DATA)
        count = 0;
    Report("Processing %ld rows of table %s (0%%)", (long)count, source_.Name().c_str());
    return count;
}

TablePass::Layout TablePass::MakeLayout(const Plan& plan) const
{
    // One total order: "ts", then the primary key, whose columns hold no
    // NULL, or every column when there is none (rows equal in all of them
    // are interchangeable).
    Layout layout;
    const Table_Index* primary = PrimaryKey(source_);
    if (plan.ts)
        layout.order = sd_.Quote(plan.ts->name.c_str());
    auto orderBy = [&](const Table_Column& c) {
        layout.order += VIZ_String(layout.order.empty() ? "" : ", ") + sd_.Quote(c.name.c_str());
    };
    const VIZ_Value_Vector<Table_Column>& columns = source_.Columns();
    for (uint32_t i = 0; i < columns.size(); ++i) {
        const Table_Column& c = columns[i];
        layout.sourceList += VIZ_String(i ? ", " : "") + sd_.Quote(c.name.c_str());
        layout.targetList += VIZ_String(i ? ", " : "") + td_.Quote(c.name.c_str());
        if (!primary && (int)i != plan.tsPosition)
            orderBy(c);
        // Long values count by their length, the others as declared.
        layout.fixedBytes += (c.chunked ? 0 : c.octets) + kValueOverhead;
        if (c.chunked)
            layout.longBytes += VIZ_String(layout.longBytes.empty() ? "" : " + ") + "coalesce(" +
                SQLDialectWriter{sd_}.Length(sd_.Quote(c.name.c_str())) + ", 0)";
    }
    for (uint32_t k = 0; primary && k < primary->columns.size(); ++k)
        if (primary->columns[k] != plan.tsPosition)
            orderBy(columns[(uint32_t)primary->columns[k]]);
    const int64_t fit = layout.fixedBytes > 0 ? limits_.pageBytes / layout.fixedBytes : limits_.pageRows;
    layout.declaredRows = fit < 1 ? 1u : fit < (int64_t)limits_.pageRows ? (unsigned)fit
                                                                         : limits_.pageRows;
    return layout;
}

TargetRows::Mode TablePass::PrepareTarget(const Plan& plan, Bounds& bounds)
{
    OpenTransaction(plan);
    ClearWindow(plan, bounds);
    // Into an empty target every row read is new: the source's rows are
    // read once each, and a unique key holds no two equal keys.
    if (plan.whole)
        return TargetRows::Mode::Append;
    if (plan.mode == TargetRows::Mode::Keyed && TargetIsEmpty())
        return TargetRows::Mode::Append;
    return plan.mode;
}

void TablePass::OpenTransaction(const Plan& plan)
{
    // "version" keeps the connection's auto-commit; every other table
    // commits per page, or, replaced whole, once at its end.
    if (!plan.version) {
        targetDb_.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
        transaction_ = true;
    }
}

void TablePass::ClearWindow(const Plan& plan, Bounds& bounds)
{
    if (plan.whole) {
        QuotedStmt clear(targetDb_);
        clear.ExecDirect(("delete from " + targetName_).c_str());
    } else if (plan.ts && plan.mode != TargetRows::Mode::Single) {
        // The target's rows in the window: every one is read back, and a
        // row a key finds elsewhere is updated there.
        QuotedStmt window(targetDb_);
        const VIZ_String ts = td_.Quote(plan.ts->name.c_str());
        if (!bounds.start.Empty())
            BindTs(window, plan, td_, bounds.start);
        BindTs(window, plan, td_, bounds.bound);
        const VIZ_String sql = "delete from " + targetName_ + " where " +
            (bounds.start.Empty() ? "(" + ts + " is null or " + ts + " < ?)" : ts + " >= ? and " + ts + " < ?");
        REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
        window.ExecDirect(sql.c_str());
    }
}

bool TablePass::TargetIsEmpty()
{
    QuotedStmt any(targetDb_);
    int16_t found = 1;
    SQLLEN foundInd = 0;
    any.BindCol(SQL_C_SSHORT, 1, &found, sizeof found, &foundInd);
    any.ExecDirect(SQLDialectWriter{td_}.Exists("select null from " + targetName_).c_str());
    return any.Fetch() && foundInd != SQL_NULL_DATA && found == 0;
}

TablePass::Outcome TablePass::CopyPages(const Plan& plan, Bounds& bounds, const Layout& layout, VIZ_Thread* thread,
                                        Below* below)
{
    TargetRows::Mode mode = plan.mode;
    if (!below)
        mode = PrepareTarget(plan, bounds);
    else
        OpenTransaction(plan);
    // The target's rows below the window as they are before anything is
    // cleared: counted on its further sessions in snapshots taken now, while
    // the window is copied; without them, on the writing thread before it
    // clears the window, while the first pages are read. The threads work
    // on copies of the bounds.
    std::future<int64_t> targetBelow;
    if (below && !aside_.target.empty() && td_.id == 1)
        targetBelow = CountAside(aside_.target, td_, targetName_, plan, bounds.start, true);
    TargetRows writer(targetDb_, source_, rows_, td_, targetName_, layout.targetList, mode, plan.key);
    if (below) {
        // A keyed row whose "ts" moved from below the window into it
        // replaces its old version there, which the target's count saw and
        // the source's does not: the writer counts the rows it finds so.
        writer.CountLeaving(*plan.ts, bounds.start.bytes, bounds.start.length);
        writer.Queue([this, &plan, below, aside = targetBelow.valid(), window = bounds]() mutable {
            if (!aside)
                below->target = CountBelow(targetDb_, td_, targetName_, plan, window.start);
            ClearWindow(plan, window);
        });
    }
    // The source's likewise, in snapshots of its own taken as the pages
    // begin; without further sessions, in the pages' snapshot after the
    // last page.
    std::future<int64_t> sourceBelow;
    if (below && !aside_.source.empty() && sd_.id == 1)
        sourceBelow = CountAside(aside_.source, sd_, sourceName_, plan, bounds.start, false);
    Cursor cursor;
    // An incremental copy's first pages are short, and each twice the last,
    // so that the writing thread starts on their rows while the next page
    // is read and seldom waits for one: the driver hands over no row of a
    // page before the whole page has arrived.
    if (below)
        cursor.firstRows = kFirstPageRows;
    for (;;) {
        const PageSize size = NextPageSize(plan, bounds, layout, cursor);
        bool stopped = false;
        const unsigned read =
            size.rows ? ReadPage(plan, bounds, layout, size.rows, cursor, writer, thread, stopped) : 0;
        if (stopped) {
            // The rows written stay, a table replaced whole stays as it was.
            if (plan.whole)
                writer.Wait();
            else
                writer.Flush();
            FinishTarget(!plan.whole);
            return Outcome::Stopped;
        }
        if (read < size.rows || size.rows == 0 || size.last) {
            // The source counts its rows below the window in the pages'
            // snapshot while the last pages are written.
            if (below && !sourceBelow.valid())
                below->source = CountBelow(sourceDb_, sd_, sourceName_, plan, bounds.start);
            writer.Flush();
            FinishTarget(true);
            if (targetBelow.valid())
                below->target = targetBelow.get();
            if (below)
                below->target -= writer.Left();
            if (sourceBelow.valid())
                below->source = sourceBelow.get();
            return Outcome::Copied;
        }
        // A batch never outlasts its page: what a page commits is written,
        // while the next page is read.
        writer.EndPage(!plan.whole && transaction_);
    }
}

TablePass::PageSize TablePass::NextPageSize(const Plan& plan, Bounds& bounds, const Layout& layout,
                                            Cursor& cursor)
{
    if (layout.longBytes.empty()) {
        const unsigned rows = cursor.firstRows ? std::min(layout.declaredRows, cursor.firstRows) : layout.declaredRows;
        cursor.firstRows = rows < layout.declaredRows ? rows * 2 : 0;
        return {rows, false};
    }
    if (cursor.lengths.size() - cursor.used < layout.declaredRows && !cursor.end)
        ReadLengths(plan, bounds, layout, cursor);
    // As many rows as fit the page's bytes, at least one.
    PageSize size;
    int64_t total = 0;
    while (size.rows < layout.declaredRows && cursor.used + size.rows < cursor.lengths.size()) {
        total += layout.fixedBytes + cursor.lengths[cursor.used + size.rows];
        if (size.rows > 0 && total > limits_.pageBytes)
            break;
        ++size.rows;
    }
    cursor.used += size.rows;
    size.last = cursor.end && cursor.used == cursor.lengths.size();
    return size;
}

void TablePass::ReadLengths(const Plan& plan, Bounds& bounds, const Layout& layout, Cursor& cursor)
{
    // The lengths of the long values of the rows from the cursor on, in the
    // pages' order, for several pages: one query instead of one a page.
    const unsigned ahead = layout.declaredRows * kPagesOfLengths;
    QuotedStmt sizes(sourceDb_);
    const VIZ_String where = Where(sizes, plan, bounds, cursor);
    int64_t bytes = 0;
    SQLLEN ind = 0;
    sizes.BindCol(SQL_C_SBIGINT, 1, &bytes, sizeof bytes, &ind);
    const VIZ_String sql = "select " + layout.longBytes + " from " + sourceName_ + where +
        SQLDialectWriter{sd_}.Page(layout.order, ahead, cursor.skip);
    REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
    sizes.ExecDirect(sql.c_str());
    cursor.lengths.clear();
    cursor.used = 0;
    while (sizes.Fetch())
        cursor.lengths.push_back(ind == SQL_NULL_DATA ? 0 : bytes);
    cursor.end = cursor.lengths.size() < ahead;
}

unsigned TablePass::ReadPage(const Plan& plan, Bounds& bounds, const Layout& layout, unsigned limit,
                             Cursor& cursor, TargetRows& writer, VIZ_Thread* thread, bool& stopped)
{
    QuotedStmt select(sourceDb_);
    const VIZ_String where = Where(select, plan, bounds, cursor);
    VIZ_Value_Vector<Table_Column>& columns = source_.Columns();
    for (uint32_t i = 0; i < columns.size(); ++i) {
        Table_Column& c = columns[i];
        if (!c.chunked)
            select.BindCol(c.cType, (SQLUSMALLINT)(i + 1), rows_.Data(c), c.dataLength, rows_.Indicator(c));
    }
    const VIZ_String sql = "select " + layout.sourceList + " from " + sourceName_ + where +
        SQLDialectWriter{sd_}.Page(layout.order, limit, cursor.skip);
    REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
    select.ExecDirect(sql.c_str());
    for (unsigned read = 0;; ++read) {
        rows_.Clear();
        if (!select.Fetch())
            return read;
        rows_.ReadPieces(select, source_);
        rows_.ClearTimestampFractions(source_);
        CheckFits();
        Advance(plan, cursor);
        if (thread && thread->stop_requested()) {
            stopped = true;
            return read;
        }
        ++copied_;
        if (copied_ % 100 == 0)
            Report("Processing %ld rows of table %s (%d%%)", (long)count_, source_.Name().c_str(),
                   count_ > 0 ? (int)(copied_ * 100 / (unsigned long)count_) : 0);
        writer.Write();
    }
}

void TablePass::Advance(const Plan& plan, Cursor& cursor)
{
    // Without "ts" every page has the same condition: it skips every row
    // read so far. With "ts" the next page begins at the last value read
    // and skips the rows of that value read so far.
    if (!plan.ts) {
        ++cursor.skip;
        return;
    }
    const bool isNull = rows_.IsNull(source_, plan.tsPosition);
    const bool same = cursor.any && isNull == cursor.lastNull &&
        (isNull || memcmp(rows_.Data(*plan.ts), cursor.last.bytes.data(), cursor.last.bytes.size()) == 0);
    if (!same) {
        cursor.lastNull = isNull;
        Read(plan, cursor.last);
    }
    cursor.any = true;
    cursor.skip = same ? cursor.skip + 1 : 1;
}

void TablePass::CheckFits() const
{
    // A text cut by its buffer is never written cut short.
    const VIZ_Value_Vector<Table_Column>& columns = source_.Columns();
    for (uint32_t i = 0; i < columns.size(); ++i) {
        const Table_Column& c = columns[i];
        const SQLLEN ind = *rows_.Indicator(c);
        if (!c.chunked && c.cType == SQL_C_CHAR && ind != SQL_NULL_DATA && (ind < 0 || ind >= c.dataLength))
            throw ODBC_Exception("a value of column %s of table %s does not fit its buffer", c.name.c_str(),
                                 source_.Name().c_str());
    }
}

VIZ_String TablePass::Where(stmt& s, const Plan& plan, Bounds& bounds, Cursor& cursor)
{
    VIZ_String condition = bounds.condition;
    if (!bounds.start.Empty())
        BindTs(s, plan, sd_, bounds.start);
    if (!bounds.bound.Empty())
        BindTs(s, plan, sd_, bounds.bound);
    // A page starts at the last page's last "ts" value and skips the rows
    // of that value already read, so ties that straddle a page boundary are
    // neither skipped nor read twice. NULL sorts first, so after a NULL
    // "ts" the skip alone goes on.
    if (plan.ts && cursor.any && !cursor.lastNull) {
        condition += VIZ_String(condition.empty() ? "" : " and ") + sd_.Quote(plan.ts->name.c_str()) + " >= ?";
        BindTs(s, plan, sd_, cursor.last);
    }
    return condition.empty() ? condition : " where " + condition;
}

void TablePass::BindTs(stmt& s, const Plan& plan, const SQLDialect& dialect, TsValue& value)
{
    BindSlot(s, *plan.ts, dialect, value.bytes.data(), &value.length);
}

void TablePass::FinishTarget(bool commit)
{
    if (transaction_) {
        targetDb_.Transact(commit ? SQL_COMMIT : SQL_ROLLBACK);
        transaction_ = false;
        targetDb_.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
    }
}

void TablePass::EndSnapshot()
{
    if (snapshot_) {
        snapshot_ = false;
        QuotedStmt end(sourceDb_);
        end.ExecDirect("commit");
    }
}

void TablePass::Report(const char* format, ...)
{
    if (!progress_)
        return;
    VIZ_String text;
    va_list args;
    va_start(args, format);
    text.vformat(format, args);
    va_end(args);
    progress_(text);
}
