// QvSystemLock: one archiver per QV system and archive root. Two archivers
// that download from the same QV system into the same root (a console run
// beside the service, or one system configured twice) would each store a
// share of its records, some twice, since the system serves every
// unconfirmed record to whoever asks. The archiving thread of an entry
// therefore holds "<root>Download/.confirm-<address>.lock" (beside the
// system's confirmation note) while it downloads, with the lock the root's
// presence uses (an fcntl lock of the open file, honoured by every process
// on the machine or the share; two entries of one process exclude each
// other too). The holder writes who it is into the file ("process <pid> on
// <host>") for the one that waits.
//
//  - Take: takes the lock when it is free (true) or already held; false
//    while another archiver holds it, which Holder() then names. A file
//    system without locks (file_system_without_locks) or a lock file that
//    cannot be made counts as free: the behaviour of one archiver. The
//    Download folder is made when missing.
//  - Release (and the destructor): gives it up, so a waiting archiver
//    takes it at its next try.
//
// Threads: one object per archiving thread, used by that thread only.
// Nothing here throws.
#pragma once

#include <string>

#include "viz/viz_ip_endpoint.h"

class QvSystemLock {
public:
    // root: the archive root, ending in '/'.
    QvSystemLock(const std::string& root, const t_ip_address& system);
    ~QvSystemLock();
    QvSystemLock(const QvSystemLock&) = delete;
    QvSystemLock& operator=(const QvSystemLock&) = delete;

    bool Take();
    void Release();
    // Who holds the lock, as it wrote itself in the file, after a failed
    // Take; "another archiver" when it wrote nothing readable.
    const std::string& Holder() const { return holder_; }
    const std::string& Path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
    bool held_ = false;
    std::string holder_;
};
