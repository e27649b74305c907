// The failures of the record download. Each carries its message text, made
// from a printf-style format.
//
//  - IDCClientError: the QV system refused or failed a request, or a file
//    failed to be read or written.
//  - IDCNoData: no record is waiting (no text).
//  - IncompartibleVersionException: the QV system does not accept this
//    engine's version.
//  - DARecordCreationFailed: a record file, counter file or mark file cannot
//    be created or opened.
//  - DAStorageFailed (an IDCClientError): a record or counter file cannot be
//    read or written; with DARecordCreationFailed, what the overall status
//    shows as an entry that cannot store.
#pragma once

#include <cstdarg>

#include "viz/viz_exception.h"

#define DA_CLIENT_ERROR_CLASS(Name)                                    \
    class Name : public VIZ_Exception {                                \
    public:                                                            \
        Name() = default;                                              \
        explicit Name(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3) \
        {                                                              \
            va_list args;                                              \
            va_start(args, format);                                    \
            vformat_message(format, args);                             \
            va_end(args);                                              \
        }                                                              \
    }

DA_CLIENT_ERROR_CLASS(IDCClientError);
DA_CLIENT_ERROR_CLASS(IDCNoData);
DA_CLIENT_ERROR_CLASS(IncompartibleVersionException);
DA_CLIENT_ERROR_CLASS(DARecordCreationFailed);

#undef DA_CLIENT_ERROR_CLASS

class DAStorageFailed : public IDCClientError {
public:
    explicit DAStorageFailed(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3)
    {
        va_list args;
        va_start(args, format);
        vformat_message(format, args);
        va_end(args);
    }
};
