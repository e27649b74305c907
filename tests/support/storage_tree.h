// What an archiver's storage tree holds, read while the engine may still add
// and remove files in it: nothing here throws, and a file that goes while
// the tree is read is simply left out. Paths are relative to the root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Every regular file below root.
inline std::vector<std::string> FilesBelow(const std::string& root)
{
    std::vector<std::string> out;
    std::error_code ec;
    const std::string prefix = root + "/";
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && it->path().string().rfind(prefix, 0) == 0)
            out.push_back(it->path().string().substr(prefix.size()));
    return out;
}

// The record descriptions among files that are filed, outside "Download".
inline std::vector<std::string> FiledDescriptions(const std::vector<std::string>& files)
{
    std::vector<std::string> out;
    for (const std::string& f : files)
        if (f.rfind("Download/", 0) != 0 && std::filesystem::path(f).extension() == ".descr")
            out.push_back(f);
    return out;
}
