// Threads of in-memory ends that read their tunnel's socket themselves while
// they wait (the tunnel's reader and its followers), through real tunnels
// between two nodes on loopback 127.B.87.x: several channels of one tunnel
// at once in both directions, a frame only the node may handle arriving
// while an end's thread reads (a new channel, a local TCP connection's
// data), a channel read without blocking while the blocking reader of
// another has stopped reading, a waiting reader woken by each kind of
// close, short channels one after another (each open and close arrives
// after the last reader left) against the same exchange over a plain
// socket, a node that sleeps while an end's thread waits to read, tunnels
// opened at once beyond what a node watches, stalled and reconnecting
// handshakes from one address, handshake places held by silent or
// trickling peers of several addresses (callers from another address, the
// handshake time), a blocking send to a peer that
// answers and closes at once, a peer that falls silent and a send waiting
// for window cancelled by close() while an end's thread reads, and the code
// of a refused channel for each cause.
#include "qvn_local_server.h"
#include "qvn_test_util.h"
#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_srv.h"
#include "qvnet/qvn_tunnel.h"
#include "qvnet/qvn_would_block.h"

#include "support/elapsed.h"
#include "support/loopback.h"
#include "support/tunnel_pair.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t reader_test_ip(int last) { return process_fixed_port_address(qvn_port, 87, (uint8_t)last); }

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = (char)(i * (131 + seed) + i / 251 + seed);
    return s;
}

std::string receive(QVN_Socket_Ptr* s, size_t n)
{
    std::string got(n, 0);
    s->recv_exact(got.data(), n);
    return got;
}

// The handshake time for one test (a tunnel reads it when it is made), the
// default again after it.
class Handshake_Time {
public:
    explicit Handshake_Time(int ms) { qvn_set_handshake_time(ms); }
    ~Handshake_Time() { qvn_set_handshake_time(QVN_HANDSHAKE_MS); }
    Handshake_Time(const Handshake_Time&) = delete;
    Handshake_Time& operator=(const Handshake_Time&) = delete;
};

// A tunnel from node to the echoing side "qv:999" at address, a channel
// through it and an echo of 16 bytes on it; then the tunnel is held for
// hold_ms and closed. "ok", or what went wrong.
std::string tunnel_echo(QVN_Srv* node, uint32_t address, int timeout_ms, unsigned seed, int hold_ms)
{
    t_ip_endpoint ep;
    ep.addr = t_ip_address::v4(address);
    ep.port = qvn_port;
    const int tunnel = node->new_QVN_tunnel_safe(VIZ_String("qv:999"), ep, timeout_ms, nullptr);
    if (tunnel < 0)
        return "no tunnel " + std::to_string(tunnel);
    VIZ_String request;
    request.format("no-buffer;tunnel:%d;app:AT_CLIENT_GATE", tunnel);
    QVN_Socket_Holder s;
    const int opened = node->eec_open_qvn_socket(request, s);
    const std::string data = pattern(16, seed);
    std::string echo;
    if (opened < 0)
        echo = "refused " + std::to_string(opened);
    else
        try {
            s->send(data.data(), data.size());
            echo = receive(s.get(), data.size()) == data ? "ok" : "wrong bytes";
        } catch (const Socket_Error& e) {
            echo = "failed " + std::to_string(e.error_code());
        }
    s.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    node->eec_close_handle(tunnel);
    return echo;
}

// The ends peers open, kept for the test; a session may be served by a
// thread that echoes everything back until its channel ends, or one that
// echoes the first bytes and closes the channel at once.
struct Reader_Sessions : QVN_session_acceptor {
    void add_session(QVN_Socket_Ptr* s) override
    {
        std::lock_guard<std::mutex> g(lock);
        list.push_back(s);
        if (echo)
            threads.emplace_back([s] {
                char buf[20000];
                try {
                    for (;;) {
                        const size_t n = s->recv(buf, sizeof buf);
                        s->send(buf, n);
                    }
                } catch (const VIZ_Exception&) {
                }
            });
        if (answer_and_close > 0) {
            // Many such sessions come one after another: the threads that
            // are over are joined as new ones come.
            std::erase_if(threads, [this](std::thread& t) {
                if (!finished.contains(t.get_id()))
                    return false;
                finished.erase(t.get_id());
                t.join();
                return true;
            });
            threads.emplace_back([this, s, n = answer_and_close] {
                std::string buf(n, 0);
                try {
                    s->recv_exact(buf.data(), n);
                    s->send(buf.data(), n);
                } catch (const VIZ_Exception&) {
                }
                s->close();
                std::lock_guard<std::mutex> g(lock);
                finished.insert(std::this_thread::get_id());
            });
        }
    }
    QVN_Socket_Ptr* at(size_t i)
    {
        std::lock_guard<std::mutex> g(lock);
        return i < list.size() ? list[i] : nullptr;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return list.size();
    }
    // The node that made the ends must be gone (it ended their channels).
    void end()
    {
        for (std::thread& t : threads)
            t.join();
        threads.clear();
        finished.clear();
        for (QVN_Socket_Ptr* s : list)
            s->destroy();
        list.clear();
    }
    ~Reader_Sessions() { end(); }
    // Set before the first session comes.
    bool echo = false;
    size_t answer_and_close = 0;
    std::mutex lock;
    std::vector<QVN_Socket_Ptr*> list;
    std::vector<std::thread> threads;
    std::set<std::thread::id> finished;
};

class QvnTunnelReader : public ::testing::Test, protected TunnelPair {
protected:
    int connect(int last)
    {
        EXPECT_GE(Listen(reader_test_ip(last), &sessions), 0);
        return Connect(reader_test_ip(last));
    }
    // A channel of the client's tunnel into s; false when none opened.
    bool open(QVN_Socket_Holder& s, int tunnel, const char* route = "app:AT_CLIENT_GATE")
    {
        VIZ_String request;
        request.format("no-buffer;tunnel:%d;%s", tunnel, route);
        EXPECT_GE(client->eec_open_qvn_socket(request, s), 0);
        return bool(s);
    }
    // A channel of the tunnel into end whose session has come to the peer
    // (the end sent it a byte first); false when it did not.
    bool open_session(QVN_Socket_Holder& end, int tunnel)
    {
        const size_t before = sessions.count();
        if (!open(end, tunnel))
            return false;
        end->send("w", 1);
        return wait_until([&] { return sessions.count() == before + 1; });
    }
    // The nodes go before the sessions (their end ends the echoing
    // threads), and the test's own ends before the nodes.
    void TearDown() override
    {
        delete client;
        client = nullptr;
        delete server;
        server = nullptr;
        sessions.end();
    }
    Reader_Sessions sessions;
};

TEST_F(QvnTunnelReader, SeveralChannelsOfOneTunnelEachReadByItsOwnThreadsArriveWhole)
{
    // Each channel: one thread sends, another reads the echo, both blocking;
    // on the other side one thread per channel echoes. Whoever waits reads
    // the socket for all of them, on both sides.
    sessions.echo = true;
    const int tunnel = connect(1);
    ASSERT_GE(tunnel, 0);
    constexpr int channels = 4;
    std::vector<std::unique_ptr<QVN_Socket_Holder>> ends;
    for (int i = 0; i < channels; ++i) {
        ends.push_back(std::make_unique<QVN_Socket_Holder>());
        ASSERT_TRUE(open(*ends.back(), tunnel));
    }
    std::vector<std::string> sent(channels), got(channels);
    std::vector<std::thread> threads;
    for (int i = 0; i < channels; ++i) {
        // Several windows, sent in pieces of different sizes.
        sent[i] = pattern(300000 + 7919 * (size_t)i, (unsigned)i);
        QVN_Socket_Ptr* s = ends[(size_t)i]->get();
        threads.emplace_back([s, &sent, i] {
            const std::string& data = sent[(size_t)i];
            for (size_t done = 0, piece = 1000 + 3000 * (size_t)i; done < data.size(); done += piece)
                s->send(data.data() + done, std::min(piece, data.size() - done));
        });
        threads.emplace_back([s, &sent, &got, i] {
            try {
                got[(size_t)i] = receive(s, sent[(size_t)i].size());
            } catch (const VIZ_Exception&) {
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < channels; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[(size_t)i].size(), got[(size_t)i].size());
        EXPECT_TRUE(sent[(size_t)i] == got[(size_t)i]);
    }
    ends.clear();
}

TEST_F(QvnTunnelReader, FramesForTheNodeArriveWhileAnEndsThreadReads)
{
    // The accepting side's session waits in a blocking read (it reads that
    // tunnel's socket); meanwhile the peer opens another session and a
    // channel to a local TCP server there, whose frames only the node
    // handles. Both work, and the waiting session gets its bytes after them.
    Qvn_Echo_Server echo;
    ASSERT_NE(0, echo.port);
    qvn_set_allowed_local_ports({echo.port});
    const int tunnel = connect(2);
    ASSERT_GE(tunnel, 0);
    QVN_Socket_Holder first;
    ASSERT_TRUE(open(first, tunnel));
    first->send("1", 1);
    ASSERT_TRUE(wait_until([&] { return sessions.count() == 1; }));
    std::string waited;
    std::thread waiting([&] {
        try {
            waited = receive(sessions.at(0), 2 + 100000);
        } catch (const VIZ_Exception&) {
        }
    });
    // The waiting thread is let go below whatever happens here.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QVN_Socket_Holder second;
        if (!open(second, tunnel))
            break;
        second->send("2", 1);
        if (!wait_until([&] { return sessions.count() == 2 + (size_t)round; })) {
            ADD_FAILURE() << "the second session did not come";
            break;
        }
        EXPECT_EQ("2", receive(sessions.at(1 + (size_t)round), 1));
        VIZ_String route;
        route.format("port:%u", (unsigned)echo.port);
        QVN_Socket_Holder tcp;
        if (!open(tcp, tunnel, route.c_str()))
            break;
        const std::string data = pattern(70000, (unsigned)round);
        tcp->send(data.data(), data.size());
        EXPECT_TRUE(data == receive(tcp.get(), data.size()));
    }
    const std::string rest = pattern(100000, 9);
    first->send("1", 1);
    first->send(rest.data(), rest.size());
    waiting.join();
    EXPECT_TRUE("11" + rest == waited);
    first.reset();
}

TEST_F(QvnTunnelReader, AChannelReadWithoutBlockingIsServedWhileAnotherChannelsReaderHasStopped)
{
    // The first channel's thread reads once, blocking (so it read the
    // socket), and then reads no more: the node takes the socket back and
    // the second channel, read only without blocking, gets all its bytes.
    const int tunnel = connect(3);
    ASSERT_GE(tunnel, 0);
    QVN_Socket_Holder stopped, polled;
    ASSERT_TRUE(open(stopped, tunnel));
    ASSERT_TRUE(open(polled, tunnel));
    stopped->send("s", 1);
    polled->send("p", 1);
    ASSERT_TRUE(wait_until([&] { return sessions.count() == 2; }));
    std::thread answer([&] { sessions.at(0)->send("S", 1); });
    EXPECT_EQ("S", receive(stopped.get(), 1));
    answer.join();
    const std::string data = pattern(200000, 3);
    std::thread sender([&] {
        try {
            sessions.at(1)->send(data.data(), data.size());
        } catch (const VIZ_Exception&) {
        }
    });
    std::string got;
    char buf[8192];
    EXPECT_TRUE(wait_until([&] {
        for (int n; (n = polled->recv_nonblocking(buf, sizeof buf)) > 0;)
            got.append(buf, (size_t)n);
        return got.size() >= data.size();
    }));
    sender.join();
    EXPECT_TRUE(data == got);
    stopped.reset();
    polled.reset();
}

// The same exchange as a short channel's, over plain loopback TCP: a
// connection, 64 bytes echoed by a thread made for it, the close.
class Plain_Echo_Exchange {
public:
    Plain_Echo_Exchange()
    {
        listener_ = qvn_listen_loopback(&port_, 16);
        if (listener_ >= 0)
            acceptor_ = std::thread([this] { serve(); });
    }
    ~Plain_Echo_Exchange()
    {
        if (listener_ >= 0) {
            ::shutdown(listener_, SHUT_RDWR);
            acceptor_.join();
            ::close(listener_);
        }
        for (std::thread& t : sessions_)
            t.join();
    }
    bool listening() const { return listener_ >= 0; }
    // One exchange: whether the bytes came back whole.
    bool run(const std::string& data)
    {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        bool ok = s >= 0 && ::connect(s, (sockaddr*)&a, sizeof a) == 0 &&
            ::send(s, data.data(), data.size(), MSG_NOSIGNAL) == (ssize_t)data.size();
        std::string got(data.size(), 0);
        for (size_t done = 0; ok && done < got.size();) {
            const ssize_t n = ::recv(s, got.data() + done, got.size() - done, 0);
            ok = n > 0;
            done += ok ? (size_t)n : 0;
        }
        if (s >= 0)
            ::close(s);
        return ok && got == data;
    }

private:
    void serve()
    {
        for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            sessions_.emplace_back([c] {
                char buf[256];
                for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
                    (void)!::send(c, buf, (size_t)n, MSG_NOSIGNAL);
                ::close(c);
            });
    }
    uint16_t port_ = 0;
    int listener_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
};

TEST_F(QvnTunnelReader, ShortChannelsOneAfterAnotherAreAnsweredAboutAsSoonAsOverAPlainSocket)
{
    // Each channel: opened, 64 bytes echoed by the peer's session thread
    // (which reads the socket while it waits), closed. The peer's next open
    // and the close arrive after that thread has left with nobody to take
    // over: the node must watch the socket again at once, not at its next
    // wake-up. Each channel runs between two of the same exchanges over a
    // plain socket, and is compared with the slower of those two: a loaded
    // machine slows the three alike, a stall only the channel.
    sessions.echo = true;
    const int tunnel = connect(5);
    ASSERT_GE(tunnel, 0);
    Plain_Echo_Exchange plain;
    ASSERT_TRUE(plain.listening());
    const std::string data = pattern(64, 5);
    using Clock = std::chrono::steady_clock;
    constexpr int channels = 100;
    std::vector<Clock::duration> channel(channels), plain_before(channels + 1);
    for (int i = 0; i <= channels; ++i) {
        SCOPED_TRACE(i);
        Clock::time_point t0 = Clock::now();
        ASSERT_TRUE(plain.run(data));
        plain_before[(size_t)i] = Clock::now() - t0;
        if (i == channels)
            break;
        t0 = Clock::now();
        {
            QVN_Socket_Holder s;
            ASSERT_TRUE(open(s, tunnel));
            s->send(data.data(), data.size());
            ASSERT_TRUE(data == receive(s.get(), data.size()));
        }
        channel[(size_t)i] = Clock::now() - t0;
    }
    const auto us = [](Clock::duration d) {
        return (long long)std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    // A channel makes more hops between threads than a plain exchange, and
    // on a loaded machine each may wait for a processor: a wide margin, and
    // a floor well below the node's wake-up that a stall waits for. A pair
    // whose plain exchanges were so slow that the margin reaches the
    // wake-up cannot tell a stall.
    const Clock::duration stall = std::chrono::milliseconds(QVN_NODE_WAIT_MS);
    int telling = 0;
    std::vector<std::string> slow;
    for (size_t i = 0; i < (size_t)channels; ++i) {
        const Clock::duration beside = std::max(plain_before[i], plain_before[i + 1]);
        if (20 * beside >= stall)
            continue;
        ++telling;
        if (channel[i] > std::max<Clock::duration>(20 * beside, stall / 2))
            slow.push_back("channel " + std::to_string(i) + ": " + std::to_string(us(channel[i])) +
                           " us, plain beside it " + std::to_string(us(beside)) + " us");
    }
    std::vector<Clock::duration> sorted = channel;
    std::sort(sorted.begin(), sorted.end());
    std::printf("of %d channels: median %lld us, slowest %lld us; %d beside plain exchanges quick enough to tell\n",
                channels, us(sorted[channels / 2]), us(sorted.back()), telling);
    if (telling < channels / 2)
        GTEST_SKIP() << "the machine is too loaded to tell a stall: " << telling << " of " << channels
                     << " channels beside quick plain exchanges";
    EXPECT_TRUE(slow.empty()) << slow.size() << " slow, first " << slow.front();
}

TEST_F(QvnTunnelReader, ANodeWhoseEndsThreadWaitsToReadStillSleeps)
{
    // An end's thread waits in recv for bytes that do not come: it reads
    // the socket, and neither node polls for it meanwhile (a count of the
    // loops' passes, which a loaded machine cannot raise; a node that
    // looked again every few ms would make hundreds in three seconds).
    const int tunnel = connect(6);
    ASSERT_GE(tunnel, 0);
    QVN_Socket_Holder end;
    ASSERT_TRUE(open_session(end, tunnel));
    std::atomic<bool> ended{false};
    std::thread waiting([&] {
        char c;
        try {
            end->recv(&c, 1);
        } catch (const VIZ_Exception&) {
        }
        ended = true;
    });
    // Settled: the thread reads, and the nodes' passes of the start are over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t passes = client->passes() + server->passes();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long seconds = (ms_since(t0) + 999) / 1000;
    const uint64_t n = client->passes() + server->passes() - passes;
    std::printf("an end's thread waits to read: %llu passes in %lld s\n", (unsigned long long)n, seconds);
    EXPECT_LE(n, 10u * (uint64_t)seconds);
    EXPECT_FALSE(ended.load());
    end->close(); // the waiting thread's cancel
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    if (!ended)
        TearDown();
    waiting.join();
    end.reset();
}

TEST_F(QvnTunnelReader, TunnelsOpenedAtOnceBeyondWhatTheAcceptingSideWatchesEachEcho)
{
    // Callers on several nodes at once open a tunnel each, more than the
    // accepting side's node watches, then a channel and an echo on it, and
    // close their tunnel a while later (so the node fills up while more
    // handshakes end). A caller has its tunnel's id once it is
    // connected, before the handshake; the accepting side's handshake node
    // hands each tunnel over to its node after the handshake. A connection
    // for which neither has a place waits in the listen queue until a
    // tunnel leaves: every tunnel echoes, none is closed after its caller
    // had the id. The callers' tunnels wait for their turn without a
    // time-out of their own that a slow machine could reach, and the
    // accepting side's handshake node, which runs every handshake on its
    // one thread, has time for as many as it holds at once.
    const Handshake_Time handshake(60000);
    sessions.echo = true;
    ASSERT_GE(Listen(reader_test_ip(10), &sessions, 60000, 100), 0);
    constexpr int nodes = 4, per_node = 50;
    std::vector<std::unique_ptr<QVN_Srv>> callers;
    for (int n = 0; n < nodes; ++n)
        callers.push_back(std::make_unique<QVN_Srv>(VIZ_String("archiver"), 100, nullptr, nullptr, 60000));
    ASSERT_GT(nodes * per_node, server->socket_limit());
    std::vector<std::string> echoes(nodes * per_node);
    run_at_once(nodes * per_node, [&](int i) {
        echoes[(size_t)i] = tunnel_echo(callers[(size_t)(i % nodes)].get(), reader_test_ip(10), 600000, (unsigned)i, 500);
    });
    for (int i = 0; i < nodes * per_node; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("ok", echoes[(size_t)i]);
    }
    callers.clear();
    std::printf("closed: %zu at the handshake time, %zu at the input time-out, %zu refused by a full node\n",
                capture.count("handshake not over in time"), capture.count("connection timeout"),
                capture.count("sockets: handle"));
}

// A TCP connection to the nodes' port at address from the loopback address
// source, that sends nothing: a peer that stalls its handshake. -1 when it
// could not be made.
int stalled_connection(uint32_t source, uint32_t address)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(source);
    if (s < 0 || ::bind(s, (sockaddr*)&a, sizeof a) != 0) {
        if (s >= 0)
            ::close(s);
        return -1;
    }
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(qvn_port);
    if (::connect(s, (sockaddr*)&a, sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Whether the accepting side has closed the connection.
bool closed_by_peer(int s)
{
    char c;
    const ssize_t n = ::recv(s, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(QvnTunnelReader, StalledAndReconnectingHandshakesFromOneAddressHoldUpNoCallerFromAnother)
{
    // One address opens more connections than the accepting side's node
    // watches and never begins their handshakes, and meanwhile keeps
    // opening new ones and dropping them. A caller from another address has
    // its tunnel answered while they are all still held (the accepted
    // tunnels' input time-out is long); the handshakes in flight are closed
    // at the short handshake time.
    sessions.echo = true;
    ASSERT_GE(Listen(reader_test_ip(13), &sessions, 60000, 1000), 0);
    const uint32_t stalling = reader_test_ip(14);
    std::vector<int> stalled;
    for (int i = 0; i < 70; ++i) {
        const int s = stalled_connection(stalling, reader_test_ip(13));
        if (s < 0)
            break;
        stalled.push_back(s);
    }
    ASSERT_EQ(70u, stalled.size());
    std::atomic<bool> stop{false};
    std::thread reconnecting([&] {
        while (!stop) {
            const int s = stalled_connection(stalling, reader_test_ip(13));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (s >= 0)
                ::close(s);
        }
    });
    // The stalled connections have reached the accepting side's node.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto t0 = std::chrono::steady_clock::now();
    std::string echo;
    const std::string data = pattern(64, 13);
    const int tunnel = Connect(reader_test_ip(13), "qv:999", 60000);
    QVN_Socket_Holder end;
    if (tunnel >= 0 && open(end, tunnel))
        try {
            end->send(data.data(), data.size());
            echo = receive(end.get(), data.size());
        } catch (const Socket_Error& e) {
            echo = e.what();
        }
    const long long answered_ms = ms_since(t0);
    const auto held = std::count_if(stalled.begin(), stalled.end(), [](int s) { return !closed_by_peer(s); });
    stop = true;
    reconnecting.join();
    std::printf("answered after %lld ms, %d of %d stalled connections held\n", answered_ms, (int)held,
                (int)stalled.size());
    EXPECT_GE(tunnel, 0);
    EXPECT_TRUE(data == echo) << echo;
    EXPECT_EQ((long)stalled.size(), (long)held);
    // The first of them closed at the handshake time, well before the
    // input time-out.
    EXPECT_TRUE(wait_until([&] { return closed_by_peer(stalled.front()); }, 40000));
    EXPECT_LT(ms_since(t0), 50000);
    for (int s : stalled)
        ::close(s);
    end.reset();
}

// Connections to the accepting side at target that stall their handshake,
// from source addresses of the test: silent ones send nothing; trickling
// ones send the header of a TLS handshake record of 16 kB and then one
// byte of its body every trickle_ms, so their handshake goes on without
// ever ending. A thread looks at them every 20 ms: it notes when the
// accepting side closed one (the time since it was opened) and, for peers
// that come back, opens a new one from the same address in its place.
class Stalling_Peers {
public:
    Stalling_Peers(uint32_t target, int trickle_ms, bool come_back)
        : target_(target), trickle_ms_(trickle_ms), come_back_(come_back)
    {
    }
    ~Stalling_Peers()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (const Peer& p : peers_)
            ::close(p.fd);
    }
    Stalling_Peers(const Stalling_Peers&) = delete;
    Stalling_Peers& operator=(const Stalling_Peers&) = delete;

    // count connections from source, before start(): false when one could
    // not be made.
    bool add(uint32_t source, int count)
    {
        for (int i = 0; i < count; ++i) {
            Peer p{source, -1, {}, {}, -1};
            if (!open(p))
                return false;
            peers_.push_back(p);
        }
        return true;
    }
    void start()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                watch();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // Connections the accepting side closed (and that did not come back).
    size_t closed()
    {
        std::lock_guard<std::mutex> g(lock_);
        return (size_t)std::count_if(peers_.begin(), peers_.end(), [](const Peer& p) { return p.closed_after_ms >= 0; });
    }
    // For each connection, the ms from its opening until it was seen
    // closed, or -1.
    std::vector<long long> closed_after_ms()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<long long> all;
        for (const Peer& p : peers_)
            all.push_back(p.closed_after_ms);
        return all;
    }
    int reopened() const { return reopened_.load(); }

private:
    struct Peer {
        uint32_t source;
        int fd;
        std::chrono::steady_clock::time_point opened, trickled;
        long long closed_after_ms;
    };
    bool open(Peer& p)
    {
        p.fd = stalled_connection(p.source, target_);
        p.opened = p.trickled = std::chrono::steady_clock::now();
        p.closed_after_ms = -1;
        static const unsigned char header[] = {0x16, 0x03, 0x01, 0x40, 0x00};
        return p.fd >= 0 && (trickle_ms_ == 0 || ::send(p.fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header);
    }
    void watch()
    {
        std::lock_guard<std::mutex> g(lock_);
        for (Peer& p : peers_) {
            if (p.closed_after_ms >= 0)
                continue;
            if (closed_by_peer(p.fd)) {
                p.closed_after_ms = ms_since(p.opened);
                if (come_back_) {
                    ::close(p.fd);
                    if (open(p))
                        ++reopened_;
                }
            } else if (trickle_ms_ > 0 && ms_since(p.trickled) >= trickle_ms_) {
                p.trickled = std::chrono::steady_clock::now();
                (void)!::send(p.fd, "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
        }
    }

    const uint32_t target_;
    const int trickle_ms_;
    const bool come_back_;
    std::mutex lock_;
    std::vector<Peer> peers_;
    std::atomic<int> reopened_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Peers that take every handshake place they can: how many addresses, how
// many connections in all (spread over the addresses, each within its
// bound), and whether they trickle (every trickle_ms) or stay silent (0).
struct Stall_Row {
    const char* name;
    int addresses;
    int connections;
    int trickle_ms;
};

std::string stall_row_name(const ::testing::TestParamInfo<Stall_Row>& info) { return info.param.name; }

class QvnHandshakePlaces : public QvnTunnelReader, public ::testing::WithParamInterface<Stall_Row> {
protected:
    // The row's connections to the accepting side at target, from the
    // addresses that follow it, begun.
    void stall(Stalling_Peers& peers, int target)
    {
        const Stall_Row& row = GetParam();
        const int per_address = (row.connections + row.addresses - 1) / row.addresses;
        for (int a = 0, left = row.connections; a < row.addresses; ++a, left -= per_address)
            ASSERT_TRUE(peers.add(reader_test_ip(target + 1 + a), std::min(per_address, left)));
        peers.start();
    }
};

class QvnHandshakePlacesComingBack : public QvnHandshakePlaces {};

TEST_P(QvnHandshakePlacesComingBack, CallersFromAnotherAddressAllEcho)
{
    // The peers take every handshake place of the accepting side and open
    // a new connection as soon as one is closed. Callers from another
    // address come at once while they hold the places: a place that frees
    // up (a handshake closed at the handshake time, given up for a
    // newcomer, or over) goes to a connection that waits in the same pass
    // of the node, and a handshake of the callers, young, is not closed for
    // a peer that comes back: every caller has its tunnel and its echo.
    const Handshake_Time handshake(8000);
    sessions.echo = true;
    ASSERT_GE(Listen(reader_test_ip(20), &sessions, 60000, 1000), 0);
    Stalling_Peers stalling(reader_test_ip(20), GetParam().trickle_ms, true);
    ASSERT_NO_FATAL_FAILURE(stall(stalling, 20));
    const int places = server->socket_limit() - 1; // beside the listener
    ASSERT_EQ(62, places);
    ASSERT_TRUE(wait_until([&] { return server->counters()->tunnels.load() == places; }));
    constexpr int callers = 20;
    std::vector<std::string> echoes(callers);
    QVN_Srv* node = Client();
    run_at_once(callers,
                [&](int i) { echoes[(size_t)i] = tunnel_echo(node, reader_test_ip(20), 60000, (unsigned)i, 0); });
    std::printf("%d connections opened again, %zu places given up for a newcomer\n", stalling.reopened(),
                capture.count("takes the place of"));
    EXPECT_GT(stalling.reopened(), 0);
    for (int i = 0; i < callers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("ok", echoes[(size_t)i]);
    }
    EXPECT_EQ(0u, capture.count("sockets: handle"));
}

INSTANTIATE_TEST_SUITE_P(StallShapes, QvnHandshakePlacesComingBack,
                         ::testing::Values(Stall_Row{"FourAddressesSilent", 4, 62, 0},
                                           Stall_Row{"SixtyTwoAddressesSilentOneEach", 62, 62, 0}),
                         stall_row_name);

TEST_F(QvnTunnelReader, EveryHandshakeIsClosedAtTheHandshakeTimeThoughTheOneBeforeThemTrickles)
{
    // A handshake that goes on byte by byte is closed at the handshake time
    // as one that stalls, and it does not keep the node from the others
    // begun after it: every one is closed then, long before the accepted
    // tunnels' input time-out, and none before.
    constexpr int handshake_ms = 2000, input_timeout_ms = 60000;
    const Handshake_Time handshake(handshake_ms);
    ASSERT_GE(Listen(reader_test_ip(15), &sessions, input_timeout_ms, 1000), 0);
    Stalling_Peers trickling(reader_test_ip(15), 200, false);
    ASSERT_TRUE(trickling.add(reader_test_ip(16), 1));
    trickling.start();
    ASSERT_TRUE(wait_until([&] { return server->counters()->tunnels.load() == 1; }));
    Stalling_Peers silent(reader_test_ip(15), 0, false);
    ASSERT_TRUE(silent.add(reader_test_ip(17), 10));
    ASSERT_TRUE(silent.add(reader_test_ip(18), 10));
    silent.start();
    EXPECT_TRUE(wait_until([&] { return trickling.closed() == 1 && silent.closed() == 20; },
                           std::chrono::milliseconds(input_timeout_ms / 2)));
    std::vector<long long> after = trickling.closed_after_ms();
    const std::vector<long long> silent_after = silent.closed_after_ms();
    after.insert(after.end(), silent_after.begin(), silent_after.end());
    std::string seen;
    for (long long ms : after)
        seen += " " + std::to_string(ms);
    std::printf("closed after (ms, the trickling one first):%s\n", seen.c_str());
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        // The deadline runs from the handshake's beginning, after the connect.
        EXPECT_GE(after[i], handshake_ms - 10);
    }
}

TEST_P(QvnHandshakePlaces, ACallerFromAnAddressWithNoHandshakeTakesThePlaceOfAStalledOne)
{
    // While the peers hold every place, long before the handshake time
    // frees any, a caller from another address has its tunnel and echo:
    // once the peers' handshakes have had half their time, the
    // oldest among the addresses that hold more than one gives its place up
    // to it, and only that one.
    constexpr int handshake_ms = 8000;
    const Handshake_Time handshake(handshake_ms);
    sessions.echo = true;
    ASSERT_GE(Listen(reader_test_ip(30), &sessions, 120000, 1000), 0);
    Stalling_Peers stalling(reader_test_ip(30), GetParam().trickle_ms, false);
    ASSERT_NO_FATAL_FAILURE(stall(stalling, 30));
    const int places = server->socket_limit() - 1;
    ASSERT_GE(GetParam().connections, places);
    ASSERT_TRUE(wait_until([&] { return server->counters()->tunnels.load() == places; }));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string echo = tunnel_echo(Client(), reader_test_ip(30), 60000, 30, 0);
    const size_t closed = stalling.closed();
    std::printf("answered after %lld ms\n", ms_since(t0));
    EXPECT_EQ("ok", echo);
    // Not the handshake time, which would have closed them all.
    EXPECT_LE(closed, 1u);
    EXPECT_TRUE(capture.contains("takes the place of")) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(StallShapes, QvnHandshakePlaces,
                         ::testing::Values(Stall_Row{"FourAddressesTrickleEverySecond", 4, 64, 1000},
                                           Stall_Row{"FourAddressesTrickleEvery9s", 4, 64, 9000},
                                           Stall_Row{"FourAddressesSilent", 4, 64, 0},
                                           Stall_Row{"EightAddressesTrickle", 8, 64, 200},
                                           Stall_Row{"ThirtyOneAddressesSilentTwoEach", 31, 62, 0}),
                         stall_row_name);


TEST_F(QvnTunnelReader, ABlockingSendWhoseBytesReachedThePeerSucceedsThoughThePeerAnswersAndClosesAtOnce)
{
    // Each channel: a blocking send of a request, which waits for the
    // open's confirmation, and the answer read whole; the peer's session
    // answers and closes the channel at once. The sending thread may be the
    // one that reads the socket when the answer and the close arrive: its
    // bytes reached the peer, so the send succeeded (a caller that took it
    // for failed would send the request again).
    sessions.answer_and_close = 64;
    const int tunnel = connect(12);
    ASSERT_GE(tunnel, 0);
    constexpr int threads = 4, rounds = 500;
    std::vector<std::string> failures(threads);
    std::vector<int> exchanges(threads, 0);
    run_at_once(threads, [&](int t) {
        const std::string data = pattern(64, (unsigned)t);
        for (int i = 0; i < rounds; ++i) {
            VIZ_String request;
            request.format("no-buffer;tunnel:%d;app:AT_CLIENT_GATE", tunnel);
            QVN_Socket_Holder s;
            const int opened = client->eec_open_qvn_socket(request, s);
            std::string failure = opened < 0 ? "open: " + std::to_string(opened) : "";
            const char* step = "send: ";
            try {
                if (failure.empty()) {
                    s->send(data.data(), data.size());
                    step = "answer: ";
                    if (receive(s.get(), data.size()) != data)
                        failure = "wrong bytes";
                }
            } catch (const Socket_Error& e) {
                failure = step + std::string(e.what());
            }
            if (!failure.empty()) {
                failures[(size_t)t] = "exchange " + std::to_string(i) + ", " + failure;
                return;
            }
            ++exchanges[(size_t)t];
        }
    });
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ("", failures[(size_t)t]);
        EXPECT_EQ(rounds, exchanges[(size_t)t]);
    }
}

// A TCP relay on the nodes' port that joins one client to the server's
// listener, and on silence() stops passing bytes on either way without
// closing anything: a peer that stops answering without a reset.
class Silencing_Relay {
public:
    Silencing_Relay(uint32_t address, uint32_t target)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(qvn_port);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener_, (sockaddr*)&a, sizeof a) != 0 || ::listen(listener_, 1) != 0) {
            ::close(listener_);
            listener_ = -1;
            return;
        }
        a.sin_addr.s_addr = htonl(target);
        thread_ = std::thread([this, a] { run(a); });
    }
    ~Silencing_Relay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : {listener_, client_, server_})
            if (fd >= 0)
                ::close(fd);
    }
    bool listening() const { return listener_ >= 0; }
    void silence() { silent_ = true; }

private:
    void run(sockaddr_in target)
    {
        pollfd l{listener_, POLLIN, 0};
        while (!stop_ && client_ < 0)
            if (::poll(&l, 1, 50) == 1)
                client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (stop_ || ::connect(server_, (sockaddr*)&target, sizeof target) != 0)
            return;
        char buf[16384];
        while (!stop_) {
            pollfd p[2] = {{client_, short(silent_ ? 0 : POLLIN), 0}, {server_, short(silent_ ? 0 : POLLIN), 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN))
                    continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                (void)!::send(p[1 - i].fd, buf, (size_t)n, MSG_NOSIGNAL);
            }
        }
    }
    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::thread thread_;
};

TEST_F(QvnTunnelReader, APeerThatFallsSilentEndsTheCallOfAnEndsThreadThatReadsAtTheInputTimeOut)
{
    // The end's thread waits in recv, so it is the one that reads the
    // socket; the node still keeps the tunnel's input time-out and closes
    // the tunnel, and the call ends saying so.
    ASSERT_GE(Listen(reader_test_ip(8), &sessions), 0);
    Silencing_Relay relay(reader_test_ip(9), reader_test_ip(8));
    ASSERT_TRUE(relay.listening());
    constexpr int input_timeout_ms = 3000;
    const int tunnel = Connect(reader_test_ip(9), "qv:999", input_timeout_ms);
    ASSERT_GE(tunnel, 0);
    QVN_Socket_Holder end;
    ASSERT_TRUE(open_session(end, tunnel));
    std::atomic<bool> ended{false};
    std::atomic<int> code{0};
    std::string text;
    std::thread waiting([&] {
        char c;
        try {
            end->recv(&c, 1);
        } catch (const Socket_Error& e) {
            code = e.error_code();
            text = e.what();
        } catch (const VIZ_Exception&) {
        }
        ended = true;
    });
    relay.silence();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    if (!ended)
        TearDown();
    waiting.join();
    EXPECT_GE(ms_since(t0), input_timeout_ms / 2);
    EXPECT_EQ(WSAECONNABORTED, code.load());
    EXPECT_NE(std::string::npos, text.find("WSAECONNABORTED")) << text;
    EXPECT_FALSE(client->eec_find_handle(tunnel));
    end.reset();
}

// How a channel is refused, the code its caller gets, and a word of the
// text that names the cause.
struct Refusal_Row {
    const char* name;
    int code;
    const char* word;
    // The code the caller met (a refused open, or the end's failed read
    // with its text in *text).
    int (*refuse)(QVN_Srv* client, int tunnel, QVN_Socket_Holder& end, std::string* text);
};

void PrintTo(const Refusal_Row& row, std::ostream* out) { *out << row.name; }

int refused_channel_read(QVN_Socket_Holder& end, std::string* text)
{
    char c;
    try {
        end->recv(&c, 1);
    } catch (const Socket_Error& e) {
        *text = e.what();
        return e.error_code();
    }
    return 0;
}

class QvnChannelRefusal : public QvnTunnelReader, public ::testing::WithParamInterface<Refusal_Row> {};

TEST_P(QvnChannelRefusal, TheCallerGetsTheCodeOfTheCause)
{
    const int tunnel = connect(7);
    ASSERT_GE(tunnel, 0);
    QVN_Socket_Holder end;
    std::string text;
    const int code = GetParam().refuse(client, tunnel, end, &text);
    EXPECT_EQ(GetParam().code, code);
    // A refused open names its cause in the node's log, a failed read in
    // its text.
    if (text.empty())
        EXPECT_TRUE(capture.contains(GetParam().word)) << GetParam().word;
    else
        EXPECT_NE(std::string::npos, text.find(GetParam().word)) << text;
    end.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, QvnChannelRefusal,
    ::testing::Values(
        Refusal_Row{"TheTunnelCarriesItsMostChannels", -WSAEMFILE, "WSAEMFILE",
                    [](QVN_Srv* client, int tunnel, QVN_Socket_Holder&, std::string*) {
                        VIZ_String request;
                        request.format("no-buffer;tunnel:%d;app:AT_CLIENT_GATE", tunnel);
                        std::vector<std::unique_ptr<QVN_Socket_Holder>> ends;
                        for (size_t i = 0; i < QVN_TUNNEL_MAX_CHANNELS; ++i) {
                            ends.push_back(std::make_unique<QVN_Socket_Holder>());
                            if (client->eec_open_qvn_socket(request, *ends.back()) < 0)
                                return 0;
                        }
                        QVN_Socket_Holder one_more;
                        return client->eec_open_qvn_socket(request, one_more);
                    }},
        Refusal_Row{"TheRequestNamesNoTunnelOfTheNode", -WSAENOTCONN, "No tunnel found for 'qv:nobody",
                    [](QVN_Srv* client, int, QVN_Socket_Holder& end, std::string*) {
                        return client->eec_open_qvn_socket(VIZ_String("no-buffer;qv:nobody;app:AT_CLIENT_GATE"), end);
                    }},
        Refusal_Row{"ThePeerRefusesIt", WSAECONNREFUSED, "the peer refused the channel",
                    [](QVN_Srv* client, int tunnel, QVN_Socket_Holder& end, std::string* text) {
                        VIZ_String request;
                        request.format("no-buffer;tunnel:%d;app:NO_SUCH_SERVICE", tunnel);
                        return client->eec_open_qvn_socket(request, end) < 0 ? 0 : refused_channel_read(end, text);
                    }},
        Refusal_Row{"ItsTunnelCloses", WSAECONNABORTED, "the tunnel closed",
                    [](QVN_Srv* client, int tunnel, QVN_Socket_Holder& end, std::string* text) {
                        VIZ_String request;
                        request.format("no-buffer;tunnel:%d;app:AT_CLIENT_GATE", tunnel);
                        if (client->eec_open_qvn_socket(request, end) < 0)
                            return 0;
                        client->eec_close_handle(tunnel);
                        return refused_channel_read(end, text);
                    }}),
    [](const ::testing::TestParamInfo<Refusal_Row>& info) { return std::string(info.param.name); });

TEST_F(QvnTunnelReader, ASendWaitingForWindowIsCancelledByCloseFromAnotherThread)
{
    // The peer's session reads nothing: the send waits for window, reading
    // the socket meanwhile. close() from another thread is the cancel: the
    // send fails with the code of a closed channel.
    const int tunnel = connect(11);
    ASSERT_GE(tunnel, 0);
    QVN_Socket_Holder end;
    ASSERT_TRUE(open_session(end, tunnel));
    std::atomic<bool> ended{false};
    std::atomic<int> code{0};
    std::thread sending([&] {
        const std::string block = pattern(1 << 20, 11);
        try {
            for (;;)
                end->send(block.data(), block.size());
        } catch (const Socket_Error& e) {
            code = e.error_code();
        }
        ended = true;
    });
    // Blocked: nothing ends it for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ended.load());
    end->close();
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    if (!ended)
        TearDown();
    sending.join();
    EXPECT_EQ(WSAENOTCONN, code.load());
    end.reset();
}

struct Wake_Row {
    const char* name;
    // What ends the channel of the end whose thread waits in recv.
    void (*close)(QvnTunnelReader* test, QVN_Socket_Ptr* waiting, QVN_Socket_Ptr* accepted, int tunnel);
};

void PrintTo(const Wake_Row& row, std::ostream* out) { *out << row.name; }

class QvnTunnelReaderWake : public QvnTunnelReader, public ::testing::WithParamInterface<Wake_Row> {
public:
    QVN_Srv* client_node() { return client; }
    void delete_client()
    {
        delete client;
        client = nullptr;
    }
};

TEST_P(QvnTunnelReaderWake, AThreadWaitingToReadEndsWhenItsChannelEnds)
{
    const int tunnel = connect(4);
    ASSERT_GE(tunnel, 0);
    QVN_Socket_Holder end;
    ASSERT_TRUE(open_session(end, tunnel));
    std::atomic<bool> ended{false};
    std::atomic<int> reads{0};
    std::string got;
    std::thread waiting([&] {
        char c;
        try {
            // A first read that the peer answers, then one that waits.
            for (;;) {
                end->recv(&c, 1);
                got += c;
                ++reads;
            }
        } catch (const VIZ_Exception&) {
        }
        ended = true;
    });
    sessions.at(0)->send("a", 1);
    EXPECT_TRUE(wait_until([&] { return reads.load() == 1; }));
    GetParam().close(this, end.get(), sessions.at(0), tunnel);
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    if (!ended)
        TearDown(); // ends every channel, so the thread can be joined
    waiting.join();
    EXPECT_EQ("a", got);
    end.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Closes, QvnTunnelReaderWake,
    ::testing::Values(
        Wake_Row{"ItsOwnEndClosedByAnotherThread",
                 [](QvnTunnelReader*, QVN_Socket_Ptr* waiting, QVN_Socket_Ptr*, int) { waiting->close(); }},
        Wake_Row{"ThePeerClosesTheChannel",
                 [](QvnTunnelReader*, QVN_Socket_Ptr*, QVN_Socket_Ptr* accepted, int) { accepted->close(); }},
        Wake_Row{"TheTunnelIsClosed",
                 [](QvnTunnelReader* t, QVN_Socket_Ptr*, QVN_Socket_Ptr*, int tunnel) {
                     static_cast<QvnTunnelReaderWake*>(t)->client_node()->eec_close_handle(tunnel);
                 }},
        Wake_Row{"TheNodeIsDeleted",
                 [](QvnTunnelReader* t, QVN_Socket_Ptr*, QVN_Socket_Ptr*, int) {
                     static_cast<QvnTunnelReaderWake*>(t)->delete_client();
                 }}),
    [](const ::testing::TestParamInfo<Wake_Row>& info) { return std::string(info.param.name); });

} // namespace
