// The QVN node, its handshake node, the request queue and the request calls,
// driven over loopback sockets with stand-in tunnels and listeners.
#include "qvn_fakes.h"
#include "qvn_test_util.h"

#include "qvnet/qvn_srv.h"
#include "viz/lib_c_global.h"
#include "viz/viz_printf.h"
#include "viz/viz_thread.h"
#include "viz/viz_time.h"

#include "support/debug_capture.h"
#include "support/elapsed.h"
#include "support/proc_counts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace {

uint32_t node_ip(int last) { return 0x7F004F00u | (uint32_t)last; }

// A plain listening socket standing for the peer node.
struct Peer_Listener {
    TCP_Socket sock;
    explicit Peer_Listener(int last) : sock(0, addr(last)) { sock.listen(); }
    static const t_ip_address* addr(int last)
    {
        static thread_local t_ip_address a;
        a = t_ip_address::v4(node_ip(last));
        return &a;
    }
    t_ip_endpoint endpoint() { return sock.local_endpoint(); }
    std::unique_ptr<TCP_Socket> accept() { return std::unique_ptr<TCP_Socket>(sock.accept(5000)); }
};

class QvnNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        qvn_set_handle_factory(&factory);
    }
    void TearDown() override
    {
        delete node;
        EXPECT_EQ(0, fake_tunnels_alive.load());
        EXPECT_EQ(0, fake_ends_alive.load());
        qvn_set_handle_factory(nullptr);
        LibCGlobalDone();
    }
    void make_node() { node = new QVN_Srv(VIZ_String("qv:999"), 10000, nullptr, nullptr, 60000); }

    // A tunnel opened through the node to a peer that accepted it.
    int open_tunnel(Peer_Listener& peer, std::unique_ptr<TCP_Socket>& peer_side, const char* name = "qv:10.0.0.1")
    {
        int id = node->new_QVN_tunnel_safe(VIZ_String(name), peer.endpoint(), 5000, nullptr);
        peer_side = peer.accept();
        return id;
    }

    // The same, then established and handed over to the node.
    int open_established_tunnel(Peer_Listener& peer, std::unique_ptr<TCP_Socket>& peer_side,
                                const char* name = "qv:10.0.0.1")
    {
        int id = open_tunnel(peer, peer_side, name);
        peer_side->send("E", 1);
        EXPECT_TRUE(wait_until([&] { return factory.tunnel(0)->cache_runs == 1; }));
        return id;
    }

    Fake_Factory factory;
    QVN_Srv* node = nullptr;
};

TEST_F(QvnNode, RequestsForUnknownIds)
{
    Debug_Capture capture;
    make_node();
    EXPECT_EQ(node, QVN_Srv::instance());
    EXPECT_FALSE(node->eec_find_handle(4711));
    node->eec_close_handle(4711);
    node->eec_close_handle(4711);
    node->eec_close_channel_tunnel(4711);
    node->eec_tunnel_output(4711);
    node->eec_set_tunnel_name_no_rsp(4711, VIZ_String("x"));
    t_ip_endpoint ep;
    EXPECT_EQ(-10057, node->eec_get_peer_endpoint(4711, &ep));
    EXPECT_TRUE(capture.contains("eec_set_tunnel_name_no_rsp, handle 4711 not found\n"));
    EXPECT_TRUE(capture.contains("eec_get_peer_endpoint, handle 4711 not found\n"));
}

TEST_F(QvnNode, OpenChannelRepliesFillOrEmptyTheHolder)
{
    Debug_Capture capture;
    make_node();
    QVN_Socket_Holder holder;
    int id = node->eec_open_qvn_socket(VIZ_String("ok"), holder);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(holder);
    EXPECT_EQ(id, holder->handle_id());
    EXPECT_TRUE(node->eec_find_handle(id));
    EXPECT_EQ(1, node->counters()->mem_locals.load());

    // An unresolved request gives back what the holder held, with the
    // general failure; the log names the request.
    EXPECT_EQ(-WSAENOTCONN, node->eec_open_qvn_socket(VIZ_String("no-buffer;qv:10.0.0.9;port:3306"), holder));
    EXPECT_FALSE(holder);
    EXPECT_TRUE(
        capture.contains("eec_open_qvn_socket, Failed to create QVN ctx 'no-buffer;qv:10.0.0.9;port:3306'\n"));
    EXPECT_TRUE(capture.contains("Srv.0x"));
    EXPECT_FALSE(capture.contains("bogus"));
    EXPECT_FALSE(node->eec_find_handle(id));
    EXPECT_EQ(0, node->counters()->mem_locals.load());
    EXPECT_TRUE(wait_until([] { return fake_ends_alive == 0; }));

    // An end that the node still holds when it is destroyed is released.
    ASSERT_GE(node->eec_open_qvn_socket(VIZ_String("ok"), holder), 0);
    delete node;
    node = nullptr;
    EXPECT_EQ(1, fake_ends_alive.load()); // the caller's reference
    holder.reset();
}

TEST_F(QvnNode, NameAndDump)
{
    make_node();
    testing::internal::CaptureStdout();
    node->eec_dump();
    node->eec_set_server_name(VIZ_String("renamed\x1b[31m"));
    node->eec_dump();
    node->eec_find_handle(0); // the queue runs in order: both dumps are out
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QVN server: 'qv:999', 0 tunnels, 0 TCP channels, 0 in-memory channels\n"
                       "QVN connections:\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("QVN server: 'renamed?[31m', 0 tunnels"), std::string::npos) << out;
}

TEST_F(QvnNode, TunnelLifeThroughTheHandshakeNode)
{
    make_node();
    Peer_Listener peer(2);
    std::unique_ptr<TCP_Socket> peer_side;
    const uint32_t ids_before = t_handle_id_pool::instance()->in_use();
    int id = open_tunnel(peer, peer_side);
    ASSERT_GE(id, 0);
    Fake_Tunnel* t = factory.tunnel(0);
    ASSERT_TRUE(t);
    EXPECT_EQ(1, t->starts.load());
    EXPECT_EQ(1, node->counters()->tunnels.load());
    // Pending in the handshake node: found by id, not yet handed over.
    EXPECT_TRUE(node->eec_find_handle(id));
    EXPECT_EQ(0, t->cache_runs.load());

    // The announced name and the peer endpoint work while pending too.
    node->eec_set_tunnel_name_no_rsp(id, VIZ_String("QVArchive:x"));
    t_ip_endpoint ep;
    ASSERT_EQ(0, node->eec_get_peer_endpoint(id, &ep));
    EXPECT_TRUE(ep == peer.endpoint());
    ASSERT_TRUE(wait_until([&] { return t->hellos().size() == 1; }));
    EXPECT_EQ("QVArchive:x", t->hellos()[0]);

    // Established: handed to the node, which processes what was cached.
    peer_side->send("E", 1);
    ASSERT_TRUE(wait_until([&] { return t->cache_runs == 1; }));
    EXPECT_EQ(t, t->srv() == node ? t : nullptr);
    EXPECT_TRUE(node->eec_find_handle(id));
    EXPECT_EQ(1, node->counters()->tunnels.load());
    EXPECT_EQ(1, node->counters()->connections.load());
    node->eec_tunnel_output(id);
    ASSERT_TRUE(wait_until([&] { return t->touches == 1; }));
    testing::internal::CaptureStdout();
    node->eec_dump();
    node->eec_find_handle(id);
    const std::string dump = testing::internal::GetCapturedStdout();
    char line[128];
    VIZ_snprintf(line, sizeof line, "T.%d, qv:10.0.0.1 %pe\n", id, (const void*)&ep);
    EXPECT_NE(dump.find(std::string("QVN server: 'qv:999', 1 tunnels, 0 TCP channels, 0 in-memory channels\n"
                                    "QVN connections:\n") +
                        line + "  (no channels)\n"),
              std::string::npos)
        << dump;
    // With a tunnel the loop runs its keepalive again and again (about once
    // a second; waited for with the generous deadline of a loaded machine).
    const int outs = t->check_outs;
    ASSERT_TRUE(wait_until([&] { return t->check_outs >= outs + 2; }));
    // A request orders this thread's reads of the tunnel before the node's
    // release of it (sockets carry no ordering a race detector sees).
    EXPECT_TRUE(node->eec_find_handle(id));

    // The peer closes: the node closes and releases the tunnel.
    peer_side.reset();
    ASSERT_TRUE(wait_until([] { return fake_tunnels_alive == 0; }));
    EXPECT_FALSE(node->eec_find_handle(id));
    EXPECT_EQ(0, node->counters()->tunnels.load());
    EXPECT_EQ(0, node->counters()->connections.load());
    EXPECT_EQ(ids_before, t_handle_id_pool::instance()->in_use());
}

// A tunnel that goes before its handshake ends reaches the node, which
// releases it; one whose input timed out is closed by the keepalive pass.
TEST_F(QvnNode, TunnelsThatGoAreReleased)
{
    make_node();
    Peer_Listener peer(3);
    for (bool by_timeout : {false, true}) {
        SCOPED_TRACE(by_timeout ? "input time-out" : "peer closed during the handshake");
        std::unique_ptr<TCP_Socket> peer_side;
        factory.tunnels.clear();
        int id = open_tunnel(peer, peer_side);
        ASSERT_GE(id, 0);
        if (by_timeout)
            factory.tunnel(0)->expire = true;
        else
            peer_side.reset();
        ASSERT_TRUE(wait_until([] { return fake_tunnels_alive == 0; }));
        EXPECT_FALSE(node->eec_find_handle(id));
        EXPECT_EQ(0, node->counters()->tunnels.load());
    }
}

TEST_F(QvnNode, ChannelEndLeadsToItsTunnel)
{
    make_node();
    Peer_Listener peer(5);
    std::unique_ptr<TCP_Socket> peer_side;
    ASSERT_GE(open_established_tunnel(peer, peer_side, "qv:10.0.0.5"), 0);
    QVN_Socket_Holder holder;
    int end = node->eec_open_qvn_socket(VIZ_String("ok:qv:10.0.0.5"), holder);
    ASSERT_GE(end, 0);
    t_ip_endpoint ep;
    ASSERT_EQ(0, node->eec_get_peer_endpoint(end, &ep));
    EXPECT_TRUE(ep == peer.endpoint());

    Debug_Capture capture;
    node->eec_set_tunnel_name_no_rsp(end, VIZ_String("x"));
    node->eec_find_handle(end);
    EXPECT_TRUE(capture.contains("eec_set_tunnel_name_no_rsp, handle " + std::to_string(end) + " is not a tunnel\n"));
    EXPECT_TRUE(factory.tunnel(0)->hellos().empty());

    node->eec_close_channel_tunnel(end);
    ASSERT_TRUE(wait_until([] { return fake_tunnels_alive == 0; }));
    EXPECT_TRUE(node->eec_find_handle(end));
}

TEST_F(QvnNode, AddOfAClosedHandleIsRefused)
{
    make_node();
    Peer_Listener peer(6);
    TCP_Socket* s = new TCP_Socket();
    s->open(peer.endpoint(), 5000);
    auto peer_side = peer.accept();
    Fake_Tunnel* t = new Fake_Tunnel(s, VIZ_String("qv:closed"), -1);
    t->close();
    EXPECT_FALSE(node->eec_add_handle(t, true));
    EXPECT_EQ(0, fake_tunnels_alive.load());
}

struct Open_Case {
    const char* name;
    int expected;
};

TEST_F(QvnNode, TunnelOpenFailuresLeaveNothingBehind)
{
    make_node();
    const uint32_t ids_before = t_handle_id_pool::instance()->in_use();
    // Nothing listens: refused.
    t_ip_endpoint closed;
    {
        Peer_Listener gone(7);
        closed = gone.endpoint();
    }
    EXPECT_EQ(-10061, node->new_QVN_tunnel_safe(VIZ_String("qv:a"), closed, 2000, nullptr));

    // A listener whose queue is full drops the connect: time-out.
    int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(node_ip(8));
    ASSERT_EQ(0, ::bind(full, (sockaddr*)&sa, sizeof sa));
    ASSERT_EQ(0, ::listen(full, 0));
    socklen_t len = sizeof sa;
    ::getsockname(full, (sockaddr*)&sa, &len);
    t_ip_endpoint full_ep = ip_endpoint_from_sockaddr(sa);
    std::vector<std::unique_ptr<TCP_Socket>> fillers;
    int r = 0;
    for (int i = 0; i < 16 && r == 0; ++i) {
        fillers.emplace_back(new TCP_Socket());
        try {
            fillers.back()->open(full_ep, 300);
        } catch (const Socket_Error& e) {
            r = -e.error_code();
        }
    }
    ASSERT_EQ(-10060, r) << "the listener's queue never filled";
    EXPECT_EQ(-10060, node->new_QVN_tunnel_safe(VIZ_String("qv:b"), full_ep, 300, nullptr));

    // The calling thread's stop cancels the connect.
    struct Opener : VIZ_Thread {
        QVN_Srv* node;
        t_ip_endpoint ep;
        std::atomic<int> result{0};
        // A connect time limit far beyond what a stop may take.
        void execute() override { result = node->new_QVN_tunnel_safe(VIZ_String("qv:c"), ep, 120000, nullptr); }
    } opener;
    opener.node = node;
    opener.ep = full_ep;
    opener.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t t0 = VIZ_OS::monotonic_ms();
    opener.stop_and_wait();
    EXPECT_LT(VIZ_OS::monotonic_ms() - t0, kAtOnce.count());
    EXPECT_EQ(-10111, opener.result.load());

    // Without a tunnel implementation the call fails after connecting.
    qvn_set_handle_factory(nullptr);
    Peer_Listener open(9);
    EXPECT_EQ(-10057, node->new_QVN_tunnel_safe(VIZ_String("qv:d"), open.endpoint(), 2000, nullptr));
    qvn_set_handle_factory(&factory);

    EXPECT_EQ(0, fake_tunnels_alive.load());
    EXPECT_EQ(ids_before, t_handle_id_pool::instance()->in_use());
    ::close(full);
}

TEST_F(QvnNode, ListenersAloneLetTheLoopSleep)
{
    make_node();
    int a = node->new_QVN_tunnel_acceptor_safe(0, 10, node_ip(10));
    ASSERT_GE(a, 0);
    QVN_Server* plain = new QVN_Server("plain", VIZ_String("p"), 16, std::make_shared<t_srv_counters>(), -1,
                                       nullptr, nullptr);
    plain->start();
    int l = plain->new_QVN_local_acceptor_safe(0, node_ip(10));
    ASSERT_GE(l, 0);
    EXPECT_TRUE(plain->eec_find_handle(l));
    EXPECT_FALSE(node->eec_find_handle(a)); // it lives in the handshake node
    // The requests above leave the loop a wake-up or two, which a loaded
    // machine may run late: first the loop is seen quiet for half a second
    // (a loop that never sleeps is not), then it must stay asleep for 3.5 s,
    // where a periodic wake-up of a second would count three passes. One
    // wake-up that a late request signal still held is let through.
    uint64_t passes = plain->passes();
    const bool quiet = wait_until([&] {
        const uint64_t before = plain->passes();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        passes = plain->passes();
        return passes == before;
    },
                                  20000);
    EXPECT_TRUE(quiet) << "the loop never slept: " << plain->passes() << " passes";
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_LE(plain->passes(), passes + 1);
    // A port in use is refused with its Winsock code.
    TCP_Socket taken(0, Peer_Listener::addr(11));
    taken.listen();
    EXPECT_EQ(-10048, plain->new_QVN_local_acceptor_safe(taken.local_endpoint().port, node_ip(11)));
    delete plain;
}

TEST_F(QvnNode, AFullWaitSetRefusesTheHandle)
{
    Debug_Capture capture;
    QVN_Server* plain = new QVN_Server("plain", VIZ_String("p"), 100, std::make_shared<t_srv_counters>(), -1,
                                       nullptr, nullptr);
    plain->start();
    const uint32_t ids_before = t_handle_id_pool::instance()->in_use();
    for (int i = 0; i < 63; ++i)
        ASSERT_GE(plain->new_QVN_local_acceptor_safe(0, node_ip(14)), 0) << i;
    EXPECT_EQ(-10024, plain->new_QVN_local_acceptor_safe(0, node_ip(14)));
    EXPECT_TRUE(capture.contains("limit number of objects reached"));
    EXPECT_TRUE(capture.contains("refused: no room in its wait set (10024)")) << capture.text();
    EXPECT_EQ(ids_before + 63, t_handle_id_pool::instance()->in_use());
    delete plain;
    EXPECT_EQ(ids_before, t_handle_id_pool::instance()->in_use());
}

TEST_F(QvnNode, DestroyingTheNodeAnswersWaitingCallers)
{
    // Never started: requests stay queued until the node goes.
    QVN_Server* idle = new QVN_Server("idle", VIZ_String("i"), 16, std::make_shared<t_srv_counters>(), -1,
                                      nullptr, nullptr);
    std::atomic<int> peer_result{0}, open_result{0};
    QVN_Socket_Holder holder;
    std::thread c1([&] {
        t_ip_endpoint ep;
        peer_result = idle->eec_get_peer_endpoint(1, &ep);
    });
    std::thread c2([&] { open_result = idle->eec_open_qvn_socket(VIZ_String("ok"), holder); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, peer_result.load());
    delete idle;
    c1.join();
    c2.join();
    EXPECT_EQ(-10057, peer_result.load());
    EXPECT_EQ(-10057, open_result.load());
    EXPECT_FALSE(holder);

    // A node whose loop has ended answers at once.
    make_node();
    node->stop();
    EXPECT_FALSE(node->eec_find_handle(0));
    t_ip_endpoint ep;
    EXPECT_EQ(-10057, node->eec_get_peer_endpoint(0, &ep));
}

TEST_F(QvnNode, ManyCallersConcurrently)
{
    make_node();
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                QVN_Socket_Holder h;
                int id = node->eec_open_qvn_socket(VIZ_String("ok"), h);
                if (id < 0 || !node->eec_find_handle(id))
                    ++wrong;
            }
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(wait_until([] { return fake_ends_alive == 0; }));
}

TEST_F(QvnNode, StopIsPromptAndCleanupDestroysTheNode)
{
    make_node();
    Peer_Listener peer(12);
    std::unique_ptr<TCP_Socket> peer_side;
    ASSERT_GE(open_established_tunnel(peer, peer_side), 0);
    const int64_t t0 = VIZ_OS::monotonic_ms();
    qvn_global_cleanup();
    node = nullptr;
    EXPECT_LT(VIZ_OS::monotonic_ms() - t0, kAtOnce.count());
    EXPECT_EQ(nullptr, QVN_Srv::instance());
    EXPECT_EQ(0, fake_tunnels_alive.load());
}

TEST_F(QvnNode, CreatingAndDestroyingLeavesNoDescriptorOrThread)
{
    const int threads = proc_threads_baseline();
    {
        delete new QVN_Srv(VIZ_String("warm-up"), 10000, nullptr, nullptr, 60000);
    }
    const int fds = proc_open_fds();
    // A node that leaves a descriptor or a thread behind shows it after
    // one round; two hundred give one that leaks only now and then its
    // chance as well (each round starts and ends two threads, which takes
    // long on a loaded machine).
    for (int i = 0; i < 200; ++i)
        delete new QVN_Srv(VIZ_String("qv:999"), 10000, nullptr, nullptr, 60000);
    EXPECT_EQ(fds, proc_open_fds());
    EXPECT_EQ(threads, proc_threads_settle(threads));
}

TEST_F(QvnNode, AnIdleNodeWakesAboutOnceASecond)
{
    make_node();
    Peer_Listener peer(13);
    std::unique_ptr<TCP_Socket> peer_side;
    ASSERT_GE(open_established_tunnel(peer, peer_side), 0);
    ASSERT_GE(node->new_QVN_tunnel_acceptor_safe(0, 10, node_ip(13)), 0);
    // A count of the loop's passes, which a loaded machine cannot raise (what
    // they cost in CPU is measured by bench/qvn_idle_bench).
    // A spin makes thousands of passes a second, so three seconds tell it
    // from a keepalive pass a second.
    const uint64_t passes = node->passes();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long seconds = (ms_since(t0) + 999) / 1000;
    const uint64_t n = node->passes() - passes;
    std::printf("idle node: %llu passes in %lld s\n", (unsigned long long)n, seconds);
    // About one keepalive pass a second, not a spin, and not none.
    EXPECT_LE(n, 3u * (uint64_t)seconds);
    EXPECT_GE(n, (uint64_t)seconds / 2);
}

} // namespace
