/*
 * Gathers the matching regular files of one folder with their times, sorts them, and unlinks those
 * past the first `keep` relative to the still open folder.
 */
#include "platform/crashdump/dump_retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace platform::crashdump {

namespace {

bool IsDumpName(const char* name)
{
    const size_t n = std::strlen(name);
    // The two fixed parts take 9 characters, so n > 9 demands something between them and keeps
    // name + n - 4 inside the string.
    return n > 9 && std::strncmp(name, "dump-", 5) == 0 && std::strcmp(name + n - 4, ".dmp") == 0;
}

} // namespace

size_t PruneCrashDumps(const char* folder, size_t keep)
{
    DIR* dir = ::opendir(folder);
    if (!dir)
        return 0;
    struct Dump {
        timespec mtime;
        std::string name;
    };
    std::vector<Dump> dumps;
    // Belongs to dir: closedir closes it, so it must come after the last unlinkat.
    const int fd = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        struct stat st;
        if (!IsDumpName(e->d_name) || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        dumps.push_back(Dump{st.st_mtim, e->d_name});
    }
    // Newest first.
    std::sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) {
        return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.name) > std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.name);
    });
    size_t removed = 0;
    // With 6 dumps and keep 4, indexes 4 and 5 go; a keep of 6 or more removes nothing.
    for (size_t i = keep; i < dumps.size(); ++i)
        if (::unlinkat(fd, dumps[i].name.c_str(), 0) == 0)
            ++removed;
    ::closedir(dir);
    return removed;
}

} // namespace platform::crashdump
