// The simulated QV system as a process of its own (tests/peers/qv_system):
// a table follows the system through a crash and a restart on the same
// address and ports. Every process started here is ended by its id.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_connection_test_util.h"
#include "peers/qv_system/qv_system.h"
#include "vuro/apps/app_connection_table.h"

extern char** environ;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new App_Connection_Env);

// One qv_system process; its "ready" line is read before the constructor
// returns.
class Sim_Process {
public:
    explicit Sim_Process(const std::vector<std::string>& args)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all{QV_SYSTEM_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : all)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, QV_SYSTEM_PROGRAM, &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        // Up to the end of the first line, or the process's end.
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            ready_ += c;
        ::close(out[0]);
    }
    ~Sim_Process() { end(SIGKILL); }

    const std::string& ready() const { return ready_; }
    // Sends the signal and reaps the process; its exit status.
    int end(int sig)
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    std::string ready_;
};

TEST(QvSystemProcess, TableFollowsTheSystemThroughACrashAndARestart)
{
    const uint32_t a = ip4(127, 0, 71, 30);
    const std::vector<std::string> args{"--address", "127.0.71.30", "--app", "52=7252", "--app", "21"};
    auto sim = std::make_unique<Sim_Process>(args);
    ASSERT_EQ(sim->ready().rfind("ready 127.0.71.30:7100 52=7252 21=", 0), 0u) << sim->ready();

    AppConnectionTable table(t_ip_address::v4(a));
    ASSERT_EQ(outcome([&] { table.Reconnect(); }), "ok");
    VURO_Client_Connection* c = table.Get(AT_VIVIZURUVOD);
    EXPECT_EQ(qv_sim_identify(c), uint32_t(AT_VIVIZURUVOD));

    // A crash: the connections break, the controller is gone.
    sim->end(SIGKILL);
    EXPECT_EQ(outcome([&] { qv_sim_identify(c); }), "comm:communication_error");
    EXPECT_EQ(outcome([&] { table.Reconnect(); }), "comm:communication_error");

    // Back on the same address and ports.
    sim = std::make_unique<Sim_Process>(args);
    ASSERT_EQ(sim->ready().rfind("ready 127.0.71.30:7100 52=7252", 0), 0u) << sim->ready();
    ASSERT_EQ(outcome([&] { table.Reconnect(); }), "ok");
    EXPECT_EQ(qv_sim_identify(table.Get(AT_VIVIZURUVOD)), uint32_t(AT_VIVIZURUVOD));
    EXPECT_EQ(qv_sim_identify(table.Get(AT_UTC)), uint32_t(AT_UTC));

    // An orderly end.
    const int status = sim->end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(QvSystemProcess, StateAndEntriesFromTheCommandLine)
{
    const uint32_t a = ip4(127, 0, 71, 31);
    {
        Sim_Process sim({"--address", "127.0.71.31", "--state", "8"});
        ASSERT_EQ(sim.ready(), "ready 127.0.71.31:7100");
        AppConnectionTable table(t_ip_address::v4(a));
        EXPECT_EQ(outcome([&] { table.Reconnect(); }), "comm:communication_error");
    }
    {
        // An entry with no server behind it: the lookup succeeds, the connect fails.
        Sim_Process sim({"--address", "127.0.71.31", "--entry", "52=7299"});
        ASSERT_EQ(sim.ready(), "ready 127.0.71.31:7100");
        AppConnectionTable table(t_ip_address::v4(a));
        ASSERT_EQ(outcome([&] { table.Reconnect(); }), "ok");
        EXPECT_EQ(table.registration_list().entries[AT_VIVIZURUVOD].address.endpoint.port, 7299);
        EXPECT_EQ(outcome([&] { table.Get(AT_VIVIZURUVOD); }), "comm:communication_error");
    }
    // Bad arguments end the program with code 2 and no ready line.
    Sim_Process bad({"--address", "10.0.0.1"});
    EXPECT_EQ(bad.ready(), "");
}

} // namespace
