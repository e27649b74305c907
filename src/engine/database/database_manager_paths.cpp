// Confinement of the record files that the query server reads and deletes:
// a file name comes from the index, which an authenticated client can
// rewrite with SQL, so only record files inside the archive roots are
// served and deleted.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/database/database_manager.h"
#include "engine/odbc/db_exception.h"

namespace {

std::string RealPath(const std::string& path)
{
    if (path.empty())
        return {};
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool Digits(const std::string& s, size_t n)
{
    if (s.size() != n)
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A record's place below its archive root: type/yyyy/mm/dd/name.ext, the
// name and the extension not empty (an archive entry's root may lie below
// the storage root, so only the last five steps count). Counters, marks
// and the index lie elsewhere or have no such name.
bool RecordForm(const std::string& relative)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        parts.push_back(relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (parts.size() < 5)
        return false;
    const std::string* p = &parts[parts.size() - 5];
    if (p[0].empty() || p[0][0] == '.' || !Digits(p[1], 4) || !Digits(p[2], 2) || !Digits(p[3], 2))
        return false;
    const std::string& name = p[4];
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && dot + 1 < name.size() && name[0] != '.';
}

} // namespace

std::vector<std::string> DataBaseManager::ArchiveRoots()
{
    VIZ_Guard g(state_lock_);
    return archive_roots_;
}

std::string DataBaseManager::ArchivePath(const VIZ_String& file, bool may_be_missing, std::string* relative)
{
    const std::vector<std::string> roots = ArchiveRoots();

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
        if (real.compare(0, r.size(), r) == 0) {
            if (relative)
                *relative = real.substr(r.size());
            return real;
        }
    }
    return {};
}

bool DataBaseManager::IsRecordPlace(const std::string& relative) { return RecordForm(relative); }

std::string DataBaseManager::RecordPath(const VIZ_String& file)
{
    std::string relative;
    std::string real = ArchivePath(file, false, &relative);
    return !real.empty() && RecordForm(relative) ? real : std::string();
}

void DataBaseManager::DeleteArchiveRecord(int64_t media_id)
{
    // One hold for the check and the removal: the file name cannot change
    // in between.
    struct Hold {
        explicit Hold(VIZ_RW_Lock& l) : lock(l) { lock.acquire_write(); }
        ~Hold() { lock.release(); }
        VIZ_RW_Lock& lock;
    } hold(lock_);
    // An empty name names no file (the ODBC index gives it for an unknown
    // record): only the rows go.
    const VIZ_String file = GetFileName(media_id);
    if (!file.empty()) {
        std::string relative;
        const std::string real = ArchivePath(file, true, &relative);
        struct stat st;
        const bool present = !real.empty() && lstat(real.c_str(), &st) == 0;
        if (real.empty() || !RecordForm(relative) || (present && !S_ISREG(st.st_mode))) {
            char text[80];
            std::snprintf(text, sizeof text, "The file of record %lld is outside the archive",
                          static_cast<long long>(media_id));
            throw DB_Exception(2, VIZ_String(text));
        }
    }
    DeleteRecord(media_id);
}
