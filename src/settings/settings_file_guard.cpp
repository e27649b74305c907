#include "settings/settings_file_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/lockfile/lock_file.h"
#include "settings/settings.h"
#include "viz/viz_errno_text.h"

namespace {

// The lock file, held locked while it lives; `error` says why none is held.
// The file is opened by the one opener of lock files (without blocking:
// a FIFO put in its place has no writer to wait for; only a regular file;
// for reading where this account may not write it, which flock takes); the
// lock is waited for at most kSettingsLockWaitMs, and not at all once
// give_up says so (the engine's stop).
class FileLock {
public:
    FileLock(const std::string& path, int operation, const std::function<bool()>& give_up)
    {
        const LockFile file = OpenLockFile(path, true, 0660);
        fd_ = file.fd;
        if (fd_ < 0) {
            // A file that could not be opened at all (a link planted in its
            // place, no right to read it) lets a load go ahead unlocked;
            // something that is no file (a FIFO, a folder) does not.
            opened_ = file.error == EISDIR || file.error == ENXIO;
            error_ = opened_ ? "the lock file " + path + " is " + file.why
                             : "cannot open the lock file " + path + ": " + file.why;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettingsLockWaitMs);
        while (::flock(fd_, operation | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK && give_up && give_up()) {
                error_ = "the lock file " + path + " is held by another program, and the wait for it was ended";
            } else if (error == EWOULDBLOCK && std::chrono::steady_clock::now() >= deadline) {
                error_ = "the lock file " + path + " is held by another program: not had within " +
                    std::to_string(kSettingsLockWaitMs / 1000) + " s";
            } else if (error == EWOULDBLOCK || error == EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            } else {
                error_ = "cannot lock " + path + ": " + ErrnoText(error);
            }
            Close();
            return;
        }
    }
    ~FileLock() { Close(); } // releases the lock
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Empty while the lock is held.
    const std::string& error() const { return error_; }
    // False when the lock file could not even be opened (a link in its
    // place, no right to read it).
    bool opened() const { return opened_; }

private:
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    bool opened_ = true;
    std::string error_;
};

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

} // namespace

bool SettingsFileGuard::Identity::operator==(const Identity& other) const
{
    if (exists != other.exists)
        return false;
    return !exists ||
        (device == other.device && inode == other.inode && size == other.size && Same(modified, other.modified) &&
         Same(changed, other.changed));
}

SettingsFileGuard::SettingsFileGuard(const std::string& file, std::function<bool()> give_up)
    : file_(SettingsFileInPlace(file)), lock_file_(file_ + ".lock"), give_up_(std::move(give_up))
{
}

SettingsFileGuard::Identity SettingsFileGuard::Current() const
{
    Identity id;
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0)
        return id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

bool SettingsFileGuard::Load(const std::function<bool()>& load)
{
    const FileLock lock(lock_file_, LOCK_SH, give_up_);
    // A lock file that cannot be opened at all is no reason not to read;
    // one that is held too long, or is no file, is.
    lock_failure_ = lock.opened() ? lock.error() : std::string();
    if (!lock_failure_.empty())
        return false;
    noted_ = Current();
    loaded_ = true;
    return load();
}

bool SettingsFileGuard::Save(const std::function<bool(std::string&)>& save, std::string& why)
{
    changed_ = false;
    const FileLock lock(lock_file_, LOCK_EX, give_up_);
    if (!lock.error().empty()) {
        why = lock.error() + "; nothing was written, so that no other program's save is lost";
        return false;
    }
    if (!(Current() == noted_)) {
        changed_ = loaded_;
        why = !loaded_ ? BaseName(file_) + " was not loaded in this session; nothing was written: load it first, "
                                           "then make the changes"
                       : BaseName(file_) +
                (noted_.exists ? " changed since it was loaded" : " was made since the settings were loaded") +
                " (another program saved it); nothing was written: load it again and repeat the changes";
        return false;
    }
    // A save that failed after its rename (the folder's flush) has put the
    // file in place all the same: what is there now is this session's.
    const bool saved = save(why);
    noted_ = Current();
    return saved;
}
