// The named-pipe bridge without a database: the process's node has a tunnel
// to a second node on 127.B.86.x, whose allowed local port leads to a small
// server (an echo, or one that answers and hangs up). Clients through the
// bridge, a server's last packet before it hangs up, the default pipe
// directory (private, made by mkdtemp, with another account's folder and an
// ended run's in its way), two bridges for one name, the client cap, and a
// client whose server stopped reading beside another.
#include "qvn_local_server.h"
#include "qvn_test_util.h"
#include "qvnet/pipe2qvn_proxy.h"
#include "qvnet/qvn_channel_addressing.h"
#include "qvnet/qvn_srv.h"
#include "viz/lib_c_global.h"

#include "support/debug_capture.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t bridge_test_ip(int last) { return process_fixed_port_address(qvn_port, 86, (uint8_t)last); }

// A client of the pipe at path, with a 10 s receive time-out; -1 when the
// connect failed.
int pipe_client(const VIZ_String& path)
{
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(s, (sockaddr*)&a, sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// What the client reads until the end of its stream (or want bytes).
std::string read_pipe_client(int s, size_t want = SIZE_MAX)
{
    std::string got;
    char buf[4096];
    while (got.size() < want) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

bool echoes(int s, const std::string& text)
{
    return ::send(s, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size() &&
        read_pipe_client(s, text.size()) == text;
}

class Pipe2QvnBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        qvn_global_init();
        // Short: a socket's whole path must fit 107 bytes.
        static int made = 0;
        dir_ = std::filesystem::temp_directory_path() /
            ("p2qb" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        pipe2qvn_set_directory(VIZ_String((dir_ / "pipes").c_str()));
        qvn_set_allowed_local_ports({echo.port, refusing.port});
        server = new QVN_Srv(VIZ_String("qv:999"), 100, nullptr, nullptr, 60000);
        ASSERT_GE(server->new_QVN_tunnel_acceptor_safe(qvn_port, 10, bridge_test_ip(1)), 0);
        // Made last: the process's node, which the bridge uses.
        client = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
        t_ip_endpoint ep;
        ep.addr = t_ip_address::v4(bridge_test_ip(1));
        ep.port = qvn_port;
        tunnel = client->new_QVN_tunnel_safe(VIZ_String("qv:999"), ep, 10000, nullptr);
        ASSERT_GE(tunnel, 0);
    }
    void TearDown() override
    {
        for (PipeQVN_Proxy* b : bridges)
            pipe2qvn_proxy_close(b);
        delete client;
        delete server;
        qvn_global_cleanup();
        qvn_set_handle_factory(nullptr);
        qvn_set_allowed_local_ports({});
        pipe2qvn_set_directory(VIZ_String());
        std::filesystem::remove_all(dir_);
        LibCGlobalDone();
    }
    VIZ_String target(uint16_t port)
    {
        VIZ_String t;
        t.format("tunnel:%d;port:%u", tunnel, (unsigned)port);
        return t;
    }
    PipeQVN_Proxy* bridge(uint16_t port, const char* name)
    {
        PipeQVN_Proxy* b = pipe2qvn_proxy_create(target(port), VIZ_String(name));
        if (b)
            bridges.push_back(b);
        return b;
    }

    Debug_Capture capture;
    Qvn_Echo_Server echo;
    Qvn_Echo_Server refusing{"\x2d\x00\x00\x02\xff\x15\x04#28000Access denied for user 'rozaz'"};
    std::filesystem::path dir_;
    QVN_Srv* server = nullptr;
    QVN_Srv* client = nullptr;
    int tunnel = -1;
    std::vector<PipeQVN_Proxy*> bridges;
};

TEST_F(Pipe2QvnBridge, ClientsTalkThroughTheTunnelAndGetAServersLastPacket)
{
    PipeQVN_Proxy* b = bridge(echo.port, "echo");
    ASSERT_NE(nullptr, b);
    const int one = pipe_client(b->path());
    const int two = pipe_client(b->path());
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    EXPECT_TRUE(echoes(one, "first client"));
    EXPECT_TRUE(echoes(two, "second client"));
    EXPECT_TRUE(echoes(one, std::string(200000, 'x')));
    ::close(one);
    ::close(two);

    // A server that refuses (a database at its connection limit) answers
    // and hangs up: the client reads the answer, then the end of stream.
    PipeQVN_Proxy* r = bridge(refusing.port, "refusing");
    ASSERT_NE(nullptr, r);
    for (int round = 0; round < 10; ++round) {
        const int c = pipe_client(r->path());
        ASSERT_GE(c, 0);
        EXPECT_EQ(std::string("\x2d\x00\x00\x02\xff\x15\x04#28000Access denied for user 'rozaz'"),
                  read_pipe_client(c))
            << round;
        ::close(c);
    }
}

TEST_F(Pipe2QvnBridge, ASecondBridgeForOneNameIsRefusedAndAnEndedOnesSocketIsReplaced)
{
    PipeQVN_Proxy* first = bridge(echo.port, "dup");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(nullptr, bridge(echo.port, "dup"));
    EXPECT_TRUE(capture.contains("another bridge serves it"));
    // Asking whether the name is served made no client of the first bridge,
    // hence no channel to its server.
    EXPECT_FALSE(capture.contains("connected")) << capture.text();
    const int c = pipe_client(first->path());
    ASSERT_GE(c, 0);
    EXPECT_TRUE(echoes(c, "still the first"));
    ::close(c);

    // A socket file that nobody serves any more (a killed run's) is taken.
    const VIZ_String stale_path = pipe2qvn_directory() + "/stale";
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stale_path.c_str());
    ASSERT_EQ(0, ::bind(stale, (sockaddr*)&a, sizeof a));
    ::close(stale);
    PipeQVN_Proxy* replacing = bridge(echo.port, "stale");
    ASSERT_NE(nullptr, replacing);
    const int d = pipe_client(replacing->path());
    ASSERT_GE(d, 0);
    EXPECT_TRUE(echoes(d, "on the replaced socket"));
    ::close(d);

    // A bridge removes its own socket file only: one that replaced it stays.
    const VIZ_String path = first->path();
    ASSERT_EQ(0, ::unlink(path.c_str()));
    const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(0, ::bind(other, (sockaddr*)&a, sizeof a));
    pipe2qvn_proxy_close(first);
    bridges.erase(bridges.begin());
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st));
    ::close(other);
}

TEST_F(Pipe2QvnBridge, ClientsBeyondTheCapAreClosedAtOnce)
{
    PipeQVN_Proxy* b = bridge(echo.port, "capped");
    ASSERT_NE(nullptr, b);
    std::vector<int> clients;
    for (size_t i = 0; i < PipeQVN_Proxy::max_clients; ++i) {
        clients.push_back(pipe_client(b->path()));
        ASSERT_GE(clients.back(), 0);
        ASSERT_TRUE(echoes(clients.back(), "client " + std::to_string(i)));
    }
    const int extra = pipe_client(b->path());
    ASSERT_GE(extra, 0);
    char c;
    EXPECT_EQ(0, ::recv(extra, &c, 1, 0));
    EXPECT_TRUE(capture.contains("clients already: one more is closed"));
    ::close(extra);
    // One leaves: the next is served.
    ::close(clients.back());
    clients.pop_back();
    EXPECT_TRUE(wait_until([&] {
        const int next = pipe_client(b->path());
        const bool served = next >= 0 && echoes(next, "next");
        if (next >= 0)
            ::close(next);
        return served;
    }));
    for (int s : clients)
        ::close(s);
}

// A client whose server has stopped reading writes on: its channel's
// window closes and what it writes waits in the bridge. Another client of
// the same bridge is served meanwhile, and after the first has gone.
TEST_F(Pipe2QvnBridge, AClientThatWritesIntoAFullChannelDoesNotStallAnother)
{
    PipeQVN_Proxy* b = bridge(echo.port, "slow");
    ASSERT_NE(nullptr, b);
    echo.deaf = 1;
    const int writer = pipe_client(b->path());
    ASSERT_GE(writer, 0);
    ::fcntl(writer, F_SETFL, O_NONBLOCK);
    const std::string piece(65536, 'w');
    size_t written = 0;
    bool stalled = false;
    while (!stalled && written < (256u << 20)) {
        const ssize_t n = ::send(writer, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n > 0) {
            written += (size_t)n;
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << errno;
        pollfd p{writer, POLLOUT, 0};
        stalled = ::poll(&p, 1, 1000) == 0;
    }
    ASSERT_TRUE(stalled) << written << " bytes went to a server that reads nothing";

    const int other = pipe_client(b->path());
    ASSERT_GE(other, 0);
    EXPECT_TRUE(echoes(other, "ping while the writer waits"));
    EXPECT_TRUE(echoes(other, std::string(100000, 'o')));
    ::close(writer);
    EXPECT_TRUE(echoes(other, "ping after the writer has gone"));
    ::close(other);
    const int later = pipe_client(b->path());
    ASSERT_GE(later, 0);
    EXPECT_TRUE(echoes(later, "a new client"));
    ::close(later);
}

TEST_F(Pipe2QvnBridge, TheDefaultDirectoryIsMadePrivateWhateverStandsInItsWay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "folders of another account need root to be made";
    // The default directory goes to TMPDIR, here a folder of this test.
    const std::filesystem::path tmp = dir_ / "tmp";
    std::filesystem::create_directories(tmp);
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_tmp = saved ? saved : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    pipe2qvn_set_directory(VIZ_String());
    const std::string uid = std::to_string((unsigned)::geteuid());
    long dead = 4194305;
    if (std::ifstream max("/proc/sys/kernel/pid_max"); max >> dead)
        ++dead;
    // In the way: the fixed name that earlier versions used and a folder with
    // this user's prefix, both owned by another account and open to all; and
    // an ended run's own folder with a socket file left in it.
    const std::filesystem::path fixed = tmp / ("qvn-pipes-" + uid);
    const std::filesystem::path foreign = tmp / ("qvn-pipes-" + uid + "-" + std::to_string(dead) + "-foreign");
    const std::filesystem::path ended = tmp / ("qvn-pipes-" + uid + "-" + std::to_string(dead) + "-ended");
    for (const auto& d : {fixed, foreign}) {
        std::filesystem::create_directories(d);
        ASSERT_EQ(0, ::chmod(d.c_str(), 0777));
        ASSERT_EQ(0, ::chown(d.c_str(), 65534, 65534));
    }
    std::filesystem::create_directories(ended);
    ASSERT_EQ(0, ::chmod(ended.c_str(), 0700));
    std::ofstream(ended / "arcproxy1") << "left";

    PipeQVN_Proxy* b = bridge(echo.port, "arcproxy2");
    if (saved)
        ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_NE(nullptr, b) << capture.text();
    const std::string made = pipe2qvn_directory().c_str();
    EXPECT_EQ(0u, made.find((tmp / ("qvn-pipes-" + uid + "-" + std::to_string(::getpid()) + "-")).string())) << made;
    struct stat st {};
    ASSERT_EQ(0, ::lstat(made.c_str(), &st));
    EXPECT_EQ(::geteuid(), st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_TRUE(std::filesystem::exists(fixed));
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_FALSE(std::filesystem::exists(ended));
    const int c = pipe_client(b->path());
    ASSERT_GE(c, 0);
    EXPECT_TRUE(echoes(c, "through the default directory"));
    ::close(c);
}

} // namespace
