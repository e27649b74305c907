#include "engine/database/search_job.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/database/database_manager.h"
#include "engine/database/db_server_log.h"
#include "viz/viz_exception.h"

namespace {

std::vector<std::string> WordsOf(const IPC_DA_DBServer::TSearchCriteria& criteria)
{
    std::vector<std::string> words;
    for (uint32_t i = 0; i < criteria.strings.count; ++i) {
        const char* w = criteria.strings.elements[i].value;
        words.emplace_back(w ? w : "");
    }
    return words;
}

constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens below a folder and never above it (no "..", no absolute link out).
int OpenBeneath(int folder, const char* relative, int flags)
{
    open_how how{};
    how.flags = uint64_t(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, folder, relative, &how, sizeof how));
}

} // namespace

WordMatcher::WordMatcher(std::vector<std::string> words) : words_(std::move(words)), found_(words_.size(), 0)
{
    for (const std::string& w : words_)
        longest_ = std::max(longest_, w.size());
    Reset();
}

void WordMatcher::Reset()
{
    left_ = 0;
    for (size_t i = 0; i < words_.size(); ++i) {
        found_[i] = words_[i].empty();
        left_ += !found_[i];
    }
    tail_.clear();
}

void WordMatcher::Feed(const unsigned char* data, size_t size)
{
    if (left_ == 0 || size == 0)
        return;
    const char* text = reinterpret_cast<const char*>(data);
    // Words that begin in the bytes before this block and end in it.
    if (!tail_.empty()) {
        seam_.assign(tail_);
        seam_.append(text, std::min(size, longest_ - 1));
    }
    for (size_t i = 0; i < words_.size() && left_; ++i) {
        if (found_[i])
            continue;
        const std::string& w = words_[i];
        if (memmem(text, size, w.data(), w.size()) ||
            (!tail_.empty() && memmem(seam_.data(), seam_.size(), w.data(), w.size()))) {
            found_[i] = 1;
            --left_;
        }
    }
    if (longest_ > 1) {
        const size_t keep = longest_ - 1;
        if (size >= keep) {
            tail_.assign(text + size - keep, keep);
        } else {
            tail_.append(text, size);
            if (tail_.size() > keep)
                tail_.erase(0, tail_.size() - keep);
        }
    }
}

SearchJob::SearchJob(DBServer_impl* servant, IPC_DA_DBServer::TSearchText* argument)
    : DBJob(servant, JobId{IPC_DA_DBServer::opSearchText, argument->id}), matcher_(WordsOf(argument->criteria))
{
    vuro_move(&argument_.value, argument);
}

SearchJob::~SearchJob()
{
    for (int fd : folders_)
        ::close(fd);
    if (folder_fd_ >= 0)
        ::close(folder_fd_);
}

void SearchJob::OpenRoots()
{
    for (const std::string& root : DataBaseManager::instance()->ArchiveRoots()) {
        char real[PATH_MAX];
        if (root.empty() || !realpath(root.c_str(), real))
            continue;
        const int fd = ::open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        folders_.push_back(fd);
        // A file name may spell the root as configured or as resolved.
        for (std::string prefix : {root, std::string(real)}) {
            if (prefix.back() != '/')
                prefix += '/';
            roots_.push_back({prefix, fd});
        }
    }
}

int SearchJob::OpenConfined(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (!slash || !slash[1])
        return kNoRecord;
    const size_t folder_length = size_t(slash - path) + 1;
    // Records of one day share their folder: it is opened once.
    const bool same_folder = folder_fd_ >= 0 && folder_.size() == folder_length &&
        folder_.compare(0, folder_length, path, folder_length) == 0;
    bool under_root = same_folder;
    for (size_t i = 0; !same_folder && i < roots_.size(); ++i) {
        const Root& r = roots_[i];
        if (folder_length < r.prefix.size() || r.prefix.compare(0, r.prefix.size(), path, r.prefix.size()) != 0)
            continue;
        under_root = true;
        const std::string below(path + r.prefix.size(), folder_length - r.prefix.size());
        const int folder = below.empty() ? ::dup(r.fd) : OpenBeneath(r.fd, below.c_str(), kFolderFlags);
        if (folder >= 0) {
            if (folder_fd_ >= 0)
                ::close(folder_fd_);
            folder_fd_ = folder;
            folder_.assign(path, folder_length);
            folder_prefix_ = r.prefix.size();
        }
        break;
    }
    if (under_root && folder_.size() == folder_length && folder_.compare(0, folder_length, path, folder_length) == 0) {
        // Records only, as for download and delete: never the engine's own
        // files beside them.
        if (!DataBaseManager::IsRecordPlace(std::string(path + folder_prefix_, std::strlen(path) - folder_prefix_)))
            return kNoRecord;
        const int fd = OpenBeneath(folder_fd_, slash + 1, kFileFlags);
        if (fd >= 0)
            return fd;
    }
    // A path through "..", an absolute link, a name that spells no root as
    // written, or a kernel without this call: judged by the file's real
    // path. Every other failure (no such file) is final.
    if (under_root && errno != EXDEV && errno != ENOSYS && errno != ELOOP)
        return OpenFailure(errno);
    const std::string real = DataBaseManager::instance()->RecordPath(VIZ_String(path));
    if (real.empty())
        return kNoRecord;
    const int fd = ::open(real.c_str(), kFileFlags);
    return fd >= 0 ? fd : OpenFailure(errno);
}

int SearchJob::OpenFailure(int error)
{
    // A file that is gone (deleted meanwhile) matches nothing; one that is
    // there but cannot be opened is a record the search could not read.
    return error == ENOENT || error == ENOTDIR ? kNoRecord : kFailed;
}

void SearchJob::LookUp(uint32_t first, uint32_t end)
{
    names_.clear();
    names_.reserve(end - first);
    const uint32_t* ids = argument_.value.recs.elements;
    const uint32_t low = *std::min_element(ids + first, ids + end);
    const uint32_t high = *std::max_element(ids + first, ids + end);
    std::string sql = "select MEDIA_ID, FILENAME from media where MEDIA_ID ";
    if (uint64_t(high - low) < 4 * uint64_t(end - first)) {
        // Ids close together: one range, the rows of other ids skipped.
        sql += "between " + std::to_string(low) + " and " + std::to_string(high);
    } else {
        sql += "in (";
        for (uint32_t j = first; j < end; ++j) {
            if (j > first)
                sql += ',';
            sql += std::to_string(ids[j]);
        }
        sql += ')';
    }
    try {
        DataBaseManager::instance()->ExecuteSql(
            sql.c_str(), nullptr,
            [this](DbRow& row) {
                if (row.size() == 2)
                    names_[uint32_t(std::strtoull(row[0].c_str(), nullptr, 10))] = std::move(row[1]);
            },
            [this] { return Cancelled(); });
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(dbsrv_group(), 2, "Search: file names one by one: %s\n", e.what());
        names_.clear();
    }
}

VIZ_String SearchJob::FileName(uint32_t media_id)
{
    auto it = names_.find(media_id);
    if (it == names_.end()) // not answered, or an id asked for twice
        return DataBaseManager::instance()->GetFileName(media_id);
    VIZ_String name = std::move(it->second);
    names_.erase(it);
    return name;
}

SearchJob::Result SearchJob::Matches(const VIZ_String& file)
{
    if (file.empty())
        return kNoMatch;
    const int fd = OpenConfined(file.c_str());
    if (fd < 0)
        return fd == kFailed ? kUnreadable : kNoMatch;
    matcher_.Reset();
    const bool all = argument_.value.criteria.mode == IPC_DA_DBServer::smAllOf;
    const bool any = argument_.value.criteria.mode == IPC_DA_DBServer::smAnyOf;
    // Reads until the answer is known: every word found (all of), one word
    // found (any of), or the end of the file.
    bool failed = false;
    while (!Cancelled() && !matcher_.AllFound() && !(any && matcher_.AnyFound())) {
        const ssize_t n = ::read(fd, block_.data(), block_.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A failed read is no "not found": the rest of the file is unknown.
        failed = n < 0;
        if (n <= 0)
            break;
        matcher_.Feed(block_.data(), size_t(n));
        if (size_t(n) < block_.size())
            break; // a short read of a file is its end
    }
    ::close(fd);
    if ((all && matcher_.AllFound()) || (any && matcher_.AnyFound()))
        return kMatch;
    return failed ? kUnreadable : kNoMatch;
}

void SearchJob::run()
{
    // By value: the request's record is packed, and a reference to one of
    // its members (std::min takes two) may be misaligned.
    const uint32_t count = argument_.value.recs.count;
    const uint32_t* const ids = argument_.value.recs.elements;
    std::vector<uint32_t> found;
    found.reserve(kRecordsPerMessage);
    uint32_t unreadable = 0, first_unreadable = 0;
    block_.resize(kBlock);
    auto send = [&](uint32_t processed, int code, const char* text, int value = 0) {
        IPC_DA_DBClient::TSearchProcess message{argument_.value.id,
                                                processed,
                                                {static_cast<vuro_uint32_t>(found.size()), found.data()},
                                                {code, value, const_cast<char*>(text)}};
        connection_.Send([&](IPC_DA_DBClient::DBClient_client_stub& s) { s.SearchProcess(&message); });
        found.clear();
    };
    const int mode = argument_.value.criteria.mode;
    if (mode != IPC_DA_DBServer::smAllOf && mode != IPC_DA_DBServer::smAnyOf) {
        EndShare();
        const std::string text = "Unknown search mode " + std::to_string(mode);
        send(0, 2, text.c_str());
        return;
    }
    uint32_t j = 0;
    try {
        OpenRoots();
        for (; j < count; ++j) {
            if (Cancelled()) {
                found.clear();
                EndShare();
                send(j, 5, "");
                return;
            }
            if (j % kLookupBatch == 0)
                LookUp(j, std::min<uint32_t>(count, j + kLookupBatch));
            const Result result = Matches(FileName(ids[j]));
            if (result == kMatch)
                found.push_back(ids[j]);
            if (result == kUnreadable && unreadable++ == 0)
                first_unreadable = ids[j];
            if ((j + 1) % kRecordsPerMessage == 0)
                send(j, 0, "");
        }
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(dbsrv_group(), 0, "Search error: %s\n", e.what());
        found.clear();
        EndShare();
        send(j, 2, e.what());
        return;
    }
    EndShare();
    if (unreadable == 0) {
        send(count, 0, "");
        return;
    }
    // Records whose files could not be read may hold the words: the search
    // says how many instead of reporting them as not found.
    std::string text = "Error reading: " + std::to_string(first_unreadable);
    if (unreadable > 1)
        text += " and " + std::to_string(unreadable - 1) + " more";
    dbsrv_peer_lines().unreadable.Print("Search: %s\n", text.c_str());
    send(count, 4, text.c_str(), int(std::min<uint32_t>(unreadable, INT32_MAX)));
}
