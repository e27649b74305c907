// Bytes sent just before a channel closes arrive whole, through real tunnels
// between two nodes on loopback 127.B.85.x: an in-memory end that sends and
// destroys its end at once (each buffering mode, and the end a peer opened),
// a local server that answers with a short packet and hangs up (a database
// refusing a login), and a client end whose bytes a local server reads to
// the end of its stream.
#include "qvn_local_server.h"
#include "qvn_test_util.h"
#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_srv.h"

#include "support/loopback.h"
#include "support/tunnel_pair.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t close_test_ip(int last) { return process_fixed_port_address(qvn_port, 85, (uint8_t)last); }

std::string close_test_bytes(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = (char)(i * 131 + i / 251);
    return s;
}

// Everything the end gives until its channel fails.
std::string read_to_the_end(QVN_Socket_Ptr* s)
{
    std::string got;
    char buf[8192];
    try {
        for (;;)
            got.append(buf, s->recv(buf, sizeof buf));
    } catch (const VIZ_Exception&) {
    }
    return got;
}

struct Close_Sessions : QVN_session_acceptor {
    void add_session(QVN_Socket_Ptr* s) override
    {
        std::lock_guard<std::mutex> g(lock);
        list.push_back(s);
    }
    QVN_Socket_Ptr* at(size_t i)
    {
        std::lock_guard<std::mutex> g(lock);
        return i < list.size() ? list[i] : nullptr;
    }
    ~Close_Sessions()
    {
        for (QVN_Socket_Ptr* s : list)
            if (s)
                s->destroy();
    }
    std::mutex lock;
    std::vector<QVN_Socket_Ptr*> list;
};

// A local TCP server on 127.0.0.1: to each connection it writes answer and
// hangs up, and it reads what the connection sends to its end (kept in
// received, one string per connection).
class Close_Test_Server {
public:
    explicit Close_Test_Server(std::string answer) : answer_(std::move(answer))
    {
        listener_ = qvn_listen_loopback(&port, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~Close_Test_Server()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }
    uint16_t port = 0;

private:
    void run()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            if (!answer_.empty()) {
                (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                ::close(c);
                continue;
            }
            std::string got;
            char buf[65536];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 10000) <= 0)
                    break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.append(buf, (size_t)n);
            }
            ::close(c);
            std::lock_guard<std::mutex> g(lock_);
            received_.push_back(got);
        }
    }
    std::string answer_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> received_;
};

struct Close_Row {
    const char* name;
    const char* buffering; // of the channel the client opens
    bool opener_sends;     // else the end the peer's node accepted sends
};

void PrintTo(const Close_Row& row, std::ostream* out) { *out << row.name; }

class QvnChannelClose : public ::testing::Test, protected TunnelPair {
protected:
    int connect(int last, QVN_session_acceptor* sessions)
    {
        EXPECT_GE(Listen(close_test_ip(last), sessions), 0);
        return Connect(close_test_ip(last));
    }
};

class QvnChannelCloseModes : public QvnChannelClose, public ::testing::WithParamInterface<Close_Row> {};

TEST_P(QvnChannelCloseModes, BytesSentJustBeforeTheEndIsDestroyedArriveWhole)
{
    const Close_Row& row = GetParam();
    Close_Sessions sessions;
    const int tunnel = connect(1, &sessions);
    ASSERT_GE(tunnel, 0);
    // Several rounds: the close and the last bytes meet in one pass of the
    // receiving node now and then, and not every time.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        VIZ_String request;
        request.format("%s;tunnel:%d;app:AT_CLIENT_GATE", row.buffering, tunnel);
        QVN_Socket_Holder opener;
        ASSERT_GE(client->eec_open_qvn_socket(request, opener), 0);
        opener->send("?", 1);
        ASSERT_TRUE(wait_until([&] { return sessions.at((size_t)round) != nullptr; }));
        QVN_Socket_Ptr* accepted = sessions.at((size_t)round);
        char mark;
        accepted->recv_exact(&mark, 1);
        // More than three windows: most of it waits in queues at the close.
        const std::string data = close_test_bytes(100000 + (size_t)round * 997);
        QVN_Socket_Ptr* sender = row.opener_sends ? opener.get() : accepted;
        QVN_Socket_Ptr* receiver = row.opener_sends ? accepted : opener.get();
        std::string got;
        std::thread reader([&] { got = read_to_the_end(receiver); });
        sender->send(data.data(), data.size());
        if (row.opener_sends) {
            opener.reset();
        } else {
            // The accepted end goes as its user lets it go (outside the
            // acceptor's lock, which the node takes inside the tunnel's).
            {
                std::lock_guard<std::mutex> g(sessions.lock);
                sessions.list[(size_t)round] = nullptr;
            }
            accepted->destroy();
        }
        reader.join();
        EXPECT_EQ(data.size(), got.size());
        EXPECT_TRUE(data == got);
        if (!row.opener_sends)
            opener.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, QvnChannelCloseModes,
                         ::testing::Values(Close_Row{"NoBufferOpener", "no-buffer", true},
                                           Close_Row{"BufferOpener", "buffer", true},
                                           Close_Row{"BufferOrDisconnectOpener", "buffer_or_disconnect", true},
                                           Close_Row{"AcceptedEnd", "no-buffer", false}),
                         [](const ::testing::TestParamInfo<Close_Row>& info) { return std::string(info.param.name); });

TEST_F(QvnChannelClose, AServersLastPacketBeforeItHangsUpReachesTheClient)
{
    const std::string refusal = "\x2d\x00\x00\x02\xff\x15\x04#28000Access denied for user 'rozaz'@'127.0.0.1'" +
        std::string(150, '.');
    Close_Test_Server refusing(refusal);
    ASSERT_NE(0, refusing.port);
    qvn_set_allowed_local_ports({refusing.port});
    const int tunnel = connect(2, nullptr);
    ASSERT_GE(tunnel, 0);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        VIZ_String request;
        request.format("no-buffer;tunnel:%d;port:%u", tunnel, (unsigned)refusing.port);
        QVN_Socket_Holder s;
        ASSERT_GE(client->eec_open_qvn_socket(request, s), 0);
        EXPECT_EQ(refusal, read_to_the_end(s.get()));
    }
}

TEST_F(QvnChannelClose, AClientsBytesBeforeItsCloseReachALocalServerBeforeItsEndOfStream)
{
    Close_Test_Server reading("");
    ASSERT_NE(0, reading.port);
    qvn_set_allowed_local_ports({reading.port});
    const int tunnel = connect(3, nullptr);
    ASSERT_GE(tunnel, 0);
    std::vector<std::string> sent;
    for (const char* buffering : {"no-buffer", "buffer"}) {
        SCOPED_TRACE(buffering);
        VIZ_String request;
        request.format("%s;tunnel:%d;port:%u", buffering, tunnel, (unsigned)reading.port);
        QVN_Socket_Holder s;
        ASSERT_GE(client->eec_open_qvn_socket(request, s), 0);
        sent.push_back(close_test_bytes(150000));
        s->send(sent.back().data(), sent.back().size());
        s.reset();
        ASSERT_TRUE(wait_until([&] { return reading.received().size() == sent.size(); }, 30000));
    }
    const std::vector<std::string> got = reading.received();
    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].size(), got[i].size()) << i;
        EXPECT_TRUE(sent[i] == got[i]) << i;
    }
}

} // namespace
