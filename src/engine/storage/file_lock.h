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
//    atomically, so no other archiver slips in between) and the QV
//    systems' locks. A network share passes these to its lock service.
//  - ClaimWholeFile (flock, exclusive, never waiting) for the claim of a
//    record's description and for the audio temporaries being decoded,
//    and TakeLockFile's flock for the index rebuild's lock and the SQLite
//    schema lock. All are held on descriptors open for reading only where
//    writing is refused (a description
//    written by another archiver's account may not be writable by this
//    one), and an exclusive fcntl lock needs a descriptor open for
//    writing. On a network share the kernel carries out flock as a
//    whole-file fcntl lock, so there both kinds behave the same (and an
//    exclusive one on a descriptor open for reading only is refused, EBADF,
//    which TakeLockFile's callers show); on a local
//    disk they do not see each other, which is why each kind of file takes
//    one of them only.
//
// A file system without locks answers ENOLCK, EOPNOTSUPP or EINVAL; the
// callers decide with file_system_without_locks (record_files.h), the one
// rule for that case.
//
// Lock files are opened with OpenLockFile (platform/lockfile/lock_file.h:
// without waiting, only regular files, group-writable, for reading only
// where writing is refused) and never replaced. Those that tell one
// archiver of another (the root's presence, the QV system's lock) take
// fcntl locks: a descriptor open for reading only takes shared locks and
// probes for holders (ProbeWholeFile) but never an exclusive lock. A lock
// file that cannot be opened at all says nothing about other archivers:
// only its absence (ENOENT) means that none made it. A lock file that
// stands for a piece of work only one archiver may do at a time (the index
// rebuild of a root, the check of a SQLite index's schema) is taken with
// TakeLockFile: an exclusive flock, which a descriptor open for reading
// takes too, so that another account's file is locked where it stands.
//
// Threads: any. Failures: returned as an errno value, never thrown.
#pragma once

#include <functional>
#include <string>

#include "platform/lockfile/lock_file.h"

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

// Waits between two tries of a lock another process holds: true once the
// wait is to end (the engine stops); ms is the pause asked for.
using LockWait = std::function<bool(int ms)>;

// Opens path with OpenLockFile (made when missing) and takes its exclusive
// flock, without waiting (wait empty) or in pauses of wait until it is had
// or wait ends it: the LockFile whose fd holds it, or fd -1 with error
// EAGAIN (why empty) while another open file holds it, ECANCELED when the
// wait was ended, otherwise the errno of the failure with why (the
// opening's, or the lock's: a file open for reading only on a file system
// that refuses such a lock is one). On a file system without locks the
// open file counts as held: its caller goes on alone. A file removed or
// replaced between its opening and its lock is opened again.
LockFile TakeLockFile(const std::string& path, const LockWait& wait);

// True while path still names the file open on fd.
bool StillNamed(int fd, const std::string& path);

// Whether another open file holds a lock of fd's file that an exclusive
// lock would meet (F_OFD_GETLK, which a descriptor open for reading may
// ask): 0 none, EAGAIN one, otherwise the errno of the failure.
int ProbeWholeFile(int fd);
