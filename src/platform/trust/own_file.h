// Opening a file for writing that is this process's own: the one way the
// service manager, Sorvald and the engine's run create or open a file they
// write for themselves (the log device applies the same rule through
// viz/viz_beneath.h), so that none of them writes through a name that
// another account placed in a folder it may write (a symbolic link or a
// hard link to a file of root's, a FIFO, a device).
//
// No link is followed below the folder the caller names (a descriptor, or
// an absolute path's own folder) and the checks are made on the
// descriptor: a file made fresh by this open (O_EXCL) is taken; an existing
// one only when it is a regular file, owned by the account the process runs
// as, with no other name (one link). O_TRUNC takes effect only after the
// checks. The folder named is the caller's to trust.
//
// HandOverFolder gives a folder and everything in it to an account, on
// descriptors, and leaves no way in for another: folders and files lose
// group and other write and the set-id bits, links, FIFOs, sockets and
// devices are removed (each said as soon as it is gone, so that a hand-over
// cut short still names what it removed), the folder ends 0700. What the
// service manager does when the account a service runs as has changed.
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
#include <functional>
#include <string>

#include "viz/viz_beneath.h"

// Opens path (beneath dirfd, AT_FDCWD for the current folder, without a
// link in any component; an absolute path beneath its own folder) with
// flags (O_CLOEXEC is added; O_CREAT makes the file with mode when it is
// not there): viz/viz_beneath.h's VIZ_OpenRegularBeneath. An existing file
// must be owner's (the process's own account unless the caller names
// another: the service manager's own log belongs to the service's owner).
// The descriptor, or -1 with errno set and, in why, the reason naming path.
inline int OpenOwnFile(int dirfd, const char* path, int flags, mode_t mode, std::string* why,
                       uid_t owner = ::geteuid())
{
    struct stat st;
    bool fresh = false;
    const int fd = VIZ_OpenRegularBeneath(dirfd, path, flags, mode, st, fresh, why);
    if (fd < 0)
        return -1;
    int error = EPERM;
    std::string reason;
    if (!fresh && st.st_uid != owner) {
        reason = " is owned by uid " + std::to_string(st.st_uid) + ", not by the account that writes it (uid " +
            std::to_string(owner) + ")";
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
    if (why)
        *why = std::string(path) + reason;
    errno = error;
    return -1;
}

namespace own_file_detail {

// What an entry that is neither a regular file nor a folder is.
inline const char* KindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a device";
}

// Gives the open entry fd to uid:gid with mode (fchown first: it clears the
// set-id bits of a file, which mode leaves off too).
inline bool Give(int fd, const struct stat& st, uid_t uid, gid_t gid, mode_t mode)
{
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0)
        return false;
    return (st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0;
}

// Group and other write and the set-id bits off.
inline mode_t Closed(mode_t mode) { return mode & 07777 & ~(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID); }

// What HandOverFolder calls with each entry it removed, its path and kind.
using Removed = std::function<void(const std::string&)>;

// Hands the entries of the open folder fd (already given, see
// HandOverFolder) to uid:gid; false with why at the first failure.
inline bool HandOverOpenFolder(int fd, const std::string& path, uid_t uid, gid_t gid, const Removed& removed,
                               std::string* why, int depth)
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
    const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT)
                ok = fail(at);
            else if (removed)
                removed(at + " (" + KindOf(st.st_mode) + ")");
            continue;
        }
        const int child = ::openat(fd, e->d_name,
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                       (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
        if (child < 0) {
            if (errno != ENOENT)
                ok = fail(at);
            continue;
        }
        if (::fstat(child, &st) != 0)
            ok = fail(at);
        else if (S_ISDIR(st.st_mode))
            ok = (Give(child, st, uid, gid, Closed(st.st_mode)) || fail(at)) &&
                HandOverOpenFolder(child, at, uid, gid, removed, why, depth + 1);
        else if (S_ISREG(st.st_mode) && st.st_nlink == 1 && !Give(child, st, uid, gid, Closed(st.st_mode)))
            ok = fail(at);
        ::close(child);
    }
    ::closedir(d);
    return ok;
}

} // namespace own_file_detail

// Gives the folder path and all in it to uid:gid, following no link. The
// folder is first made uid:gid's with mode 0 (nobody but root enters it
// while the hand-over runs, and one cut short shows at the next start by
// that mode), each folder below is given and loses group and other write
// and the set-id bits before its entries are looked at (an account that
// still holds a descriptor of it adds nothing meanwhile), each regular
// file of one name likewise; every entry that is neither a regular file
// nor a folder (a link, a FIFO, a socket, a device) is removed and, once it
// is gone, named to removed (when given); a regular file with other names
// is left as it is (changing it would change another file). Last the folder
// becomes 0700. False with why naming what could not be handed over.
inline bool HandOverFolder(const std::string& path, uid_t uid, gid_t gid, const own_file_detail::Removed& removed,
                           std::string* why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && own_file_detail::Give(fd, st, uid, gid, 0);
    if (!ok && why)
        *why = path + ": " + std::strerror(errno);
    ok = ok && own_file_detail::HandOverOpenFolder(fd, path, uid, gid, removed, why, 0);
    if (ok && ::fchmod(fd, 0700) != 0) {
        ok = false;
        if (why)
            *why = path + ": " + std::strerror(errno);
    }
    if (fd >= 0)
        ::close(fd);
    return ok;
}
