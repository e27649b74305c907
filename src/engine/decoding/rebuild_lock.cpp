#include "engine/decoding/rebuild_lock.h"

#include <errno.h>
#include <unistd.h>

#include <utility>

#include "engine/storage/file_lock.h"
#include "engine/storage/record_files.h"
#include "engine/storage/storage_log.h"
#include "viz/viz_debug.h"
#include "viz/viz_errno_text.h"
#include "engine/storage/storage_env.h"

RebuildLock::RebuildLock(std::string root) : root_(std::move(root)) {}

RebuildLock::~RebuildLock() { Release(); }

int RebuildLock::Take()
{
    if (fd_ >= 0)
        return 0;
    const LockFile file = TakeLockFile(FileOf(root_), false);
    fd_ = file.fd;
    if (file.error == EAGAIN)
        VIZ_Debug_Print(diruzid_group(), 1, "[RebuildLock::Take] %s is held: a rebuild of that root runs elsewhere\n",
                        FileOf(root_).c_str());
    else if (file.error != 0)
        VIZ_Debug_Print(diruzid_group(), 0, "[RebuildLock::Take] cannot open %s: %s\n", FileOf(root_).c_str(),
                        ErrnoText(file.error).c_str());
    return file.error;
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
    const LockFile file = OpenLockFile(FileOf(root), false);
    if (file.fd < 0)
        return false;
    const int holder = ProbeWholeFile(file.fd);
    ::close(file.fd);
    return holder == 0 || file_system_without_locks(holder);
}
