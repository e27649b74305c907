/*
 * Low-level file steps for storing records: complete writes, flushes that one process-wide switch
 * turns off, a rename that refuses to overwrite, whole-file replacement, and the counter that
 * numbers records. GetRecordFileName ties several of them together: under the counter lock it
 * reads the folder's counter file, adds one and stores it through replace_file_durably, which
 * writes and flushes a temporary file before renaming it. The helpers report failure by their
 * return value, and GetRecordFileName turns it into exceptions.
 */
#include "engine/archiving/record_files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/archiving/archiving_log.h"
#include "engine/archiving/da_client_errors.h"
#include "engine/control/profile_timer.h"

namespace {

} // namespace

bool write_all(int fd, const void* bytes, size_t length)
{
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped; one
        // interrupted by a signal before it wrote anything is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

namespace {

void trace_errno()
{
    VIZ_Debug_Print(da_client_group(), 0, "[ViviZuruvodClient::TraceLastError] %s\n", ::strerror(errno));
}

} // namespace

namespace {
std::atomic<bool> g_flushes{true};
} // namespace

void SetStorageFlushes(bool on) { g_flushes.store(on); }

// With flushes switched off this reports success without touching the disk, so callers follow the
// same path either way.
int flush_data(int fd) { return g_flushes.load() ? ::fdatasync(fd) : 0; }

int flush_file(int fd) { return g_flushes.load() ? ::fsync(fd) : 0; }

Fd::~Fd()
{
    if (fd >= 0)
        ::close(fd);
}

VIZ_Critical_Section& counter_file_lock()
{
    static VIZ_Critical_Section lock;
    return lock;
}

VIZ_Critical_Section& mark_file_lock()
{
    static VIZ_Critical_Section lock;
    return lock;
}

int rename_noreplace(const char* from, const char* to)
{
    // The kernel checks for the target and renames in one step, so no other process can create the
    // target in between. An existing target gives -1 with errno EEXIST.
    if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: a hard link fails on an existing
    // target just the same.
    if (::link(from, to) != 0)
        return -1;
    ::unlink(from);
    return 0;
}

bool sync_parent_folder(const char* path)
{
    std::string dir(path);
    const size_t slash = dir.find_last_of('/');
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".". The folder itself is flushed
    // because a new or renamed entry is part of the folder's data, not the file's.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/"
                                                        : dir.substr(0, slash);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.fd >= 0 && flush_file(fd.fd) == 0;
}

Replace_Result replace_file_durably(const char* path, const void* bytes, size_t length)
{
    const std::string temp = std::string(path) + ".tmp";
    bool ok;
    {
        // The temporary name is fixed, so writers of one path must exclude each other. A leftover
        // from an earlier run is truncated, and a symbolic link in its place makes the open fail.
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.fd < 0)
            return Replace_Result::open_failed;
        // The data is flushed before the rename, so that after a crash the final name does not
        // stand for contents that never reached the disk.
        ok = write_all(fd.fd, bytes, length) && flush_data(fd.fd) == 0;
    }
    if (ok && ::rename(temp.c_str(), path) == 0)
        return Replace_Result::done;
    // The unlink may overwrite errno, which callers read for the cause of the failure.
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return Replace_Result::write_failed;
}

VIZ_String GetRecordFileName(StoragePath& folder)
{
    ProfileTimerScope timer(counter_profile_timer());
    VIZ_String counter_file = folder.full_path();
    counter_file += ".counter";
    const char* name = counter_file.c_str();
    VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] %s\n", name);

    // Held from the read to the replacement, so two threads cannot get the same number or share
    // the temporary file.
    VIZ_Guard guard(counter_file_lock());
    uint32_t counter = 0;
    {
        Fd fd(::open(name, O_RDONLY | O_CLOEXEC));
        VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 1\n");
        if (fd.fd < 0 && errno != ENOENT) {
            trace_errno();
            throw DARecordCreationFailed("Failed to open counter file (%s)", name);
        }
        VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 2\n");
        if (fd.fd >= 0) {
            VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 3\n");
            // A short file leaves the missing bytes 0.
            unsigned char bytes[4] = {};
            size_t got = 0;
            while (got < sizeof bytes) {
                const ssize_t n = ::read(fd.fd, bytes + got, sizeof bytes - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    trace_errno();
                    throw DAStorageFailed("Failed to read counter file (%s)", name);
                }
                if (n == 0)
                    break;
                got += size_t(n);
            }
            VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 4\n");
            VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 5\n");
            // Stored lowest byte first, whatever the machine's byte order: 2c 01 00 00 is 300, so
            // this call stores 301 and returns "000000000301". A missing file skips this and
            // starts at 0, an empty one yields 1, and 4294967295 wraps to 0.
            counter = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                uint32_t(bytes[3]) << 24;
            counter += 1;
        }
    }
    VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 6\n");
    const unsigned char bytes[4] = {static_cast<unsigned char>(counter), static_cast<unsigned char>(counter >> 8),
                                    static_cast<unsigned char>(counter >> 16),
                                    static_cast<unsigned char>(counter >> 24)};
    if (replace_file_durably(name, bytes, sizeof bytes) != Replace_Result::done) {
        // The cause goes into the status too: a missing storage folder reads
        // "No such file or directory" there.
        const int error = errno;
        trace_errno();
        throw DAStorageFailed("Failed to write counter file (%s): %s", name, ::strerror(error));
    }
    VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 7\n");
    VIZ_String result;
    result.format("%012lu", static_cast<unsigned long>(counter));
    VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] final %s\n", result.c_str());
    return result;
}
