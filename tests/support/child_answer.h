// ChildAnswer: what a forked checking process writes into a pipe before it
// ends, read with a bound, so that a check that hangs (an open that waits
// for ever) fails its test instead of holding the whole run: once no byte
// came for timeout_ms the child is killed (SIGKILL) and hung is set. The
// child is reaped either way. Header only; one thread.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

struct ChildAnswer {
    std::string text;
    bool hung = false;
    // The child ended with exit code 0.
    bool ok = false;
    int status = 0;
};

// Closes the pipe's writing end here, reads its reading end until the
// child closes its own, and reaps the child.
inline ChildAnswer AwaitChildAnswer(const int (&pipe)[2], pid_t child, int timeout_ms = 60000)
{
    ::close(pipe[1]);
    ChildAnswer answer;
    char buffer[1024];
    pollfd readable{pipe[0], POLLIN, 0};
    for (ssize_t n = 1; n > 0;) {
        if (::poll(&readable, 1, timeout_ms) != 1) {
            answer.hung = true;
            ::kill(child, SIGKILL);
            break;
        }
        n = ::read(pipe[0], buffer, sizeof buffer);
        if (n > 0)
            answer.text.append(buffer, size_t(n));
    }
    ::close(pipe[0]);
    answer.ok = ::waitpid(child, &answer.status, 0) == child && WIFEXITED(answer.status) &&
        WEXITSTATUS(answer.status) == 0;
    return answer;
}
