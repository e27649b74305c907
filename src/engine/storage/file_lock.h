// Whole-file locks of the storage tree: the one place that takes them.
// Every lock here belongs to the open file (its open file description), not
// to the process: two threads of one process that open a file each exclude
// each other as two processes do, a descriptor's lock follows the file
// through a rename, and closing the descriptor lets go.
//
// Which lock each use takes, and why:
//  - LockWholeFile (fcntl F_OFD_SETLK / F_OFD_SETLKW, shared or exclusive)
//    for every lock that says "another archiver is on this root": the
//    counter files (exclusive, waiting, from reading a counter to writing
//    it), the root's presence ("<root>Download.lock": shared for the run,
//    exclusive for a cleanup; the change between the two happens in place,
//    atomically, so no other archiver slips in between) and the index
//    rebuild's lock. A network share passes these to its lock service.
//  - ClaimWholeFile (flock, exclusive, never waiting) for the claim of a
//    record's description and for the audio temporaries being decoded.
//    Both are held on descriptors open for reading only (a description
//    written by another archiver's account may not be writable by this
//    one), and an exclusive fcntl lock needs a descriptor open for
//    writing. On a network share the kernel carries out flock as a
//    whole-file fcntl lock, so there both kinds behave the same; on a local
//    disk they do not see each other, which is why each kind of file takes
//    one of them only.
//
// A file system without locks answers ENOLCK, EOPNOTSUPP or EINVAL; the
// callers decide with file_system_without_locks (record_files.h), the one
// rule for that case.
//
// Lock files that tell one archiver of another (the root's presence, the
// QV system's lock) are opened with OpenLockFile: made group-writable, so
// that archivers of two accounts of one group lock the same file, and
// opened for reading only where writing is refused (a file another account
// made): such a descriptor takes shared locks and probes for holders
// (ProbeWholeFile) but never takes an exclusive lock. A lock file that
// cannot be opened at all says nothing about other archivers: only its
// absence (ENOENT) means that none made it. A lock file that stands for a
// piece of work only one archiver may do at a time (the index rebuild of a
// root, the check of a SQLite index's schema) is taken with TakeLockFile.
//
// Threads: any. Failures: returned as an errno value, never thrown.
#pragma once

#include <string>

enum class LockMode { shared,
                      exclusive };

// Takes, changes or (wait) waits for an fcntl lock of the whole open file:
// 0 when held, EAGAIN while another open file holds a conflicting lock (not
// waiting), otherwise the errno of the failure. EINTR is retried.
int LockWholeFile(int fd, LockMode mode, bool wait);

// Lets go of the fcntl lock LockWholeFile took, keeping the file open.
void UnlockWholeFile(int fd);

// Takes the exclusive flock of the open file without waiting: 0 when held,
// EAGAIN while another open file holds it, otherwise the errno of the
// failure. EINTR is retried.
int ClaimWholeFile(int fd);

// A lock file opened by OpenLockFile: fd -1 with error (the errno) when it
// could not be opened; read_only when writing it was refused.
struct LockFile {
    int fd = -1;
    int error = 0;
    bool read_only = false;
};

// Opens path for locking, made when missing and make is set (mode 0664;
// a file of this account that lacks the group's write access gets it).
// Never follows a link at the name (ELOOP).
LockFile OpenLockFile(const std::string& path, bool make);

// Opens path with OpenLockFile (made when missing) and takes its exclusive
// lock, waiting for it or not: the LockFile whose fd holds it, or fd -1 with
// error EAGAIN while another open file holds it, otherwise the errno of the
// failure (the opening's, or the lock's). On a file system without locks
// the open file counts as held: its caller goes on alone. A file that opens
// for reading only (another account made it without the group's write
// access) takes no exclusive lock: once nobody holds it (probed, or waited
// for with a shared lock) it is removed, while its name still leads to it,
// and made anew by this account; a folder that refuses that is the failure.
// A file removed or replaced between its opening and its lock is opened
// again.
LockFile TakeLockFile(const std::string& path, bool wait);

// Whether another open file holds a lock of fd's file that an exclusive
// lock would meet (F_OFD_GETLK, which a descriptor open for reading may
// ask): 0 none, EAGAIN one, otherwise the errno of the failure.
int ProbeWholeFile(int fd);
