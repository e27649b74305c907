// Fields of captured packets, read without alignment: big-endian values as
// numbers, and fields kept as captured (network byte order). Callers check
// that the bytes lie within the packet first.
#pragma once

#include <cstdint>
#include <cstring>

namespace wire {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t Raw32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline uint16_t Raw16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

} // namespace wire
