// The database layer's exception: a VIZ_Exception with a signed code. The
// database manager reconnects and retries on it; the query server and the
// CDR replication report its text. Code 1 means "not connected", code 2 an
// ODBC failure (ODBC_Exception), code 3 an index file removed or replaced,
// code 4 index tables that may not be recreated (rows of another archiver).
// Copied when thrown; no thread concerns.
#pragma once

#include <cstdint>

#include "viz/viz_exception.h"

class DB_Exception : public VIZ_Exception {
public:
    explicit DB_Exception(int32_t code) : code_(code) {}
    DB_Exception(int32_t code, const VIZ_String& message) : code_(code) { set_message(message); }

    int32_t code() const noexcept { return code_; }

private:
    int32_t code_;
};
