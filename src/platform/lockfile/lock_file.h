// Opening a lock file: the one way every lock file of the project is opened
// (the settings lock beside a settings file, the storage root's presence
// lock, the QV systems' confirmation locks, the index rebuild's lock and the
// SQLite index's schema lock), so that whatever another account of the
// group left at the name is met by one rule.
//
// The name is opened without waiting (O_NONBLOCK: a FIFO there has no
// writer to wait for), never through a link at the name (O_NOFOLLOW) and
// closed on exec; for reading and writing where this account may, for
// reading only otherwise (a file another account made without the group's
// write access). A missing file is made (when asked) with O_EXCL and the
// mode given, the group's write access restored after the process's mask,
// so that archivers of two accounts of one group lock the same file; an
// existing file of this account without the group's write access gets it.
// What was opened is checked on the descriptor: only a regular file is a
// lock file; anything else (a FIFO, a socket, a device, a folder, a link)
// is refused with its reason, and nothing that stands there is replaced or
// removed. A file open for reading only is locked where it stands: flock
// takes an exclusive lock on such a descriptor on a local file system,
// while a file system that carries flock out as a record lock (a network
// share) refuses it, which the caller shows as its failure.
//
// The folder may be given as a descriptor (the name then is looked up
// beneath it, openat) or be part of the path. Reads no global state; any
// thread. Failures are returned, never thrown.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

// The mode a lock file is made with: the group's, so that the archivers of
// one group lock one file.
inline constexpr mode_t kLockFileMode = 0664;

// A lock file as OpenLockFile left it: fd -1 with error (an errno value)
// and why (the reason in words, without the file's name) when it was
// refused; read_only when writing it was refused.
struct LockFile {
    int fd = -1;
    int error = 0;
    bool read_only = false;
    std::string why;
};

// Opens name beneath the folder descriptor folder (AT_FDCWD: the current
// folder), made with mode when missing and make is set. Refusals: the
// open's errno (ENOENT: missing and not made; EACCES: neither readable nor
// writable), ELOOP for a symbolic link at the name, EISDIR for a folder,
// ENXIO for a FIFO, a socket or a device.
LockFile OpenLockFile(int folder, const char* name, bool make, mode_t mode = kLockFileMode);
// The same for a path.
LockFile OpenLockFile(const std::string& path, bool make, mode_t mode = kLockFileMode);
