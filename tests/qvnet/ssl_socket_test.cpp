// The SSL socket over loopback TCP (127.0.80.20-29): two of our sockets agree
// on anonymous DH without certificates, the retry rules of non-blocking
// writes, and how the end of a connection reads.
#include "qvn_test_util.h"
#include "qvnet/openssl_mt_helper.h"
#include "qvnet/qvn_log.h"
#include "qvnet/ssl_socket.h"
#include "viz/lib_c_global.h"
#include "viz/viz_time.h"

#include "support/debug_capture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

namespace {

void wait_ready(int fd)
{
    pollfd p{fd, POLLIN | POLLOUT, 0};
    ::poll(&p, 1, 20);
}

class SslSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        ssl_global_init();
    }
    void TearDown() override
    {
        client.reset();
        server.reset();
        ssl_global_cleanup();
        LibCGlobalDone();
    }

    // A connected pair on 127.0.80.<last>: client opened the connection.
    void connect(int last, int send_buffer = 0)
    {
        t_ip_address a = t_ip_address::v4(0x7F005000u | (uint32_t)last);
        TCP_Socket listener(0, &a);
        listener.listen();
        TCP_Socket c;
        if (send_buffer)
            ::setsockopt(c.handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        c.open(listener.local_endpoint(), 5000);
        std::unique_ptr<TCP_Socket> s(listener.accept(5000));
        client.reset(new SSL_Socket(c.release(), false));
        server.reset(new SSL_Socket(s->release(), true));
    }

    // Moves bytes both ways until the server has read want bytes.
    std::vector<unsigned char> exchange(const std::vector<unsigned char>& data)
    {
        std::vector<unsigned char> got;
        size_t sent = 0;
        const int64_t end = VIZ_OS::monotonic_ms() + 10000;
        while (got.size() < data.size() && VIZ_OS::monotonic_ms() < end) {
            if (sent < data.size()) {
                int r = client->write(data.data() + sent, (uint32_t)(data.size() - sent));
                if (r > 0)
                    sent += (size_t)r;
            }
            unsigned char buf[4096];
            int r = server->read(buf, sizeof buf);
            if (r > 0)
                got.insert(got.end(), buf, buf + r);
            wait_ready(server->handle());
        }
        return got;
    }

    std::unique_ptr<SSL_Socket> client;
    std::unique_ptr<SSL_Socket> server;
};

TEST_F(SslSocket, TwoEndsAgreeOnAnonymousDh)
{
    Log_Level level(ssl_sock_group(), 2);
    Debug_Capture capture;
    connect(20);
    const std::vector<unsigned char> data{'q', 'v', 'n'};
    EXPECT_EQ(exchange(data), data);
    EXPECT_EQ(exchange(data), data);
    EXPECT_EQ(capture.count("SSL using ADH-AES256-SHA\n"), 2u) << capture.text();
    // What was negotiated is on the operator's level too.
    EXPECT_EQ(capture.count(", TLSv1.2, ADH-AES256-SHA negotiated (anonymous: the peer is not authenticated)\n"), 2u);
    EXPECT_TRUE(capture.contains(">>> TLS 1.2 Handshake [length"));
    EXPECT_TRUE(capture.contains(", ClientHello\n"));
    EXPECT_TRUE(capture.contains("SSL_accept:"));
}

TEST_F(SslSocket, AnAbruptEndFails)
{
    Log_Level level(ssl_sock_group(), 2);
    Debug_Capture capture;
    connect(21);
    ASSERT_EQ(exchange({1}).size(), 1u);
    // Our destruction sends no alert: the peer sees the connection end.
    client.reset();
    int r = -11;
    for (int i = 0; i < 500 && r == -11; ++i) {
        wait_ready(server->handle());
        unsigned char b;
        r = server->read(&b, 1);
    }
    EXPECT_EQ(r, -10057);
    EXPECT_TRUE(capture.contains("read() got EOF...\n"));
}

TEST_F(SslSocket, AClosingAlertReadsZero)
{
    // A plain OpenSSL client on the shared context, which closes with an
    // alert.
    t_ip_address a = t_ip_address::v4(0x7F005000u | 25u);
    TCP_Socket listener(0, &a);
    listener.listen();
    TCP_Socket c;
    c.open(listener.local_endpoint(), 5000);
    std::unique_ptr<TCP_Socket> s(listener.accept(5000));
    server.reset(new SSL_Socket(s->release(), true));
    SSL* raw = SSL_new(ssl_global_init());
    ASSERT_NE(raw, nullptr);
    SSL_set_fd(raw, c.handle());
    SSL_set_connect_state(raw);
    unsigned char b = 0;
    int r = -11;
    const int64_t end = VIZ_OS::monotonic_ms() + 10000;
    while (SSL_do_handshake(raw) != 1 && VIZ_OS::monotonic_ms() < end) {
        r = server->read(&b, 1);
        wait_ready(c.handle());
    }
    ASSERT_EQ(SSL_write(raw, "z", 1), 1);
    SSL_shutdown(raw);
    r = -11;
    while ((r > 0 || r == -11) && VIZ_OS::monotonic_ms() < end) {
        r = server->read(&b, 1);
        wait_ready(server->handle());
    }
    SSL_free(raw);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(b, 'z');
}

TEST_F(SslSocket, AfterAFailedHandshakeEveryWriteFails)
{
    // The peer answers the hello with bytes that are no TLS: the handshake
    // fails, and OpenSSL answers each later call with no error queued and
    // errno 0. A write must still fail, never report bytes moved, or a
    // flush would offer the same bytes again for ever.
    t_ip_address a = t_ip_address::v4(0x7F005000u | 26u);
    TCP_Socket listener(0, &a);
    listener.listen();
    TCP_Socket c;
    c.open(listener.local_endpoint(), 5000);
    std::unique_ptr<TCP_Socket> peer(listener.accept(5000));
    client.reset(new SSL_Socket(c.release(), false));
    const unsigned char hello[] = "frame";
    ASSERT_EQ(client->write(hello, sizeof hello), -11);
    const char junk[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    ASSERT_EQ(::send(peer->handle(), junk, sizeof junk - 1, MSG_NOSIGNAL), (ssize_t)(sizeof junk - 1));
    int r = -11;
    const int64_t end = VIZ_OS::monotonic_ms() + 10000;
    while (r == -11 && VIZ_OS::monotonic_ms() < end) {
        wait_ready(client->handle());
        unsigned char b;
        r = client->read(&b, 1);
    }
    ASSERT_LT(r, 0);
    ASSERT_NE(r, -11);
    for (int i = 0; i < 3; ++i) {
        const int w = client->write(hello, sizeof hello);
        EXPECT_LT(w, 0) << "write " << i;
        EXPECT_NE(w, -11) << "write " << i;
    }
}

TEST_F(SslSocket, ABlockedWriteIsRetriedWithItsOwnCount)
{
    connect(23, 4096);
    ASSERT_EQ(exchange({1}).size(), 1u);
    std::vector<unsigned char> buf(16000, 'x');
    // Fill the connection until a write of 8000 bytes would block.
    int r = 0;
    for (int i = 0; i < 10000 && r != -11; ++i)
        r = client->write(buf.data(), 8000);
    ASSERT_EQ(r, -11);
    // Drains the server side while the client writes size bytes again.
    auto write_draining = [&](uint32_t size) {
        const int64_t end = VIZ_OS::monotonic_ms() + 10000;
        int w;
        do {
            unsigned char sink[16384];
            while (server->read(sink, sizeof sink) > 0) {
            }
            w = client->write(buf.data(), size);
        } while (w == -11 && VIZ_OS::monotonic_ms() < end);
        return w;
    };
    // The retry offers more, but writes only what the blocked call offered;
    // then the count is forgotten.
    EXPECT_EQ(write_draining(16000), 8000);
    EXPECT_GT(write_draining(16000), 8000);
}

TEST_F(SslSocket, GlobalStartAndStopRepeat)
{
    EXPECT_EQ(openssl_mt_init(), 0);
    EXPECT_EQ(openssl_mt_init(), 0);
    EXPECT_EQ(openssl_mt_cleanup(), 0);
    for (int i = 0; i < 3; ++i) {
        ssl_global_cleanup();
        SSL_CTX* ctx = ssl_global_init();
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(SSL_CTX_get_security_level(ctx), 0);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_VERSION);
    }
    connect(24);
    const std::vector<unsigned char> data{7};
    EXPECT_EQ(exchange(data), data);
}

} // namespace
