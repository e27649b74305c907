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
#include "engine/storage/file_lock.h"
#include "engine/storage/record_files.h"
#include "engine/storage/root_presence.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "engine/context/engine_context.h"
#include "engine/context/profile_timer.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/description_parser.h"
#include "engine/storage/regular_file.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/decoding/decoding_log.h"
#include "engine/decoding/index_group.h"
#include "engine/storage/record_claim.h"
#include "engine/storage/save_descriptor.h"
#include "engine/storage/spare_files.h"
#include "viz/viz_errno_text.h"
#include "viz/viz_thread.h"
#include "engine/storage/storage_env.h"

#define DECODE_RECORD_TAG "[DataEncodingThread::DecodeRecord] "

namespace {

// The mode a file created with 0644 gets under the process's umask: the
// mode of every other archived file. Read from /proc, since umask() itself
// would change it for every thread for a moment; once per process.
mode_t ReadArchivedFileMode()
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

mode_t ArchivedFileMode()
{
    static const mode_t mode = ReadArchivedFileMode();
    return mode;
}

void Pause(int ms)
{
    if (VIZ_Thread* thread = VIZ_Thread::current())
        thread->stop_event().wait(ms);
    else
        ::usleep(useconds_t(ms) * 1000);
}

// Copies from into a new file to (never replacing one) and flushes it; 0 or
// an errno, and no file to left after a failure.
int CopyNoReplace(const char* from, const char* to)
{
    Fd in(OpenRegularFile(from));
    if (in.fd < 0)
        return errno;
    Fd out(StorageFs().Open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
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
    if (error != 0)
        StorageFs().Unlink(to);
    return error;
}

// The move between file systems: a copy, then from removed.
int CopyAcross(const char* from, const char* to)
{
    const int error = CopyNoReplace(from, to);
    if (error == 0)
        StorageFs().Unlink(from);
    return error;
}

// Whether two names are one file.
bool SameFile(const char* a, const char* b)
{
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether two names hold the same capture: one file, or equal bytes (a
// copy made across file systems).
bool SameCapture(const char* a, const char* b)
{
    struct stat sa, sb;
    if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0)
        return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return true;
    if (sa.st_size != sb.st_size)
        return false;
    Fd fa(::open(a, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), fb(::open(b, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fa.fd < 0 || fb.fd < 0)
        return false;
    // Sizes are equal: read both to the end in blocks of the same size.
    std::vector<char> ba(65536), bb(65536);
    for (;;) {
        const ssize_t na = ::read(fa.fd, ba.data(), ba.size());
        if (na <= 0)
            return na == 0;
        size_t got = 0;
        while (got < size_t(na)) {
            const ssize_t nb = ::read(fb.fd, bb.data() + got, size_t(na) - got);
            if (nb <= 0)
                return false;
            got += size_t(nb);
        }
        if (std::memcmp(ba.data(), bb.data(), size_t(na)) != 0)
            return false;
    }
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
    return slash ? VIZ_String(s, size_t(slash - s + 1), 0) : VIZ_String("./");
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
        StorageFs().Unlink(path.c_str());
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
        DIR* dir = OpenStorageListing(folder.c_str());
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
            Fd held(OpenStoragePath(path.c_str(), O_RDONLY | O_NONBLOCK));
            if (held.fd >= 0 && ClaimWholeFile(held.fd) == EAGAIN)
                continue;
            VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "removing stale temporary %s\n", path.c_str());
            StorageFs().Unlink(path.c_str());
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

// Spare files: the inode of a call's capture, kept under a hidden name in
// its Download folder ("Download/.capture.tmp<random>", removed by the
// folder's cleanup at start) instead of being freed, and taken again as the
// next call's temporary audio file. A file system without a journal does
// not hand out an inode freed in the last minutes again, and every file
// made after such frees looks at each of them first: a freed capture per
// call would make every later file of the root dearer. At most one spare
// per root and decode worker, in the registry of spare files
// (spare_files.h), which releases them.
//
// The inode is rewritten as audio, so it must have no name but ours: a
// capture with another link (a hard-link backup of the archive, a capture
// handed over by ln, one delivered twice) or owned by someone else would
// have that other name or owner turned into a call's audio. A capture is
// kept only while it is our own regular file of one link, and with exactly
// our spare as its second; it is taken only while the spare is its one link.
using CaptureSpare = SpareFile;

std::map<std::string, SpareFile>& my_capture_spares() { return SpareFiles::Mine(SpareUse::capture); }

// The calling thread's spare of root, no longer kept; no path without one.
CaptureSpare TakeCaptureSpare(const VIZ_String& root)
{
    auto& mine = my_capture_spares();
    auto found = mine.find(root.c_str());
    if (found == mine.end())
        return CaptureSpare();
    CaptureSpare spare = std::move(found->second);
    mine.erase(found);
    return spare;
}

// Keeps the capture's inode as the calling thread's spare of root, unless
// the thread has one already or the capture is not certainly ours alone
// (see above); the capture's name itself stays.
void KeepCaptureAsSpare(const VIZ_String& root, const VIZ_String& capture)
{
    auto& mine = my_capture_spares();
    if (mine.count(root.c_str()) != 0)
        return;
    Fd held(OpenStoragePath(capture.c_str(), O_RDONLY | O_NONBLOCK));
    struct stat before;
    if (held.fd < 0 || ::fstat(held.fd, &before) != 0 || !OwnFileWithLinks(before, 1))
        return;
    CaptureSpare spare{temporary_name((std::string(root.c_str()) + "Download/.capture").c_str()), before.st_dev,
                       before.st_ino};
    if (StorageFs().Link(capture.c_str(), spare.path.c_str()) != 0)
        return;
    // The link went by name: the spare must be the inode checked, and no
    // other name may have come meanwhile.
    struct stat after, named;
    if (::fstat(held.fd, &after) != 0 || !OwnFileWithLinks(after, 2) || ::lstat(spare.path.c_str(), &named) != 0 ||
        named.st_dev != spare.device || named.st_ino != spare.inode) {
        StorageFs().Unlink(spare.path.c_str());
        return;
    }
    mine[root.c_str()] = std::move(spare);
}

// The spare renamed to name and opened, emptied and locked; -1 (and no file
// left under name) unless it is still the inode kept and has no other name.
int OpenCaptureSpare(const CaptureSpare& spare, const std::string& name)
{
    if (rename_noreplace(spare.path.c_str(), name.c_str()) != 0) {
        StorageFs().Unlink(spare.path.c_str());
        return -1;
    }
    const int fd = StorageFs().Open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (IsOwnSpare(fd, spare.device, spare.inode) && StorageFs().Truncate(fd, 0) == 0) {
        ::fchmod(fd, ArchivedFileMode());
        ClaimWholeFile(fd);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    StorageFs().Unlink(name.c_str());
    return -1;
}

// A new temporary audio file in folder, open and locked in fd; empty
// (errno set) on failure. The calling thread's spare of root is taken when
// it has one (its new name is marked in use first, so that a cleanup of
// the folder leaves it alone), else a new file is made.
VIZ_String NewTemporary(const VIZ_String& root, const VIZ_String& folder, int& locked)
{
    Temporaries& t = temporaries();
    const CaptureSpare spare = TakeCaptureSpare(root);
    if (!spare.path.empty()) {
        const std::string name = temporary_name((std::string(folder.c_str()) + ".arcWav").c_str());
        {
            std::lock_guard<std::mutex> hold(t.lock);
            t.in_use.insert(name);
        }
        const int fd = OpenCaptureSpare(spare, name);
        if (fd >= 0) {
            locked = fd;
            return VIZ_String(name.c_str());
        }
        std::lock_guard<std::mutex> hold(t.lock);
        t.in_use.erase(name);
    }
    std::string buffer = std::string(folder.c_str()) + ".arcWavXXXXXX";
    std::lock_guard<std::mutex> hold(t.lock);
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0)
        return VIZ_String();
    // mkstemp makes the file its owner's alone; the audio is read like every
    // other archived file.
    ::fchmod(fd, ArchivedFileMode());
    ClaimWholeFile(fd);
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

// Files that failed (descriptions to parse, captures to read), by path,
// with the identity of the file that failed: the same unchanged file
// failing again counts once more.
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

ParseFailures& read_failures()
{
    static ParseFailures registry;
    return registry;
}

// Bounds the registry: names of files removed by others are never erased
// one by one.
constexpr size_t kMaxParseFailures = 10000;

// Counts one more failure of the file (a parse of a description, a read of
// a capture); true when the unchanged file has now failed attempts times
// (the count is then forgotten).
bool FailedTooOften(ParseFailures& failures, const VIZ_String& descr, int attempts)
{
    struct stat st;
    if (::lstat(descr.c_str(), &st) != 0)
        return false;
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

void ForgetFailures(ParseFailures& failures, const VIZ_String& descr)
{
    std::lock_guard<std::mutex> hold(failures.lock);
    failures.by_path.erase(descr.c_str());
}

// Tries attempt up to `attempts` times with a pause of pause_ms between
// tries, cut short by a stop request; true once a try succeeded.
bool TryWithPauses(int attempts, int pause_ms, const std::function<bool()>& attempt)
{
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) {
            if (StopRequested(VIZ_Thread::current()))
                return false;
            Pause(pause_ms);
        }
        if (attempt())
            return true;
    }
    return false;
}

// One record's way from its description to the index, step by step. Each
// step returns false when the record ends there (its outcome, such as a
// description moved to ".bad", is the step's own).
class RecordPass {
public:
    RecordPass(const DecodeTask& task, const DecodeRecordOptions& options)
        : task_(task), options_(options), descr_(task.file + (task.tmpdescr ? ".tmpdescr" : ".descr")),
          save_(task.file + ".savedescr"), parser_(descr_), name_(task.file)
    {
    }

    void Run()
    {
        VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "root %s file %s %s %s\n", task_.root.c_str(), task_.file.c_str(),
                        task_.tmpdescr ? "+tmpdescr" : "-tmpdescr", task_.relocate ? "+relocate" : "-relocate");
        if (!InsideRoot(task_.root, task_.file)) {
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "file %s is not inside root %s\n", task_.file.c_str(),
                            task_.root.c_str());
            return;
        }
        if (!Claim() || !CheckDescription())
            return;
        try {
            if (!PlanPlace())
                return;
            // A record with its final description is in place already: it
            // is only indexed.
            if (task_.tmpdescr) {
                if (!data_placed_ && !PlaceData())
                    return;
                if (!PlaceDescription())
                    return;
            }
            IndexRecord();
        } catch (const VIZ_Exception& e) {
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Exception %s\n", e.message().c_str());
            ReportProblem(e.message());
        }
    }

private:
    // A record that cannot be filed shows in the overall status under its
    // own name until that record is filed (or gone from here): another
    // record's success hides nothing.
    void ReportProblem(const VIZ_String& problem) { EngineContext::instance()->SetEntryProblem(task_.file, problem); }
    void ReportMoveFailure(const VIZ_String& from, const VIZ_String& to, int error)
    {
        VIZ_String problem;
        problem.format("Error moving file %s to %s: %s", from.c_str(), to.c_str(), ErrnoText(error).c_str());
        ReportProblem(problem);
    }

    // A record of a Download folder is claimed for the whole of its
    // post-processing: another archiver on the same root (or another
    // worker) that has it, or has finished it, is passed over quietly.
    bool Claim()
    {
        if (!task_.tmpdescr)
            return true;
        claim_.emplace(descr_);
        switch (claim_->result()) {
        case RecordClaim::Result::gone:
            // Filed meanwhile, by another archiver or another worker.
            ReportProblem(VIZ_String());
            [[fallthrough]];
        case RecordClaim::Result::taken:
            VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "%s is taken by another process, passed over\n", descr_.c_str());
            return false;
        case RecordClaim::Result::not_regular:
            // A link or a FIFO in Download is no record: nothing is read
            // through it, and nothing waits on it.
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "not a regular file %s\n", descr_.c_str());
            MarkBad(descr_, task_.file);
            return false;
        case RecordClaim::Result::failed:
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "failed to open file %s errno %d\n", descr_.c_str(),
                            claim_->error());
            return false;
        case RecordClaim::Result::claimed:
            break;
        }
        if (claim_->size() == 0) {
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "descriptor zero size %s\n", descr_.c_str());
            MarkBad(descr_, task_.file);
            return false;
        }
        claimed_size_ = claim_->size();
        return true;
    }

    // The description as parsed: a claimed one is read through the claim's
    // descriptor (the claim saw its size), anything else by its name.
    bool ParseDescription()
    {
        if (!claim_ || claimed_size_ <= 0 || size_t(claimed_size_) > DescriptionParser::kMaxFileSize)
            return parser_.Parse();
        std::string text(size_t(claimed_size_), '\0');
        const ssize_t got = ::pread(claim_->fd(), text.data(), text.size(), 0);
        if (got != ssize_t(text.size()))
            return parser_.Parse();
        return parser_.Parse(text.data(), text.size());
    }

    // The description parses, names a plain record type and, for a record
    // of a Download folder, a date for the dated folders. One that keeps
    // failing to parse unchanged is given up as ".bad".
    bool CheckDescription()
    {
        const bool parsed = ParseDescription();
        // The type becomes a folder of the storage tree: anything but a plain
        // word could reach outside the archive root.
        if (parser_.GetType().length() != 0 && !IsPlainRecordType(parser_.GetType())) {
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "record type \"%s\" refused for file %s\n",
                            parser_.GetType().c_str(), descr_.c_str());
            if (task_.tmpdescr)
                MarkBad(descr_, task_.file);
            return false;
        }
        if (!parsed) {
            VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "Parser Failed for file %s\n", descr_.c_str());
            if (task_.tmpdescr && FailedTooOften(parse_failures(), descr_, options_.parse_attempts)) {
                VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "description %s failed to parse %d times unchanged: given up\n",
                                descr_.c_str(), options_.parse_attempts);
                MarkBad(descr_, task_.file);
            }
            return false;
        }
        if (task_.tmpdescr)
            ForgetFailures(parse_failures(), descr_);
        // The date names the dated folders and the index's time: without one
        // the record would be filed where no search by date finds it.
        if (task_.tmpdescr && !parser_.HasFolderDate()) {
            const std::tm& date = parser_.GetTimestamp();
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "date %lld-%lld-%d %d:%d:%d refused for file %s\n",
                            date.tm_year + 1900LL, date.tm_mon + 1LL, date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec,
                            descr_.c_str());
            MarkBad(descr_, task_.file);
            return false;
        }
        return true;
    }

    // The record's final extension, and for a record of a Download folder
    // its final name: the one an earlier try wrote into the save descriptor,
    // or the next number of its dated folder (written into the save
    // descriptor before anything moves).
    bool PlanPlace()
    {
        ext_ = FinalExtension();
        VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "new extension %s \n", ext_.c_str());
        return task_.tmpdescr ? PlanDownloadedPlace() : DataIsRegular();
    }

    // A record of the dated tree is indexed only when its data file is a
    // regular file (a link is not followed, a FIFO not waited on).
    bool DataIsRegular() const
    {
        if (!IsRegularFile((task_.file + ext_).c_str())) {
            VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "%s%s is not a regular file: not indexed\n", task_.file.c_str(),
                            ext_.c_str());
            return false;
        }
        return true;
    }

    bool PlanDownloadedPlace()
    {
        // A relocated record's save descriptor names its final place from
        // before the first move to the end of its index insert, so that a
        // crash anywhere in between is finished by the next try (or by the
        // scan's save-descriptor retry) instead of storing it twice.
        dated_ = StoragePath(task_.root, parser_.GetRelativeDirectory(), VIZ_String());
        target_folder_ = FolderOf(task_.file);
        VIZ_String planned;
        if (task_.relocate) {
            dated_.create_directories();
            target_folder_ = dated_.full_path();
            RemoveStaleTemporaries(task_.root, target_folder_);
            planned = PlannedName(save_, target_folder_);
            if (planned.length() != 0 && HeldByAnotherRecord(planned)) {
                VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "%s planned as %s, which another record holds: moving on\n",
                                task_.file.c_str(), planned.c_str());
                DropOwnKeptCapture(planned);
                TakeNextNumber();
                planned = name_;
            }
        }
        data_placed_ = planned.length() != 0 && Exists(planned + ext_);
        if (!data_placed_) {
            // Only a regular file is archived: a link would be stored as a
            // link, and a FIFO would hold the worker.
            if (!IsRegularFile(task_.file.c_str())) {
                VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "failed to open file %s errno %d\n", task_.file.c_str(),
                                errno);
                StorageFs().Unlink(save_.c_str());
                MarkBad(descr_, task_.file);
                return false;
            }
        }
        if (planned.length() != 0) {
            name_ = planned;
            VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "finishing %s as %s\n", task_.file.c_str(), name_.c_str());
        } else if (task_.relocate) {
            StorageFs().Unlink((target_folder_ + ".index").c_str());
            name_ = target_folder_ + GetRecordFileName(dated_);
            SaveDescriptor::Write(save_, name_);
        }
        VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "new filename %s \n", name_.c_str());
        return true;
    }

    // A WAV capture becomes an MP3 when the task asks for one; a record of
    // the dated tree whose WAV is not there was stored as MP3.
    VIZ_String FinalExtension() const
    {
        const VIZ_String ext = parser_.GetFileExtension();
        if (ext != ".wav")
            return ext;
        if (task_.tmpdescr)
            return task_.use_mp3 ? VIZ_String(".mp3") : ext;
        return IsRegularFile((task_.file + ".wav").c_str()) ? ext : VIZ_String(".mp3");
    }

    bool IsCallRecording() const { return parser_.GetType() == "callrec"; }

    // The data (a call recording decoded into a temporary file first) moved
    // to its final name; a move that keeps failing leaves the record for a
    // later scan.
    bool PlaceData()
    {
        VIZ_String source = task_.file;
        TempFile temp;
        int error = 0;
        if (IsCallRecording()) {
            if (!DecodeCapture(temp))
                return false;
            source = temp.path;
        }
        const bool moved = TryWithPauses(options_.move_attempts, options_.move_retry_ms,
                                         [&] { return TryMoveData(source, error); });
        if (!moved) {
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "file %s left for a later scan\n", task_.file.c_str());
            ReportMoveFailure(source, name_ + ext_, error);
            return false;
        }
        temp.path = VIZ_String();
        VIZ_Debug_Print(diruzid_group(), 4, DECODE_RECORD_TAG "Moving file %s to %s\n", source.c_str(), (name_ + ext_).c_str());
        if (keep_capture_)
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "%s stored with what decoded as %s%s, its capture kept as %s%s: %s\n",
                            task_.file.c_str(), name_.c_str(), ext_.c_str(), name_.c_str(), kKeptCaptureExtension,
                            refused_.c_str());
        return true;
    }

    // The capture under the record's name with kKeptCaptureExtension (a
    // second link, or a copy across file systems); a name some other file
    // holds already moves the record on to the next number.
    bool KeepCapture(int& error)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const VIZ_String kept = name_ + kKeptCaptureExtension;
            error = StorageFs().Link(task_.file.c_str(), kept.c_str()) == 0 ? 0 : errno;
            if (error == EXDEV || error == EPERM)
                error = CopyNoReplace(task_.file.c_str(), kept.c_str());
            if (error == 0) {
                kept_ours_ = true;
                return true;
            }
            if (error != EEXIST)
                return false;
            // Kept by a try that a crash ended. Equal bytes may also be
            // another record's copy of the same capture: only our own link
            // is ours to take away.
            if (SameCapture(task_.file.c_str(), kept.c_str())) {
                kept_ours_ = SameFile(task_.file.c_str(), kept.c_str());
                return true;
            }
            TakeNextNumber();
        }
        return false;
    }

    // Whether the planned name is another record's: a description is there
    // that is not ours (ours goes there only after the data, and it is
    // still in Download). The try that planned it found the data's name
    // taken, and was killed before the save descriptor named the next
    // number.
    bool HeldByAnotherRecord(const VIZ_String& planned) const
    {
        const VIZ_String there = planned + ".descr";
        return Exists(there) && !SameCapture(descr_.c_str(), there.c_str());
    }

    // Our own link of the capture under name (kept there by an earlier
    // try) removed; another file under that name stays.
    void DropOwnKeptCapture(const VIZ_String& name)
    {
        const VIZ_String kept = name + kKeptCaptureExtension;
        if (SameFile(task_.file.c_str(), kept.c_str()))
            StorageFs().Unlink(kept.c_str());
    }

    // The folder's counter brought up to the numbers present, and the next
    // number taken (and saved for a retry).
    void TakeNextNumber()
    {
        DataEncodingThread::repairCounterFile(dated_.full_path());
        name_ = dated_.full_path() + GetRecordFileName(dated_);
        if (task_.relocate)
            SaveDescriptor::Write(save_, name_);
    }

    // The capture decoded into a new temporary file beside the destination
    // (so that the audio moves in one rename; the leading '.' keeps scans
    // away from it), flushed to disk. A capture that cannot be decoded ends
    // the record as ".bad"; one the system failed to read is left for later
    // passes until the unchanged file failed read_attempts times, and one
    // whose decode a stop request cut short is left for after the restart.
    bool DecodeCapture(TempFile& temp)
    {
        temp.path = NewTemporary(task_.root, target_folder_, temp.fd);
        if (temp.path.length() == 0) {
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Can't create a temporary file in %s errno %d\n",
                            target_folder_.c_str(), errno);
            return false;
        }
        VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "Start Decode from %s to %s\n", task_.file.c_str(), temp.path.c_str());
        try {
            refused_ = DecodeCallRecording(task_.file, temp.path, task_.use_mp3, task_.mp3_quality,
                                           task_.mp3_bitrate, options_.decoding)
                           .refused;
            keep_capture_ = refused_.length() != 0 && task_.tmpdescr;
        } catch (const DecodeError& e) {
            const bool later = e.kind() == DecodeError::Kind::stopped ||
                (e.kind() == DecodeError::Kind::read_error &&
                 !FailedTooOften(read_failures(), task_.file, options_.read_attempts));
            const int level = e.kind() == DecodeError::Kind::stopped ? 1 : 0;
            VIZ_Debug_Print(diruzid_group(), level, DECODE_RECORD_TAG "Error to decode %s %s", task_.file.c_str(), e.what());
            if (later) {
                VIZ_Debug_Print(diruzid_group(), level, DECODE_RECORD_TAG "%s left for a later pass\n", task_.file.c_str());
                return false;
            }
            StorageFs().Unlink(save_.c_str());
            MarkBad(descr_, task_.file);
            return false;
        }
        VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "End Decode for file %s\n", task_.file.c_str());
        ForgetFailures(read_failures(), task_.file);
        // The audio is on disk before it takes the capture's place (the
        // descriptor held since the file was made names the same file).
        if (flush_file(temp.fd) != 0)
            throw VIZ_Exception("Can't flush file %s errno %d", temp.path.c_str(), errno);
        return true;
    }

    // One try of the data's move (error: its errno). A taken number brings
    // the folder's counter up to the numbers present, and the record takes
    // the next number at once.
    bool TryMoveData(const VIZ_String& source, int& error)
    {
        // A capture to keep is kept under the record's name before the
        // audio takes it: a crash after the move finds it there, and a try
        // that decodes again keeps it again.
        if (keep_capture_ && !KeepCapture(error)) {
            VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Error keeping capture %s as %s%s errno %d\n",
                            task_.file.c_str(), name_.c_str(), kKeptCaptureExtension, error);
            return false;
        }
        VIZ_String target = name_ + ext_;
        error = MoveFile(source, target);
        if (error == 0)
            return true;
        VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Error moving file %s to %s errno %d\n", source.c_str(), target.c_str(),
                        error);
        if (error != EEXIST)
            return false;
        // The kept capture goes with the record to its new number. It
        // leaves the taken one before the save descriptor names the next:
        // a kill in between leaves the record planned at a number another
        // record holds, which the next try moves on from, and no second
        // name of the capture beside that other record.
        if (keep_capture_ && kept_ours_)
            StorageFs().Unlink((name_ + kKeptCaptureExtension).c_str());
        TakeNextNumber();
        if (keep_capture_ && !KeepCapture(error))
            return false;
        target = name_ + ext_;
        error = MoveFile(source, target);
        if (error == 0)
            return true;
        VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "After repair counter: Error moving file %s to %s errno %d\n",
                        source.c_str(), target.c_str(), error);
        return false;
    }

    // The description before the capture goes: a crash in between leaves a
    // complete record and a capture to clean up, never audio without its
    // description.
    bool PlaceDescription()
    {
        const VIZ_String final_descr = name_ + ".descr";
        int error = 0;
        const bool moved = TryWithPauses(options_.move_attempts, options_.move_retry_ms, [&] {
            error = MoveFile(descr_, final_descr);
            if (error != 0)
                VIZ_Debug_Print(diruzid_group(), 0, DECODE_RECORD_TAG "Error moving file %s to %s errno %d\n", descr_.c_str(),
                                final_descr.c_str(), error);
            return error == 0;
        });
        if (moved)
            VIZ_Debug_Print(diruzid_group(), 4, DECODE_RECORD_TAG "Moving file %s to %s\n", descr_.c_str(), final_descr.c_str());
        else
            ReportMoveFailure(descr_, final_descr, error);
        return moved;
    }

    // Whether the record is a call whose capture goes once it is filed: its
    // audio and description are on disk by name first (their folder
    // flushed with the index row, IndexRecord), the capture being the only
    // other copy of the audio.
    bool DropsCapture() const { return task_.tmpdescr && IsCallRecording(); }

    void DropCapture()
    {
        if (!DropsCapture())
            return;
        // Only a decode worker keeps spares: it lets them go when idle. A
        // capture kept beside its record is no spare.
        if (task_.relocate && !keep_capture_ && dynamic_cast<DecodeWorker*>(VIZ_Thread::current()))
            KeepCaptureAsSpare(task_.root, task_.file);
        StorageFs().Unlink(task_.file.c_str());
        VIZ_Debug_Print(diruzid_group(), 5, DECODE_RECORD_TAG "Removed file %s\n", task_.file.c_str());
    }

    // The row of the index, committed together with the rows of the
    // records the other workers have ready (IndexGroup); the save
    // descriptor goes once the row is in. A failed insert leaves the record
    // unindexed with its save descriptor, and the scan inserts it again.
    //
    // A call's dated folder is flushed before its row is added (by the
    // group, once for the records of the group that land there), and its
    // capture goes after that, whether the row went in or not; a folder
    // that cannot be flushed keeps the capture, and the save descriptor
    // too (the scan's retry finishes the record).
    void IndexRecord()
    {
        const VIZ_String path = name_ + ext_;
        const VIZ_String folder = DropsCapture() ? FolderOf(path) : VIZ_String();
        try {
            if (options_.add_file) {
                if (folder.length() != 0 && !sync_parent_folder(path.c_str()))
                    throw FolderFlushFailed(folder.c_str(), errno);
                options_.add_file(path, parser_);
            } else {
                IndexGroup::Engine().Add(path, parser_, folder);
            }
            DropCapture();
            if (task_.relocate)
                SaveDescriptor::Drop(save_);
            // Filed and indexed: a failure shown for the record has cleared.
            ReportProblem(VIZ_String());
        } catch (const FolderFlushFailed&) {
            throw;
        } catch (const DB_Exception& e) {
            // The overall status names the index's problem (the database
            // manager sets it, and clears it once a record is indexed).
            DropCapture();
            VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "Add file Failed for file %s -- %s\n", task_.file.c_str(),
                            e.message().c_str());
        } catch (const std::exception&) {
            // Any other failure of the index (a SQLite error such as a lock
            // held too long, any VIZ_Exception).
            DropCapture();
            VIZ_Debug_Print(diruzid_group(), 1, DECODE_RECORD_TAG "Add file Failed for file %s -- UNKNOWN ERROR\n",
                            task_.file.c_str());
        }
    }

    const DecodeTask& task_;
    const DecodeRecordOptions& options_;
    const VIZ_String descr_;
    const VIZ_String save_;
    std::optional<RecordClaim> claim_;
    off_t claimed_size_ = 0;
    DescriptionParser parser_;
    // The record's final name without extension, and its extension.
    VIZ_String name_;
    VIZ_String ext_;
    // The record's dated folder, and the folder its data goes to (the dated
    // one for a relocated record, else its own).
    StoragePath dated_;
    VIZ_String target_folder_;
    // An earlier try moved the data to the planned name already.
    bool data_placed_ = false;
    // Why most of a stream's RTP did not decode; the capture is then kept
    // beside the record.
    VIZ_String refused_;
    bool keep_capture_ = false;
    // The kept capture under the record's name is ours to move on with it.
    bool kept_ours_ = false;
};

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

void DecodeRecord(const DecodeTask& task, const DecodeRecordOptions& options)
{
    RecordPass(task, options).Run();
}

DecodeJob RecordPostProcessingJob(DecodeRecordOptions options)
{
    return [options = std::move(options)](const DecodeTask& task) { DecodeRecord(task, options); };
}
