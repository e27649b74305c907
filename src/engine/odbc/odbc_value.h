// Typed values bound to ODBC statements. A value owns the buffer that ODBC
// reads a parameter from or writes a result column into, and its
// length/indicator word (SQLLEN). Its type-map entry gives the SQL type, the
// C type and the element width used for binding.
//
// Ownership: whoever created the value (the caller, or the statement for the
// values it builds itself). A value must outlive every execution and fetch
// of the statement it is bound to. One thread at a time.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>

#include "engine/odbc/sql_dialect.h"
#include "viz/viz_string.h"

namespace ODBCWrapper {

class Value {
public:
    virtual ~Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    // Elements a parameter occupies.
    virtual int32_t GetLength() { return m_count; }
    // Elements the buffer takes as a result column.
    virtual int32_t GetBufferLength() { return m_count; }
    virtual VIZ_String ToString() = 0;

    const SQLTypeInfo& Type() const { return *m_type; }
    void* Buffer() const { return m_data; }
    SQLLEN* Indicator() { return &m_ind; }

protected:
    Value(SQLSMALLINT sqlType, void* data);

    int32_t m_count = 1;
    const SQLTypeInfo* m_type;
    void* m_data;
    SQLLEN m_ind = 0;
};

// Text of at most 255 characters in a 256-byte buffer followed by 100 guard
// bytes of 13; a damaged guard is an assertion failure when it is destroyed.
class StringValue : public Value {
public:
    static constexpr int ConstStringVectorSize = 256;
    static constexpr int GuardSize = 100;

    explicit StringValue(const char* text);
    ~StringValue() override;

    int32_t GetLength() override;
    int32_t GetBufferLength() override { return ConstStringVectorSize; }
    VIZ_String ToString() override;

private:
    char* _val;
};

class BigIntValue : public Value {
public:
    explicit BigIntValue(int64_t value) : Value(SQL_BIGINT, &m_value), m_value(value) {}
    int64_t GetValue() const { return m_value; }
    VIZ_String ToString() override;

private:
    int64_t m_value;
};

class LongValue : public Value {
public:
    explicit LongValue(int32_t value) : Value(SQL_INTEGER, &m_value), m_value(value) {}
    int32_t GetValue() const { return m_value; }
    VIZ_String ToString() override;

private:
    int32_t m_value;
};

class ShortValue : public Value {
public:
    explicit ShortValue(int16_t value) : Value(SQL_SMALLINT, &m_value), m_value(value) {}
    int16_t GetValue() const { return m_value; }
    VIZ_String ToString() override;

private:
    int16_t m_value;
};

class TsValue : public Value {
public:
    // The four 32-bit words of a timestamp record, as laid out in memory.
    TsValue(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);
    explicit TsValue(const TIMESTAMP_STRUCT& ts) : Value(SQL_TIMESTAMP, &m_value), m_value(ts) {}
    const TIMESTAMP_STRUCT& GetValue() const { return m_value; }
    VIZ_String ToString() override;

private:
    TIMESTAMP_STRUCT m_value;
};

} // namespace ODBCWrapper
