#include "engine/replicator/table_replicator.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "engine/odbc/odbc_log.h"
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

// Column size for a parameter bound to column c. Text goes in bytes: the
// buffer length equals the column size, and the driver sends no more than
// the buffer length, which in characters would cut UTF-8 text.
SQLULEN ParamSize(const Table_Column& c)
{
    return c.type->cType == SQL_C_CHAR ? (SQLULEN)(c.dataLength - 1) : (SQLULEN)c.type->width;
}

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
            bool alter = TypeClass(t->sqlType) != TypeClass(reported);
            if (!alter && (t->sqlType == SQL_CHAR || t->sqlType == SQL_VARCHAR) && t->size != s.size)
                alter = true;
            if (alter) {
                REPL_LOG(5, "DataReplicatorThread::ReplicateStructure altering field %s:%s\n",
                         source.Name().c_str(), s.name.c_str());
                target.AlterColumn(s);
                t->sqlType = s.sqlType;
                t->type = s.type;
                t->size = s.size;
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

void TableReplicator::ReplicateData(Table& source, Table& target, VIZ_Thread* thread)
{
    REPL_LOG(5, "TableReplicator::ReplicateData table %s\n", source.Name().c_str());
    const bool version = IsVersion(source);
    const char* name = source.Name().c_str();
    if (!version)
        Statusf("Processing table %s", name);
    if (!m_source.IsConnected() || !m_target.IsConnected())
        return;
    try {
        const SQLDialect& sd = DialectOf(source);
        const SQLDialect& td = DialectOf(target);
        const VIZ_String sourceName = sd.Quote(name);
        const VIZ_String targetName = td.Quote(target.Name().c_str());
        VIZ_Value_Vector<Table_Column>& columns = source.Columns();
        m_rowBuffer.Allocate(source);

        // The window: rows younger than the target's newest. Its lower bound
        // is kept apart from the row buffer, which every fetch overwrites.
        VIZ_String window;
        std::vector<uint8_t> lower;
        const int ts = source.TimestampColumn();
        Table_Column* tsColumn = ts >= 0 ? &columns[(uint32_t)ts] : nullptr;
        if (tsColumn) {
            Table_Column& c = *tsColumn;
            const VIZ_String tsName = td.Quote(c.name.c_str());
            stmt max(m_target);
            NoScan(max);
            max.BindCol(c.type->cType, 1, m_rowBuffer.Data(c), c.dataLength, m_rowBuffer.Indicator(c));
            VIZ_String sql = "select max(" + tsName + ") from " + targetName + ";";
            max.ExecDirect(sql.c_str());
            m_rowBuffer.Clear();
            if (max.Fetch()) {
                m_rowBuffer.ClearTimestampFractions(source);
                if (!m_rowBuffer.IsNull(source, ts))
                    lower.assign(m_rowBuffer.Data(c), m_rowBuffer.Data(c) + c.dataLength);
            }
            if (!lower.empty()) {
                // One second before now: "now() - 1" would subtract from the
                // number 20261214190000 and name no time at a whole minute.
                const VIZ_String quoted = sd.Quote(c.name.c_str());
                window = quoted + " > ? and " + quoted + " < now() - interval 1 second";
            }
        }
        auto bindWindow = [&](stmt& s) {
            if (!lower.empty())
                s.SetParam(tsColumn->type->cType, tsColumn->type->dialect[td.id].creation, ParamSize(*tsColumn), 0,
                           lower.data(), nullptr);
        };

        SQLLEN rows = 0;
        {
            stmt total(m_source);
            NoScan(total);
            bindWindow(total);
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

        const Table_Index* key = nullptr;
        for (uint32_t i = 0; i < source.Indexes().size() && !key; ++i)
            if (source.Indexes()[i].unique)
                key = &source.Indexes()[i];
        const bool indexed = source.Indexes().size() > 0;

        // The "ts" value of the last row read (fractions cleared) and how
        // many rows of that value were read; without "ts", every row read.
        std::vector<uint8_t> last;
        bool lastNull = false;
        unsigned long tied = 0;
        unsigned long count = 0;
        for (;;) {
            stmt select(m_source);
            NoScan(select);
            bindWindow(select);
            VIZ_String condition = window;
            if (tsColumn && tied > 0 && !lastNull) {
                // NULL sorts first, so after a NULL "ts" the offset alone
                // goes on.
                const VIZ_String quoted = sd.Quote(tsColumn->name.c_str());
                condition += (condition.empty() ? "" : " and ") + quoted + " >= ?";
                select.SetParam(tsColumn->type->cType, tsColumn->type->dialect[sd.id].creation,
                                ParamSize(*tsColumn), 0, last.data(), nullptr);
            }
            for (uint32_t i = 0; i < columns.size(); ++i) {
                Table_Column& c = columns[i];
                select.BindCol(c.type->cType, (SQLUSMALLINT)(i + 1), m_rowBuffer.Data(c), c.dataLength,
                               m_rowBuffer.Indicator(c));
            }
            VIZ_String page;
            if (sd.id == 0)
                page.format(" order by %s offset %lu rows fetch next %u rows only", order.c_str(), tied,
                            m_pageRows);
            else
                page.format(" order by %s limit %u offset %lu", order.c_str(), m_pageRows, tied);
            VIZ_String sql =
                "select " + sourceList + " from " + sourceName + (condition.empty() ? "" : " where " + condition) + page;
            REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
            select.ExecDirect(sql.c_str());

            unsigned pageRows = 0;
            for (;;) {
                m_rowBuffer.Clear();
                if (!select.Fetch())
                    break;
                ++pageRows;
                m_rowBuffer.ClearTimestampFractions(source);
                // A stop waits for the end of a run of equal "ts": the next
                // pass starts after the target's newest "ts" and would miss
                // the rest of the run.
                bool same = false;
                if (tsColumn) {
                    const bool isNull = m_rowBuffer.IsNull(source, ts);
                    same = tied > 0 && isNull == lastNull &&
                        (isNull || memcmp(m_rowBuffer.Data(*tsColumn), last.data(), last.size()) == 0);
                    if (!same) {
                        lastNull = isNull;
                        last.assign(m_rowBuffer.Data(*tsColumn),
                                    m_rowBuffer.Data(*tsColumn) + tsColumn->dataLength);
                    }
                }
                if (thread && thread->stop_requested() && !same)
                    return;
                tied = tsColumn && !same ? 1 : tied + 1;
                ++count;
                if (count % 100 == 0 && !version)
                    Statusf("Processing %ld rows of table %s (%d%%)", (long)rows, name,
                            rows > 0 ? (int)(count * 100 / (unsigned long)rows) : 0);
                CopyRow(source, td, targetName, targetList, key, indexed);
            }
            if (pageRows < m_pageRows) {
                if (!version)
                    Statusf("Processing table %s (100%%)", name);
                return;
            }
        }
    } catch (const ODBC_Exception& e) {
        Statusf("Error during data replication: %s", e.what());
    }
}

// One row from the row buffer into the target: an insert when the target
// lacks it, else an update, found through the source's first unique index.
void TableReplicator::CopyRow(Table& source, const SQLDialect& td, const VIZ_String& targetName,
                              const VIZ_String& targetList, const Table_Index* key, bool indexed)
{
    VIZ_Value_Vector<Table_Column>& columns = source.Columns();
    // A text cut by its buffer is never written cut short.
    for (uint32_t i = 0; i < columns.size(); ++i) {
        Table_Column& c = columns[i];
        const SQLLEN ind = *m_rowBuffer.Indicator(c);
        if (c.type->cType == SQL_C_CHAR && ind != SQL_NULL_DATA && (ind < 0 || ind >= c.dataLength))
            throw ODBC_Exception("a value of column %s of table %s does not fit its buffer", c.name.c_str(),
                                 source.Name().c_str());
    }

    bool exists = false;
    VIZ_String keyCondition;
    if (key) {
        bool nullKey = false;
        for (uint32_t k = 0; k < key->columns.size(); ++k) {
            if (m_rowBuffer.IsNull(source, key->columns[k]))
                nullKey = true;
            if (k)
                keyCondition += " AND ";
            keyCondition += td.Quote(columns[(uint32_t)key->columns[k]].name.c_str()) + " = ?";
        }
        // A NULL key equals no other row: the row is new.
        if (!nullKey) {
            stmt q(m_target);
            NoScan(q);
            for (uint32_t k = 0; k < key->columns.size(); ++k) {
                Table_Column& c = columns[(uint32_t)key->columns[k]];
                q.SetParam(c.type->cType, c.type->dialect[td.id].creation, ParamSize(c), 0, m_rowBuffer.Data(c),
                           nullptr);
            }
            int16_t found = 0;
            SQLLEN foundInd = 0;
            q.BindCol(SQL_C_SSHORT, 1, &found, sizeof found, &foundInd);
            VIZ_String inner = "select null from " + targetName + " where " + keyCondition;
            VIZ_String exist = td.id == 0 ? "select case when exists (" + inner + " ) then 1 else 0 end"
                                          : "select exists (" + inner + " )";
            REPL_LOG(5, "TableReplicator::ReplicateData %s\n", exist.c_str());
            q.ExecDirect(exist.c_str());
            exists = q.Fetch() && found != 0;
        }
    } else if (!indexed) {
        stmt q(m_target);
        NoScan(q);
        int16_t found = 0;
        SQLLEN foundInd = 0;
        q.BindCol(SQL_C_SSHORT, 1, &found, sizeof found, &foundInd);
        VIZ_String inner = "select null from " + targetName;
        VIZ_String exist = td.id == 0 ? "select case when exists (" + inner + ") then 1 else 0 end"
                                      : "select exists (" + inner + ")";
        REPL_LOG(5, "TableReplicator::ReplicateData %s\n", exist.c_str());
        q.ExecDirect(exist.c_str());
        exists = q.Fetch() && found != 0;
    }

    stmt w(m_target);
    NoScan(w);
    auto bindValue = [&](Table_Column& c) {
        w.SetParam(c.type->cType, c.type->dialect[td.id].creation, ParamSize(c), 0, m_rowBuffer.Data(c), nullptr);
    };
    VIZ_String write;
    if (!exists) {
        VIZ_String values;
        for (uint32_t i = 0; i < columns.size(); ++i) {
            if (i)
                values += ", ";
            if (m_rowBuffer.IsNull(source, (int)i)) {
                values += "NULL";
            } else {
                values += "?";
                bindValue(columns[i]);
            }
        }
        write = "insert into " + targetName + " ( " + targetList + " ) values ( " + values + " )";
    } else {
        VIZ_String set;
        for (uint32_t i = 0; i < columns.size(); ++i) {
            if (i)
                set += ", ";
            set += td.Quote(columns[i].name.c_str());
            if (m_rowBuffer.IsNull(source, (int)i)) {
                set += " = NULL";
            } else {
                set += " = ?";
                bindValue(columns[i]);
            }
        }
        write = "update " + targetName + " set " + set;
        if (indexed) {
            write += " where " + keyCondition;
            for (uint32_t k = 0; k < key->columns.size(); ++k)
                bindValue(columns[(uint32_t)key->columns[k]]);
        }
    }
    REPL_LOG(5, "TableReplicator::ReplicateData %s\n", write.c_str());
    w.ExecDirect(write.c_str());
}
