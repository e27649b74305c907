#include "viz/viz_errno_text.h"

#include <cerrno>
#include <cstring>

const char* ErrnoText(int err, char* buffer, size_t size)
{
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    return strerror_r(err, buffer, size);
}

std::string ErrnoText(int err)
{
    char buf[256];
    const char* text = ErrnoText(err, buf, sizeof buf);
    return text != nullptr ? std::string(text) : "error " + std::to_string(err);
}

const char* ErrnoReason()
{
    thread_local char buffer[256];
    return errno != 0 ? ErrnoText(errno, buffer, sizeof buffer) : "unknown error";
}
