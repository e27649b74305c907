// A QV system that accepts a tunnel and drops it while a channel user waits
// in a blocking send, the user destroying its end as soon as the send fails
// (as the pipe bridge does). The peer on 127.B.84.x drops at each step of a
// table: right after the TCP accept, after the client's HELLO (the tunnel is
// still in the handshake node), after the CHANNEL_OPEN, and after it
// confirmed the channel with an empty window (the tunnel has gone over to
// the node). The client node must survive every round and end with no
// tunnel and no channel end left; the sanitizer builds run the same rounds.
// A second table deletes the node while each drop is in flight.
#include "qvn_test_util.h"
#include "qvnet/qvn_log.h"
#include "qvnet/qvn_srv.h"
#include "qvnet/ssl_socket.h"
#include "viz/viz_tcp_socket.h"

#include "support/loopback.h"
#include "support/tunnel_pair.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

uint32_t drop_peer_ip(int last) { return process_fixed_port_address(qvn_port, 84, (uint8_t)last); }

enum class Drop_Step { tcp_accepted,
                       hello_read,
                       open_read,
                       open_confirmed };

struct Drop_Row {
    const char* name;
    Drop_Step step;
    int last; // the peer's address
};

void PrintTo(const Drop_Row& row, std::ostream* out) { *out << row.name; }

// The frame types of the tunnel protocol this peer reads or writes.
constexpr uint16_t drop_frame_global = 0;
constexpr uint16_t drop_frame_open = 3;
constexpr uint16_t drop_frame_confirm = 4;

std::vector<unsigned char> drop_frame(uint16_t type, const std::vector<unsigned char>& body)
{
    const size_t total = body.size() + 4;
    std::vector<unsigned char> f{(unsigned char)(total >> 8), (unsigned char)total, (unsigned char)(type >> 8),
                                 (unsigned char)type};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

void put_u32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((unsigned char)(v >> shift));
}

// Accepts tunnels one after another and drops each at its step.
class Dropping_Peer {
public:
    Dropping_Peer(uint32_t ip, Drop_Step step) : step_(step)
    {
        t_ip_address a = t_ip_address::v4(ip);
        listener_.reset(new TCP_Socket(qvn_port, &a));
        listener_->listen();
        thread_ = std::thread([this] { run(); });
    }
    ~Dropping_Peer()
    {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> dropped{0};

private:
    void run()
    {
        while (!stop_) {
            pollfd p{listener_->handle(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int s = ::accept4(listener_->handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s < 0)
                continue;
            if (step_ == Drop_Step::tcp_accepted)
                ::close(s);
            else
                serve(s);
            ++dropped;
        }
    }

    // Reads frames until the step is reached, then closes without a word.
    void serve(int s)
    {
        SSL_Socket ssl(s, true);
        std::vector<unsigned char> in;
        const int64_t end = VIZ_OS::monotonic_ms() + 5000;
        while (!stop_ && VIZ_OS::monotonic_ms() < end) {
            unsigned char buf[4096];
            const int r = ssl.read(buf, sizeof buf);
            if (r > 0)
                in.insert(in.end(), buf, buf + r);
            else if (r != QVN_WOULD_BLOCK)
                return;
            while (in.size() >= 4) {
                const size_t length = (size_t)((in[0] << 8) | in[1]);
                const uint16_t type = (uint16_t)((in[2] << 8) | in[3]);
                if (length < 4 || in.size() < length)
                    break;
                std::vector<unsigned char> body(in.begin() + 4, in.begin() + (long)length);
                in.erase(in.begin(), in.begin() + (long)length);
                if (type == drop_frame_global && step_ == Drop_Step::hello_read)
                    return;
                if (type == drop_frame_open && step_ == Drop_Step::open_read)
                    return;
                if (type == drop_frame_open && step_ == Drop_Step::open_confirmed && body.size() >= 4) {
                    // A HELLO makes the tunnel established (it goes over to the
                    // node); the confirmation grants no window, so the user's
                    // send waits until the drop.
                    std::vector<unsigned char> hello;
                    put_u32(hello, 0);
                    put_u32(hello, 4);
                    hello.insert(hello.end(), {'q', 'v', ':', '1'});
                    std::vector<unsigned char> confirm;
                    confirm.insert(confirm.end(), body.begin(), body.begin() + 4);
                    put_u32(confirm, 77);
                    put_u32(confirm, 0);
                    put_u32(confirm, 4128);
                    for (const auto& f : {drop_frame(drop_frame_global, hello), drop_frame(drop_frame_confirm, confirm)})
                        for (size_t done = 0; done < f.size();) {
                            const int w = ssl.write(f.data() + done, (uint32_t)(f.size() - done));
                            if (w > 0)
                                done += (size_t)w;
                            else if (w != QVN_WOULD_BLOCK)
                                return;
                        }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    return;
                }
            }
            pollfd p{s, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
    }

    Drop_Step step_;
    std::unique_ptr<TCP_Socket> listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The client side of a tunnel pair; the dropping peer stands for the QV
// side.
class QvnTunnelDrop : public ::testing::TestWithParam<Drop_Row>, protected TunnelPair {};

TEST_P(QvnTunnelDrop, AChannelUserWhoDestroysItsEndAtTheFailedSendOutlivesTheTunnel)
{
    const Drop_Row& row = GetParam();
    Dropping_Peer peer(drop_peer_ip(row.last), row.step);

    constexpr int rounds = 40;
    int opened = 0;
    int failed_sends = 0;
    for (int round = 0; round < rounds; ++round) {
        const int tunnel = Connect(drop_peer_ip(row.last), "qv:drop", 5000);
        ASSERT_GE(tunnel, 0) << "round " << round;
        VIZ_String request;
        request.format("no-buffer;tunnel:%d;app:AT_CLIENT_GATE", tunnel);
        QVN_Socket_Holder socket;
        // A tunnel dropped at once may be gone before the channel is asked for.
        if (client->eec_open_qvn_socket(request, socket) < 0)
            continue;
        ++opened;
        try {
            socket->send("hello", 5);
        } catch (const VIZ_Exception&) {
            ++failed_sends;
        }
        socket.reset(); // destroy() at once, as the bridge does
    }
    // A dropped tunnel never takes the bytes: every send that began failed.
    EXPECT_EQ(failed_sends, opened);
    if (row.step != Drop_Step::tcp_accepted) {
        EXPECT_GT(opened, 0);
    }
    EXPECT_TRUE(wait_until([&] { return peer.dropped.load() >= rounds; })) << peer.dropped.load();
    EXPECT_TRUE(wait_until([&] {
        return client->counters()->tunnels.load() == 0 && client->counters()->mem_locals.load() == 0;
    })) << "tunnels "
        << client->counters()->tunnels.load() << ", channel ends " << client->counters()->mem_locals.load();
}

// The engine stops while a drop is in flight: the node is deleted at once
// while the user's thread sends and destroys its end, with the tunnel still
// in the handshake node or just handed over. Every round ends with the
// user's thread back and nothing left; the ThreadSanitizer build runs the
// same rounds and reports any lock-order cycle among the tunnel, the end
// and the node's request queue.
TEST_P(QvnTunnelDrop, TheNodeDeletedMidDropLeavesTheUserAndTheLocksInOrder)
{
    const Drop_Row& row = GetParam();
    Dropping_Peer peer(drop_peer_ip(row.last), row.step);

    constexpr int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        const int tunnel = Connect(drop_peer_ip(row.last), "qv:drop", 5000);
        ASSERT_GE(tunnel, 0) << "round " << round;
        VIZ_String request;
        request.format("no-buffer;tunnel:%d;app:AT_CLIENT_GATE", tunnel);
        auto socket = std::make_shared<QVN_Socket_Holder>();
        client->eec_open_qvn_socket(request, *socket);
        std::atomic<bool> user_done{false};
        std::thread user([&, socket] {
            if (*socket) {
                try {
                    (*socket)->send("hello", 5);
                } catch (const VIZ_Exception&) {
                }
                socket->reset();
            }
            user_done = true;
        });
        // The order of the two is left to the scheduler: some rounds delete
        // the node first, some destroy the end first.
        if (round % 2)
            std::this_thread::yield();
        delete client;
        client = nullptr;
        EXPECT_TRUE(wait_until([&] { return user_done.load(); })) << "round " << round;
        user.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, QvnTunnelDrop,
                         ::testing::Values(Drop_Row{"TcpAccepted", Drop_Step::tcp_accepted, 1},
                                           Drop_Row{"HelloRead", Drop_Step::hello_read, 2},
                                           Drop_Row{"OpenRead", Drop_Step::open_read, 3},
                                           Drop_Row{"OpenConfirmed", Drop_Step::open_confirmed, 4}),
                         [](const ::testing::TestParamInfo<Drop_Row>& info) { return std::string(info.param.name); });

} // namespace
