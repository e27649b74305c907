// Exceptions of the SQLite side of the archive index. They are not
// DB_Exceptions on purpose: the database manager reconnects and retries on
// those, and a local file gains nothing from a retry. Copied when thrown.
#pragma once

#include <cstdarg>

#include "viz/viz_exception.h"

class SQLiteException : public VIZ_Exception {
public:
    SQLiteException(int code, const char* format, ...) VIZ_PRINTF_FORMAT(3, 4) : code_(code)
    {
        va_list args;
        va_start(args, format);
        vformat_message(format, args);
        va_end(args);
    }

    int code() const noexcept { return code_; }

private:
    int code_;
};

// A column index outside the row (result code 25).
class SQLiteOutOfRangeException : public SQLiteException {
public:
    SQLiteOutOfRangeException(int index, int first, int last)
        : SQLiteException(25, "Out of range: %d [%d, %d]", index, first, last)
    {
    }
};
