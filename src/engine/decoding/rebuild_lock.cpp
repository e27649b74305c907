#include "engine/decoding/rebuild_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "engine/storage/file_lock.h"
#include "engine/storage/record_files.h"
#include "engine/storage/storage_log.h"
#include "viz/viz_debug.h"
#include "engine/storage/storage_env.h"

namespace {

enum class LockResult { granted,
                        busy,
                        failed };

// The exclusive lock of the whole open file, without waiting.
LockResult lock_now(int fd)
{
    const int error = LockWholeFile(fd, LockMode::exclusive, false);
    if (error == 0 || file_system_without_locks(error))
        return LockResult::granted;
    return error == EAGAIN ? LockResult::busy : LockResult::failed;
}

// True while the name still leads to the open file.
bool still_named(int fd, const std::string& file)
{
    struct stat open_one, named;
    return ::fstat(fd, &open_one) == 0 && ::lstat(file.c_str(), &named) == 0 && open_one.st_dev == named.st_dev &&
        open_one.st_ino == named.st_ino;
}

// The file opened and locked: a descriptor, -1 when busy, missing (without
// make) or failed.
int open_locked(const std::string& file, bool make)
{
    for (int tries = 0; tries < 3; ++tries) {
        const int fd = StorageFs().Open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (make ? O_CREAT : 0), 0644);
        if (fd < 0)
            return -1;
        const LockResult result = lock_now(fd);
        if (result == LockResult::granted && still_named(fd, file))
            return fd;
        ::close(fd);
        if (result != LockResult::granted)
            return -1;
        // Removed or replaced by the rebuild that just ended: once more.
    }
    return -1;
}

} // namespace

RebuildLock::RebuildLock(std::string root) : root_(std::move(root)) {}

RebuildLock::~RebuildLock() { Release(); }

bool RebuildLock::Take()
{
    if (fd_ >= 0)
        return true;
    fd_ = open_locked(FileOf(root_), true);
    if (fd_ < 0)
        VIZ_Debug_Print(diruzid_group(), 1, "[RebuildLock::Take] %s is held: a rebuild of that root runs elsewhere\n",
                        FileOf(root_).c_str());
    return fd_ >= 0;
}

void RebuildLock::Finish()
{
    if (fd_ < 0)
        return;
    StorageFs().Unlink(FileOf(root_).c_str());
    Release();
}

void RebuildLock::Release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool RebuildLock::LeftByKilled(const std::string& root)
{
    const int fd = open_locked(FileOf(root), false);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}
