// The C library's text for an error number, for messages built as
// std::string (the settings store, the key container, other Linux layers)
// and, without allocating, for the runtime's own messages.
// Thread-safe; never throws besides std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>

// strerror_r's text for err, or "error <err>" when there is none.
std::string ErrnoText(int err);
// strerror_r's text for err through a caller's buffer; the text may or may
// not live in the buffer. Allocates nothing.
const char* ErrnoText(int err, char* buffer, size_t size);
// The text of errno as it is now ("unknown error" for 0), for messages that
// name a file and the reason; it stays until the calling thread's next
// call. Allocates nothing.
const char* ErrnoReason();
