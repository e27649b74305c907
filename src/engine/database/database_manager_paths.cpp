// Confinement of the record files that the query server reads and deletes:
// a file name comes from the index, which an authenticated client can
// rewrite with SQL, so only files inside the archive roots are served.
#include <limits.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/database/database_manager.h"

namespace {

std::string RealPath(const std::string& path)
{
    if (path.empty())
        return {};
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

} // namespace

std::string DataBaseManager::ArchivePath(const VIZ_String& file, bool may_be_missing)
{
    std::vector<std::string> roots;
    lock_.acquire_write();
    roots.push_back(settings_.storage_root + settings_.storage_path);
    for (const ViviZuruvodParams& a : settings_.GetArchives())
        roots.push_back(a.storage_root + a.storage_path);
    lock_.release();

    std::string real = RealPath(file.c_str());
    if (real.empty() && may_be_missing) {
        const std::string name = file.c_str();
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos || slash + 1 == name.size())
            return {};
        const std::string leaf = name.substr(slash + 1);
        if (leaf == "." || leaf == "..")
            return {};
        real = RealPath(name.substr(0, slash ? slash : 1));
        if (!real.empty())
            real += (real.back() == '/' ? "" : "/") + leaf;
    }
    if (real.empty())
        return {};
    for (const std::string& root : roots) {
        std::string r = RealPath(root);
        if (r.empty())
            continue;
        if (r.back() != '/')
            r += '/';
        if (real.compare(0, r.size(), r) == 0)
            return real;
    }
    return {};
}
