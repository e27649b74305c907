// Start and stop of the socket layer with the runtime, the "%pe"
// conversion it registers, and the lines of the "wsock" log group.

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "support/debug_capture.h"
#include "support/ipv4.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"
#include "viz/viz_printf.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"
#include "viz/viz_winsock.h"

// Starts and stops the runtime and checks what that does to the socket layer: its counters, the
// handling of SIGPIPE and the "%pe" conversion. The second test then takes a TCP connection from
// open to close on loopback and looks for the lines it leaves in the "wsock" log group. Each
// LibCGlobalInit is paired with a LibCGlobalDone, and sockets are used only between the two.
TEST(Winsock, EachRuntimeStartAndStopRunsTheSocketStartAndStopOnce)
{
    struct sigaction dfl = {}, now = {};
    // Puts the default in place first, so that the SIG_IGN found after the first start was set by
    // LibCGlobalInit and not inherited.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    for (int cycle = 0; cycle < 2; ++cycle) {
        // The counts run on across cycles, so each cycle compares with its own snapshot.
        const WinSockets_Counts before = WinSockets_Get_Counts();
        LibCGlobalInit();
        EXPECT_EQ(before.started + 1, WinSockets_Get_Counts().started);
        EXPECT_EQ(before.stopped, WinSockets_Get_Counts().stopped);
        ::sigaction(SIGPIPE, nullptr, &now);
        // With SIGPIPE ignored, writing to a closed connection returns an error instead of ending
        // the process.
        EXPECT_EQ(SIG_IGN, now.sa_handler);

        const t_ip_endpoint ep(t_ip_address::v4(ip4(127, 0, 43, 1)), 7456);
        char buf[64];
        VIZ_snprintf(buf, sizeof(buf), "%pe", &ep);
        EXPECT_STREQ("127.0.43.1:7456", buf);

        LibCGlobalDone();
        EXPECT_EQ(before.started + 1, WinSockets_Get_Counts().started);
        EXPECT_EQ(before.stopped + 1, WinSockets_Get_Counts().stopped);
    }
}

TEST(Winsock, TheWsockGroupLogsLifeCycleAndTrafficByLevel)
{
    // Made before the start and still alive after the stop, so it also catches the shutdown line.
    Debug_Capture capture;
    LibCGlobalInit();
    {
        VIZ_Debug_Settings traffic;
        traffic.max_level = 4;
        traffic.flags = 0;
        VIZ_Debug_Manager::instance()->set_group_settings("wsock", traffic, true);

        const t_ip_address a = t_ip_address::v4(ip4(127, 0, 43, 2));
        // Scoped to this block so that the destructors run before LibCGlobalDone.
        TCP_Socket listener(0, &a);
        listener.listen();
        TCP_Socket client;
        client.open(listener.local_endpoint(), 2000);
        // The caller owns the accepted socket. Its delete below yields the "destroyed" line, as
        // listener and client still exist when the log is checked.
        TCP_Socket* server = listener.accept(2000);
        client.send("hi", 2, 2000);
        char buf[8];
        server->recv(buf, sizeof(buf), 2000);
        client.close();
        try {
            server->recv(buf, sizeof(buf), 2000);
        } catch (const Socket_Error&) {
        }
        delete server;

        char line[128];
        VIZ_snprintf(line, sizeof(line), "open(127.0.43.2:%d, 2000, 0x0)\n",
                     listener.local_endpoint().port);
        EXPECT_TRUE(capture.contains(line)) << capture.text();
        EXPECT_TRUE(capture.contains(", listen()\n"));
        EXPECT_TRUE(capture.contains(", accept(2000, 0x0, 0, 0x0)\n"));
        EXPECT_TRUE(capture.contains(", recv -> 2 bytes\n"));
        EXPECT_TRUE(capture.contains(", recv, connection has been closed\n"));
        EXPECT_TRUE(capture.contains(", created (2)\n"));
        EXPECT_TRUE(capture.contains(", closed\n"));
        EXPECT_TRUE(capture.contains(", destroyed\n"));
        VIZ_snprintf(line, sizeof(line), "TCP.0x%x, local info: ip = 127.0.43.2, port = %d\n",
                     listener.handle(), listener.local_endpoint().port);
        EXPECT_TRUE(capture.contains(line)) << capture.text();
    }
    LibCGlobalDone();
    EXPECT_TRUE(capture.contains("Winsock has been shut down\n"));
}
