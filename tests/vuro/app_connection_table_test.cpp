// AppConnectionTable against the simulated QV system on 127.B.71.x: lookup
// through the registration list, direct mode with the default ports, system
// controllers that are down, not ready or of another interface version,
// QV_UTC, entries without a port, bad answers and broken transports, and a
// system that goes away and comes back.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "app_connection_test_util.h"
#include "peers/qv_system/fault_relay.h"
#include "peers/qv_system/qv_system.h"
#include "support/loopback.h"
#include "support/debug_capture.h"
#include "vuro/apps/app_connection_table.h"

namespace {

// The suite's fixture, which runs the tests inside the runtime, takes the
// suite's name; the tests name the class under test Table.
using Table = ::AppConnectionTable;
using AppConnectionTable = Runtime_Suite;

using Sim = Qv_System_Sim;

t_ip_endpoint peer_of(VURO_Client_Connection* c)
{
    auto* lx = dynamic_cast<VURO_LX_TCP_Client_Connection*>(c);
    return lx ? lx->socket().peer_endpoint() : t_ip_endpoint();
}

// The keep-alive idle time of a connection's socket in seconds; -1 when
// keep-alive is off.
int keep_alive_idle_of(VURO_Client_Connection* c)
{
    auto* lx = dynamic_cast<VURO_LX_TCP_Client_Connection*>(c);
    if (!lx)
        return -1;
    int on = 0, idle = 0;
    socklen_t size = sizeof on;
    if (::getsockopt(lx->socket().handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &size) != 0 || !on)
        return -1;
    size = sizeof idle;
    ::getsockopt(lx->socket().handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
    return idle;
}

t_ip_endpoint ep(uint32_t address, uint16_t port)
{
    return t_ip_endpoint(t_ip_address::v4(address), port);
}

std::string text_of(const t_ip_endpoint& e)
{
    char b[64];
    ip_endpoint_format(e, b, sizeof b);
    return b;
}

bool all_items_null(const Table& t)
{
    for (int app = 0; app < AT_TOTAL; ++app)
        if (t.item(app))
            return false;
    return true;
}

TEST_F(AppConnectionTable, LooksApplicationsUpInTheRegistrationList)
{
    open_log_groups();
    // Made before the system and ended after it: its servers' threads log.
    Debug_Capture cap;
    const uint32_t a = fixed_port_address(7100, 71, 1);
    Sim sim(a);
    sim.start();
    sim.serve_app(AT_VIVIZURUVOD, {}, 7300);
    // The list names another host; the table still goes to the controller's.
    sim.set_entry(AT_VIVIZURUVOD, 7300, ip4(10, 9, 9, 9));
    const uint16_t utc_port = sim.serve_app(AT_UTC);
    cap.clear();
    Table table(t_ip_address::v4(a));
    EXPECT_TRUE(all_items_null(table));
    ASSERT_EQ(outcome([&] { table.Reconnect(); }), "ok");
    EXPECT_EQ(sim.calls(7), 1u);
    EXPECT_EQ(sim.calls(4), 1u);
    EXPECT_EQ(table.registration_list().status, 9);
    for (int app = 0; app < AT_TOTAL; ++app) {
        const IPC_SC::t_app_reg_info& e = table.registration_list().entries[app];
        EXPECT_EQ(e.address.endpoint.addr, t_ip_address::v4(a)) << app;
    }
    EXPECT_EQ(peer_of(table.item(AT_SC)), ep(a, 7100));

    VURO_Client_Connection* arch = table.Get(AT_VIVIZURUVOD);
    ASSERT_NE(arch, nullptr);
    EXPECT_EQ(peer_of(arch), ep(a, 7300));
    EXPECT_EQ(qv_sim_identify(arch), uint32_t(AT_VIVIZURUVOD));
    EXPECT_EQ(table.Get(AT_VIVIZURUVOD), arch); // made once, kept
    // A QV system that vanishes without a reset is noticed on both.
    EXPECT_EQ(keep_alive_idle_of(table.item(AT_SC)), WinTCPClientConnection::kKeepAliveIdleS);
    EXPECT_EQ(keep_alive_idle_of(arch), WinTCPClientConnection::kKeepAliveIdleS);

    ::unsetenv("QV_UTC");
    VURO_Client_Connection* utc = table.Get(AT_UTC);
    EXPECT_EQ(peer_of(utc), ep(a, utc_port));
    EXPECT_EQ(qv_sim_identify(utc), uint32_t(AT_UTC));
    EXPECT_EQ(sim.calls(4), 1u); // no entry needed a second look
    EXPECT_EQ(sim.probes(AT_VIVIZURUVOD), 1u);

    EXPECT_TRUE(cap.contains("WinTCPClientConnection: connecting to port 7100 at " + address_text(a) + "\n"));
    EXPECT_TRUE(cap.contains("WinTCPClientConnection: connecting to port 7300 at " + address_text(a) + "\n"));
    EXPECT_TRUE(cap.contains("call(0x30007, hash 0x6dbf32f8)\n"));
    EXPECT_TRUE(cap.contains("call(0x30004, hash 0x6dbf32f8)\n"));
    EXPECT_TRUE(cap.contains("call(0xfa010001, hash 0x51a0b0e1)\n"));

    // Reset drops every connection; Reconnect asks the controller anew.
    table.Reset();
    EXPECT_TRUE(all_items_null(table));
    EXPECT_EQ(table.registration_list().status, 0);
    table.Reconnect();
    EXPECT_EQ(sim.sc_connections(), 2u);
    EXPECT_EQ(qv_sim_identify(table.Reconnect(AT_VIVIZURUVOD)), uint32_t(AT_VIVIZURUVOD));
}

TEST_F(AppConnectionTable, DirectModeTakesTheDefaultPortsWithoutAsking)
{
    const uint32_t a = fixed_port_address(7100, 71, 2);
    Sim sim(a);
    sim.set_state(8); // never asked in direct mode
    sim.start();
    sim.serve_app(AT_VIVIZURUVOD, {}, 7152, false);

    Table table(t_ip_address::v4(a), true);
    EXPECT_TRUE(table.direct());
    ASSERT_EQ(outcome([&] { table.Reconnect(); }), "ok");
    EXPECT_EQ(sim.calls(7), 0u);
    EXPECT_EQ(sim.calls(4), 0u);
    EXPECT_NE(table.item(AT_SC), nullptr);
    const IPC_SC::t_app_reg_list& list = table.registration_list();
    EXPECT_EQ(list.status, 9);
    for (int app : {0, 21, 52, 70}) {
        const t_ip_endpoint e = list.entries[app].address.endpoint;
        EXPECT_EQ(e, ep(a, uint16_t(7100 + app))) << app;
    }
    VURO_Client_Connection* c = table.Get(AT_VIVIZURUVOD);
    EXPECT_EQ(peer_of(c), ep(a, 7152));
    EXPECT_EQ(qv_sim_identify(c), uint32_t(AT_VIVIZURUVOD));
}

TEST_F(AppConnectionTable, ControllerDownOrNotReady)
{
    Assert_Capture asserts;
    // Down: nothing listens on 127.0.71.3.
    {
        Debug_Capture cap;
        Table table(t_ip_address::v4(ip4(127, 0, 71, 3)));
        EXPECT_EQ(outcome([&] { table.Reconnect(); }), "comm:communication_error");
        EXPECT_TRUE(all_items_null(table));
        EXPECT_TRUE(cap.contains("Can not communicate with app 0, ("));
        // No controller: Get refuses instead of calling through nothing.
        EXPECT_EQ(outcome([&] { table.Get(AT_VIVIZURUVOD); }), "comm:communication_error");
        EXPECT_TRUE(asserts.has_condition("items_[AT_SC]"));
    }
    // Up, in states other than ready.
    const uint32_t a = fixed_port_address(7100, 71, 4);
    Sim sim(a);
    sim.start();
    sim.serve_app(AT_VIVIZURUVOD);
    for (int32_t state : {8, 0, 10, -1}) {
        SCOPED_TRACE(state);
        sim.set_state(state);
        Table table(t_ip_address::v4(a));
        const unsigned lists = sim.calls(4);
        EXPECT_EQ(outcome([&] { table.Reconnect(); }), "comm:communication_error");
        EXPECT_TRUE(all_items_null(table));
        EXPECT_EQ(sim.calls(4), lists); // no list asked of a controller that is not ready
        EXPECT_EQ(outcome([&] { table.Get(AT_VIVIZURUVOD); }), "comm:communication_error");
        sim.set_state(9);
        EXPECT_EQ(outcome([&] { table.Reconnect(); }), "ok");
        EXPECT_EQ(qv_sim_identify(table.Get(AT_VIVIZURUVOD)), uint32_t(AT_VIVIZURUVOD));
    }
    // Types outside the 71 are refused.
    Table table(t_ip_address::v4(a));
    table.Reconnect();
    EXPECT_EQ(outcome([&] { table.Get(t_app_type(71)); }), "comm:communication_error");
    EXPECT_EQ(outcome([&] { table.Get(t_app_type(-1)); }), "comm:communication_error");
}

TEST_F(AppConnectionTable, ControllerOfAnotherInterfaceVersion)
{
    const uint32_t a = fixed_port_address(7100, 71, 5);
    Sim sim(a);
    sim.set_sc_hash(0x12345678);
    sim.start();
    Table table(t_ip_address::v4(a));
    // The reply status passes through unchanged, as the version check expects.
    EXPECT_EQ(outcome([&] { table.Reconnect(); }), "vuro:VURO reply error: Invalid hash");
}

TEST_F(AppConnectionTable, QvUtcRedirectsTheUtcApplication)
{
    const uint32_t a = fixed_port_address(7100, 71, 6);
    const uint32_t elsewhere = fixed_port_address(7100, 71, 7);
    Sim sim(a);
    sim.start();
    const uint16_t listed = sim.serve_app(AT_UTC); // the list's port
    Sim other(elsewhere);
    other.serve_app(AT_UTC, {}, 7121, false);
    // At the controller's address the fixed port is served under another
    // type, so the answer tells it from the listed port.
    sim.serve_app(22, {}, 7121);

    const std::string elsewhere_text = address_text(elsewhere);
    const struct {
        const char* qv_utc; // null: unset
        t_ip_endpoint expect;
        uint32_t served_by;
    } rows[] = {
        {nullptr, ep(a, listed), AT_UTC},
        {elsewhere_text.c_str(), ep(elsewhere, 7121), AT_UTC},
        {"no-such-host.invalid", ep(a, 7121), 22},
        {"", ep(a, 7121), 22},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.qv_utc ? r.qv_utc : "(unset)");
        if (r.qv_utc)
            ::setenv("QV_UTC", r.qv_utc, 1);
        else
            ::unsetenv("QV_UTC");
        Table table(t_ip_address::v4(a));
        table.Reconnect();
        VURO_Client_Connection* c = table.Get(AT_UTC);
        EXPECT_EQ(text_of(peer_of(c)), text_of(r.expect));
        EXPECT_EQ(qv_sim_identify(c), r.served_by);
        // Only type 21 is redirected.
        EXPECT_EQ(qv_sim_identify(table.Get(t_app_type(22))), 22u);
    }
    ::unsetenv("QV_UTC");
}

TEST_F(AppConnectionTable, EntryWithoutPortLoadsTheListAgain)
{
    Assert_Capture asserts;
    Debug_Capture cap;
    const uint32_t a = fixed_port_address(7100, 71, 8);
    Sim sim(a);
    sim.start();
    const uint16_t port = sim.serve_app(AT_VIVIZURUVOD);
    // The first list has no port for the archive application yet.
    sim.on_reg_list([](unsigned call, IPC_SC::t_app_reg_list& list) {
        if (call == 1)
            list.entries[AT_VIVIZURUVOD].address.endpoint.port = 0;
    });
    Table table(t_ip_address::v4(a));
    table.Reconnect();
    EXPECT_EQ(table.registration_list().entries[AT_VIVIZURUVOD].address.endpoint.port, 0);
    VURO_Client_Connection* c = table.Get(AT_VIVIZURUVOD);
    EXPECT_EQ(sim.calls(4), 2u);
    EXPECT_EQ(peer_of(c), ep(a, port));

    // An entry that stays empty ends in a failed connect (port 0), after one
    // more look at the list; the item stays empty.
    cap.clear();
    EXPECT_EQ(outcome([&] { table.Get(t_app_type(53)); }), "comm:communication_error");
    EXPECT_EQ(sim.calls(4), 3u);
    EXPECT_EQ(table.item(53), nullptr);
    EXPECT_TRUE(cap.contains("Can not communicate with app 53, ("));
    EXPECT_EQ(asserts.count(), 0);
}

// Answers of the controller that cannot be decoded: each ends in its error,
// the table's list stays as it was, and the same table connects once the
// controller answers properly again.
TEST_F(AppConnectionTable, BadAnswersOfTheController)
{
    const uint32_t a = fixed_port_address(7100, 71, 9);
    Sim sim(a);
    sim.start();
    const uint16_t port = sim.serve_app(AT_VIVIZURUVOD);
    Table table(t_ip_address::v4(a));
    table.Reconnect();

    // One full entry: type, endpoint (4, address, port), MAC (8 bytes), state, pid.
    auto entry = [&](uint32_t type, uint32_t version, uint16_t p) {
        return std::vector<uint32_t>{type, version, a, p, 0, 0, 0, 0};
    };
    std::vector<uint32_t> cut_short{9};
    for (uint32_t i = 0; i < 30; ++i)
        for (uint32_t w : entry(i, 4, 7000))
            cut_short.push_back(w);
    std::vector<uint32_t> bad_version{9};
    for (uint32_t w : entry(0, 0x7FFFFFFF, 7000))
        bad_version.push_back(w);
    std::vector<uint32_t> v6_no_bytes{9, 0, 6, 1, 2}; // 16 address bytes announced, 8 sent

    const struct {
        const char* what;
        int member;
        Sim::Reply_Script script;
        const char* expect;
    } rows[] = {
        {"list cut short", 4, {Sim::Reply::raw, cut_short, 0}, "xdr:no_more_data"},
        {"list without entries", 4, {Sim::Reply::raw, {9}, 0}, "xdr:no_more_data"},
        {"empty result", 4, {Sim::Reply::raw, {}, 0}, "xdr:no_more_data"},
        {"absurd address version", 4, {Sim::Reply::raw, bad_version, 0}, "xdr:invalid_union"},
        {"IPv6 address cut short", 4, {Sim::Reply::raw, v6_no_bytes, 0}, "xdr:no_more_data"},
        {"status list cut short", 7, {Sim::Reply::raw, {9, 9, 9}, 0}, "xdr:no_more_data"},
        {"connection dropped before the list", 4, {Sim::Reply::drop, {}, 0}, "comm:communication_error"},
        {"connection dropped before the state", 7, {Sim::Reply::drop, {}, 0}, "comm:communication_error"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim.script_reply(r.member, r.script, 1);
        EXPECT_EQ(outcome([&] { table.Reconnect(); }), r.expect);
        const IPC_SC::t_app_reg_list& list = table.registration_list();
        EXPECT_EQ(list.entries[AT_VIVIZURUVOD].address.endpoint, ep(a, port));
        EXPECT_EQ(list.entries[10].address.endpoint.port, 0); // 7000 in the broken list
        EXPECT_EQ(outcome([&] { table.Reconnect(); }), "ok");
        EXPECT_EQ(qv_sim_identify(table.Get(AT_VIVIZURUVOD)), uint32_t(AT_VIVIZURUVOD));
    }
}

// The controller behind a relay that spoils its answers under the RPC layer.
TEST_F(AppConnectionTable, AnswersInOddFragmentsAndBrokenTransports)
{
    const uint32_t a = fixed_port_address(7100, 71, 10);
    const uint32_t relay_address = fixed_port_address(7100, 71, 11);
    Sim sim(a);
    sim.start();
    const uint16_t port = sim.serve_app(AT_VIVIZURUVOD);

    const struct {
        const char* what;
        Fault_Relay::Options options;
        const char* expect;
    } rows[] = {
        {"one-byte fragments", {{1}, 0, -1}, "ok"},
        {"empty and odd fragments", {{0, 7, 1, 0, 4092, 3, 1000}, 0, -1}, "ok"},
        {"fragments of 4093 bytes", {{4093}, 0, -1}, "ok"},
        {"cut inside the list", {{}, 0, 500}, "comm:communication_error"},
        {"cut inside a record mark", {{}, 0, 2}, "comm:communication_error"},
        {"absurd record length", {{}, 0x7FFFFFF0u, -1}, "xdr:invalid_size"},
        {"absurd last fragment", {{}, 0xFFFFFFF0u, -1}, "xdr:invalid_size"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Fault_Relay relay(relay_address, 7100, a, 7100, r.options);
        Table table(t_ip_address::v4(relay_address));
        EXPECT_EQ(outcome([&] { table.Reconnect(); }), r.expect);
        if (std::string(r.expect) == "ok") {
            EXPECT_EQ(table.registration_list().entries[AT_VIVIZURUVOD].address.endpoint,
                      ep(relay_address, port));
            // The connection stays in step for a further call.
            IPC_SC::Application_Management_client_stub sc(table.item(AT_SC));
            IPC_SC::t_app_status_list s;
            sc.GetAppStatusList(&s);
            EXPECT_EQ(s.status, 9);
            EXPECT_EQ(s.states[AT_VIVIZURUVOD], 9);
        }
        EXPECT_EQ(relay.accepted(), 1u);
    }
}

TEST_F(AppConnectionTable, ReconnectsAfterTheSystemRestarts)
{
    const uint32_t a = fixed_port_address(7100, 71, 12);
    Sim sim(a);
    sim.start();
    const uint16_t port = sim.serve_app(AT_VIVIZURUVOD);
    Table table(t_ip_address::v4(a));
    table.Reconnect();
    VURO_Client_Connection* old = table.Get(AT_VIVIZURUVOD);
    EXPECT_EQ(qv_sim_identify(old), uint32_t(AT_VIVIZURUVOD));

    sim.stop();
    // The old connection fails, and keeps failing without touching the socket.
    EXPECT_EQ(outcome([&] { qv_sim_identify(old); }), "comm:communication_error");
    EXPECT_FALSE(static_cast<VURO_LX_TCP_Client_Connection*>(old)->usable());
    EXPECT_EQ(outcome([&] { qv_sim_identify(old); }), "comm:communication_error");
    EXPECT_EQ(outcome([&] { table.Reconnect(); }), "comm:communication_error");
    EXPECT_TRUE(all_items_null(table));

    sim.start();
    ASSERT_EQ(outcome([&] { table.Reconnect(); }), "ok");
    VURO_Client_Connection* fresh = table.Get(AT_VIVIZURUVOD);
    EXPECT_EQ(peer_of(fresh), ep(a, port));
    EXPECT_EQ(qv_sim_identify(fresh), uint32_t(AT_VIVIZURUVOD));
    EXPECT_EQ(sim.sc_connections(), 2u);
}

} // namespace
