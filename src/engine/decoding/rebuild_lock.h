// RebuildLock: the mark of a rebuild of the index running on one storage
// root, seen by every archiver on that root (on one machine or on a share):
// the file "<root>.rebuild", held with an exclusive lock of the open file
// (fcntl OFD locks, which every process honours) for as long as the rebuild
// runs, and removed at its end.
//
//  - Take: makes the file and locks it without waiting (TakeLockFile, the
//    rule of every lock file: group-writable, and another account's file
//    that nobody holds is made anew): 0 when taken, EAGAIN while another
//    process holds it (a rebuild of that root is running elsewhere),
//    otherwise the errno of a failure to open or lock it, which says
//    nothing about other archivers.
//  - Finish: the rebuild ended: the file is removed under the lock, then
//    the lock goes. A run stopped or killed half-way leaves the file, and
//    its lock goes with the process.
//  - LeftByKilled: the file is there and nobody holds it: a rebuild of the
//    root ended by a kill (or a stop); whoever sees it goes on with it.
//
// A file system without locks (ENOLCK, EOPNOTSUPP, EINVAL) counts as no
// other rebuilder, as RootPresence counts it alone. Not thread-safe: one
// owner (the encoding thread); nothing here throws.
#pragma once

#include <string>

class RebuildLock {
public:
    explicit RebuildLock(std::string root);
    ~RebuildLock();
    RebuildLock(const RebuildLock&) = delete;
    RebuildLock& operator=(const RebuildLock&) = delete;

    int Take();
    void Finish();
    // Lets go of the lock and keeps the file (a rebuild that did not end).
    void Release();
    bool held() const { return fd_ >= 0; }

    static bool LeftByKilled(const std::string& root);
    static std::string FileOf(const std::string& root) { return root + ".rebuild"; }

private:
    std::string root_;
    int fd_ = -1;
};
