#include "engine/archiving/noted_record.h"
#include "engine/storage/storage_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "engine/database/described_place.h"
#include "engine/storage/mark_files.h"
#include "engine/storage/storage_log.h"

namespace {

// A regular file at path (not followed through a link) of exactly size
// bytes, or of any size but 0 when size is 0.
bool regular_file(const std::string& path, uint64_t size)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return size == 0 ? st.st_size > 0 : uint64_t(st.st_size) == size;
}

// Whether the regular file at path holds exactly the given bytes.
bool holds(const std::string& path, const char* bytes, size_t size)
{
    const int fd = OpenStoragePath(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == size;
    std::vector<char> read_back(same ? size : 0);
    size_t at = 0;
    while (same && at < size) {
        const ssize_t n = ::read(fd, read_back.data() + at, size - at);
        if (n < 0 && errno == EINTR)
            continue;
        same = n > 0;
        at += same ? size_t(n) : 0;
    }
    ::close(fd);
    return same && std::memcmp(read_back.data(), bytes, size) == 0;
}

// Whether two spellings name one folder.
bool same_folder(const std::string& one, const std::string& other)
{
    struct stat a, b;
    return ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && S_ISDIR(a.st_mode) &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The record's data at base (a path without extension): one of the names
// the post-processing gives it, whole.
bool data_whole(const std::string& base, const VIZ_String& extension, uint64_t size)
{
    // Audio may be decoded (and renamed) on the way: it has to exist only.
    if (extension == ".wav")
        return regular_file(base + ".wav", 0) || regular_file(base + ".mp3", 0);
    return regular_file(base + extension.c_str(), size);
}

} // namespace

bool NotedRecordFiled(const std::string& root, const std::string& number, const char* description,
                      size_t description_size, uint64_t size)
{
    DescribedPlace place;
    if (!ReadDescribedPlace(description, description_size, place))
        return false;
    const VIZ_String extension(place.extension.c_str());

    // On its way: the save descriptor names the data's final place, a
    // numbered name in the record's dated folder.
    const std::string folder = root + place.folder;
    const std::string planned =
        ReadMarkFile(VIZ_String((root + "Download/" + number + ".savedescr").c_str())).c_str();
    const size_t slash = planned.rfind('/');
    if (slash != std::string::npos && planned.size() == slash + 13 &&
        planned.find_first_not_of("0123456789", slash + 1) == std::string::npos &&
        same_folder(planned.substr(0, slash + 1), folder) && data_whole(planned, extension, size))
        return true;

    // Filed: a description of the same bytes in its dated folder, its data
    // beside it.
    DIR* dir = OpenStorageListing(folder.c_str());
    if (!dir)
        return false;
    std::vector<std::string> bases;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".descr") == 0)
            bases.push_back(folder + name.substr(0, name.size() - 6));
    }
    ::closedir(dir);
    for (const std::string& base : bases) {
        if (regular_file(base + ".descr", description_size) && holds(base + ".descr", description, description_size) &&
            data_whole(base, extension, size)) {
            VIZ_Debug_Print(da_client_group(), 2, "[NotedRecordFiled] record %s was filed as %s\n", number.c_str(),
                            base.c_str());
            return true;
        }
    }
    return false;
}
