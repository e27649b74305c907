#include "settings/settings_file_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings/settings.h"
#include "viz/viz_errno_text.h"

namespace {

// The lock file, held locked while it lives; `error` says why none is held.
class FileLock {
public:
    FileLock(const std::string& path, int operation)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
        if (fd_ >= 0) {
            // Group-writable whatever the umask, so that the programs of one
            // group share it.
            ::fchmod(fd_, 0660);
        } else if (errno == EEXIST) {
            fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            // flock takes a descriptor opened for reading as well.
            if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
                fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (fd_ < 0) {
            error_ = "cannot open the lock file " + path + ": " + ErrnoText(errno);
            return;
        }
        int rc;
        do {
            rc = ::flock(fd_, operation);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            error_ = "cannot lock " + path + ": " + ErrnoText(errno);
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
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

SettingsFileGuard::SettingsFileGuard(const std::string& file)
    : file_(SettingsFileInPlace(file)), lock_file_(file_ + ".lock")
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
    const FileLock lock(lock_file_, LOCK_SH);
    noted_ = Current();
    loaded_ = true;
    return load();
}

bool SettingsFileGuard::Save(const std::function<bool(std::string&)>& save, std::string& why)
{
    changed_ = false;
    const FileLock lock(lock_file_, LOCK_EX);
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
