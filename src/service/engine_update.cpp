#include "service/engine_update.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crashdump/crash_dump.h"
#include "platform/keys/key_container.h"
#include "service/http_client.h"
#include "service/service_control_interface.h"
#include "viz/viz_build_info.h"
#include "viz/viz_exception.h"
#include "viz/viz_thread.h"
#include "viz/viz_time.h"

#ifndef QVA_PROJECT_VERSION
#define QVA_PROJECT_VERSION "11.0.2"
#endif

namespace {

constexpr const char kUserAgent[] = "ViviZuruvodUpdate";

// The download of this process: the descriptor it was written through
// stays open, so the check reads, and loads, exactly those bytes whatever
// happens to the name. The lock guards the record only: it is never held
// across the download, the check's child or a file operation of the swap.
// Each download gets a new generation, so a check that finishes after a
// newer download began records nothing.
class DownloadRecord {
public:
    std::mutex lock;
    std::string path;
    int fd = -1;
    uint64_t generation = 0;
    bool passed = false; // CheckDownloadedEngine passed it
    std::string digest;  // SHA-256 of the whole file as checked
    // When the last swap failed (steady clock, ms; 0: none).
    int64_t failed_install_ms = 0;

    // Under the lock.
    void forget()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        path.clear();
        passed = false;
        digest.clear();
        ++generation;
    }
};

DownloadRecord& record()
{
    static DownloadRecord r;
    return r;
}

// Why the download file cannot be made. An account that may not write the
// program folder (a service account of its own, the README's set-up) can
// never update the engine: said so, with what the administrator does.
std::string cannot_make(const std::string& target, int error)
{
    const std::string text = "can't make " + target + ": " + std::strerror(error);
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    if ((error != EACCES && error != EPERM && error != EROFS) || ::access(folder.c_str(), W_OK) == 0)
        return text;
    char buffer[4096];
    passwd entry{};
    passwd* account = nullptr;
    const bool named = ::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &account) == 0 && account;
    return text + "; the engine cannot be updated by the service: its account (" +
        (named ? std::string(account->pw_name) : "uid " + std::to_string(::geteuid())) +
        ") may not write the program folder " + folder +
        "; install the update by hand as root (see \"Upgrading\" in the README)";
}

std::string engine_file(ServiceControlInterfaceEx* context)
{
    const char* v = context ? context->DoGetValue("engine", "filename") : nullptr;
    return v ? std::string(v) : std::string();
}

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool pread_all(int fd, void* into, size_t size, off_t at)
{
    auto* p = static_cast<unsigned char*>(into);
    while (size) {
        const ssize_t n = ::pread(fd, p, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += n;
        size -= size_t(n);
    }
    return true;
}

// The length of the signed payload when the file of `size` bytes ends with
// a trailer that matches it; -1 otherwise. Reads the trailer only.
int64_t payload_length(int fd, uint64_t size, unsigned char* trailer, std::string* why)
{
    if (size < kUpdateTrailerSize) {
        *why = "no signature trailer";
        return -1;
    }
    if (!pread_all(fd, trailer, kUpdateTrailerSize, off_t(size - kUpdateTrailerSize))) {
        *why = "unreadable file";
        return -1;
    }
    if (std::memcmp(trailer + kUpdateSignatureSize, kUpdateSignatureMagic, 8) != 0) {
        *why = "no signature trailer";
        return -1;
    }
    if (le32(trailer + kUpdateSignatureSize + 8) != size - kUpdateTrailerSize) {
        *why = "signature trailer does not match the file length";
        return -1;
    }
    return int64_t(size - kUpdateTrailerSize);
}

// A read-only view of an open file, unmapped by the destructor.
class FileView {
public:
    FileView(int fd, size_t size)
        : size_(size), data_(size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr) {}
    ~FileView()
    {
        if (ok() && size_)
            ::munmap(data_, size_);
    }
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    bool ok() const { return data_ != MAP_FAILED; }
    const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }

private:
    size_t size_;
    void* data_;
};

std::string sha256(const unsigned char* data, size_t size)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data, size, md, &n, EVP_sha256(), nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<const char*>(md), n);
}

// SHA-256 of an open file, read in blocks.
std::string sha256_of(int fd)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    unsigned char block[65536];
    for (off_t at = 0; ok;) {
        const ssize_t n = ::pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = EVP_DigestUpdate(md, block, size_t(n)) == 1;
        at += n;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(md, out, &len) == 1;
    EVP_MD_CTX_free(md);
    return ok ? std::string(reinterpret_cast<const char*>(out), len) : std::string();
}

// Verifies the signed file behind fd, of at most max_size bytes: the
// trailer first, then the signature over the payload. Ed25519 signs the
// message in one piece, so the payload is verified from a read-only
// mapping of the descriptor (file pages, bounded by max_size), never
// copied. digest (optional) gets the SHA-256 of the whole file.
bool verify_fd(int fd, uint64_t max_size, const std::string& public_key_pem, std::string* why,
               std::string* digest)
{
    auto fail = [why](const char* text) {
        *why = text;
        return false;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail("unreadable file");
    if (uint64_t(st.st_size) > max_size)
        return fail("larger than the largest engine accepted");
    unsigned char trailer[kUpdateTrailerSize];
    const int64_t payload = payload_length(fd, uint64_t(st.st_size), trailer, why);
    if (payload < 0)
        return false;

    BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key)
        return fail("unreadable public key");
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return fail("the public key is not an Ed25519 key");
    }
    const FileView view(fd, size_t(st.st_size));
    bool ok = false;
    if (view.ok()) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        if (md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1)
            ok = EVP_DigestVerify(md, trailer, kUpdateSignatureSize, view.data(), size_t(payload)) == 1;
        EVP_MD_CTX_free(md);
        if (ok && digest)
            *digest = sha256(view.data(), size_t(st.st_size));
    }
    EVP_PKEY_free(key);
    if (!view.ok())
        return fail("unreadable file");
    return ok || fail("bad signature");
}

// The payload of a file: without its trailer when it carries one.
int64_t payload_or_whole(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    unsigned char trailer[kUpdateTrailerSize];
    std::string why;
    const int64_t payload = payload_length(fd, uint64_t(st.st_size), trailer, &why);
    return payload >= 0 ? payload : int64_t(st.st_size);
}

// Whether the payloads of two files (trailers left out) are the same
// bytes, compared block by block.
bool same_payload(int a, int b)
{
    const int64_t length = payload_or_whole(a);
    if (length < 0 || length != payload_or_whole(b))
        return false;
    unsigned char x[65536], y[65536];
    for (int64_t at = 0; at < length;) {
        const size_t n = size_t(std::min<int64_t>(sizeof x, length - at));
        if (!pread_all(a, x, n, off_t(at)) || !pread_all(b, y, n, off_t(at)) || std::memcmp(x, y, n) != 0)
            return false;
        at += int64_t(n);
    }
    return true;
}

void remove_download(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        VIZ_OS_Debug_Print("[CheckDownloadedEngine] can't delete %s: %s\n", path.c_str(),
                           std::strerror(errno));
}

// A copy of the file, used when a hard link cannot be made; flushed. A copy
// that fails leaves nothing under `to`.
bool copy_file(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    bool ok = out >= 0;
    unsigned char block[65536];
    for (off_t at = 0; ok;) {
        const ssize_t n = ::pread(in, block, sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, block + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += std::max<ssize_t>(w, 0);
        }
        at += n;
    }
    ok = ok && ::fsync(out) == 0;
    const int err = errno;
    ::close(in);
    ok = out >= 0 && ::close(out) == 0 && ok;
    if (!ok && out >= 0)
        ::unlink(to.c_str());
    errno = err;
    return ok;
}

std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                      : path.substr(0, slash);
}

// Flushes a folder's entries, so that a rename in it survives a power cut.
bool sync_folder(const std::string& path)
{
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Printable text of at most `limit` characters from an engine or a peer.
std::string printable(const std::string& text, size_t limit = 200)
{
    std::string out;
    for (char c : text.substr(0, limit))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// ---------------------------------------------------------------------------
// The first run of an installed engine. The file beside the engine holds
// one line: "<state> <digest of the engine file> <version> <starts>
// <digest of the backup> <reason>" (a note of an earlier release has no
// starts and no backup digest). installed: swapped in, not loaded yet;
// started: loaded, its start not seen yet (starts: how often); crashed:
// the process crashed in its first run (written by the crash filter);
// failed: given up, the backup goes (or went) back in its place, and a
// download with that digest is refused for a while.

struct FirstRunState {
    std::string state, digest, version;
    int starts = 0;
    std::string backup, reason;
};

// How often a first run that neither completed its start nor crashed (a
// kill, a power cut, a run that failed) is begun before it is given up.
constexpr int kFirstRunStarts = 3;

FirstRunState read_first_run(const std::string& engine)
{
    FirstRunState s;
    const int fd = ::open((engine + kFirstRunSuffix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return s;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return s;
    std::string line(text, size_t(n));
    line = line.substr(0, line.find('\n'));
    line.erase(std::min(line.find_last_not_of(' ') + 1, line.size()));
    size_t at = 0;
    auto word = [&] {
        const size_t end = std::min(line.find(' ', at), line.size());
        std::string w = line.substr(at, end - at);
        at = std::min(end + 1, line.size());
        return w;
    };
    s.state = word();
    s.digest = word();
    s.version = word();
    const size_t rest = at;
    const std::string starts = word();
    if (!starts.empty() && starts.size() < 4 && starts.find_first_not_of("0123456789") == std::string::npos) {
        s.starts = std::stoi(starts);
        s.backup = word();
        if (s.backup == "-")
            s.backup.clear();
    } else {
        at = rest;
    }
    s.reason = line.substr(at);
    return s;
}

// The note is rewritten in place with one write of a fixed size, flushed:
// a kill cannot leave half of it, and no rename is needed.
constexpr size_t kFirstRunNoteSize = 512;

std::string first_run_line(const FirstRunState& s)
{
    std::string line = s.state + " " + s.digest + " " + printable(s.version, 64) + " " + std::to_string(s.starts) +
        " " + (s.backup.empty() ? "-" : s.backup) + " " + printable(s.reason, 300);
    line.resize(kFirstRunNoteSize - 1, ' ');
    return line + '\n';
}

bool write_first_run(const std::string& engine, const FirstRunState& s)
{
    const std::string path = engine + kFirstRunSuffix;
    const std::string line = first_run_line(s);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::pwrite(fd, line.data(), line.size(), 0) == ssize_t(line.size()) && ::fsync(fd) == 0;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    if (!ok)
        VIZ_OS_Debug_Print("[InstallUpdate] can't write %s: %s\n", path.c_str(), std::strerror(errno));
    return ok;
}

// The descriptor of the note that the crash filter rewrites as "crashed"
// while a first run is under way.
std::mutex g_crash_note_lock;
int g_crash_note_fd = -1;

void disarm_crash_note()
{
    std::lock_guard<std::mutex> g(g_crash_note_lock);
    platform::crashdump::SetCrashNote(-1, nullptr, 0);
    if (g_crash_note_fd >= 0)
        ::close(g_crash_note_fd);
    g_crash_note_fd = -1;
}

void arm_crash_note(const std::string& engine, FirstRunState s)
{
    disarm_crash_note();
    std::lock_guard<std::mutex> g(g_crash_note_lock);
    g_crash_note_fd = ::open((engine + kFirstRunSuffix).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (g_crash_note_fd < 0)
        return;
    s.state = "crashed";
    s.reason = "-";
    const std::string line = first_run_line(s);
    platform::crashdump::SetCrashNote(g_crash_note_fd, line.data(), line.size());
}

std::string digest_of_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const std::string digest = fd >= 0 ? hex(sha256_of(fd)) : std::string();
    if (fd >= 0)
        ::close(fd);
    return digest;
}

// Puts the backup back over an engine that failed its first run (the
// engine of note `s`) in one step. The note is marked failed, with the
// reason, before the rename: a kill between the two leaves a note whose
// digest is still the engine's, and the next run's begin finishes the
// rollback. A backup that is not the engine it was made from (its digest
// was recorded at the swap) is not put back: the new engine stays. The
// reason for the status.
// When the note was last written (the verdict of a failed one), in UTC.
std::string note_time(const std::string& engine)
{
    struct stat st;
    if (::stat((engine + kFirstRunSuffix).c_str(), &st) != 0)
        return "an unknown time";
    char when[64];
    struct tm utc;
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", ::gmtime_r(&st.st_mtime, &utc));
    return when;
}

std::string roll_back(const std::string& engine, FirstRunState s, const std::string& reason)
{
    const std::string backup = engine + kBackupSuffix;
    const std::string what = "the engine installed by the update " + reason;
    struct stat st;
    if (::lstat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ::unlink((engine + kFirstRunSuffix).c_str());
        return what + ", and there is no " + backup + " to go back to";
    }
    if (!s.backup.empty() && digest_of_file(backup) != s.backup) {
        ::unlink((engine + kFirstRunSuffix).c_str());
        return what + ", but " + backup +
            " is damaged (it is not the engine it was made from), so it is not put back: the new engine stays; "
            "install the previous engine by hand";
    }
    s.state = "failed";
    s.reason = reason;
    write_first_run(engine, s);
    if (::rename(backup.c_str(), engine.c_str()) != 0)
        return what + ", and " + backup + " can't be put back: " + std::strerror(errno);
    sync_folder(engine);
    return what + "; the previous engine (" + backup + ") is back in place, and that download is not installed again for " +
        std::to_string(kRefusedUpdateHours) + " hours (deleting " + engine + kFirstRunSuffix +
        " allows it at once); rolled back at " + note_time(engine);
}

// ---------------------------------------------------------------------------
// The trial of a download in a child process: the download's constructors,
// GetEngineVersion, InitEngineEx and DoneEngineEx run there, never in the
// service. The child reports each step before it takes it, so a crash or a
// hang names the step.

constexpr const char* const kEntryPoints[] = {"InitEngineEx", "DoneEngineEx", "RunEngineEx", "StopEngineEx",
                                              "GetEngineVersion"};

void tell(int out, const std::string& line)
{
    const std::string text = line + "\n";
    (void)!::write(out, text.data(), text.size());
}

[[noreturn]] void trial_in_child(pid_t parent, int fd, int out, ServiceControlInterfaceEx* context)
{
    // The trial and whatever it starts form a process group of their own,
    // which the parent kills whole; the trial dies with the thread that
    // started it, also when the service is killed.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(0);
    // Only the download (3) and the report pipe (4) are kept: no socket or
    // file of the service (its status port above all) outlives it in a
    // process the download started.
    const int high = std::max({fd, out, 4}) + 1;
    const int lib = ::fcntl(fd, F_DUPFD, high);
    const int pipe_end = ::fcntl(out, F_DUPFD, high);
    if (lib < 0 || pipe_end < 0 || ::dup2(lib, 3) != 3 || ::dup2(pipe_end, 4) != 4)
        ::_exit(0);
    ::close_range(5, ~0u, 0);
    fd = 3;
    out = 4;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP})
        ::signal(sig, SIG_DFL);
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    tell(out, "step loading");
    void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* e = ::dlerror();
        tell(out, std::string("fail can't load: ") + printable(e ? e : "unknown error"));
        ::_exit(0);
    }
    bool complete = true;
    for (const char* name : kEntryPoints) {
        if (!::dlsym(module, name)) {
            tell(out, std::string("fail lacks ") + name);
            complete = false;
        }
    }
    if (!complete)
        ::_exit(0);
    using VersionProc = const char* (*)();
    using EngineProc = bool (*)(ServiceControlInterfaceEx*);
    tell(out, "step GetEngineVersion");
    const char* text = reinterpret_cast<VersionProc>(::dlsym(module, "GetEngineVersion"))();
    tell(out, "version " + printable(text ? text : "", 64));
    tell(out, "step InitEngineEx");
    const bool initialised = reinterpret_cast<EngineProc>(::dlsym(module, "InitEngineEx"))(context);
    tell(out, "step DoneEngineEx");
    reinterpret_cast<EngineProc>(::dlsym(module, "DoneEngineEx"))(context);
    tell(out, initialised ? "passed" : "fail InitEngineEx failed");
    ::_exit(0);
}

struct TrialOutcome {
    bool passed = false;
    std::string version;
    std::string why;
};

// Ends the trial's whole process group (the trial and whatever it
// started), then reaps the trial. The group is killed before the trial is
// reaped, while its id cannot have been taken by another process.
int end_trial(pid_t child)
{
    ::kill(-child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Whether the trial has ended (it stays a zombie for end_trial to reap).
bool trial_ended(pid_t child)
{
    siginfo_t info{};
    return ::waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

TrialOutcome try_engine(int fd, ServiceControlInterfaceEx* context, int time_limit_ms,
                        const VIZ_Win32_Kernel_Object* cancel)
{
    TrialOutcome outcome;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        outcome.why = std::string("can't make a pipe for the trial: ") + std::strerror(errno);
        return outcome;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        trial_in_child(parent, fd, pipe_fds[1], context);
    }
    ::close(pipe_fds[1]);
    if (child < 0) {
        outcome.why = std::string("can't start the trial: ") + std::strerror(errno);
        ::close(pipe_fds[0]);
        return outcome;
    }
    // Both sides set the group, so that a kill of it reaches the trial
    // whichever runs first.
    ::setpgid(child, child);
    // The trial's end is watched through a descriptor of the process, not
    // through the pipe, which the download may close or hand on; without
    // one (an old kernel) the loop looks at the trial every 50 ms.
    const int process = int(::syscall(SYS_pidfd_open, child, 0));
    std::string report;
    const int64_t deadline = VIZ_OS::monotonic_ms() + time_limit_ms;
    std::string cut;
    int reading = pipe_fds[0];
    for (bool ended = false; !ended;) {
        const int64_t left = deadline - VIZ_OS::monotonic_ms();
        if (left <= 0) {
            cut = "did not finish within " + std::to_string(time_limit_ms) + " ms";
            break;
        }
        struct pollfd p[3] = {{reading, POLLIN, 0}, {cancel ? cancel->handle() : -1, POLLIN, 0}, {process, POLLIN, 0}};
        const int n = ::poll(p, 3, int(std::min<int64_t>(left, process >= 0 ? 1000 : 50)));
        if (n < 0 && errno != EINTR) {
            cut = std::string("could not be watched: ") + std::strerror(errno);
            break;
        }
        if (n > 0 && p[1].revents) {
            cut = "was cancelled by the service's stop";
            break;
        }
        // Once the trial has ended, what it wrote is read to the end of what
        // the pipe holds; a process it started may keep the pipe open.
        ended = process >= 0 ? n > 0 && p[2].revents : trial_ended(child);
        while (reading >= 0) {
            struct pollfd r = {reading, POLLIN, 0};
            if (::poll(&r, 1, 0) <= 0 || !r.revents)
                break;
            char block[512];
            const ssize_t got = ::read(reading, block, sizeof block);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                reading = -1; // the end of the pipe: the trial's end is still watched
                break;
            }
            if (report.size() < 8192)
                report.append(block, size_t(got));
        }
    }
    ::close(pipe_fds[0]);
    if (process >= 0)
        ::close(process);
    const int status = end_trial(child);
    std::string step = "loading";
    std::vector<std::string> failures;
    for (size_t at = 0; at < report.size();) {
        const size_t end = std::min(report.find('\n', at), report.size());
        const std::string line = report.substr(at, end - at);
        at = end + 1;
        if (line.rfind("step ", 0) == 0)
            step = line.substr(5);
        else if (line.rfind("version ", 0) == 0)
            outcome.version = line.substr(8);
        else if (line.rfind("fail ", 0) == 0)
            failures.push_back(line.substr(5));
        else if (line == "passed")
            outcome.passed = true;
    }
    char reason[256];
    if (!cut.empty()) {
        outcome.why = cut + " (in " + step + ")";
        outcome.passed = false;
    } else if (WIFSIGNALED(status)) {
        std::snprintf(reason, sizeof reason, "crashed with signal %d (%s) in %s", WTERMSIG(status),
                      strsignal(WTERMSIG(status)), step.c_str());
        outcome.why = reason;
        outcome.passed = false;
    } else if (!failures.empty()) {
        for (const std::string& f : failures)
            outcome.why += (outcome.why.empty() ? "" : ", ") + f;
        outcome.passed = false;
    } else if (!outcome.passed) {
        std::snprintf(reason, sizeof reason, "ended without a result in %s", step.c_str());
        outcome.why = reason;
    }
    return outcome;
}

// Compares two digit groups as numbers of any length.
int compare_group(std::string a, std::string b)
{
    a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
    b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1
                                                    : 0;
}

std::vector<std::string> version_groups(const char* text)
{
    std::vector<std::string> groups(1);
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '.')
            groups.emplace_back();
        else if (*p >= '0' && *p <= '9')
            groups.back() += *p;
    }
    return groups;
}

} // namespace

// ---------------------------------------------------------------------------

double VersionNumber(const char* text)
{
    double total = 0;
    double group = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '.') {
            total = total * 100000 + group;
            group = 0;
        } else if (*p >= '0' && *p <= '9') {
            group = group * 10 + (*p - '0');
        }
    }
    return total * 100000 + group;
}

int CompareVersions(const char* a, const char* b)
{
    const std::vector<std::string> x = version_groups(a);
    const std::vector<std::string> y = version_groups(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const int c = compare_group(i < x.size() ? x[i] : "", i < y.size() ? y[i] : "");
        if (c != 0)
            return c;
    }
    return 0;
}

const char* OwnEngineHostVersion()
{
    const char* v = stamp_info_version();
    if (!v || !*v || std::strcmp(v, "Unknown") == 0)
        return QVA_PROJECT_VERSION;
    return v;
}

bool VerifySignedFile(const std::string& path, const std::string& public_key_pem, std::string* why)
{
    std::string reason;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool ok = fd >= 0 ? verify_fd(fd, kMaxEngineBytes, public_key_pem, &reason, nullptr)
                            : (reason = "unreadable file", false);
    if (fd >= 0)
        ::close(fd);
    if (why)
        *why = reason;
    return ok;
}

namespace ViviZuruvodUpdate {

bool DownloadUpdate(ServiceControlInterfaceEx* context)
{
    return DownloadUpdateWith(context, UpdateOptions());
}

bool DownloadUpdateWith(ServiceControlInterfaceEx* context, const UpdateOptions& options)
{
    VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate]\n");
    if (!context)
        return false;
    const std::string master = context->DoGetValue("params", "master.url");
    const std::string engine = engine_file(context);
    if (engine.empty()) {
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] no engine file name\n");
        context->DoSetValue("status", "update", "the update was not downloaded: the engine's file name is not known");
        return false;
    }
    {
        // A swap that failed is not tried again at once: each attempt would
        // stop the engine and fetch the whole library again.
        std::lock_guard<std::mutex> g(record().lock);
        const int64_t since = VIZ_OS::monotonic_ms() - record().failed_install_ms;
        if (record().failed_install_ms != 0 && since < options.failed_install_pause_ms) {
            VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] the last install failed %lld ms ago, "
                               "next attempt after %d ms\n",
                               static_cast<long long>(since), options.failed_install_pause_ms);
            return false;
        }
    }
    const size_t slash = engine.rfind('/');
    const std::string name = slash == std::string::npos ? engine : engine.substr(slash + 1);
    char port[8];
    std::snprintf(port, sizeof port, "%u", unsigned(options.port));
    const std::string url = "http://" + master + ":" + port + "/" + name;

    const std::string target = engine + kDownloadedSuffix;
    // The record's lock is not held through the download, which may take
    // minutes: a swap meanwhile finds nothing checked and refuses.
    {
        std::lock_guard<std::mutex> g(record().lock);
        record().forget();
    }
    // A new file of our own: never written through a planted link or into
    // a file that someone else holds open.
    ::unlink(target.c_str());
    const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    const int open_error = errno;
    ZUV::HttpGetClient client;
    if (fd < 0 || client.Attach(fd) != ZUV::http_ok) {
        const std::string why = fd < 0 ? cannot_make(target, open_error) : "can't write " + target;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(target.c_str());
        }
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] %s\n", why.c_str());
        context->DoSetValue("status", "update", "the update was not downloaded from " + url + ": " + why);
        return false;
    }
    client.SetTimeouts(options.connect_timeout_ms, options.receive_timeout_ms);
    client.SetTimeLimit(options.time_limit_ms);
    client.SetMaxBodySize(options.max_engine_bytes);
    client.SetCancel(options.cancel);
    const ZUV::Http_Result r = client.Get(url.c_str(), kUserAgent);
    // Why the download failed, for the log and "status"."update".
    std::string why;
    if (r.status != ZUV::http_class_success) {
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] error: update not found\n");
        if (r.status != ZUV::http_class_none)
            why = "the master answered \"" + printable(client.StatusLine()) + "\"";
    } else {
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] update found\n");
    }
    if (r.error == ZUV::http_body_too_big)
        why = "the download is larger than " + std::to_string(options.max_engine_bytes) + " bytes";
    else if (r.error == ZUV::http_body_refused)
        why = "can't write " + target + ": " + std::strerror(client.WriteError());
    else if (r.error != ZUV::http_ok)
        why = ZUV::HttpErrorText(r.error);
    if (!why.empty())
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] %s\n", why.c_str());
    if (r.error != ZUV::http_ok)
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::Update] Error: can't download file\n");
    // Data that cannot be written out makes the download fail too.
    const bool closed = client.Close();
    if (r.status == ZUV::http_class_success && r.error == ZUV::http_ok && !closed) {
        why = "can't write " + target + ": " + std::strerror(client.WriteError());
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] %s\n", why.c_str());
    }
    if (r.status != ZUV::http_class_success || r.error != ZUV::http_ok || !closed) {
        ::close(fd);
        ::unlink(target.c_str());
        context->DoSetValue("status", "update",
                            "the update was not downloaded from " + url + ": " + (why.empty() ? "not found" : why));
        return false;
    }
    std::lock_guard<std::mutex> g(record().lock);
    record().forget();
    record().path = target;
    record().fd = fd;
    return true;
}

bool SwapInUpdate(ServiceControlInterfaceEx* context, std::string* why)
{
    const std::string engine = engine_file(context);
    std::string reason;
    const bool ok = !engine.empty() && SwapInFile(engine, &reason);
    if (why)
        *why = engine.empty() ? "no engine file name" : reason;
    return ok;
}

bool SwapInFile(const std::string& engine, std::string* why)
{
    const std::string download = engine + kDownloadedSuffix;
    const std::string backup = engine + kBackupSuffix;

    // The checked download, taken out of the record: installed only when
    // the name still leads to that file and its bytes are still the ones
    // checked.
    int fd = -1;
    std::string digest;
    bool checked = false;
    {
        std::lock_guard<std::mutex> g(record().lock);
        checked = record().passed && record().path == download && record().fd >= 0;
        if (checked) {
            fd = ::fcntl(record().fd, F_DUPFD_CLOEXEC, 0);
            digest = record().digest;
        }
        record().forget();
    }
    struct stat held, named;
    const bool ok = fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(download.c_str(), &named) == 0 &&
        S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
        sha256_of(fd) == digest;
    // Whatever failed, the download goes: the next attempt fetches it anew.
    auto fail = [&](const std::string& text) {
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::SwapInUpdate] %s\n", text.c_str());
        if (why)
            *why = text;
        ::unlink(download.c_str());
        if (fd >= 0)
            ::close(fd);
        std::lock_guard<std::mutex> g(record().lock);
        if (checked)
            record().failed_install_ms = std::max<int64_t>(VIZ_OS::monotonic_ms(), 1);
        return false;
    };
    if (!ok) {
        checked = false; // nothing was tried: no pause
        return fail("no checked update in " + download + ", the engine stays");
    }
    // The new engine reaches the disk before its name does.
    if (::fsync(fd) != 0)
        return fail("can't flush " + download + ": " + std::strerror(errno));
    // The engine stays in place until the rename replaces it in one step.
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT)
        return fail("can't delete " + backup + ": " + std::strerror(errno));
    if (::link(engine.c_str(), backup.c_str()) != 0 && errno != ENOENT && !copy_file(engine, backup))
        return fail("can't keep " + backup + ": " + std::strerror(errno));
    // What a rollback checks the backup against.
    const std::string backup_digest = digest_of_file(backup);
    if (backup_digest.empty())
        return fail("can't read " + backup + ": " + std::strerror(errno));
    FirstRunState first{"installed", hex(digest), "-", 0, backup_digest, "-"};
    const FirstRunState before = read_first_run(engine);
    if (!write_first_run(engine, first))
        return fail("can't note the first run of the new engine in " + engine + kFirstRunSuffix);
    if (::rename(download.c_str(), engine.c_str()) != 0) {
        const std::string text = "can't rename " + download + ": " + std::strerror(errno);
        // The old engine stays, and so does what was known of an earlier
        // one; the backup just made of it goes.
        if (before.state.empty())
            ::unlink((engine + kFirstRunSuffix).c_str());
        else
            write_first_run(engine, before);
        ::unlink(backup.c_str());
        return fail(text);
    }
    sync_folder(engine);
    ::close(fd);
    VIZ_OS_Debug_Print("[ViviZuruvodUpdate::SwapInUpdate] installed %s\n", engine.c_str());
    return true;
}

void RemoveLeftovers(const std::string& engine)
{
    const std::string path = engine + kDownloadedSuffix;
    if (::unlink(path.c_str()) == 0)
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate] removed %s, left by an update that did not finish\n", path.c_str());
}

FirstRun BeginEngineRun(const std::string& engine)
{
    FirstRun result;
    FirstRunState s = read_first_run(engine);
    if (s.state.empty())
        return result;
    // A note of another file than the engine there now (put in place by
    // hand, or the backup after a rollback) concerns no run of it.
    const bool of_this_engine = digest_of_file(engine) == s.digest;
    if (s.state == "failed") {
        // Given up, but killed before the backup was renamed back.
        if (of_this_engine)
            result.rolled_back = roll_back(engine, s, s.reason);
        else
            result.earlier_rollback = "the engine installed by the update " + s.reason +
                "; the previous engine was put back in place at " + note_time(engine) + " and runs";
        return result;
    }
    if (!of_this_engine) {
        ::unlink((engine + kFirstRunSuffix).c_str());
        return result;
    }
    if (s.state == "crashed") {
        result.rolled_back = roll_back(engine, s, "crashed in its first run");
        return result;
    }
    if (s.state == "started" && s.starts >= kFirstRunStarts) {
        result.rolled_back = roll_back(engine, s,
                                       "did not complete its start in " + std::to_string(s.starts) +
                                           " first runs (each failed or was interrupted)");
        return result;
    }
    if (s.state == "started")
        VIZ_OS_Debug_Print("[InstallUpdate] the first run of the new engine %s was interrupted; it is begun again (%d of "
                           "%d)\n",
                           engine.c_str(), s.starts + 1, kFirstRunStarts);
    s.state = "started";
    ++s.starts;
    result.trial = write_first_run(engine, s);
    if (result.trial)
        arm_crash_note(engine, s);
    return result;
}

std::string GiveUpFirstRun(const std::string& engine, const std::string& reason)
{
    disarm_crash_note();
    const FirstRunState s = read_first_run(engine);
    return s.state == "started" ? roll_back(engine, s, reason) : std::string();
}

void ConfirmEngineStart(const std::string& engine)
{
    disarm_crash_note();
    const FirstRunState s = read_first_run(engine);
    if (s.state != "started" && s.state != "installed")
        return;
    const std::string path = engine + kFirstRunSuffix;
    if (::unlink(path.c_str()) == 0) {
        sync_folder(path);
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate] the new engine %s completed its start\n", engine.c_str());
    }
}

void EndEngineRun() { disarm_crash_note(); }

bool IsUpdateReady(ServiceControlInterfaceEx* context)
{
    const std::string download = engine_file(context) + kDownloadedSuffix;
    std::lock_guard<std::mutex> g(record().lock);
    return record().passed && record().path == download;
}

void ForgetUpdate()
{
    std::lock_guard<std::mutex> g(record().lock);
    record().forget();
    record().failed_install_ms = 0;
}

} // namespace ViviZuruvodUpdate

bool CheckDownloadedEngine(ServiceControlInterfaceEx* context)
{
    return CheckDownloadedEngineWith(context, UpdateOptions());
}

bool CheckDownloadedEngineWith(ServiceControlInterfaceEx* context, const UpdateOptions& options)
{
    const std::string engine = engine_file(context);
    if (engine.empty())
        return false;
    const std::string path = engine + kDownloadedSuffix;
    // A copy of the download's descriptor: the record's lock is let go for
    // the check, which runs the download in a child for up to a time limit.
    int fd = -1;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> g(record().lock);
        record().passed = false;
        if (record().fd >= 0 && record().path == path)
            fd = ::fcntl(record().fd, F_DUPFD_CLOEXEC, 0);
        generation = record().generation;
    }
    auto refuse = [&](const std::string& why) {
        VIZ_OS_Debug_Print("[CheckDownloadedEngine] %s\n", why.c_str());
        context->DoSetValue("status", "update", "the update was refused: " + why);
        if (fd >= 0)
            ::close(fd);
        std::lock_guard<std::mutex> g(record().lock);
        if (record().generation == generation) {
            record().forget();
            remove_download(path);
        }
        return false;
    };
    if (fd < 0)
        return refuse(path + ": not downloaded by this program, deleted");

    std::string key;
    platform::keys::KeyError key_error;
    if (!platform::keys::ReadPublicKeyFile(kUpdateKeyFileName, &key, &key_error))
        return refuse("can't read the update key: " + key_error.text + "; no update is installed");
    std::string why;
    std::string digest;
    if (!verify_fd(fd, kMaxEngineBytes, key, &why, &digest))
        return refuse(path + ": " + why + ", deleted");
    const int running = ::open(engine.c_str(), O_RDONLY | O_CLOEXEC);
    const bool same = running >= 0 && same_payload(fd, running);
    if (running >= 0)
        ::close(running);
    if (same)
        return refuse(path + " is the running engine, not installed again");
    const FirstRunState first = read_first_run(engine);
    struct stat note;
    if (first.state == "failed" && first.digest == hex(digest) &&
        ::stat((engine + kFirstRunSuffix).c_str(), &note) == 0) {
        // The verdict is the note's last change.
        const time_t until = note.st_mtime + time_t(kRefusedUpdateHours) * 3600;
        if (::time(nullptr) < until) {
            char when[64];
            struct tm utc;
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", ::gmtime_r(&until, &utc));
            return refuse(path + " is the engine that " + first.reason + ", not installed again before " + when +
                          " (deleting " + engine + kFirstRunSuffix + " allows it at once)");
        }
        VIZ_OS_Debug_Print("[CheckDownloadedEngine] %s was given up more than %d hours ago; it is tried again\n",
                           path.c_str(), kRefusedUpdateHours);
    }

    // Loaded (through the descriptor that was verified, so a file put under
    // the download's name meanwhile is never loaded) and tried in a child.
    const VIZ_Win32_Kernel_Object* cancel = options.cancel;
    if (!cancel) {
        if (VIZ_Thread* thread = VIZ_Thread::current())
            cancel = &thread->stop_event();
    }
    const TrialOutcome trial = try_engine(fd, context, options.check_time_limit_ms, cancel);
    if (!trial.passed)
        return refuse(path + ": " + trial.why + ", deleted");
    const char* own = OwnEngineHostVersion();
    if (CompareVersions(trial.version.c_str(), own) < 0)
        return refuse(path + " has version " + trial.version + ", below " + own);
    VIZ_OS_Debug_Print("[CheckDownloadedEngine] %s has version %s\n", path.c_str(), trial.version.c_str());
    ::close(fd);
    fd = -1;
    std::lock_guard<std::mutex> g(record().lock);
    if (record().generation != generation) {
        VIZ_OS_Debug_Print("[CheckDownloadedEngine] %s was replaced during the check\n", path.c_str());
        return false;
    }
    record().passed = true;
    record().digest = digest;
    return true;
}
