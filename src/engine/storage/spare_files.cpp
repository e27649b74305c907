/*
 * Keeps the spare files of all threads in one process-wide map, nested by thread id, use and
 * folder, and tells whether an open file may be rewritten as a spare. Mine creates the calling
 * thread's entry on demand; Release unlinks the spares that are not in use and drops the entry,
 * whose destructors close the descriptors. The mutex guards the map of threads, not the use of the
 * spares inside it.
 */
#include "engine/storage/spare_files.h"
#include "engine/storage/storage_env.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <utility>

bool OwnFileWithLinks(const struct stat& st, nlink_t links)
{
    return S_ISREG(st.st_mode) && st.st_nlink == links && st.st_uid == ::geteuid();
}

bool IsOwnSpare(int fd, dev_t device, ino_t inode)
{
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && OwnFileWithLinks(st, 1) && st.st_dev == device &&
        st.st_ino == inode;
}

void SpareFile::Forget()
{
    if (fd >= 0)
        ::close(fd);
    // With size at -1, which equals no real length, the next write through this spare cannot skip
    // its truncation.
    fd = -1;
    size = -1;
}

// The source is left with fd -1, so its destructor cannot close the descriptor that now belongs
// here.
SpareFile::SpareFile(SpareFile&& other) noexcept
    : path(std::move(other.path)), fd(std::exchange(other.fd, -1)), size(other.size), device(other.device),
      inode(other.inode), in_use(other.in_use), out_as(std::move(other.out_as))
{
}

SpareFile& SpareFile::operator=(SpareFile&& other) noexcept
{
    if (this != &other) {
        Forget();
        path = std::move(other.path);
        fd = std::exchange(other.fd, -1);
        size = other.size;
        device = other.device;
        inode = other.inode;
        in_use = other.in_use;
        out_as = std::move(other.out_as);
    }
    return *this;
}

SpareFile::~SpareFile()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

using Folders = std::map<std::string, SpareFile>;

struct ThreadSpares {
    std::map<SpareUse, Folders> by_use;
    void Release()
    {
        // Names are removed while the paths still exist; clear then closes every descriptor, also
        // those of spares in use, whose files stay.
        for (auto& [use, folders] : by_use)
            for (auto& [folder, spare] : folders)
                if (!spare.in_use && !spare.path.empty())
                    StorageFs().Unlink(spare.path.c_str());
        by_use.clear();
    }
};

// Each thread touches its own entry only, so a reference into it stays
// valid outside the lock (std::map does not move its nodes).
struct Registry {
    std::mutex lock;
    std::map<pthread_t, ThreadSpares> by_thread;
    ~Registry()
    {
        for (auto& entry : by_thread)
            entry.second.Release();
    }
};

Registry& registry()
{
    static Registry all;
    return all;
}

} // namespace

namespace SpareFiles {

std::map<std::string, SpareFile>& Mine(SpareUse use)
{
    Registry& all = registry();
    std::lock_guard<std::mutex> hold(all.lock);
    return all.by_thread[::pthread_self()].by_use[use];
}

void Release()
{
    Registry& all = registry();
    std::lock_guard<std::mutex> hold(all.lock);
    const auto found = all.by_thread.find(::pthread_self());
    if (found == all.by_thread.end())
        return;
    found->second.Release();
    // References obtained from Mine end here, and a later thread given the same id starts without
    // spares.
    all.by_thread.erase(found);
}

} // namespace SpareFiles
