// A child process of a test or benchmark: its environment is the caller's
// with the entries given added or replaced, its standard input /dev/null and
// its standard output and error written to the files given. It is ended by
// its process id only, and always reaped: the destructor kills a child still
// running with SIGKILL and waits for it.
//
// A child that could not start has pid() -1; Wait and Stop then answer -1
// at once. Exit codes are the child's own, or 128 + the signal that ended
// it. One thread uses an object. Needs no test framework, so benchmarks use
// it as well.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& out_file, const std::string& err_file)
    {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            const std::string s = *e;
            if (!env.count(s.substr(0, s.find('='))))
                envs.push_back(s);
        }
        for (const auto& [k, v] : env)
            envs.push_back(k + "=" + v);
        std::vector<char*> a, e;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (auto& s : envs)
            e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ChildProcess()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit code within the time-out; -1 while it is still running.
    int Wait(int timeout_ms)
    {
        if (exited_ || pid_ <= 0)
            return code_;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return code_;
            }
            if (std::chrono::steady_clock::now() >= end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Sends sig and waits up to 10 s: the exit code, -1 while it still runs.
    int Kill(int sig = SIGKILL) { return Stop(sig, 10000, false); }
    // Sends sig, waits up to grace_ms and then, with kill_after, ends it with
    // SIGKILL: the exit code (-1 only when kill_after is false and the child
    // outlived the grace).
    int Stop(int sig, int grace_ms, bool kill_after = true)
    {
        if (pid_ > 0 && !exited_)
            ::kill(pid_, sig);
        const int code = Wait(grace_ms);
        return code >= 0 || !kill_after || pid_ <= 0 ? code : Stop(SIGKILL, 10000, false);
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};
