#include "engine/database/search_job.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// The cores this process may run on.
unsigned Cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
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

// One reading thread's own descriptors, block and matcher.
class SearchJob::Reader {
public:
    explicit Reader(const SearchJob& job) : job_(job), matcher_(job.matcher_), block_(kBlock) {}
    ~Reader()
    {
        if (folder_fd_ >= 0)
            ::close(folder_fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Result Matches(const VIZ_String& file);

private:
    // OpenConfined's answers other than a descriptor.
    static constexpr int kNoRecord = -1; // no record file in an archive root
    static constexpr int kFailed = -2;   // there, but it cannot be opened
    // A descriptor of the file when it lies inside an archive root.
    int OpenConfined(const char* path);
    static int OpenFailure(int error);

    const SearchJob& job_;
    WordMatcher matcher_;
    // The folder of the last record file opened, and its descriptor.
    std::string folder_;
    int folder_fd_ = -1;
    // The length of the root's prefix in folder_.
    size_t folder_prefix_ = 0;
    std::vector<unsigned char> block_;
};

SearchJob::SearchJob(DBServer_impl* servant, IPC_DA_DBServer::TSearchText* argument)
    : DBJob(servant, JobId{IPC_DA_DBServer::opSearchText, argument->id}), matcher_(WordsOf(argument->criteria))
{
    vuro_move(&argument_.value, argument);
}

SearchJob::~SearchJob()
{
    for (int fd : folders_)
        ::close(fd);
}

unsigned SearchJob::ExtraReaders(uint32_t records)
{
    const uint32_t messages = (records + kRecordsPerMessage - 1) / kRecordsPerMessage;
    return unsigned(std::min<uint64_t>({kExtraReaders, Cores() - 1, messages ? messages - 1 : 0}));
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

int SearchJob::Reader::OpenConfined(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (!slash || !slash[1])
        return kNoRecord;
    const size_t folder_length = size_t(slash - path) + 1;
    // Records of one day share their folder: it is opened once.
    const bool same_folder = folder_fd_ >= 0 && folder_.size() == folder_length &&
        folder_.compare(0, folder_length, path, folder_length) == 0;
    bool under_root = same_folder;
    for (size_t i = 0; !same_folder && i < job_.roots_.size(); ++i) {
        const Root& r = job_.roots_[i];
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

int SearchJob::Reader::OpenFailure(int error)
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

std::vector<VIZ_String> SearchJob::Names(uint32_t first, uint32_t end, std::exception_ptr* failure)
{
    LookUp(first, end);
    std::vector<VIZ_String> names;
    names.reserve(end - first);
    const uint32_t* const ids = argument_.value.recs.elements;
    for (uint32_t j = first; j < end; ++j) {
        if (j % kRecordsPerMessage == 0 && Cancelled())
            break;
        try {
            names.push_back(FileName(ids[j]));
        } catch (...) {
            // Thrown once the records before it are read and reported.
            *failure = std::current_exception();
            break;
        }
    }
    names_.clear();
    return names;
}

SearchJob::Result SearchJob::Reader::Matches(const VIZ_String& file)
{
    if (file.empty())
        return kNoMatch;
    const int fd = OpenConfined(file.c_str());
    if (fd < 0)
        return fd == kFailed ? kUnreadable : kNoMatch;
    matcher_.Reset();
    const bool all = job_.argument_.value.criteria.mode == IPC_DA_DBServer::smAllOf;
    const bool any = job_.argument_.value.criteria.mode == IPC_DA_DBServer::smAnyOf;
    // Reads until the answer is known: every word found (all of), one word
    // found (any of), or the end of the file.
    bool failed = false, cut = false;
    while (!matcher_.AllFound() && !(any && matcher_.AnyFound())) {
        if (job_.Cancelled()) {
            cut = true;
            break;
        }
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
    if (failed)
        return kUnreadable;
    return cut ? kCancelled : kNoMatch;
}

uint32_t SearchJob::ReadAll(const std::vector<VIZ_String>& names,
                            const std::function<void(uint32_t begin, uint32_t end, const Result* results)>& done)
{
    const uint32_t size = uint32_t(names.size());
    const uint32_t runs = (size + kRecordsPerMessage - 1) / kRecordsPerMessage;
    // What the readers share: each takes the next run of records, writes
    // their results and marks the run read; this thread hands the runs on
    // in order.
    struct Shared {
        std::vector<Result> results;
        std::unique_ptr<std::atomic<bool>[]> read;
        std::atomic<uint32_t> next{0};
        std::atomic<bool> stop{false}; // a reader failed, or this thread leaves
        std::mutex lock;
        std::condition_variable changed;
        std::exception_ptr failure; // under lock
    } shared;
    shared.results.resize(size);
    shared.read = std::make_unique<std::atomic<bool>[]>(runs);
    for (uint32_t r = 0; r < runs; ++r)
        shared.read[r].store(false, std::memory_order_relaxed);
    // Reads the next run; false when none is left or reading stops.
    auto read_run = [&](Reader& reader) {
        if (shared.stop.load() || Cancelled())
            return false;
        const uint32_t run = shared.next.fetch_add(1);
        if (run >= runs)
            return false;
        const uint32_t begin = run * kRecordsPerMessage, end = std::min(size, begin + kRecordsPerMessage);
        for (uint32_t i = begin; i < end; ++i) {
            const Result result = shared.stop.load() ? kCancelled : reader.Matches(names[i]);
            if (result == kCancelled)
                return false; // never marked read: nothing after it is reported
            shared.results[i] = result;
        }
        shared.read[run].store(true, std::memory_order_release);
        {
            std::lock_guard<std::mutex> g(shared.lock);
        }
        shared.changed.notify_all();
        return true;
    };

    Reader own(*this);
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<std::thread> threads;
    // Every reader ends before this function does, whichever way it leaves.
    struct Joined {
        Shared& shared;
        std::vector<std::thread>& threads;
        ~Joined()
        {
            shared.stop.store(true);
            for (std::thread& t : threads)
                t.join();
        }
    } joined{shared, threads};
    for (unsigned i = ExtraReaders(size); i > 0; --i) {
        readers.push_back(std::make_unique<Reader>(*this));
        try {
            threads.emplace_back([&shared, &read_run, reader = readers.back().get()] {
                try {
                    while (read_run(*reader)) {
                    }
                } catch (...) {
                    std::lock_guard<std::mutex> g(shared.lock);
                    if (!shared.failure)
                        shared.failure = std::current_exception();
                    shared.stop.store(true);
                }
                {
                    std::lock_guard<std::mutex> g(shared.lock);
                }
                shared.changed.notify_all();
            });
        } catch (const std::system_error& e) {
            // No thread to be had: the threads there are read it all.
            VIZ_Debug_Print(dbsrv_group(), 2, "Search: no further reading thread: %s\n", e.what());
            break;
        }
        pthread_setname_np(threads.back().native_handle(), "query-search");
    }

    uint32_t handed = 0; // runs handed on
    while (handed < runs && !shared.stop.load()) {
        while (handed < runs && shared.read[handed].load(std::memory_order_acquire) && !Cancelled()) {
            const uint32_t begin = handed * kRecordsPerMessage;
            const uint32_t end = std::min(size, begin + kRecordsPerMessage);
            done(begin, end, shared.results.data() + begin);
            ++handed;
        }
        if (handed == runs || Cancelled())
            break;
        if (read_run(own))
            continue;
        // Nothing left to take: the other readers' runs are waited for (a
        // cancel is seen within the wait's bound).
        std::unique_lock<std::mutex> g(shared.lock);
        shared.changed.wait_for(g, std::chrono::milliseconds(10),
                                [&] { return shared.read[handed].load() || shared.stop.load(); });
    }
    shared.stop.store(true);
    for (std::thread& t : threads)
        t.join();
    threads.clear();
    if (shared.failure)
        std::rethrow_exception(shared.failure);
    return handed == runs ? size : handed * kRecordsPerMessage;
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
    uint32_t j = 0; // the records examined and reported
    bool cancelled = false;
    try {
        OpenRoots();
        for (uint32_t first = 0; first < count && !cancelled; first += kLookupBatch) {
            if (Cancelled()) {
                cancelled = true;
                break;
            }
            const uint32_t end = std::min<uint32_t>(count, first + kLookupBatch);
            std::exception_ptr failure;
            const std::vector<VIZ_String> names = Names(first, end, &failure);
            const uint32_t read = ReadAll(names, [&](uint32_t begin, uint32_t stop, const Result* results) {
                for (uint32_t i = begin; i < stop; ++i) {
                    const uint32_t id = ids[first + i];
                    if (results[i - begin] == kMatch)
                        found.push_back(id);
                    if (results[i - begin] == kUnreadable && unreadable++ == 0)
                        first_unreadable = id;
                }
                j = first + stop;
                if (j % kRecordsPerMessage == 0)
                    send(j - 1, 0, "");
            });
            // Fewer names or records read than asked for: a cancel came.
            cancelled = read < names.size() || (!failure && names.size() < end - first);
            if (!cancelled && failure)
                std::rethrow_exception(failure);
        }
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(dbsrv_group(), 0, "Search error: %s\n", e.what());
        found.clear();
        EndShare();
        send(j, 2, e.what());
        return;
    }
    if (cancelled) {
        found.clear();
        EndShare();
        send(j, 5, "");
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
