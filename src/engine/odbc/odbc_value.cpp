/*
 * Gives bound values their buffers and their text form. A value's address goes to the driver,
 * which fills buffer and indicator during a fetch; ToString then reads what is there. Text needs
 * the most care, since its indicator can exceed the buffer or be negative.
 */
#include "engine/odbc/odbc_value.h"

#include <cinttypes>
#include <cstring>

#include "viz/viz_exception.h"

namespace ODBCWrapper {

// Derived classes pass the address of a member not yet constructed, so it may only be stored here.
Value::Value(SQLSMALLINT sqlType, void* data) : m_type(SQLTypeInfo::Find(sqlType)), m_data(data) {}

StringValue::StringValue(const char* text)
    : Value(SQL_VARCHAR, nullptr), _val(new char[ConstStringVectorSize + GuardSize])
{
    m_data = _val;
    memset(_val, 0, ConstStringVectorSize);
    memset(_val + ConstStringVectorSize, 13, GuardSize);
    // A text of 300 characters keeps its first 255; byte 255 stays the terminating zero.
    size_t length = strnlen(text, ConstStringVectorSize - 1);
    memcpy(_val, text, length);
    m_ind = (SQLLEN)length;
}

StringValue::~StringValue()
{
    for (int i = 0; i < GuardSize; ++i) {
        if (*(_val + ConstStringVectorSize + i) != 13) {
            VIZ_Assert_Failed(__FILE__, __LINE__, "*(_val+ConstStringVectorSize+i) == 13");
            break;
        }
    }
    delete[] _val;
}

int32_t StringValue::GetLength() { return (int32_t)strlen(_val); }

VIZ_String StringValue::ToString()
{
    SQLLEN length = m_ind;
    // After a fetch the indicator holds the full length, say 300 for a cut text, or -1 for NULL;
    // both become 255.
    if (length < 0 || length > ConstStringVectorSize - 1)
        length = ConstStringVectorSize - 1;
    _val[length] = 0;
    return VIZ_String(_val);
}

VIZ_String BigIntValue::ToString()
{
    VIZ_String text;
    text.format("%" PRId64, m_value);
    return text;
}

VIZ_String LongValue::ToString()
{
    VIZ_String text;
    text.format("%ld", (long)m_value);
    return text;
}

VIZ_String ShortValue::ToString()
{
    VIZ_String text;
    text.format("%d", (int)m_value);
    return text;
}

// On a little-endian machine w0 holds the year in its low half and the month in its high half:
// 0x000507E8 is May 2024.
TsValue::TsValue(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) : Value(SQL_TIMESTAMP, &m_value)
{
    static_assert(sizeof(TIMESTAMP_STRUCT) == 16, "a timestamp record is four 32-bit words");
    const uint32_t words[4] = {w0, w1, w2, w3};
    memcpy(&m_value, words, sizeof m_value);
}

VIZ_String TsValue::ToString()
{
    VIZ_String text;
    text.format("%d-%d-%d %d:%d:%d", (int)m_value.year, (int)m_value.month, (int)m_value.day, (int)m_value.hour,
                (int)m_value.minute, (int)m_value.second);
    return text;
}

} // namespace ODBCWrapper
