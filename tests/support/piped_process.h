// A child process of a test whose standard output (and, when asked, its
// standard error) comes back through a pipe: simulated systems, python
// peers and clients that print what they saw.
//
// The program is looked up in PATH when it names no folder. Every read is
// bounded by a time-out, so a peer that hangs fails the test instead of
// holding it. The destructor sends the end signal (SIGKILL unless given)
// and reaps the process. One thread uses an object.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

// Starts args (looked up in PATH when it names no folder) with the file
// actions given: its process id, or -1 when it could not start.
pid_t spawn_process(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions);

class Piped_Process {
public:
    explicit Piped_Process(const std::vector<std::string>& args, bool with_stderr = true, int end_signal = SIGKILL);
    ~Piped_Process();
    Piped_Process(const Piped_Process&) = delete;
    Piped_Process& operator=(const Piped_Process&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads until the output holds `text` (never, for ""), the output ends
    // or the time-out passes; all output read so far.
    const std::string& read_until(const std::string& text, int timeout_ms = 30000);
    // The next line of the output without its end ("" at its end).
    std::string read_line(int timeout_ms = 30000);
    // Reads to the end of the output: the lines after those read_line gave.
    std::vector<std::string> read_remaining_lines(int timeout_ms = 30000);
    // Stops reading: the child's later writes fail instead of filling the
    // pipe.
    void close_output();
    // Reads to the end of the output and reaps the process: its exit code,
    // -1 when a signal ended it or it is still running after the time-out
    // (then it is killed).
    int wait(int timeout_ms = 30000);
    // Sends `sig` and reaps the process: its raw wait status (-1 when it had
    // ended already).
    int end(int sig);

private:
    bool read_some(int timeout_ms);

    pid_t pid_ = -1;
    int fd_ = -1;
    int end_signal_;
    std::string output_;
    size_t line_start_ = 0;
};
