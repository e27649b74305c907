// The C library's text for an error number, for messages built as
// std::string (the settings store, the key container, other Linux layers).
// Thread-safe; never throws besides std::bad_alloc.
#pragma once

#include <string>

// strerror_r's text for err, or "error <err>" when there is none.
std::string ErrnoText(int err);
