#include "engine/storage/save_descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "engine/storage/record_files.h"
#include "engine/storage/mark_files.h"
#include "engine/storage/spare_files.h"
#include "engine/storage/storage_env.h"

namespace {

constexpr size_t kPadding = 512;

using Spare = SpareFile;

// The calling thread's spare of each folder: its path, the file held open
// (it follows the file through its renames), the size of the text last
// written into it, and whether it is in use as a save descriptor right
// now, and as which.
std::map<std::string, SpareFile>& my_spares() { return SpareFiles::Mine(SpareUse::save_descriptor); }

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
    if (spare.size != off_t(bytes.size()) && StorageFs().Truncate(spare.fd, off_t(bytes.size())) != 0)
        return false;
    spare.size = off_t(bytes.size());
    return flush_data(spare.fd) == 0;
}

// Whether the spare may be written: open (the file its name carries, when
// it holds none), and the file it holds is the one its name carries, our
// own with that one name (a save descriptor replaced by another file's
// second name comes back as the spare).
bool ready(Spare& spare)
{
    if (spare.fd < 0)
        spare.fd = StorageFs().Open(spare.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat named;
    return spare.fd >= 0 && ::lstat(spare.path.c_str(), &named) == 0 &&
        IsOwnSpare(spare.fd, named.st_dev, named.st_ino);
}

} // namespace

namespace SaveDescriptor {

void Write(const VIZ_String& path, const VIZ_String& text)
{
    const std::string folder = folder_of(path);
    auto& mine = my_spares();
    auto found = mine.find(folder);
    if (found != mine.end() && !found->second.in_use) {
        Spare& spare = found->second;
        if (ready(spare) && fill(spare, text) && StorageFs().Rename(spare.path.c_str(), path.c_str()) == 0) {
            spare.in_use = true;
            spare.out_as = path.c_str();
            return;
        }
        // Gone, unusable or not ours alone (its other name keeps the file):
        // the next drop makes a new one.
        StorageFs().Unlink(spare.path.c_str());
        mine.erase(found);
        found = mine.end();
    }
    SaveRecordMark(path, text);
    // The spare's file, replaced at this name, is gone: the file written
    // here takes its place.
    if (found != mine.end() && found->second.out_as == path.c_str())
        found->second.Forget();
}

void Drop(const VIZ_String& path)
{
    const std::string folder = folder_of(path);
    auto& mine = my_spares();
    Spare& spare = mine[folder];
    if (!spare.path.empty() && !spare.in_use) {
        // A spare is at hand already (this one was written without it).
        StorageFs().Unlink(path.c_str());
        return;
    }
    const std::string name = spare.in_use ? spare.path : temporary_name((folder + ".savedescr").c_str());
    if (rename_noreplace(path.c_str(), name.c_str()) == 0) {
        // The spare went out as another record's save descriptor, which
        // stays (its record is not indexed yet): this file is the spare now.
        if (spare.out_as != path.c_str())
            spare.Forget();
        spare.path = name;
        spare.in_use = false;
        spare.out_as.clear();
        return;
    }
    StorageFs().Unlink(path.c_str());
    mine.erase(folder);
}

} // namespace SaveDescriptor
