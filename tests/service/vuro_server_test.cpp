// The VURO server on loopback: the status and control module through the
// generated client stubs, the dispatcher's reply statuses on one connection
// that keeps serving, servants per connection, modules added later, many
// clients at once, and servers that go away with clients connected.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/service_context.h"
#include "service/status_servants.h"
#include "service/vuro_server_dispatcher.h"
#include "service/vuro_tcp_server.h"
#include "service_test_util.h"
#include "support/loopback.h"
#include "support/debug_capture.h"
#include "support/proc_counts.h"
#include "support/thrown_text.h"
#include "support/wait_until.h"
#include "vuro/ipc/ipc_da_status.h"

namespace {

const auto* const g_server_env = service_runtime_env();

using namespace IPC_DA_Status;
using Clock = std::chrono::steady_clock;

// ---- a test module: id 200, interface 1 "Echo" ----------------------------

constexpr vuro_uint32_t kEchoHash = 0x0E0E0E0Eu;
std::atomic<int> g_servants_made{0};
std::atomic<int> g_servants_released{0};

// Gate of the "hold" member: it blocks until released.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
bool g_holding = false;

class Echo_Servant final : public VURO_Interface {
public:
    Echo_Servant() { ++g_servants_made; }
    void release() override
    {
        ++g_servants_released;
        delete this;
    }
    int calls = 0;
};

void echo_stub(VURO_Server_Connection* c, VURO_Interface* s)
{
    VURO_Value<t_status> arg;
    VURO_Value<t_status> res;
    c->get_args(&arg.value, vuro_record_traits<t_status>::proc);
    auto* servant = static_cast<Echo_Servant*>(s);
    ++servant->calls;
    const std::string text = std::string(arg.value.text ? arg.value.text : "") + "#" +
        std::to_string(servant->calls);
    res.value.text = vuro_strdup(text.c_str());
    c->send_reply(&res.value, vuro_record_traits<t_status>::proc);
}

void hold_stub(VURO_Server_Connection* c, VURO_Interface*)
{
    {
        std::unique_lock<std::mutex> l(g_gate_mutex);
        g_holding = true;
        g_gate_cv.notify_all();
        g_gate_cv.wait(l, [] { return g_gate_open; });
    }
    VURO_Value<t_status> res;
    res.value.text = vuro_strdup("released");
    c->send_reply(&res.value, vuro_record_traits<t_status>::proc);
}

// Says that the peer is proven, then answers as echo does.
void prove_stub(VURO_Server_Connection* c, VURO_Interface* s)
{
    c->peer_proven();
    echo_stub(c, s);
}

const vuro_member_def kEchoMembers[4] = {
    {nullptr, 0, nullptr}, {&echo_stub, 0, "echo"}, {&hold_stub, 0, "hold"}, {&prove_stub, 0, "prove"}};
const vuro_interface_def kEchoInterfaces[2] = {
    {0, nullptr, nullptr, 0, nullptr},
    {4, &vuro_new_servant<Echo_Servant>, kEchoMembers, kEchoHash, "Echo"}};
const vuro_module_def kEchoModule = {VURO_MODULE_DEF_MAGIC, 200, 2, kEchoInterfaces, "Test_Echo", 0, 0};
// The same module with tight limits: records up to 256 bytes, 300 ms idle.
const vuro_module_def kTightEchoModule = {VURO_MODULE_DEF_MAGIC, 200, 2, kEchoInterfaces, "Test_Echo", 256, 300};

std::string echo(VURO_Client_Connection* c, const std::string& text, int member = 1)
{
    t_status arg{const_cast<char*>(text.c_str())};
    t_status res{nullptr};
    c->call(vuro_method_id(200, 1, member), kEchoHash, &res, vuro_record_traits<t_status>::proc, &arg,
            vuro_record_traits<t_status>::proc, false);
    std::string out = res.text ? res.text : "";
    t_status_Free(&res);
    return out;
}

struct Get_Result {
    bool found;
    std::string name, value;
    uint32_t data_length;
    bool flag;
};

Get_Result control_get(Control& c, const std::string& section, const std::string& key, bool long_form)
{
    t_get_req req{const_cast<char*>(section.c_str()), const_cast<char*>(key.c_str())};
    t_get_res res;
    vuro_clear(&res);
    if (long_form)
        c.getLong(&res, &req);
    else
        c.get(&res, &req);
    Get_Result r{res.found, res.name ? res.name : "", res.value ? res.value : "", res.data.length,
                 res.flag};
    t_get_res_Free(&res);
    return r;
}

std::string status_text(Status& s, int which)
{
    t_status res{nullptr};
    t_get_status_ex arg{const_cast<char*>("anything")};
    switch (which) {
    case 1: s.getCurrentStatus(&res); break;
    case 2: s.getDBServerStatus(&res); break;
    case 3: s.getExtCDRServerStatus(&res); break;
    default: s.getStatusEx(&res, &arg); break;
    }
    std::string out = res.text ? res.text : "";
    t_status_Free(&res);
    return out;
}

std::string error_of(const std::function<void()>& f)
{
    return thrown_text<VURO_Error>(f);
}

// A server of the context on its own loopback address and a free port.
struct Context_Server {
    explicit Context_Server(uint32_t address) : address(address)
    {
        ServiceContext::instance()->SetServerAddress(t_ip_address::v4(address));
        ServiceContext::instance()->CreateServer(0);
        port = ServiceContext::instance()->GetServerPort();
    }
    ~Context_Server() { ServiceContext::instance()->DestroyServer(); }
    uint32_t address;
    uint16_t port;
};

// ---- status and control module through the generated stubs ----------------

TEST(VuroServer, StatusAndControlMembers)
{
    ServiceContext& ctx = *ServiceContext::instance();
    ctx.DoSetValue("status", "service", "Data Archive Status: Initializing");
    ctx.DoSetValue("status", "db", "");
    ctx.DoSetValue("status", "10.0.0.5:da", "Archiving");
    ctx.DoSetValue("params", "service.password", "top-secret");
    Context_Server srv(ip4(127, 0, 9, 1));
    Vuro_Client client(srv.address, srv.port);
    Status_client_stub status(client.connection());
    Control_client_stub control(client.connection());

    EXPECT_EQ(status_text(status, 1), "Data Archive Status: Initializing");
    EXPECT_EQ(status_text(status, 2), "");
    EXPECT_EQ(status_text(status, 3), "");
    EXPECT_EQ(status_text(status, 4), "processing...");
    ctx.DoSetValue("status", "service", "Data Archive Status: Ready");
    EXPECT_EQ(status_text(status, 1), "Data Archive Status: Ready");

    const struct {
        const char* section;
        const char* key;
        bool found;
        const char* value;
    } rows[] = {
        {"status", "service", true, "Data Archive Status: Ready"},
        {"status.10.0.0.5:da", "", false, ""},
        {"status", "10.0.0.5:da", true, "Archiving"},
        {"status.10.0.0", "5:da", true, "Archiving"},
        {"status", "never", false, ""},
        {"status", "db", false, ""}, // set, but empty
        // The password, however the joined key is split.
        {"params", "service.password", false, ""},
        {"params.service", "password", false, ""},
        {"params.service.password", "", false, ""},
        {"", "params.service.password", false, ""},
        {"params.service.pass", "word", false, ""},
    };
    for (bool long_form : {false, true}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.section) + "/" + r.key + (long_form ? " getLong" : " get"));
            const Get_Result g = control_get(control, r.section, r.key, long_form);
            EXPECT_EQ(g.found, r.found);
            EXPECT_EQ(g.value, r.value);
            EXPECT_EQ(g.name, r.found ? r.section : "");
            EXPECT_EQ(g.data_length, 0u);
            EXPECT_FALSE(g.flag);
        }
    }
}

TEST(VuroServer, WrongHashThenGoodCallOnOneConnection)
{
    Context_Server srv(ip4(127, 0, 9, 2));
    Vuro_Client client(srv.address, srv.port);
    t_get_req req{const_cast<char*>("status"), const_cast<char*>("service")};
    t_get_res res;
    vuro_clear(&res);
    EXPECT_EQ(error_of([&] {
                  client.connection()->call(Control_get_id, Status_hash, &res,
                                            vuro_record_traits<t_get_res>::proc, &req,
                                            vuro_record_traits<t_get_req>::proc, false);
              }),
              "VURO reply error: Invalid hash");
    t_get_res_Free(&res);
    Status_client_stub status(client.connection());
    EXPECT_EQ(status_text(status, 4), "processing...");
}

// ---- reply statuses on the wire --------------------------------------------

TEST(VuroServer, ErrorRepliesAndTheConnectionGoesOn)
{
    ServiceContext::instance()->DoSetValue("status", "service", "S");
    Context_Server srv(ip4(127, 0, 9, 3));
    Raw_Client raw(srv.address, srv.port);
    auto args = [](const std::string& a, const std::string& b) {
        auto v = Raw_Client::xdr_string(a);
        auto w = Raw_Client::xdr_string(b);
        v.insert(v.end(), w.begin(), w.end());
        return v;
    };
    const struct {
        const char* what;
        std::vector<uint32_t> header;
        std::vector<unsigned char> tail;
        int status; // -1: no reply expected
    } rows[] = {
        {"unknown module", {1, 2, 0x07020001, Control_hash}, args("status", "service"), INVALID_MODULE},
        {"interface 0", {2, 2, 0x99000001, Control_hash}, {}, INVALID_INTERFACE},
        {"interface 3", {3, 2, 0x99030001, Control_hash}, {}, INVALID_INTERFACE},
        {"member 0", {4, 2, 0x99020000, Control_hash}, {}, INVALID_MEMBER},
        {"member 3 of Control", {5, 2, 0x99020003, Control_hash}, args("status", "service"), INVALID_MEMBER},
        {"Status hash to Control", {6, 2, 0x99020001, Status_hash}, args("status", "service"), INVALID_HASH},
        {"no hash check on kind 0", {7, 0, 0x99020001}, args("status", "service"), SUCCESS},
        {"stamped call, kind 3", {8, 3, 0x99020001, Control_hash, 12345}, args("status", "service"), SUCCESS},
        {"wrong hash on kind 3 too is served", {9, 3, 0x99020001, 1, 0}, args("status", "service"), SUCCESS},
        {"arguments cut short", {10, 2, 0x99020001, Control_hash}, Raw_Client::xdr_string("status"), GARBAGE_ARG},
        {"string longer than the record", {11, 2, 0x99020001, Control_hash}, {0, 0, 0x10, 0}, GARBAGE_ARG},
        {"one-way call to a missing member", {12, 2, 0x99020107, Control_hash}, {}, -1},
        {"one-way call to a missing module", {13, 2, 0x07020101, Control_hash}, {}, -1},
        {"good call after all that", {14, 2, 0x99020001, Control_hash}, args("status", "service"), SUCCESS},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        raw.send_record(r.header, r.tail);
        if (r.status < 0)
            continue; // the next reply must belong to the next call
        auto reply = raw.recv_record();
        ASSERT_TRUE(reply.has_value());
        ASSERT_GE(reply->size(), 3u);
        EXPECT_EQ((*reply)[0], r.header[0]); // xid
        EXPECT_EQ((*reply)[1], 1u);          // kind: reply
        EXPECT_EQ((*reply)[2], uint32_t(r.status));
        if (r.status != SUCCESS)
            EXPECT_EQ(reply->size(), 3u);
        else // found, "status" (1 word + 2 padded), "S", data length 0, flag 0
            EXPECT_EQ(*reply, (std::vector<uint32_t>{r.header[0], 1, 0, 1, 6, 0x73746174, 0x75730000, 1, 0x53000000, 0, 0}));
    }
}

TEST(VuroServer, ReplyHeaderSentToServerEndsConnection)
{
    Context_Server srv(ip4(127, 0, 9, 4));
    Raw_Client raw(srv.address, srv.port);
    raw.send_record({1, 1, 0});
    EXPECT_TRUE(raw.sees_eof());
    Raw_Client garbage(srv.address, srv.port);
    garbage.send_record({1, 9, 0}); // no such kind
    EXPECT_TRUE(garbage.sees_eof());
    Raw_Client good(srv.address, srv.port);
    good.send_record({1, 0, 0x99010001});
    auto reply = good.recv_record();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[2], 0u);
}

// ---- servants, modules and concurrency -------------------------------------

TEST(VuroServer, ServantsPerConnectionReleasedWithTheServer)
{
    const int made = g_servants_made, released = g_servants_released;
    {
        const vuro_module_def* mods[] = {&kEchoModule, nullptr};
        t_ip_address a = t_ip_address::v4(ip4(127, 0, 9, 5));
        VURO_TCP_Server server(0, mods, &a);
        Vuro_Client one(ip4(127, 0, 9, 5), server.port());
        Vuro_Client two(ip4(127, 0, 9, 5), server.port());
        EXPECT_EQ(echo(one.connection(), "a"), "a#1");
        EXPECT_EQ(echo(one.connection(), "b"), "b#2"); // same servant
        EXPECT_EQ(echo(two.connection(), "c"), "c#1"); // a servant of its own
        EXPECT_EQ(g_servants_made - made, 2);
        EXPECT_EQ(g_servants_released - released, 0);
    }
    EXPECT_EQ(g_servants_released - released, 2);
}

TEST(VuroServer, BlockedCallDoesNotHoldOtherClients)
{
    const vuro_module_def* mods[] = {&kEchoModule, nullptr};
    t_ip_address a = t_ip_address::v4(ip4(127, 0, 9, 6));
    VURO_TCP_Server server(0, mods, &a);
    Vuro_Client slow(ip4(127, 0, 9, 6), server.port());
    Vuro_Client fast(ip4(127, 0, 9, 6), server.port());
    g_gate_open = false;
    g_holding = false;
    std::string held;
    std::thread t([&] { held = echo(slow.connection(), "", 2); });
    {
        std::unique_lock<std::mutex> l(g_gate_mutex);
        g_gate_cv.wait(l, [] { return g_holding; });
    }
    EXPECT_EQ(echo(fast.connection(), "x"), "x#1");
    {
        std::lock_guard<std::mutex> l(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
    t.join();
    EXPECT_EQ(held, "released");
}

TEST(VuroServer, ModuleAddedLaterReachesOnlyLaterConnections)
{
    Context_Server srv(ip4(127, 0, 9, 7));
    Vuro_Client before(srv.address, srv.port);
    Status_client_stub status(before.connection());
    EXPECT_EQ(status_text(status, 4), "processing..."); // connection is up
    EXPECT_TRUE(ServiceContext::instance()->DoRegisterModule(&kEchoModule));
    EXPECT_EQ(error_of([&] { echo(before.connection(), "x"); }), "VURO reply error: Invalid module");
    Vuro_Client after(srv.address, srv.port);
    EXPECT_EQ(echo(after.connection(), "x"), "x#1");
}

TEST(VuroServer, SixtyFourConcurrentClients)
{
    ServiceContext::instance()->DoSetValue("status", "service", "Data Archive Status: Ready");
    Context_Server srv(ip4(127, 0, 9, 8));
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    // From four addresses: one address gets only a quarter of the places.
    for (int i = 0; i < 64; ++i) {
        threads.emplace_back([&, i] {
            try {
                Vuro_Client c(srv.address, srv.port, ip4(127, 0, 9, uint8_t(100 + i % 4)));
                Control_client_stub control(c.connection());
                Status_client_stub status(c.connection());
                for (int n = 0; n < 25; ++n) {
                    const Get_Result g = control_get(control, "status", "service", n % 2);
                    const bool ok = g.found && g.value == "Data Archive Status: Ready" &&
                        status_text(status, 1) == g.value;
                    ok ? ++good : ++bad;
                }
            } catch (const VIZ_Exception&) {
                ++bad;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 64 * 25);
    EXPECT_EQ(bad.load(), 0);
}

// ---- life cycle --------------------------------------------------------------

TEST(VuroServer, DestroyedWithClientsConnectedLeavesNothingBehind)
{
    const int threads_before = proc_threads_baseline();
    const int fds_before = proc_open_fds();
    {
        Context_Server srv(ip4(127, 0, 9, 9));
        std::vector<std::unique_ptr<Raw_Client>> clients;
        for (int i = 0; i < 6; ++i)
            clients.push_back(std::make_unique<Raw_Client>(srv.address, srv.port));
        clients[0]->send_record({1, 0, 0x99010001});
        ASSERT_TRUE(clients[0]->recv_record().has_value());
        // One client stops in the middle of a record.
        clients[1]->send_bytes({0x80, 0, 0, 40, 0, 0, 0});
        // Wait until every connection thread runs.
        EXPECT_TRUE(wait_until([&] { return proc_threads() == threads_before + 7; })) << proc_threads();

        const auto t0 = Clock::now();
        ASSERT_TRUE(ServiceContext::instance()->DestroyServer());
        EXPECT_LT(Clock::now() - t0, kAtOnce);
        for (auto& c : clients)
            EXPECT_TRUE(c->sees_eof());
    }
    EXPECT_EQ(proc_threads_settle(threads_before), threads_before);
    EXPECT_EQ(proc_open_fds(), fds_before) << ::testing::PrintToString(proc_fd_targets());
}

TEST(VuroServer, RecreatedOnTheSamePort)
{
    ServiceContext& ctx = *ServiceContext::instance();
    const uint32_t address = fixed_port_address(kDefaultServicePort, 9, 10);
    ctx.SetServerAddress(t_ip_address::v4(address));
    ASSERT_TRUE(ctx.CreateServer(kDefaultServicePort));
    Raw_Client old_client(address, kDefaultServicePort);
    old_client.send_record({1, 0, 0x99010001});
    ASSERT_TRUE(old_client.recv_record().has_value());
    ASSERT_TRUE(ctx.CreateServer(kDefaultServicePort));
    EXPECT_TRUE(old_client.sees_eof());
    Vuro_Client client(address, kDefaultServicePort);
    Status_client_stub status(client.connection());
    EXPECT_EQ(status_text(status, 4), "processing...");
    EXPECT_TRUE(ctx.DestroyServer());
}

TEST(VuroServer, PortInUseThrowsAndLeavesNoThread)
{
    const int threads_before = proc_threads_baseline();
    const uint32_t address = ip4(127, 0, 9, 11);
    t_ip_address a = t_ip_address::v4(address);
    TCP_Socket holder(0, &a);
    holder.listen();
    const uint16_t port = holder.local_endpoint().port;
    const vuro_module_def* mods[] = {IPC_DA_Status_module_def(), nullptr};
    EXPECT_THROW(VURO_TCP_Server(port, mods, &a), Socket_Error);
    ServiceContext::instance()->SetServerAddress(a);
    EXPECT_THROW(ServiceContext::instance()->CreateServer(port), Socket_Error);
    EXPECT_EQ(ServiceContext::instance()->GetServerPort(), 0);
    EXPECT_EQ(proc_threads_settle(threads_before), threads_before);
}

TEST(VuroServer, EndedConnectionsAreSweptWithoutAnotherAccept)
{
    Debug_Capture cap; // outlives the server's threads
    const vuro_module_def* mods[] = {IPC_DA_Status_module_def(), nullptr};
    t_ip_address a = t_ip_address::v4(ip4(127, 0, 9, 12));
    VURO_TCP_Server server(0, mods, &a);
    for (int i = 0; i < 4; ++i) {
        Raw_Client c(ip4(127, 0, 9, 12), server.port());
        c.send_record({1, 0, 0x99010001});
        ASSERT_TRUE(c.recv_record().has_value());
    }
    EXPECT_TRUE(wait_until([&] { return server.connection_count() == 0; }))
        << server.connection_count() << " connections left";

    vuro_connection_id nobody;
    EXPECT_EQ(server.grab_socket(nobody), nullptr);
    server.shutdown_socket(nobody);
    EXPECT_TRUE(cap.contains("grab_socket failed to find id: local(?:0) peer(?:0)\n"));
    EXPECT_TRUE(cap.contains("VURO_TCP_Server, shutdown_socket is not supported\n"));
}

// ---- bounds of a port open to every interface ------------------------------

// A full port (or an address at its share of one place in three, a host at
// two): a newcomer takes the place of the oldest connection that proved
// nothing and may go (one answered without a proof, or one past its
// grace); a connection in its grace and one that a servant reported proven
// keep their places, and when no place may be taken the newcomer is closed
// at once.
TEST(VuroServer, ANewcomerTakesThePlaceOfTheOldestUnprovenConnection)
{
    Debug_Capture cap;
    const vuro_module_def* mods[] = {&kEchoModule, nullptr};
    const auto prove = [](VURO_Client_Connection* c) { return echo(c, "p", 3); };
    const uint32_t address = ip4(127, 0, 9, 13);
    t_ip_address a = t_ip_address::v4(address);
    VURO_TCP_Server server(0, mods, &a, 3);
    server.set_newcomer_grace(std::chrono::hours(1));
    Vuro_Client proven(address, server.port());
    EXPECT_EQ(prove(proven.connection()), "p#1");
    // A connection notes a finished call and a proof before it reads its
    // next call, so the answer to a further call says they are noted.
    EXPECT_EQ(echo(proven.connection(), "x"), "x#2");
    // Another loopback address is the same host.
    Vuro_Client idle(address, server.port(), ip4(127, 0, 9, 113));
    Vuro_Client served(address, server.port());
    EXPECT_EQ(echo(served.connection(), "s"), "s#1");
    EXPECT_EQ(echo(served.connection(), "s"), "s#2");
    EXPECT_TRUE(wait_until([&] { return server.live_count() == 3; }));
    // The served one goes, though the idle one is older: that one is in
    // its grace.
    Vuro_Client first(address, server.port());
    EXPECT_EQ(echo(first.connection(), "f"), "f#1");
    // Its call noted (see above) before the next newcomer comes.
    EXPECT_EQ(echo(first.connection(), "f"), "f#2");
    EXPECT_NE(error_of([&] { echo(served.connection(), "late"); }), "");
    // So does the next one answered without a proof.
    Vuro_Client second(address, server.port());
    EXPECT_NE(error_of([&] { echo(first.connection(), "late"); }), "");
    // Only the proven one and two in their grace: the newcomer is closed.
    Raw_Client refused(address, server.port());
    EXPECT_TRUE(refused.sees_eof()) << cap.text();
    EXPECT_TRUE(wait_until([&] { return cap.contains("3 connections: limit reached, closing new clients"); }));
    // Past the grace, the oldest unproven goes: the host holds its share,
    // so a newcomer from another of its addresses takes the host's oldest.
    // (The newcomer's own grace is the time it has to send its call.)
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server.set_newcomer_grace(std::chrono::seconds(2));
    Vuro_Client third(address, server.port(), ip4(127, 0, 9, 114));
    EXPECT_EQ(echo(third.connection(), "t"), "t#1");
    EXPECT_NE(error_of([&] { echo(idle.connection(), "late"); }), "");
    EXPECT_TRUE(cap.contains("3 connections: limit reached, closing the unproven 127.0.9.113:"));
    // Every place proven: the newcomer is closed at once.
    EXPECT_EQ(prove(second.connection()), "p#1");
    EXPECT_EQ(prove(third.connection()), "p#2");
    EXPECT_EQ(echo(second.connection(), "n"), "n#2");
    EXPECT_EQ(echo(third.connection(), "t"), "t#3");
    Raw_Client extra(address, server.port());
    EXPECT_TRUE(extra.sees_eof());
    EXPECT_EQ(echo(proven.connection(), "x"), "x#3");
}

TEST(VuroServer, QuietPeersAndOversizedRecordsLoseTheirConnection)
{
    const vuro_module_def* mods[] = {&kTightEchoModule, nullptr};
    const uint32_t address = ip4(127, 0, 9, 14);
    t_ip_address a = t_ip_address::v4(address);
    VURO_TCP_Server server(0, mods, &a);
    // A call within the limits is served; the connection then idles out.
    Vuro_Client busy(address, server.port());
    EXPECT_EQ(echo(busy.connection(), std::string(200, 'x')).size(), 202u);
    Raw_Client silent(address, server.port());
    Raw_Client half(address, server.port());
    half.send_bytes({0x80, 0, 0, 40, 0, 0, 0, 1}); // a record that never ends
    Raw_Client big(address, server.port());
    big.send_bytes({0x80, 0, 1, 4}); // announces 260 bytes
    EXPECT_TRUE(big.sees_eof());
    EXPECT_TRUE(silent.sees_eof());
    EXPECT_TRUE(half.sees_eof());
    EXPECT_TRUE(wait_until([&] { return server.connection_count() == 0; }));
    EXPECT_NE(error_of([&] { echo(busy.connection(), "late"); }), "");
    // A byte now and then does not keep a record open: the idle time-out
    // bounds the whole record.
    Raw_Client drip(address, server.port());
    drip.send_bytes({0x80, 0, 0, 40});
    bool closed = false;
    const auto start = std::chrono::steady_clock::now();
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        ::send(drip.fd(), "x", 1, MSG_NOSIGNAL);
        closed = drip.sees_eof(100);
    }
    EXPECT_TRUE(closed);
}

// A newcomer's grace runs from its acceptance: one that keeps sending
// (empty fragments of a call that never ends) is closed once it is over,
// though the module's idle time-out is minutes away; one answered a call
// keeps its connection past it.
TEST(VuroServer, ANewcomersGraceIsADeadlineThatBytesDoNotRenew)
{
    const vuro_module_def* mods[] = {&kEchoModule, nullptr};
    const uint32_t address = ip4(127, 0, 9, 17);
    t_ip_address a = t_ip_address::v4(address);
    VURO_TCP_Server server(0, mods, &a);
    const auto dripped_for = [&](std::chrono::seconds most) {
        Raw_Client drip(address, server.port());
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < most) {
            ::send(drip.fd(), "\0\0\0\0", 4, MSG_NOSIGNAL);
            if (drip.sees_eof(100))
                return true;
        }
        return false;
    };
    server.set_newcomer_grace(std::chrono::hours(1));
    EXPECT_FALSE(dripped_for(std::chrono::seconds(3)));
    server.set_newcomer_grace(std::chrono::milliseconds(1000));
    Vuro_Client answered(address, server.port());
    EXPECT_EQ(echo(answered.connection(), "a"), "a#1");
    EXPECT_TRUE(dripped_for(std::chrono::seconds(60)));
    EXPECT_EQ(echo(answered.connection(), "b"), "b#2");
}

TEST(VuroServer, StatusModuleAcceptsOnlySmallRequests)
{
    Context_Server srv(ip4(127, 0, 9, 15));
    Raw_Client raw(srv.address, srv.port);
    auto get = [&](uint32_t xid, size_t length) {
        auto tail = Raw_Client::xdr_string(std::string(length, 's'));
        auto key = Raw_Client::xdr_string("k");
        tail.insert(tail.end(), key.begin(), key.end());
        raw.send_record({xid, 2, 0x99020001, Control_hash}, tail);
    };
    get(1, 12000); // a long key, still a request of its size
    auto reply = raw.recv_record();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[2], uint32_t(SUCCESS));
    raw.send_bytes({0x80, 0, 0x40, 0x04}); // announces 16388 bytes
    EXPECT_TRUE(raw.sees_eof());
}

// Runs of failed accepts (no descriptor left) are retried until they work.
TEST(VuroServer, AcceptWithoutDescriptorsIsRetried)
{
#ifdef __SANITIZE_ADDRESS__
    // UBSan's type checks (built in with AddressSanitizer here) probe memory
    // through a pipe and report a false error when no descriptor is free.
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
    Debug_Capture cap;
    const vuro_module_def* mods[] = {IPC_DA_Status_module_def(), nullptr};
    const uint32_t address = ip4(127, 0, 9, 16);
    t_ip_address a = t_ip_address::v4(address);
    VURO_TCP_Server server(0, mods, &a);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, rlim_t(proc_open_fds() + 64));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Every descriptor is taken before the client connects, so the server
    // finds none for the accept itself.
    Raw_Client client(address, server.port(), Raw_Client::defer_connect);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(client.fd())) >= 0;)
        fillers.push_back(fd);
    client.connect();
    client.send_record({1, 0, 0x99010001});
    const bool failed = wait_until([&] { return cap.contains("TCP, accept failed"); });
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(failed);
    // The pending client is taken as soon as descriptors are free again.
    auto reply = client.recv_record();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[2], uint32_t(SUCCESS));
    Raw_Client later(address, server.port());
    later.send_record({2, 0, 0x99010001});
    EXPECT_TRUE(later.recv_record().has_value());
}

} // namespace
