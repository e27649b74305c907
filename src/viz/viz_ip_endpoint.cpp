/*
 * Copies, compares and converts address records, and prints endpoints as text. The version field
 * decides which union member counts, so each function branches on it and has its own result for an
 * unset address. Numbers stay in host byte order until the sockaddr conversions swap them. The
 * formatter writes into the caller's buffer, and the printf extension at the end reuses it once
 * registered.
 */
#include "viz/viz_ip_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include "viz/viz_printf.h"

void t_ip_address::assign(const t_ip_address& other)
{
    if (this == &other)
        return;
    const int32_t v = other.version;
    if (v == 4) {
        set_v4(other.ip4);
    } else if (v == 6) {
        uint8_t bytes[16];
        std::memcpy(bytes, other.ip6, sizeof(bytes));
        version = 6;
        std::memcpy(ip6, bytes, sizeof(bytes));
    } else {
        // An unknown version is normalised to unset with zeroed bytes, so stray data is not
        // carried along.
        version = 0;
        std::memset(ip6, 0, sizeof(ip6));
    }
}

t_ip_address ip_address_host(const t_ip_address& address)
{
    static const uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    uint32_t ip4 = address.ip4;
    if (address.version == 6) {
        if (std::memcmp(address.ip6, v6_loopback, 16) == 0)
            return t_ip_address::v4(0x7F000001u);
        // Outside the mapped prefix, the first 8 bytes are kept and the rest zeroed, which gives
        // the /64.
        if (std::memcmp(address.ip6, v4_mapped, 12) != 0) {
            t_ip_address host = address;
            std::memset(host.ip6 + 8, 0, 8);
            return host;
        }
        ip4 = uint32_t(address.ip6[12]) << 24 | uint32_t(address.ip6[13]) << 16 | uint32_t(address.ip6[14]) << 8 |
            address.ip6[15];
    } else if (address.version != 4) {
        return address;
    }
    return t_ip_address::v4((ip4 >> 24) == 127 ? 0x7F000001u : ip4 & 0xFFFFFF00u);
}

// The key is 1 byte long for an unset address, 5 for IPv4 and 17 for IPv6. The IPv4 bytes go in as
// the machine stores them, so such keys suit lookup, not numeric ordering or exchange between
// machines.
std::string ip_address_key(const t_ip_address& address)
{
    std::string key(1, char(address.version));
    if (address.version == 4) {
        const uint32_t ip = address.ip4;
        key.append(reinterpret_cast<const char*>(&ip), sizeof ip);
    } else if (address.version == 6) {
        key.append(reinterpret_cast<const char*>(address.ip6), sizeof address.ip6);
    }
    return key;
}

bool t_ip_address::operator==(const t_ip_address& other) const
{
    if (version != other.version)
        return false;
    if (version == 4)
        return ip4 == other.ip4;
    if (version == 6)
        return std::memcmp(ip6, other.ip6, sizeof(ip6)) == 0;
    return true;
}

void ip_endpoint_to_sockaddr(const t_ip_endpoint& ep, sockaddr_in* sa)
{
    std::memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ep.port);
    // Anything but IPv4 becomes the wildcard address, while the port is kept.
    sa->sin_addr.s_addr = htonl(ep.addr.version == 4 ? ep.addr.ip4 : INADDR_ANY);
}

t_ip_endpoint ip_endpoint_from_sockaddr(const sockaddr_in& sa)
{
    return t_ip_endpoint(t_ip_address::v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
}

size_t ip_endpoint_format(const t_ip_endpoint& ep, char* buf, size_t len)
{
    if (len == 0)
        return 0;
    const unsigned port = ep.port;
    int n;
    if (ep.addr.version == 4) {
        const uint32_t a = ep.addr.ip4;
        n = std::snprintf(buf, len, "%u.%u.%u.%u:%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF,
                          (a >> 8) & 0xFF, a & 0xFF, port);
    } else if (ep.addr.version == 6) {
        uint8_t bytes[16];
        std::memcpy(bytes, ep.addr.ip6, sizeof(bytes));
        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, bytes, text, sizeof(text)))
            text[0] = 0;
        n = std::snprintf(buf, len, "[%s]:%u", text, port);
    } else {
        n = std::snprintf(buf, len, "?:%u", port);
    }
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    return static_cast<size_t>(n) < len ? static_cast<size_t>(n) : len - 1;
}

namespace {

// "%pe": the argument is a pointer to a t_ip_endpoint.
const char* format_endpoint_extension(uintptr_t value, char* buffer, size_t buffer_size,
                                      size_t* length)
{
    const t_ip_endpoint* ep = reinterpret_cast<const t_ip_endpoint*>(value);
    // A null argument yields a static string and leaves the buffer untouched, so the caller must
    // use the returned pointer.
    if (!ep) {
        static const char kNull[] = "(null)";
        *length = sizeof(kNull) - 1;
        return kNull;
    }
    *length = ip_endpoint_format(*ep, buffer, buffer_size);
    return buffer;
}

} // namespace

void ip_endpoint_register_format()
{
    vformatter_register_extension('e', format_endpoint_extension);
}
