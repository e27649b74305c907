// IPv4 addresses for tests, written as their dotted parts.
#pragma once

#include <cstdint>

// a.b.c.d as a number in host byte order (127.0.0.1 is 0x7F000001), the form
// t_ip_address::v4 takes.
inline uint32_t ip4(int a, int b, int c, int d)
{
    return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}
