#include "engine/decoding/data_encoding_thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "engine/storage/record_files.h"
#include "engine/storage/root_presence.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "engine/context/engine_context.h"
#include "engine/database/database_manager.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/description_parser.h"
#include "engine/decoding/decoding_log.h"
#include "engine/storage/record_claim.h"
#include "engine/decoding/record_post_processing.h"
#include "settings/settings_file_guard.h"
#include "viz/viz_debug.h"
#include "viz/viz_event.h"
#include "viz/viz_errno_text.h"
#include "viz/viz_exception.h"
#include "viz/viz_file.h"
#include "engine/storage/storage_env.h"

#define CONSTRUCTOR_TAG "[DataEncodingThread::DataEncodingThread] "
#define ENCODING_EXECUTE_TAG "[DataEncodingThread::execute] "
#define COUNTER_REPAIR_TAG "[DataEncodingThread::repairCounterFile] "

namespace {

// Saves of the rebuild flag that another program's save may refuse in a
// row before the refusal is shown.
constexpr int kRebuildSettingSaveTries = 5;

class ManagerIndex : public EncodingIndex {
public:
    int GetState() override { return DataBaseManager::instance()->GetState(); }
    void Init(const ViviZuruvodSettings& settings) override { DataBaseManager::instance()->InitWhenDown(settings); }
    bool RebuildMarked() override { return DataBaseManager::instance()->RebuildMarked(); }
    void RepairMp3Names() override { DataBaseManager::instance()->RepairMp3Names(); }
    uint64_t BeginRebuild(bool force, bool& rows_kept) override
    {
        return DataBaseManager::instance()->BeginRebuild(force, rows_kept);
    }
    bool EndRebuild(uint64_t& generation) override { return DataBaseManager::instance()->EndRebuild(generation); }
    uint64_t Generation() override { return DataBaseManager::instance()->Generation(); }
    uint64_t FilledGeneration() override { return DataBaseManager::instance()->FilledGeneration(); }
    void AddFile(const VIZ_String& path, DescriptionParser& description) override
    {
        DataBaseManager::instance()->AddFile(path, description);
    }
    void SetStatus(const VIZ_String& text) override { DataBaseManager::instance()->SetStatus(text); }
    void NoteProblem(const VIZ_String& problem) override
    {
        DataBaseManager::instance()->NoteRebuildProblem(problem.c_str());
    }
    bool HasRecord(const VIZ_String& file) override { return DataBaseManager::instance()->HasRecord(file); }
};

struct Entry {
    std::string name;
    bool directory;
    bool regular;
};

// The entries of a folder in name order (what the rebuild's resume relies
// on); a folder that cannot be listed is empty.
bool ListDirectory(const VIZ_String& dir, std::vector<Entry>& entries, const char* who)
{
    entries.clear();
    DIR* handle = OpenStorageListing(dir.c_str());
    if (!handle) {
        VIZ_Debug_Print(diruzid_group(), 5, "%s>>No files\n", who);
        return false;
    }
    VIZ_Debug_Print(diruzid_group(), 5, "%s>>FindFirstFileEx good\n", who);
    while (const dirent* entry = ::readdir(handle)) {
        bool directory = entry->d_type == DT_DIR;
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            const bool known = ::fstatat(::dirfd(handle), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
            directory = known && S_ISDIR(info.st_mode);
            regular = known && S_ISREG(info.st_mode);
        }
        entries.push_back({entry->d_name, directory, regular});
    }
    ::closedir(handle);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

int32_t KindOf(const char* extension)
{
    if (std::strcmp(extension, ".descr") == 0)
        return 1;
    if (std::strcmp(extension, ".tmpdescr") == 0)
        return 2;
    if (std::strcmp(extension, ".savedescr") == 0)
        return 3;
    return 0;
}

const char* ExtensionOf(int32_t kind)
{
    switch (kind) {
    case 1:
        return ".descr";
    case 2:
        return ".tmpdescr";
    case 3:
        return ".savedescr";
    default:
        return "";
    }
}

VIZ_String Numbered(const VIZ_String& dir, int digits, uint64_t number, const char* extension)
{
    VIZ_String name;
    name.format("%s%0*llu%s", dir.c_str(), digits, static_cast<unsigned long long>(number), extension);
    return name;
}

bool StartsWith(const VIZ_String& text, const VIZ_String& prefix)
{
    return text.length() >= prefix.length() && std::memcmp(text.c_str(), prefix.c_str(), prefix.length()) == 0;
}

} // namespace

EncodingIndex& DataBaseManagerIndex()
{
    static ManagerIndex index;
    return index;
}

DataEncodingThread::DataEncodingThread(ViviZuruvodSettings* settings, EncodingIndex& index,
                                       EncodingThreadOptions options)
    : VIZ_Thread("encoding"), settings_(settings), index_(index), options_(std::move(options))
{
    if (options_.settings_file.empty())
        options_.settings_file = std::string(VIZ_Get_File_Dir(VIZ_Get_Module_File_Name().c_str()).c_str()) +
            "config.bini";
    if (options_.settings_container.empty())
        options_.settings_container = kSettingsContainerName;
    if (index_.GetState() == kDbNotInitialised) {
        try {
            index_.Init(*settings_);
        } catch (DB_Exception& e) {
            VIZ_Debug_Print(diruzid_group(), 0, ENCODING_EXECUTE_TAG "Cannot create db interface %s\n", e.message().c_str());
            throw;
        }
    }
    // An index made anew and not yet filled is due for a fill.
    generation_ = index_.FilledGeneration();
    for (const ViviZuruvodParams& entry : settings_->GetArchives()) {
        const VIZ_String path = VIZ_String(entry.storage_root.c_str()) + entry.storage_path.c_str();
        // Entries that share a root are scanned once.
        if (std::find(roots_.begin(), roots_.end(), path) != roots_.end())
            continue;
        VIZ_Debug_Print(diruzid_group(), 5, CONSTRUCTOR_TAG "adding root %s\n", path.c_str());
        roots_.push_back(path);
        locks_.push_back(std::make_unique<RebuildLock>(path.c_str()));
    }
    // An index failure here (a lost connection, a rebuild the index refuses)
    // is shown as the status and never ends the engine run: the thread then
    // runs ordinary passes.
    // A new index is filled; a marked one (a rebuild or a first fill that
    // did not end) goes on; the setting forces one.
    if (index_.Generation() != generation_)
        StartRebuild(false, false);
    else
        CheckMarker();
    if (!rebuild_ && !forced_due_) {
        VIZ_Debug_Settings repair;
        VIZ_Debug_Manager::instance()->get_group_settings("repairmp3", repair);
        if (repair.enabled && repair.max_level == 10)
            index_.RepairMp3Names();
    }
    if (resumed_)
        VIZ_Debug_Print(diruzid_group(), 1, CONSTRUCTOR_TAG "going on with the rebuild of the index\n");
    VIZ_Debug_Print(diruzid_group(), 5, CONSTRUCTOR_TAG "Done init\n");
}

bool DataEncodingThread::StartRebuild(bool force, bool resumed)
{
    EngineContext* context = EngineContext::instance();
    for (size_t i = 0; i < locks_.size(); ++i) {
        const VIZ_String file = RebuildLock::FileOf(roots_[i].c_str()).c_str();
        const int error = locks_[i]->Take();
        if (error == 0) {
            context->SetEntryProblem(file, VIZ_String());
            continue;
        }
        for (size_t j = 0; j < i; ++j)
            locks_[j]->Release();
        forced_due_ = force;
        if (error == EAGAIN) {
            context->SetEntryProblem(file, VIZ_String());
            context->SetProgress(VIZ_String("Index rebuild waits: another archiver rebuilds ") + roots_[i]);
        } else {
            // Says nothing of another rebuild: this one waits all the same.
            context->SetEntryProblem(
                file, ("Can't take the rebuild lock: " + locks_[i]->why() + " (the index rebuild waits)").c_str());
        }
        return false;
    }
    try {
        bool rows_kept = true;
        generation_ = index_.BeginRebuild(force, rows_kept);
        resumed_ = resumed || (force && rows_kept);
    } catch (const VIZ_Exception& e) {
        // Nothing began: a mark this start made goes (one a killed rebuild
        // left stays for whoever takes it up), and a forced rebuild is
        // tried again at the next pass, until it starts.
        for (auto& lock : locks_)
            resumed ? lock->Release() : lock->Finish();
        forced_due_ = force;
        VIZ_Debug_Print(diruzid_group(), 0, CONSTRUCTOR_TAG "index rebuild not started: %s\n", e.message().c_str());
        context->SetProgress(VIZ_String());
        index_.NoteProblem(VIZ_String("Index rebuild not started: ") + e.message());
        return false;
    }
    forced_due_ = false;
    rebuild_ = true;
    walked_ = false;
    // Another archiver on the same root may be half-way through a record
    // whose save note is its only way back after a crash.
    if (!resumed_) {
        for (const VIZ_String& root : roots_)
            RootPresence::CleanIfAlone(root.c_str(), [&] { DeleteSaveFiles(root); });
    }
    return true;
}

VIZ_String DataEncodingThread::LeftRebuild()
{
    EngineContext* context = EngineContext::instance();
    VIZ_String left;
    for (const VIZ_String& root : roots_) {
        const RebuildLock::Left found = RebuildLock::LeftByKilled(root.c_str());
        context->SetEntryProblem(RebuildLock::FileOf(root.c_str()).c_str(),
                                 found.problem.empty() ? VIZ_String()
                                                       : ("Can't take the rebuild lock: " + found.problem).c_str());
        if (found.left && left.empty())
            left = root;
    }
    return left;
}

void DataEncodingThread::CheckMarker()
{
    bool marked = false;
    try {
        marked = index_.RebuildMarked();
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(diruzid_group(), 0, CONSTRUCTOR_TAG "index rebuild not started: %s\n", e.message().c_str());
        index_.NoteProblem(VIZ_String("Index rebuild not started: ") + e.message());
        marker_due_ = true;
        return;
    }
    if (marker_due_)
        index_.NoteProblem(VIZ_String());
    marker_due_ = false;
    if (marked)
        StartRebuild(false, true);
    else if (settings_->db_rebuild_enabled)
        StartRebuild(true, false);
}

DataEncodingThread::~DataEncodingThread() = default;

void DataEncodingThread::DeleteSaveFiles(const VIZ_String& root)
{
    VIZ_Debug_Print(diruzid_group(), 5, CONSTRUCTOR_TAG "Deleting .save files %s\n", root.c_str());
    const VIZ_String download = root + "Download/";
    std::vector<Entry> entries;
    ListDirectory(download, entries, CONSTRUCTOR_TAG);
    for (const Entry& entry : entries) {
        if (stop_requested())
            return;
        const size_t at = entry.name.rfind(".savedescr");
        if (entry.directory || at == std::string::npos || at + 10 != entry.name.size())
            continue;
        // A record still in Download keeps the place its moves began with.
        const VIZ_String base = download + entry.name.substr(0, at).c_str();
        if (::access((base + ".tmpdescr").c_str(), F_OK) != 0)
            StorageFs().Unlink((download + entry.name.c_str()).c_str());
    }
}

void DataEncodingThread::NoRebuildDue() { EngineContext::instance()->SetProgress(VIZ_String()); }

void DataEncodingThread::execute()
{
    VIZ_Debug_Print(diruzid_group(), 2, ENCODING_EXECUTE_TAG "Start: Params: %s\n", settings_->db_root.c_str());
    while (!StopRequested(this)) {
        const auto pass_start = std::chrono::steady_clock::now();
        try {
            if (!Scan())
                return;
            if (!FinishRebuild())
                return;
            if (setting_save_due_)
                setting_save_due_ = !SaveRebuildSetting();
        } catch (VIZ_Exception& e) {
            VIZ_Debug_Print(diruzid_group(), 2, ENCODING_EXECUTE_TAG "Internal error %s\n", e.message().c_str());
            pass_problem_ = VIZ_String("Internal error ") + e.message();
        }
        // Shown until a pass goes through without one.
        EngineContext::instance()->SetEntryProblem(kPassProblemKey, pass_problem_);
        pass_problem_ = VIZ_String();
        EngineContext::instance()->WaitForRecords(options_.pass_wait_ms);
        // Records come in runs, one record event each: a pass right after
        // the last one would list the Download folder once per record.
        // Passes that follow each other are kept pass_gap_ms apart, so that
        // the records of a run are listed and queued together.
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - pass_start)
                               .count();
        if (since < options_.pass_gap_ms && !StopRequested(this))
            VIZ_WaitFor(stop_event(), int(options_.pass_gap_ms - since));
    }
}

void DataEncodingThread::on_stop() { EngineContext::instance()->GetRecordEvent().signal(); }

bool DataEncodingThread::Scan()
{
    VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "Directory scan started\n");
    while (index_.GetState() == kDbNotInitialised && !StopRequested(this)) {
        try {
            index_.Init(*settings_);
        } catch (DB_Exception& e) {
            VIZ_Debug_Print(diruzid_group(), 0, ENCODING_EXECUTE_TAG "Cannot recreate db interface %s\n", e.message().c_str());
        }
        if (index_.GetState() == kDbNotInitialised)
            EngineContext::instance()->GetStopEvent().wait(1000);
    }
    // An index made anew during the run (its file was removed, replaced or
    // damaged) is filled from the tree; records it holds already are not
    // added twice. A rebuild that a killed run left on a root is taken up.
    if (!rebuild_) {
        if (index_.Generation() != generation_) {
            VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "new index: rebuilding it from the archive\n");
            StartRebuild(false, false);
        } else if (marker_due_) {
            CheckMarker();
        } else if (forced_due_) {
            StartRebuild(true, false);
        } else if (const VIZ_String left = LeftRebuild(); !left.empty()) {
            VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "the rebuild of %s did not end: going on with it\n",
                            left.c_str());
            StartRebuild(false, true);
        } else {
            NoRebuildDue();
        }
    }
    const bool walk = rebuild_ && !walked_;
    try {
        std::vector<DirectoryItem> work;
        for (size_t i = 0; i < roots_.size(); ++i) {
            DirectoryItem item;
            item.root = i;
            item.path = walk ? roots_[i] : roots_[i] + "Download/";
            VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "adding folder %s\n", item.path.c_str());
            work.push_back(item);
        }
        while (!work.empty()) {
            if (StopRequested(this))
                return false;
            current_ = work.front();
            work.erase(work.begin());
            for (ProfileTimer* timer : {&prFind_, &prDecode_, &prRepair_, &prRead_, &prWrite_, &prSQL_,
                                        odbc_profile_timer(), counter_profile_timer(), &Parse_})
                timer->reset();
            if (!ScanDirectory(work))
                return false;
        }
        walked_ = walked_ || walk;
    } catch (VIZ_Exception& e) {
        VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "VIZ Exception %s\n", e.message().c_str());
        pass_problem_ = VIZ_String("VIZ Exception ") + e.message();
    }
    VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "Directory scan finished\n");
    return true;
}

bool DataEncodingThread::FinishRebuild()
{
    if (!rebuild_ || !walked_)
        return true;
    // Records still queued or being indexed belong to the rebuild: a stop
    // before they are done leaves the marker for the next run.
    const auto stop = [this] { return StopRequested(this); };
    bool idle = true;
    if (options_.wait_idle)
        idle = options_.wait_idle(stop);
    else if (DecodeQueue* queue = EngineContext::instance()->GetDecodeQueue())
        idle = queue->WaitIdle(stop);
    if (!idle)
        return false;
    if (!index_.EndRebuild(generation_)) {
        VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "the index was made anew during the rebuild: walking again\n");
        walked_ = false;
        resumed_ = true;
        return true;
    }
    for (auto& lock : locks_)
        lock->Finish();
    rebuild_ = false;
    resumed_ = false;
    walked_ = false;
    settings_->db_rebuild_enabled = false;
    VIZ_Debug_Print(diruzid_group(), 2, ENCODING_EXECUTE_TAG "DbManager::Ready\n");
    EngineContext::instance()->SetProgress(VIZ_String());
    setting_save_due_ = !SaveRebuildSetting();
    return true;
}

bool DataEncodingThread::SaveRebuildSetting()
{
    // Only db_rebuild_enabled changes in the file: it is read afresh, and a
    // file that cannot be read is never overwritten. The save holds the lock
    // of the configuration programs and is refused when one of them saved
    // since the read; the file is then read again and the key cleared again.
    // A failure is shown as the status and tried again at the next pass.
    VIZ_String failure;
    // The engine's stop ends a wait for the lock another program holds.
    SettingsFileGuard guard(options_.settings_file, [this] { return StopRequested(this); });
    for (int attempt = 1; failure.empty(); ++attempt) {
        ViviZuruvodSettings stored;
        struct stat st;
        if (::lstat(SettingsFileInPlace(options_.settings_file).c_str(), &st) != 0 && errno == ENOENT) {
            // No settings file: the engine runs on its defaults, where the
            // key is clear already.
            break;
        }
        if (!guard.Load([&] { return stored.Load(options_.settings_file, options_.settings_container); })) {
            if (!guard.lock_failure().empty())
                failure.format("settings file %s could not be read: %s; db_rebuild_enabled left set",
                               options_.settings_file.c_str(), guard.lock_failure().c_str());
            else
                failure.format("settings file %s could not be read; db_rebuild_enabled left set",
                               options_.settings_file.c_str());
            break;
        }
        stored.db_rebuild_enabled = false;
        std::string why;
        const bool saved = guard.Save(
            [&](std::string& save_failure) {
                if (stored.Save(options_.settings_file, options_.settings_container))
                    return true;
                save_failure = stored.last_error();
                return false;
            },
            why);
        if (saved)
            break;
        if (!guard.changed() || attempt == kRebuildSettingSaveTries)
            failure.format("settings file %s could not be saved: %s", options_.settings_file.c_str(), why.c_str());
    }
    if (failure.empty()) {
        // The failure shown by an earlier try clears with the save.
        EngineContext::instance()->SetEntryProblem(kSettingsProblemKey, VIZ_String());
        return true;
    }
    VIZ_Debug_Print(diruzid_group(), 0, ENCODING_EXECUTE_TAG "%s\n", failure.c_str());
    EngineContext::instance()->SetEntryProblem(kSettingsProblemKey, VIZ_String("Internal error ") + failure);
    return false;
}

bool DataEncodingThread::ScanDirectory(std::vector<DirectoryItem>& work)
{
    const VIZ_String& dir = current_.path;
    VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG ">>Enter Directory: %s\n", dir.c_str());
    current_.is_download = dir.length() >= 9 && std::memcmp(dir.c_str() + dir.length() - 9, "Download/", 9) == 0;
    if (rebuild_)
        EngineContext::instance()->SetProgress(VIZ_String("Reindexing directory ") + dir);
    const time_t start = ::time(nullptr);
    FolderScan scan;
    // Without a counter (a tree restored without its dot files) no number
    // is too high. A Download folder's records are queued by name alone.
    if (!current_.is_download)
        scan.counter = PeekCounterFile(dir + ".counter");
    scan.ceiling = scan.counter ? uint64_t(*scan.counter) + kNumberMargin : kLargestRecordNumber;
    // A folder with a valid index is not listed: its records come from the
    // index.
    if (!current_.is_download && !ReadFolderIndex(scan))
        return false;
    std::vector<Entry> entries;
    if (!scan.from_index) {
        ProfileTimerScope find(&prFind_);
        ListDirectory(dir, entries, ENCODING_EXECUTE_TAG);
    }
    std::vector<DirectoryItem> found;
    for (const Entry& entry : entries) {
        if (StopRequested(this))
            break;
        if (entry.directory)
            TakeFolder(entry.name, scan, found);
        else
            TakeFile(entry.name, entry.regular, scan);
    }
    const bool stopped = StopRequested(this);
    work.insert(work.begin(), found.begin(), found.end());
    if (!scan.counter && !current_.is_download && !scan.items.empty())
        VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "%s has no counter: every record number is taken\n", dir.c_str());
    if (!current_.is_download && !stopped && !scan.items.empty())
        QueueFolderRecords(scan);
    VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "Exit Directory %s Files=%d Dir=%d Descr=%d TmpDescr=%d\n", dir.c_str(),
                    scan.files, scan.dirs, scan.descr, scan.tmpdescr);
    PrintSummary(dir, scan.items.size(), start);
    return !stopped;
}

bool DataEncodingThread::ReadFolderIndex(FolderScan& scan)
{
    const VIZ_String& dir = current_.path;
    // An index names each number at most once, in at most kIndexEntryBytes.
    ViviZuruvodClient::MarkFileLimits limits;
    limits.max_bytes = (scan.ceiling + 1) * kIndexEntryBytes;
    limits.stop = [this] { return StopRequested(this); };
    VIZ_String text;
    const auto read = ViviZuruvodClient::ReadMarkFile(dir + ".index", limits, text);
    if (read == ViviZuruvodClient::MarkFileRead::stopped)
        return false;
    if (read == ViviZuruvodClient::MarkFileRead::too_large || !text.empty()) {
        scan.from_index = ReadIndex(text, scan.ceiling, scan.items);
        if (!scan.from_index)
            VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "malformed index %s.index: listing the folder\n", dir.c_str());
    }
    return true;
}

void DataEncodingThread::TakeFolder(const std::string& name, FolderScan& scan, std::vector<DirectoryItem>& found)
{
    VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "Dir record found: %s\n", name.c_str());
    if (name == "." || name == ".." || name == "Download")
        return;
    const VIZ_String path = current_.path + VIZ_String(name.c_str());
    found.push_back({current_.root, path + "/", false});
    ++scan.dirs;
    VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "added folder 3 %s\n", path.c_str());
}

void DataEncodingThread::TakeFile(const std::string& name, bool regular, FolderScan& scan)
{
    const VIZ_String& dir = current_.path;
    if (!current_.is_download && !regular) {
        VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "%s%s is not a regular file: passed over\n", dir.c_str(),
                        name.c_str());
        return;
    }
    VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "Real File found: %s\n", name.c_str());
    ++scan.files;
    uint32_t number;
    size_t digits;
    if (!ParseRecordName(name, number, digits))
        return;
    const int32_t kind = KindOf(name.c_str() + digits);
    if (kind == 1)
        ++scan.descr;
    if (kind == 2)
        ++scan.tmpdescr;
    // A Download folder's records are queued as they are found.
    if (current_.is_download) {
        const VIZ_String base = dir + VIZ_String(name.substr(0, digits).c_str());
        if (kind == 2) {
            ProfileTimerScope decode(&prDecode_);
            processFile(base, true, true);
        } else if (kind == 3) {
            processSaveFile(base);
        }
        return;
    }
    if (number > scan.ceiling) {
        VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "record number of %s%s is above the folder's counter\n",
                        dir.c_str(), name.c_str());
        return;
    }
    FileItem& item = scan.items[number];
    if (kind != 0) {
        VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "descriptor %s %ld %ld\n", dir.c_str(), long(number), long(digits));
        item.kind = kind;
        item.has_descriptor = true;
        item.descriptor_digits = uint8_t(digits);
    } else {
        VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "file %s %ld %ld\n", dir.c_str(), long(number), long(digits));
        item.has_file = true;
        item.file_digits = uint8_t(digits);
    }
}

void DataEncodingThread::QueueFolderRecords(FolderScan& scan)
{
    const VIZ_String& dir = current_.path;
    // A listed folder gets its orphans paired and its ".index" written.
    if (!scan.from_index) {
        {
            ProfileTimerScope repair(&prRepair_);
            RepairDescriptors(dir, scan.items);
        }
        const VIZ_String text = ComposeIndex(scan.items);
        if (!StopRequested(this)) {
            ProfileTimerScope write(&prWrite_);
            ViviZuruvodClient::SaveSaveDescription(dir + ".index", text);
        }
    }
    for (const auto& [number, item] : scan.items) {
        if (StopRequested(this))
            break;
        const VIZ_String name = Numbered(dir, item.file_digits, number, "");
        if (item.has_file && item.has_descriptor) {
            ProfileTimerScope decode(&prDecode_);
            if (resumed_ && rebuild_ && index_.HasRecord(name)) {
                VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "already indexed %s\n", name.c_str());
                continue;
            }
            processFile(name, item.kind == 2 || rebuild_, item.kind == 2);
        }
    }
}

void DataEncodingThread::PrintSummary(const VIZ_String& dir, size_t items, time_t start)
{
    VIZ_OS_Debug_Print("Directory %s done. Processed %d files in %f seconds. prFind %llu prDecode %llu prRepair %llu "
                       "prRead %llu prWrite %llu prSQL %llu ODBC %llu counter %llu Parse %llu\n",
                       dir.c_str(), int(items), ::difftime(::time(nullptr), start),
                       static_cast<unsigned long long>(prFind_.total()),
                       static_cast<unsigned long long>(prDecode_.total()),
                       static_cast<unsigned long long>(prRepair_.total()),
                       static_cast<unsigned long long>(prRead_.total()),
                       static_cast<unsigned long long>(prWrite_.total()),
                       static_cast<unsigned long long>(prSQL_.total()),
                       static_cast<unsigned long long>(odbc_profile_timer()->total()),
                       static_cast<unsigned long long>(counter_profile_timer()->total()),
                       static_cast<unsigned long long>(Parse_.total()));
}

void DataEncodingThread::RepairDescriptors(const VIZ_String& dir, FileItems& items)
{
    for (auto it = items.begin(); it != items.end() && !StopRequested(this); ++it) {
        const uint64_t i = it->first;
        FileItem& item = it->second;
        if (item.has_file && !item.has_descriptor) {
            VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "orphaned file found %s %ld\n", dir.c_str(), long(i));
            for (auto jt = std::next(it); jt != items.end(); ++jt) {
                FileItem& other = jt->second;
                if (!other.has_descriptor || other.has_file || other.taken)
                    continue;
                const VIZ_String from = Numbered(dir, other.descriptor_digits, jt->first, ".descr");
                const VIZ_String to = Numbered(dir, item.file_digits, i, ".descr");
                rename_noreplace(from.c_str(), to.c_str());
                VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "orphaned descriptor moved %s %s\n", from.c_str(), to.c_str());
                other.taken = true;
                // What now lies beside the file is a final description.
                item.kind = 1;
                item.has_descriptor = true;
                item.descriptor_digits = item.file_digits;
                break;
            }
        } else if (item.has_file && item.has_descriptor && item.file_digits != item.descriptor_digits) {
            const VIZ_String from = Numbered(dir, item.descriptor_digits, i, ExtensionOf(item.kind));
            const VIZ_String to = Numbered(dir, item.file_digits, i, ExtensionOf(item.kind));
            rename_noreplace(from.c_str(), to.c_str());
            VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "incorrect size descriptor moved %s %s\n", from.c_str(), to.c_str());
            item.descriptor_digits = item.file_digits;
        }
    }
}

bool DataEncodingThread::ReadIndex(const VIZ_String& text, uint64_t ceiling, FileItems& items)
{
    items.clear();
    const std::string all(text.c_str(), text.length());
    size_t at = 0;
    while (at < all.size()) {
        const size_t number_end = all.find(',', at);
        if (number_end == std::string::npos)
            break;
        const std::string number_token = all.substr(at, number_end - at);
        const size_t kind_end = all.find(',', number_end + 1);
        if (kind_end == std::string::npos)
            break; // a number without its kind ends the reading
        const std::string kind_token = all.substr(number_end + 1, kind_end - number_end - 1);
        uint32_t number;
        size_t digits;
        if (!ParseRecordName(number_token, number, digits) || digits != number_token.size() || number > ceiling ||
            kind_token.size() != 1 || kind_token[0] < '0' || kind_token[0] > '3') {
            items.clear();
            return false;
        }
        FileItem& item = items[number];
        item.has_file = item.has_descriptor = true;
        item.file_digits = item.descriptor_digits = uint8_t(digits);
        item.kind = kind_token[0] - '0';
        at = kind_end + 1;
    }
    return !items.empty();
}

VIZ_String DataEncodingThread::ComposeIndex(const FileItems& items)
{
    VIZ_String text;
    text.reserve(items.size() * kIndexEntryBytes);
    char piece[kIndexEntryBytes + 1];
    for (const auto& [number, item] : items) {
        if (!item.has_file || !item.has_descriptor)
            continue;
        const int length = std::snprintf(piece, sizeof piece, "%0*llu,%u,", int(item.file_digits),
                                         static_cast<unsigned long long>(number), unsigned(item.kind));
        if (length > 0)
            text.append(piece, std::min(size_t(length), sizeof piece - 1));
    }
    return text;
}

void DataEncodingThread::processFile(const VIZ_String& file, bool enqueue, bool tmpdescr)
{
    VIZ_Debug_Print(diruzid_group(), 5, "[DataEncodingThread::processFile] processing file %s\n", file.c_str());
    // A record the queue has already (a Download folder lists it at every
    // pass until it is moved) would only be refused.
    if (!enqueue || RecordRegistered(file))
        return;
    auto* task = new DecodeTask;
    task->root = roots_[current_.root];
    task->file = file;
    task->tmpdescr = tmpdescr;
    task->relocate = current_.is_download;
    task->use_mp3 = settings_->use_mp3;
    task->mp3_quality = std::atoi(settings_->mp3_quality.c_str());
    task->mp3_bitrate = std::atoi(settings_->mp3_bitrate.c_str());
    bool queued = false;
    if (options_.push) {
        queued = options_.push(task);
    } else if (DecodeQueue* queue = EngineContext::instance()->GetDecodeQueue()) {
        queued = queue->Push(task);
    }
    if (!queued)
        delete task;
}

bool DataEncodingThread::RecordRegistered(const VIZ_String& file)
{
    if (options_.push)
        return false;
    DecodeQueue* queue = EngineContext::instance()->GetDecodeQueue();
    return queue && queue->Registered(file);
}

void DataEncodingThread::processSaveFile(const VIZ_String& file)
{
    const VIZ_String save = file + ".savedescr";
    VIZ_String problem;
    try {
        IndexSaveFile(file, save);
    } catch (VIZ_Exception& e) {
        VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "Saved file processing failed for file %s %s\n", save.c_str(),
                        e.message().c_str());
        problem = e.message();
    }
    // Shown under the save descriptor's name until it is read.
    EngineContext::instance()->SetEntryProblem(save, problem);
}

void DataEncodingThread::IndexSaveFile(const VIZ_String& file, const VIZ_String& save)
{
    VIZ_Debug_Print(diruzid_group(), 5, "[DataEncodingThread::processSaveFile] processing file %s\n", save.c_str());
    // A record whose description is still in Download is finished by its
    // own post-processing, which reads the save descriptor itself; so is a
    // record that a decode worker has (its save descriptor goes once its
    // row is in).
    if (RecordRegistered(file) || ::access((file + ".tmpdescr").c_str(), F_OK) == 0)
        return;
    {
        const VIZ_String path = ViviZuruvodClient::ReadMarkFile(save);
        // Gone since the scan listed it: its record's worker was indexing
        // it, and dropped it once the row was in (a routine race).
        if (path.empty() && ::access(save.c_str(), F_OK) != 0 && errno == ENOENT) {
            VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "Saved file %s went meanwhile\n", save.c_str());
            return;
        }
        // The text names a record of this root's dated tree; anything else
        // is not indexed.
        const VIZ_String& root = roots_[current_.root];
        if (path.empty() || !StartsWith(path, root) || std::strstr(path.c_str(), "/../") ||
            std::strstr(path.c_str(), "Download/")) {
            VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "Saved file %s names no record of root %s\n", save.c_str(),
                            root.c_str());
            return;
        }
        const VIZ_String descr = path + ".descr";
        // The post-processing of another archiver on this root may hold the
        // record (its description claimed) or have finished it since.
        const RecordClaim claim(descr);
        if (claim.result() == RecordClaim::Result::taken || ::access(save.c_str(), F_OK) != 0) {
            VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "%s is taken by another process, passed over\n",
                            save.c_str());
            return;
        }
        VIZ_Debug_Print(diruzid_group(), 5, ENCODING_EXECUTE_TAG "calling parser for file %s\n", descr.c_str());
        DescriptionParser parser(descr);
        if (!parser.Parse()) {
            VIZ_Debug_Print(diruzid_group(), 0, ENCODING_EXECUTE_TAG "Parser Failed for file %s\n", descr.c_str());
            return;
        }
        VIZ_String extension = parser.GetFileExtension();
        if (extension == ".wav" && ::access((path + ".wav").c_str(), R_OK) != 0)
            extension = ".mp3";
        try {
            index_.AddFile(path + extension, parser);
            // A capture left by a crash before its deletion: its audio and
            // description are in place (the description was parsed), and
            // on disk once their folder is flushed.
            if (::access(file.c_str(), F_OK) == 0 && sync_parent_folder(descr.c_str()))
                StorageFs().Unlink(file.c_str());
            StorageFs().Unlink(save.c_str());
        } catch (const std::exception& e) {
            // The index's failure: the database manager shows it.
            VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "AddFile failed for file %s %s\n", path.c_str(),
                            e.what());
        } catch (...) {
            VIZ_Debug_Print(diruzid_group(), 1, ENCODING_EXECUTE_TAG "Add file Failed for file %s -- UNKNOWN ERROR\n", path.c_str());
        }
    }
}

void DataEncodingThread::DecodeRecord(const VIZ_String& root, const VIZ_String& file, bool tmpdescr, bool relocate,
                                      bool use_mp3, int32_t mp3_quality, int32_t mp3_bitrate,
                                      const DecodeRecordOptions& options)
{
    DecodeTask task;
    task.root = root;
    task.file = file;
    task.tmpdescr = tmpdescr;
    task.relocate = relocate;
    task.use_mp3 = use_mp3;
    task.mp3_quality = mp3_quality;
    task.mp3_bitrate = mp3_bitrate;
    ::DecodeRecord(task, options);
}

CallRecordingResult DataEncodingThread::DecodeCallRecording(const VIZ_String& source, const VIZ_String& destination,
                                                            bool use_mp3, int mp3_quality, int mp3_bitrate,
                                                            const CallRecordingOptions& options)
{
    return ::DecodeCallRecording(source, destination, use_mp3, mp3_quality, mp3_bitrate, options);
}

void DataEncodingThread::repairCounterFile(const VIZ_String& dir)
{
    RepairCounterFile(dir, COUNTER_REPAIR_TAG);
}

#undef CONSTRUCTOR_TAG
#undef ENCODING_EXECUTE_TAG
#undef COUNTER_REPAIR_TAG
