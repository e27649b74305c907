// StorageEnv: the file system as the storage room calls it. Every call of
// the record road that makes, writes, flushes, renames, links, removes or
// locks a file (open, write, pwrite, ftruncate, fdatasync, fsync, rename,
// renameat2, link, linkat, unlink, mkdir, fcntl and flock locks) goes
// through the current StorageEnv, so that a test can fail one call, or run
// another thread's step between two calls, exactly where it wants.
// Reads, directory listings and fstat go to the system directly: none of
// them changes what is stored; so do the opens of lock files, which
// OpenStorageLockFile hands to the one lock-file opener (platform/lockfile)
// in their folder reached as below, and whose locks come here.
//
// Every path is reached beneath a folder without following a link in any
// component (viz_beneath.h): a relative path beneath the current folder
// (the work folder), an absolute one beneath the longest of the storage
// roots (SetStorageRoots) it lies in, any other beneath "/", so that no
// link at all is followed on its way. A root is opened by the path its
// administrator configured and may itself be a link; nothing below it is
// followed. The calls that take a folder and a name (mkdirat, unlinkat,
// renameat2, linkat) are made on the folder so reached. A link planted at a
// name or at a folder on the way fails the call with ELOOP, a ".." that
// leads above the root with EXDEV. A file (not a folder) is opened
// O_NONBLOCK, so that a FIFO planted at its name never blocks. LinkAt takes its source as given (the
// caller's own descriptor, or its entry in /proc) and reaches only its
// target so, when the target's folder is AT_FDCWD.
//
// The class itself is the default: each method is its POSIX call and
// returns what that call returns (-1 with errno set on failure); none
// retries EINTR or throws. A test or a benchmark derives from it,
// overrides the calls it changes and calls the base for the others
// (StorageEnv::FlushData(fd) for a flush it lets through).
//
// Threads: the methods are called from every thread of the road at once;
// an override must be thread-safe. SetStorageEnv is for a test's or a
// benchmark's set-up and tear-down, while no storage call runs; the env
// set must stay alive until it is replaced. The engine never calls it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/lockfile/lock_file.h"

class StorageEnv {
public:
    virtual ~StorageEnv() = default;

    virtual int Open(const char* path, int flags, mode_t mode = 0);
    virtual ssize_t Write(int fd, const void* bytes, size_t length);
    virtual ssize_t Pwrite(int fd, const void* bytes, size_t length, off_t offset);
    virtual int Truncate(int fd, off_t length);
    // fdatasync.
    virtual int FlushData(int fd);
    // fsync (of a file or a folder).
    virtual int FlushFile(int fd);
    // rename: replaces an existing target.
    virtual int Rename(const char* from, const char* to);
    // renameat2 with RENAME_NOREPLACE (EINVAL or ENOSYS where the file
    // system or the kernel has no such rename; rename_noreplace falls back).
    virtual int RenameNoReplace(const char* from, const char* to);
    virtual int Link(const char* from, const char* to);
    virtual int LinkAt(int from_folder, const char* from, int to_folder, const char* to, int flags);
    virtual int Unlink(const char* path);
    virtual int MakeFolder(const char* path, mode_t mode);
    // fcntl with a record lock command (F_OFD_SETLK, F_OFD_SETLKW,
    // F_OFD_GETLK).
    virtual int Lock(int fd, int command, struct flock* lock);
    // flock.
    virtual int Flock(int fd, int operation);
};

// The folders that storage paths are reached beneath (see above): the
// storage roots and the index root of the settings a run uses, replacing
// those of the run before. Any thread.
void SetStorageRoots(std::vector<std::string> roots);

// Opens path as StorageEnv::Open does, without the env: for the reads and
// directory listings that a test's env need not see.
int OpenStoragePath(const char* path, int flags, mode_t mode = 0);
// The lock file at path opened by OpenLockFile (platform/lockfile) in its
// folder, which is reached as every storage path is: a link planted at the
// folder or on the way refuses it (ELOOP) as one at the name does.
LockFile OpenStorageLockFile(const std::string& path, bool make, mode_t mode = kLockFileMode);
// The listing of the folder path (opendir's stream, reached the same way):
// null with errno set when it cannot be opened.
DIR* OpenStorageListing(const char* path);

// The env every storage call goes through: the default one unless a test
// set another.
StorageEnv& StorageFs();
// Test and benchmark seam: env for every later storage call (null: the
// default again).
void SetStorageEnv(StorageEnv* env);
