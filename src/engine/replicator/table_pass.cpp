#include "engine/replicator/table_pass.h"

#include <cstdarg>
#include <cstring>

#include "engine/odbc/odbc_log.h"
#include "viz/viz_thread.h"

namespace {

// What the driver keeps beside each value of a row.
constexpr int64_t kValueOverhead = 16;

} // namespace

const SQLDialect& DialectOf(const Table& table)
{
    const SQLDialect* d = table.GetServer().GetDialect();
    if (!d)
        throw ODBC_Exception("table %s: the server's dialect is unknown", table.Name().c_str());
    return *d;
}

bool IsVersion(const Table& table) { return table.Name() == "version"; }

TablePass::TablePass(dbc& source, dbc& target, RowBuffer& rows, Table& sourceTable, Table& targetTable,
                     unsigned pageRows, int64_t pageBytes, Progress progress)
    : m_sourceDb(source), m_targetDb(target), m_rows(rows), m_source(sourceTable),
      m_pageRows(pageRows ? pageRows : 1), m_pageBytes(pageBytes > 0 ? pageBytes : 1), m_progress(std::move(progress)), m_sd(DialectOf(sourceTable)),
      m_td(DialectOf(targetTable)), m_sourceName(m_sd.Quote(sourceTable.Name().c_str())),
      m_targetName(m_td.Quote(targetTable.Name().c_str()))
{
}

TablePass::~TablePass()
{
    if (m_transaction) {
        try {
            m_targetDb.Transact(SQL_ROLLBACK);
            m_targetDb.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
        } catch (const ODBC_Exception& e) {
            REPL_LOG(1, "Rollback of the external DB failed: %s\n", e.what());
        }
    }
    if (m_snapshot) {
        try {
            QuotedStmt end(m_sourceDb);
            end.ExecDirect("rollback");
        } catch (const ODBC_Exception& e) {
            REPL_LOG(1, "The end of the CDR DB's snapshot failed: %s\n", e.what());
        }
    }
}

bool TablePass::Run(VIZ_Thread* thread)
{
    m_rows.Allocate(m_source);
    ChooseMode();
    // Every read of the table sees one snapshot of the source ("version",
    // one row, needs none).
    if (!m_version && m_sd.id == 1) {
        QuotedStmt begin(m_sourceDb);
        begin.ExecDirect("start transaction with consistent snapshot, read only");
        m_snapshot = true;
    }
    Window();
    OrderBy();
    PrepareTarget();
    return CopyPages(thread);
}

void TablePass::ChooseMode()
{
    m_version = IsVersion(m_source);
    for (uint32_t i = 0; i < m_source.Indexes().size() && !m_key; ++i)
        if (m_source.Indexes()[i].unique)
            m_key = &m_source.Indexes()[i];
    m_mode = m_version ? TargetRows::Mode::Single : m_key ? TargetRows::Mode::Keyed
                                                          : TargetRows::Mode::Append;
    m_ts = m_source.TimestampColumn();
    m_tsColumn = m_ts >= 0 ? &m_source.Columns()[(uint32_t)m_ts] : nullptr;
    // Without "ts" the target's rows are replaced in one transaction: its
    // rows are the source's rows, however many equal rows and whatever keys
    // the table has.
    m_replace = !m_version && !m_tsColumn;
}

void TablePass::Window()
{
    if (m_tsColumn && !m_replace) {
        ReadBound();
        ReadLower();
        const VIZ_String ts = m_sd.Quote(m_tsColumn->name.c_str());
        // NULL sorts first: an empty target reads the rows without "ts" too.
        m_window = m_lower.Empty() ? "(" + ts + " is null or " + ts + " < ?)" : ts + " >= ? and " + ts + " < ?";
    }
    CountRows();
}

void TablePass::Read(TsValue& value)
{
    const Table_Column& c = *m_tsColumn;
    value.bytes.assign(m_rows.Data(c), m_rows.Data(c) + c.dataLength);
    value.length = *m_rows.Indicator(c);
}

void TablePass::ReadBound()
{
    Table_Column& c = *m_tsColumn;
    QuotedStmt now(m_sourceDb);
    now.BindCol(c.cType, 1, m_rows.Data(c), c.dataLength, m_rows.Indicator(c));
    now.ExecDirect(("select " + SQLDialectWriter{m_sd}.SecondsAgo(1)).c_str());
    m_rows.Clear();
    if (!now.Fetch() || m_rows.IsNull(m_source, m_ts))
        throw ODBC_Exception("table %s: the CDR DB gave no time", m_source.Name().c_str());
    m_rows.ClearTimestampFractions(m_source);
    Read(m_bound);
}

void TablePass::ReadLower()
{
    Table_Column& c = *m_tsColumn;
    QuotedStmt max(m_targetDb);
    const VIZ_String ts = m_td.Quote(c.name.c_str());
    BindTs(max, m_td, m_bound);
    max.BindCol(c.cType, 1, m_rows.Data(c), c.dataLength, m_rows.Indicator(c));
    max.ExecDirect(("select max(" + ts + ") from " + m_targetName + " where " + ts + " < ?").c_str());
    m_rows.Clear();
    if (max.Fetch()) {
        m_rows.ClearTimestampFractions(m_source);
        if (!m_rows.IsNull(m_source, m_ts))
            Read(m_lower);
    }
}

void TablePass::CountRows()
{
    QuotedStmt total(m_sourceDb);
    const VIZ_String where = Where(total);
    SQLLEN countInd = 0;
    total.BindCol(SQL_C_SBIGINT, 1, &m_count, sizeof m_count, &countInd);
    total.ExecDirect(("select count(*) from " + m_sourceName + where).c_str());
    if (!total.Fetch() || countInd == SQL_NULL_DATA)
        m_count = 0;
    Report("Processing %ld rows of table %s (0%%)", (long)m_count, m_source.Name().c_str());
}

void TablePass::OrderBy()
{
    // One total order: "ts", then the primary key, whose columns hold no
    // NULL, or every column when there is none (rows equal in all of them
    // are interchangeable).
    const Table_Index* primary = nullptr;
    for (uint32_t i = 0; i < m_source.Indexes().size() && !primary; ++i)
        if (m_source.Indexes()[i].unique && Lower(m_source.Indexes()[i].name) == "primary_key")
            primary = &m_source.Indexes()[i];
    if (m_tsColumn)
        m_order = m_sd.Quote(m_tsColumn->name.c_str());
    auto orderBy = [&](const Table_Column& c) {
        m_order += VIZ_String(m_order.empty() ? "" : ", ") + m_sd.Quote(c.name.c_str());
    };
    VIZ_Value_Vector<Table_Column>& columns = m_source.Columns();
    for (uint32_t i = 0; i < columns.size(); ++i) {
        const Table_Column& c = columns[i];
        m_sourceList += VIZ_String(i ? ", " : "") + m_sd.Quote(c.name.c_str());
        m_targetList += VIZ_String(i ? ", " : "") + m_td.Quote(c.name.c_str());
        if (!primary && (int)i != m_ts)
            orderBy(c);
        // Long values count by their length, the others as declared.
        m_fixedBytes += (c.chunked ? 0 : c.octets) + kValueOverhead;
        if (c.chunked)
            m_longBytes += VIZ_String(m_longBytes.empty() ? "" : " + ") + "coalesce(" +
                SQLDialectWriter{m_sd}.Length(m_sd.Quote(c.name.c_str())) + ", 0)";
    }
    for (uint32_t k = 0; primary && k < primary->columns.size(); ++k)
        if (primary->columns[k] != m_ts)
            orderBy(columns[(uint32_t)primary->columns[k]]);
    const int64_t fit = m_fixedBytes > 0 ? m_pageBytes / m_fixedBytes : m_pageRows;
    m_declaredRows = fit < 1 ? 1u : fit < (int64_t)m_pageRows ? (unsigned)fit
                                                              : m_pageRows;
}

void TablePass::PrepareTarget()
{
    // "version" keeps the connection's auto-commit; every other table
    // commits per page, or, replaced whole, once at its end.
    if (!m_version) {
        m_targetDb.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
        m_transaction = true;
    }
    m_writeMode = m_mode;
    if (m_replace) {
        QuotedStmt clear(m_targetDb);
        clear.ExecDirect(("delete from " + m_targetName).c_str());
        m_writeMode = TargetRows::Mode::Append;
    } else if (m_tsColumn && m_mode != TargetRows::Mode::Single) {
        DeleteBoundaryRows();
    }
    // Into an empty target every row read is new: the source's rows are
    // read once each, and a unique key holds no two equal keys.
    if (m_writeMode == TargetRows::Mode::Keyed && m_lower.Empty() && TargetIsEmpty())
        m_writeMode = TargetRows::Mode::Append;
}

void TablePass::DeleteBoundaryRows()
{
    // The rows of the target's newest "ts" below the bound (or, with none,
    // of a NULL "ts") that no key can find: all of them are read back.
    const VIZ_String ts = m_td.Quote(m_tsColumn->name.c_str());
    VIZ_String sql = "delete from " + m_targetName + " where " + ts + (m_lower.Empty() ? " is null" : " = ?");
    if (m_mode == TargetRows::Mode::Keyed) {
        VIZ_String nulls;
        for (uint32_t k = 0; k < m_key->columns.size(); ++k)
            nulls += VIZ_String(k ? " or " : "") +
                m_td.Quote(m_source.Columns()[(uint32_t)m_key->columns[k]].name.c_str()) + " is null";
        sql += " and (" + nulls + ")";
    }
    QuotedStmt boundary(m_targetDb);
    if (!m_lower.Empty())
        BindTs(boundary, m_td, m_lower);
    REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
    boundary.ExecDirect(sql.c_str());
}

bool TablePass::TargetIsEmpty()
{
    QuotedStmt any(m_targetDb);
    int16_t found = 1;
    SQLLEN foundInd = 0;
    any.BindCol(SQL_C_SSHORT, 1, &found, sizeof found, &foundInd);
    any.ExecDirect(SQLDialectWriter{m_td}.Exists("select null from " + m_targetName).c_str());
    return any.Fetch() && foundInd != SQL_NULL_DATA && found == 0;
}

bool TablePass::CopyPages(VIZ_Thread* thread)
{
    TargetRows writer(m_targetDb, m_source, m_rows, m_td, m_targetName, m_targetList, m_writeMode, m_key);
    for (;;) {
        const unsigned limit = PageLimit();
        bool stopped = false;
        const unsigned read = limit ? ReadPage(writer, limit, thread, stopped) : 0;
        if (stopped) {
            // The rows written stay, a replaced table stays whole.
            if (m_replace)
                writer.Wait();
            else
                writer.Flush();
            Finish(!m_replace);
            return false;
        }
        if (!m_tsColumn)
            m_tied += read;
        if (read < limit || limit == 0 || m_lastPage) {
            writer.Flush();
            Finish(true);
            Report("Processing table %s (100%%)", m_source.Name().c_str());
            return true;
        }
        // A batch never outlasts its page: what a page commits is written,
        // while the next page is read.
        writer.EndPage(!m_replace && m_transaction);
    }
}

unsigned TablePass::PageLimit()
{
    if (m_longBytes.empty())
        return m_declaredRows;
    // The lengths of the long values of the next page's rows, in the
    // page's order: as many rows as fit, at least one.
    QuotedStmt sizes(m_sourceDb);
    const VIZ_String where = Where(sizes);
    int64_t bytes = 0;
    SQLLEN ind = 0;
    sizes.BindCol(SQL_C_SBIGINT, 1, &bytes, sizeof bytes, &ind);
    const VIZ_String sql = "select " + m_longBytes + " from " + m_sourceName + where +
        SQLDialectWriter{m_sd}.Page(m_order, m_declaredRows, m_tied);
    REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
    sizes.ExecDirect(sql.c_str());
    unsigned seen = 0;
    int64_t total = 0;
    while (sizes.Fetch()) {
        total += m_fixedBytes + (ind == SQL_NULL_DATA ? 0 : bytes);
        if (seen > 0 && total > m_pageBytes) {
            m_lastPage = false;
            return seen;
        }
        ++seen;
    }
    m_lastPage = seen < m_declaredRows;
    return seen;
}

unsigned TablePass::ReadPage(TargetRows& writer, unsigned limit, VIZ_Thread* thread, bool& stopped)
{
    QuotedStmt select(m_sourceDb);
    const VIZ_String where = Where(select);
    VIZ_Value_Vector<Table_Column>& columns = m_source.Columns();
    for (uint32_t i = 0; i < columns.size(); ++i) {
        Table_Column& c = columns[i];
        if (!c.chunked)
            select.BindCol(c.cType, (SQLUSMALLINT)(i + 1), m_rows.Data(c), c.dataLength, m_rows.Indicator(c));
    }
    const VIZ_String sql = "select " + m_sourceList + " from " + m_sourceName + where +
        SQLDialectWriter{m_sd}.Page(m_order, limit, m_tied);
    REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
    select.ExecDirect(sql.c_str());
    for (unsigned read = 0;; ++read) {
        m_rows.Clear();
        if (!select.Fetch())
            return read;
        m_rows.ReadPieces(select, m_source);
        m_rows.ClearTimestampFractions(m_source);
        CheckFits();
        if (m_tsColumn)
            TrackTies();
        if (thread && thread->stop_requested()) {
            stopped = true;
            return read;
        }
        // The rows of the target's newest "ts" read again are mostly there
        // already: they go in a batch of their own, so the new rows behind
        // them are found missing in one look.
        if (!m_beyondLower && !m_lower.Empty() && !m_rows.IsNull(m_source, m_ts) &&
            memcmp(m_rows.Data(*m_tsColumn), m_lower.bytes.data(), m_lower.bytes.size()) != 0) {
            m_beyondLower = true;
            writer.Flush();
        }
        ++m_copied;
        if (m_copied % 100 == 0)
            Report("Processing %ld rows of table %s (%d%%)", (long)m_count, m_source.Name().c_str(),
                   m_count > 0 ? (int)(m_copied * 100 / (unsigned long)m_count) : 0);
        writer.Write();
    }
}

void TablePass::TrackTies()
{
    const bool isNull = m_rows.IsNull(m_source, m_ts);
    const bool same = m_tied > 0 && isNull == m_lastNull &&
        (isNull || memcmp(m_rows.Data(*m_tsColumn), m_last.bytes.data(), m_last.bytes.size()) == 0);
    if (!same) {
        m_lastNull = isNull;
        Read(m_last);
    }
    m_tied = same ? m_tied + 1 : 1;
}

void TablePass::CheckFits() const
{
    // A text cut by its buffer is never written cut short.
    const VIZ_Value_Vector<Table_Column>& columns = m_source.Columns();
    for (uint32_t i = 0; i < columns.size(); ++i) {
        const Table_Column& c = columns[i];
        const SQLLEN ind = *m_rows.Indicator(c);
        if (!c.chunked && c.cType == SQL_C_CHAR && ind != SQL_NULL_DATA && (ind < 0 || ind >= c.dataLength))
            throw ODBC_Exception("a value of column %s of table %s does not fit its buffer", c.name.c_str(),
                                 m_source.Name().c_str());
    }
}

VIZ_String TablePass::Where(stmt& s)
{
    VIZ_String condition = m_window;
    if (!m_lower.Empty())
        BindTs(s, m_sd, m_lower);
    if (!m_bound.Empty())
        BindTs(s, m_sd, m_bound);
    // A page starts at the last page's last "ts" value and skips the rows
    // of that value already read, so ties that straddle a page boundary are
    // neither skipped nor read twice. NULL sorts first, so after a NULL
    // "ts" the offset alone goes on.
    if (m_tsColumn && m_tied > 0 && !m_lastNull) {
        condition += VIZ_String(condition.empty() ? "" : " and ") + m_sd.Quote(m_tsColumn->name.c_str()) + " >= ?";
        BindTs(s, m_sd, m_last);
    }
    return condition.empty() ? condition : " where " + condition;
}

void TablePass::BindTs(stmt& s, const SQLDialect& dialect, TsValue& value)
{
    const Table_Column& c = *m_tsColumn;
    const SQLSMALLINT type = c.paramType ? c.paramType : c.type->dialect[dialect.id].creation;
    const bool sized = c.cType == SQL_C_CHAR || c.cType == SQL_C_BINARY;
    s.SetParam(c.cType, type, sized ? (SQLULEN)(c.dataLength - (c.cType == SQL_C_CHAR ? 1 : 0)) : c.type->width, 0,
               value.bytes.data(), sized ? &value.length : nullptr);
}

void TablePass::Finish(bool commit)
{
    if (m_transaction) {
        m_targetDb.Transact(commit ? SQL_COMMIT : SQL_ROLLBACK);
        m_transaction = false;
        m_targetDb.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
    }
    if (m_snapshot) {
        m_snapshot = false;
        QuotedStmt end(m_sourceDb);
        end.ExecDirect("commit");
    }
}

void TablePass::Report(const char* format, ...)
{
    if (!m_progress)
        return;
    VIZ_String text;
    va_list args;
    va_start(args, format);
    text.vformat(format, args);
    va_end(args);
    m_progress(text);
}
