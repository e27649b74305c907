/*
 * Takes whole-file locks of two kinds, fcntl locks owned by the open file and flock, and reports
 * both as errno values, with EAGAIN for a lock held elsewhere. TakeLockFile builds on the flock
 * side: it opens the file, lets TakeExclusive wait for the lock, then has StillNamed confirm that
 * the path still leads to the locked file.
 */
#include "engine/storage/file_lock.h"
#include "engine/storage/record_files.h"
#include "engine/storage/storage_env.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "viz/viz_errno_text.h"

int LockWholeFile(int fd, LockMode mode, bool wait)
{
    // Zero start and length cover the file to its end, however far it grows; the F_OFD commands
    // also need l_pid to be 0.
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

bool StillNamed(int fd, const std::string& path)
{
    // The name reached as the open reached it: a link on the way leads to
    // no file of ours.
    const int at = OpenStoragePath(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat open_one, named;
    // An inode number is unique only within its file system, so the device is compared too.
    const bool same = at >= 0 && ::fstat(fd, &open_one) == 0 && ::fstat(at, &named) == 0 &&
        open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
    if (at >= 0)
        ::close(at);
    return same;
}

namespace {

// The exclusive flock of fd, tried once or (wait) in pauses of 10 ms that
// grow to 200 ms until it is had or wait ends it (ECANCELED).
int TakeExclusive(int fd, const LockWait& wait)
{
    int pause_ms = 10;
    for (;;) {
        const int error = ClaimWholeFile(fd);
        if (error != EAGAIN || !wait)
            return error;
        if (wait(pause_ms))
            return ECANCELED;
        // The pauses run 10, 20, 40, 80, 160 and then 200 ms.
        pause_ms = std::min(pause_ms * 2, 200);
    }
}

} // namespace

LockFile TakeLockFile(const std::string& path, const LockWait& wait)
{
    for (int tries = 0; tries < 3; ++tries) {
        LockFile file = OpenStorageLockFile(path, true);
        if (file.fd < 0)
            return file;
        const int error = TakeExclusive(file.fd, wait);
        if (file_system_without_locks(error))
            return file;
        // The name is checked only once the lock is held: a lock on a file that lost its name
        // would not exclude a process that opens the path afterwards.
        if (error == 0 && StillNamed(file.fd, path))
            return file;
        ::close(file.fd);
        if (error == EAGAIN)
            return LockFile{-1, EAGAIN, false, ""};
        if (error == ECANCELED)
            return LockFile{-1, ECANCELED, false, "the wait for another process's lock was ended"};
        if (error == EBADF && file.read_only)
            return LockFile{-1, error, false,
                            "this account may only read it, and its file system takes no exclusive lock on a file "
                            "open for reading"};
        if (error != 0)
            return LockFile{-1, error, false, "cannot be locked: " + ErrnoText(error)};
        // Removed or replaced while it was waited for: once more.
    }
    return LockFile{-1, EAGAIN, false, ""};
}

int ProbeWholeFile(int fd)
{
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (StorageFs().Lock(fd, F_OFD_GETLK, &whole) != 0)
        return errno;
    // F_OFD_GETLK takes no lock: it sets l_type to F_UNLCK when the lock could be had, otherwise
    // it fills in the conflicting one.
    return whole.l_type == F_UNLCK ? 0 : EAGAIN;
}
