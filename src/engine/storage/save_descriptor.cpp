#include "engine/storage/save_descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "engine/storage/record_files.h"
#include "engine/storage/mark_files.h"

namespace {

constexpr size_t kPadding = 512;

// The calling thread's spare of each folder: its name, and whether it is in
// use as a save descriptor right now.
struct Spare {
    std::string name;
    bool in_use = false;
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
    ~Spares() { Release(); }
};

Spares& spares()
{
    thread_local Spares own;
    return own;
}

std::string folder_of(const VIZ_String& path)
{
    const std::string text = path.c_str();
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

// The text padded with NUL bytes into the spare, flushed; false with errno.
bool fill(const std::string& spare, const VIZ_String& text)
{
    std::string bytes(text.c_str(), text.length());
    bytes.resize((bytes.size() / kPadding + 1) * kPadding, '\0');
    Fd fd(::open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (!pwrite_all(fd.fd, bytes.data(), bytes.size(), 0))
        return false;
    if (st.st_size > off_t(bytes.size()) && ::ftruncate(fd.fd, off_t(bytes.size())) != 0)
        return false;
    return flush_data(fd.fd) == 0;
}

} // namespace

namespace SaveDescriptor {

void Write(const VIZ_String& path, const VIZ_String& text)
{
    const std::string folder = folder_of(path);
    auto found = spares().by_folder.find(folder);
    if (found != spares().by_folder.end() && !found->second.in_use) {
        if (fill(found->second.name, text) && ::rename(found->second.name.c_str(), path.c_str()) == 0) {
            found->second.in_use = true;
            return;
        }
        // Gone or unusable: the next drop makes a new one.
        ::unlink(found->second.name.c_str());
        spares().by_folder.erase(found);
    }
    SaveRecordMark(path, text);
}

void Drop(const VIZ_String& path)
{
    const std::string folder = folder_of(path);
    Spare& spare = spares().by_folder[folder];
    if (!spare.name.empty() && !spare.in_use) {
        // A spare is at hand already (this one was written without it).
        ::unlink(path.c_str());
        return;
    }
    const std::string name = spare.in_use ? spare.name : temporary_name((folder + ".savedescr").c_str());
    if (rename_noreplace(path.c_str(), name.c_str()) == 0) {
        spare.name = name;
        spare.in_use = false;
        return;
    }
    ::unlink(path.c_str());
    spares().by_folder.erase(folder);
}

void Release() { spares().Release(); }

} // namespace SaveDescriptor
