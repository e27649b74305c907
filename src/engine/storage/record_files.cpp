#include "engine/storage/record_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/storage_log.h"
#include "engine/storage/da_client_errors.h"
#include "engine/context/profile_timer.h"
#include "engine/storage/file_lock.h"
#include "viz/viz_errno_text.h"
#include "viz/viz_thread_random.h"
#include "engine/storage/storage_env.h"

bool write_all(int fd, const void* bytes, size_t length)
{
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = StorageFs().Write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

bool pwrite_all(int fd, const void* bytes, size_t length, off_t offset)
{
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = StorageFs().Pwrite(fd, p, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        offset += off_t(n);
        length -= size_t(n);
    }
    return true;
}

int flush_data(int fd) { return StorageFs().FlushData(fd); }

int flush_file(int fd) { return StorageFs().FlushFile(fd); }

bool file_system_without_locks(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL; }

void note_file_without_locks(const char* name, int error)
{
    static std::mutex lock;
    static std::set<std::string> noted;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!noted.insert(name).second)
            return;
    }
    VIZ_Debug_Print(da_client_group(), 0,
                    "[file_system_without_locks] %s cannot be locked (%s): working as the one archiver there\n", name,
                    ErrnoText(error).c_str());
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
    if (StorageFs().RenameNoReplace(from, to) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: a hard link fails on an existing
    // target just the same.
    if (StorageFs().Link(from, to) != 0)
        return -1;
    StorageFs().Unlink(from);
    return 0;
}

bool sync_parent_folder(const char* path)
{
    std::string dir(path);
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/"
                                                        : dir.substr(0, slash);
    Fd fd(StorageFs().Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.fd >= 0 && flush_file(fd.fd) == 0;
}

namespace {

constexpr char kTemporaryLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTemporaryRandom = 6;

// A name beside path that no other thread or process uses: path + ".tmp" and
// six random letters or digits, created exclusively, opened for access
// (O_WRONLY or O_RDWR). -1 with errno set when no such file can be made.
int create_unique_temporary(const char* path, std::string& temp, int access = O_WRONLY)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temporary_name(path);
        const int fd = StorageFs().Open(temp.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

std::string temporary_name(const char* path)
{
    std::string temp = path;
    temp += ".tmp";
    for (size_t i = 0; i < kTemporaryRandom; ++i)
        temp += kTemporaryLetters[VIZ_Thread_Random() % (sizeof kTemporaryLetters - 1)];
    return temp;
}

bool is_replace_temporary(const std::string& name, const std::string& base)
{
    constexpr size_t kSuffix = 4 + kTemporaryRandom; // ".tmp" and the random part
    if (name.size() <= kSuffix || name.compare(name.size() - kSuffix, 4, ".tmp") != 0)
        return false;
    if (!base.empty() && (name.size() != base.size() + kSuffix || name.compare(0, base.size(), base) != 0))
        return false;
    for (size_t i = name.size() - kTemporaryRandom; i < name.size(); ++i)
        if (name[i] == '\0' || std::strchr(kTemporaryLetters, name[i]) == nullptr)
            return false;
    return true;
}

void remove_replace_temporaries(const std::string& folder, const std::string& base)
{
    StorageFs().Unlink((folder + base + ".tmp").c_str());
    DIR* dir = OpenStorageListing(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (is_replace_temporary(entry->d_name, base))
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        VIZ_Debug_Print(da_client_group(), 1, "[remove_replace_temporaries] removing %s%s\n", folder.c_str(),
                        name.c_str());
        StorageFs().Unlink((folder + name).c_str());
    }
}

ReplaceResult replace_file_durably(const char* path, const void* bytes, size_t length)
{
    // A temporary that vanished before its rename was taken by the cleanup
    // of another process starting on the same root: written again under a
    // new name, a few times.
    constexpr int kTries = 8;
    for (int attempt = 1;; ++attempt) {
        std::string temp;
        bool ok;
        {
            Fd fd(create_unique_temporary(path, temp));
            if (fd.fd < 0)
                return ReplaceResult::open_failed;
            ok = write_all(fd.fd, bytes, length) && flush_data(fd.fd) == 0;
        }
        if (ok && StorageFs().Rename(temp.c_str(), path) == 0)
            return ReplaceResult::done;
        const int saved = errno;
        StorageFs().Unlink(temp.c_str());
        errno = saved;
        if (!ok || saved != ENOENT || attempt == kTries)
            return ReplaceResult::write_failed;
    }
}

ReplaceResult write_file_durably(const char* path, const void* bytes, size_t length)
{
    bool ok;
    {
        Fd fd(StorageFs().Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.fd < 0)
            return errno == EEXIST ? replace_file_durably(path, bytes, length) : ReplaceResult::open_failed;
        ok = write_all(fd.fd, bytes, length) && flush_data(fd.fd) == 0;
    }
    if (ok)
        return ReplaceResult::done;
    const int saved = errno;
    StorageFs().Unlink(path);
    errno = saved;
    return ReplaceResult::write_failed;
}

namespace {

// A lock of the open file itself (fcntl, of the open file description): it
// holds against other processes, on a network share too, and against other
// threads of this one, which open the file on their own. False with errno
// set.
bool lock_whole_file(int fd, const char* name)
{
    const int error = LockWholeFile(fd, LockMode::exclusive, true);
    if (error == 0)
        return true;
    // No locks on this file system: the counter-file lock, which the
    // caller holds, keeps this process's threads apart.
    if (!file_system_without_locks(error)) {
        errno = error;
        return false;
    }
    note_file_without_locks(name, error);
    return true;
}

// The counter's four bytes, unsigned little-endian; a short file leaves the
// missing bytes 0. False with errno set when the file cannot be read.
bool read_counter(int fd, uint32_t& value)
{
    unsigned char bytes[4] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::pread(fd, bytes + got, sizeof bytes - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += size_t(n);
    }
    value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return true;
}

// Whether the locked file is still the one at path: a process that held the
// lock before may have replaced it, and a lock of the replaced file guards
// nothing. The path is opened afresh, which a network share answers from
// the server.
bool still_in_place(int locked, const char* path)
{
    Fd now(StorageFs().Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat a, b;
    return now.fd >= 0 && ::fstat(locked, &a) == 0 && ::fstat(now.fd, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino;
}

} // namespace

CounterFile::CounterFile(const char* name) : name_(name)
{
    // Each round that finds the file replaced follows another holder's
    // complete update, so the rounds end; the bound is a safeguard.
    constexpr int kRounds = 1000;
    errno = EAGAIN;
    for (int round = 0; round < kRounds; ++round) {
        Fd fd(StorageFs().Open(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.fd >= 0) {
            if (!lock_whole_file(fd.fd, name))
                break;
            if (still_in_place(fd.fd, name)) {
                std::swap(fd_.fd, fd.fd);
                return;
            }
            continue;
        }
        if (errno != ENOENT)
            break;
        // Missing: made whole (holding 0) and locked before any other
        // process can see it, then put in place unless another was
        // quicker, so whoever makes it hands out the first number.
        // Read and written like an opened one: its holder may keep it.
        std::string temp;
        Fd made(create_unique_temporary(name, temp, O_RDWR));
        if (made.fd < 0)
            break;
        const unsigned char zero[4] = {};
        if (!lock_whole_file(made.fd, name) || !write_all(made.fd, zero, sizeof zero) || flush_data(made.fd) != 0) {
            const int saved = errno;
            StorageFs().Unlink(temp.c_str());
            errno = saved;
            break;
        }
        if (rename_noreplace(temp.c_str(), name) == 0) {
            std::swap(fd_.fd, made.fd);
            fresh_ = true;
            return;
        }
        const int saved = errno;
        StorageFs().Unlink(temp.c_str());
        errno = saved;
        // EEXIST: another made it first. ENOENT: the cleanup of another
        // process starting on this root took the temporary; a new round
        // makes another.
        if (errno != EEXIST && errno != ENOENT)
            break;
    }
    // The cause goes into the status too: a missing storage folder reads
    // "No such file or directory" there.
    const int error = errno;
    TraceLastError();
    throw DARecordCreationFailed("Failed to open counter file (%s): %s", name, ErrnoText(error).c_str());
}

std::optional<uint32_t> CounterFile::Read()
{
    if (fresh_)
        return std::nullopt;
    uint32_t value;
    if (!read_counter(fd_.fd, value)) {
        const int error = errno;
        TraceLastError();
        throw DAStorageFailed("Failed to read counter file (%s): %s", name_.c_str(), ErrnoText(error).c_str());
    }
    return value;
}

void CounterFile::Write(uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    // Written in place, at the start of the file this object holds locked:
    // four bytes in one write, which a crash of the process cannot tear,
    // and no file made or removed for each number handed out.
    if (!pwrite_all(fd_.fd, bytes, sizeof bytes, 0)) {
        const int error = errno;
        TraceLastError();
        throw DAStorageFailed("Failed to write counter file (%s): %s", name_.c_str(), ErrnoText(error).c_str());
    }
    fresh_ = false;
}

void CounterFile::Unlock() { UnlockWholeFile(fd_.fd); }

bool CounterFile::Relock()
{
    struct stat st;
    return lock_whole_file(fd_.fd, name_.c_str()) && ::fstat(fd_.fd, &st) == 0 && st.st_nlink > 0;
}

namespace {

// The next number of a counter file held locked: the last one + 1 (0 for a
// new file), written back; formatted with "%012lu".
VIZ_String hand_out(CounterFile& file)
{
    VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 1\n");
    VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 2\n");
    uint32_t counter = 0;
    if (const std::optional<uint32_t> last = file.Read()) {
        VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 3\n");
        VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 4\n");
        VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 5\n");
        counter = *last + 1;
    }
    VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 6\n");
    file.Write(counter);
    VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] 7\n");
    VIZ_String result;
    result.format("%012lu", static_cast<unsigned long>(counter));
    VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] final %s\n", result.c_str());
    return result;
}

} // namespace

namespace {

// The counters of the folders numbered lately, held open (see HeldCounter),
// by folder; guarded by the counter-file lock. Dated folders change with
// the day, so the set is bounded: a full set is let go whole.
constexpr size_t kHeldCounters = 64;

std::map<std::string, std::unique_ptr<HeldCounter>>& held_counters()
{
    static std::map<std::string, std::unique_ptr<HeldCounter>> held;
    return held;
}

} // namespace

VIZ_String GetRecordFileName(StoragePath& folder)
{
    VIZ_Guard guard(counter_file_lock());
    auto& held = held_counters();
    auto found = held.find(folder.full_path().c_str());
    if (found == held.end()) {
        if (held.size() >= kHeldCounters)
            held.clear();
        found = held.emplace(folder.full_path().c_str(), std::make_unique<HeldCounter>(folder)).first;
    }
    return found->second->Next();
}

void ReleaseHeldCounters()
{
    VIZ_Guard guard(counter_file_lock());
    held_counters().clear();
}

HeldCounter::HeldCounter(StoragePath& folder) : name_(folder.full_path().c_str()) { name_ += ".counter"; }

VIZ_String HeldCounter::Next()
{
    ProfileTimerScope timer(counter_profile_timer());
    VIZ_Debug_Print(da_client_group(), 2, "[GetRecordFileName] %s\n", name_.c_str());
    VIZ_Guard guard(counter_file_lock());
    if (file_ && !file_->Relock())
        file_.reset();
    if (!file_)
        file_ = std::make_unique<CounterFile>(name_.c_str());
    try {
        VIZ_String number = hand_out(*file_);
        file_->Unlock();
        return number;
    } catch (...) {
        // Closing gives the lock back.
        file_.reset();
        throw;
    }
}

std::optional<uint32_t> PeekCounterFile(const VIZ_String& counter_file)
{
    Fd fd(StorageFs().Open(counter_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return std::nullopt;
    uint32_t value = 0;
    if (!read_counter(fd.fd, value))
        return 0u;
    return value;
}

bool ParseRecordName(std::string_view name, uint32_t& number, size_t& digits)
{
    uint64_t value = 0;
    digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
        if (digits == kRecordNameDigits)
            return false;
        value = value * 10 + uint64_t(name[digits] - '0');
        ++digits;
    }
    if (digits == 0 || (digits < name.size() && name[digits] != '.') || value > kLargestRecordNumber)
        return false;
    number = uint32_t(value);
    return true;
}

void RepairCounterFile(const VIZ_String& dir, const char* tag)
{
    ProfileTimerScope timer(counter_profile_timer());
    const VIZ_String counter_file = dir + ".counter";
    VIZ_Guard guard(counter_file_lock());
    // The counter is locked before the listing, so no other process hands
    // out a number between the listing and the write.
    CounterFile counter(counter_file.c_str());
    uint32_t highest = 0;
    DIR* handle = OpenStorageListing(dir.c_str());
    if (!handle) {
        VIZ_Debug_Print(da_client_group(), 5, "%s>>No files\n", tag);
    } else {
        VIZ_Debug_Print(da_client_group(), 5, "%s>>FindFirstFileEx good\n", tag);
        while (const dirent* entry = ::readdir(handle)) {
            uint32_t number;
            size_t digits;
            if (ParseRecordName(entry->d_name, number, digits) && number > highest)
                highest = number;
        }
        ::closedir(handle);
    }
    // A counter ahead of the folder stays: its numbers may have been handed
    // out to records still on their way in.
    const std::optional<uint32_t> last = counter.Read();
    const uint32_t value = last && *last > highest ? *last : highest;
    counter.Write(value);
    VIZ_Debug_Print(da_client_group(), 1, "%scounter %s set to %lu (highest record %lu)\n", tag, counter_file.c_str(),
                    static_cast<unsigned long>(value), static_cast<unsigned long>(highest));
}
