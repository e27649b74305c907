// Whether a program or library that root is about to run or load is root's
// alone: the file and every folder on the way to it owned by root and
// writable by nobody else (a folder with the sticky bit, such as /tmp, may
// be writable: others cannot rename root's files in it). The path is walked
// as written, one name at a time without following links (lstat): a
// symbolic link on the way counts only when root owns it (in a folder
// checked the same way), and its target is walked in turn. A file that
// another account may change, or replace by a rename or by re-pointing a
// link, would run that account's code as root.
//
// OpenTrustedForRoot opens the file and checks that the descriptor is the
// very file the walk reached: load it with LoadDescriptor (through
// /proc/self/fd/N), run it with fexecve, so that nothing changed after the
// check is what runs.
//
// Only a process whose effective user is root checks; for any other account
// the answer is always "trusted" (what it runs is its own business).
// Header only, so that programs linking nothing else (quillet-cli) use it.
// Any thread; no state.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace trusted_file_detail {

// The names of path in order, empty ones left out.
inline std::deque<std::string> Names(const std::string& path)
{
    std::deque<std::string> names;
    size_t from = 0;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > from)
            names.push_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    return names;
}

// Why the entry at (already lstat'ed as st) is not root's alone; empty when
// it is.
inline std::string NotRootsAlone(const std::string& at, const struct stat& st)
{
    if (st.st_uid != 0)
        return at + " is not owned by root (uid " + std::to_string(st.st_uid) + ")";
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
        return at + " may be written by its group or others";
    return {};
}

// Walks path (see above). Empty when trusted, with *found set when the file
// is there (and reached filled); else why not.
inline std::string Walk(const std::string& path, bool* found, struct stat* reached)
{
    *found = false;
    std::string whole = path;
    if (whole.empty() || whole[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return std::string("the current folder: ") + std::strerror(errno);
        whole = std::string(cwd) + "/" + whole;
    }
    struct stat st;
    if (::lstat("/", &st) != 0)
        return std::string("/: ") + std::strerror(errno);
    if (std::string why = NotRootsAlone("/", st); !why.empty())
        return why;
    std::deque<std::string> rest = Names(whole);
    std::string done; // the folders walked so far, links resolved ("": /)
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            done.resize(done.empty() ? 0 : done.rfind('/'));
            continue;
        }
        const std::string at = done + "/" + name;
        if (::lstat(at.c_str(), &st) != 0) {
            // A file that is not there is not run: its open or exec says so.
            if (errno == ENOENT || errno == ENOTDIR)
                return {};
            return at + ": " + std::strerror(errno);
        }
        if (std::string why = NotRootsAlone(at, st); !why.empty())
            return why;
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40)
                return at + ": " + std::strerror(ELOOP);
            char target[PATH_MAX];
            const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
            if (n < 0)
                return at + ": " + std::strerror(errno);
            target[n] = '\0';
            std::deque<std::string> names = Names(target);
            rest.insert(rest.begin(), names.begin(), names.end());
            if (target[0] == '/')
                done.clear();
            continue;
        }
        done = at;
    }
    *found = true;
    *reached = st;
    return {};
}

} // namespace trusted_file_detail

// Empty when trusted; else why not, naming the file, folder or link.
inline std::string UntrustedForRootReason(const std::string& path)
{
    if (::geteuid() != 0)
        return {};
    bool found = false;
    struct stat st;
    return trusted_file_detail::Walk(path, &found, &st);
}

// Opens path (O_PATH | O_CLOEXEC: enough to exec it or to load it through
// DescriptorPath; at or above 10, clear of the standard streams and the
// descriptors a child is given) when it is trusted: the descriptor, or
// -1 with why: the open's failure (its errno), or the reason it is not
// trusted (errno EPERM).
inline int OpenTrustedForRoot(const std::string& path, std::string* why)
{
    const int opened_at = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    const int fd = opened_at < 0 ? -1 : ::fcntl(opened_at, F_DUPFD_CLOEXEC, 10);
    if (opened_at >= 0)
        ::close(opened_at);
    if (fd < 0) {
        const int error = errno;
        *why = path + ": " + std::strerror(error);
        errno = error;
        return -1;
    }
    if (::geteuid() != 0)
        return fd;
    bool found = false;
    struct stat walked, opened;
    // fstat of the descriptor: the file itself, even where the name was a
    // link.
    *why = trusted_file_detail::Walk(path, &found, &walked);
    if (why->empty() && (!found || ::fstat(fd, &opened) != 0 || opened.st_dev != walked.st_dev || opened.st_ino != walked.st_ino))
        *why = path + " changed while it was checked";
    if (why->empty())
        return fd;
    ::close(fd);
    errno = EPERM;
    return -1;
}

// The name under which a descriptor of this process is opened again (the
// program to spawn).
inline std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// dlopen of the library open on fd, with dlopen's flags. The loader takes
// a name it loaded before for the same library: a library loaded earlier
// through another descriptor of the same number keeps that name, so a
// descriptor of another number is used then.
inline void* LoadDescriptor(int fd, int flags)
{
    std::vector<int> copies;
    void* library = nullptr;
    for (int at = fd, tries = 0; at >= 0 && tries < 16; ++tries) {
        const std::string name = DescriptorPath(at);
        if (void* earlier = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            ::dlclose(earlier);
            at = ::fcntl(fd, F_DUPFD_CLOEXEC, at + 1);
            copies.push_back(at);
            continue;
        }
        library = ::dlopen(name.c_str(), flags);
        break;
    }
    for (int copy : copies)
        if (copy >= 0)
            ::close(copy);
    return library;
}
