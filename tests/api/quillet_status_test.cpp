// The configuration library's queries to the running service: status values
// from the real Sorvald in the console (with a fake engine), the empty answer
// when nothing listens or the server never answers, and the self test
// against Sorvald and against a recording stand-in of the database server.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "api/quillet_test_util.h"
#include "api/service_query.h"
#include "service/sorvald_test_util.h"
#include "support/ipv4.h"
#include "support/test_paths.h"

namespace {

using namespace quillet_test;
using Clock = std::chrono::steady_clock;

// The library reads VIZ_DEBUG_OUTPUT when it first writes a line, which is
// after this.
const std::string g_debug_file = "/tmp/quillet_status_test_" + std::to_string(::getpid()) + ".debug";
const bool g_debug_set = (::setenv("VIZ_DEBUG_OUTPUT", g_debug_file.c_str(), 1), true);

class QuilletStatusTest : public QuilletSession {
protected:
    void SetUp() override
    {
        QuilletSession::SetUp();
        debug_start_ = sorvald_test::Slurp(g_debug_file).size();
    }
    void TearDown() override
    {
        ::unsetenv(kQuilletServiceAddressEnv);
        QuilletSession::TearDown();
    }
    void Address(const char* address) { ::setenv(kQuilletServiceAddressEnv, address, 1); }
    void Port(const std::string& port) { ASSERT_TRUE(SetValue("service_port", port.c_str(), "params")); }
    // A port text the library would refuse, as an older or hand-made
    // settings file holds it: written by the settings store, then loaded.
    void PortInFile(const std::string& port)
    {
        ViviZuruvodSettings file;
        file.service_port = port;
        ASSERT_TRUE(file.Save(dir_ / "config.bini", kSettingsContainerName));
        ASSERT_TRUE(LoadParams());
    }
    std::string Status(const char* key) { return Text(GetValue(key, "status")); }
    std::string Debug() { return sorvald_test::Slurp(g_debug_file).substr(debug_start_); }

    size_t debug_start_ = 0;
};

// Ports that name nothing, and a port where nothing listens: the empty
// answer, at once and without a line.
TEST_F(QuilletStatusTest, NoServiceGivesNull)
{
    Address("127.0.61.40");
    const uint16_t free_port = sorvald_test::FreePort(ip4(127, 0, 61, 40));
    for (const std::string& port : {std::string(""), std::string("abc"), std::string("0"), std::string("70000"),
                                    std::string("4294967297"), std::to_string(free_port)}) {
        SCOPED_TRACE(port);
        PortInFile(port);
        EXPECT_EQ(Status("service"), "<null>");
    }
    EXPECT_EQ(Debug().find("[ApiGetValue] service"), std::string::npos) << Debug();
    EXPECT_EQ(Debug().find("status"), std::string::npos) << Debug();
    // None waited for an answer until the reply time limit (which logs).
    EXPECT_EQ(Debug().find("timed out"), std::string::npos) << Debug();
}

// A server that accepts and never answers: null after the reply time limit.
TEST_F(QuilletStatusTest, SilentServerGivesNullWithinTheTimeLimit)
{
    Address("127.0.61.41");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip4(127, 0, 61, 41));
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 4), 0); // the kernel accepts; nobody reads
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    Port(std::to_string(ntohs(sa.sin_port)));
    const auto start = Clock::now();
    EXPECT_EQ(Status("service"), "<null>");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(kServiceReplyTimeoutMs - 500));
    EXPECT_LT(took, std::chrono::milliseconds(kServiceReplyTimeoutMs + 60000));
    EXPECT_NE(Debug().find("throw_comm_error(service query, read, 10060)"), std::string::npos) << Debug();
    ::close(fd);
}

// A server that announces a long reply and then drips a byte now and then:
// the query still ends within its one time limit.
TEST_F(QuilletStatusTest, DrippingServerGivesNullWithinTheTimeLimit)
{
    Address("127.0.61.47");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip4(127, 0, 61, 47));
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    Port(std::to_string(ntohs(sa.sin_port)));
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0)
            return;
        // The request: its record mark and body, for the call's id.
        uint32_t words[64] = {};
        size_t got = 0;
        while (got < 8) {
            const ssize_t n = ::recv(peer, reinterpret_cast<char*>(words) + got, sizeof words - got, 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        // A reply that found the value and announces 1000 bytes of it, which
        // then come one every 300 ms.
        const uint32_t reply[] = {htonl(0x80000000u | (5 * 4 + 1000)), words[1], htonl(1), 0, htonl(1), htonl(1000)};
        ::send(peer, reply, sizeof reply, MSG_NOSIGNAL);
        for (int i = 0; i < 1000 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (::send(peer, "x", 1, MSG_NOSIGNAL) != 1)
                break;
        }
        ::close(peer);
    });
    const auto start = Clock::now();
    EXPECT_EQ(Status("service"), "<null>");
    const auto took = Clock::now() - start;
    done = true;
    ::shutdown(fd, SHUT_RDWR);
    dripper.join();
    ::close(fd);
    EXPECT_GE(took, std::chrono::milliseconds(kServiceReplyTimeoutMs - 500));
    // Far below the 300 s of a limit on each read, with room for a loaded
    // machine.
    EXPECT_LT(took, std::chrono::milliseconds(kServiceReplyTimeoutMs + 60000));
}

// Sorvald started with an empty, a blank-padded and an unusable
// service_port, and the library asking the running service: both read the
// text the same way (an empty or unusable one is 7456).
TEST_F(QuilletStatusTest, SorvaldAndTheLibraryAgreeOnThePort)
{
    const uint16_t free_port = sorvald_test::FreePort(ip4(127, 0, 61, 45));
    const struct {
        const char* name;
        const char* address;
        std::string port;
    } rows[] = {
        {"empty", "127.0.61.44", ""},
        {"blank-padded", "127.0.61.45", " " + std::to_string(free_port) + " "},
        {"trailing letters", "127.0.61.46", "7435xyz"},
    };
    sorvald_test::CopyFile(test_paths::built("Sorvald"), dir_ / "Sorvald");
    sorvald_test::CopyFile(sorvald_test::FakeEngine("v1"), dir_ / "libVelmora.so");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Address(row.address);
        PortInFile(row.port);
        const std::map<std::string, std::string> env = {{"VIZ_SCM_ROOT", dir_ / "root"},
                                                        {"VIZ_SCM_SUPERVISOR", test_paths::built("vizscm")},
                                                        {"SORVALD_KEY_DIR", dir_ / "keys"},
                                                        {"SORVALD_SERVICE_ADDRESS", row.address},
                                                        {"SORVALD_RETRY_MS", "300"}};
        sorvald_test::Child sorvald({dir_ / "Sorvald", "-debug"}, env, dir_ / "console.out", dir_ / "console.err");
        EXPECT_TRUE(sorvald_test::WaitFor([&] { return Status("service") == "Data Archive Status: Ready (fake v1)"; }))
            << sorvald_test::Slurp(dir_ / "console.err");
        sorvald.Kill();
    }
}

// The real service program in the console, its settings written by the
// library: the engine's status values, then the self test, which the
// service answers with an error while the engine serves no database.
TEST_F(QuilletStatusTest, AgainstSorvaldInTheConsole)
{
    Address("127.0.61.42");
    const uint16_t port = sorvald_test::FreePort(ip4(127, 0, 61, 42));
    Port(std::to_string(port));
    ASSERT_TRUE(SaveParams());
    sorvald_test::CopyFile(test_paths::built("Sorvald"), dir_ / "Sorvald");
    sorvald_test::CopyFile(sorvald_test::FakeEngine("v1"), dir_ / "libVelmora.so");
    const std::map<std::string, std::string> env = {{"VIZ_SCM_ROOT", dir_ / "root"},
                                                    {"VIZ_SCM_SUPERVISOR", test_paths::built("vizscm")},
                                                    {"VIZ_DEBUG_OUTPUT", dir_ / "sorvald.debug"},
                                                    {"SORVALD_KEY_DIR", dir_ / "keys"},
                                                    {"SORVALD_SERVICE_ADDRESS", "127.0.61.42"},
                                                    {"SORVALD_RETRY_MS", "300"}};
    auto sorvald = std::make_unique<sorvald_test::Child>(std::vector<std::string>{dir_ / "Sorvald", "-debug"}, env,
                                                         dir_ / "console.out", dir_ / "console.err");
    ASSERT_TRUE(sorvald_test::WaitFor([&] { return Status("service") == "Data Archive Status: Ready (fake v1)"; }))
        << sorvald_test::Slurp(dir_ / "sorvald.debug");
    // "<port>xyz" is no port: the service would listen on 7456, and so the
    // query goes there, where nothing listens.
    PortInFile(std::to_string(port) + "xyz");
    EXPECT_EQ(Status("service"), "<null>");
    PortInFile(" " + std::to_string(port) + " ");
    EXPECT_EQ(Status("service"), "Data Archive Status: Ready (fake v1)");
    EXPECT_EQ(Status("no-such-key"), "<null>");
    EXPECT_EQ(Status("db"), "<null>"); // the fake engine has no database
    EXPECT_EQ(Text(GetValue("service_password", "status")), "<null>");

    // Inside the session only the request goes out; the session survives.
    AddArchive("10.39.0.1");
    const size_t before = Debug().size();
    EXPECT_TRUE(DebugApi());
    // Answered by the service, not ended by the reply time limit (which
    // logs).
    EXPECT_EQ(Debug().find("timed out", before), std::string::npos) << Debug().substr(before);
    EXPECT_EQ(Get("qv_list"), "10.39.0.1;");
    // A session of its own: start, settings, test, stop.
    EXPECT_TRUE(DoneApi());
    EXPECT_TRUE(DebugApi());
    EXPECT_TRUE(InitApi()) << "the self test left the runtime running";
    EXPECT_EQ(Status("service"), "<null>") << "a fresh session asks 7456";
    ASSERT_TRUE(LoadParams());
    EXPECT_EQ(Status("service"), "Data Archive Status: Ready (fake v1)");

    sorvald->Kill();
    EXPECT_EQ(Status("service"), "<null>");
    EXPECT_EQ(Debug().find("Data Archive Status"), std::string::npos) << Debug();
}

// The self test against a recording stand-in: Initialize with the loopback
// address and port 0 (it serves no callback), then the one-way query, then
// the connection closes and the runtime is stopped.
TEST_F(QuilletStatusTest, SelfTestSendsInitializeThenTheQuery)
{
    sorvald_test::Temp_Dir peer_dir;
    sorvald_test::Child peer({test_paths::python(), test_paths::source("tests/peers/da_service_peer.py"),
                              "127.0.61.43"},
                             {}, peer_dir / "out", peer_dir / "err");
    std::string port;
    ASSERT_TRUE(sorvald_test::WaitFor([&] {
        const auto lines = sorvald_test::Lines(sorvald_test::Slurp(peer_dir / "out"));
        if (!lines.empty() && lines[0].rfind("port ", 0) == 0)
            port = lines[0].substr(5);
        return !port.empty();
    })) << sorvald_test::Slurp(peer_dir / "err");
    Address("127.0.61.43");
    Port(port);
    ASSERT_TRUE(SaveParams());
    ASSERT_TRUE(DoneApi());

    EXPECT_TRUE(DebugApi());
    ASSERT_EQ(peer.Wait(20000), 0) << sorvald_test::Slurp(peer_dir / "err");
    EXPECT_EQ(sorvald_test::Lines(sorvald_test::Slurp(peer_dir / "out")),
              (std::vector<std::string>{"port " + port, "initialize 7f000001 0", "sql 0 select * from media limit 10;",
                                        "closed"}));
    EXPECT_TRUE(InitApi()) << "the self test left the runtime running";
}

} // namespace
