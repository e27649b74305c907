// Opening a file for writing that is this process's own: the one way the
// service manager, Sorvald, the engine's run and the log device create or
// open a file they write, so that none of them writes through a name that
// another account placed in a folder it may write (a symbolic link or a
// hard link to a file of root's, a FIFO, a device).
//
// The last component is never followed (O_NOFOLLOW) and the checks are made
// on the descriptor: a file made fresh by this open (O_EXCL) is taken; an
// existing one only when it is a regular file, owned by the account the
// process runs as, with no other name (one link). O_TRUNC takes effect only
// after the checks. Folders above the last component are the caller's to
// trust.
//
// HandOverFolder gives a folder and everything in it (regular files and
// folders, never following a link; a file with other names is left) to an
// account, on descriptors: what the service manager does when the account
// a service runs as has changed.
//
// Header only, so that programs linking nothing else (the service manager)
// use it. Any thread; no state; nothing throws.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Opens path (relative to dirfd, AT_FDCWD for the current folder) with
// flags (O_NOFOLLOW and O_CLOEXEC are added; O_CREAT makes the file with
// mode when it is not there). An existing file must be owner's (the
// process's own account unless the caller names another: the service
// manager's own log belongs to the service's owner). The descriptor, or -1
// with errno set and, in why, the reason naming path.
inline int OpenOwnFile(int dirfd, const char* path, int flags, mode_t mode, std::string* why,
                       uid_t owner = ::geteuid())
{
    const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    auto fail = [&](int error, const std::string& reason) {
        if (why)
            *why = std::string(path) + reason;
        errno = error;
        return -1;
    };
    // A name removed between the two opens is made again; a name that keeps
    // coming and going is given up.
    for (int tries = 0; tries < 8; ++tries) {
        if (flags & O_CREAT) {
            const int fd = ::openat(dirfd, path, base | O_CREAT | O_EXCL, mode);
            if (fd >= 0)
                return fd;
            if (errno != EEXIST || (flags & O_EXCL))
                return fail(errno, std::string(": ") + std::strerror(errno));
        }
        const int fd = ::openat(dirfd, path, base | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT && (flags & O_CREAT))
                continue;
            if (errno == ELOOP)
                return fail(ELOOP, " is a symbolic link");
            if (errno == ENXIO) // a FIFO without a reader, a socket
                return fail(ENXIO, " is not a regular file");
            return fail(errno, std::string(": ") + std::strerror(errno));
        }
        struct stat st;
        std::string reason;
        int error = EPERM;
        if (::fstat(fd, &st) != 0) {
            error = errno;
            reason = std::string(": ") + std::strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            error = EINVAL;
            reason = " is not a regular file";
        } else if (st.st_uid != owner) {
            reason = " is owned by uid " + std::to_string(st.st_uid) + ", not by the account that writes it (uid " +
                std::to_string(owner) + ")";
        } else if (st.st_nlink != 1) {
            reason = " has other names (hard links)";
        } else if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
            error = errno;
            reason = std::string(": ") + std::strerror(errno);
        } else if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            error = errno;
            reason = std::string(": ") + std::strerror(errno);
        }
        if (reason.empty())
            return fd;
        ::close(fd);
        return fail(error, reason);
    }
    return fail(ENOENT, ": it keeps being removed");
}

namespace own_file_detail {

// Hands the entries of the open folder fd to uid:gid, then the folder
// itself; false with why at the first failure.
inline bool HandOverOpenFolder(int fd, const std::string& path, uid_t uid, gid_t gid, std::string* why, int depth)
{
    auto fail = [&](const std::string& at) {
        if (why)
            *why = at + ": " + std::strerror(errno);
        return false;
    };
    if (depth > 64) {
        errno = ELOOP;
        return fail(path);
    }
    const int listed = ::dup(fd);
    if (listed < 0)
        return fail(path);
    DIR* d = ::fdopendir(listed);
    if (!d) {
        ::close(listed);
        return fail(path);
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0)
                ok = fail(path);
            break;
        }
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        const std::string at = path + "/" + e->d_name;
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                ok = fail(at);
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            continue;
        const int child = ::openat(fd, e->d_name,
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                       (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
        if (child < 0) {
            if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR)
                ok = fail(at);
            continue;
        }
        if (::fstat(child, &st) != 0)
            ok = fail(at);
        else if (S_ISDIR(st.st_mode))
            ok = HandOverOpenFolder(child, at, uid, gid, why, depth + 1);
        else if (S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid != uid || st.st_gid != gid) &&
                 ::fchown(child, uid, gid) != 0)
            ok = fail(at);
        ::close(child);
    }
    ::closedir(d);
    struct stat st;
    if (ok && ::fstat(fd, &st) == 0 && (st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0)
        ok = fail(path);
    return ok;
}

} // namespace own_file_detail

// Gives the folder path and all in it to uid:gid (see above); false with
// why naming what could not be handed over.
inline bool HandOverFolder(const std::string& path, uid_t uid, gid_t gid, std::string* why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = own_file_detail::HandOverOpenFolder(fd, path, uid, gid, why, 0);
    ::close(fd);
    return ok;
}
