// What the benchmarks that run the real Sorvald share: a program folder's
// binaries copied in, Sorvald started in it with its own key folder,
// service address and debug log (standard output and error to files of the
// folder), children stopped and always reaped, loopback addresses as text
// and numeric knobs from the environment. Single-threaded use.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/keys/key_container.h"

extern char** environ;

namespace sorvald_rig {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline std::string address_text(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
        "." + std::to_string(a & 255);
}

// The number in environment variable name, or fallback when it is unset.
inline long env_number(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

inline bool copy_program(const std::string& from, const std::filesystem::path& to)
{
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec && ::chmod(to.c_str(), 0755) == 0;
}

// dir/bin/Sorvald -debug, in dir/work, with the keys of dir/keys, the
// service address given and its debug log in dir/debug.log; -1 on failure.
inline pid_t start_sorvald(const std::filesystem::path& dir, const std::string& service_address)
{
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("SORVALD_", 0) != 0 && v.rfind("VIZ_DEBUG_OUTPUT=", 0) != 0)
            env_text.push_back(v);
    }
    env_text.push_back(std::string(platform::keys::kKeyDirectoryEnv) + "=" + (dir / "keys").string());
    env_text.push_back("SORVALD_SERVICE_ADDRESS=" + service_address);
    env_text.push_back("VIZ_DEBUG_OUTPUT=" + (dir / "debug.log").string());
    std::vector<char*> envp;
    for (auto& v : env_text)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = (dir / "bin/Sorvald").string(), flag = "-debug";
    char* argv[] = {program.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, (dir / "work").c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "console.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "console.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A child ended with `signal`, then SIGKILL after `grace_s` seconds; always
// reaped.
inline void stop_child(pid_t pid, int signal, double grace_s)
{
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    const auto t0 = Clock::now();
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (seconds_since(t0) > grace_s) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// SIGTERM, then SIGKILL after 30 s; always reaped.
inline void stop_sorvald(pid_t pid) { stop_child(pid, SIGTERM, 30); }

} // namespace sorvald_rig
