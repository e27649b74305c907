#include "support/proc_counts.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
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

int proc_threads()
{
    return count_entries("/proc/self/task", false);
}

int proc_threads_baseline()
{
    std::thread([] {}).join();
    // A joined thread can show in /proc for a moment: wait until the count
    // holds still.
    int n = proc_threads(), same = 0;
    while (same < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int m = proc_threads();
        same = m == n ? same + 1 : 0;
        n = m;
    }
    return n;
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
