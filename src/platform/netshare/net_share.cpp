#include "platform/netshare/net_share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform::netshare {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool fail(std::string* reason, const std::string& path, int error)
{
    if (reason)
        *reason = path + ": " + std::strerror(error);
    return false;
}

// A name no other probe uses at the same time: the process, and a counter
// for the threads of this process.
std::string probe_name(const std::string& dir)
{
    static std::atomic<unsigned> counter{0};
    return dir + "/.storage-probe-" + std::to_string(::getpid()) + "-" +
        std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

} // namespace

bool IsNetworkPath(std::string_view path)
{
    return path.size() > 2 && is_separator(path[0]) && is_separator(path[1]);
}

std::string MountPoint(std::string_view remote)
{
    std::string path(remote);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    // "//srv" and "/srv" are one path to the kernel; the single form reads
    // better in messages and compares equal to what the system reports.
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/')
        path.erase(0, 1);
    return path;
}

bool Connect(std::string_view remote, std::string* reason)
{
    const std::string dir = MountPoint(remote);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return fail(reason, dir, errno);
    if (!S_ISDIR(st.st_mode))
        return fail(reason, dir, ENOTDIR);

    const std::string probe = probe_name(dir);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(reason, dir, errno);
    // A share can accept the creation and fail the data (a full or broken
    // server), so the probe carries one byte through to the server.
    const char byte = 0;
    ssize_t n;
    do {
        n = ::write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    int error = n == 1 ? 0 : (n < 0 ? errno : EIO);
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error && errno != EINTR)
        error = errno;
    ::unlink(probe.c_str());
    return error ? fail(reason, dir, error) : true;
}

} // namespace platform::netshare
