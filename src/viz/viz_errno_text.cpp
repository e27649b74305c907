#include "viz/viz_errno_text.h"

#include <cstring>

std::string ErrnoText(int err)
{
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text != nullptr ? std::string(text) : "error " + std::to_string(err);
}
