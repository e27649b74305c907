/*
 * Starts a child with its output going into a pipe and gathers what it prints in one growing
 * buffer. The public reads loop over read_some until their own condition is met or a steady-clock
 * deadline passes. read_line moves a cursor through the buffer, while read_until searches it from
 * the start, so text already given out as a line can still match. A closed pipe or reaped child is
 * marked by -1.
 */
#include "support/piped_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

extern char** environ;

namespace {

int ms_left(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : int(left.count());
}

} // namespace

pid_t spawn_process(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions)
{
    // argv points into these copies because posix_spawnp takes non-const strings; they must live
    // until it returns.
    std::vector<std::string> copy(args);
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

Piped_Process::Piped_Process(const std::vector<std::string>& args, bool with_stderr, int end_signal)
    : end_signal_(end_signal)
{
    int out[2];
    if (args.empty() || ::pipe2(out, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends are close-on-exec, but the copies made here are not, so the child keeps only
    // those. The parent closes its write end below, else it would never see the end of the output.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (with_stderr)
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_ = spawn_process(args, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    fd_ = out[0];
}

Piped_Process::~Piped_Process()
{
    end(end_signal_);
    close_output();
}

// True means that reading may go on, even if nothing came in time; false means that the output is
// over.
bool Piped_Process::read_some(int timeout_ms)
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return true; // nothing yet
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
        close_output();
        return false;
    }
    output_.append(buf, size_t(n));
    return true;
}

const std::string& Piped_Process::read_until(const std::string& text, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while ((text.empty() || output_.find(text) == std::string::npos) && ms_left(deadline) > 0)
        if (!read_some(std::min(200, ms_left(deadline))))
            break;
    return output_;
}

std::string Piped_Process::read_line(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t end;
    while ((end = output_.find('\n', line_start_)) == std::string::npos && ms_left(deadline) > 0)
        if (!read_some(std::min(200, ms_left(deadline))))
            break;
    if (end == std::string::npos)
        end = output_.size();
    std::string line = output_.substr(line_start_, end - line_start_);
    // For the output "ab", newline, "cd", the first call returns "ab" and moves line_start_ to 3;
    // the next finds no newline and returns "cd" at the end of the output or the time-out.
    line_start_ = end < output_.size() ? end + 1 : end;
    return line;
}

std::vector<std::string> Piped_Process::read_remaining_lines(int timeout_ms)
{
    read_until("", timeout_ms);
    std::vector<std::string> lines;
    while (line_start_ < output_.size())
        lines.push_back(read_line(0));
    return lines;
}

void Piped_Process::close_output()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int Piped_Process::wait(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Draining first lets a child blocked on a full pipe finish. The deadline was set before, so
    // the loop below gets only the time left over.
    read_until("", timeout_ms);
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (ms_left(deadline) == 0) {
            end(SIGKILL);
            return -1;
        }
        ::usleep(20000);
    }
    return -1;
}

int Piped_Process::end(int sig)
{
    // The id of a reaped child may be given to a new process, so it must not be signalled again.
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}
