// Channels through real tunnels between two nodes on loopback 127.B.82.x:
// an in-memory end sends 50 MB through a tunnel to a peer-side TCP end that
// talks to an echo server, the peer's "port:" refused without the allow-list,
// routing by tunnel handle after a HELLO renamed the tunnel, and a local TCP
// client that names its channel in a header.
#include "qvn_local_server.h"
#include "qvn_test_util.h"
#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_channel_ctx.h"
#include "qvnet/mem_chunk.h"
#include "qvnet/qvn_log.h"
#include "qvnet/qvn_srv.h"
#include "qvnet/ssl_socket.h"
#include "viz/lib_c_global.h"
#include "viz/viz_tcp_socket.h"

#include "support/debug_capture.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t channel_ip(int last) { return process_fixed_port_address(qvn_port, 82, (uint8_t)last); }

t_ip_endpoint channel_endpoint(int last)
{
    t_ip_endpoint ep;
    ep.addr = t_ip_address::v4(channel_ip(last));
    ep.port = qvn_port;
    return ep;
}

std::string sha256(const std::vector<unsigned char>& data) { return sha256_hex(data.data(), data.size()); }

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed)
{
    std::vector<unsigned char> out(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t v = rng();
        for (size_t k = 0; k < 4 && i + k < n; ++k)
            out[i + k] = (unsigned char)(v >> (8 * k));
    }
    return out;
}

// Sends data through the socket from one thread and reads the echo on
// another; false when the round trip did not finish within the time.
bool round_trip(QVN_Socket_Ptr* s, const std::vector<unsigned char>& data, std::vector<unsigned char>* back,
                int timeout_ms)
{
    back->assign(data.size(), 0);
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        try {
            for (size_t off = 0; off < data.size();) {
                const size_t n = std::min<size_t>(65536, data.size() - off);
                s->send(data.data() + off, n);
                off += n;
            }
        } catch (const VIZ_Exception&) {
            failed = true;
        }
    });
    std::thread reader([&] {
        try {
            s->recv_exact(back->data(), back->size());
            done = true;
        } catch (const VIZ_Exception&) {
            failed = true;
        }
    });
    const bool finished = wait_until([&] { return done.load() || failed.load(); }, timeout_ms);
    if (!finished || failed)
        s->close(); // wakes both threads
    writer.join();
    reader.join();
    return finished && done;
}

class QvnChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        qvn_global_init();
    }
    void TearDown() override
    {
        socket.reset();
        delete client;
        delete server_b;
        delete server;
        qvn_global_cleanup();
        qvn_set_handle_factory(nullptr);
        qvn_set_allowed_local_ports({});
        LibCGlobalDone();
    }
    QVN_Srv* make_server(int last, const char* name = "qv:999")
    {
        QVN_Srv* s = new QVN_Srv(VIZ_String(name), 100, nullptr, nullptr, 60000);
        EXPECT_GE(s->new_QVN_tunnel_acceptor_safe(qvn_port, 10, channel_ip(last)), 0);
        return s;
    }
    int open_tunnel(const char* name, int last)
    {
        if (!client)
            client = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
        return client->new_QVN_tunnel_safe(VIZ_String(name), channel_endpoint(last), 10000, nullptr);
    }
    VIZ_String request(const char* buffering, int tunnel, uint16_t port)
    {
        VIZ_String r;
        r.format("%s;tunnel:%d;port:%u", buffering, tunnel, (unsigned)port);
        return r;
    }

    Debug_Capture capture;
    QVN_Srv* server = nullptr;
    QVN_Srv* server_b = nullptr;
    QVN_Srv* client = nullptr;
    QVN_Socket_Holder socket;
};

TEST_F(QvnChannel, FiftyMegabytesRoundTripThroughATunnelToAnEchoServer)
{
    Qvn_Echo_Server echo;
    qvn_set_allowed_local_ports({echo.port});
    server = make_server(1);
    const int tunnel = open_tunnel("qv:999", 1);
    ASSERT_GE(tunnel, 0);
    for (const char* buffering : {"no-buffer", "buffer"}) {
        SCOPED_TRACE(buffering);
        ASSERT_GE(client->eec_open_qvn_socket(request(buffering, tunnel, echo.port), socket), 0);
        const size_t size = std::string(buffering) == "no-buffer" ? 50u << 20 : 4u << 20;
        const auto data = random_bytes(size, 7);
        std::vector<unsigned char> back;
        ASSERT_TRUE(round_trip(socket.get(), data, &back, 240000)) << capture.text().substr(0, 4000);
        EXPECT_EQ(sha256(data), sha256(back));
        socket.reset();
    }
    EXPECT_EQ(echo.accepted.load(), 2);
    // Closing the ends closed the channels on both sides.
    EXPECT_TRUE(wait_until([&] { return client->counters()->mem_locals.load() == 0; }));
    EXPECT_TRUE(wait_until([&] { return server->counters()->connections.load() == 1; }));
}

TEST_F(QvnChannel, APeersPortOpenIsRefusedWithoutTheAllowList)
{
    Log_Level level(qvn_tunnel_group(), 2);
    uint16_t port = 0;
    const int listener = qvn_listen_loopback(&port, 8);
    ASSERT_GE(listener, 0);
    server = make_server(2);
    const int tunnel = open_tunnel("qv:999", 2);
    ASSERT_GE(tunnel, 0);
    ASSERT_GE(client->eec_open_qvn_socket(request("no-buffer", tunnel, port), socket), 0);
    // The refusal unlinks the end: it reads as a channel the peer refused.
    EXPECT_TRUE(wait_until([&] {
        char c;
        return socket->recv_nonblocking(&c, 1) == -WSAECONNREFUSED;
    }));
    EXPECT_TRUE(capture.contains("process_msg_open_channel_failure, l:1, 'failed to create local connection'"))
        << capture.text();
    EXPECT_TRUE(capture.contains("is not allowed for channels from peers"));
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 300)) << "the listener saw a connection";
    ::close(listener);
}

// Records the events a channel end reports.
struct Recording_Pool : QVN_Socket_Event_Pool_Base {
    void add_event(uint32_t id0, uint32_t id1, uint32_t flags) override
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back({id0, id1, flags});
    }
    bool heard(uint32_t flags)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& e : events)
            if (e[0] == 5 && e[1] == 77 && e[2] == flags)
                return true;
        return false;
    }
    std::mutex lock;
    std::vector<std::array<uint32_t, 3>> events;
};

// The channel runs on the node's thread from the moment it is opened; its
// user (the pipe bridge) attaches the event pool a little later. The bytes
// it delivered, or its end, before the pool came must still be reported,
// or the user waits for input that is already queued.
TEST_F(QvnChannel, AnEventPoolAttachedLateHearsWhatHappenedBefore)
{
    uint16_t port = 0;
    const int greeter = qvn_listen_loopback(&port, 8);
    ASSERT_GE(greeter, 0);
    server = make_server(9);
    const int tunnel = open_tunnel("qv:999", 9);
    ASSERT_GE(tunnel, 0);
    struct Case {
        const char* what;
        bool allowed;
        uint32_t flags;
    };
    for (const Case& c : {Case{"a greeting was delivered", true, QVN_Socket_Event_Pool_Base::EV_INPUT},
                          Case{"the peer refused the channel", false, QVN_Socket_Event_Pool_Base::EV_ERROR}}) {
        SCOPED_TRACE(c.what);
        qvn_set_allowed_local_ports(c.allowed ? std::vector<uint16_t>{port} : std::vector<uint16_t>{});
        ASSERT_GE(client->eec_open_qvn_socket(request("no-buffer", tunnel, port), socket), 0);
        int greeted = -1;
        if (c.allowed) {
            // The server speaks first, as a database server does.
            pollfd p{greeter, POLLIN, 0};
            ASSERT_EQ(1, ::poll(&p, 1, 20000));
            greeted = ::accept4(greeter, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(greeted, 0);
            ASSERT_EQ(5, ::send(greeted, "hello", 5, MSG_NOSIGNAL));
            ASSERT_TRUE(wait_until([&] { return socket->has_input(); }, 20000));
        } else {
            ASSERT_TRUE(wait_until([&] {
                char ch;
                return socket->recv_nonblocking(&ch, 1) == -WSAECONNREFUSED;
            },
                                   20000));
        }
        Recording_Pool pool;
        socket->set_event_pool(5, 77, &pool);
        EXPECT_TRUE(pool.heard(c.flags));
        if (c.allowed) {
            char buf[8] = {};
            EXPECT_EQ(5u, socket->recv(buf, sizeof buf));
            EXPECT_STREQ("hello", buf);
        }
        socket.reset();
        if (greeted >= 0)
            ::close(greeted);
    }
    ::close(greeter);
}

TEST(QvnChannelAddressing, HopsAndBufferingNames)
{
    EXPECT_EQ(VIZ_String("qv"), hop_name("qv:10.0.0.1;port:3306"));
    EXPECT_EQ(VIZ_String("10.0.0.1"), hop_value("qv:10.0.0.1;port:3306"));
    EXPECT_EQ(VIZ_String("qv:10.0.0.1"), first_hop("qv:10.0.0.1;port:3306"));
    EXPECT_EQ(VIZ_String("port:3306"), rest_of_route("qv:10.0.0.1;port:3306"));
    EXPECT_EQ(VIZ_String(""), hop_name("abc"));
    EXPECT_EQ(VIZ_String(""), hop_value("abc"));
    EXPECT_EQ(VIZ_String("abc"), first_hop("abc"));
    EXPECT_EQ(VIZ_String(""), rest_of_route("x"));
    EXPECT_EQ(1, parse_buffering("no-buffer"));
    EXPECT_EQ(2, parse_buffering("buffer"));
    EXPECT_EQ(3, parse_buffering("buffer_or_disconnect"));
    EXPECT_EQ(0, parse_buffering("Buffer"));
    EXPECT_EQ(0, parse_buffering("qv:999"));
}

TEST_F(QvnChannel, RequestsResolveByTunnelNameOrHandleAndPeersAddresseesAreChecked)
{
    Qvn_Echo_Server echo;
    qvn_set_allowed_local_ports({echo.port});
    server = make_server(7);
    const int tunnel = open_tunnel("qv:999", 7);
    ASSERT_GE(tunnel, 0);
    const std::string port = std::to_string(echo.port);
    struct Row {
        std::string request;
        bool opened; // eec_open_qvn_socket gave an end
        bool echoes; // and the peer made a TCP end for it
        const char* log;
    };
    const Row rows[] = {
        {"no-buffer;qv:999;port:" + port, true, true, nullptr},
        {"qv:999;port:" + port, true, true, "No 'buffering' tag specified"},
        {"buffer_or_disconnect;tunnel:" + std::to_string(tunnel) + ";port:" + port, true, true, nullptr},
        {"no-buffer;qv:10.0.0.9;port:3306", false, false, "new_QVN_ctx, No tunnel found for 'qv:10.0.0.9;port:3306'"},
        {"no-buffer;tunnel:99999;port:3306", false, false, "No tunnel found"},
        {"no-buffer;reverse:handle:99999", false, false, "Cannot find original handle"},
        {"no-buffer;reverse:what:1", false, false, "Unsupported request: 'reverse:what:1'"},
        {"no-buffer;qv:999;app:BOGUS", true, false, "Unsupported local connector requested 'app:BOGUS'. Unknown APP"},
        {"no-buffer;qv:999;app:AT_CLIENT_GATE", true, false, nullptr},
        {"no-buffer;qv:999;app:AT_SC", true, false, "app2ep() function is not provided"},
        {"no-buffer;qv:999;port:x", true, false, "is not allowed"},
        {"no-buffer;qv:999;reverse:channel:4000", true, false, "Unknown channel 4000"},
        {"no-buffer;qv:999;disk:1", true, false, "Unknown Type"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        capture.clear();
        const int id = client->eec_open_qvn_socket(VIZ_String(row.request.c_str()), socket);
        EXPECT_EQ(row.opened, id >= 0);
        EXPECT_EQ(row.opened, (bool)socket);
        if (row.echoes) {
            const auto data = random_bytes(5000, 1);
            std::vector<unsigned char> back;
            EXPECT_TRUE(round_trip(socket.get(), data, &back, 30000));
            EXPECT_EQ(data, back);
        } else if (row.opened) {
            // The peer refused the channel: the end reads so.
            EXPECT_TRUE(wait_until([&] {
                char c;
                return socket->recv_nonblocking(&c, 1) == -WSAECONNREFUSED;
            }));
        }
        if (row.log) {
            EXPECT_TRUE(wait_until([&] { return capture.contains(row.log); })) << capture.text();
        }
        socket.reset();
    }
    EXPECT_TRUE(wait_until([&] { return client->counters()->mem_locals.load() == 0; }));
}

// Keeps the in-memory sessions that peers open towards a node.
struct Sessions : QVN_session_acceptor {
    void add_session(QVN_Socket_Ptr* s) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (refuse)
            throw VIZ_Exception("refused");
        list.push_back(s);
    }
    QVN_Socket_Ptr* at(size_t i)
    {
        std::lock_guard<std::mutex> g(lock);
        return i < list.size() ? list[i] : nullptr;
    }
    ~Sessions()
    {
        for (QVN_Socket_Ptr* s : list)
            s->destroy();
    }
    std::mutex lock;
    std::vector<QVN_Socket_Ptr*> list;
    bool refuse = false;
};

TEST_F(QvnChannel, SessionsForTheClientGateAndChannelsBackThroughTheirTunnel)
{
    Sessions server_sessions, client_sessions;
    server = new QVN_Srv(VIZ_String("qv:999"), 100, &server_sessions, nullptr, 60000);
    ASSERT_GE(server->new_QVN_tunnel_acceptor_safe(qvn_port, 10, channel_ip(8)), 0);
    client = new QVN_Srv(VIZ_String("archiver"), 100, &client_sessions, nullptr, 60000);
    const int tunnel = client->new_QVN_tunnel_safe(VIZ_String("qv:999"), channel_endpoint(8), 10000, nullptr);
    ASSERT_GE(tunnel, 0);
    VIZ_String gate;
    gate.format("buffer;tunnel:%d;app:AT_CLIENT_GATE", tunnel);
    ASSERT_GE(client->eec_open_qvn_socket(gate, socket), 0);
    socket->send("ping", 4);
    ASSERT_TRUE(wait_until([&] { return server_sessions.at(0) != nullptr; }));
    QVN_Socket_Ptr* session = server_sessions.at(0);
    char buf[8] = {};
    session->recv_exact(buf, 4);
    EXPECT_STREQ("ping", buf);
    session->send("pong", 4);
    socket->recv_exact(buf, 4);
    EXPECT_STREQ("pong", buf);

    // The server opens a channel back through the tunnel that carries the
    // session; the client's node hands it to its own acceptor.
    VIZ_String back;
    back.format("no-buffer;reverse:handle:%d", session->handle_id());
    QVN_Socket_Holder reverse;
    ASSERT_GE(server->eec_open_qvn_socket(back, reverse), 0);
    reverse->send("back", 4);
    ASSERT_TRUE(wait_until([&] { return client_sessions.at(0) != nullptr; }));
    std::memset(buf, 0, sizeof buf);
    client_sessions.at(0)->recv_exact(buf, 4);
    EXPECT_STREQ("back", buf);
    reverse.reset();

    // A session the acceptor refuses closes the channel.
    {
        std::lock_guard<std::mutex> g(server_sessions.lock);
        server_sessions.refuse = true;
    }
    capture.clear();
    QVN_Socket_Holder refused;
    ASSERT_GE(client->eec_open_qvn_socket(gate, refused), 0);
    EXPECT_TRUE(wait_until([&] {
        char c;
        return refused->recv_nonblocking(&c, 1) == -WSAECONNREFUSED;
    }));
    EXPECT_TRUE(capture.contains("QVN_Server::new_srv_mem_local Exception in add_session()"));
    refused.reset();
    socket.reset();
    delete client;
    client = nullptr;
    delete server;
    server = nullptr;
}

TEST_F(QvnChannel, AHelloRenamingATunnelDoesNotMoveAChannelRoutedByHandle)
{
    Log_Level level(qvn_tunnel_group(), 2);
    Qvn_Echo_Server echo;
    qvn_set_allowed_local_ports({echo.port});
    server = make_server(3, "qv:A");
    server_b = make_server(4, "qv:B");
    const int to_a = open_tunnel("qv:A", 3);
    const int to_b = open_tunnel("qv:B", 4);
    ASSERT_GE(to_a, 0);
    ASSERT_GE(to_b, 0);
    // A refused channel makes B's end established, so that B's node (not
    // its handshake node) holds it; then it is the one handle of B with a
    // peer endpoint.
    {
        QVN_Socket_Holder refused;
        ASSERT_GE(client->eec_open_qvn_socket(request("no-buffer", to_b, 9), refused), 0);
    }
    int b_tunnel = -1;
    ASSERT_TRUE(wait_until([&] {
        for (int id = 0; id < 64 && b_tunnel < 0; ++id) {
            t_ip_endpoint ep;
            if (server_b->eec_get_peer_endpoint(id, &ep) == 0)
                b_tunnel = id;
        }
        return b_tunnel >= 0;
    }));
    server_b->eec_set_tunnel_name_no_rsp(b_tunnel, VIZ_String("qv:A"));
    ASSERT_TRUE(wait_until([&] { return capture.contains("HELLO 'qv:A'"); })) << capture.text();

    ASSERT_GE(client->eec_open_qvn_socket(request("no-buffer", to_a, echo.port), socket), 0);
    const auto data = random_bytes(100000, 3);
    std::vector<unsigned char> back;
    ASSERT_TRUE(round_trip(socket.get(), data, &back, 60000));
    EXPECT_EQ(data, back);
    // The channel went to A, whose TCP end reached the echo server; B has
    // nothing but its tunnel.
    EXPECT_EQ(server->counters()->connections.load(), 2);
    EXPECT_EQ(server_b->counters()->connections.load(), 1);
}

TEST_F(QvnChannel, ALocalTcpClientNamesItsChannelInAHeader)
{
    Qvn_Echo_Server echo;
    qvn_set_allowed_local_ports({echo.port});
    server = make_server(5);
    const int tunnel = open_tunnel("qv:999", 5);
    ASSERT_GE(tunnel, 0);
    const uint32_t local_address = process_fixed_port_address(7506, 82, 6);
    const int local = client->new_QVN_local_acceptor_safe(7506, local_address);
    ASSERT_GE(local, 0);

    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7506);
    a.sin_addr.s_addr = htonl(local_address);
    ASSERT_EQ(0, ::connect(c, (sockaddr*)&a, sizeof a));
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The header arrives in two pieces, with the first data behind it.
    std::string head = "&&&;buffer;tunnel:" + std::to_string(tunnel) + ";port:" + std::to_string(echo.port);
    ASSERT_EQ((ssize_t)head.size(), ::send(c, head.data(), head.size(), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string rest = "###\thello through the tunnel";
    ASSERT_EQ((ssize_t)rest.size(), ::send(c, rest.data(), rest.size(), 0));
    std::string got;
    char buf[256];
    while (got.size() < 24) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, "hello through the tunnel");
    // The connection dump shows the channel, its TCP end and its counters;
    // requests run in order, so the dump is out once the next call returns.
    testing::internal::CaptureStdout();
    client->eec_dump();
    client->eec_find_handle(tunnel);
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, dump.find("  ch:1\tL.")) << dump;
    EXPECT_NE(std::string::npos, dump.find("status:1, remote_id:")) << dump;
    EXPECT_NE(std::string::npos, dump.find("rule:buffer\n       \tsummary: down: 24,\tup: 24\n")) << dump;
    ::close(c);
    // The client's close ends the channel on both sides.
    EXPECT_TRUE(wait_until([&] { return server->counters()->connections.load() == 1; }));
    EXPECT_TRUE(wait_until([&] { return client->counters()->connections.load() == 1; }));

    // Headers that name no channel close their connection.
    for (const char* bad : {"###\tAAAAAAAA", "&&###\tAAAAAAAA", "XXX;no-buffer;qv:1###\tAAAA"}) {
        SCOPED_TRACE(bad);
        const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, ::connect(b, (sockaddr*)&a, sizeof a));
        ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ((ssize_t)std::strlen(bad), ::send(b, bad, std::strlen(bad), 0));
        EXPECT_EQ(0, ::recv(b, buf, sizeof buf, 0));
        ::close(b);
    }
    EXPECT_TRUE(wait_until([&] { return client->counters()->connections.load() == 1; }));
}

// A peer that floods CHANNEL_OPEN and reads nothing: each open is refused
// with a reply the node has to queue. The node stops reading that peer once
// its out stream reaches the bound, so the chunks in use stay bounded, and a
// channel of another tunnel is still served meanwhile.
TEST_F(QvnChannel, APeerThatFloodsOpensAndReadsNothingHoldsBoundedMemory)
{
    Log_Level level(qvn_tunnel_group(), 1);
    Qvn_Echo_Server echo;
    qvn_set_allowed_local_ports({echo.port});
    server = make_server(7);
    TCP_Socket tcp;
    const int small = 4096;
    ::setsockopt(tcp.handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    tcp.open(channel_endpoint(7), 5000);
    SSL_Socket flood(tcp.release(), false);
    // 128 opens of "port:1" (never allowed) per write.
    std::vector<unsigned char> batch;
    for (int i = 0; i < 128; ++i) {
        const unsigned char open[] = {0x00, 0x1c, 0x00, 0x03, 0, 0, 0, 7, 0, 0, 0x80, 0, 0, 0, 0x10, 0x20,
                                      0, 0, 0, 6, 'p', 'o', 'r', 't', ':', '1', 0, 0};
        batch.insert(batch.end(), open, open + sizeof open);
    }
    t_mem_chunk_monitor_impl* monitor = static_cast<t_mem_chunk_monitor_impl*>(t_mem_chunk_monitor::instance());
    // Replies to these opens would need 52 bytes each: about 16 MB without a
    // bound. The writes stall once the node stops reading.
    const size_t opens = 300000;
    size_t sent = 0;
    size_t offset = 0; // in the batch
    size_t peak = 0;
    int64_t stalled_since = 0;
    while (sent < opens) {
        const int r = flood.write(batch.data() + offset, (uint32_t)(batch.size() - offset));
        peak = std::max(peak, monitor->common());
        if (r > 0) {
            offset += (size_t)r;
            if (offset == batch.size()) {
                offset = 0;
                sent += 128;
            }
            stalled_since = 0;
            continue;
        }
        ASSERT_EQ(r, -11);
        // Writes also stall while a node on a loaded machine is only slow to
        // work through the opens buffered on the way: the flood goes on
        // until the node says it stopped reading (it never reads this peer
        // again), or for a minute without progress (then the check below
        // fails).
        if (capture.contains("its input is paused"))
            break;
        if (!stalled_since)
            stalled_since = VIZ_OS::monotonic_ms();
        else if (VIZ_OS::monotonic_ms() - stalled_since > 60000)
            break;
        pollfd p{flood.handle(), POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    // What the node did, for a flood that stalls without a pause: it may be
    // stuck, so nothing here waits for it.
    const auto state = [&] {
        const std::string text = capture.text();
        return std::to_string(sent) + " opens sent; the node made " + std::to_string(server->passes()) +
            " passes and holds " + std::to_string(server->counters()->tunnels.load()) +
            " tunnels; the end of the log:\n" + text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    };
    EXPECT_TRUE(wait_until([&] { return capture.contains("its input is paused"); }, std::chrono::seconds(60)))
        << state();
    // Another tunnel to the same node still carries a channel.
    const int tunnel = open_tunnel("qv:999", 7);
    ASSERT_GE(tunnel, 0);
    ASSERT_GE(client->eec_open_qvn_socket(request("no-buffer", tunnel, echo.port), socket), 0);
    const auto data = random_bytes(1 << 20, 11);
    std::vector<unsigned char> back;
    ASSERT_TRUE(round_trip(socket.get(), data, &back, 60000));
    EXPECT_EQ(sha256(data), sha256(back));
    peak = std::max(peak, monitor->common());
    // The bound of one out stream plus the echo channel's queues and chunks.
    EXPECT_LT(peak, (size_t)2 << 20) << sent << " opens sent";
}

// A channel back through the tunnel of a local TCP connection, named by the
// connection's endpoints: found by the end that joins both, refused (and
// logged) when no end does, and left without a word when the peer address
// is 0.
TEST_F(QvnChannel, AReverseRouteByEndpointsFindsTheLocalTcpConnectionsTunnel)
{
    Qvn_Echo_Server echo;
    qvn_set_allowed_local_ports({echo.port});
    Sessions sessions;
    server = new QVN_Srv(VIZ_String("qv:999"), 100, &sessions, nullptr, 60000);
    ASSERT_GE(server->new_QVN_tunnel_acceptor_safe(qvn_port, 10, channel_ip(9)), 0);
    const int tunnel = open_tunnel("qv:999", 9);
    ASSERT_GE(tunnel, 0);
    const uint32_t local_address = process_fixed_port_address(7507, 82, 9);
    ASSERT_GE(client->new_QVN_local_acceptor_safe(7507, local_address), 0);
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7507);
    a.sin_addr.s_addr = htonl(local_address);
    ASSERT_EQ(0, ::connect(c, (sockaddr*)&a, sizeof a));
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string head =
        "&&&;buffer;tunnel:" + std::to_string(tunnel) + ";port:" + std::to_string(echo.port) + "###\tping";
    ASSERT_EQ((ssize_t)head.size(), ::send(c, head.data(), head.size(), 0));
    char buf[8] = {};
    ASSERT_EQ(4, ::recv(c, buf, 4, MSG_WAITALL));
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ASSERT_EQ(0, ::getsockname(c, (sockaddr*)&me, &len));
    const std::string local = address_text(local_address) + ":7507";
    const std::string peer = address_text(ntohl(me.sin_addr.s_addr)) + ":" + std::to_string(ntohs(me.sin_port));
    auto open = [&](const std::string& route, QVN_Socket_Holder& s) {
        return client->eec_open_qvn_socket(VIZ_String(("no-buffer;" + route).c_str()), s);
    };

    QVN_Socket_Holder back;
    ASSERT_GE(open("reverse:endpoint:local:" + local + ":peer:" + peer, back), 0);
    back->send("back", 4);
    ASSERT_TRUE(wait_until([&] { return sessions.at(0) != nullptr; }));
    std::memset(buf, 0, sizeof buf);
    sessions.at(0)->recv_exact(buf, 4);
    EXPECT_STREQ("back", buf);

    const std::string other_peer = address_text(ntohl(me.sin_addr.s_addr)) + ":" + std::to_string(ntohs(me.sin_port) ^ 1);
    QVN_Socket_Holder none;
    EXPECT_LT(open("reverse:endpoint:local:" + local + ":peer:" + other_peer, none), 0);
    EXPECT_TRUE(capture.contains("new_QVN_ctx, Cannot find original handle for request 'reverse:endpoint:local:"));
    capture.clear();
    EXPECT_LT(open("reverse:endpoint:local:" + local + ":peer:0.0.0.0:1", none), 0);
    EXPECT_LT(open("reverse:endpoint:local:" + local, none), 0);
    EXPECT_FALSE(capture.contains("new_QVN_ctx, ")) << capture.text();
    back.reset();
    ::close(c);
}

} // namespace
