#include "engine/archiving/vivizuruvod_client.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/storage_log.h"
#include "engine/storage/mark_files.h"
#include "engine/storage/record_files.h"
#include "engine/context/engine_context.h"
#include "engine/context/profile_timer.h"
#include "viz/viz_build_info.h"
#include "vuro/ipc/vuro_ipc_support.h"

using IPC_DA_External::t_da_get_rsp;
using IPC_DA_External::t_da_read_rsp;

namespace {

VIZ_String with_suffix(StoragePath& file, const char* suffix)
{
    VIZ_String name = file.full_path();
    name += suffix;
    return name;
}

// The text of errno, for the failures that name a file and the reason.
const char* reason() { return errno != 0 ? ::strerror(errno) : "unknown error"; }

// A failed data block (of the first answer or a further one).
[[noreturn]] void throw_block_failure(int32_t result)
{
    ViviZuruvodClient::TraceLastError();
    if (result == 2)
        throw IDCClientError("Access to QV System is not allowed");
    throw IDCClientError("Failed to retrieve data from QV System.");
}

std::shared_ptr<EVP_MD_CTX> new_digest()
{
    std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw VIZ_Exception("SHA-256 is not available");
    return ctx;
}

// The digest's value in hexadecimal.
std::string finish_digest(EVP_MD_CTX* ctx)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, value, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[value[i] >> 4];
        text += kHex[value[i] & 15];
    }
    return text;
}

// What the confirmation note holds of a record: its size and the digests of
// its data and its description.
std::string note_text(ViviZuruvodClient::Record& record, const vuro_bytes& description)
{
    std::shared_ptr<EVP_MD_CTX> descr = new_digest();
    EVP_DigestUpdate(descr.get(), description.data, description.length);
    return std::to_string(record.size) + " " + finish_digest(record.digest.get()) + " " + finish_digest(descr.get());
}

// Appends a block to the data file; a failed write is a storage crisis.
void append_block(int fd, const vuro_bytes& data, StoragePath& file, ViviZuruvodClient::Record& record)
{
    if (data.length == 0)
        return;
    EVP_DigestUpdate(record.digest.get(), data.data, data.length);
    record.size += data.length;
    if (write_all(fd, data.data, data.length))
        return;
    ViviZuruvodClient::TraceLastError();
    const VIZ_String why = reason();
    EngineContext::instance()->SetCrisisFlag(true);
    throw DAStorageFailed("Can't write file %s: %s", file.full_path().c_str(), why.c_str());
}

} // namespace

namespace {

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

// A record whose note (at the path note) was written but whose description
// did not take its final name yet: both were complete, the rename is all
// that is left.
void finish_noted_record(const std::string& folder, const std::string& note)
{
    auto exists = [&](const std::string& name) {
        struct stat st;
        return ::lstat((folder + name).c_str(), &st) == 0;
    };
    const std::string text = ConfirmationNote::Read(note);
    const std::string number = text.substr(0, text.find(' '));
    if (is_number(number) && exists(number) && exists(number + ".download") && !exists(number + ".tmpdescr")) {
        VIZ_Debug_Print(da_client_group(), 1, "[ViviZuruvodClient::CleanDownloadFolder] finishing %s%s\n",
                        folder.c_str(), number.c_str());
        rename_noreplace((folder + number + ".download").c_str(), (folder + number + ".tmpdescr").c_str());
    }
}

} // namespace

ViviZuruvodClient::ViviZuruvodClient(const t_ip_address& address, int32_t data_type, const StoragePath& archive_root)
    : address_(address), data_type_(data_type), archive_root_(archive_root)
{
}

void ViviZuruvodClient::Connect()
{
    p_connection_.reset();
    p_connection_ = std::make_shared<ViviZuruvodConnection>(address_);
    p_connection_->Connect();
}

void ViviZuruvodClient::Login(const VIZ_String& account)
{
    VIZ_ASSERT(p_connection_);
    const char* version = stamp_info_version();
    VIZ_OS_Debug_Print("[ViviZuruvodClient::Login] Engine version: %s", version);
    IPC_DA_External::t_da_login request{const_cast<char*>(account.c_str()), const_cast<char*>(version)};
    IPC_DA_External::t_da_login_rsp answer{};
    p_connection_->AuthStub()->Login(&answer, &request);
    switch (answer.result) {
    case 1:
        throw IDCClientError("Failed to login to QV System");
    case 3:
        throw IDCClientError("Failed to login: QV system is busy");
    case 2:
        throw IncompartibleVersionException("The QV ViviZuruvodr version is incompatible.");
    default:
        break;
    }
}

StoragePath ViviZuruvodClient::DownloadData()
{
    if (finish_note_) {
        // The note is this QV system's, so this client's alone: its record
        // is finished here too, where the start's cleanup was left out
        // because another archiver works on the root.
        finish_note_ = false;
        finish_noted_record((archive_root_.full_path() + "Download/").c_str(), NoteFile().c_str());
    }
    IPC_DA_External::Get* get = p_connection_->GetStub();
    VURO_Value<t_da_get_rsp> answer;
    answer.value.result = 1;
    answer.value.first_block.result = 1;
    get->GetRecord(&answer.value, t_da_data_type(data_type_));
    if (answer.value.result == 1)
        throw IDCNoData();
    if (answer.value.result == 2)
        throw IDCClientError("Access to QV System is not allowed");
    VIZ_Debug_Print(da_client_group(), 2, "[ViviZuruvodClient::DownloadData] Got record [%d]\n",
                    int(answer.value.type));

    if (!archive_root_.create_directories())
        VIZ_Debug_Print(da_client_group(), 0, "[ViviZuruvodClient::DownloadData] Can't create %s\n",
                        archive_root_.full_path().c_str());
    StoragePath download(archive_root_.full_path(), "Download", "");
    download.create_directories();
    VIZ_Debug_Print(da_client_group(), 2, "Created download dir [%s]\n", download.full_path().c_str());

    Record record;
    record.type = answer.value.type;
    record.file = StoragePath(archive_root_.full_path(), "Download/", "");
    // The data is written under a hidden name, created exclusively, and
    // takes its number only once it is flushed.
    for (;;) {
        const VIZ_String number = GetRecordFileName(download);
        record.file.set_name(number);
        record.part = archive_root_.full_path() + "Download/." + number + ".part";
        record.fd = ::open(record.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        record.open_error = record.fd < 0 ? errno : 0;
        if (record.fd >= 0 || errno != EEXIST)
            break;
    }
    Fd data_file(record.fd);
    VIZ_Debug_Print(da_client_group(), 2, "Start to download record[%s]\n", record.file.full_path().c_str());

    try {
        WriteDataFile(answer.value, record);
        if (check_note_) {
            check_note_ = false;
            const std::string stored = ConfirmationNote::Read(Note().path());
            const size_t space = stored.find(' ');
            const std::string number = stored.substr(0, space);
            if (space != std::string::npos && record.summary == stored.substr(space + 1) &&
                NotedRecordKept(number, record.size)) {
                // The record stored last and not confirmed, served again.
                VIZ_Debug_Print(da_client_group(), 1,
                                "[ViviZuruvodClient::DownloadData] record %s stored already, confirmed again\n",
                                number.c_str());
                RemoveRecord(record);
                get->ConfirmRecord();
                ClearNote(false);
                return record.file;
            }
        }
        PlaceDataFile(record);
        SaveDataDescription(answer.value, record);
    } catch (const VIZ_Exception&) {
        // The failure keeps its kind: the thread tells storage failures
        // from those of the QV system by it.
        RemoveRecord(record);
        throw;
    }

    get->ConfirmRecord();
    ClearNote(false);
    VIZ_Debug_Print(da_client_group(), 2, "Record has been sucessfuly downloaded[%s]\n",
                    record.file.full_path().c_str());
    return record.file;
}

ConfirmationNote& ViviZuruvodClient::Note()
{
    const VIZ_String path = NoteFile();
    if (!note_ || note_->path() != path.c_str())
        note_ = std::make_unique<ConfirmationNote>(path.c_str());
    return *note_;
}

VIZ_String ViviZuruvodClient::NoteFile()
{
    VIZ_String name = archive_root_.full_path() + "Download/.confirm-";
    char hex[3];
    if (address_.version == 6) {
        for (uint8_t byte : address_.ip6) {
            std::snprintf(hex, sizeof hex, "%02x", unsigned(byte));
            name += hex;
        }
    } else {
        VIZ_String v4;
        v4.format("%08x", unsigned(address_.ip4));
        name += v4;
    }
    return name;
}

bool ViviZuruvodClient::ClearNote(bool flush)
{
    ConfirmationNote& note = Note();
    if (note.Clear(flush))
        return true;
    TraceLastError();
    VIZ_Debug_Print(da_client_group(), 0, "[ViviZuruvodClient::ClearNote] cannot clear %s: %s\n",
                    note.path().c_str(), reason());
    return false;
}

bool ViviZuruvodClient::NotedRecordKept(const std::string& number, uint64_t size)
{
    if (!is_number(number))
        return false;
    const std::string base = std::string(archive_root_.full_path().c_str()) + "Download/" + number;
    struct stat st;
    if (::lstat(base.c_str(), &st) != 0) {
        // Gone from Download: the post-processing took it on (the download
        // never removes a record while the note may name it); its save
        // descriptor says so while it is on its way.
        if (errno != ENOENT)
            return false;
        VIZ_Debug_Print(da_client_group(), 2, "[ViviZuruvodClient::DownloadData] record %s moved on\n",
                        number.c_str());
        return true;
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

void ViviZuruvodClient::PlaceDataFile(Record& record)
{
    StoragePath download(archive_root_.full_path(), "Download", "");
    for (int attempt = 0;; ++attempt) {
        if (rename_noreplace(record.part.c_str(), record.file.full_path().c_str()) == 0)
            break;
        if (errno != EEXIST || attempt == 100) {
            TraceLastError();
            throw DAStorageFailed("Can't write file %s: %s", record.file.full_path().c_str(), reason());
        }
        // A taken name: the counter was set back (it is not flushed), so it
        // is brought up to the highest name present first.
        if (attempt == 0)
            RepairCounterFile(download.full_path(), "[RepairCounterFile] ");
        record.file.set_name(GetRecordFileName(download));
    }
    record.placed = true;
}

void ViviZuruvodClient::WriteDataFile(const t_da_get_rsp& answer, Record& record)
{
    if (record.fd < 0) {
        errno = record.open_error;
        TraceLastError();
        EngineContext::instance()->SetCrisisFlag(true);
        throw DARecordCreationFailed("Can't create data file (%s): %s", record.file.full_path().c_str(), reason());
    }
    if (!record.digest)
        record.digest = new_digest();
    // The first block's result counts like any other block's: a record
    // whose data failed is never stored and confirmed.
    if (answer.first_block.result != 0)
        throw_block_failure(answer.first_block.result);
    append_block(record.fd, answer.first_block.data, record.file, record);

    bool more = answer.first_block.more;
    while (more) {
        VURO_Value<t_da_read_rsp> block;
        block.value.result = 1;
        p_connection_->GetStub()->ReadData(&block.value);
        more = block.value.more;
        if (block.value.result != 0)
            throw_block_failure(block.value.result);
        if (block.value.data.length == 0) {
            VIZ_Debug_Print(da_client_group(), 0, "Got %d bytes [%s], nothing to store!\n", 0,
                            record.file.full_path().c_str());
            // Data that ends while more is announced is a truncated record.
            if (more)
                throw IDCClientError("Failed to retrieve data from QV System.");
            break;
        }
        append_block(record.fd, block.value.data, record.file, record);
    }
    if (flush_data(record.fd) != 0) {
        TraceLastError();
        const VIZ_String why = reason();
        EngineContext::instance()->SetCrisisFlag(true);
        throw DAStorageFailed("Can't write file %s: %s", record.file.full_path().c_str(), why.c_str());
    }
    record.summary = note_text(record, answer.description);
}

void ViviZuruvodClient::SaveDataDescription(const t_da_get_rsp& answer, Record& record)
{
    const VIZ_String download = with_suffix(record.file, ".download");
    const VIZ_String finished = with_suffix(record.file, ".tmpdescr");
    VIZ_Debug_Print(da_client_group(), 4, "[ViviZuruvodClient::SaveDataDescription] Data descriptor will be saved as [%s]\n",
                    download.c_str());
    // Written under its own name: the data file's number is this record's
    // alone (it was taken by a rename that never replaces), and a
    // ".download" counts as complete only once the note names the record,
    // which is written after its flush.
    {
        Fd fd(::open(download.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.fd < 0) {
            TraceLastError();
            throw DARecordCreationFailed("Failed to open file (%s): %s", download.c_str(), reason());
        }
        if (!write_all(fd.fd, answer.description.data, answer.description.length) || flush_data(fd.fd) != 0) {
            TraceLastError();
            throw DAStorageFailed("Failed to write file (%s): %s", download.c_str(), reason());
        }
    }
    // The note names the record before its description takes the final
    // name; a run that finds the note and a complete ".download" beside the
    // data finishes that rename (CleanDownloadFolder), so a note never
    // stands for a record that is not stored.
    // From here on the note may name the record, whatever fails: the
    // clean-up clears it before it removes anything.
    ConfirmationNote& note = Note();
    record.noted = true;
    if (!note.Write(std::string(record.file.name().c_str()) + " " + record.summary)) {
        TraceLastError();
        throw DAStorageFailed("Failed to write file (%s): %s", note.path().c_str(), reason());
    }
    // Never over a ".tmpdescr" that exists already; the folder is flushed so
    // that the finished name survives a crash before it is confirmed.
    const bool renamed = rename_noreplace(download.c_str(), finished.c_str()) == 0;
    record.described = renamed;
    if (!renamed || !sync_parent_folder(finished.c_str())) {
        TraceLastError();
        throw DAStorageFailed("Failed to write file (%s): %s", finished.c_str(), reason());
    }
}

void ViviZuruvodClient::RemoveRecord(Record& record)
{
    VIZ_Debug_Print(da_client_group(), 2, "[ViviZuruvodClient::RemoveRecord] %s\n", record.file.full_path().c_str());
    // A note that may name the record is cleared, durably, first. When it
    // cannot be, the record stays, complete as the note says (its data and
    // description were flushed before the note was written), and takes its
    // final name: a record the note names is never one that is gone.
    if (record.noted && !ClearNote(true)) {
        const VIZ_String download = with_suffix(record.file, ".download");
        if (!record.described)
            rename_noreplace(download.c_str(), with_suffix(record.file, ".tmpdescr").c_str());
        VIZ_Debug_Print(da_client_group(), 0, "[ViviZuruvodClient::RemoveRecord] %s kept: the note names it\n",
                        record.file.full_path().c_str());
        return;
    }
    if (record.described)
        ::unlink(with_suffix(record.file, ".tmpdescr").c_str());
    ::unlink(with_suffix(record.file, ".download").c_str());
    if (record.fd >= 0 && !record.placed)
        ::unlink(record.part.c_str());
    if (record.placed)
        ::unlink(record.file.full_path().c_str());
}

void ViviZuruvodClient::CleanDownloadFolder(const VIZ_String& root)
{
    const std::string folder = std::string(root.c_str()) + "Download/";
    {
        // Nothing replaces the counter while its lock is held.
        VIZ_Guard guard(counter_file_lock());
        remove_replace_temporaries(root.c_str(), "Download.counter");
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    auto exists = [&](const std::string& name) {
        struct stat st;
        return ::lstat((folder + name).c_str(), &st) == 0;
    };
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
            gone = !exists(name + ".tmpdescr") && !exists(name + ".savedescr") && !exists(name + ".bad");
        if (!gone)
            continue;
        VIZ_Debug_Print(da_client_group(), 1, "[ViviZuruvodClient::CleanDownloadFolder] removing %s%s\n",
                        folder.c_str(), name.c_str());
        ::unlink((folder + name).c_str());
    }
}

void ViviZuruvodClient::TraceLastError()
{
    // errno stays for the failure's own text.
    const int error = errno;
    if (error != 0)
        VIZ_Debug_Print(da_client_group(), 0, "[ViviZuruvodClient::TraceLastError] %s\n", ::strerror(error));
    errno = error;
}

void ViviZuruvodClient::SaveSaveDescription(const VIZ_String& file_name, const VIZ_String& text)
{
    SaveMarkFile(file_name, text);
}

void ViviZuruvodClient::SaveRecordMark(const VIZ_String& file_name, const VIZ_String& text)
{
    ::SaveRecordMark(file_name, text);
}

VIZ_String ViviZuruvodClient::ReadMarkFile(const VIZ_String& file_name) { return ::ReadMarkFile(file_name); }

MarkFileRead ViviZuruvodClient::ReadMarkFile(const VIZ_String& file_name, const MarkFileLimits& limits,
                                             VIZ_String& text)
{
    return ::ReadMarkFile(file_name, limits, text);
}
