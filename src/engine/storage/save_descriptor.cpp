#include "engine/storage/save_descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "engine/storage/record_files.h"
#include "engine/storage/mark_files.h"

namespace {

constexpr size_t kPadding = 512;

// The calling thread's spare of each folder: its name, the file held open
// (-1: not yet; it follows the file through its renames), the size of the
// text last written into it (-1: not known), and whether it is in use as a
// save descriptor right now, and as which.
struct Spare {
    std::string name;
    int fd = -1;
    off_t size = -1;
    bool in_use = false;
    std::string out_as;
    // The file held open is no longer the one the spare's name will carry:
    // the next write opens that file by its name.
    void Forget()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        size = -1;
    }
    Spare() = default;
    Spare(const Spare&) = delete;
    Spare& operator=(const Spare&) = delete;
    ~Spare()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Spares {
    std::map<std::string, Spare> by_folder;
    void Release()
    {
        for (const auto& entry : by_folder)
            if (!entry.second.in_use)
                ::unlink(entry.second.name.c_str());
        by_folder.clear();
    }
};

// Every thread's spares, by thread id. A registry of the process rather
// than a thread_local: the engine is unloaded with dlclose while threads of
// the process live on, so it registers nothing to run at a thread's exit.
// Each thread touches its own entry only, so a reference stays valid
// outside the lock (std::map does not move its nodes); what a thread left
// is removed when the engine is unloaded.
struct AllSpares {
    std::mutex lock;
    std::map<pthread_t, Spares> by_thread;
    ~AllSpares()
    {
        for (auto& entry : by_thread)
            entry.second.Release();
    }
};

AllSpares& all_spares()
{
    static AllSpares all;
    return all;
}

Spares& spares()
{
    AllSpares& all = all_spares();
    std::lock_guard<std::mutex> hold(all.lock);
    return all.by_thread[::pthread_self()];
}

std::string folder_of(const VIZ_String& path)
{
    const std::string text = path.c_str();
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

// The text padded with NUL bytes into the spare, through the descriptor it
// holds, flushed; false with errno.
bool fill(Spare& spare, const VIZ_String& text)
{
    std::string bytes(text.c_str(), text.length());
    bytes.resize((bytes.size() / kPadding + 1) * kPadding, '\0');
    if (!pwrite_all(spare.fd, bytes.data(), bytes.size(), 0))
        return false;
    // Longer from an earlier text (or not known): cut to this one.
    if (spare.size != off_t(bytes.size()) && ::ftruncate(spare.fd, off_t(bytes.size())) != 0)
        return false;
    spare.size = off_t(bytes.size());
    return flush_data(spare.fd) == 0;
}

// The file at name, open for the spare's writes: a regular file only.
int open_spare(const std::string& name)
{
    Fd fd(::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return std::exchange(fd.fd, -1);
}

} // namespace

namespace SaveDescriptor {

void Write(const VIZ_String& path, const VIZ_String& text)
{
    const std::string folder = folder_of(path);
    Spares& mine = spares();
    auto found = mine.by_folder.find(folder);
    if (found != mine.by_folder.end() && !found->second.in_use) {
        Spare& spare = found->second;
        if (spare.fd < 0)
            spare.fd = open_spare(spare.name);
        if (spare.fd >= 0 && fill(spare, text) && ::rename(spare.name.c_str(), path.c_str()) == 0) {
            spare.in_use = true;
            spare.out_as = path.c_str();
            return;
        }
        // Gone or unusable: the next drop makes a new one.
        ::unlink(spare.name.c_str());
        mine.by_folder.erase(found);
        found = mine.by_folder.end();
    }
    SaveRecordMark(path, text);
    // The spare's file, replaced at this name, is gone: the file written
    // here takes its place.
    if (found != mine.by_folder.end() && found->second.out_as == path.c_str())
        found->second.Forget();
}

void Drop(const VIZ_String& path)
{
    const std::string folder = folder_of(path);
    Spares& mine = spares();
    Spare& spare = mine.by_folder[folder];
    if (!spare.name.empty() && !spare.in_use) {
        // A spare is at hand already (this one was written without it).
        ::unlink(path.c_str());
        return;
    }
    const std::string name = spare.in_use ? spare.name : temporary_name((folder + ".savedescr").c_str());
    if (rename_noreplace(path.c_str(), name.c_str()) == 0) {
        // The spare went out as another record's save descriptor, which
        // stays (its record is not indexed yet): this file is the spare now.
        if (spare.out_as != path.c_str())
            spare.Forget();
        spare.name = name;
        spare.in_use = false;
        spare.out_as.clear();
        return;
    }
    ::unlink(path.c_str());
    mine.by_folder.erase(folder);
}

void Release()
{
    AllSpares& all = all_spares();
    std::lock_guard<std::mutex> hold(all.lock);
    const auto found = all.by_thread.find(::pthread_self());
    if (found == all.by_thread.end())
        return;
    found->second.Release();
    all.by_thread.erase(found);
}

} // namespace SaveDescriptor
