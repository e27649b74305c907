// ChildAnswer: what a forked checking process writes into a pipe before it
// ends, read with a bound, so that a check that hangs (an open that waits
// for ever) fails its test instead of holding the whole run: once no byte
// came for timeout_ms the child is killed (SIGKILL) and hung is set. The
// caller still reaps the child. Header only; one thread.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

struct ChildAnswer {
    std::string text;
    bool hung = false;
};

// Reads fd (the pipe's reading end, closed here) until the child closes
// its end.
inline ChildAnswer ReadChildAnswer(int fd, pid_t child, int timeout_ms = 60000)
{
    ChildAnswer answer;
    char buffer[1024];
    pollfd readable{fd, POLLIN, 0};
    for (ssize_t n = 1; n > 0;) {
        if (::poll(&readable, 1, timeout_ms) != 1) {
            answer.hung = true;
            ::kill(child, SIGKILL);
            break;
        }
        n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            answer.text.append(buffer, size_t(n));
    }
    ::close(fd);
    return answer;
}
