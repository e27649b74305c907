// Sorvald in the console as an administrator meets it: Ctrl-C stops it the
// way the service stops, and a peer that floods the status port with
// records it cannot read leaves a bounded log whose lines each carry their
// time and group, within the log size set in Sorvald.ini.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "sorvald_test_util.h"
#include "support/loopback.h"
#include "support/regex_match.h"
#include "support/test_paths.h"

namespace {

using namespace sorvald_test;

const auto* const g_env = service_runtime_env();

class SorvaldAdminTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir((dir_ / "bin").c_str(), 0755);
        program_ = dir_ / "bin/Sorvald";
        CopyFile(test_paths::built("Sorvald"), program_);
        CopyFile(FakeEngine("v1"), dir_ / "bin/libVelmora.so");
        env_ = {{"VIZ_DEBUG_OUTPUT", dir_ / "debug.log"},
                {"SORVALD_KEY_DIR", dir_ / "keys"},
                {"FAKE_ENGINE_JOURNAL", dir_ / "journal"},
                {"SORVALD_SERVICE_ADDRESS", address_text(address_)},
                {"SORVALD_RETRY_MS", "300"}};
        ::setenv("SORVALD_KEY_DIR", (dir_ / "keys").c_str(), 1);
        WriteSettings(dir_ / "bin/config.bini", std::to_string(port_));
    }
    void TearDown() override { ::unsetenv("SORVALD_KEY_DIR"); }

    std::unique_ptr<Child> StartConsole()
    {
        return std::make_unique<Child>(std::vector<std::string>{program_, "-debug"}, env_, dir_ / "console.out",
                                       dir_ / "console.err");
    }
    std::vector<std::string> Journal() { return Lines(Slurp(dir_ / "journal")); }
    bool WaitReady()
    {
        return WaitFor([&] { return CurrentStatus(address_, port_) == "Data Archive Status: Ready (fake v1)"; },
                       60000);
    }

    Temp_Dir dir_;
    std::string program_;
    std::map<std::string, std::string> env_;
    const uint32_t address_ = fixed_port_address(0, 61, 41);
    const uint16_t port_ = FreePort(address_);
};

// SIGINT and SIGTERM: the stop a service gets, the engine stopped and
// unloaded, exit 0.
TEST_F(SorvaldAdminTest, InterruptStopsTheConsoleRunCleanly)
{
    for (const auto& [signal, said] : {std::pair{SIGINT, "interrupted"}, std::pair{SIGTERM, "terminated"}}) {
        SCOPED_TRACE(said);
        ::unlink((dir_ / "journal").c_str());
        auto c = StartConsole();
        ASSERT_TRUE(WaitReady()) << Slurp(dir_ / "console.err");
        ::kill(c->pid(), signal);
        EXPECT_EQ(c->Wait(60000), 0) << Slurp(dir_ / "console.err");
        EXPECT_NE(Slurp(dir_ / "console.err").find(std::string("Sorvald: ") + said + ": stopping\n"), std::string::npos)
            << Slurp(dir_ / "console.err");
        const std::vector<std::string> journal = Journal();
        EXPECT_NE(std::find(journal.begin(), journal.end(), "v1 done"), journal.end()) << Slurp(dir_ / "journal");
    }
}

// 300 connections, each sending a call for a module that does not exist:
// the lines they cause stay within the burst of the bounded-line
// mechanism, each line has its time, level and group, and the log files
// stay within the size bound of Sorvald.ini, the oldest day removed first.
TEST_F(SorvaldAdminTest, AFloodOfUnreadableRecordsLeavesABoundedLog)
{
    // Two old days of the same log pattern, more than the bound allows.
    for (const char* day : {"20200101", "20200102"}) {
        std::ofstream(dir_ / (std::string("sorvald-") + day + ".log")) << std::string(30 * 1024, 'x') << "\n";
        const timeval times[2] = {{1577836800 + 86400 * (day[7] - '0'), 0}, {1577836800 + 86400 * (day[7] - '0'), 0}};
        ::utimes((dir_ / (std::string("sorvald-") + day + ".log")).c_str(), times);
    }
    {
        std::ofstream(dir_ / "bin/Sorvald.ini")
            << "[Debug_Manager]\nenabled = 1\nlog_device = " << (dir_ / "sorvald-%Y%m%d.log")
            << "\nmax_size_kb = 64\n"
            << "[vuro_tcp_srv]\nenabled = 1\nmax_level = 1\nprint_time = 1\nprint_gname = 1\nprint_level = 1\n"
            << "[sorvald]\nenabled = 1\nmax_level = 1\nprint_time = 1\nprint_gname = 1\nprint_level = 1\n";
    }
    auto c = StartConsole();
    ASSERT_TRUE(WaitReady()) << Slurp(dir_ / "console.err");
    // One call record (xid 1, kind "call without hash") for a module that
    // does not exist.
    const unsigned char record[] = {0x80, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    for (int i = 0; i < 300; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address_);
        sa.sin_port = htons(port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            EXPECT_EQ(::send(fd, record, sizeof record, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record));
            char byte;
            // The server closes a connection it cannot read.
            (void)::recv(fd, &byte, 1, 0);
        }
        ::close(fd);
    }
    // Still serving; then a clean stop writes everything out.
    EXPECT_TRUE(WaitReady());
    ::kill(c->pid(), SIGTERM);
    ASSERT_EQ(c->Wait(60000), 0) << Slurp(dir_ / "console.err");

    std::vector<std::string> logs;
    uintmax_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        if (e.path().filename().string().rfind("sorvald-", 0) == 0) {
            logs.push_back(e.path().filename());
            total += e.file_size();
        }
    std::sort(logs.begin(), logs.end());
    ASSERT_EQ(logs.size(), 2u) << ::testing::PrintToString(logs);
    EXPECT_EQ(logs[0], "sorvald-20200102.log") << "the oldest day goes first: " << ::testing::PrintToString(logs);
    EXPECT_LE(total, 64u * 1024);
    const std::string log = Slurp(dir_ / logs[1]);
    const Compiled_Regex line(R"(.*\[[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\].*\[[a-z_]+\] .*)");
    int refused = 0;
    for (const std::string& l : Lines(log)) {
        EXPECT_TRUE(line.full_match(l)) << l;
        refused += l.find("[vuro_tcp_srv] ") != std::string::npos && l.find(" invalid module ") != std::string::npos;
    }
    // At most the burst of one interval.
    EXPECT_GE(refused, 1) << log;
    EXPECT_LE(refused, 5) << log;
}

} // namespace
