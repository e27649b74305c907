#include "engine/storage/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

int LockWholeFile(int fd, LockMode mode, bool wait)
{
    struct flock whole = {};
    whole.l_type = mode == LockMode::shared ? F_RDLCK : F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole) != 0)
        if (errno != EINTR)
            return errno == EACCES ? EAGAIN : errno;
    return 0;
}

void UnlockWholeFile(int fd)
{
    struct flock whole = {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &whole);
}

int ClaimWholeFile(int fd)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR)
            return errno == EWOULDBLOCK ? EAGAIN : errno;
    return 0;
}
