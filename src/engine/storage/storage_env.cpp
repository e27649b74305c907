#include "engine/storage/storage_env.h"

#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

int StorageEnv::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

ssize_t StorageEnv::Write(int fd, const void* bytes, size_t length) { return ::write(fd, bytes, length); }

ssize_t StorageEnv::Pwrite(int fd, const void* bytes, size_t length, off_t offset)
{
    return ::pwrite(fd, bytes, length, offset);
}

int StorageEnv::Truncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int StorageEnv::FlushData(int fd) { return ::fdatasync(fd); }

int StorageEnv::FlushFile(int fd) { return ::fsync(fd); }

int StorageEnv::Rename(const char* from, const char* to) { return ::rename(from, to); }

int StorageEnv::RenameNoReplace(const char* from, const char* to)
{
    return int(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

int StorageEnv::Link(const char* from, const char* to) { return ::link(from, to); }

int StorageEnv::LinkAt(int from_folder, const char* from, int to_folder, const char* to, int flags)
{
    return ::linkat(from_folder, from, to_folder, to, flags);
}

int StorageEnv::Unlink(const char* path) { return ::unlink(path); }

int StorageEnv::MakeFolder(const char* path, mode_t mode) { return ::mkdir(path, mode); }

int StorageEnv::Lock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }

int StorageEnv::Flock(int fd, int operation) { return ::flock(fd, operation); }

namespace {

StorageEnv& default_env()
{
    static StorageEnv env;
    return env;
}

std::atomic<StorageEnv*> g_env{nullptr};

} // namespace

StorageEnv& StorageFs()
{
    StorageEnv* env = g_env.load(std::memory_order_acquire);
    return env ? *env : default_env();
}

void SetStorageEnv(StorageEnv* env) { g_env.store(env, std::memory_order_release); }
