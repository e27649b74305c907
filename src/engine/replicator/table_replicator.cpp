#include "engine/replicator/table_replicator.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "engine/odbc/odbc_log.h"
#include "engine/replicator/target_rows.h"
#include "viz/viz_thread.h"

#define REPL_LOG(level, ...) VIZ_Debug_Print(replicator_group(), level, __VA_ARGS__)

namespace {

VIZ_String Lower(const VIZ_String& text)
{
    VIZ_String s(text);
    s.to_lower();
    return s;
}

bool SameName(const VIZ_String& a, const VIZ_String& b) { return Lower(a) == Lower(b); }

// Date and time types are one class: a driver may report a datetime column
// as 9, 11, 91 or 93, and the dialects report what they created as 9 or 11.
int TypeClass(SQLSMALLINT type)
{
    switch (type) {
    case SQL_DATE:
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
        return SQL_TIMESTAMP;
    default:
        return type;
    }
}

const SQLDialect& DialectOf(const Table& table)
{
    const SQLDialect* d = table.GetServer().GetDialect();
    if (!d)
        throw ODBC_Exception("table %s: the server's dialect is unknown", table.Name().c_str());
    return *d;
}

// A statement whose text embeds quoted names: "{" inside a name must not be
// read as the start of an ODBC escape.
void NoScan(stmt& s) { s.SetStmtOption(SQL_NOSCAN, SQL_NOSCAN_ON); }

// An index all of whose columns were dropped went with them.
bool Gone(const Table_Index& index) { return index.columns.size() == 0; }

bool IsVersion(const Table& table) { return table.Name() == "version"; }

} // namespace

TableReplicator::TableReplicator(CdrStatusSink& status, const char* entryName)
    : m_source(GetODBCEnvironment()), m_target(GetODBCEnvironment()), m_status(status), m_entry(entryName)
{
}

TableReplicator::~TableReplicator() = default;

void TableReplicator::Status(const VIZ_String& text) { m_status.SetCdrStatus(text, m_entry); }

void TableReplicator::Statusf(const char* format, ...)
{
    VIZ_String text;
    va_list args;
    va_start(args, format);
    text.vformat(format, args);
    va_end(args);
    Status(text);
}

void TableReplicator::ReplicateStructure(Table& source, Table& target)
{
    REPL_LOG(5, "DataReplicatorThread::ReplicateStructure\n");
    const bool version = IsVersion(source);
    if (!version)
        Statusf("Processing columns of table %s ", source.Name().c_str());
    const SQLDialect& targetDialect = DialectOf(target);

    for (uint32_t i = 0; i < source.Columns().size(); ++i) {
        const Table_Column& s = source.Columns()[i];
        Table_Column* t = target.FindColumn(s.name.c_str());
        if (t) {
            REPL_LOG(5, "DataReplicatorThread::ReplicateStructure field %s:%s is found in remote db\n",
                     source.Name().c_str(), s.name.c_str());
            const SQLSMALLINT reported = s.type->dialect[targetDialect.id].reported;
            bool alter;
            if (!s.native.empty() && !t->native.empty() && targetDialect.id == 1) {
                // Both sides state their exact types: any difference, of
                // size, sign, character set or collation, is altered.
                alter = !SameName(s.native, t->native);
            } else {
                alter = TypeClass(t->sqlType) != TypeClass(reported);
                if (!alter && (t->sqlType == SQL_CHAR || t->sqlType == SQL_VARCHAR) && t->size != s.size)
                    alter = true;
            }
            if (alter) {
                REPL_LOG(5, "DataReplicatorThread::ReplicateStructure altering field %s:%s\n",
                         source.Name().c_str(), s.name.c_str());
                target.AlterColumn(s);
                t->sqlType = s.sqlType;
                t->type = s.type;
                t->size = s.size;
                t->native = s.native;
            }
        } else {
            REPL_LOG(5, "DataReplicatorThread::ReplicateStructure creating field %s:%s\n", source.Name().c_str(),
                     s.name.c_str());
            target.AddColumn(s);
        }
    }

    for (uint32_t i = target.Columns().size(); i-- > 0;) {
        const VIZ_String name = target.Columns()[i].name;
        // The target keeps its own fix flags in "version".
        if (version && SameName(name, "fixFlags"))
            continue;
        if (!source.FindColumn(name.c_str()))
            target.DropColumn(name.c_str());
    }

    if (!version)
        Statusf("Processing indexes of table %s ", source.Name().c_str());
    REPL_LOG(5, "DataReplicatorThread::ReplicateStructure checking indexes in table %s\n", source.Name().c_str());

    auto dropIndex = [&](const VIZ_String& index) {
        REPL_LOG(5, "DataReplicatorThread::ReplicateStructure dropping index %s:%s\n", source.Name().c_str(),
                 index.c_str());
        VIZ_String sql = "drop index " + targetDialect.Quote(index.c_str()) + " on " +
            targetDialect.Quote(target.Name().c_str());
        stmt s(m_target);
        NoScan(s);
        s.ExecDirect(sql.c_str());
    };

    for (uint32_t i = 0; i < source.Indexes().size(); ++i) {
        const Table_Index& si = source.Indexes()[i];
        const Table_Index* ti = nullptr;
        for (uint32_t k = 0; k < target.Indexes().size() && !ti; ++k)
            if (!Gone(target.Indexes()[k]) && SameName(target.Indexes()[k].name, si.name))
                ti = &target.Indexes()[k];
        if (ti) {
            bool equal = ti->columns.size() == si.columns.size();
            for (uint32_t k = 0; equal && k < si.columns.size(); ++k) {
                const VIZ_String& sc = source.Columns()[(uint32_t)si.columns[k]].name;
                const VIZ_String& tc = target.Columns()[(uint32_t)ti->columns[k]].name;
                REPL_LOG(5,
                         "DataReplicatorThread::ReplicateStructure comparing table %s index %s field %s AND table "
                         "%s index %s field %s\n",
                         source.Name().c_str(), si.name.c_str(), sc.c_str(), target.Name().c_str(),
                         ti->name.c_str(), tc.c_str());
                equal = SameName(sc, tc);
            }
            if (equal)
                continue;
            dropIndex(ti->name);
        }
        target.CreateIndex(source, si);
    }

    for (uint32_t k = 0; k < target.Indexes().size(); ++k) {
        const Table_Index& ti = target.Indexes()[k];
        if (Gone(ti))
            continue;
        bool known = false;
        for (uint32_t i = 0; i < source.Indexes().size() && !known; ++i)
            known = SameName(source.Indexes()[i].name, ti.name);
        if (!known)
            dropIndex(ti.name);
    }
}

namespace {

// The bytes of the page of rows that the driver holds at once.
constexpr int64_t kPageBytes = 16 << 20;

// The rows of a page: as many as fit kPageBytes at the widest, at least one.
unsigned PageRowsFor(const Table& table, unsigned rows)
{
    int64_t widest = 0;
    for (uint32_t i = 0; i < table.Columns().size(); ++i)
        widest += table.Columns()[i].octets + 16;
    if (widest <= 0)
        return rows;
    const int64_t fit = kPageBytes / widest;
    return fit < 1 ? 1u : fit < (int64_t)rows ? (unsigned)fit
                                              : rows;
}

} // namespace

void TableReplicator::Failed(const VIZ_String& table, const char* text)
{
    if (m_failed.empty())
        m_firstError = text;
    m_failed.push_back(table);
}

void TableReplicator::ReplicateData(Table& source, Table& target, VIZ_Thread* thread)
{
    REPL_LOG(5, "TableReplicator::ReplicateData table %s\n", source.Name().c_str());
    const bool version = IsVersion(source);
    const char* name = source.Name().c_str();
    if (!version)
        Statusf("Processing table %s", name);
    if (!m_source.IsConnected() || !m_target.IsConnected())
        return;
    bool transaction = false;
    try {
        const SQLDialect& sd = DialectOf(source);
        const SQLDialect& td = DialectOf(target);
        const VIZ_String sourceName = sd.Quote(name);
        const VIZ_String targetName = td.Quote(target.Name().c_str());
        VIZ_Value_Vector<Table_Column>& columns = source.Columns();
        m_rowBuffer.Allocate(source);

        const Table_Index* key = nullptr;
        for (uint32_t i = 0; i < source.Indexes().size() && !key; ++i)
            if (source.Indexes()[i].unique)
                key = &source.Indexes()[i];
        const TargetRows::Mode mode =
            version ? TargetRows::Mode::Single : key ? TargetRows::Mode::Keyed
                                                     : TargetRows::Mode::Append;
        const int ts = source.TimestampColumn();
        Table_Column* tsColumn = ts >= 0 ? &columns[(uint32_t)ts] : nullptr;
        // Without "ts" the target's rows are replaced in one transaction:
        // its rows are the source's rows, however many equal rows and
        // whatever keys the table has.
        const bool replace = !version && !tsColumn;

        // The window: rows from the target's newest "ts" on. The rows of
        // that very value are read again, since a pass cut short may have
        // written only some of them; a key finds those already there, and
        // those no key can find are deleted first. Its lower bound is kept
        // apart from the row buffer, which every fetch overwrites.
        VIZ_String window;
        std::vector<uint8_t> lower;
        SQLLEN lowerLength = 0;
        if (tsColumn && !replace) {
            Table_Column& c = *tsColumn;
            const VIZ_String tsName = td.Quote(c.name.c_str());
            stmt max(m_target);
            NoScan(max);
            max.BindCol(c.cType, 1, m_rowBuffer.Data(c), c.dataLength, m_rowBuffer.Indicator(c));
            VIZ_String sql = "select max(" + tsName + ") from " + targetName + ";";
            max.ExecDirect(sql.c_str());
            m_rowBuffer.Clear();
            if (max.Fetch()) {
                m_rowBuffer.ClearTimestampFractions(source);
                if (!m_rowBuffer.IsNull(source, ts)) {
                    lower.assign(m_rowBuffer.Data(c), m_rowBuffer.Data(c) + c.dataLength);
                    lowerLength = *m_rowBuffer.Indicator(c);
                }
            }
            if (!lower.empty()) {
                // One second before now: "now() - 1" would subtract from the
                // number 20261214190000 and name no time at a whole minute.
                const VIZ_String quoted = sd.Quote(c.name.c_str());
                window = quoted + " >= ? and " + quoted + " < now() - interval 1 second";
            }
        }
        auto bindLower = [&](stmt& s, const SQLDialect& dialect) {
            const Table_Column& c = *tsColumn;
            const SQLSMALLINT type = c.paramType ? c.paramType : c.type->dialect[dialect.id].creation;
            const bool sized = c.cType == SQL_C_CHAR || c.cType == SQL_C_BINARY;
            s.SetParam(c.cType, type, sized ? (SQLULEN)(c.dataLength - (c.cType == SQL_C_CHAR ? 1 : 0)) : c.type->width,
                       0, lower.data(), sized ? &lowerLength : nullptr);
        };

        SQLLEN rows = 0;
        {
            stmt total(m_source);
            NoScan(total);
            if (!lower.empty())
                bindLower(total, sd);
            SQLLEN countInd = 0;
            total.BindCol(SQL_C_SBIGINT, 1, &rows, sizeof rows, &countInd);
            VIZ_String sql = "select count(*) from " + sourceName + (window.empty() ? "" : " where " + window);
            total.ExecDirect(sql.c_str());
            if (!total.Fetch() || countInd == SQL_NULL_DATA)
                rows = 0;
        }
        if (!version)
            Statusf("Processing %ld rows of table %s (0%%)", (long)rows, name);

        // Pages in one total order: "ts", then the primary key, whose
        // columns hold no NULL, or every column when there is none (rows
        // equal in all of them are interchangeable). A page starts at the
        // last page's last "ts" value and skips the rows of that value
        // already read, so ties that straddle a page boundary are neither
        // skipped nor read twice.
        VIZ_String sourceList, targetList, order;
        const Table_Index* primary = nullptr;
        for (uint32_t i = 0; i < source.Indexes().size() && !primary; ++i)
            if (source.Indexes()[i].unique && SameName(source.Indexes()[i].name, "primary_key"))
                primary = &source.Indexes()[i];
        if (tsColumn)
            order = sd.Quote(tsColumn->name.c_str());
        auto orderBy = [&](const Table_Column& c) {
            if (!order.empty())
                order += ", ";
            order += sd.Quote(c.name.c_str());
        };
        for (uint32_t i = 0; i < columns.size(); ++i) {
            Table_Column& c = columns[i];
            if (i) {
                sourceList += ", ";
                targetList += ", ";
            }
            sourceList += sd.Quote(c.name.c_str());
            targetList += td.Quote(c.name.c_str());
            if (!primary && (int)i != ts)
                orderBy(c);
        }
        for (uint32_t k = 0; primary && k < primary->columns.size(); ++k)
            if (primary->columns[k] != ts)
                orderBy(columns[(uint32_t)primary->columns[k]]);

        // "version" keeps the connection's auto-commit; every other table
        // commits per page, so a pass cut short leaves a prefix in "ts"
        // order, or, replaced whole, commits once at its end.
        if (!version) {
            m_target.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
            transaction = true;
        }
        if (replace) {
            stmt clear(m_target);
            NoScan(clear);
            clear.ExecDirect(("delete from " + targetName).c_str());
        } else if (tsColumn && mode != TargetRows::Mode::Single) {
            // The rows of the newest "ts" (or, with none, of a NULL "ts")
            // that no key can find.
            const VIZ_String quoted = td.Quote(tsColumn->name.c_str());
            VIZ_String sql = "delete from " + targetName + " where " + quoted + (lower.empty() ? " is null" : " = ?");
            if (mode == TargetRows::Mode::Keyed) {
                VIZ_String nulls;
                for (uint32_t k = 0; k < key->columns.size(); ++k)
                    nulls += VIZ_String(k ? " or " : "") + td.Quote(columns[(uint32_t)key->columns[k]].name.c_str()) +
                        " is null";
                sql += " and (" + nulls + ")";
            }
            stmt boundary(m_target);
            NoScan(boundary);
            if (!lower.empty())
                bindLower(boundary, td);
            REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
            boundary.ExecDirect(sql.c_str());
        }

        // Into an empty target every row read is new: the source's rows are
        // read once each, and a unique key holds no two equal keys, so no
        // row needs looking for.
        TargetRows::Mode writeMode = mode;
        if (replace) {
            writeMode = TargetRows::Mode::Append;
        } else if (mode == TargetRows::Mode::Keyed && lower.empty()) {
            stmt any(m_target);
            NoScan(any);
            int16_t found = 1;
            SQLLEN foundInd = 0;
            any.BindCol(SQL_C_SSHORT, 1, &found, sizeof found, &foundInd);
            any.ExecDirect(SQLDialectWriter{td}.Exists("select null from " + targetName).c_str());
            if (any.Fetch() && foundInd != SQL_NULL_DATA && found == 0)
                writeMode = TargetRows::Mode::Append;
        }
        TargetRows writer(m_target, source, m_rowBuffer, td, targetName, targetList, writeMode, key);
        const unsigned pageLimit = PageRowsFor(source, m_pageRows);
        auto finish = [&](bool commit) {
            if (transaction) {
                transaction = false;
                m_target.Transact(commit ? SQL_COMMIT : SQL_ROLLBACK);
                m_target.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
            }
        };

        // The "ts" value of the last row read (fractions cleared) and how
        // many rows of that value were read.
        std::vector<uint8_t> last;
        SQLLEN lastLength = 0;
        bool lastNull = false;
        unsigned long tied = 0;
        unsigned long count = 0;
        bool beyondLower = false;
        for (;;) {
            stmt select(m_source);
            NoScan(select);
            VIZ_String condition = window;
            if (!lower.empty())
                bindLower(select, sd);
            if (tsColumn && tied > 0 && !lastNull) {
                // NULL sorts first, so after a NULL "ts" the offset alone
                // goes on.
                const VIZ_String quoted = sd.Quote(tsColumn->name.c_str());
                condition += (condition.empty() ? "" : " and ") + quoted + " >= ?";
                const Table_Column& c = *tsColumn;
                const SQLSMALLINT type = c.paramType ? c.paramType : c.type->dialect[sd.id].creation;
                const bool sized = c.cType == SQL_C_CHAR || c.cType == SQL_C_BINARY;
                select.SetParam(c.cType, type,
                                sized ? (SQLULEN)(c.dataLength - (c.cType == SQL_C_CHAR ? 1 : 0)) : c.type->width, 0,
                                last.data(), sized ? &lastLength : nullptr);
            }
            for (uint32_t i = 0; i < columns.size(); ++i) {
                Table_Column& c = columns[i];
                if (!c.chunked)
                    select.BindCol(c.cType, (SQLUSMALLINT)(i + 1), m_rowBuffer.Data(c), c.dataLength,
                                   m_rowBuffer.Indicator(c));
            }
            const VIZ_String page = SQLDialectWriter{sd}.Page(order, pageLimit, tied);
            VIZ_String sql =
                "select " + sourceList + " from " + sourceName + (condition.empty() ? "" : " where " + condition) + page;
            REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
            select.ExecDirect(sql.c_str());

            unsigned pageRows = 0;
            for (;;) {
                m_rowBuffer.Clear();
                if (!select.Fetch())
                    break;
                m_rowBuffer.ReadPieces(select, source);
                ++pageRows;
                m_rowBuffer.ClearTimestampFractions(source);
                // A text cut by its buffer is never written cut short.
                for (uint32_t i = 0; i < columns.size(); ++i) {
                    Table_Column& c = columns[i];
                    const SQLLEN ind = *m_rowBuffer.Indicator(c);
                    if (!c.chunked && c.cType == SQL_C_CHAR && ind != SQL_NULL_DATA && (ind < 0 || ind >= c.dataLength))
                        throw ODBC_Exception("a value of column %s of table %s does not fit its buffer",
                                             c.name.c_str(), name);
                }
                if (tsColumn) {
                    const bool isNull = m_rowBuffer.IsNull(source, ts);
                    const bool same = tied > 0 && isNull == lastNull &&
                        (isNull || memcmp(m_rowBuffer.Data(*tsColumn), last.data(), last.size()) == 0);
                    if (!same) {
                        lastNull = isNull;
                        last.assign(m_rowBuffer.Data(*tsColumn), m_rowBuffer.Data(*tsColumn) + tsColumn->dataLength);
                        lastLength = *m_rowBuffer.Indicator(*tsColumn);
                    }
                    tied = same ? tied + 1 : 1;
                }
                if (thread && thread->stop_requested()) {
                    // The rows written stay, a replaced table stays whole.
                    if (!replace)
                        writer.Flush();
                    finish(!replace);
                    return;
                }
                // The rows of the target's newest "ts" read again are
                // mostly there already: they go in a batch of their own, so
                // the new rows behind them are found missing in one look.
                if (!beyondLower && !lower.empty() && !m_rowBuffer.IsNull(source, ts) &&
                    memcmp(m_rowBuffer.Data(*tsColumn), lower.data(), lower.size()) != 0) {
                    beyondLower = true;
                    writer.Flush();
                }
                ++count;
                if (count % 100 == 0 && !version)
                    Statusf("Processing %ld rows of table %s (%d%%)", (long)rows, name,
                            rows > 0 ? (int)(count * 100 / (unsigned long)rows) : 0);
                writer.Write();
            }
            // A batch never outlasts its page: what a page commits is
            // written.
            writer.Flush();
            if (!tsColumn)
                tied += pageRows;
            if (pageRows < pageLimit) {
                finish(true);
                if (!version)
                    Statusf("Processing table %s (100%%)", name);
                return;
            }
            if (!replace && transaction) {
                m_target.Transact(SQL_COMMIT);
            }
        }
    } catch (const ODBC_Exception& e) {
        if (transaction) {
            try {
                m_target.Transact(SQL_ROLLBACK);
                m_target.SetAttr(SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
            } catch (const ODBC_Exception& again) {
                REPL_LOG(1, "Rollback of the external DB failed: %s\n", again.what());
            }
        }
        Statusf("Error during data replication: %s", e.what());
        Failed(source.Name(), e.what());
    }
}
