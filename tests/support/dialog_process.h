// A long-lived helper process of a test that takes requests on its standard
// input and ends each answer with a line of its own: a `mariadb` command
// kept open on one database, a python peer serving many client runs. One
// process for a test's many calls instead of one start per call.
//
// The program is looked up in PATH when it names no folder. Every exchange
// is bounded by a deadline; a process that died or missed one is ended, and
// the next exchange starts another. The destructor closes the standard
// input, waits two seconds for the process to end, then kills it. A forked
// child of the test leaves the parent's process alone. One thread uses an
// object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class Dialog_Process {
public:
    // With `merge_stderr` the standard error goes to the output, else apart.
    Dialog_Process(std::vector<std::string> args, bool merge_stderr);
    ~Dialog_Process();
    Dialog_Process(const Dialog_Process&) = delete;
    Dialog_Process& operator=(const Dialog_Process&) = delete;

    // Writes `input` and reads the output up to and including the first
    // line that starts with `end_prefix`. True when that line came: `out` is
    // the output before it, `end_line` the line (without its end), `err`
    // the standard error written meanwhile. False when the process could
    // not be started, ended or missed the deadline: `out` and `err` hold
    // what it printed, and the process is ended.
    bool Exchange(const std::string& input, const std::string& end_prefix, std::string* out, std::string* end_line,
                  std::string* err, int timeout_ms);

private:
    void Start();
    void Stop();

    std::vector<std::string> args_;
    bool merge_stderr_;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};
