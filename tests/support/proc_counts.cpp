#include "support/proc_counts.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int count_entries(const char* path, bool skip_own_fd)
{
    DIR* d = opendir(path);
    if (!d)
        return -1;
    const int own = dirfd(d);
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (skip_own_fd && std::atoi(e->d_name) == own)
            continue;
        ++n;
    }
    closedir(d);
    return n;
}

} // namespace

int proc_open_fds()
{
    return count_entries("/proc/self/fd", true);
}

// The kernel's flag of a task that has begun to exit (PF_EXITING). It is set
// before the task's thread id is cleared, which is what pthread_join waits
// for.
constexpr unsigned long task_exiting = 0x4;

// False for a thread that has begun to exit or is gone already.
bool thread_is_live(const char* tid)
{
    const std::string path = std::string("/proc/self/task/") + tid + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // "tid (name) state ppid pgrp session tty_nr tpgid flags ...": the name
    // may hold anything, so the fields are counted from its last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p)
        return false;
    char state;
    int ppid, pgrp, session, tty, tpgid;
    unsigned long flags;
    if (std::sscanf(p + 1, " %c %d %d %d %d %d %lu", &state, &ppid, &pgrp, &session, &tty,
                    &tpgid, &flags) != 7)
        return false;
    return (flags & task_exiting) == 0;
}

int proc_threads()
{
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.' && thread_is_live(e->d_name))
            ++n;
    }
    closedir(d);
    return n;
}

int proc_threads_baseline()
{
    std::thread([] {}).join();
    return proc_threads();
}

std::vector<std::string> proc_fd_targets()
{
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return out;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
            continue;
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char buf[PATH_MAX];
        const ssize_t r = readlink(link.c_str(), buf, sizeof buf - 1);
        buf[r > 0 ? r : 0] = 0;
        out.push_back(std::string(e->d_name) + " -> " + buf);
    }
    closedir(d);
    return out;
}

int proc_threads_settle(int want, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int n = proc_threads();
    while (n > want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = proc_threads();
    }
    return n;
}
