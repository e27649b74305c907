// RebuildLock: the mark of a rebuild of the index running on one storage
// root, seen by every archiver on that root (on one machine or on a share):
// the file "<root>.rebuild", held with an exclusive flock for as long as
// the rebuild runs, and removed at its end.
//
//  - Take: opens the file (made when missing) and locks it without waiting
//    (TakeLockFile: a lock file of another account is locked where it
//    stands, never replaced): 0 when taken, EAGAIN while another process
//    holds it (a rebuild of that root is running elsewhere), otherwise the
//    errno of a failure to open or lock it, which says nothing about other
//    archivers, with its reason (why()). A file this account can only read
//    is taken only where its folder lets this account remove it at the
//    end (EACCES otherwise): a mark left for ever would have every
//    archiver take the rebuild up again.
//  - Finish: the rebuild ended: the file is removed under the lock while
//    its name still leads to the file held (never another archiver's),
//    then the lock goes. A run stopped or killed half-way leaves the file,
//    and its lock goes with the process.
//  - LeftByKilled: the file is there and nobody holds it: a rebuild of the
//    root ended by a kill (or a stop); whoever sees it goes on with it. A
//    file that cannot be opened (no regular file, no right to read it) is
//    no such mark; its reason is returned for the status.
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
    // Why the last Take failed (other than EAGAIN).
    const std::string& why() const { return why_; }
    void Finish();
    // Lets go of the lock and keeps the file (a rebuild that did not end).
    void Release();
    bool held() const { return fd_ >= 0; }

    struct Left {
        bool left = false;
        // Why the file could not be looked at; empty when it could.
        std::string problem;
    };
    static Left LeftByKilled(const std::string& root);
    static std::string FileOf(const std::string& root) { return root + ".rebuild"; }

private:
    std::string root_;
    std::string why_;
    int fd_ = -1;
};
