#include "engine/storage/regular_file.h"
#include "engine/storage/storage_env.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int OpenChecked(const char* path, int flags, int mode, struct stat& st)
{
    const int fd = StorageFs().Open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

int OpenRegularFile(const char* path, int flags, int mode)
{
    struct stat st;
    return OpenChecked(path, flags, mode, st);
}

int OpenRegularFile(const char* path) { return OpenRegularFile(path, O_RDONLY); }

int OpenRegularFile(const char* path, struct stat& st) { return OpenChecked(path, O_RDONLY, 0, st); }

bool IsRegularFile(const char* path)
{
    struct stat st;
    if (::lstat(path, &st) != 0)
        return false;
    if (S_ISREG(st.st_mode))
        return true;
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return false;
}
