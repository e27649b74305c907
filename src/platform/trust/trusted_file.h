// Whether a program or library that root is about to run or load is root's
// alone: the file and every folder above it owned by root and writable by
// nobody else (a folder with the sticky bit, such as /tmp, may be writable:
// others cannot rename root's files in it). A file that another account may
// change, or replace by a rename in its folder, would run that account's
// code as root.
//
// Only a process whose effective user is root checks; for any other account
// the answer is always "trusted" (what it runs is its own business).
// Header only, so that programs linking nothing else (quillet-cli) use it.
// Any thread; no state.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

// Empty when trusted; else why not, naming the file or folder.
inline std::string UntrustedForRootReason(const std::string& path)
{
    if (::geteuid() != 0)
        return {};
    // A file that is not there is not run: its open or exec says so.
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real))
        return {};
    std::string at = real;
    for (;;) {
        struct stat st;
        if (::stat(at.c_str(), &st) != 0)
            return at + ": " + std::strerror(errno);
        const bool folder = S_ISDIR(st.st_mode);
        if (st.st_uid != 0)
            return at + " is not owned by root (uid " + std::to_string(st.st_uid) + ")";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(folder && (st.st_mode & S_ISVTX)))
            return at + " may be written by its group or others";
        if (at == "/")
            return {};
        const size_t slash = at.rfind('/');
        at.resize(slash == 0 ? 1 : slash);
    }
}
