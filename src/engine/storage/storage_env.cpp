/*
 * Reaches storage paths through a folder descriptor, so that the final system call acts on a
 * folder already resolved. A Place picks the root for a path and opens it; Open then opens the
 * rest beneath it, while Parent yields the folder and last name that the at-calls need.
 * SetStorageRoots supplies the roots, shared under one lock. StorageFs hands out the env that a
 * test may replace, while OpenStoragePath, the listing and the lock-file opener go past that env.
 */
#include "engine/storage/storage_env.h"

#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "viz/viz_beneath.h"
#include "viz/viz_errno_text.h"

namespace {

std::mutex g_roots_lock;
// Guarded by g_roots_lock. SetStorageRoots keeps empty entries and "/" out of it, so Place may
// call front() on each root.
std::vector<std::string> g_roots;

// Where a path is reached from: the folder it lies beneath (AT_FDCWD, or a
// descriptor of its root owned here) and the rest of it below that folder.
class Place {
public:
    explicit Place(const char* path)
    {
        const std::string text = path ? path : "";
        const bool absolute = !text.empty() && text.front() == '/';
        std::string best = absolute ? "/" : "";
        {
            std::lock_guard<std::mutex> g(g_roots_lock);
            for (const std::string& root : g_roots) {
                // The match must end at a component: with the root "/data", "/data/x" lies inside,
                // but "/database" does not, since its next character is 'b'.
                const bool inside = text.compare(0, root.size(), root) == 0 &&
                    (text.size() == root.size() || text[root.size()] == '/');
                // The longest root wins whatever the order of the list: of "/data" and "/data/a",
                // the path "/data/a/x" takes "/data/a" and keeps "x" as its rest. A relative root
                // matches relative paths only.
                if (inside && (root.front() == '/') == absolute && root.size() > best.size())
                    best = root;
            }
        }
        // A relative path in no root leaves best empty and keeps AT_FDCWD. A constructor cannot
        // return a failure, so errno is kept here for Open or Parent to report.
        if (!best.empty()) {
            folder_ = ::open(best.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            error_ = errno;
        }
        root_ = best;
        rest_ = text.substr(best == "/" ? 1 : best.size());
        // Leading slashes go, since a rest that began with one would be absolute: "/data//x"
        // beneath "/data" leaves "x", and the root itself leaves an empty rest.
        const size_t first = rest_.find_first_not_of('/');
        rest_.erase(0, first == std::string::npos ? rest_.size() : first);
    }
    ~Place()
    {
        // AT_FDCWD is negative, so the current folder is never closed here.
        for (const int fd : {folder_, parent_})
            if (fd >= 0)
                ::close(fd);
    }
    // The object owns its descriptors; a copy would close them a second time, perhaps after
    // another thread got the same number.
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // The path opened with flags beneath its folder. A FIFO planted at the
    // name is never waited for: a file is opened O_NONBLOCK, which reading
    // and writing a regular file ignore.
    int Open(int flags, mode_t mode) const
    {
        // Only -1 means a failed open. AT_FDCWD is negative as well, so a test for < 0 would
        // refuse each relative path that lies in no root.
        if (folder_ == -1)
            return fail();
        const bool file = (flags & (O_PATH | O_DIRECTORY)) == 0;
        return VIZ_OpenBeneath(folder_, rest_.c_str(), flags | (file ? O_NONBLOCK : 0), mode);
    }
    // The folder of the path's last component, that component in name_.
    int Parent()
    {
        if (folder_ == -1)
            return fail();
        if (rest_.empty() && !root_.empty() && root_ != "/") {
            // The root itself (made, as its administrator named it, in its
            // own folder).
            const size_t slash = root_.rfind('/');
            const std::string above =
                slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                           : root_.substr(0, slash);
            name_ = root_.substr(slash == std::string::npos ? 0 : slash + 1);
            parent_ = ::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            return parent_;
        }
        parent_ = VIZ_OpenParentBeneath(folder_, rest_.c_str(), name_);
        return parent_;
    }
    int parent() const { return parent_; }
    const char* name() const { return name_.c_str(); }

private:
    int fail() const
    {
        errno = error_;
        return -1;
    }

    int folder_ = AT_FDCWD;
    int error_ = 0;
    // Owned, and closed by the destructor. Call Parent once per Place: a second call would
    // overwrite the first descriptor.
    int parent_ = -1;
    std::string root_;
    std::string rest_;
    std::string name_;
};

// Runs call on the folders and names of from and to, each reached beneath
// its root.
template <typename Call>
int OnTwo(const char* from, const char* to, Call call)
{
    // Both places live until call has returned, so their descriptors are open while it runs. If
    // either folder cannot be reached, nothing is called.
    Place a(from), b(to);
    if (a.Parent() < 0 || b.Parent() < 0)
        return -1;
    return call(a.parent(), a.name(), b.parent(), b.name());
}

} // namespace

void SetStorageRoots(std::vector<std::string> roots)
{
    // Slashes are trimmed before the filter runs, so "/data//" becomes "/data" and "//" becomes
    // "/", which is then dropped: it is what Place falls back to for absolute paths anyway.
    for (std::string& root : roots)
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
    std::erase_if(roots, [](const std::string& root) { return root.empty() || root == "/"; });
    std::lock_guard<std::mutex> g(g_roots_lock);
    g_roots = std::move(roots);
}

int OpenStoragePath(const char* path, int flags, mode_t mode) { return Place(path).Open(flags, mode); }

LockFile OpenStorageLockFile(const std::string& path, bool make, mode_t mode)
{
    Place place(path.c_str());
    if (place.Parent() < 0) {
        // Kept at once, before ErrnoText or the closing of the place's descriptors can change
        // errno.
        const int error = errno;
        return LockFile{-1, error, false, ErrnoText(error)};
    }
    return OpenLockFile(place.parent(), place.name(), make, mode);
}

DIR* OpenStorageListing(const char* path)
{
    const int fd = OpenStoragePath(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return nullptr;
    // On success the stream owns fd and closedir closes it. On failure fd is still ours, and
    // closing it must not replace the errno the caller reads.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return listing;
}

int StorageEnv::Open(const char* path, int flags, mode_t mode) { return OpenStoragePath(path, flags, mode); }

ssize_t StorageEnv::Write(int fd, const void* bytes, size_t length) { return ::write(fd, bytes, length); }

ssize_t StorageEnv::Pwrite(int fd, const void* bytes, size_t length, off_t offset)
{
    return ::pwrite(fd, bytes, length, offset);
}

int StorageEnv::Truncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int StorageEnv::FlushData(int fd) { return ::fdatasync(fd); }

int StorageEnv::FlushFile(int fd) { return ::fsync(fd); }

int StorageEnv::Rename(const char* from, const char* to)
{
    return OnTwo(from, to, [](int a, const char* x, int b, const char* y) { return ::renameat(a, x, b, y); });
}

int StorageEnv::RenameNoReplace(const char* from, const char* to)
{
    return OnTwo(from, to, [](int a, const char* x, int b, const char* y) {
        // Called by number, so no C library wrapper is needed. An existing target fails it with
        // EEXIST.
        return int(::syscall(SYS_renameat2, a, x, b, y, RENAME_NOREPLACE));
    });
}

int StorageEnv::Link(const char* from, const char* to)
{
    // With flags 0 a symbolic link at the source name is itself linked, not followed.
    return OnTwo(from, to, [](int a, const char* x, int b, const char* y) { return ::linkat(a, x, b, y, 0); });
}

int StorageEnv::LinkAt(int from_folder, const char* from, int to_folder, const char* to, int flags)
{
    if (to_folder != AT_FDCWD)
        return ::linkat(from_folder, from, to_folder, to, flags);
    Place target(to);
    if (target.Parent() < 0)
        return -1;
    return ::linkat(from_folder, from, target.parent(), target.name(), flags);
}

int StorageEnv::Unlink(const char* path)
{
    Place place(path);
    return place.Parent() < 0 ? -1 : ::unlinkat(place.parent(), place.name(), 0);
}

int StorageEnv::MakeFolder(const char* path, mode_t mode)
{
    Place place(path);
    return place.Parent() < 0 ? -1 : ::mkdirat(place.parent(), place.name(), mode);
}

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
    // The acquire pairs with the release in SetStorageEnv, so a thread that sees the new pointer
    // also sees the env fully constructed.
    StorageEnv* env = g_env.load(std::memory_order_acquire);
    return env ? *env : default_env();
}

void SetStorageEnv(StorageEnv* env) { g_env.store(env, std::memory_order_release); }
