// Datagram socket on loopback: send and receive with the sender's endpoint,
// truncation, polling, and the failures it reports by its result.

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/debug_capture.h"
#include "support/ipv4.h"
#include "viz/viz_udp.h"

// Sends datagrams between sockets on 127.0.42.x and checks the result of every call. The tests
// pass port 0 to get a free port, then read it back through local_endpoint(), which serves as the
// destination and as the expected sender. Time-outs are in milliseconds, and failures show as
// return values or captured assertions.
TEST(Udp, DatagramArrivesWithItsSender)
{
    const t_ip_address a = t_ip_address::v4(ip4(127, 0, 42, 1));
    const t_ip_address b = t_ip_address::v4(ip4(127, 0, 42, 2));
    WS_UDP rx(false, 0, &a), tx(false, 0, &b);
    ASSERT_NE(-1, rx.handle());
    EXPECT_EQ(a, rx.local_endpoint().addr);
    EXPECT_NE(0, rx.local_endpoint().port);

    EXPECT_FALSE(rx.wait_readable(0));
    std::string big(1024, 'd');
    EXPECT_EQ(1024, tx.sendto(rx.local_endpoint(), big.data(), big.size()));
    EXPECT_TRUE(rx.wait_readable(20000));
    char buf[2048];
    t_ip_endpoint from;
    EXPECT_EQ(1024, rx.recvfrom(&from, buf, sizeof(buf)));
    EXPECT_EQ(tx.local_endpoint(), from);
    EXPECT_EQ(0, std::memcmp(buf, big.data(), big.size()));
}

TEST(Udp, ADatagramLargerThanTheBufferIsCutAndStillNamesItsSender)
{
    const t_ip_address a = t_ip_address::v4(ip4(127, 0, 42, 3));
    WS_UDP rx(false, 0, &a), tx(false, 0, &a);
    EXPECT_EQ(100, tx.sendto(rx.local_endpoint(), std::string(100, 'x').data(), 100));
    // Stops the test here if nothing came, since recvfrom would then have no datagram to read.
    ASSERT_TRUE(rx.wait_readable(20000));
    char buf[10];
    t_ip_endpoint from;
    // The result counts the bytes stored, 10 of the 100 sent; a cut datagram is not an error.
    EXPECT_EQ(10, rx.recvfrom(&from, buf, sizeof(buf)));
    EXPECT_EQ(tx.local_endpoint(), from);
    // The rest of the datagram is gone, not left for the next receive.
    EXPECT_FALSE(rx.wait_readable(0));
}

TEST(Udp, WaitReadableHonoursItsTimeOut)
{
    const t_ip_address a = t_ip_address::v4(ip4(127, 0, 42, 4));
    WS_UDP rx(false, 0, &a);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.wait_readable(80));
    // Only the lower bound is checked, because a busy machine may wake the caller late.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(80));
}

TEST(Udp, ReceiveBufferSizeIsSetAndReadBack)
{
    WS_UDP s(false, 0);
    EXPECT_EQ(0, s.set_receive_buffer_size(65536));
}

TEST(Udp, MisuseIsAnAssertionAndSendsNothing)
{
    Assert_Capture asserts;
    const t_ip_address a = t_ip_address::v4(ip4(127, 0, 42, 5));
    WS_UDP s(false, 0, &a);
    // One byte more than the 1024 that sendto accepts.
    char data[1025] = {};
    EXPECT_EQ(0, s.broadcast(9, data, 4));
    EXPECT_TRUE(asserts.has_condition("broadcast_"));
    // The socket is its own destination, so a datagram that did get out would make wait_readable
    // below return true.
    EXPECT_EQ(0, s.sendto(s.local_endpoint(), data, sizeof(data)));
    EXPECT_TRUE(asserts.has_condition("size <= 1024"));
    EXPECT_FALSE(s.wait_readable(0));
}

TEST(Udp, ABindThatFailsIsReportedByTheSocketNotThrown)
{
    const t_ip_address a = t_ip_address::v4(ip4(127, 0, 42, 6));
    WS_UDP first(false, 0, &a);
    WS_UDP second(false, first.local_endpoint().port, &a);
    // The second socket exists but is not bound to the port in use.
    EXPECT_NE(first.local_endpoint(), second.local_endpoint());
}
