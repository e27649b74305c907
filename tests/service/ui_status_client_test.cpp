// The status and control module against an independent python3 client that
// speaks the wire form by hand: exact bytes of a status read, and no split
// of section and key that gives out the service password.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/service_context.h"
#include "service_test_util.h"

extern char** environ;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Service_Runtime_Env);

// Runs the client to its end (killed by its id after 30 s); its exit code.
int run_client(const std::vector<std::string>& args, std::string* output)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[512];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            output->append(buf, size_t(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UiStatusClient, ReadsStatusByteForByteButNeverThePassword)
{
    ServiceContext& ctx = *ServiceContext::instance();
    const std::string status = "Data Archive Status: Initializing";
    const std::string password = "Pa55-word_only_here";
    ctx.DoSetValue("status", "service", status);
    ctx.DoSetValue("params", "service.password", password);
    ctx.SetServerAddress(t_ip_address::v4(ip4(127, 0, 9, 20)));
    ASSERT_TRUE(ctx.CreateServer(kDefaultServicePort));

    std::string output;
    const int rc = run_client({"python3", QVA_SOURCE_DIR "/tests/peers/ui_status_client.py", "127.0.9.20",
                               std::to_string(kDefaultServicePort), status, password},
                              &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(output.rfind("OK ", 0), 0u) << output;
    EXPECT_TRUE(ctx.DestroyServer());
}

} // namespace
