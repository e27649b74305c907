// Tunnels between real nodes over loopback 127.B.80.x: HELLO and heartbeats
// between two nodes, the input time-out, crafted frames from a raw TLS peer,
// and openssl's s_client and s_server as independent peers.
#include "qvn_test_util.h"
#include "qvnet/qvn_log.h"
#include "qvnet/qvn_srv.h"
#include "qvnet/qvn_tunnel.h"
#include "qvnet/ssl_socket.h"
#include "viz/viz_time.h"

#include "support/elapsed.h"
#include "support/loopback.h"
#include "support/tunnel_pair.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

uint32_t tunnel_ip(int last) { return process_fixed_port_address(qvn_port, 80, (uint8_t)last); }
std::string ip_text(int last) { return address_text(tunnel_ip(last)); }

t_ip_endpoint tunnel_endpoint(int last, uint16_t port = qvn_port)
{
    t_ip_endpoint ep;
    ep.addr = t_ip_address::v4(tunnel_ip(last));
    ep.port = port;
    return ep;
}

Bytes frame(uint16_t type, const Bytes& body, int length = -1)
{
    const uint32_t total = length < 0 ? (uint32_t)body.size() + 4 : (uint32_t)length;
    Bytes out{(unsigned char)(total >> 8), (unsigned char)total, (unsigned char)(type >> 8), (unsigned char)type};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes hb = frame(0, hex("00000001"));
const Bytes hello_qv999 = frame(0, hex("00000000 00000006 71763a393939 0000"));
// CHANNEL_OPEN from channel 7 to "port:3306", and the refusal it gets.
const Bytes channel_open = frame(3, hex("00000007 00008000 00001020 00000009 706f72743a33333036 000000"));
const Bytes open_failure = frame(5, hex("00000007 00000002 00000021 6661696c656420746f20637265617465206c6f63616c"
                                        "20636f6e6e656374696f6e 000000"));

bool contains(const Bytes& hay, const Bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A TLS client of our own SSL socket that writes raw bytes, for frames no
// node would send.
class Raw_Peer {
public:
    explicit Raw_Peer(const t_ip_endpoint& ep)
    {
        TCP_Socket s;
        s.open(ep, 5000);
        ssl_.reset(new SSL_Socket(s.release(), false));
    }

    bool write(const Bytes& bytes)
    {
        size_t done = 0;
        const int64_t end = VIZ_OS::monotonic_ms() + 10000;
        while (done < bytes.size() && VIZ_OS::monotonic_ms() < end) {
            int r = ssl_->write(bytes.data() + done, (uint32_t)(bytes.size() - done));
            if (r > 0)
                done += (size_t)r;
            else if (r == -11)
                wait(POLLIN | POLLOUT);
            else
                return false;
        }
        return done == bytes.size();
    }

    // Reads until want is among the bytes, the connection ends or the time
    // is up; false when the connection ended.
    bool read_until(const Bytes& want, int timeout_ms = 20000)
    {
        const int64_t end = VIZ_OS::monotonic_ms() + timeout_ms;
        while (VIZ_OS::monotonic_ms() < end) {
            if (!want.empty() && contains(got, want))
                return true;
            unsigned char buf[4096];
            int r = ssl_->read(buf, sizeof buf);
            if (r > 0)
                got.insert(got.end(), buf, buf + r);
            else if (r == -11)
                wait(POLLIN);
            else
                return false;
        }
        return true;
    }

    // The connection ended within the time.
    bool closed(int timeout_ms = 20000) { return !read_until({}, timeout_ms); }

    Bytes got;

private:
    void wait(short events)
    {
        pollfd p{ssl_->handle(), events, 0};
        ::poll(&p, 1, 20);
    }
    std::unique_ptr<SSL_Socket> ssl_;
};

std::atomic<int> disconnected_id{-1};
void on_disconnect(int32_t id) { disconnected_id = id; }

class QvnTunnel : public ::testing::Test, protected TunnelPair {
protected:
    // The QV side: a node named "qv:999" listening on 127.B.80.<last>.
    void make_server(int last, int accepted_timeout_ms = 60000, int max_tunnels = 10)
    {
        ASSERT_GE(Listen(tunnel_ip(last), nullptr, accepted_timeout_ms, max_tunnels), 0);
    }
};

TEST_F(QvnTunnel, TwoNodesExchangeHelloAndHeartbeats)
{
    // At the debug level the trace shows every message's record.
    Log_Level level(qvn_tunnel_group(), 4);
    make_server(1);
    disconnected_id = -1;
    const int id = Connect(tunnel_ip(1), "qv:999", 10000, on_disconnect);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(wait_until([&] { return capture.contains("HELLO 'archiver'"); }));
    EXPECT_TRUE(wait_until([&] { return server->counters()->tunnels.load() == 1; }));
    // Each side heartbeats once established and idle for 5 s; the client is
    // established by the server's first heartbeat.
    EXPECT_TRUE(wait_until([&] { return capture.count(", HB\n") >= 2; }, 20000)) << capture.text();
    EXPECT_GE(capture.count("send_hb_prob"), 2u);
    // The session name carries the account word: sent, never logged.
    client->eec_set_tunnel_name_no_rsp(id, VIZ_String("QVArchive:rozaz"));
    EXPECT_TRUE(wait_until([&] { return capture.contains("HELLO 'QVArchive:***'"); }));
    EXPECT_TRUE(capture.contains("send_hello_packet, name:QVArchive:***\n"));
    EXPECT_TRUE(capture.contains("out t_msg_global_request{request_type=0(TL_GREQUEST_HELLO) my_hop='archiver'}\n"));
    EXPECT_TRUE(capture.contains("in  t_msg_global_request{request_type=1(TL_GREQUEST_HB)}\n"));
    EXPECT_TRUE(capture.contains("t_msg_global_request{request_type=0(TL_GREQUEST_HELLO) my_hop='QVArchive:***'}\n"));
    EXPECT_FALSE(capture.contains("rozaz"));
    t_ip_endpoint peer;
    ASSERT_EQ(0, client->eec_get_peer_endpoint(id, &peer));
    EXPECT_EQ(peer.port, qvn_port);

    client->eec_close_handle(id);
    EXPECT_TRUE(wait_until([&] { return disconnected_id.load() == id; }));
    EXPECT_TRUE(wait_until([&] { return server->counters()->tunnels.load() == 0; }));
    EXPECT_EQ(client->counters()->tunnels.load(), 0);
}

// Holds each client handshake step that waits for the server until the
// server's answer is on the socket, so that whatever reads next, not the
// write that started the step, takes the handshake to its end. Installed on
// the process's SSL context for one test, the node's own callback restored
// after it.
void peer_answers_first_callback(const SSL* ssl, int where, int ret)
{
    if (SSL_is_server(ssl) || !(where & SSL_CB_EXIT) || ret >= 0)
        return;
    pollfd p{SSL_get_fd(ssl), POLLIN, 0};
    ::poll(&p, 1, 10000);
}

class Peer_Answers_First {
public:
    Peer_Answers_First() : ctx_(ssl_global_init()), saved_(SSL_CTX_get_info_callback(ctx_))
    {
        SSL_CTX_set_info_callback(ctx_, peer_answers_first_callback);
    }
    ~Peer_Answers_First() { SSL_CTX_set_info_callback(ctx_, saved_); }

private:
    SSL_CTX* ctx_;
    void (*saved_)(const SSL*, int, int);
};

TEST_F(QvnTunnel, TheHelloGoesOutWhenAReadEndsTheHandshake)
{
    // The client's write stops at its Finished; the server's Finished is
    // then already there when the node reads, and that read ends the
    // handshake while the HELLO still waits in the out stream.
    Log_Level level(qvn_tunnel_group(), 2);
    Peer_Answers_First hook;
    make_server(9);
    const int id = Connect(tunnel_ip(9), "qv:999", 60000);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(wait_until([&] { return capture.contains("HELLO 'archiver'"); }, 20000)) << capture.text();
    EXPECT_TRUE(wait_until([&] { return server->counters()->tunnels.load() == 1; }));
    // The nodes end before the context gets its callback back.
    delete client;
    client = nullptr;
    delete server;
    server = nullptr;
}

TEST_F(QvnTunnel, ASilentTunnelIsClosedByTheInputTimeout)
{
    Log_Level level(qvn_tunnel_group(), 2);
    make_server(2, 1500);
    Raw_Peer peer(tunnel_endpoint(2));
    ASSERT_TRUE(peer.write(hello_qv999));
    EXPECT_TRUE(wait_until([&] { return capture.contains("HELLO 'qv:999'"); }));
    const int64_t start = VIZ_OS::monotonic_ms();
    EXPECT_TRUE(peer.closed(15000));
    EXPECT_GE(VIZ_OS::monotonic_ms() - start, 500);
    EXPECT_TRUE(capture.contains("check_in(), connection timeout"));
    EXPECT_TRUE(wait_until([&] { return server->counters()->tunnels.load() == 0; }));
}

struct Crafted {
    const char* what;
    Bytes bytes;
    bool accepted;
    const char* log;
};

TEST_F(QvnTunnel, CraftedFramesAreTakenOrCloseTheTunnel)
{
    make_server(3);
    const Crafted table[] = {
        {"largest frame", frame(0, hex("00000001") + Bytes(4120, 0)), true, ""},
        {"one byte too large", frame(0, hex("00000001") + Bytes(4121, 0)), false, "Invalid msg size 4129"},
        {"length 0", frame(0, hex("00000001"), 0), false, "Invalid msg size 0"},
        {"length 3", frame(0, hex("00000001"), 3), false, "Invalid msg size 3"},
        {"length 65535", frame(0, hex("00000001"), 65535), false, "Invalid msg size 65535"},
        {"type 14", frame(14, hex("00000001")), false, "Unknown msg type: 14"},
        {"type 0xffff", frame(0xffff, hex("00000001")), false, "Unknown msg type: 65535"},
        {"request success", frame(1, hex("00000001")), false, "Unsuppored msg type: TL_MSG_REQUEST_SUCCESS"},
        {"channel eof", frame(9, hex("00000001")), false, "Unsuppored msg type: TL_MSG_CHANNEL_EOF"},
        {"channel failure", frame(13, {}), false, "Unsuppored msg type: TL_MSG_CHANNEL_FAILURE"},
        {"global request type 2", frame(0, hex("00000002")), false, "does not decode"},
        {"empty global request", frame(0, {}), false, "does not decode"},
        {"HELLO name past the frame", frame(0, hex("00000000 7fffffff 41414141")), false, "does not decode"},
        {"close of 3 bytes", frame(10, hex("000000")), false, "does not decode"},
        {"open, addressee past the frame", frame(3, hex("00000007 00008000 00001020 ffffffff")), false,
         "does not decode"},
        {"two frames at once", hb + hb, true, ""},
        {"data for no channel", frame(7, hex("00000009 0102030405")), true, "data arrived for unknown channel 9"},
        {"close for no channel", frame(10, hex("00000009")), true, "no channel 9 found to close"},
        {"window for no channel", frame(6, hex("00000009 00000010")), true, "window adjust for invalid channel 9"},
    };
    for (const Crafted& c : table) {
        SCOPED_TRACE(c.what);
        capture.clear();
        Raw_Peer peer(tunnel_endpoint(3));
        // The first frame establishes the tunnel, which then moves to the node.
        ASSERT_TRUE(peer.write(hb));
        ASSERT_TRUE(peer.write(c.bytes));
        if (c.accepted) {
            // Still there: a CHANNEL_OPEN behind it is answered.
            ASSERT_TRUE(peer.write(channel_open));
            EXPECT_TRUE(peer.read_until(open_failure));
            EXPECT_TRUE(contains(peer.got, open_failure));
        } else {
            EXPECT_TRUE(peer.closed());
            EXPECT_FALSE(contains(peer.got, open_failure));
        }
        EXPECT_TRUE(capture.contains(c.log)) << capture.text();
    }
    EXPECT_TRUE(wait_until([&] { return server->counters()->tunnels.load() <= 4; }));
}

TEST_F(QvnTunnel, TheListenerAdmitsFewerThanItsLimitPlusFour)
{
    // A limit of -2 admits two tunnels.
    make_server(8, 60000, -2);
    Raw_Peer first(tunnel_endpoint(8));
    Raw_Peer second(tunnel_endpoint(8));
    for (Raw_Peer* p : {&first, &second}) {
        ASSERT_TRUE(p->write(channel_open));
        EXPECT_TRUE(p->read_until(open_failure));
    }
    ASSERT_TRUE(wait_until([&] { return server->counters()->tunnels.load() == 2; }));
    Raw_Peer third(tunnel_endpoint(8));
    EXPECT_TRUE(third.closed());
    EXPECT_TRUE(capture.contains("too many connections, rejecting"));
    EXPECT_EQ(server->counters()->tunnels.load(), 2);
}

// A node whose wait set is full would close a new tunnel at its hand-over,
// after giving out its id: it refuses the tunnel at once instead.
TEST_F(QvnTunnel, ANodeWithoutRoomForAnotherTunnelSaysSoAtOnce)
{
    Client();
    // Local listeners on ports of the kernel's choice fill the node's set.
    for (int i = 0; i < 80 && client->sockets() < client->socket_limit(); ++i)
        ASSERT_GE(client->new_QVN_local_acceptor_safe(0, tunnel_ip(9)), 0);
    ASSERT_EQ(client->sockets(), client->socket_limit());
    EXPECT_EQ(-10024, Connect(tunnel_ip(9), "qv:999", 5000));
    EXPECT_TRUE(capture.contains("no room for a tunnel")) << capture.text();
    EXPECT_EQ(client->counters()->tunnels.load(), 0);
}

TEST_F(QvnTunnel, AFrameInPiecesIsProcessedWhenComplete)
{
    Log_Level level(qvn_tunnel_group(), 2);
    make_server(4);
    Raw_Peer peer(tunnel_endpoint(4));
    ASSERT_TRUE(peer.write(hb));
    // HELLO, one TLS record per byte, then a frame and a half in one record.
    for (unsigned char b : hello_qv999) {
        ASSERT_TRUE(peer.write(Bytes{b}));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(wait_until([&] { return capture.contains("HELLO 'qv:999'"); }));
    ASSERT_TRUE(peer.write(channel_open + Bytes(channel_open.begin(), channel_open.begin() + 10)));
    ASSERT_TRUE(peer.read_until(open_failure));
    peer.got.clear();
    ASSERT_TRUE(peer.write(Bytes(channel_open.begin() + 10, channel_open.end())));
    EXPECT_TRUE(peer.read_until(open_failure));
    EXPECT_EQ(capture.count("process_msg_channel_open"), 2u);
}

// --- openssl as the peer --------------------------------------------------------------

std::string temp_dir()
{
    char pattern[] = "/tmp/qvn_tunnel_XXXXXX";
    const char* d = ::mkdtemp(pattern);
    return d ? d : "";
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool have_openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

TEST_F(QvnTunnel, OpensslClientHandshakesAndIsRefusedItsChannel)
{
    if (!have_openssl())
        GTEST_SKIP() << "openssl is not installed";
    make_server(5, 2000);
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    {
        std::ofstream in(dir + "/in", std::ios::binary);
        in.write(reinterpret_cast<const char*>(channel_open.data()), (std::streamsize)channel_open.size());
    }
    for (const char* version : {"", "-tls1"}) {
        SCOPED_TRACE(version);
        // The tunnel's input time-out ends the connection, and s_client with it.
        const std::string cmd = "timeout 20 openssl s_client -brief -ign_eof " + std::string(version) +
            " -cipher 'ADH-AES256-SHA:@SECLEVEL=0' -connect " + ip_text(5) + ":7505 <" + dir + "/in >" + dir +
            "/out 2>" + dir + "/err";
        std::system(cmd.c_str());
        const std::string out = slurp(dir + "/out");
        const std::string err = slurp(dir + "/err");
        EXPECT_NE(err.find("Ciphersuite: ADH-AES256-SHA"), std::string::npos) << err;
        if (*version) {
            EXPECT_NE(err.find("Protocol version: TLSv1\n"), std::string::npos) << err;
        }
        EXPECT_TRUE(contains(Bytes(out.begin(), out.end()), open_failure));
    }
    // At the default security level the suite is not offered: no handshake.
    const std::string cmd = "timeout 20 openssl s_client -brief -cipher 'ADH-AES256-SHA' -connect " + ip_text(5) +
        ":7505 </dev/null >" + dir + "/out 2>" + dir + "/err";
    std::system(cmd.c_str());
    EXPECT_EQ(slurp(dir + "/err").find("Ciphersuite"), std::string::npos);
    std::system(("rm -rf " + dir).c_str());
}

TEST_F(QvnTunnel, OpensslServerReceivesTheHelloFrame)
{
    if (!have_openssl())
        GTEST_SKIP() << "openssl is not installed";
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, std::system(("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + dir + "/dh.pem 2>/dev/null").c_str()));
    // s_server closes at the end of its input: the input is a sleep that the
    // test ends once it has seen the frame; one connection, then it exits.
    const std::string cmd = "exec 2>/dev/null; sh -c 'echo $$ >" + dir + "/pid; exec sleep 60' | timeout 60 openssl s_server -naccept 1 "
                                                                         "-quiet -nocert -cipher 'ADH-AES256-SHA:@SECLEVEL=0' -dhparam " +
        dir + "/dh.pem -accept " + ip_text(6) +
        ":7505 >" + dir + "/out 2>" + dir + "/err";
    std::thread peer([&] { std::system(cmd.c_str()); });
    Client("qv:999");
    int id = -1;
    wait_until([&] {
        id = Connect(tunnel_ip(6), "qv:10.0.0.1");
        return id >= 0;
    },
               15000);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(wait_until([&] {
        const std::string out = slurp(dir + "/out");
        return contains(Bytes(out.begin(), out.end()), hello_qv999);
    },
                           15000))
        << slurp(dir + "/err");
    const std::string out = slurp(dir + "/out");
    EXPECT_EQ(Bytes(out.begin(), out.end()), hello_qv999);
    client->eec_close_handle(id);
    ASSERT_TRUE(wait_until([&] { return std::atoi(slurp(dir + "/pid").c_str()) > 1; }));
    const pid_t sleeper = (pid_t)std::atoi(slurp(dir + "/pid").c_str());
    ASSERT_GT(sleeper, 1);
    ::kill(sleeper, SIGTERM);
    peer.join();
    std::system(("rm -rf " + dir).c_str());
}

TEST_F(QvnTunnel, AnIdleTunnelWakesOnlyForHeartbeatsAndTimeOuts)
{
    make_server(7);
    ASSERT_GE(Connect(tunnel_ip(7)), 0);
    ASSERT_TRUE(wait_until([&] { return server->counters()->tunnels.load() == 1; }));
    // An idle tunnel's loops wake for heartbeats and time-outs, not in a spin:
    // a count of their passes, which a loaded machine cannot raise (what
    // the passes cost in CPU is measured by bench/qvn_idle_bench).
    // A spin makes thousands of passes a second: three seconds tell it.
    const uint64_t passes = client->passes() + server->passes();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long seconds = (ms_since(t0) + 999) / 1000;
    const uint64_t n = client->passes() + server->passes() - passes;
    std::printf("idle tunnel, both ends: %llu passes in %lld s\n", (unsigned long long)n, seconds);
    EXPECT_LE(n, 10u * (uint64_t)seconds);
}

} // namespace
