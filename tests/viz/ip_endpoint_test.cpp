// Address and endpoint records: layout, copy rules, equality, text form and
// the "%pe" conversion.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "viz/viz_ip_endpoint.h"
#include "viz/viz_printf.h"

namespace {

// Builds a version 6 address from text. The 16 bytes stay in the network order inet_pton gives,
// unlike ip4, which is a host-order number.
t_ip_address v6(const char* text)
{
    t_ip_address a;
    a.version = 6;
    uint8_t bytes[16];
    EXPECT_EQ(1, inet_pton(AF_INET6, text, bytes));
    std::memcpy(a.ip6, bytes, 16);
    return a;
}

// Formats into exactly len bytes. The 0xAA fill makes a missing terminator visible, and the
// returned length does not count the zero.
std::string text_of(const t_ip_endpoint& ep, size_t len = 128)
{
    std::string buf(len, '\xAA');
    const size_t n = ip_endpoint_format(ep, buf.data(), len);
    EXPECT_EQ('\0', buf[n]);
    return buf.substr(0, n);
}

} // namespace

TEST(IpEndpoint, RecordsAreBytePackedWithTheAddressInHostOrder)
{
    // 4 bytes of version and 16 of address make 20, and the port adds 2. Padding to a multiple of
    // four would give 24 for the endpoint.
    EXPECT_EQ(20u, sizeof(t_ip_address));
    EXPECT_EQ(22u, sizeof(t_ip_endpoint));
    t_ip_address a = t_ip_address::v4(0xC0A8010A); // 192.168.1.10
    uint8_t raw[20];
    // Copied out as raw bytes so that the offsets 0 and 4 are checked, not just the named fields.
    std::memcpy(raw, &a, sizeof(raw));
    int32_t version;
    uint32_t value;
    std::memcpy(&version, raw, 4);
    std::memcpy(&value, raw + 4, 4);
    EXPECT_EQ(4, version);
    EXPECT_EQ(0xC0A8010Au, value);
}

TEST(IpEndpoint, CopyKeepsTheAddressOfItsVersionAndDropsOtherVersions)
{
    t_ip_address four = t_ip_address::v4(0x7F000001);
    t_ip_address copy(four);
    EXPECT_EQ(4, copy.version);
    EXPECT_EQ(0x7F000001u, copy.ip4);

    t_ip_address six = v6("2001:db8::1");
    t_ip_address copy6;
    copy6.assign(six);
    EXPECT_EQ(six, copy6);

    // A version that is neither 4 nor 6 is copied as version 0 with a zero address; 1234 does not
    // come through.
    t_ip_address bogus;
    bogus.version = 5;
    bogus.ip4 = 1234;
    t_ip_address copy5(bogus);
    EXPECT_EQ(0, copy5.version);
    EXPECT_EQ(0u, copy5.ip4);
}

TEST(IpEndpoint, EqualityComparesVersionAddressAndPort)
{
    const t_ip_endpoint a(t_ip_address::v4(0x7F000001), 7456);
    EXPECT_EQ(a, t_ip_endpoint(t_ip_address::v4(0x7F000001), 7456));
    EXPECT_NE(a, t_ip_endpoint(t_ip_address::v4(0x7F000002), 7456));
    EXPECT_NE(a, t_ip_endpoint(t_ip_address::v4(0x7F000001), 7457));
    // The same number in both families is still unequal, because the version differs.
    EXPECT_NE(a.addr, v6("::127.0.0.1"));
    EXPECT_EQ(t_ip_endpoint(), t_ip_endpoint());
}

TEST(IpEndpoint, SockaddrConversionUsesNetworkOrderOnlyAtTheCall)
{
    // Address and port read differently when their bytes are swapped: 0x1D10 is 7440, and a missed
    // conversion would show as 0x101D, 4125.
    const t_ip_endpoint ep(t_ip_address::v4(0x7F000A02), 0x1D10);
    sockaddr_in sa;
    ip_endpoint_to_sockaddr(ep, &sa);
    char text[INET_ADDRSTRLEN];
    ASSERT_TRUE(inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text)));
    EXPECT_STREQ("127.0.10.2", text);
    EXPECT_EQ(0x1D10, ntohs(sa.sin_port));
    EXPECT_EQ(ep, ip_endpoint_from_sockaddr(sa));
}

TEST(IpEndpoint, TextForm)
{
    // An address without a version prints as "?" but keeps its port. Version 6 is put in brackets
    // so that the port's colon stands apart from those of the address.
    struct Case {
        t_ip_endpoint ep;
        const char* text;
    } cases[] = {
        {t_ip_endpoint(t_ip_address::v4(0xC0A8010A), 7456), "192.168.1.10:7456"},
        {t_ip_endpoint(t_ip_address::v4(0), 0), "0.0.0.0:0"},
        {t_ip_endpoint(v6("2001:db8::1"), 443), "[2001:db8::1]:443"},
        {t_ip_endpoint(v6("::ffff:10.0.0.1"), 80), "[::ffff:10.0.0.1]:80"},
        {t_ip_endpoint(t_ip_address(), 65535), "?:65535"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, text_of(c.ep));
    // Eight bytes hold seven characters and the zero, so the text is cut after "192.168".
    EXPECT_EQ("192.168", text_of(cases[0].ep, 8));
}

// The host of an address in per-host limits: loopback is one host, other
// addresses are grouped by their /24 (IPv4) or /64 (IPv6).
TEST(IpEndpoint, HostGroupsLoopbackAndPrefixes)
{
    const struct {
        const char* name;
        t_ip_address address;
        t_ip_address host;
    } rows[] = {
        {"IPv4 loopback", t_ip_address::v4(0x7F2A0105u), t_ip_address::v4(0x7F000001u)},
        {"IPv6 loopback", v6("::1"), t_ip_address::v4(0x7F000001u)},
        {"IPv4-mapped loopback", v6("::ffff:127.0.0.9"), t_ip_address::v4(0x7F000001u)},
        {"IPv4", t_ip_address::v4(0xC0A80117u), t_ip_address::v4(0xC0A80100u)},
        {"IPv4-mapped", v6("::ffff:192.168.1.23"), t_ip_address::v4(0xC0A80100u)},
        {"IPv6", v6("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), v6("2001:db8:1:2::")},
    };
    // Compared as text with port 0, so a failure shows readable addresses.
    for (const auto& row : rows)
        EXPECT_EQ(text_of(t_ip_endpoint(ip_address_host(row.address), 0)), text_of(t_ip_endpoint(row.host, 0)))
            << row.name;
}

TEST(IpEndpoint, PercentPeConversion)
{
    ip_endpoint_register_format();
    ip_endpoint_register_format(); // a second start registers again silently
    const t_ip_endpoint ep(t_ip_address::v4(0x7F000001), 7100);
    char buf[128];
    // The conversion takes a pointer to the endpoint, and null prints as "(null)". The number at
    // the end comes out right only if each %pe consumed exactly one argument.
    VIZ_snprintf(buf, sizeof(buf), "local(%pe) peer(%pe) %d", &ep, static_cast<const void*>(nullptr),
                 5);
    EXPECT_STREQ("local(127.0.0.1:7100) peer((null)) 5", buf);
}
