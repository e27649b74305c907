// The simulated QV system as a process of its own (tests/peers/qv_system):
// a table follows the system through a crash and a restart on the same
// address and ports. Every process started here is ended by its id.
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/test_paths.h"
#include "app_connection_test_util.h"
#include "peers/qv_system/qv_system.h"
#include "vuro/apps/app_connection_table.h"

namespace {

using QvSystemProcess = Runtime_Suite;

// One qv_system process; its "ready" line is read before the constructor
// returns.
class Sim_Process {
public:
    explicit Sim_Process(const std::vector<std::string>& args)
        : process_(with_program(args), false)
    {
        ready_ = process_.read_line(10000);
        process_.close_output();
    }

    const std::string& ready() const { return ready_; }
    // Sends the signal and reaps the process; its exit status.
    int end(int sig) { return process_.end(sig); }

private:
    static std::vector<std::string> with_program(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{test_paths::built("qv_system")};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    Piped_Process process_;
    std::string ready_;
};

TEST_F(QvSystemProcess, TableFollowsTheSystemThroughACrashAndARestart)
{
    const uint32_t a = fixed_port_address(7100, 71, 30);
    const std::string at = address_text(a);
    const std::vector<std::string> args{"--address", at, "--app", "52=7252", "--app", "21"};
    auto sim = std::make_unique<Sim_Process>(args);
    ASSERT_EQ(sim->ready().rfind("ready " + at + ":7100 52=7252 21=", 0), 0u) << sim->ready();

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
    ASSERT_EQ(sim->ready().rfind("ready " + at + ":7100 52=7252", 0), 0u) << sim->ready();
    ASSERT_EQ(outcome([&] { table.Reconnect(); }), "ok");
    EXPECT_EQ(qv_sim_identify(table.Get(AT_VIVIZURUVOD)), uint32_t(AT_VIVIZURUVOD));
    EXPECT_EQ(qv_sim_identify(table.Get(AT_UTC)), uint32_t(AT_UTC));

    // An orderly end.
    const int status = sim->end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(QvSystemProcess, StateAndEntriesFromTheCommandLine)
{
    const uint32_t a = fixed_port_address(7100, 71, 31);
    const std::string at = address_text(a);
    {
        Sim_Process sim({"--address", at, "--state", "8"});
        ASSERT_EQ(sim.ready(), "ready " + at + ":7100");
        AppConnectionTable table(t_ip_address::v4(a));
        EXPECT_EQ(outcome([&] { table.Reconnect(); }), "comm:communication_error");
    }
    {
        // An entry with no server behind it: the lookup succeeds, the connect fails.
        Sim_Process sim({"--address", at, "--entry", "52=7299"});
        ASSERT_EQ(sim.ready(), "ready " + at + ":7100");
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
