// TCP_Socket::recv with the bytes its caller is sure to need (wanted): the
// wait holds out for them, but a peer that pauses short of them or ends
// is read as before, well within the time-out; the bytes arrive whole and
// in order; a later read for a byte does not wait for the earlier mark.
// Loopback, ephemeral ports on 127.0.0.1.

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipv4.h"
#include "viz/viz_object_manager.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"
#include "viz/viz_winsock.h"

namespace {

using Clock = std::chrono::steady_clock;

class TcpSocketWanted : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        VIZ_Start();
        WinSocketsInit();
    }
    static void TearDownTestSuite()
    {
        WinSocketsDone();
        VIZ_Stop();
    }
    void SetUp() override
    {
        const t_ip_address local = t_ip_address::v4(ip4(127, 0, 0, 1));
        listener = std::make_unique<TCP_Socket>(0, &local);
        listener->listen();
        client = std::make_unique<TCP_Socket>();
        client->open(listener->local_endpoint(), 5000);
        server.reset(listener->accept(5000));
    }
    std::unique_ptr<TCP_Socket> listener, client, server;
};

uint8_t byte_at(size_t i) { return static_cast<uint8_t>(i * 13 + (i >> 11)); }

double wanted_seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

TEST_F(TcpSocketWanted, ThePeerIsReadWholeOrAsItStops)
{
    struct Case {
        const char* name;
        size_t sent; // bytes the peer sends, in sends of `piece`
        size_t piece;
        bool ends;     // the peer closes its end after them
        size_t wanted; // what each read says it wants: the rest of 60,000
    };
    const Case cases[] = {
        {"the peer pauses short of the wanted bytes", 100, 100, false, 60000},
        {"the peer ends short of them", 100, 100, true, 60000},
        {"the wanted bytes come in many sends", 60000, 1000, false, 60000},
        {"one byte wanted", 3000, 1000, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::thread peer([&] {
            std::vector<uint8_t> bytes(c.sent);
            for (size_t i = 0; i < c.sent; ++i)
                bytes[i] = byte_at(i);
            for (size_t at = 0; at < c.sent; at += c.piece)
                server->send(bytes.data() + at, std::min(c.piece, c.sent - at), 5000);
            if (c.ends)
                server->shutdown();
        });
        const auto t0 = Clock::now();
        std::vector<uint8_t> got;
        std::vector<uint8_t> buffer(128 * 1024);
        while (got.size() < c.sent) {
            const size_t want = c.wanted > 1 ? c.wanted - got.size() : 1;
            const size_t n = client->recv(buffer.data(), buffer.size(), 60000, nullptr, want);
            got.insert(got.end(), buffer.begin(), buffer.begin() + long(n));
        }
        // A pause short of the wanted bytes costs a moment, never the
        // time-out.
        EXPECT_LT(wanted_seconds_since(t0), 30.0);
        ASSERT_EQ(got.size(), c.sent);
        for (size_t i = 0; i < c.sent; ++i)
            ASSERT_EQ(got[i], byte_at(i)) << i;
        if (c.ends) {
            int code = 0;
            try {
                client->recv(buffer.data(), buffer.size(), 60000, nullptr, 1000);
            } catch (const Socket_Error& e) {
                code = e.error_code();
            }
            EXPECT_EQ(code, 10057);
        }
        peer.join();
    }
}

// After a wait for many bytes, a wait for one ends with the first byte: the
// descriptor's low-water mark is back at 1 (a stale mark would hold every
// short reply for the pause).
TEST_F(TcpSocketWanted, AWaitForOneByteAfterAWaitForManyEndsWithTheFirstByte)
{
    std::vector<uint8_t> buffer(64 * 1024);
    std::thread peer([&] {
        const uint8_t first[10] = {1};
        server->send(first, sizeof first, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const uint8_t second = 2;
        server->send(&second, 1, 5000);
    });
    EXPECT_EQ(client->recv(buffer.data(), buffer.size(), 60000, nullptr, 50000), 10u);
    EXPECT_EQ(client->recv(buffer.data(), buffer.size(), 60000, nullptr, 1), 1u);
    EXPECT_EQ(buffer[0], 2);
    int lowat = 0;
    socklen_t size = sizeof lowat;
    ASSERT_EQ(::getsockopt(client->handle(), SOL_SOCKET, SO_RCVLOWAT, &lowat, &size), 0);
    EXPECT_EQ(lowat, 1);
    peer.join();
}

} // namespace
