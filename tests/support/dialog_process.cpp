/*
 * Keeps one helper process alive across many rounds of request and answer over pipes. Exchange
 * starts the process when the calling process has none, then writes the input and reads the output
 * in one poll loop until the end line comes. Success leaves the process running for the next call;
 * a failure in the loop goes through Stop, which resets the descriptors and the pid so that the
 * next call starts afresh. The pid is paired with the id of the process that started it, so a
 * forked copy neither signals nor waits for it.
 */
#include "support/dialog_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/piped_process.h"


namespace {

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The start of the line that begins with `prefix` and has its end in `text`
// (npos when none has yet), looked for from `from` on.
size_t complete_line(const std::string& text, const std::string& prefix, size_t from)
{
    // With the prefix END, "a\nEND 0\n" gives 2, while "a\nEN" gives npos because its last line
    // may still grow.
    for (size_t at = from; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return std::string::npos;
        if (text.compare(at, prefix.size(), prefix) == 0)
            return at;
        at = end + 1;
    }
    return std::string::npos;
}

} // namespace

Dialog_Process::Dialog_Process(std::vector<std::string> args, bool merge_stderr)
    : args_(std::move(args)), merge_stderr_(merge_stderr)
{
}

Dialog_Process::~Dialog_Process() { Stop(); }

void Dialog_Process::Start()
{
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps this process's pipe ends out of the child: one that held a copy of the
    // writing end of its own input would never see that input end. The dup2 actions below make the
    // copies at 0, 1 and 2 that survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        (!merge_stderr_ && ::pipe2(err, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, merge_stderr_ ? out[1] : err[1], 2);
    pid_ = spawn_process(args_, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends must be closed here as well, or reads would not report the end of the
    // output once the child is gone.
    if (err[1] >= 0)
        ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    owner_ = ::getpid();
    if (pid_ <= 0)
        Stop();
}

void Dialog_Process::Stop()
{
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    if (pid_ > 0 && owner_ == ::getpid()) {
        // The end of its input ends the process; one that hangs is killed.
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended)
                ::usleep(20000);
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
}

bool Dialog_Process::Exchange(const std::string& input, const std::string& end_prefix, std::string* out,
                              std::string* end_line, std::string* err, int timeout_ms)
{
    out->clear();
    end_line->clear();
    err->clear();
    if (pid_ <= 0 || owner_ != ::getpid())
        Start();
    if (pid_ <= 0) {
        *err = "could not start " + (args_.empty() ? std::string() : args_[0]);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t sent = 0, searched = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        // poll skips negative descriptors: err_ when the streams are merged, and the input once
        // all of it is sent, which would otherwise be reported writable at once and make the loop
        // spin.
        pollfd p[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {sent < input.size() ? in_ : -1, POLLOUT, 0}};
        if (::poll(p, 3, int(left)) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
            // A process that died answers the write with EPIPE, not with a
            // signal that would end the test.
            sigset_t pipe_signal, old;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
            const ssize_t n = ::write(in_, input.data() + sent, input.size() - sent);
            // The blocked SIGPIPE is now pending; it is taken with a zero wait, since restoring
            // the mask would otherwise deliver it.
            if (n < 0 && errno == EPIPE) {
                const timespec now{0, 0};
                ::sigtimedwait(&pipe_signal, nullptr, &now);
            }
            ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                // Only noted for now: the output is searched first, so an end line read just
                // before the process ended still counts.
                closed = true;
                continue;
            }
            (i == 0 ? out : err)->append(buffer, size_t(n));
        }
        const size_t at = complete_line(*out, end_prefix, searched);
        if (at != std::string::npos) {
            const size_t end = out->find('\n', at);
            *end_line = out->substr(at, end - at);
            // Drops the end line and whatever was read after it.
            out->resize(at);
            // What the process wrote on its standard error before the end
            // line is in the pipe by now.
            for (char buffer[65536];;) {
                pollfd e{err_, POLLIN, 0};
                ssize_t n = 0;
                if (err_ < 0 || ::poll(&e, 1, 0) <= 0 || (n = ::read(err_, buffer, sizeof buffer)) <= 0)
                    break;
                err->append(buffer, size_t(n));
            }
            return true;
        }
        // Only whole lines are looked at twice.
        const size_t last_line = out->rfind('\n');
        // The next search resumes at the start of the unfinished line: after "a\nEN" it begins at
        // 2, where a later "D 0\n" completes the match.
        searched = last_line == std::string::npos ? 0 : last_line + 1;
        if (closed)
            break;
    }
    Stop();
    return false;
}
