/*
 * Starts a program with its stdout and stderr joined in one pipe, appends what arrives to the
 * caller's string until end of file or the deadline, then reaps the child and turns its status
 * into one int.
 */
#include "support/run_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

int run_peer(const std::vector<std::string>& args, std::string* output, int deadline_seconds)
{
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the peer; the dup2 copies at 1 and 2
    // lack the flag and survive.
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
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
    bool killed = false;
    char buf[512];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // Waking every 200 ms lets the deadline be checked even while the peer prints nothing.
        if (::poll(&p, 1, 200) > 0) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            output->append(buf, size_t(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 3 gives 3; death by a signal gives -1.
    return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
