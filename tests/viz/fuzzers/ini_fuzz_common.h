// Shared by the ini reader fuzz targets. The first input byte chooses the
// output buffer size, mostly small (1..64) because the paths that drop a
// line that does not fit are where overflows hide; the rest is the text.
// Every run checks that nothing was written past the buffer and that the
// block is well formed: entries end inside the returned length and a zero
// follows it.
#pragma once

#include "viz/viz_ini.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace ini_fuzz {

constexpr char canary = '\x5c';

inline size_t buffer_size(uint8_t b)
{
    return b < 192 ? size_t(b % 64) + 1 : size_t(b - 191) * 64;
}

template <class Read>
void run(const uint8_t* data, size_t size, Read read)
{
    if (size < 1)
        return;
    const size_t out_size = buffer_size(data[0]);
    ini_buffer range{reinterpret_cast<const char*>(data + 1),
                     reinterpret_cast<const char*>(data + size)};
    buffer_stream stream(&range);
    std::vector<char> out(out_size + 16, canary);
    const size_t n = read(stream, out.data(), out_size);
    if (n >= out_size)
        __builtin_trap();
    for (size_t i = out_size; i < out.size(); ++i)
        if (out[i] != canary)
            __builtin_trap();
    if (out[n] != '\0')
        __builtin_trap();
    // Every entry is a non-empty, zero-terminated string holding its '='
    // (key lines) or at least one byte (names).
    size_t pos = 0;
    while (pos < n) {
        const size_t len = strnlen(out.data() + pos, n - pos);
        if (len == 0 || pos + len >= n)
            __builtin_trap();
        pos += len + 1;
    }
    if (pos != n)
        __builtin_trap();
}

} // namespace ini_fuzz
