#include "engine/replicator/target_rows.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/odbc/odbc_log.h"

namespace {

// Patterns of NULL values seen in one table; beyond this many, the cache
// starts afresh rather than hold a statement per pattern.
constexpr size_t kMaxPatterns = 64;
// The bounds of a batch: rows, parameters of one statement (SQL Server
// takes at most 2100) and bytes held. MariaDB estimates a list of 200 keys
// or more from index statistics, which right after a bulk load may not
// exist yet and make it scan the whole table; so at most kBatchRows keys
// are listed in one look-up. Appended rows are never looked up, so their
// batches are bounded by the parameters of one statement and the bytes
// only, and a first pass costs few round trips; keyed rows into MySQL go
// in batches as large, which one range look-up clears at once when their
// keys are integers that the target holds none between (new rows of a
// growing key), and which are otherwise looked up kBatchRows at a time.
constexpr size_t kBatchRows = 128;
constexpr size_t kAppendRows = 4000;
constexpr size_t kMaxParamsMssql = 2000;
constexpr size_t kMaxParams = 30000;
constexpr size_t kBatchBytes = 4 << 20;
// The bytes of the batches queued for the writing thread and in flight
// before the reader waits: several pages of narrow rows, so that reading
// the next page never waits for the last one to be written.
constexpr size_t kQueueBytes = 16 << 20;

// Whether a column's slot holds exactly one value of its C type, as arrays
// of parameters step through them.
bool SlotIsOneValue(const Table_Column& c)
{
    switch (c.cType) {
    case SQL_C_CHAR:
    case SQL_C_BINARY: return true;
    case SQL_C_TINYINT:
    case SQL_C_STINYINT:
    case SQL_C_UTINYINT:
    case SQL_C_BIT: return c.dataLength == 1;
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
    case SQL_C_USHORT: return c.dataLength == 2;
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_ULONG:
    case SQL_C_FLOAT: return c.dataLength == 4;
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT:
    case SQL_C_DOUBLE: return c.dataLength == 8;
    case SQL_C_DATE:
    case SQL_C_TYPE_DATE: return c.dataLength == sizeof(DATE_STRUCT);
    case SQL_C_TIME:
    case SQL_C_TYPE_TIME: return c.dataLength == sizeof(TIME_STRUCT);
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: return c.dataLength == sizeof(TIMESTAMP_STRUCT);
    default: return false;
    }
}

// The SQL type a value of column c is bound as.
SQLSMALLINT ParamType(const Table_Column& c, const SQLDialect& dialect)
{
    return c.paramType ? c.paramType : c.type->dialect[dialect.id].creation;
}

// The column size a value of column c (not a long one) is bound with: text
// and bytes as large as the slot, in bytes, so UTF-8 text is never cut;
// other types as the column's type is wide.
SQLULEN SlotSize(const Table_Column& c)
{
    return c.cType == SQL_C_CHAR  ? (SQLULEN)(c.dataLength - 1)
        : c.cType == SQL_C_BINARY ? (SQLULEN)c.dataLength
                                  : (SQLULEN)c.type->width;
}

} // namespace

TargetRows::TargetRows(dbc& target, Table& source, RowBuffer& rows, const SQLDialect& dialect,
                       const VIZ_String& targetName, const VIZ_String& columnList, Mode mode, const Table_Index* key)
    : m_target(target), m_source(source), m_rows(rows), m_dialect(dialect), m_targetName(targetName),
      m_columnList(columnList), m_mode(mode), m_key(key)
{
    if (m_mode == Mode::Keyed) {
        m_keyCondition = "(";
        for (uint32_t k = 0; k < m_key->columns.size(); ++k) {
            if (k)
                m_keyCondition += " AND ";
            m_keyCondition += m_dialect.Quote(m_source.Columns()[(uint32_t)m_key->columns[k]].name.c_str()) + " = ?";
        }
        m_keyCondition += ")";
    }
    m_arrays = m_dialect.id == 1 && m_mode != Mode::Single;
    for (uint32_t i = 0; i < m_source.Columns().size(); ++i) {
        m_hasLongs = m_hasLongs || m_source.Columns()[i].chunked;
        m_arrays = m_arrays && (m_source.Columns()[i].chunked || SlotIsOneValue(m_source.Columns()[i]));
    }
    if (m_mode != Mode::Single) {
        const size_t params = m_dialect.id == 0 ? kMaxParamsMssql : kMaxParams;
        const size_t columns = std::max<size_t>(m_source.Columns().size(), 1);
        const size_t rows = m_mode == Mode::Append || (m_mode == Mode::Keyed && m_dialect.id == 1) ? kAppendRows
                                                                                                   : kBatchRows;
        m_batchRows = std::max<size_t>(1, std::min(rows, params / columns));
    }
    // A key of one integer column compares as a number: a range of keys
    // holds every key between its least and its greatest.
    if (m_mode == Mode::Keyed && m_key->columns.size() == 1) {
        const Table_Column& c = m_source.Columns()[(uint32_t)m_key->columns[0]];
        m_rangeKey = (c.cType == SQL_C_SBIGINT || c.cType == SQL_C_UBIGINT) && c.dataLength == sizeof(int64_t);
    }
}

void BindSlot(stmt& s, const Table_Column& c, const SQLDialect& dialect, void* value, SQLLEN* length)
{
    // Text and bytes go with their length.
    const bool sized = c.cType == SQL_C_CHAR || c.cType == SQL_C_BINARY;
    s.SetParam(c.cType, ParamType(c, dialect), SlotSize(c), 0, value, sized ? length : nullptr);
}

void TargetRows::Bind(stmt& s, const Table_Column& c, int position, Held& row)
{
    SQLLEN* indicator = reinterpret_cast<SQLLEN*>(row.block.data() + c.indicatorOffset);
    if (c.chunked) {
        std::string& value = row.longs[(size_t)position];
        s.SetParam(c.cType, ParamType(c, m_dialect), std::max<SQLULEN>(value.size(), 1), 0, value.data(), indicator);
        return;
    }
    BindSlot(s, c, m_dialect, row.block.data() + c.dataOffset, indicator);
}

bool TargetRows::KeyHasNull(const Held& row) const
{
    for (uint32_t k = 0; k < m_key->columns.size(); ++k)
        if (row.pattern[(size_t)m_key->columns[k]] == '1')
            return true;
    return false;
}

bool TargetRows::AnyExists(std::vector<Held>& rows, size_t first, size_t last)
{
    if (m_mode == Mode::Append)
        return false;
    std::vector<size_t> asked;
    for (size_t r = first; r < last; ++r)
        if (m_mode == Mode::Single || !KeyHasNull(rows[r]))
            asked.push_back(r);
    if (asked.empty())
        return false;
    // Too many to list in one look-up: one range may clear them all, else
    // the caller looks them up in parts (which a range would seldom clear
    // when the whole did not).
    if (asked.size() > kBatchRows)
        return !m_rangeKey || AnyInRange(rows, asked);
    const std::string shape = m_mode == Mode::Single ? std::string("all") : std::to_string(asked.size());
    auto hit = m_counts.find(shape);
    if (hit == m_counts.end()) {
        if (m_counts.size() >= kMaxPatterns)
            m_counts.clear();
        VIZ_String sql = "select count(*) from " + m_targetName;
        if (m_mode == Mode::Keyed && m_key->columns.size() == 1) {
            // A list the optimizer reads as one range of point lookups.
            sql += " where " + m_dialect.Quote(m_source.Columns()[(uint32_t)m_key->columns[0]].name.c_str()) + " in (";
            for (size_t r = 0; r < asked.size(); ++r)
                sql += r ? ", ?" : "?";
            sql += ")";
        } else if (m_mode == Mode::Keyed) {
            sql += " where ";
            for (size_t r = 0; r < asked.size(); ++r)
                sql += (r ? " or " : "") + m_keyCondition;
        }
        REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
        std::unique_ptr<QuotedStmt> q(new QuotedStmt(m_target));
        q->Prepare(sql.c_str());
        q->BindCol(SQL_C_SBIGINT, 1, &m_found, sizeof m_found, &m_foundInd);
        hit = m_counts.emplace(shape, std::move(q)).first;
    }
    stmt& q = *hit->second;
    if (m_mode == Mode::Keyed) {
        q.Free(SQL_RESET_PARAMS);
        for (size_t r : asked)
            for (uint32_t k = 0; k < m_key->columns.size(); ++k) {
                const int position = m_key->columns[k];
                Bind(q, m_source.Columns()[(uint32_t)position], position, rows[r]);
            }
    }
    m_found = 0;
    q.Execute();
    const bool found = q.Fetch() && m_foundInd != SQL_NULL_DATA && m_found != 0;
    q.Free(SQL_CLOSE);
    return found;
}

bool TargetRows::AnyInRange(std::vector<Held>& rows, const std::vector<size_t>& asked)
{
    const int position = m_key->columns[0];
    const Table_Column& c = m_source.Columns()[(uint32_t)position];
    auto key = [&](size_t r) {
        uint64_t value = 0;
        memcpy(&value, rows[r].block.data() + c.dataOffset, sizeof value);
        return value;
    };
    // Unsigned order for an unsigned column, else signed.
    const uint64_t flip = c.cType == SQL_C_SBIGINT ? uint64_t(1) << 63 : 0;
    size_t least = asked[0], greatest = asked[0];
    for (size_t r : asked) {
        if ((key(r) ^ flip) < (key(least) ^ flip))
            least = r;
        if ((key(r) ^ flip) > (key(greatest) ^ flip))
            greatest = r;
    }
    if (!m_rangeLookUp) {
        const VIZ_String name = m_dialect.Quote(c.name.c_str());
        const VIZ_String sql = SQLDialectWriter{m_dialect}.Exists("select null from " + m_targetName + " where " +
                                                                  name + " >= ? and " + name + " <= ?");
        REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
        m_rangeLookUp = std::make_unique<QuotedStmt>(m_target);
        m_rangeLookUp->Prepare(sql.c_str());
        m_rangeLookUp->BindCol(SQL_C_SBIGINT, 1, &m_found, sizeof m_found, &m_foundInd);
    }
    stmt& q = *m_rangeLookUp;
    q.Free(SQL_RESET_PARAMS);
    Bind(q, c, position, rows[least]);
    Bind(q, c, position, rows[greatest]);
    m_found = 0;
    q.Execute();
    const bool found = q.Fetch() && m_foundInd != SQL_NULL_DATA && m_found != 0;
    q.Free(SQL_CLOSE);
    return found;
}

stmt& TargetRows::Prepared(std::map<std::string, std::unique_ptr<QuotedStmt>>& cache, const std::string& pattern,
                           const VIZ_String& sql)
{
    auto hit = cache.find(pattern);
    if (hit != cache.end())
        return *hit->second;
    if (cache.size() >= kMaxPatterns)
        cache.clear();
    REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
    std::unique_ptr<QuotedStmt> s(new QuotedStmt(m_target));
    s->Prepare(sql.c_str());
    return *cache.emplace(pattern, std::move(s)).first->second;
}

void TargetRows::Write()
{
    VIZ_Value_Vector<Table_Column>& columns = m_source.Columns();
    Held row;
    row.block.assign(m_rows.Bytes(), m_rows.Bytes() + m_rows.Length());
    if (m_hasLongs)
        row.longs.resize(columns.size());
    row.pattern.assign(columns.size(), '0');
    size_t bytes = row.block.size();
    for (uint32_t i = 0; i < columns.size(); ++i) {
        if (m_rows.IsNull(m_source, (int)i))
            row.pattern[i] = '1';
        if (columns[i].chunked) {
            row.longs[i] = m_rows.Long((int)i);
            bytes += row.longs[i].size();
        }
    }
    m_held.push_back(std::move(row));
    m_heldBytes += bytes;
    if (m_held.size() < m_batchRows && m_heldBytes < kBatchBytes)
        return;
    if (m_mode == Mode::Single)
        Flush();
    else
        Send(false);
}

void TargetRows::EndPage(bool commit)
{
    if (m_mode != Mode::Single) {
        Send(commit);
        return;
    }
    Flush();
    if (commit)
        m_target.Transact(SQL_COMMIT);
}

void TargetRows::Send(bool commit)
{
    Batch batch;
    batch.rows.swap(m_held);
    batch.bytes = m_heldBytes;
    batch.commit = commit;
    m_heldBytes = 0;
    Push(std::move(batch));
}

void TargetRows::Queue(std::function<void()> task)
{
    // Rows held so far go first: the task comes after them.
    if (!m_held.empty())
        Send(false);
    Batch batch;
    batch.task = std::move(task);
    Push(std::move(batch));
}

void TargetRows::Push(Batch batch)
{
    std::unique_lock<std::mutex> lock(m_queueLock);
    m_queueChanged.wait(lock, [this] { return m_failure || m_queueBytes < kQueueBytes; });
    lock.unlock();
    RaiseFailure();
    lock.lock();
    m_queueBytes += batch.bytes;
    m_queue.push_back(std::move(batch));
    if (!m_writer.joinable())
        m_writer = std::thread([this] { WriteQueue(); });
    m_queueChanged.notify_all();
}

void TargetRows::WriteQueue()
{
    std::unique_lock<std::mutex> lock(m_queueLock);
    for (;;) {
        m_queueChanged.wait(lock, [this] { return m_closing || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        Batch batch = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = true;
        const bool dropped = m_failed;
        lock.unlock();
        std::exception_ptr failure;
        try {
            if (!dropped && batch.task)
                batch.task();
            if (!dropped && !batch.rows.empty())
                WriteRange(batch.rows, 0, batch.rows.size());
            if (!dropped && batch.commit)
                m_target.Transact(SQL_COMMIT);
        } catch (...) {
            failure = std::current_exception();
        }
        batch.rows.clear();
        batch.task = nullptr;
        lock.lock();
        m_writing = false;
        m_queueBytes -= batch.bytes;
        if (failure) {
            // Nothing queued after a failure is written or committed.
            m_failed = true;
            m_failure = failure;
            for (const Batch& rest : m_queue)
                m_queueBytes -= rest.bytes;
            m_queue.clear();
        }
        m_queueChanged.notify_all();
    }
}

void TargetRows::RaiseFailure()
{
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        failure = std::exchange(m_failure, nullptr);
    }
    if (failure)
        std::rethrow_exception(failure);
}

void TargetRows::Wait()
{
    if (!m_writer.joinable())
        return;
    {
        std::unique_lock<std::mutex> lock(m_queueLock);
        m_queueChanged.wait(lock, [this] { return m_queue.empty() && !m_writing; });
    }
    RaiseFailure();
}

TargetRows::~TargetRows()
{
    if (!m_writer.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_closing = true;
        m_queue.clear();
        m_queueChanged.notify_all();
    }
    m_writer.join();
}

void TargetRows::Flush()
{
    try {
        Wait();
        WriteRange(m_held, 0, m_held.size());
    } catch (...) {
        m_held.clear();
        m_heldBytes = 0;
        throw;
    }
    m_held.clear();
    m_heldBytes = 0;
}

void TargetRows::WriteRange(std::vector<Held>& rows, size_t first, size_t last)
{
    if (first == last)
        return;
    if (!AnyExists(rows, first, last)) {
        Insert(rows, first, last);
        return;
    }
    if (last - first == 1) {
        Update(rows[first]);
        return;
    }
    if (last - first > kBatchRows) {
        for (size_t part = first; part < last; part += kBatchRows)
            WriteRange(rows, part, std::min(last, part + kBatchRows));
        return;
    }
    const size_t middle = first + (last - first) / 2;
    WriteRange(rows, first, middle);
    WriteRange(rows, middle, last);
}

void TargetRows::Insert(std::vector<Held>& rows, size_t first, size_t last)
{
    if (m_arrays && last - first > 1 && ArraysFit(rows, first, last)) {
        InsertArrays(rows, first, last);
        return;
    }
    VIZ_Value_Vector<Table_Column>& columns = m_source.Columns();
    std::string shape;
    for (size_t r = first; r < last; ++r)
        shape += rows[r].pattern;
    stmt* w;
    auto hit = m_inserts.find(shape);
    if (hit != m_inserts.end()) {
        w = hit->second.get();
    } else {
        VIZ_String values;
        for (size_t r = first; r < last; ++r) {
            values += r > first ? ", ( " : "( ";
            for (uint32_t i = 0; i < columns.size(); ++i) {
                if (i)
                    values += ", ";
                values += rows[r].pattern[i] == '1' ? "NULL" : "?";
            }
            values += " )";
        }
        w = &Prepared(m_inserts, shape, "insert into " + m_targetName + " ( " + m_columnList + " ) values " + values);
    }
    w->Free(SQL_RESET_PARAMS);
    for (size_t r = first; r < last; ++r)
        for (uint32_t i = 0; i < columns.size(); ++i)
            if (rows[r].pattern[i] == '0')
                Bind(*w, columns[i], (int)i, rows[r]);
    w->Execute();
}

size_t TargetRows::LongStride(const std::vector<Held>& rows, size_t first, size_t last, uint32_t column)
{
    size_t longest = 1;
    for (size_t r = first; r < last; ++r)
        longest = std::max(longest, rows[r].longs[column].size());
    return longest;
}

bool TargetRows::ArraysFit(const std::vector<Held>& rows, size_t first, size_t last)
{
    // A long value goes in a slot as wide as the batch's longest: one long
    // value among short ones would make every slot that wide.
    const VIZ_Value_Vector<Table_Column>& columns = m_source.Columns();
    for (uint32_t i = 0; i < columns.size(); ++i)
        if (columns[i].chunked && LongStride(rows, first, last, i) * (last - first) > kBatchBytes)
            return false;
    return true;
}

void TargetRows::InsertArrays(std::vector<Held>& rows, size_t first, size_t last)
{
    VIZ_Value_Vector<Table_Column>& columns = m_source.Columns();
    if (!m_arrayInsert) {
        VIZ_String values;
        for (uint32_t i = 0; i < columns.size(); ++i)
            values += i ? ", ?" : "?";
        const VIZ_String sql = "insert into " + m_targetName + " ( " + m_columnList + " ) values ( " + values + " )";
        REPL_LOG(5, "TableReplicator::ReplicateData %s\n", sql.c_str());
        m_arrayInsert = std::make_unique<QuotedStmt>(m_target);
        m_arrayInsert->Prepare(sql.c_str());
        m_columnArrays.resize(columns.size());
    }
    stmt& w = *m_arrayInsert;
    w.Free(SQL_RESET_PARAMS);
    const size_t count = last - first;
    for (uint32_t i = 0; i < columns.size(); ++i) {
        const Table_Column& c = columns[i];
        const size_t stride = c.chunked ? LongStride(rows, first, last, i) : (size_t)c.dataLength;
        ColumnArray& a = m_columnArrays[i];
        a.values.resize(count * stride);
        a.lengths.resize(count);
        for (size_t r = 0; r < count; ++r) {
            const Held& row = rows[first + r];
            memcpy(&a.lengths[r], row.block.data() + c.indicatorOffset, sizeof(SQLLEN));
            if (!c.chunked)
                memcpy(a.values.data() + r * stride, row.block.data() + c.dataOffset, stride);
            else if (!row.longs[i].empty())
                memcpy(a.values.data() + r * stride, row.longs[i].data(), row.longs[i].size());
        }
        w.SetParamArray(c.cType, ParamType(c, m_dialect), c.chunked ? stride : SlotSize(c), a.values.data(),
                        (SQLLEN)stride, a.lengths.data());
    }
    w.SetParamSetSize(count);
    w.Execute();
}

void TargetRows::Update(Held& row)
{
    VIZ_Value_Vector<Table_Column>& columns = m_source.Columns();
    const std::string& pattern = row.pattern;
    stmt* w;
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
    w->Free(SQL_RESET_PARAMS);
    for (uint32_t i = 0; i < columns.size(); ++i)
        if (pattern[i] == '0')
            Bind(*w, columns[i], (int)i, row);
    if (m_mode == Mode::Keyed)
        for (uint32_t k = 0; k < m_key->columns.size(); ++k) {
            const int position = m_key->columns[k];
            Bind(*w, columns[(uint32_t)position], position, row);
        }
    w->Execute();
}
