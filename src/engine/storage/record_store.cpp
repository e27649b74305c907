#include "engine/storage/record_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/context/engine_context.h"
#include "engine/storage/da_client_errors.h"
#include "engine/storage/storage_log.h"
#include "viz/viz_errno_text.h"
#include "engine/storage/storage_env.h"

namespace {

// A failure of the record's data file: a storage crisis.
[[noreturn]] void data_file_failed(const VIZ_String& path)
{
    TraceLastError();
    const VIZ_String why = ErrnoReason();
    EngineContext::instance()->SetCrisisFlag(true);
    throw DAStorageFailed("Can't write file %s: %s", path.c_str(), why.c_str());
}

bool ends_with(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool is_number(const std::string& name)
{
    if (name.empty() || name.size() > 12)
        return false;
    for (char c : name)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

VIZ_String with_suffix(StoragePath& file, const char* suffix)
{
    VIZ_String name = file.full_path();
    name += suffix;
    return name;
}

// The note's file in folder (ending in '/') for the QV system's address.
std::string note_file(const std::string& folder, const t_ip_address& address)
{
    std::string name = folder + ".confirm-";
    char hex[9];
    if (address.version == 6) {
        for (uint8_t byte : address.ip6) {
            std::snprintf(hex, sizeof hex, "%02x", unsigned(byte));
            name += hex;
        }
    } else {
        std::snprintf(hex, sizeof hex, "%08x", unsigned(address.ip4));
        name += hex;
    }
    return name;
}

// A record whose note (at the path note) was written but whose description
// did not take its final name yet: both were complete, the rename is all
// that is left.
void finish_noted_record(const std::string& folder, const std::string& note)
{
    const std::string text = ConfirmationNote::Read(note);
    const std::string number = text.substr(0, text.find(' '));
    const std::string base = folder + number;
    if (is_number(number) && exists(base) && exists(base + ".download") && !exists(base + ".tmpdescr")) {
        VIZ_Debug_Print(da_client_group(), 1, "[ViviZuruvodClient::CleanDownloadFolder] finishing %s\n",
                        base.c_str());
        rename_noreplace((base + ".download").c_str(), (base + ".tmpdescr").c_str());
    }
}

} // namespace

RecordStore::Record::~Record()
{
    if (fd >= 0)
        ::close(fd);
}

RecordStore::RecordStore(const StoragePath& archive_root, const t_ip_address& address)
    : archive_root_(archive_root),
      download_(archive_root_.full_path(), "Download", ""),
      folder_path_(std::string(archive_root_.full_path().c_str()) + "Download/"),
      counter_(download_),
      note_(note_file(folder_path_, address))
{
}

RecordStore::~RecordStore()
{
    for (const int spare : spares_)
        ::close(spare);
    if (!writer_.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(writer_lock_);
        writer_stop_ = true;
    }
    block_ready_.notify_all();
    flush_wanted_.notify_one();
    writer_.join();
    digester_.join();
    flusher_.join();
}

void RecordStore::OpenFolder()
{
    if (!archive_root_.create_directories())
        VIZ_Debug_Print(da_client_group(), 0, "[ViviZuruvodClient::DownloadData] Can't create %s\n",
                        archive_root_.full_path().c_str());
    download_.create_directories();
    VIZ_Debug_Print(da_client_group(), 2, "Created download dir [%s]\n", download_.full_path().c_str());
    Fd folder(StorageFs().Open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::swap(folder_.fd, folder.fd);
}

void RecordStore::MakeSpares()
{
    // A spare is linked to its name through its descriptor's entry in /proc.
    if (::access("/proc/self/fd", X_OK) != 0) {
        spares_work_ = false;
        return;
    }
    for (size_t i = 0; i < kSpareFiles; ++i) {
        const int fd = StorageFs().Open(folder_path_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
                spares_work_ = false;
            return;
        }
        spares_.push_back(fd);
    }
}

int RecordStore::MakeFile(const std::string& path)
{
    if (spares_work_ && spares_.empty())
        MakeSpares();
    if (spares_.empty())
        return StorageFs().Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    char spare[32];
    std::snprintf(spare, sizeof spare, "/proc/self/fd/%d", spares_.back());
    if (StorageFs().LinkAt(AT_FDCWD, spare, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // A taken name or a folder that is gone leaves the spares for the
        // next name; any other failure lets them go (the next file makes
        // new ones, where the folder is then).
        const int error = errno;
        if (error != EEXIST && error != ENOENT) {
            for (const int fd : spares_)
                ::close(fd);
            spares_.clear();
        }
        errno = error;
        return -1;
    }
    ::close(spares_.back());
    spares_.pop_back();
    // Written through its name, so that the descriptor names the file.
    const int fd = StorageFs().Open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        StorageFs().Unlink(path.c_str());
        errno = error;
    }
    return fd;
}

void RecordStore::FinishNotedRecord()
{
    if (noted_finished_)
        return;
    noted_finished_ = true;
    finish_noted_record(folder_path_, note_.path());
}

void RecordStore::Begin(Record& record, int32_t type)
{
    if (first_)
        OpenFolder();
    record.type = type;
    record.file = StoragePath(archive_root_.full_path(), "Download/", "");
    // The data is written under a hidden name, created exclusively, and
    // takes its number only once it is flushed. A folder that is gone is
    // made again, once.
    bool made_folder = first_;
    for (;;) {
        const VIZ_String number = counter_.Next();
        record.file.set_name(number);
        record.part = folder_path_.c_str();
        record.part += ".";
        record.part += number;
        record.part += ".part";
        record.fd = MakeFile(record.part.c_str());
        record.open_error = record.fd < 0 ? errno : 0;
        if (record.fd >= 0 || (record.open_error != EEXIST && (record.open_error != ENOENT || made_folder)))
            break;
        if (record.open_error == ENOENT) {
            made_folder = true;
            OpenFolder();
        }
    }
    first_ = false;
    data_digest_.Start();
    VIZ_Debug_Print(da_client_group(), 2, "Start to download record[%s]\n", record.file.full_path().c_str());
}

int RecordStore::WriteBlock(Record& record, const void* data, size_t length)
{
    data_digest_.Add(data, length);
    return StoreBlock(record, data, length);
}

int RecordStore::StoreBlock(Record& record, const void* data, size_t length)
{
    if (!write_all(record.fd, data, length))
        return errno != 0 ? errno : EIO;
    record.size += length;
    return 0;
}

void RecordStore::AskFlush(int fd)
{
    {
        std::lock_guard<std::mutex> guard(writer_lock_);
        flush_fd_ = fd;
        ++flushes_asked_;
    }
    flush_wanted_.notify_one();
}

void RecordStore::FlushLoop()
{
    std::unique_lock<std::mutex> lock(writer_lock_);
    for (;;) {
        flush_wanted_.wait(lock, [&] { return writer_stop_ || flushes_asked_ != flushes_done_; });
        if (flushes_asked_ == flushes_done_)
            return;
        // Flushes asked while one runs are made by the next one.
        const uint64_t asked = flushes_asked_;
        const int fd = flush_fd_;
        const bool skip = block_error_ != 0;
        lock.unlock();
        // A failed flush may be the only one to see the error (the next
        // flush of the file may succeed), so it fails the record.
        const int error = skip || flush_data(fd) == 0 ? 0 : (errno != 0 ? errno : EIO);
        lock.lock();
        if (error != 0 && block_error_ == 0)
            block_error_ = error;
        flushes_done_ = asked;
        if (waiting_for_blocks_)
            block_done_.notify_all();
    }
}

void RecordStore::BlockLoop(bool digest)
{
    uint64_t& done = digest ? blocks_digested_ : blocks_written_;
    std::unique_lock<std::mutex> lock(writer_lock_);
    for (;;) {
        block_ready_.wait(lock, [&] { return writer_stop_ || blocks_handed_ != done; });
        if (blocks_handed_ == done)
            return;
        const Block block = blocks_[done % kBlocksInFlight];
        // Blocks that follow a failed write are passed over: their record
        // fails with the first error.
        const bool skip = !digest && block_error_ != 0;
        lock.unlock();
        int error = 0;
        if (digest)
            data_digest_.Add(block.data, block.length);
        else if (!skip) {
            Record& record = *block.record;
            error = StoreBlock(record, block.data, block.length);
            // A large record is flushed while it arrives, by the flushing
            // thread: its own flush then waits for the last stretch only.
            if (error == 0 && record.size - record.flush_asked >= kFlushStep) {
                AskFlush(record.fd);
                record.flush_asked = record.size;
            }
        }
        lock.lock();
        if (error != 0 && block_error_ == 0)
            block_error_ = error;
        ++done;
        if (waiting_for_blocks_)
            block_done_.notify_all();
    }
}

int RecordStore::AwaitBlocks(uint64_t in_flight)
{
    if (!writer_.joinable())
        return 0;
    std::unique_lock<std::mutex> lock(writer_lock_);
    const auto settled = [&] {
        return blocks_handed_ - std::min(blocks_written_, blocks_digested_) <= in_flight &&
            (in_flight != 0 || flushes_done_ == flushes_asked_);
    };
    if (!settled()) {
        waiting_for_blocks_ = true;
        block_done_.wait(lock, settled);
        waiting_for_blocks_ = false;
    }
    // The error stays until every block is done, so that the writing
    // thread passes over the blocks still queued behind the failed one.
    return in_flight == 0 ? std::exchange(block_error_, 0) : block_error_;
}

void RecordStore::Append(Record& record, const void* data, size_t length, bool more)
{
    if (record.streamed || more) {
        // The block before this one is written by now, or its failure is
        // thrown here.
        // Room for one more block in flight, or the failure of a block
        // before this one thrown here.
        if (const int error = AwaitBlocks(kBlocksInFlight - 1)) {
            errno = error;
            data_file_failed(record.file.full_path());
        }
        record.streamed = true;
        if (length == 0)
            return;
        if (!writer_.joinable()) {
            writer_ = std::thread([this] { BlockLoop(false); });
            pthread_setname_np(writer_.native_handle(), "record-writer");
            digester_ = std::thread([this] { BlockLoop(true); });
            pthread_setname_np(digester_.native_handle(), "record-digest");
            flusher_ = std::thread([this] { FlushLoop(); });
            pthread_setname_np(flusher_.native_handle(), "record-flusher");
        }
        {
            std::lock_guard<std::mutex> guard(writer_lock_);
            blocks_[blocks_handed_ % kBlocksInFlight] = {&record, data, length};
            ++blocks_handed_;
        }
        block_ready_.notify_all();
        return;
    }
    if (length == 0)
        return;
    if (const int error = WriteBlock(record, data, length)) {
        errno = error;
        data_file_failed(record.file.full_path());
    }
}

void RecordStore::SealData(Record& record, const void* description, size_t length)
{
    if (const int error = record.streamed ? AwaitBlocks(0) : 0) {
        errno = error;
        data_file_failed(record.file.full_path());
    }
    if (flush_data(record.fd) != 0)
        data_file_failed(record.file.full_path());
    record.summary = std::to_string(record.size);
    record.summary += ' ';
    record.summary += data_digest_.Hex();
    record.summary += ' ';
    record.summary += description_digest_.Of(description, length);
}

bool RecordStore::StoredAlready(Record& record, const FiledCheck& filed)
{
    const std::string stored = ConfirmationNote::Read(note_.path());
    const size_t space = stored.find(' ');
    const std::string number = stored.substr(0, space);
    if (space == std::string::npos || stored.compare(space + 1, std::string::npos, record.summary) != 0 ||
        !NotedRecordKept(number, record.size, filed))
        return false;
    VIZ_Debug_Print(da_client_group(), 1,
                    "[ViviZuruvodClient::DownloadData] record %s stored already, confirmed again\n", number.c_str());
    return true;
}

void RecordStore::PlaceData(Record& record)
{
    ::close(record.fd);
    record.fd = -1;
    for (int attempt = 0;; ++attempt) {
        if (rename_noreplace(record.part.c_str(), record.file.full_path().c_str()) == 0)
            break;
        if (errno != EEXIST || attempt == 100) {
            TraceLastError();
            throw DAStorageFailed("Can't write file %s: %s", record.file.full_path().c_str(), ErrnoReason());
        }
        // A taken name: the counter was set back (it is not flushed), so it
        // is brought up to the highest name present first.
        if (attempt == 0)
            RepairCounterFile(download_.full_path(), "[RepairCounterFile] ");
        record.file.set_name(counter_.Next());
    }
    record.placed = true;
}

void RecordStore::Describe(Record& record, const void* description, size_t length)
{
    const VIZ_String download = with_suffix(record.file, ".download");
    VIZ_Debug_Print(da_client_group(), 4,
                    "[ViviZuruvodClient::SaveDataDescription] Data descriptor will be saved as [%s]\n",
                    download.c_str());
    // Written under its own name: the data file's number is this record's
    // alone (it was taken by a rename that never replaces), and a
    // ".download" counts as complete only once the note names the record,
    // which is written after its flush. One that is there already is a
    // leftover, replaced.
    Fd fd(MakeFile(download.c_str()));
    if (fd.fd < 0 && errno == EEXIST && StorageFs().Unlink(download.c_str()) == 0)
        fd.fd = MakeFile(download.c_str());
    if (fd.fd < 0) {
        TraceLastError();
        throw DARecordCreationFailed("Failed to open file (%s): %s", download.c_str(), ErrnoReason());
    }
    if (!write_all(fd.fd, description, length) || flush_data(fd.fd) != 0) {
        TraceLastError();
        throw DAStorageFailed("Failed to write file (%s): %s", download.c_str(), ErrnoReason());
    }
}

void RecordStore::Note(Record& record)
{
    // The note names the record before its description takes the final
    // name; a run that finds the note and a complete ".download" beside the
    // data finishes that rename, so a note never stands for a record that
    // is not stored. From here on the note may name the record, whatever
    // fails: Drop clears it before it removes anything.
    record.noted = true;
    std::string text = record.file.name().c_str();
    text += ' ';
    text += record.summary;
    if (!note_.Write(text)) {
        TraceLastError();
        throw DAStorageFailed("Failed to write file (%s): %s", note_.path().c_str(), ErrnoReason());
    }
    // Never over a ".tmpdescr" that exists already; the folder is flushed so
    // that the finished name (and the data's number) survives a crash
    // before the record is confirmed.
    const VIZ_String finished = with_suffix(record.file, ".tmpdescr");
    record.described = rename_noreplace(with_suffix(record.file, ".download").c_str(), finished.c_str()) == 0;
    if (!record.described || folder_.fd < 0 || flush_file(folder_.fd) != 0) {
        if (record.described && folder_.fd < 0)
            errno = ENOENT;
        TraceLastError();
        throw DAStorageFailed("Failed to write file (%s): %s", finished.c_str(), ErrnoReason());
    }
}

void RecordStore::Confirmed() { ClearNote(false); }

void RecordStore::Drop(Record& record)
{
    // The writing thread is done with the record before its files go; a
    // failure of its last block was the failure being handled or is lost
    // with the record.
    if (record.streamed)
        AwaitBlocks(0);
    VIZ_Debug_Print(da_client_group(), 2, "[ViviZuruvodClient::RemoveRecord] %s\n", record.file.full_path().c_str());
    // From the description's rename on, the record belongs to the
    // post-processing, which may have filed it already: it is whole (data
    // and description flushed) and the note, flushed before the rename,
    // names it. It stays, so the record served again is recognised by the
    // note and confirmed, never stored a second time.
    if (record.described) {
        VIZ_Debug_Print(da_client_group(), 0,
                        "[ViviZuruvodClient::RemoveRecord] %s kept: described, the note names it\n",
                        record.file.full_path().c_str());
        return;
    }
    // A note that may name the record is cleared, durably, first. When it
    // cannot be and still names the record (the clear's write failed), the
    // record stays, complete as the note says (its data and description
    // were flushed before the note was written), and takes its final name:
    // a record the note names is never one that is gone. A clear whose
    // write went through left a note that names nothing for any reader,
    // whatever its flush did: such a record would never be recognised, so
    // it goes like any other.
    if (record.noted && !ClearNote(true) && NoteNames(record)) {
        rename_noreplace(with_suffix(record.file, ".download").c_str(),
                         with_suffix(record.file, ".tmpdescr").c_str());
        VIZ_Debug_Print(da_client_group(), 0, "[ViviZuruvodClient::RemoveRecord] %s kept: the note names it\n",
                        record.file.full_path().c_str());
        return;
    }
    StorageFs().Unlink(with_suffix(record.file, ".download").c_str());
    if (record.placed)
        StorageFs().Unlink(record.file.full_path().c_str());
    else if (!record.part.empty() && record.open_error == 0)
        StorageFs().Unlink(record.part.c_str());
}

bool RecordStore::ClearNote(bool flush)
{
    if (note_.Clear(flush))
        return true;
    TraceLastError();
    VIZ_Debug_Print(da_client_group(), 0, "[ViviZuruvodClient::ClearNote] cannot clear %s: %s\n",
                    note_.path().c_str(), ErrnoReason());
    return false;
}

bool RecordStore::NoteNames(const Record& record) const
{
    return ConfirmationNote::Read(note_.path()) == std::string(record.file.name().c_str()) + ' ' + record.summary;
}

bool RecordStore::NotedRecordKept(const std::string& number, uint64_t size, const FiledCheck& filed)
{
    if (!is_number(number))
        return false;
    const std::string base = folder_path_ + number;
    struct stat st;
    if (::lstat(base.c_str(), &st) != 0) {
        // Gone from Download: kept only where the post-processing put it.
        if (errno == ENOENT && filed(archive_root_.full_path().c_str(), number))
            return true;
        VIZ_Debug_Print(da_client_group(), 0,
                        "[ViviZuruvodClient::DownloadData] record %s named by the note is not kept: stored again\n",
                        base.c_str());
        return false;
    }
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) != size) {
        VIZ_Debug_Print(da_client_group(), 0,
                        "[ViviZuruvodClient::DownloadData] record %s named by the note is not whole: stored again\n",
                        base.c_str());
        return false;
    }
    for (const char* description : {".tmpdescr", ".download", ".savedescr"})
        if (::lstat((base + description).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return true;
    VIZ_Debug_Print(da_client_group(), 0,
                    "[ViviZuruvodClient::DownloadData] record %s named by the note has no description: stored again\n",
                    base.c_str());
    return false;
}

void RecordStore::CleanDownloadFolder(const VIZ_String& root)
{
    const std::string folder = std::string(root.c_str()) + "Download/";
    {
        // Nothing replaces the counter while its lock is held.
        VIZ_Guard guard(counter_file_lock());
        remove_replace_temporaries(root.c_str(), "Download.counter");
    }
    DIR* dir = OpenStorageListing(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        if (name.rfind(".confirm-", 0) != 0 || ends_with(name, ".new") || ends_with(name, ".tmp") ||
            is_replace_temporary(name, ""))
            continue;
        finish_noted_record(folder, folder + name);
    }
    for (const std::string& name : names) {
        bool gone = false;
        // Mark files and the note are replaced through temporaries of unique
        // names.
        if (is_replace_temporary(name, ""))
            gone = true;
        else if (name[0] == '.')
            gone = ends_with(name, ".part") || ends_with(name, ".tmp") || ends_with(name, ".new");
        else if (ends_with(name, ".download") || ends_with(name, ".tmp"))
            gone = true;
        else if (is_number(name))
            gone = !exists(folder + name + ".tmpdescr") && !exists(folder + name + ".savedescr") &&
                !exists(folder + name + ".bad");
        if (!gone)
            continue;
        VIZ_Debug_Print(da_client_group(), 1, "[ViviZuruvodClient::CleanDownloadFolder] removing %s%s\n",
                        folder.c_str(), name.c_str());
        StorageFs().Unlink((folder + name).c_str());
    }
}
