#include "engine/decoding/rebuild_lock.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "engine/storage/file_lock.h"
#include "engine/storage/record_files.h"
#include "engine/storage/storage_env.h"
#include "engine/storage/storage_log.h"
#include "viz/viz_debug.h"
#include "viz/viz_errno_text.h"

namespace {

// Whether this account may remove the file open on fd from root's folder:
// it may write the folder, and a sticky folder is its own or the file is.
bool Removable(int fd, const std::string& root)
{
    const std::string folder = root.empty() ? "." : root;
    struct stat file, dir;
    if (::fstat(fd, &file) != 0 || ::stat(folder.c_str(), &dir) != 0)
        return false;
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    const uid_t self = ::geteuid();
    return (dir.st_mode & S_ISVTX) == 0 || self == 0 || dir.st_uid == self || file.st_uid == self;
}

} // namespace

RebuildLock::RebuildLock(std::string root) : root_(std::move(root)) {}

RebuildLock::~RebuildLock() { Release(); }

int RebuildLock::Take()
{
    if (fd_ >= 0)
        return 0;
    LockFile file = TakeLockFile(FileOf(root_), {});
    if (file.fd >= 0 && file.read_only && !Removable(file.fd, root_)) {
        ::close(file.fd);
        file = LockFile{-1, EACCES, false, "this account may only read it, and its folder does not let it remove it"};
    }
    fd_ = file.fd;
    why_ = file.why;
    if (file.error == EAGAIN)
        VIZ_Debug_Print(diruzid_group(), 1, "[RebuildLock::Take] %s is held: a rebuild of that root runs elsewhere\n",
                        FileOf(root_).c_str());
    else if (file.error != 0)
        VIZ_Debug_Print(diruzid_group(), 0, "[RebuildLock::Take] cannot take %s: %s\n", FileOf(root_).c_str(),
                        why_.c_str());
    return file.error;
}

void RebuildLock::Finish()
{
    if (fd_ < 0)
        return;
    // Only the holder of the file its name leads to removes it, so the name
    // cannot change between the check and the removal.
    const std::string file = FileOf(root_);
    if (StillNamed(fd_, file) && StorageFs().Unlink(file.c_str()) != 0 && errno != ENOENT)
        VIZ_Debug_Print(diruzid_group(), 0, "[RebuildLock::Finish] cannot remove %s: %s\n", file.c_str(),
                        ErrnoText(errno).c_str());
    Release();
}

void RebuildLock::Release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

RebuildLock::Left RebuildLock::LeftByKilled(const std::string& root)
{
    Left found;
    const LockFile file = OpenStorageLockFile(FileOf(root), false);
    if (file.fd < 0) {
        if (file.error != ENOENT)
            found.problem = file.why;
        return found;
    }
    // Held for a moment to see whether another process holds it: a Take
    // meeting this moment finds it held and tries again at its next pass.
    const int holder = ClaimWholeFile(file.fd);
    ::close(file.fd);
    found.left = holder == 0 || file_system_without_locks(holder);
    if (holder != 0 && holder != EAGAIN && !found.left)
        found.problem = "cannot be locked: " + ErrnoText(holder);
    return found;
}
