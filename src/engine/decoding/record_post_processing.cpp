#include "engine/decoding/record_post_processing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/da_client_errors.h"
#include "engine/storage/record_files.h"
#include "engine/storage/root_presence.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "engine/context/engine_context.h"
#include "engine/context/profile_timer.h"
#include "engine/database/database_manager.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/description_parser.h"
#include "engine/storage/regular_file.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/decoding/decoding_log.h"
#include "engine/storage/record_claim.h"
#include "engine/storage/save_descriptor.h"
#include "viz/viz_thread.h"

#define DECODE_RECORD_TAG "[DataEncodingThread::DecodeRecord] "

namespace {

bool StopRequested()
{
    VIZ_Thread* thread = VIZ_Thread::current();
    return (thread && thread->stop_requested()) || EngineContext::instance()->IsStopping();
}

// The mode a file created with 0644 gets under the process's umask: the
// mode of every other archived file. Read from /proc, since umask() itself
// would change it for every thread for a moment.
mode_t ArchivedFileMode()
{
    mode_t mask = 022;
    if (FILE* status = ::fopen("/proc/self/status", "re")) {
        char line[128];
        unsigned value = 0;
        while (::fgets(line, sizeof line, status))
            if (::sscanf(line, "Umask: %o", &value) == 1) {
                mask = mode_t(value);
                break;
            }
        ::fclose(status);
    }
    return 0644 & ~mask;
}

void Pause(int ms)
{
    if (VIZ_Thread* thread = VIZ_Thread::current())
        thread->stop_event().wait(ms);
    else
        ::usleep(useconds_t(ms) * 1000);
}

// Copies from into a new file to (never replacing one), flushes it and
// removes from: the move between file systems. 0 or an errno.
int CopyAcross(const char* from, const char* to)
{
    Fd in(::open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0)
        return errno;
    Fd out(::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.fd < 0)
        return errno;
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !write_all(out.fd, buffer, size_t(n)))) {
            error = errno;
            break;
        }
        if (n == 0) {
            if (flush_file(out.fd) != 0)
                error = errno;
            break;
        }
    }
    if (error != 0) {
        ::unlink(to);
        return error;
    }
    ::unlink(from);
    return 0;
}

// A move that never replaces an existing file; 0 or an errno.
int MoveFile(const VIZ_String& from, const VIZ_String& to)
{
    if (rename_noreplace(from.c_str(), to.c_str()) == 0)
        return 0;
    if (errno == EXDEV)
        return CopyAcross(from.c_str(), to.c_str());
    return errno;
}

// Moves a description aside as "<file>.bad"; the record is never queued again.
void MarkBad(const VIZ_String& descr, const VIZ_String& file)
{
    const VIZ_String bad = file + ".bad";
    if (const int error = MoveFile(descr, bad))
        VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Error moving file %s to %s errno %d\n", descr.c_str(), bad.c_str(),
                        error);
}

// The folder part of a path, with its final '/'.
VIZ_String FolderOf(const VIZ_String& path)
{
    const char* s = path.c_str();
    const char* slash = std::strrchr(s, '/');
    return slash ? VIZ_String(s, size_t(slash - s + 1)) : VIZ_String("./");
}

// The record's file stays below its root and names no parent folder.
bool InsideRoot(const VIZ_String& root, const VIZ_String& file)
{
    if (root.length() == 0 || std::strncmp(file.c_str(), root.c_str(), root.length()) != 0)
        return false;
    const std::string rest(file.c_str() + root.length());
    return ("/" + rest + "/").find("/../") == std::string::npos;
}

// The temporary audio files this run decodes into, and the folders whose
// temporaries of earlier runs were removed already.
struct Temporaries {
    std::mutex lock;
    std::set<std::string> in_use;
    std::set<std::string> cleaned;
};

Temporaries& temporaries()
{
    static Temporaries registry;
    return registry;
}

// Removes the temporary audio file unless it was moved into place.
struct TempFile {
    VIZ_String path;
    // Open, and flock'ed, while the audio is written: the cleanup of another
    // process on the same root leaves a locked temporary alone.
    int fd = -1;
    ~TempFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (path.length() == 0)
            return;
        ::unlink(path.c_str());
        Temporaries& t = temporaries();
        std::lock_guard<std::mutex> hold(t.lock);
        t.in_use.erase(path.c_str());
    }
};

// The removal itself.
void RemoveStaleTemporariesOf(const VIZ_String& folder)
{
    Temporaries& t = temporaries();
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            return;
        while (const dirent* entry = ::readdir(dir))
            if (std::strncmp(entry->d_name, ".arcWav", 7) == 0)
                names.emplace_back(entry->d_name);
        ::closedir(dir);
        for (const std::string& name : names) {
            const std::string path = std::string(folder.c_str()) + name;
            if (t.in_use.count(path) != 0)
                continue;
            // Another archiver on the same root is decoding into it.
            Fd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (held.fd >= 0 && ::flock(held.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
                continue;
            VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "removing stale temporary %s\n", path.c_str());
            ::unlink(path.c_str());
        }
    }
    {
        VIZ_Guard hold(counter_file_lock());
        remove_replace_temporaries(folder.c_str(), ".counter");
    }
    VIZ_Guard hold(mark_file_lock());
    remove_replace_temporaries(folder.c_str(), ".index");
}

// Once per folder and run: the temporary files a killed run left in a dated
// folder (audio being decoded, counter and index files being replaced),
// while no other archiver works on the root. Audio temporaries of this run
// are known by name and kept.
void RemoveStaleTemporaries(const VIZ_String& root, const VIZ_String& folder)
{
    Temporaries& t = temporaries();
    {
        std::lock_guard<std::mutex> hold(t.lock);
        if (!t.cleaned.insert(folder.c_str()).second)
            return;
    }
    RootPresence::CleanIfAlone(root.c_str(), [&] { RemoveStaleTemporariesOf(folder); });
}

// A new temporary audio file in folder, open and locked in fd; empty
// (errno set) on failure.
VIZ_String NewTemporary(const VIZ_String& folder, int& locked)
{
    std::string buffer = std::string(folder.c_str()) + ".arcWavXXXXXX";
    Temporaries& t = temporaries();
    std::lock_guard<std::mutex> hold(t.lock);
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0)
        return VIZ_String();
    // mkstemp makes the file its owner's alone; the audio is read like every
    // other archived file.
    ::fchmod(fd, ArchivedFileMode());
    ::flock(fd, LOCK_EX | LOCK_NB);
    locked = fd;
    t.in_use.insert(buffer);
    return VIZ_String(buffer.c_str());
}

bool Exists(const VIZ_String& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The final name (without extension) an earlier try of the record chose in
// folder, from the record's save descriptor; empty when there is none or it
// names anything but a numbered record of that folder.
VIZ_String PlannedName(const VIZ_String& save, const VIZ_String& folder)
{
    const VIZ_String text = ViviZuruvodClient::ReadMarkFile(save);
    if (text.length() != folder.length() + 12 || std::strncmp(text.c_str(), folder.c_str(), folder.length()) != 0)
        return VIZ_String();
    for (const char* p = text.c_str() + folder.length(); *p; ++p)
        if (*p < '0' || *p > '9')
            return VIZ_String();
    return text;
}

// Flushes a file's data to disk; false with errno set.
bool FlushFile(const VIZ_String& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.fd >= 0 && flush_file(fd.fd) == 0;
}

// Descriptions that failed to parse, by path, with the identity of the file
// that failed: the same unchanged file failing again counts once more.
struct ParseFailure {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    int count = 0;
};

struct ParseFailures {
    std::mutex lock;
    std::map<std::string, ParseFailure> by_path;
};

ParseFailures& parse_failures()
{
    static ParseFailures registry;
    return registry;
}

// Bounds the registry: names of files removed by others are never erased
// one by one.
constexpr size_t kMaxParseFailures = 10000;

// Counts one more failed parse of descr; true when the unchanged file has
// now failed attempts times (the count is then forgotten).
bool ParseFailedTooOften(const VIZ_String& descr, int attempts)
{
    struct stat st;
    if (::lstat(descr.c_str(), &st) != 0)
        return false;
    ParseFailures& failures = parse_failures();
    std::lock_guard<std::mutex> hold(failures.lock);
    if (failures.by_path.size() >= kMaxParseFailures && failures.by_path.count(descr.c_str()) == 0)
        failures.by_path.clear();
    ParseFailure& entry = failures.by_path[descr.c_str()];
    const bool same = entry.count > 0 && entry.device == st.st_dev && entry.inode == st.st_ino &&
        entry.size == st.st_size && entry.modified.tv_sec == st.st_mtim.tv_sec &&
        entry.modified.tv_nsec == st.st_mtim.tv_nsec;
    if (!same)
        entry = ParseFailure{st.st_dev, st.st_ino, st.st_size, st.st_mtim, 0};
    if (++entry.count < attempts)
        return false;
    failures.by_path.erase(descr.c_str());
    return true;
}

void ForgetParseFailures(const VIZ_String& descr)
{
    ParseFailures& failures = parse_failures();
    std::lock_guard<std::mutex> hold(failures.lock);
    failures.by_path.erase(descr.c_str());
}

} // namespace

bool IsPlainRecordType(const VIZ_String& type)
{
    if (type.length() == 0 || type.length() > kMaxRecordTypeLength)
        return false;
    for (const char* p = type.c_str(); *p; ++p)
        if (*p < 'a' || *p > 'z')
            return false;
    return true;
}

void DecodeRecord(const VIZ_String& root, const VIZ_String& file, bool tmpdescr, bool relocate, bool use_mp3,
                  int32_t mp3_quality, int32_t mp3_bitrate, const DecodeRecordOptions& options)
{
    VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "root %s file %s %s %s\n", root.c_str(), file.c_str(),
                    tmpdescr ? "+tmpdescr" : "-tmpdescr", relocate ? "+relocate" : "-relocate");
    const VIZ_String descr = file + (tmpdescr ? ".tmpdescr" : ".descr");
    if (!InsideRoot(root, file)) {
        VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "file %s is not inside root %s\n", file.c_str(), root.c_str());
        return;
    }

    // A record of a Download folder is claimed for the whole of its
    // post-processing: another archiver on the same root (or another
    // worker) that has it, or has finished it, is passed over quietly.
    std::optional<RecordClaim> claim;
    if (tmpdescr) {
        claim.emplace(descr);
        switch (claim->result()) {
        case RecordClaim::Result::taken:
        case RecordClaim::Result::gone:
            VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "%s is taken by another process, passed over\n", descr.c_str());
            return;
        case RecordClaim::Result::not_regular:
            // A link or a FIFO in Download is no record: nothing is read
            // through it, and nothing waits on it.
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "not a regular file %s\n", descr.c_str());
            MarkBad(descr, file);
            return;
        case RecordClaim::Result::failed:
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "failed to open file %s errno %d\n", descr.c_str(), claim->error());
            return;
        case RecordClaim::Result::claimed:
            break;
        }
        struct stat st;
        const bool empty = ::fstat(claim->fd(), &st) == 0 && st.st_size == 0;
        if (empty) {
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "descriptor zero size %s\n", descr.c_str());
            MarkBad(descr, file);
            return;
        }
    }

    DescriptionParser parser(descr);
    const bool parsed = parser.Parse();
    // The type becomes a folder of the storage tree: anything but a plain
    // word could reach outside the archive root.
    if (parser.GetType().length() != 0 && !IsPlainRecordType(parser.GetType())) {
        VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "record type \"%s\" refused for file %s\n", parser.GetType().c_str(),
                        descr.c_str());
        if (tmpdescr)
            MarkBad(descr, file);
        return;
    }
    if (!parsed) {
        VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "Parser Failed for file %s\n", descr.c_str());
        if (tmpdescr && ParseFailedTooOften(descr, options.parse_attempts)) {
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "description %s failed to parse %d times unchanged: given up\n",
                            descr.c_str(), options.parse_attempts);
            MarkBad(descr, file);
        }
        return;
    }
    if (tmpdescr)
        ForgetParseFailures(descr);
    // The date names the dated folders and the index's time: without one
    // the record would be filed where no search by date finds it.
    if (tmpdescr && !parser.HasFolderDate()) {
        const std::tm& date = parser.GetTimestamp();
        VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "date %lld-%lld-%d refused for file %s\n", date.tm_year + 1900LL,
                        date.tm_mon + 1LL, date.tm_mday, descr.c_str());
        MarkBad(descr, file);
        return;
    }

    try {
        VIZ_String name = file;
        VIZ_String ext = parser.GetFileExtension();
        if (ext == ".wav") {
            if (tmpdescr) {
                if (use_mp3)
                    ext = ".mp3";
            } else {
                Fd wav(OpenRegularFile((file + ".wav").c_str()));
                if (wav.fd < 0)
                    ext = ".mp3";
            }
        }
        VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "new extension %s \n", ext.c_str());
        // A record of the dated tree is indexed only when its data file is
        // a regular file (a link is not followed, a FIFO not waited on).
        if (!tmpdescr) {
            Fd data(OpenRegularFile((file + ext).c_str()));
            if (data.fd < 0) {
                VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "%s%s is not a regular file: not indexed\n", file.c_str(),
                                ext.c_str());
                return;
            }
        }

        // A relocated record's save descriptor names its final place from
        // before the first move to the end of its index insert, so that a
        // crash anywhere in between is finished by the next try (or by the
        // scan's save-descriptor retry) instead of storing it twice.
        const VIZ_String save = file + ".savedescr";
        if (tmpdescr) {
            StoragePath dated(root, parser.GetRelativeDirectory(), VIZ_String());
            VIZ_String target_folder = FolderOf(file);
            VIZ_String planned;
            if (relocate) {
                dated.create_directories();
                target_folder = dated.full_path();
                RemoveStaleTemporaries(root, target_folder);
                planned = PlannedName(save, target_folder);
            }
            const bool data_placed = planned.length() != 0 && Exists(planned + ext);
            if (!data_placed) {
                // Only a regular file is archived: a link would be stored as
                // a link, and a FIFO would hold the worker.
                Fd data(OpenRegularFile(file.c_str()));
                if (data.fd < 0) {
                    VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "failed to open file %s errno %d\n", file.c_str(), errno);
                    ::unlink(save.c_str());
                    MarkBad(descr, file);
                    return;
                }
            }
            if (planned.length() != 0) {
                name = planned;
                VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "finishing %s as %s\n", file.c_str(), name.c_str());
            } else if (relocate) {
                ::unlink((target_folder + ".index").c_str());
                name = target_folder + GetRecordFileName(dated);
                SaveDescriptor::Write(save, name);
            }
            VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "new filename %s \n", name.c_str());

            const bool callrec = parser.GetType() == "callrec";
            if (!data_placed) {
                VIZ_String source = file;
                TempFile temp;
                if (callrec) {
                    // Beside the destination, so that the audio moves in one
                    // rename; the leading '.' keeps scans away from it.
                    temp.path = NewTemporary(target_folder, temp.fd);
                    if (temp.path.length() == 0) {
                        VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Can't create a temporary file in %s errno %d\n",
                                        target_folder.c_str(), errno);
                        return;
                    }
                    VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "Start Decode from %s to %s\n", file.c_str(),
                                    temp.path.c_str());
                    try {
                        DecodeCallRecording(file, temp.path, use_mp3, mp3_quality, mp3_bitrate, options.decoding);
                    } catch (const DecodeError& e) {
                        VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Error to decode %s %s\n", file.c_str(), e.what());
                        ::unlink(save.c_str());
                        MarkBad(descr, file);
                        return;
                    }
                    VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "End Decode for file %s\n", file.c_str());
                    // The audio is on disk before it takes the capture's place.
                    if (!FlushFile(temp.path))
                        throw VIZ_Exception("Can't flush file %s errno %d", temp.path.c_str(), errno);
                    source = temp.path;
                }

                // The data into place; a taken number repairs the counter.
                bool moved = false;
                for (int attempt = 0; attempt < options.move_attempts && !moved; ++attempt) {
                    if (attempt > 0) {
                        if (StopRequested())
                            break;
                        Pause(options.move_retry_ms);
                    }
                    VIZ_String target = name + ext;
                    int error = MoveFile(source, target);
                    if (error == 0) {
                        moved = true;
                        break;
                    }
                    VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Error moving file %s to %s errno %d\n", source.c_str(),
                                    target.c_str(), error);
                    if (error != EEXIST)
                        continue;
                    DataEncodingThread::repairCounterFile(dated.full_path());
                    name = dated.full_path() + GetRecordFileName(dated);
                    if (relocate)
                        SaveDescriptor::Write(save, name);
                    target = name + ext;
                    error = MoveFile(source, target);
                    if (error == 0) {
                        moved = true;
                        break;
                    }
                    VIZ_String status;
                    status.format("After repair counter: Error moving file %s to %s: %s", source.c_str(),
                                  target.c_str(), std::strerror(error));
                    EngineContext::instance()->SetEntryProblem(root, status);
                }
                if (!moved) {
                    VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "file %s left for a later scan\n", file.c_str());
                    return;
                }
                temp.path = VIZ_String();
                VIZ_Debug_Print(diruzid_group(), 4, DECODE_RECORD_TAG "Moving file %s to %s\n", source.c_str(), (name + ext).c_str());
            }

            // The description before the capture goes: a crash in between
            // leaves a complete record and a capture to clean up, never
            // audio without its description.
            const VIZ_String final_descr = name + ".descr";
            bool descr_moved = false;
            for (int attempt = 0; attempt < options.move_attempts; ++attempt) {
                if (attempt > 0) {
                    if (StopRequested())
                        break;
                    Pause(options.move_retry_ms);
                }
                const int error = MoveFile(descr, final_descr);
                if (error == 0) {
                    descr_moved = true;
                    break;
                }
                VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Error moving file %s to %s errno %d\n", descr.c_str(),
                                final_descr.c_str(), error);
            }
            if (!descr_moved)
                return;
            VIZ_Debug_Print(diruzid_group(), 4, DECODE_RECORD_TAG "Moving file %s to %s\n", descr.c_str(), final_descr.c_str());
            if (callrec) {
                // Both names in the dated folder are on disk before the
                // capture, the only other copy of the audio, goes.
                if (!sync_parent_folder(final_descr.c_str()))
                    throw VIZ_Exception("Can't flush folder of %s errno %d", final_descr.c_str(), errno);
                ::unlink(file.c_str());
                VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "Removed file %s\n", file.c_str());
            }
        }

        try {
            const VIZ_String path = name + ext;
            if (options.add_file)
                options.add_file(path, parser);
            else
                DataBaseManager::instance()->AddFile(path, parser);
            if (relocate)
                SaveDescriptor::Drop(save);
            // Filed and indexed: a failure shown for the root has cleared.
            EngineContext::instance()->SetEntryProblem(root, "");
        } catch (const DB_Exception& e) {
            EngineContext::instance()->SetStatus(e.message());
            VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "Add file Failed for file %s -- %s\n", file.c_str(),
                            e.message().c_str());
        } catch (const VIZ_Exception&) {
            // Any other failure of the index (a SQLite error such as a lock
            // held too long) leaves the record unindexed too: its save
            // descriptor stays, and the scan inserts it again.
            VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "Add file Failed for file %s -- UNKNOWN ERROR\n", file.c_str());
        } catch (const std::exception&) {
            VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "Add file Failed for file %s -- UNKNOWN ERROR\n", file.c_str());
        }
    } catch (const VIZ_Exception& e) {
        VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Exception %s\n", e.message().c_str());
        // The overall status names the root and the failure until a record
        // of the root is filed again.
        EngineContext::instance()->SetEntryProblem(root, e.message());
    }
}

DecodeJob RecordPostProcessingJob(DecodeRecordOptions options)
{
    return [options = std::move(options)](const DecodeTask& t) {
        DataEncodingThread::DecodeRecord(t.root, t.file, t.tmpdescr, t.relocate, t.use_mp3, t.mp3_quality,
                                         t.mp3_bitrate, options);
    };
}
