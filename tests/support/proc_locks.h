// What the kernel's lock table (/proc/locks) shows about one file, so that
// a test can wait until another process or thread is blocked on a lock of
// it instead of sleeping and hoping that it got there.
//
// Each line of /proc/locks is "N: [-> ]KIND MODE TYPE PID MAJ:MIN:INODE
// START END"; a line with "->" is a request that waits for the lock
// listed above it. Files are told apart by inode. Read-only;
// a file that cannot be stat'ed has no locks.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

// How many lock requests on the file at path wait (blocked = true) or are
// held (blocked = false).
inline int proc_lock_count(const std::string& path, bool blocked)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // The inode alone: on a stacked file system (overlayfs) the lock sits
    // on the inode below, whose device stat does not show.
    const std::string id = ":" + std::to_string(static_cast<unsigned long>(st.st_ino));
    std::ifstream table("/proc/locks");
    int count = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        std::string word;
        bool waits = false, same = false;
        while (words >> word) {
            waits = waits || word == "->";
            same = same || (word.size() > id.size() && word.compare(word.size() - id.size(), id.size(), id) == 0 && word.find(':') < word.size() - id.size());
        }
        if (same && waits == blocked)
            ++count;
    }
    return count;
}
