#include "engine/storage/storage_path.h"
#include "engine/storage/storage_env.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The relative path is cut before each separator (a leading separator
// belongs to the first piece); after each piece the text so far is made a
// folder, except after a lone separator that another separator follows (the
// first half of a "//"). A one-letter folder name is made like any other.
bool CreateDirectories(const std::string& base, const std::string& relative)
{
    auto make = [](const std::string& dir) { return StorageFs().MakeFolder(dir.c_str(), 0777) == 0 || errno == EEXIST; };
    if (relative.empty())
        return make(base);
    // Nearly always the folders are there already: one look instead of a
    // failed mkdir for each of them.
    const int there = OpenStoragePath((base + relative).c_str(), O_PATH | O_DIRECTORY);
    if (there >= 0) {
        ::close(there);
        return true;
    }
    std::string text = base;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = start + 1;
        while (end < relative.size() && !is_separator(relative[end]))
            ++end;
        text.append(relative, start, end - start);
        const bool skip = end - start == 1 && is_separator(relative[start]) && end < relative.size() &&
            is_separator(relative[end]);
        if (!skip && !make(text))
            return false;
        start = end;
    }
    return true;
}

} // namespace

StoragePath::StoragePath(const VIZ_String& root, const VIZ_String& path, const VIZ_String& name)
    : root_(root), path_(path), name_(name), valid_(false)
{
}

const VIZ_String& StoragePath::full_path()
{
    if (!valid_) {
        full_path_ = root_;
        full_path_ += path_;
        full_path_ += name_;
        valid_ = true;
    }
    return full_path_;
}

void StoragePath::set_root(const VIZ_String& root)
{
    root_ = root;
    valid_ = false;
}

void StoragePath::set_path(const VIZ_String& path)
{
    path_ = path;
    valid_ = false;
}

void StoragePath::set_name(const VIZ_String& name)
{
    name_ = name;
    valid_ = false;
}

bool StoragePath::create_directories() { return CreateDirectories(root_.c_str(), path_.c_str()); }

bool StoragePath::exists()
{
    const int fd = OpenStoragePath(full_path().c_str(), O_PATH);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}
