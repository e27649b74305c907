// The poll wait set: input, edge-style output, failures, wake-up, removal
// in the middle of a pass and the entry limit.
#include "qvnet/poll_handle_set.h"
#include "viz/lib_c_global.h"
#include "viz/viz_time.h"

#include "support/debug_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
        a = fds[0];
        b = fds[1];
    }
    ~Pair()
    {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
    void close_b()
    {
        ::close(b);
        b = -1;
    }
};

void put(int fd, const char* text = "x")
{
    ASSERT_EQ((ssize_t)strlen(text), ::write(fd, text, strlen(text)));
}

// Connected loopback TCP sockets on 127.0.79.1 (a FIN behaves as on the
// network, which a socketpair does not fully mimic).
std::pair<int, int> tcp_pair()
{
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F004F01);
    EXPECT_EQ(0, ::bind(l, (sockaddr*)&sa, sizeof sa));
    EXPECT_EQ(0, ::listen(l, 1));
    socklen_t len = sizeof sa;
    ::getsockname(l, (sockaddr*)&sa, &len);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, ::connect(c, (sockaddr*)&sa, sizeof sa));
    int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(l);
    return {s, c};
}

class WaitSet : public ::testing::Test {
protected:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }

    // One pass: the ready sockets with their ready bits, in visiting order.
    std::vector<std::pair<int, uint32_t>> pass(Poll_Handle_Set& set, int timeout_ms)
    {
        std::vector<std::pair<int, uint32_t>> seen;
        EXPECT_EQ(0, set.wait(timeout_ms));
        for (int h = set.curr_handle(); h != -1; set.next(), h = set.curr_handle())
            seen.emplace_back(h, set.curr_events());
        return seen;
    }
    using Seen = std::vector<std::pair<int, uint32_t>>;
};

TEST_F(WaitSet, EmptySetWakesOnSignalAndTimesOut)
{
    Poll_Handle_Set set(8);
    set.signal();
    EXPECT_EQ(0, set.wait(-1));
    EXPECT_EQ(-1, set.curr_handle());
    EXPECT_EQ(0u, set.curr_events());

    const int64_t t0 = VIZ_OS::monotonic_ms();
    EXPECT_EQ(0, set.wait(80));
    EXPECT_GE(VIZ_OS::monotonic_ms() - t0, 70);
    EXPECT_EQ(-1, set.curr_handle());

    // An infinite wait ends only by the signal of another thread.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        set.wait(-1);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    set.signal();
    waiter.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(WaitSet, InputIsReportedInAscendingOrderAlsoBesideTheNotifyEntry)
{
    Pair p1, p2;
    Poll_Handle_Set set(8);
    ASSERT_TRUE(set.add(p1.a, INPUT_MASK));
    ASSERT_TRUE(set.add(p2.a, INPUT_MASK));
    put(p2.b);
    put(p1.b);
    set.signal();
    EXPECT_EQ((Seen{{p1.a, INPUT_MASK}, {p2.a, INPUT_MASK}}), pass(set, 1000));
    // Input is level-triggered: unread data is reported again.
    EXPECT_EQ((Seen{{p1.a, INPUT_MASK}, {p2.a, INPUT_MASK}}), pass(set, 1000));
    char buf[4];
    ASSERT_EQ(1, ::read(p1.a, buf, sizeof buf));
    ASSERT_EQ(1, ::read(p2.a, buf, sizeof buf));
    EXPECT_EQ(Seen{}, pass(set, 50));
}

TEST_F(WaitSet, OutputIsReportedOncePerArming)
{
    Pair p;
    Poll_Handle_Set set(8);
    ASSERT_TRUE(set.add(p.a, INPUT_MASK | OUTPUT_MASK));
    // Writable at binding: one report, then silence while idle (no spin).
    EXPECT_EQ((Seen{{p.a, OUTPUT_MASK}}), pass(set, 1000));
    EXPECT_EQ(Seen{}, pass(set, 100));

    // Re-armed by a send that would block, once the peer drained.
    char block[65536] = {};
    while (::write(p.a, block, sizeof block) > 0) {
    }
    set.arm_output(p.a);
    EXPECT_EQ(Seen{}, pass(set, 100)); // still full
    while (::read(p.b, block, sizeof block) > 0) {
    }
    EXPECT_EQ((Seen{{p.a, OUTPUT_MASK}}), pass(set, 1000));

    // Re-binding a socket that is not current arms it, even with its mask
    // unchanged.
    set.modify(p.a, INPUT_MASK | OUTPUT_MASK);
    EXPECT_EQ((Seen{{p.a, OUTPUT_MASK}}), pass(set, 1000));
    set.modify(p.a, OUTPUT_MASK, 0);
    EXPECT_EQ((Seen{{p.a, OUTPUT_MASK}}), pass(set, 1000));
    // Without output interest nothing is reported.
    set.modify(p.a, 0, OUTPUT_MASK);
    EXPECT_EQ(INPUT_MASK, set.io_mask(p.a));
    EXPECT_EQ(Seen{}, pass(set, 100));
}

TEST_F(WaitSet, CurrentEntryModifyAndTrigger)
{
    Pair p;
    Poll_Handle_Set set(8);
    ASSERT_TRUE(set.add(p.a, INPUT_MASK | OUTPUT_MASK));
    ASSERT_EQ(0, set.wait(1000));
    ASSERT_EQ(p.a, set.curr_handle());
    EXPECT_EQ(INPUT_MASK | OUTPUT_MASK, set.curr_mask());
    // The same mask on the current entry does not bind again...
    set.modify(p.a, INPUT_MASK | OUTPUT_MASK);
    set.next();
    EXPECT_EQ(Seen{}, pass(set, 100));

    // ...a trigger reports exactly output at the next wait...
    put(p.b);
    ASSERT_EQ(0, set.wait(1000));
    ASSERT_EQ(p.a, set.curr_handle());
    EXPECT_EQ(INPUT_MASK, set.curr_events());
    char c;
    ASSERT_EQ(1, ::read(p.a, &c, 1));
    set.trigger_curr_output_event();
    set.next();
    EXPECT_EQ((Seen{{p.a, OUTPUT_MASK}}), pass(set, 1000));

    // ...and is not lost behind input arriving in the same wait.
    ASSERT_EQ(0, set.wait(50));
    put(p.b);
    set.signal();
    ASSERT_EQ(0, set.wait(1000));
    ASSERT_EQ(p.a, set.curr_handle());
    set.trigger_curr_output_event();
    set.next();
    EXPECT_EQ((Seen{{p.a, INPUT_MASK | OUTPUT_MASK}}), pass(set, 1000));
}

TEST_F(WaitSet, PeerCloseIsAnErrorAfterItsData)
{
    // Interest 0: the close is reported all the same.
    {
        Pair p;
        Poll_Handle_Set set(8);
        ASSERT_TRUE(set.add(p.a, 0));
        p.close_b();
        EXPECT_EQ((Seen{{p.a, ERROR_MASK}}), pass(set, 1000));
    }
    // A FIN behind unread data: input first; once read, the error.
    auto [s, c] = tcp_pair();
    Poll_Handle_Set set(8);
    ASSERT_TRUE(set.add(s, INPUT_MASK));
    put(c, "abc");
    ::shutdown(c, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Seen first = pass(set, 1000);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(INPUT_MASK, first[0].second);
    char buf[8];
    EXPECT_EQ(3, ::read(s, buf, sizeof buf));
    Seen second = pass(set, 1000);
    ASSERT_EQ(1u, second.size());
    EXPECT_TRUE(second[0].second & (INPUT_MASK | ERROR_MASK));
    EXPECT_EQ(0, ::read(s, buf, sizeof buf));
    ::close(s);
    ::close(c);
}

TEST_F(WaitSet, RemovalInThePassKeepsPositionsAndSkipsTheEntry)
{
    Debug_Capture capture;
    Pair p1, p2, p3;
    Poll_Handle_Set set(8);
    for (int fd : {p1.a, p2.a, p3.a})
        ASSERT_TRUE(set.add(fd, INPUT_MASK));
    for (int fd : {p1.b, p2.b, p3.b})
        put(fd);
    ASSERT_EQ(0, set.wait(1000));
    ASSERT_EQ(p1.a, set.curr_handle());
    set.remove(p2.a);
    EXPECT_EQ(4, set.size());
    ASSERT_TRUE(set.next());
    EXPECT_EQ(p3.a, set.curr_handle());
    EXPECT_FALSE(set.next());
    EXPECT_TRUE(capture.contains("WSAEnumNetworkEvents failed on handle -1\n"));
    // Purged at the next wait; the others stay watched.
    EXPECT_EQ((Seen{{p1.a, INPUT_MASK}, {p3.a, INPUT_MASK}}), pass(set, 1000));
    EXPECT_EQ(3, set.size());
    set.clear();
    EXPECT_EQ(Seen{}, pass(set, 50));
    EXPECT_EQ(1, set.size());
}

TEST_F(WaitSet, UnknownHandlesAreLoggedAndIgnored)
{
    Debug_Capture capture;
    Poll_Handle_Set set(8);
    set.remove(77);
    set.modify(77, 1);
    set.modify(77, 1, 0);
    EXPECT_EQ(0u, set.io_mask(77));
    for (const char* line : {"remove, 77 not found\n", "modify, 77 not found\n", "io_mask, 77 not found\n"})
        EXPECT_TRUE(capture.contains(line)) << line;
}

TEST_F(WaitSet, The64thEntryIsTheLast)
{
    Debug_Capture capture;
    std::vector<Pair> pairs(64);
    Poll_Handle_Set set(4);
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(set.add(pairs[i].a, INPUT_MASK));
    EXPECT_FALSE(set.add(pairs[63].a, INPUT_MASK));
    EXPECT_EQ(64, set.size());
    EXPECT_TRUE(capture.contains("add(" + std::to_string(pairs[63].a) +
                                 ", 0x00000001) - limit number of objects reached\n"));
    put(pairs[62].b);
    EXPECT_EQ((Seen{{pairs[62].a, INPUT_MASK}}), pass(set, 1000));
}

TEST_F(WaitSet, AnEntryRemovedInThePassLeavesItsPlaceToOneAddedInIt)
{
    std::vector<Pair> pairs(65);
    Poll_Handle_Set set(4);
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(set.add(pairs[i].a, INPUT_MASK));
    put(pairs[0].b);
    ASSERT_EQ(0, set.wait(1000));
    ASSERT_EQ(pairs[0].a, set.curr_handle());
    set.remove(pairs[0].a);
    EXPECT_TRUE(set.add(pairs[63].a, INPUT_MASK));
    EXPECT_FALSE(set.add(pairs[64].a, INPUT_MASK));
    EXPECT_FALSE(set.next());
    put(pairs[63].b);
    EXPECT_EQ((Seen{{pairs[63].a, INPUT_MASK}}), pass(set, 1000));
    EXPECT_EQ(64, set.size());
    EXPECT_FALSE(set.add(pairs[64].a, INPUT_MASK));
}

} // namespace
