// A node that does not take a tunnel or a listener says why, in its log and
// in the code the caller gets: no room in the wait set of the node that was
// to take it, or the node is stopping. Listeners and the tunnels' peers are
// on loopback 127.0.91.x, on ports of the kernel's choice.
#include "qvnet/qvn_srv.h"
#include "viz/lib_c_global.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"

#include "support/debug_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

uint32_t refusal_ip(int last) { return 0x7F005B00u | (uint32_t)last; }

// A listening TCP socket: the connect of a tunnel completes through its
// backlog, nothing answers the handshake.
struct Silent_Listener {
    Silent_Listener()
    {
        t_ip_address a = t_ip_address::v4(refusal_ip(2));
        sock = std::make_unique<TCP_Socket>(0, &a);
        sock->listen();
    }
    t_ip_endpoint endpoint() const { return sock->local_endpoint(); }
    std::unique_ptr<TCP_Socket> sock;
};

class QvnTunnelRefusal : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        qvn_global_init();
        node = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
    }
    void TearDown() override
    {
        delete node;
        qvn_global_cleanup();
        qvn_set_handle_factory(nullptr);
        LibCGlobalDone();
    }

    QVN_Srv* node = nullptr;
    Debug_Capture capture;
};

TEST_F(QvnTunnelRefusal, EachRefusalCarriesItsReason)
{
    Silent_Listener peer;
    struct Row {
        const char* name;
        // Brings the node to the refusal.
        std::function<void(QVN_Srv*)> prepare;
        // The refused call's result.
        std::function<int(QVN_Srv*)> call;
        int code;
        const char* line;
    };
    const Row rows[] = {
        {"a tunnel to a handshake node whose wait set listeners fill",
         [](QVN_Srv* n) {
             // The node's own set has room: its limit check lets the tunnel
             // through to the handshake node, whose set is full.
             int r = 0;
             for (int i = 0; i < 80 && r >= 0; ++i)
                 r = n->new_QVN_tunnel_acceptor_safe(0, 10, refusal_ip(1));
             ASSERT_EQ(-WSAEMFILE, r);
         },
         [&](QVN_Srv* n) { return n->new_QVN_tunnel_safe(VIZ_String("qv:999"), peer.endpoint(), 5000, nullptr); },
         -WSAEMFILE, "refused: no room in its wait set (10024)"},
        {"a tunnel on a stopped node", [](QVN_Srv* n) { n->stop_and_wait(); },
         [&](QVN_Srv* n) { return n->new_QVN_tunnel_safe(VIZ_String("qv:999"), peer.endpoint(), 5000, nullptr); },
         -WSAENOTCONN, "new_QVN_tunnel_safe(127.0.91.2:"},
        {"a tunnel listener on a stopped node", [](QVN_Srv* n) { n->stop_and_wait(); },
         [](QVN_Srv* n) { return n->new_QVN_tunnel_acceptor_safe(0, 10, refusal_ip(1)); }, -WSAENOTCONN,
         "new_QVN_tunnel_acceptor_safe(0), refused: the node is stopping"},
        {"a tunnel the stopped node itself was to take", [](QVN_Srv* n) { n->stop_and_wait(); },
         [&](QVN_Srv* n) {
             return n->new_QVN_tunnel_ex_safe(VIZ_String("qv:999"), peer.endpoint(), 5000, nullptr);
         },
         -WSAENOTCONN, "refused: the node is stopping (10057)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.clear();
        row.prepare(node);
        EXPECT_EQ(row.code, row.call(node));
        EXPECT_TRUE(capture.contains(row.line)) << capture.text();
        if (row.code == -WSAENOTCONN) {
            EXPECT_TRUE(capture.contains("the node is stopping")) << capture.text();
        }
        EXPECT_EQ(0, node->counters()->tunnels.load());
        delete node;
        node = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
    }
}

} // namespace
