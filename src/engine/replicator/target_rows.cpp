#include "engine/replicator/target_rows.h"

#include <algorithm>

#include "engine/odbc/odbc_log.h"

#define ROWS_LOG(level, ...) VIZ_Debug_Print(replicator_group(), level, __VA_ARGS__)

namespace {

// Patterns of NULL values seen in one table; beyond this many, the cache
// starts afresh rather than hold a statement per pattern.
constexpr size_t kMaxPatterns = 64;

} // namespace

TargetRows::TargetRows(dbc& target, Table& source, RowBuffer& rows, const SQLDialect& dialect,
                       const VIZ_String& targetName, const VIZ_String& columnList, Mode mode, const Table_Index* key)
    : m_target(target), m_source(source), m_rows(rows), m_dialect(dialect), m_targetName(targetName),
      m_columnList(columnList), m_mode(mode), m_key(key)
{
    if (m_mode == Mode::Keyed) {
        for (uint32_t k = 0; k < m_key->columns.size(); ++k) {
            if (k)
                m_keyCondition += " AND ";
            m_keyCondition += m_dialect.Quote(m_source.Columns()[(uint32_t)m_key->columns[k]].name.c_str()) + " = ?";
        }
    }
}

void TargetRows::Bind(stmt& s, const Table_Column& c, int position, RowBuffer& rows, const SQLDialect& dialect)
{
    const SQLSMALLINT sqlType = c.paramType ? c.paramType : c.type->dialect[dialect.id].creation;
    SQLLEN* indicator = rows.Indicator(c);
    if (c.chunked) {
        std::string& value = rows.Long(position);
        s.SetParam(c.cType, sqlType, std::max<SQLULEN>(value.size(), 1), 0, value.data(), indicator);
        return;
    }
    // Text and bytes go with their length; the buffer length equals the
    // column size, in bytes, so UTF-8 text is never cut.
    SQLULEN size = (SQLULEN)c.dataLength;
    if (c.cType == SQL_C_CHAR)
        size = (SQLULEN)(c.dataLength - 1);
    else if (c.cType != SQL_C_BINARY)
        size = (SQLULEN)c.type->width;
    s.SetParam(c.cType, sqlType, size, 0, rows.Data(c), c.cType == SQL_C_CHAR || c.cType == SQL_C_BINARY ? indicator : nullptr);
}

bool TargetRows::KeyHasNull() const
{
    for (uint32_t k = 0; k < m_key->columns.size(); ++k)
        if (m_rows.IsNull(m_source, m_key->columns[k]))
            return true;
    return false;
}

bool TargetRows::Exists()
{
    if (m_mode == Mode::Append || (m_mode == Mode::Keyed && KeyHasNull()))
        return false;
    if (!m_exists) {
        VIZ_String inner = "select null from " + m_targetName;
        if (m_mode == Mode::Keyed)
            inner += " where " + m_keyCondition;
        const VIZ_String sql = SQLDialectWriter{m_dialect}.Exists(m_mode == Mode::Keyed ? inner + " " : inner);
        ROWS_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
        m_exists.reset(new stmt(m_target));
        m_exists->SetStmtOption(SQL_NOSCAN, SQL_NOSCAN_ON);
        m_exists->Prepare(sql.c_str());
        m_exists->BindCol(SQL_C_SSHORT, 1, &m_found, sizeof m_found, &m_foundInd);
    }
    stmt& q = *m_exists;
    if (m_mode == Mode::Keyed) {
        q.Free(SQL_RESET_PARAMS);
        for (uint32_t k = 0; k < m_key->columns.size(); ++k) {
            const int position = m_key->columns[k];
            Bind(q, m_source.Columns()[(uint32_t)position], position, m_rows, m_dialect);
        }
    }
    m_found = 0;
    q.Execute();
    const bool found = q.Fetch() && m_foundInd != SQL_NULL_DATA && m_found != 0;
    q.Free(SQL_CLOSE);
    return found;
}

stmt& TargetRows::Prepared(std::map<std::string, std::unique_ptr<stmt>>& cache, const std::string& pattern,
                           const VIZ_String& sql)
{
    auto hit = cache.find(pattern);
    if (hit != cache.end())
        return *hit->second;
    if (cache.size() >= kMaxPatterns)
        cache.clear();
    ROWS_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
    std::unique_ptr<stmt> s(new stmt(m_target));
    s->SetStmtOption(SQL_NOSCAN, SQL_NOSCAN_ON);
    s->Prepare(sql.c_str());
    return *cache.emplace(pattern, std::move(s)).first->second;
}

void TargetRows::Write()
{
    VIZ_Value_Vector<Table_Column>& columns = m_source.Columns();
    std::string pattern(columns.size(), '0');
    for (uint32_t i = 0; i < columns.size(); ++i)
        if (m_rows.IsNull(m_source, (int)i))
            pattern[i] = '1';

    const bool exists = Exists();
    stmt* w;
    if (!exists) {
        auto hit = m_inserts.find(pattern);
        if (hit != m_inserts.end()) {
            w = hit->second.get();
        } else {
            VIZ_String values;
            for (uint32_t i = 0; i < columns.size(); ++i) {
                if (i)
                    values += ", ";
                values += pattern[i] == '1' ? "NULL" : "?";
            }
            w = &Prepared(m_inserts, pattern,
                          "insert into " + m_targetName + " ( " + m_columnList + " ) values ( " + values + " )");
        }
    } else {
        auto hit = m_updates.find(pattern);
        if (hit != m_updates.end()) {
            w = hit->second.get();
        } else {
            VIZ_String set;
            for (uint32_t i = 0; i < columns.size(); ++i) {
                if (i)
                    set += ", ";
                set += m_dialect.Quote(columns[i].name.c_str());
                set += pattern[i] == '1' ? " = NULL" : " = ?";
            }
            VIZ_String sql = "update " + m_targetName + " set " + set;
            if (m_mode == Mode::Keyed)
                sql += " where " + m_keyCondition;
            w = &Prepared(m_updates, pattern, sql);
        }
    }
    w->Free(SQL_RESET_PARAMS);
    for (uint32_t i = 0; i < columns.size(); ++i)
        if (pattern[i] == '0')
            Bind(*w, columns[i], (int)i, m_rows, m_dialect);
    if (exists && m_mode == Mode::Keyed)
        for (uint32_t k = 0; k < m_key->columns.size(); ++k) {
            const int position = m_key->columns[k];
            Bind(*w, columns[(uint32_t)position], position, m_rows, m_dialect);
        }
    w->Execute();
}
