#include "platform/lockfile/lock_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "viz/viz_errno_text.h"

namespace {

// What stands at the name in words, for a refusal.
const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a symbolic link (never followed)";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "no regular file";
}

LockFile Refused(int error, const std::string& why)
{
    LockFile file;
    file.error = error;
    file.why = why;
    return file;
}

// A refusal of the open itself; what stands at the name, when it is no
// regular file, explains it better than the errno.
LockFile RefusedOpen(int folder, const char* name, int error)
{
    struct stat st;
    if ((error == ELOOP || error == EISDIR || error == ENXIO) &&
        ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return Refused(error, std::string("not a regular file: ") + KindOf(st.st_mode));
    return Refused(error, ErrnoText(error));
}

} // namespace

LockFile OpenLockFile(int folder, const char* name, bool make, mode_t mode)
{
    const int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = -1;
    int error = 0;
    bool made = false;
    bool read_only = false;
    // A file removed between two opens is made again; one made by another
    // process meanwhile is opened as it stands.
    for (int tries = 0; tries < 8 && fd < 0; ++tries) {
        fd = ::openat(folder, name, O_RDWR | flags);
        if (fd >= 0)
            break;
        error = errno;
        if (error == ENOENT && make) {
            fd = ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | flags, mode);
            made = fd >= 0;
            error = errno;
            if (fd >= 0 || error == EEXIST)
                continue;
            break;
        }
        if (error != EACCES && error != EPERM && error != EROFS)
            break;
        fd = ::openat(folder, name, O_RDONLY | flags);
        read_only = fd >= 0;
        if (fd >= 0 || (errno == ENOENT && make))
            continue;
        // Neither way: what made it refuse writing explains it best, unless
        // it is something other than a denial.
        if (errno != EACCES && errno != EPERM)
            error = errno;
        break;
    }
    if (fd < 0)
        return RefusedOpen(folder, name, error);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        return Refused(error, ErrnoText(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Refused(S_ISDIR(st.st_mode) ? EISDIR : ENXIO, std::string("not a regular file: ") + KindOf(st.st_mode));
    }
    // The process's mask takes the group's write access off a new file.
    if (!read_only && st.st_uid == ::geteuid() && (made || (st.st_mode & S_IWGRP) == 0))
        ::fchmod(fd, made ? mode : (st.st_mode & 07777) | S_IRGRP | S_IWGRP);
    LockFile file;
    file.fd = fd;
    file.read_only = read_only;
    return file;
}

LockFile OpenLockFile(const std::string& path, bool make, mode_t mode)
{
    return OpenLockFile(AT_FDCWD, path.c_str(), make, mode);
}
