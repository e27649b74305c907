#include "engine/storage/file_lock.h"
#include "engine/storage/record_files.h"
#include "engine/storage/storage_env.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int LockWholeFile(int fd, LockMode mode, bool wait)
{
    struct flock whole = {};
    whole.l_type = mode == LockMode::shared ? F_RDLCK : F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (StorageFs().Lock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole) != 0)
        if (errno != EINTR)
            return errno == EACCES ? EAGAIN : errno;
    return 0;
}

void UnlockWholeFile(int fd)
{
    struct flock whole = {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    StorageFs().Lock(fd, F_OFD_SETLK, &whole);
}

int ClaimWholeFile(int fd)
{
    while (StorageFs().Flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR)
            return errno == EWOULDBLOCK ? EAGAIN : errno;
    return 0;
}

LockFile OpenLockFile(const std::string& path, bool make)
{
    LockFile file;
    const int flags = O_CLOEXEC | O_NOFOLLOW | (make ? O_CREAT : 0);
    file.fd = StorageFs().Open(path.c_str(), O_RDWR | flags, 0664);
    if (file.fd >= 0) {
        // The process's mask takes the group's write access off a new file.
        struct stat st;
        if (::fstat(file.fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IWGRP) == 0)
            ::fchmod(file.fd, (st.st_mode & 07777) | S_IRGRP | S_IWGRP);
        return file;
    }
    file.error = errno;
    if (file.error != EACCES && file.error != EPERM && file.error != EROFS)
        return file;
    file.fd = StorageFs().Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file.fd < 0) {
        // Neither way: what made it refuse writing explains it best.
        if (errno != EACCES && errno != EPERM)
            file.error = errno;
        return file;
    }
    file.error = 0;
    file.read_only = true;
    return file;
}

namespace {

// True while the name still leads to the open file.
bool still_named(int fd, const std::string& path)
{
    struct stat open_one, named;
    return ::fstat(fd, &open_one) == 0 && ::lstat(path.c_str(), &named) == 0 && open_one.st_dev == named.st_dev &&
        open_one.st_ino == named.st_ino;
}

} // namespace

LockFile TakeLockFile(const std::string& path, bool wait)
{
    for (int tries = 0; tries < 3; ++tries) {
        LockFile file = OpenLockFile(path, true);
        if (file.fd < 0)
            return file;
        int error = 0;
        if (!file.read_only)
            error = LockWholeFile(file.fd, LockMode::exclusive, wait);
        else
            error = wait ? LockWholeFile(file.fd, LockMode::shared, true) : ProbeWholeFile(file.fd);
        if (file_system_without_locks(error))
            return file;
        if (error == 0 && still_named(file.fd, path)) {
            if (!file.read_only)
                return file;
            if (StorageFs().Unlink(path.c_str()) != 0 && errno != ENOENT)
                error = errno;
        }
        ::close(file.fd);
        if (error != 0)
            return LockFile{-1, error, false};
        // Removed, replaced or made anew: once more.
    }
    return LockFile{-1, EAGAIN, false};
}

int ProbeWholeFile(int fd)
{
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (StorageFs().Lock(fd, F_OFD_GETLK, &whole) != 0)
        return errno;
    return whole.l_type == F_UNLCK ? 0 : EAGAIN;
}
