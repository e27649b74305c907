// The pieces under the connection table: host-name resolution, the socket
// adapter's failure rules, and the client connections that connect when
// they are made.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "app_connection_test_util.h"
#include "peers/qv_system/qv_system.h"
#include "support/loopback.h"
#include "support/debug_capture.h"
#include "viz/viz_socket_error.h"
#include "vuro/apps/app_connection_table.h"
#include "vuro/resolve_host_address.h"
#include "vuro/vuro_tcp_socket_adapter.h"

namespace {

using ResolveHostAddress = Runtime_Suite;
using SocketAdapter = Runtime_Suite;
using ClientConnection = Runtime_Suite;

TEST_F(ResolveHostAddress, DottedFormsNamesAndFailures)
{
    // A value none of the rows resolves to, so a write to the output on failure would show.
    const t_ip_address before = t_ip_address::v4(0x01020304);
    const struct {
        const char* text;
        bool ok;
        uint32_t value; // when ok
    } rows[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"192.168.1.10", true, 0xC0A8010A},
        {"10.1", true, 0x0A000001}, // the short forms of inet_addr
        {"0x7f.1", true, 0x7F000001},
        {"0.0.0.0", true, 0},
        {"localhost", true, 0x7F000001},
        {"255.255.255.255", false, 0},
        {"no-such-host.invalid", false, 0},
        {"", false, 0},
        {"1.2.3.4.5", false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        t_ip_address out = before;
        EXPECT_EQ(resolve_host_address(r.text, &out), r.ok);
        if (r.ok) {
            EXPECT_EQ(out, t_ip_address::v4(r.value));
        } else {
            EXPECT_EQ(out, before); // left as it was
        }
    }
    t_ip_address out = before;
    EXPECT_FALSE(resolve_host_address(nullptr, &out));
    EXPECT_EQ(out, before);
}

TEST_F(ResolveHostAddress, LocalHostAddress)
{
    Assert_Capture asserts;
    t_ip_address out;
    // The outcome depends on the machine's name setup, so both are accepted, each with its own
    // checks: an IPv4 address and no assertion, or an assertion and an output still at version 0.
    if (get_local_host_address(&out)) {
        EXPECT_EQ(out.version, 4);
        EXPECT_EQ(asserts.count(), 0);
    } else {
        // A host whose own name does not resolve.
        EXPECT_TRUE(asserts.has_condition("got_ip"));
        EXPECT_EQ(out.version, 0);
    }
}

// A connected pair on loopback: the adapter runs over `client`.
struct Pair {
    // The client can open before accept is called, because the system completes the connection
    // from the listen queue. The listener is closed when the constructor returns; the accepted
    // connection does not depend on it.
    explicit Pair(uint32_t address)
    {
        const t_ip_address a = t_ip_address::v4(address);
        TCP_Socket listener(0, &a);
        listener.listen();
        client.open(listener.local_endpoint(), 2000);
        server.reset(listener.accept(2000));
    }
    TCP_Socket client;
    // Takes ownership of the socket that accept returns.
    std::unique_ptr<TCP_Socket> server;
};

TEST_F(SocketAdapter, FirstFailureMakesEveryLaterCallFailAtOnce)
{
    open_log_groups();
    Pair p(ip4(127, 0, 71, 20));
    // The adapter works on a pointer to the client, so the pair is declared first and outlives it.
    VURO_TCP_Socket_Adapter adapter(&p.client, 2000);
    adapter.write("abcd", 4);
    char buf[8];
    p.server->recv_exact(buf, 4, 2000);
    p.server->send("xy", 2, 2000);
    // read returns with what has arrived, 2 bytes for a buffer of 8, while read_exact needs the
    // full count.
    EXPECT_EQ(adapter.read(buf, sizeof buf), 2);
    EXPECT_TRUE(adapter.valid());

    Debug_Capture cap;
    // The stream ends before the 4 bytes that read_exact wants, which is the first failure.
    p.server->close();
    EXPECT_EQ(outcome([&] { adapter.read_exact(buf, 4); }), "comm:communication_error");
    EXPECT_FALSE(adapter.valid());
    EXPECT_TRUE(cap.contains("throw_comm_error(VURO_TCP_Socket_Adapter::read_exact, 10057)\n"));
    for (const char* op : {"write", "read", "read_exact"}) {
        SCOPED_TRACE(op);
        // Drops the earlier lines, so that a match below can only come from this operation.
        cap.clear();
        const std::string o = outcome([&] {
            if (std::string(op) == "write")
                adapter.write("z", 1);
            else if (std::string(op) == "read")
                adapter.read(buf, 1);
            else
                adapter.read_exact(buf, 1);
        });
        EXPECT_EQ(o, "comm:communication_error");
        // The words "not valid" tell a call refused because of the adapter's state from one that
        // failed on the socket, as the first did.
        EXPECT_TRUE(cap.contains(std::string("throw_comm_error(VURO_TCP_Socket_Adapter::") + op +
                                 ", not valid, 10057)\n"))
            << cap.text();
    }
}

TEST_F(SocketAdapter, TimeOutIsTheSocketsCode)
{
    Pair p(ip4(127, 0, 71, 21));
    // The server stays open but sends nothing, so the read can only run into the 50 ms limit. Such
    // a time-out also leaves the adapter invalid for good.
    VURO_TCP_Socket_Adapter adapter(&p.client, 50);
    Debug_Capture cap;
    open_log_groups();
    char buf[4];
    EXPECT_EQ(outcome([&] { adapter.read(buf, 4); }), "comm:communication_error");
    EXPECT_TRUE(cap.contains("throw_comm_error(VURO_TCP_Socket_Adapter::read, 10060)\n")) << cap.text();
    EXPECT_FALSE(adapter.valid());
}

TEST_F(ClientConnection, ConnectsWhenMadeAndFailsAsTheSocketFails)
{
    open_log_groups();
    Debug_Capture cap; // outlives the servers' threads
    const uint32_t a = fixed_port_address(7100, 71, 22);
    // Nothing listens: the socket's error leaves the constructor.
    try {
        // Connecting happens in the constructor, so the failure arrives as a plain Socket_Error
        // and not as the communication error that later calls report.
        WinTCPClientConnection c(t_ip_endpoint(t_ip_address::v4(a), 7152));
        ADD_FAILURE() << "connected to nothing";
    } catch (const Socket_Error& e) {
        EXPECT_EQ(e.error_code(), 10061);
    }

    Qv_System_Sim sim(a);
    // Port 7152 is the default for this type, 7100 + 52. The connection made by type below is
    // given no port and has to arrive at this one. The controller is not started, so no
    // registration list can supply it.
    sim.serve_app(AT_VIVIZURUVOD, {}, 7152, false);
    cap.clear();
    {
        WinTCPClientConnection by_type(t_ip_address::v4(a), AT_VIVIZURUVOD);
        EXPECT_EQ(qv_sim_identify(&by_type), uint32_t(AT_VIVIZURUVOD));
        // A connection made by type logs the application's name in place of a port number.
        EXPECT_TRUE(cap.contains("WinTCPClientConnection: connecting to VIVIZURUVOD at " + address_text(a) + "\n"))
            << cap.text();
    }
    // Stays open while the application is stopped, to show how an existing connection fails.
    VURO_LX_TCP_Client_Connection plain(a, 7152);
    EXPECT_EQ(qv_sim_identify(&plain), uint32_t(AT_VIVIZURUVOD));
    EXPECT_TRUE(plain.usable());

    // A call that fails on the socket leaves the connection unusable; the
    // next call fails before anything is sent.
    sim.stop_app(AT_VIVIZURUVOD);
    EXPECT_EQ(outcome([&] { qv_sim_identify(&plain); }), "comm:communication_error");
    EXPECT_FALSE(plain.usable());
    // Removes the first failure's lines, so the 10057 below must come from the second call.
    cap.clear();
    EXPECT_EQ(outcome([&] { qv_sim_identify(&plain); }), "comm:communication_error");
    EXPECT_TRUE(cap.contains(", 10057)\n")) << cap.text();
}

} // namespace
