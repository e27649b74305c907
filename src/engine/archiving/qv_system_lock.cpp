#include "engine/archiving/qv_system_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "engine/storage/file_lock.h"
#include "engine/storage/record_files.h"
#include "engine/storage/storage_log.h"
#include "engine/storage/storage_env.h"
#include "engine/storage/storage_path.h"
#include "viz/viz_errno_text.h"

std::unique_ptr<QvSystemLock> QvSystemLock::ForRoot(const std::string& root, const t_ip_address& system)
{
    const std::string folder = root + "Download/";
    return std::unique_ptr<QvSystemLock>(
        new QvSystemLock(folder, folder + ".confirm-" + SystemKey(system) + ".lock", root));
}

std::unique_ptr<QvSystemLock> QvSystemLock::ForIndex(const std::string& index_file, const std::string& root,
                                                     const t_ip_address& system)
{
    const std::string folder = std::filesystem::path(index_file).parent_path().string() + "/";
    return std::unique_ptr<QvSystemLock>(
        new QvSystemLock(folder, index_file + "-qv-" + SystemKey(system) + ".lock", root));
}

QvSystemLock::QvSystemLock(std::string folder, std::string path, std::string root)
    : folder_(std::move(folder)), path_(std::move(path)), root_(std::move(root))
{
}

QvSystemLock::~QvSystemLock() { Release(); }

bool QvSystemLock::Take()
{
    if (held_)
        return true;
    failure_.clear();
    if (fd_ < 0) {
        // The folder is made as for the first record or the index.
        StoragePath("", folder_.c_str(), "").create_directories();
        const LockFile file = OpenStorageLockFile(path_, true);
        if (file.fd < 0 && file.error == ENOENT) {
            // Missing where it cannot be made: no archiver holds it.
            VIZ_Debug_Print(da_client_group(), 1, "[QvSystemLock::Take] cannot make %s: taken as free\n",
                            path_.c_str());
            held_ = true;
            return true;
        }
        if (file.fd < 0)
            return Undecided("cannot open", file.why);
        fd_ = file.fd;
        read_only_ = file.read_only;
    }
    // Where only reading is allowed, the lock can be looked at, not taken.
    const int error = read_only_ ? ProbeWholeFile(fd_) : LockWholeFile(fd_, LockMode::exclusive, false);
    if (read_only_ && error == 0)
        return Undecided("cannot write", ErrnoText(EACCES));
    if (!read_only_ && (error == 0 || file_system_without_locks(error))) {
        if (error != 0)
            note_file_without_locks(path_.c_str(), error);
        held_ = true;
        const std::string self = Self() + "\n" + root_;
        if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, self.data(), self.size(), 0) != ssize_t(self.size()))
            VIZ_Debug_Print(da_client_group(), 1, "[QvSystemLock::Take] cannot write %s: %s\n", path_.c_str(),
                            ErrnoText(errno).c_str());
        return true;
    }
    if (error != EAGAIN)
        return Undecided("cannot lock", ErrnoText(error));
    // The holder writes who it is right after it took the lock: a file
    // without its line yet is read again for up to a second.
    char text[1400];
    std::string written;
    for (int tries = 0; tries < 20; ++tries) {
        if (tries > 0)
            ::usleep(50 * 1000);
        const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
        written.assign(text, n > 0 ? size_t(n) : 0);
        if (written.find('\n') != std::string::npos)
            break;
    }
    const size_t line = written.find('\n');
    holder_ = written.substr(0, line);
    holder_root_ = line == std::string::npos ? std::string() : written.substr(line + 1);
    // What another process wrote goes into a status line: no control
    // characters.
    for (std::string* part : {&holder_, &holder_root_})
        for (char& c : *part)
            if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
                c = '?';
    if (holder_.empty())
        holder_ = "another archiver";
    return false;
}

bool QvSystemLock::Undecided(const char* what, const std::string& why)
{
    // Not known to be free: another archiver may hold it.
    failure_ = std::string(what) + " " + path_ + ": " + why;
    holder_.clear();
    holder_root_.clear();
    VIZ_Debug_Print(da_client_group(), 1, "[QvSystemLock::Take] %s; not taken\n", failure_.c_str());
    Release();
    return false;
}

void QvSystemLock::Release()
{
    held_ = false;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}
