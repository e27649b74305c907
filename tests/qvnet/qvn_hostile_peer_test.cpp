// QV systems that misbehave on purpose, as a real SSL peer on 127.B.89.x:
// one floods the tunnel with frames for a channel that does not exist, one
// confirms every channel with a window of 0 and never grants more, while
// it keeps the tunnel alive with heartbeats. The node must keep its log
// bounded and close the flooding tunnel, and must drop the channels that
// cannot drain once their deadline has passed, so that new channels open
// again on the same tunnel. A third takes connections and never answers:
// callers at once at the node's tunnel limit get an id or the clear
// refusal.
#include "qvn_test_util.h"
#include "qvnet/qvn_log.h"
#include "qvnet/qvn_srv.h"
#include "qvnet/qvn_tunnel.h"
#include "qvnet/ssl_socket.h"
#include "viz/lib_c_global.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"
#include "vuro/ipc/qvn_tunnel_msg.h"

#include "support/debug_capture.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// Named: the unity build puts this file beside others with helpers of the
// same names.
namespace hostile_peer_test {

uint32_t hostile_ip(int last) { return process_fixed_port_address(qvn_port, 89, (uint8_t)last); }

void put_u32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((unsigned char)(v >> shift));
}

uint32_t get_u32(const unsigned char* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | p[2] << 8 | p[3]; }

std::vector<unsigned char> frame(uint16_t type, const std::vector<unsigned char>& body)
{
    const size_t total = body.size() + 4;
    std::vector<unsigned char> f{(unsigned char)(total >> 8), (unsigned char)total, (unsigned char)(type >> 8),
                                 (unsigned char)type};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<unsigned char> global_request(uint32_t type, const char* hop)
{
    std::vector<unsigned char> body;
    put_u32(body, type);
    const size_t n = std::strlen(hop);
    put_u32(body, (uint32_t)n);
    body.insert(body.end(), hop, hop + n);
    while (body.size() % 4)
        body.push_back(0);
    return frame(TL_MSG_GLOBAL_REQUEST, body);
}

enum class Behaviour { flood_unknown_data,
                       zero_window };

// Accepts one tunnel at a time and plays its part until the node hangs up.
class Hostile_Peer {
public:
    Hostile_Peer(uint32_t ip, Behaviour behaviour) : behaviour_(behaviour)
    {
        t_ip_address a = t_ip_address::v4(ip);
        listener_.reset(new TCP_Socket(qvn_port, &a));
        listener_->listen();
        thread_ = std::thread([this] { run(); });
    }
    ~Hostile_Peer()
    {
        stop_ = true;
        thread_.join();
    }
    std::atomic<uint64_t> frames_sent{0};
    std::atomic<int> opens_confirmed{0};
    std::atomic<bool> hung_up{false};

private:
    void run()
    {
        while (!stop_) {
            pollfd p{listener_->handle(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int s = ::accept4(listener_->handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s >= 0)
                serve(s);
        }
    }

    // Writes the whole frame; false once the node has hung up.
    bool write_all(SSL_Socket& ssl, int s, const std::vector<unsigned char>& f)
    {
        for (size_t done = 0; done < f.size();) {
            const int w = ssl.write(f.data() + done, (uint32_t)(f.size() - done));
            if (w > 0) {
                done += (size_t)w;
                continue;
            }
            if (w != QVN_WOULD_BLOCK || stop_)
                return false;
            pollfd p{s, POLLOUT | POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return true;
    }

    // Reads what came; false once the node has hung up.
    bool read_some(SSL_Socket& ssl, std::vector<unsigned char>& in)
    {
        unsigned char buf[4096];
        for (;;) {
            const int r = ssl.read(buf, sizeof buf);
            if (r > 0) {
                in.insert(in.end(), buf, buf + r);
                continue;
            }
            return r == QVN_WOULD_BLOCK;
        }
    }

    void serve(int s)
    {
        SSL_Socket ssl(s, true);
        std::vector<unsigned char> in;
        bool hello_sent = false;
        int64_t next_hb = 0;
        while (!stop_) {
            if (!read_some(ssl, in))
                break;
            while (in.size() >= 4) {
                const size_t length = (size_t)((in[0] << 8) | in[1]);
                const uint16_t type = (uint16_t)((in[2] << 8) | in[3]);
                if (length < 4 || in.size() < length)
                    break;
                std::vector<unsigned char> body(in.begin() + 4, in.begin() + (long)length);
                in.erase(in.begin(), in.begin() + (long)length);
                if (type == TL_MSG_GLOBAL_REQUEST && !hello_sent) {
                    // The HELLO makes the tunnel established: it goes over to
                    // the node.
                    if (!write_all(ssl, s, global_request(TL_GREQUEST_HELLO, "qv:hostile")))
                        goto done;
                    hello_sent = true;
                }
                if (type == TL_MSG_CHANNEL_OPEN && behaviour_ == Behaviour::zero_window && body.size() >= 4) {
                    std::vector<unsigned char> confirm;
                    put_u32(confirm, get_u32(body.data()));
                    put_u32(confirm, 1000u + (uint32_t)opens_confirmed.load());
                    put_u32(confirm, 0); // no window, and none ever after
                    put_u32(confirm, 4128);
                    if (!write_all(ssl, s, frame(TL_MSG_CHANNEL_OPEN_CONFIRMATION, confirm)))
                        goto done;
                    ++opens_confirmed;
                }
            }
            if (hello_sent && behaviour_ == Behaviour::flood_unknown_data) {
                // Data for a channel the node never opened, 64 frames a turn.
                std::vector<unsigned char> body;
                put_u32(body, 0x12345);
                body.insert(body.end(), {'x', 'x', 'x', 'x'});
                const std::vector<unsigned char> f = frame(TL_MSG_CHANNEL_DATA, body);
                std::vector<unsigned char> burst;
                for (int i = 0; i < 64; ++i)
                    burst.insert(burst.end(), f.begin(), f.end());
                if (!write_all(ssl, s, burst))
                    break;
                frames_sent += 64;
                continue;
            }
            if (hello_sent && VIZ_OS::monotonic_ms() >= next_hb) {
                // Heartbeats keep the node's input time-out away.
                if (!write_all(ssl, s, global_request(TL_GREQUEST_HB, "")))
                    break;
                next_hb = VIZ_OS::monotonic_ms() + 200;
            }
            pollfd p{s, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    done:
        hung_up = true;
    }

    Behaviour behaviour_;
    std::unique_ptr<TCP_Socket> listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class QvnHostilePeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        qvn_global_init();
    }
    void TearDown() override
    {
        delete node;
        qvn_global_cleanup();
        qvn_set_handle_factory(nullptr);
        LibCGlobalDone();
    }
    t_ip_endpoint endpoint(int last)
    {
        t_ip_endpoint ep;
        ep.addr = t_ip_address::v4(hostile_ip(last));
        ep.port = qvn_port;
        return ep;
    }

    Debug_Capture capture;
    QVN_Srv* node = nullptr;
};

TEST_F(QvnHostilePeer, AFloodOfFramesForAnUnknownChannelLeavesABoundedLogAndAClosedTunnel)
{
    Log_Level level(qvn_tunnel_group(), 1);
    Hostile_Peer peer(hostile_ip(1), Behaviour::flood_unknown_data);
    node = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
    const int tunnel = node->new_QVN_tunnel_safe(VIZ_String("qv:hostile"), endpoint(1), 60000, nullptr);
    ASSERT_GE(tunnel, 0);

    ASSERT_TRUE(wait_until([&] { return peer.hung_up.load(); }, std::chrono::seconds(60)))
        << peer.frames_sent.load() << " frames sent\n"
        << capture.text().substr(0, 4000);
    EXPECT_TRUE(wait_until([&] { return node->counters()->tunnels.load() == 0; }));
    // The tunnel's last line: the summary of what was left out.
    EXPECT_TRUE(wait_until([&] { return capture.contains("protocol errors of the peer: "); })) << capture.text();

    const std::string text = capture.text();
    EXPECT_GT(peer.frames_sent.load(), QVN_TUNNEL_PROTOCOL_ERROR_LIMIT);
    EXPECT_GE(capture.count("data arrived for unknown channel 74565"), 1u);
    EXPECT_LE(capture.count("data arrived for unknown channel"), 5u) << text.substr(0, 4000);
    EXPECT_EQ(capture.count("protocol errors of the peer within 60 s: the tunnel closes"), 1u) << text.substr(0, 4000);
    // However many frames came, the log stays a few lines long.
    EXPECT_LT(text.size(), 8000u) << text.substr(0, 4000);
}

TEST_F(QvnHostilePeer, AZeroWindowPeerNoLongerBlocksNewChannelsOnceTheCloseDeadlineHasPassed)
{
    Log_Level level(qvn_tunnel_group(), 1);
    Hostile_Peer peer(hostile_ip(2), Behaviour::zero_window);
    node = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
    // The tunnel's input time-out is also the closing channels' deadline.
    constexpr int timeout_ms = 4000;
    const int tunnel = node->new_QVN_tunnel_safe(VIZ_String("qv:hostile"), endpoint(2), timeout_ms, nullptr);
    ASSERT_GE(tunnel, 0);
    VIZ_String request;
    request.format("buffer;tunnel:%d;app:AT_CLIENT_GATE", tunnel);

    // Every channel queues bytes the peer never lets through; then all users
    // go at once, so each channel drains, for ever without a deadline.
    const std::vector<char> bytes(16000, 'q');
    std::vector<QVN_Socket_Holder> sockets(QVN_TUNNEL_MAX_CHANNELS);
    for (size_t i = 0; i < sockets.size(); ++i) {
        ASSERT_GE(node->eec_open_qvn_socket(request, sockets[i]), 0) << "channel " << i << "\n"
                                                                     << capture.text().substr(0, 4000);
        sockets[i]->send(bytes.data(), bytes.size());
    }
    ASSERT_TRUE(wait_until([&] { return peer.opens_confirmed.load() == (int)sockets.size(); }));
    const int64_t closed_at = VIZ_OS::monotonic_ms();
    sockets.clear();
    {
        // The tunnel carries as many channels as it may: one more is refused,
        // and the refusal says why.
        QVN_Socket_Holder socket;
        EXPECT_LT(node->eec_open_qvn_socket(request, socket), 0);
        EXPECT_TRUE(capture.contains("256 channels already")) << capture.text().substr(0, 4000);
    }

    // Past the deadline the drained-in-vain channels are dropped and logged;
    // a new channel opens on the same tunnel.
    EXPECT_TRUE(wait_until([&] { return capture.contains("did not drain in time: its 16000 queued bytes are dropped"); }))
        << capture.text().substr(0, 4000);
    QVN_Socket_Holder socket;
    EXPECT_TRUE(wait_until([&] {
        QVN_Socket_Holder s;
        if (node->eec_open_qvn_socket(request, s) < 0)
            return false;
        socket.reset(s.release());
        return true;
    })) << capture.text().substr(0, 4000);
    EXPECT_GE(VIZ_OS::monotonic_ms() - closed_at, timeout_ms);
    EXPECT_FALSE(peer.hung_up.load());
    EXPECT_EQ(node->counters()->tunnels.load(), 1);
}

// A QV system that takes the connections and never answers the handshake:
// every tunnel stays in the handshake node. Callers at once at the node's
// limit each get an id or the clear refusal, never a failure from the
// handshake node's full wait set.
TEST_F(QvnHostilePeer, CallersAtOnceAtTheTunnelLimitGetAnIdOrTheClearRefusal)
{
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostile_ip(3));
    a.sin_port = htons(qvn_port);
    const int one = 1;
    ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(0, ::bind(silent, (sockaddr*)&a, sizeof a));
    ASSERT_EQ(0, ::listen(silent, 256));
    // The race is narrow: a few rounds.
    for (int round = 0; round < 4; ++round) {
        node = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
        constexpr int callers = 80;
        std::vector<int> results(callers, 0);
        run_at_once(callers, [&](int i) {
            results[(size_t)i] = node->new_QVN_tunnel_safe(VIZ_String("qv:silent"), endpoint(3), 30000, nullptr);
        });
        int ids = 0;
        int refused = 0;
        for (int r : results) {
            if (r >= 0)
                ++ids;
            else if (r == -WSAEMFILE)
                ++refused;
            else
                ADD_FAILURE() << "round " << round << ", result " << r << "\n"
                              << capture.text().substr(0, 4000);
        }
        EXPECT_EQ(ids + refused, callers);
        EXPECT_LE(ids, node->socket_limit());
        EXPECT_GE(refused, callers - node->socket_limit());
        EXPECT_FALSE(capture.contains("limit number of objects reached")) << capture.text().substr(0, 4000);
        delete node;
        node = nullptr;
        // The silent peer's queue of connections empties.
        for (int c; (c = ::accept4(silent, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
            ::close(c);
    }
    ::close(silent);
}

} // namespace hostile_peer_test
