#include "engine/archiving/qv_system_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/storage/record_files.h"
#include "engine/storage/storage_log.h"

namespace {

// The system's address as the confirmation note's name spells it.
std::string address_key(const t_ip_address& system)
{
    char hex[3];
    std::string key;
    if (system.version == 6) {
        for (uint8_t byte : system.ip6) {
            std::snprintf(hex, sizeof hex, "%02x", unsigned(byte));
            key += hex;
        }
        return key;
    }
    char v4[9];
    std::snprintf(v4, sizeof v4, "%08x", unsigned(system.ip4));
    return v4;
}

// A whole-file write lock of the open file, never waiting: 0 or the errno
// (EAGAIN: another holds it).
int lock_whole(int fd)
{
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLK, &whole) != 0)
        if (errno != EINTR)
            return errno == EACCES ? EAGAIN : errno;
    return 0;
}

} // namespace

QvSystemLock::QvSystemLock(const std::string& root, const t_ip_address& system)
    : folder_(root + "Download/"), path_(folder_ + ".confirm-" + address_key(system) + ".lock")
{
}

QvSystemLock::~QvSystemLock() { Release(); }

bool QvSystemLock::Take()
{
    if (held_)
        return true;
    if (fd_ < 0) {
        // The folder is made as for the first record.
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd_ < 0) {
        VIZ_Debug_Print(da_client_group(), 1, "[QvSystemLock::Take] cannot open %s: %s; taken as free\n",
                        path_.c_str(), ::strerror(errno));
        held_ = true;
        return true;
    }
    const int error = lock_whole(fd_);
    if (error == 0 || file_system_without_locks(error)) {
        if (error != 0)
            note_file_without_locks(path_.c_str(), error);
        held_ = true;
        char host[256] = "";
        ::gethostname(host, sizeof host - 1);
        const std::string self = "process " + std::to_string(::getpid()) + " on " + host;
        if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, self.data(), self.size(), 0) != ssize_t(self.size()))
            VIZ_Debug_Print(da_client_group(), 1, "[QvSystemLock::Take] cannot write %s: %s\n", path_.c_str(),
                            ::strerror(errno));
        return true;
    }
    if (error != EAGAIN) {
        VIZ_Debug_Print(da_client_group(), 1, "[QvSystemLock::Take] cannot lock %s: %s; taken as free\n",
                        path_.c_str(), ::strerror(error));
        held_ = true;
        return true;
    }
    char text[300];
    const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
    holder_.assign(text, n > 0 ? size_t(n) : 0);
    for (char& c : holder_)
        if (c < ' ' || c > '~')
            c = '?';
    if (holder_.empty())
        holder_ = "another archiver";
    return false;
}

void QvSystemLock::Release()
{
    held_ = false;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}
