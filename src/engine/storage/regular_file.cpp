/*
 * Opens a path first and judges the open descriptor with fstat afterwards, so a name swapped in
 * between cannot change the answer. The descriptor openers go through OpenChecked;
 * OpenRegularStream makes its own checks, since it also admits character devices and empties a
 * file only after them. IsRegularFile just inspects and hands out no descriptor.
 */
#include "engine/storage/regular_file.h"
#include "engine/storage/storage_env.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
        // close may overwrite errno, so the saved reason is put back after it.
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
    const int fd = OpenStoragePath(path, O_PATH);
    if (fd < 0)
        return false;
    const bool seen = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!seen)
        return false;
    if (S_ISREG(st.st_mode))
        return true;
    // An O_PATH descriptor can stand for a link itself, so a link may show in the mode here
    // instead of as a failed open.
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return false;
}

FILE* OpenRegularStream(const char* path, const char* mode)
{
    const std::string text = mode ? mode : "";
    const bool both = text.find('+') != std::string::npos;
    int flags = both ? O_RDWR : O_RDONLY;
    // O_TRUNC stays out of the flags because opening with it would empty the file before the
    // checks below. "w+b" gives O_RDWR | O_CREAT.
    if (!text.empty() && text.front() == 'w')
        flags = (both ? O_RDWR : O_WRONLY) | O_CREAT;
    else if (!text.empty() && text.front() == 'a')
        flags = (both ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    const int fd = StorageFs().Open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    // A character device, which no account but root can make (such as
    // /dev/full), is written as the file it stands for.
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
        error = EINVAL;
    else if (S_ISREG(st.st_mode) && (flags & O_CREAT) && st.st_nlink != 1)
        error = EMLINK;
    else if (!text.empty() && text.front() == 'w' && S_ISREG(st.st_mode) && StorageFs().Truncate(fd, 0) != 0)
        error = errno;
    // On success the stream owns fd, and fclose closes it.
    FILE* stream = error == 0 ? ::fdopen(fd, text.c_str()) : nullptr;
    if (!stream) {
        if (error == 0)
            error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}
