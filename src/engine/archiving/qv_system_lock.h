// QvSystemLock: a claim on a QV system (SystemClaim) held as the lock of a
// file: an fcntl lock of the open file, the lock the root's presence uses,
// honoured by every process on the machine or the share (two entries of one
// process exclude each other too), and let go by the kernel when its holder
// dies. The holder writes who it is and the storage root it archives into
// the file ("process <pid> on <host>", a newline, the root) for the one that
// waits.
//
//  - ForRoot: "<root>Download/.confirm-<system>.lock", beside the system's
//    confirmation note: one archiver per QV system and storage root.
//  - ForIndex: "<index file>-qv-<system>.lock", beside a SQLite index file
//    that archivers with different storage roots share: one archiver per
//    QV system and index.
//  - Take: takes the lock when it is free (true) or already held; false
//    while another archiver holds it, which Holder() and HolderRoot() then
//    name. A file system without locks (file_system_without_locks) or a
//    lock file that is missing and cannot be made counts as free: the
//    behaviour of one archiver. A lock file that cannot be opened, locked,
//    or (made by another account) written is not known to be free: false,
//    Failure() says why. The lock file's folder is made when missing.
//  - Release (and the destructor): gives it up, so a waiting archiver
//    takes it at its next try.
//
// Threads: one object per archiving thread, used by that thread only.
// Nothing here throws.
#pragma once

#include <memory>
#include <string>

#include "engine/archiving/system_claim.h"

class QvSystemLock : public SystemClaim {
public:
    // root: the archive root this archiver stores into, ending in '/'.
    static std::unique_ptr<QvSystemLock> ForRoot(const std::string& root, const t_ip_address& system);
    static std::unique_ptr<QvSystemLock> ForIndex(const std::string& index_file, const std::string& root,
                                                  const t_ip_address& system);
    ~QvSystemLock() override;
    QvSystemLock(const QvSystemLock&) = delete;
    QvSystemLock& operator=(const QvSystemLock&) = delete;

    bool Take() override;
    void Release();
    std::string Where() const override { return path_; }
    const std::string& Path() const { return path_; }

private:
    QvSystemLock(std::string folder, std::string path, std::string root);
    // Take's answer when the lock cannot be decided: false, the failure
    // kept, the file given up (opened again at the next Take).
    bool Undecided(const char* what, const std::string& why);

    std::string folder_;
    std::string path_;
    std::string root_;
    int fd_ = -1;
    bool read_only_ = false;
    bool held_ = false;
};
