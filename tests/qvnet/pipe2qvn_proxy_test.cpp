// The named-pipe bridge end to end: the mariadb command connects to the
// bridge's socket and reaches the private MariaDB through a tunnel to a QVN
// node in a process of its own (tests/peers/qvn_node), whose "port:" is
// allowed to the server's port. Tunnels on loopback 127.B.83.x, B of this
// process. Every process started here is ended by its id.
#include "qvn_test_util.h"
#include "engine/odbc/odbc_wrapper.h"
#include "qvnet/pipe2qvn_proxy.h"
#include "qvnet/qvn_srv.h"
#include "viz/lib_c_global.h"

#include "support/debug_capture.h"
#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {


std::string env(const char* name)
{
    const char* v = ::getenv(name);
    return v ? v : "";
}

std::string sha256(const std::string& data) { return sha256_hex(data.data(), data.size()); }

// The output and exit status of a shell command.
struct Command_Result {
    std::string out;
    int status = -1;
};

Command_Result run(const std::string& command)
{
    Command_Result r;
    FILE* f = ::popen(command.c_str(), "r");
    if (!f)
        return r;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        r.out.append(buf, n);
    r.status = ::pclose(f);
    return r;
}

int connect_unix(const std::string& path)
{
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (s >= 0 && ::connect(s, (sockaddr*)&a, sizeof a) == 0)
        return s;
    if (s >= 0)
        ::close(s);
    return -1;
}

// Each test's peer listens on an address of its own, so the tests can run
// in parallel, and of this process, so that another build's run of them at
// the same time does not collide.
std::string peer_address()
{
    static const char* const tests[] = {
        "TheMariadbCommandThroughTheBridgeGetsWhatADirectConnectionGets",
        "TwoClientsAtOnceBothSucceed",
        "TheProjectsOdbcWrapperThroughTheBridgeGetsWhatADirectConnectionGets",
        "ClosingTheBridgeWithAClientConnectedIsPromptAndEndsTheClient",
        "KillingThePeerDuringALargeQueryFailsTheClientAndNotTheBridge",
        "AStatementFarLargerThanTheChannelWindowGoesUp",
    };
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int last = 10;
    for (int i = 0; i < 6; ++i)
        if (name == tests[i])
            last = i + 1;
    return address_text(process_fixed_port_address(qvn_port, 83, (uint8_t)last));
}

// Every row of the rows query and the blob, read through the project's ODBC
// wrapper: the texts of each row, then the blob in pieces of 1 MB.
std::string fetch_all(dbc& connection, const std::string& rows, const std::string& blob)
{
    std::string out;
    {
        stmt s(connection);
        if (!s.ExecDirect(("SELECT id, v FROM " + rows + " ORDER BY id").c_str()))
            return "rows query failed";
        char text[64];
        SQLLEN ind = 0;
        while (s.Fetch()) {
            for (SQLUSMALLINT col = 1; col <= 2; ++col) {
                if (!s.GetData(col, SQL_C_CHAR, text, sizeof text, &ind))
                    return "row read failed";
                out.append(text, ind > 0 ? (size_t)ind : 0);
                out += col == 1 ? '\t' : '\n';
            }
        }
    }
    stmt s(connection);
    if (!s.ExecDirect(("SELECT b FROM " + blob).c_str()) || !s.Fetch())
        return "blob query failed";
    std::vector<char> piece(1 << 20);
    SQLLEN ind = 0;
    while (s.GetData(1, SQL_C_BINARY, piece.data(), (SQLLEN)piece.size(), &ind)) {
        const bool last = ind != SQL_NO_TOTAL && ind <= (SQLLEN)piece.size();
        out.append(piece.data(), last ? (size_t)std::max<SQLLEN>(ind, 0) : piece.size());
        if (last)
            break;
    }
    return out;
}

class Pipe2Qvn : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = env("QVA_MARIADB_PORT");
        mysql_socket_ = env("QVA_MARIADB_SOCKET");
        const std::string password_file = env("QVA_ODBC_PASSWORD_FILE");
        if (port_.empty() || mysql_socket_.empty() || password_file.empty() || ::access("/usr/bin/mariadb", X_OK))
            GTEST_SKIP() << "the private MariaDB server (scripts/servers.sh) or the mariadb command is missing";
        std::ifstream(password_file) >> password_;
        // The password goes to the client in a private option file, never on
        // a command line.
        defaults_ = dir_ / "client.cnf";
        {
            std::ofstream f(defaults_);
            f << "[client]\nuser=qva\npassword=" << password_ << "\nmax-allowed-packet=64M\n";
        }
        ::chmod(defaults_.c_str(), 0600);
        rows_ = "p2q_rows_" + std::to_string(::getpid());
        blob_ = "p2q_blob_" + std::to_string(::getpid());
        const Command_Result made = mariadb(
            mysql_socket_, "CREATE OR REPLACE TABLE " + rows_ + " (id INT PRIMARY KEY, v VARCHAR(40)); INSERT INTO " + rows_ + " SELECT seq, MD5(seq) FROM seq_1_to_100000; CREATE OR REPLACE TABLE " + blob_ + " (b LONGBLOB); INSERT INTO " + blob_ + " SELECT REPEAT(UNHEX(SHA2('p2q', 256)), 327680);");
        ASSERT_EQ(made.status, 0) << made.out;

        LibCGlobalInit();
        qvn_global_init();
        pipe2qvn_set_directory(VIZ_String((dir_ / "pipes").c_str()));
        started_ = true;
        start_peer();
        if (HasFatalFailure())
            return;
        node_ = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
        t_ip_endpoint ep;
        in_addr a{};
        ::inet_pton(AF_INET, peer_address().c_str(), &a);
        ep.addr = t_ip_address::v4(ntohl(a.s_addr));
        ep.port = qvn_port;
        tunnel_ = node_->new_QVN_tunnel_safe(VIZ_String("qv:peer"), ep, 10000, nullptr);
        ASSERT_GE(tunnel_, 0);
        VIZ_String target;
        target.format("tunnel:%d;port:%s", tunnel_, port_.c_str());
        bridge_ = pipe2qvn_proxy_create(target, VIZ_String("cdr"));
        ASSERT_NE(bridge_, nullptr) << capture.text();
    }
    void TearDown() override
    {
        if (!started_)
            return;
        pipe2qvn_proxy_close(bridge_);
        delete node_;
        peer_.reset();
        qvn_global_cleanup();
        LibCGlobalDone();
        mariadb(mysql_socket_, "DROP TABLE IF EXISTS " + rows_ + ", " + blob_);
    }
    void start_peer()
    {
        peer_ = std::make_unique<Piped_Process>(std::vector<std::string>{test_paths::built("qvn_node_peer"), "--address",
                                                                         peer_address(), "--port",
                                                                         std::to_string(qvn_port), "--allow-port", port_},
                                                false);
        const std::string ready = peer_->read_line(20000);
        peer_->close_output();
        ASSERT_EQ(ready, "ready " + peer_address() + ":" + std::to_string(qvn_port));
    }
    Command_Result mariadb(const std::string& socket, const std::string& sql)
    {
        return run("mariadb --defaults-file=" + defaults_ + " --socket=" + socket +
                   " --batch --skip-column-names qvarchive -e \"" + sql + "\" 2>&1");
    }
    // The statements of a file, with a time limit.
    Command_Result mariadb_file(const std::string& socket, const std::string& file, int seconds)
    {
        return run("timeout " + std::to_string(seconds) + " mariadb --defaults-file=" + defaults_ +
                   " --socket=" + socket + " --batch --skip-column-names qvarchive <" + file + " 2>&1");
    }
    std::string query() const { return "SELECT id, v FROM " + rows_ + " ORDER BY id; SELECT b FROM " + blob_ + ";"; }
    std::string pipe() const { return bridge_->path().c_str(); }

    Debug_Capture capture;
    Temp_Folder dir_{"p2q"};
    std::string defaults_, password_, port_, mysql_socket_, rows_, blob_;
    bool started_ = false;
    std::unique_ptr<Piped_Process> peer_;
    QVN_Srv* node_ = nullptr;
    int tunnel_ = -1;
    PipeQVN_Proxy* bridge_ = nullptr;
};

TEST_F(Pipe2Qvn, TheMariadbCommandThroughTheBridgeGetsWhatADirectConnectionGets)
{
    const Command_Result direct = mariadb(mysql_socket_, query());
    ASSERT_EQ(direct.status, 0) << direct.out.substr(0, 2000);
    ASSERT_GT(direct.out.size(), 10u << 20);
    const Command_Result bridged = mariadb(pipe(), query());
    ASSERT_EQ(bridged.status, 0) << bridged.out.substr(0, 2000) << capture.text().substr(0, 4000);
    EXPECT_EQ(bridged.out.size(), direct.out.size());
    EXPECT_EQ(sha256(bridged.out), sha256(direct.out));

    // The pipe is private to this user.
    struct stat st {};
    ASSERT_EQ(::stat(pipe().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir_ / "pipes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Pipe2Qvn, TheProjectsOdbcWrapperThroughTheBridgeGetsWhatADirectConnectionGets)
{
    dbc direct(GetODBCEnvironment());
    ASSERT_TRUE(direct.Connect(env("QVA_ODBC_DSN").c_str(), "qva", password_.c_str()));
    const std::string expected = fetch_all(direct, rows_, blob_);
    ASSERT_GT(expected.size(), 10u << 20) << expected;

    // unixODBC with the MariaDB driver, told to use the bridge's socket.
    dbc bridged(GetODBCEnvironment());
    const std::string connection = "DRIVER=MariaDB;SERVER=localhost;SOCKET=" + pipe() +
        ";DATABASE=qvarchive;UID=qva;PWD=" + password_;
    char out[1024];
    SQLSMALLINT out_len = 0;
    ASSERT_TRUE(bridged.DriverConnect(connection.c_str(), SQL_DRIVER_NOPROMPT, nullptr, out, sizeof out, &out_len))
        << capture.text().substr(0, 4000);
    const std::string got = fetch_all(bridged, rows_, blob_);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(sha256(got), sha256(expected));
}

// The client's bytes go up in sends far larger than the channel's window:
// the bridge's blocking send waits for the window to open again, and is
// woken when the peer's window adjustments arrive.
TEST_F(Pipe2Qvn, AStatementFarLargerThanTheChannelWindowGoesUp)
{
    std::string bytes(1 << 20, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 24);
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string statement = "SELECT SHA2(X'";
    for (unsigned char c : bytes) {
        statement += digits[c >> 4];
        statement += digits[c & 15];
    }
    statement += "', 256);\n";
    const std::string file = dir_ / "up.sql";
    std::ofstream(file) << statement;
    const Command_Result up = mariadb_file(pipe(), file, 60);
    ASSERT_EQ(up.status, 0) << up.out.substr(0, 2000) << capture.text().substr(0, 4000);
    EXPECT_EQ(up.out, sha256(bytes) + "\n");
}

TEST_F(Pipe2Qvn, TwoClientsAtOnceBothSucceed)
{
    const Command_Result direct = mariadb(mysql_socket_, query());
    ASSERT_EQ(direct.status, 0);
    Command_Result a, b;
    std::thread first([&] { a = mariadb(pipe(), query()); });
    std::thread second([&] { b = mariadb(pipe(), query()); });
    first.join();
    second.join();
    EXPECT_EQ(a.status, 0) << a.out.substr(0, 2000) << capture.text().substr(0, 8000);
    EXPECT_EQ(b.status, 0) << b.out.substr(0, 2000);
    EXPECT_EQ(sha256(a.out), sha256(direct.out));
    EXPECT_EQ(sha256(b.out), sha256(direct.out));
}

TEST_F(Pipe2Qvn, ClosingTheBridgeWithAClientConnectedIsPromptAndEndsTheClient)
{
    const int client = connect_unix(pipe());
    ASSERT_GE(client, 0);
    // The server's greeting came through the channel.
    char buf[4096];
    pollfd p{client, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ASSERT_GT(::recv(client, buf, sizeof buf, 0), 0);

    // Events for instances that are not there (a channel end ending after
    // its client) are logged and dropped; the client is not touched.
    bridge_->add_event(0, 999999, QVN_Socket_Event_Pool_Base::EV_ERROR);
    bridge_->add_event(7, 999999, QVN_Socket_Event_Pool_Base::EV_ERROR);
    ASSERT_TRUE(wait_until([&] { return capture.contains("add_event, out of pool, size:1 pool_id:7.999999"); }));
    EXPECT_TRUE(capture.contains("add_event, incorrect pool_id:0.999999"));
    EXPECT_EQ(::poll(&p, 1, 200), 0);

    const auto start = std::chrono::steady_clock::now();
    pipe2qvn_proxy_close(bridge_);
    bridge_ = nullptr;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kAtOnce);
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 0);
    ::close(client);
}

TEST_F(Pipe2Qvn, KillingThePeerDuringALargeQueryFailsTheClientAndNotTheBridge)
{
    // A query far larger than anything buffered on the way.
    const std::string big = "SELECT a.id, a.v, b.v FROM " + rows_ + " a, " + rows_ + " b LIMIT 100000000";
    std::atomic<bool> ended{false};
    Command_Result killed;
    std::thread client([&] {
        killed = mariadb(pipe(), big);
        ended = true;
    });
    // The client is connected and rows are flowing through the bridge.
    ASSERT_TRUE(wait_until([&] { return capture.contains("connected \n"); }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_FALSE(ended.load());
    peer_->end(SIGKILL);
    const auto start = std::chrono::steady_clock::now();
    const bool failed_in_time = wait_until([&] { return ended.load(); }, 60000);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!failed_in_time)
        ::unlink(pipe().c_str()); // nothing new reaches the bridge
    client.join();
    ASSERT_TRUE(failed_in_time);
    EXPECT_NE(killed.status, 0);
    EXPECT_LT(took, std::chrono::seconds(60));

    // The bridge still serves: the next client gets its end of stream at
    // once, since the tunnel is gone.
    const int next = connect_unix(pipe());
    ASSERT_GE(next, 0);
    pollfd p{next, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char c;
    EXPECT_EQ(::recv(next, &c, 1, 0), 0);
    ::close(next);
    EXPECT_NE(capture.text().find("Failed to establish connection to no-buffer;tunnel:"), std::string::npos)
        << capture.text().substr(0, 4000);
}

} // namespace
