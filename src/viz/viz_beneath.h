// Opening a name beneath a folder without following a link: the one way the
// storage, the log device and the service manager reach a file below a
// folder that another account may write (a storage root, the work folder,
// the index folder), so that a symbolic link planted at the name or at any
// folder on the way, or a ".." that leads above the folder, sends nothing
// elsewhere. The folder itself is the caller's: a descriptor opened by the
// path its administrator chose (which may be a link) or AT_FDCWD for the
// current folder.
//
// VIZ_OpenBeneath asks the kernel (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS) and, where the kernel or a sandbox refuses openat2,
// walks the components itself, each opened O_NOFOLLOW | O_DIRECTORY
// beneath the last (VIZ_OpenBeneathByWalk, which refuses ".." anywhere). VIZ_OpenParentBeneath
// gives the folder of the last component, for the calls that take a
// folder and a name (mkdirat, unlinkat, renameat2, linkat).
// VIZ_OpenRegularBeneath opens a file that must be a regular file of one
// name: the log device's and, with the owner's check on top
// (platform/trust/own_file.h), every file the service writes for itself.
//
// Failures: -1 with errno: ELOOP for a link on the way, EXDEV for a way out
// of the folder (an absolute path, ".." above it), ENOTDIR, ENOENT, EACCES
// and the rest as the open gives them. Header only, so that the service
// manager, which links nothing else, uses it too. Any thread; no state;
// nothing throws.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

inline constexpr unsigned long long kVizResolveBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

// The walk: relative split at '/', each folder opened O_PATH | O_NOFOLLOW |
// O_DIRECTORY beneath the one before; the last component is opened with
// flags | O_NOFOLLOW. A path of nothing but "." and empty components opens
// folder itself.
inline int VIZ_OpenBeneathByWalk(int folder, const char* relative, int flags, mode_t mode = 0)
{
    const std::string path = relative ? relative : "";
    if (!path.empty() && path.front() == '/') {
        errno = EXDEV;
        return -1;
    }
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = slash + 1;
    }
    // A link at a folder on the way fails O_DIRECTORY with ENOTDIR: told
    // as the link it is.
    auto link_error = [](int at, const std::string& part, int error) {
        struct stat st;
        if (error == ENOTDIR && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return ELOOP;
        return error;
    };
    int at = folder;
    auto leave = [&](int fd, int error) {
        if (at != folder)
            ::close(at);
        errno = error;
        return fd;
    };
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return leave(-1, link_error(at, parts[i], errno));
        if (at != folder)
            ::close(at);
        at = next;
    }
    const std::string last = parts.empty() ? std::string(".") : parts.back();
    const int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return leave(-1, (flags & O_DIRECTORY) ? link_error(at, last, errno) : errno);
    struct stat st;
    if ((flags & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        // O_PATH | O_NOFOLLOW opens the link itself.
        ::close(fd);
        return leave(-1, ELOOP);
    }
    return leave(fd, 0);
}

inline int VIZ_OpenBeneath(int folder, const char* relative, int flags, mode_t mode = 0)
{
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // openat2 refuses a mode without a file to make.
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = kVizResolveBeneath;
    const char* path = relative && *relative ? relative : ".";
    const int fd = static_cast<int>(::syscall(SYS_openat2, folder, path, &how, sizeof how));
    // A kernel without openat2 answers ENOSYS; a sandbox's filter may answer
    // EPERM for a call it does not know. The walk is as strict, and gives a
    // real EPERM again.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return fd;
    return VIZ_OpenBeneathByWalk(folder, relative, flags, mode);
}

// The folder that holds relative's last component, beneath folder (an
// O_PATH descriptor), and that component in name. EINVAL for a path whose
// last component is empty, "." or "..": it names no entry of a folder.
inline int VIZ_OpenParentBeneath(int folder, const char* relative, std::string& name)
{
    std::string path = relative ? relative : "";
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (slash == 0) { // an absolute path
        errno = EXDEV;
        return -1;
    }
    return VIZ_OpenBeneath(folder, parent.c_str(), O_PATH | O_DIRECTORY);
}

// Opens path as a regular file of one name for writing or reading: beneath
// folder when path is relative (no link in any component); when it is
// absolute, its folder is opened as given (the folder its administrator
// chose) and the last component beneath it. With O_CREAT a free name is
// made fresh (O_EXCL); otherwise, or when the name is taken, the entry
// there is opened without following it and without waiting for a FIFO's
// writer, and taken only when it is a regular file with no other name.
// O_TRUNC is left to the caller, to apply after its own checks; the
// descriptor is O_NONBLOCK. st is the file's status and fresh tells whether
// this open made it. -1 with errno and, in why, the reason naming path.
inline int VIZ_OpenRegularBeneath(int folder, const char* path, int flags, mode_t mode, struct stat& st, bool& fresh,
                                  std::string* why)
{
    const std::string text = path ? path : "";
    auto fail = [&](int error, const std::string& reason) {
        if (why)
            *why = text + reason;
        errno = error;
        return -1;
    };
    int at = folder;
    std::string below = text;
    if (!text.empty() && text.front() == '/') {
        const size_t slash = text.rfind('/');
        const std::string above = slash == 0 ? "/" : text.substr(0, slash);
        at = ::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (at < 0)
            return fail(errno, std::string(": ") + std::strerror(errno));
        below = text.substr(slash + 1);
    }
    const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOCTTY | O_NONBLOCK;
    // Which link refused the name (told, not trusted: the open refused it).
    auto link_reason = [&]() -> std::string {
        struct stat seen;
        if (::fstatat(at, below.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(seen.st_mode))
            return " is a symbolic link";
        return " lies behind a symbolic link";
    };
    int fd = -1;
    int error = 0;
    std::string reason;
    // A name removed between the two opens is made again; a name that keeps
    // coming and going is given up.
    for (int tries = 0; tries < 8 && fd < 0 && reason.empty(); ++tries) {
        fresh = false;
        if (flags & O_CREAT) {
            fd = VIZ_OpenBeneath(at, below.c_str(), base | O_CREAT | O_EXCL, mode);
            fresh = fd >= 0;
            if (fd >= 0 || errno != EEXIST || (flags & O_EXCL)) {
                error = errno;
                if (fd < 0)
                    reason = errno == ELOOP ? link_reason() : std::string(": ") + std::strerror(errno);
                break;
            }
        }
        fd = VIZ_OpenBeneath(at, below.c_str(), base);
        if (fd >= 0)
            break;
        error = errno;
        if (error == ENOENT && (flags & O_CREAT))
            continue;
        if (error == ELOOP)
            reason = link_reason();
        else if (error == ENXIO) // a FIFO without a reader, a socket
            reason = " is not a regular file";
        else
            reason = std::string(": ") + std::strerror(error);
    }
    if (at != folder)
        ::close(at);
    if (fd < 0)
        return fail(error ? error : ENOENT, reason.empty() ? ": it keeps being removed" : reason);
    if (::fstat(fd, &st) != 0) {
        error = errno;
        reason = std::string(": ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
        reason = " is not a regular file";
    } else if (st.st_nlink != 1) {
        error = EMLINK;
        reason = " has other names (hard links)";
    }
    if (reason.empty())
        return fd;
    ::close(fd);
    return fail(error, reason);
}
