#include "engine/replicator/table_pass.h"

#include <algorithm>
#include <chrono>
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
// How often a session idle while the pass waits for a sum answers a query.
constexpr std::chrono::milliseconds kKeepAlive(500);

// A "ts" that names a moment: a date, or a date with a time of day.
// Integers, texts and times of day alone do not compare with a clock.
bool TsHoldsDates(const Table_Column& c) { return c.sqlType == SQL_TIMESTAMP || c.sqlType == SQL_DATE; }

// Whether index names one row: unique, of whole columns (no prefix), none
// of which may hold NULL. A unique prefix lets two rows share the rest of
// the column, which a look-up by the whole value misses; a NULL matches no
// row. Either way a row's old version stays beside the new.
bool NamesARow(const Table& table, const Table_Index& index)
{
    bool names = index.unique && !index.partial && index.columns.size() > 0;
    for (uint32_t k = 0; names && k < index.columns.size(); ++k)
        names = !table.Columns()[(uint32_t)index.columns[k]].nullable;
    return names;
}

// The key that finds a row's version on the target, whatever the catalog
// lists first or a user named: the primary key as the server flags it,
// else a unique key that names a row; null without one, and the table is
// written as one without keys.
const Table_Index* RowKey(const Table& table)
{
    const Table_Index* unique = nullptr;
    for (uint32_t i = 0; i < table.Indexes().size(); ++i) {
        const Table_Index& index = table.Indexes()[i];
        if (!NamesARow(table, index))
            continue;
        if (index.primary)
            return &index;
        if (!unique)
            unique = &index;
    }
    return unique;
}

// The text of a digest sum (a decimal of any size), modulo 2^64.
uint64_t SumOf(const char* text)
{
    uint64_t sum = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
        sum = sum * 10 + (uint64_t)(*p - '0');
    return sum;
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
    // A window above rows the target already has: both sides sum those
    // rows, the source's while the window is copied.
    const bool compare = plan.ts && !plan.version && !bounds.start.Empty();
    Below below;
    Outcome outcome = CopyPages(plan, bounds, layout, thread, compare ? &below : nullptr);
    if (compare && outcome == Outcome::Copied && !SameBelow(plan, below)) {
        // Rows below the overlap that arrived too late, that the source
        // deleted or changed, or whose old version a moved row left there:
        // only a whole copy, from the same snapshot, brings the target back
        // in line.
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
    plan.digest = SQLDialectWriter{sd_}.HasRowDigest() && SQLDialectWriter{td_}.HasRowDigest();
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

TablePass::Digest TablePass::SumPart(dbc& db, const SQLDialect& dialect, const VIZ_String& table, const Plan& plan,
                                     TsValue& from, TsValue& start)
{
    QuotedStmt part(db);
    const VIZ_String ts = dialect.Quote(plan.ts->name.c_str());
    if (!from.Empty())
        BindTs(part, plan, dialect, from);
    BindTs(part, plan, dialect, start);
    std::vector<ColumnDeclaration> columns;
    for (uint32_t i = 0; i < source_.Columns().size(); ++i)
        columns.push_back(source_.Columns()[i]);
    Digest digest;
    SQLLEN rowsInd = 0, sumInd = 0;
    // A sum of 64-bit digests outgrows 64 bits: it comes as its decimal
    // text.
    char sum[80] = {};
    part.BindCol(SQL_C_SBIGINT, 1, &digest.rows, sizeof digest.rows, &rowsInd);
    part.BindCol(SQL_C_CHAR, 2, sum, sizeof sum, &sumInd);
    const VIZ_String sql = "select count(*), " +
        (plan.digest ? "sum(" + SQLDialectWriter{dialect}.RowDigest(columns) + ")" : VIZ_String("null")) +
        " from " + table + " where " +
        (from.Empty() ? ts + " is null or " + ts + " < ?" : ts + " >= ? and " + ts + " < ?");
    REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
    part.ExecDirect(sql.c_str());
    if (!part.Fetch() || rowsInd == SQL_NULL_DATA)
        return Digest();
    if (sumInd != SQL_NULL_DATA)
        digest.sum = SumOf(sum);
    return digest;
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

std::future<TablePass::Digest> TablePass::SumAside(const std::vector<dbc*>& sessions, const SQLDialect& dialect,
                                                   const VIZ_String& table, const Plan& plan, const TsValue& start,
                                                   bool snapshotsFirst)
{
    // On an index that leads with "ts" each session sums a part of the
    // time below start (the parts run at once); else one sums all.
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
            TsValue from;
            const Digest all = SumPart(*sessions[0], dialect, table, plan, from, parts.until);
            done(*sessions[0]);
            return all;
        }
        // Part k runs from split k - 1 (the first from the oldest row, NULL
        // "ts" included) to split k (the last to start), on session k; the
        // last on this thread.
        const size_t last = parts.splits.size();
        auto sum = [&](size_t k) {
            TsValue from = k > 0 ? parts.splits[k - 1] : TsValue();
            TsValue until = k < last ? parts.splits[k] : parts.until;
            const Digest digest = SumPart(*sessions[k], dialect, table, plan, from, until);
            done(*sessions[k]);
            return digest;
        };
        std::vector<std::future<Digest>> others;
        for (size_t k = 0; k < last; ++k)
            others.push_back(std::async(std::launch::async, sum, k));
        Digest all = sum(last);
        for (std::future<Digest>& other : others)
            all += other.get();
        return all;
    });
}

TablePass::Digest TablePass::TargetBelow(const Plan& plan, const TsValue& start)
{
    if (!aside_.target.empty() && td_.id == 1) {
        // The further sessions idled while the window was copied, which on
        // a large table may outlast their idle time-out: once their server
        // dropped one, the pass's own session sums.
        try {
            std::future<Digest> sum = SumAside(aside_.target, td_, targetName_, plan, start, true);
            return Await(sum, {&targetDb_, SourceSumsAside() ? &sourceDb_ : nullptr});
        } catch (const ODBC_Exception& e) {
            REPL_LOG(1, "Table %s: the external DB's further sessions did not sum its rows: %s\n",
                     source_.Name().c_str(), MaskAccount(e.what(), account_).c_str());
        }
    }
    std::future<Digest> sum = std::async(std::launch::async, [this, &plan, until = start]() mutable {
        TsValue from;
        return SumPart(targetDb_, td_, targetName_, plan, from, until);
    });
    return Await(sum, {SourceSumsAside() ? &sourceDb_ : nullptr});
}

TablePass::Digest TablePass::Await(std::future<Digest>& sum, std::initializer_list<dbc*> idle)
{
    // MySQL's least idle time-out is a second.
    while (sum.wait_for(kKeepAlive) != std::future_status::ready)
        for (dbc* session : idle)
            if (session) {
                QuotedStmt alive(*session);
                alive.ExecDirect("select 1");
            }
    return sum.get();
}

bool TablePass::SameBelow(const Plan& plan, const Below& below)
{
    const long long source = below.source.rows, target = below.target.rows;
    if (source == target && (!plan.digest || below.source.sum == below.target.sum))
        return true;
    if (source != target) {
        REPL_LOG(1, "Table %s: %lld rows below the overlap in the CDR DB, %lld in the external DB\n",
                 source_.Name().c_str(), source, target);
        Report("Table %s differs from the CDR DB below the overlap: %lld rows in the CDR DB, %lld in the external "
               "DB; copied again whole",
               source_.Name().c_str(), source, target);
    } else {
        REPL_LOG(1, "Table %s: the %lld rows below the overlap differ between the CDR DB and the external DB\n",
                 source_.Name().c_str(), source);
        Report("Table %s differs from the CDR DB below the overlap: %lld rows on each side, not the same rows; "
               "copied again whole",
               source_.Name().c_str(), source);
    }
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
    // One total order: "ts", then the row key, whose columns hold no NULL
    // and no two rows share, or every column when there is none (rows equal
    // in all of them are interchangeable).
    Layout layout;
    const Table_Index* key = plan.key;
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
        if (!key && (int)i != plan.tsPosition)
            orderBy(c);
        // Long values count by their length, the others as declared.
        layout.fixedBytes += (c.chunked ? 0 : c.octets) + kValueOverhead;
        if (c.chunked)
            layout.longBytes += VIZ_String(layout.longBytes.empty() ? "" : " + ") + "coalesce(" +
                SQLDialectWriter{sd_}.Length(sd_.Quote(c.name.c_str())) + ", 0)";
    }
    for (uint32_t k = 0; key && k < key->columns.size(); ++k)
        if (key->columns[k] != plan.tsPosition)
            orderBy(columns[(uint32_t)key->columns[k]]);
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
    // The window is cleared on the writing thread, on a copy of the bounds,
    // while the first pages are read.
    TargetRows writer(targetDb_, source_, rows_, td_, targetName_, layout.targetList, mode, plan.key);
    if (below)
        writer.Queue([this, &plan, window = bounds]() mutable { ClearWindow(plan, window); });
    // The source's rows below the window, summed on its further sessions in
    // snapshots of their own taken as the pages begin; without them, in the
    // pages' snapshot as the last page is written.
    std::future<Digest> sourceBelow;
    if (below && SourceSumsAside())
        sourceBelow = SumAside(aside_.source, sd_, sourceName_, plan, bounds.start, false);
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
            // The source sums its rows below the window in the pages'
            // snapshot while the last pages are written.
            if (below && !sourceBelow.valid())
                sourceBelow = std::async(std::launch::async, [this, &plan, start = bounds.start]() mutable {
                    TsValue from;
                    return SumPart(sourceDb_, sd_, sourceName_, plan, from, start);
                });
            writer.Flush();
            FinishTarget(true);
            // The target's as the window left them: a row whose old version
            // no key found (its key changed, or the table has none that
            // names a row) is still there, and differs.
            if (below) {
                below->target = TargetBelow(plan, bounds.start);
                below->source = Await(sourceBelow, {&targetDb_, SourceSumsAside() ? &sourceDb_ : nullptr});
            }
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
