// The socket lines a peer causes (its connection reset, closed or timed
// out) are bounded: a flood of peers that connect and hang up leaves the
// first few lines of the interval and one summary of the rest.
#include <string>

#include <gtest/gtest.h>

#include "support/debug_capture.h"
#include "support/ipv4.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"

TEST(SocketPeerEnds, AFloodOfPeersThatHangUpLeavesABoundedLog)
{
    constexpr int kPeers = 60;
    Debug_Capture capture;
    LibCGlobalInit();
    {
        VIZ_Debug_Settings information;
        information.max_level = 2;
        information.flags = 0;
        VIZ_Debug_Manager::instance()->set_group_settings("wsock", information, true);

        const t_ip_address a = t_ip_address::v4(ip4(127, 0, 43, 7));
        TCP_Socket listener(0, &a);
        listener.listen();
        int ended = 0;
        for (int i = 0; i < kPeers; ++i) {
            TCP_Socket peer;
            peer.open(listener.local_endpoint(), 5000);
            TCP_Socket* server = listener.accept(5000);
            ASSERT_NE(server, nullptr);
            peer.close();
            char buffer[8];
            try {
                server->recv(buffer, sizeof buffer, 5000);
            } catch (const Socket_Error& e) {
                ended += e.error_code() == WSAENOTCONN;
            }
            delete server;
        }
        EXPECT_EQ(ended, kPeers);
        // The lines of the socket's own life stay; the ends are bounded.
        EXPECT_EQ(capture.count(", recv, connection has been closed\n"), 5u) << capture.text();
        EXPECT_GE(capture.count(", created (2)\n"), size_t(kPeers));
    }
    LibCGlobalDone();
    EXPECT_TRUE(capture.contains("socket ends caused by peers: " + std::to_string(kPeers - 5) + " more lines left out"))
        << capture.text();
}
