/*
 * Keeps each service as a folder of small text files under one root, and supplies the locks,
 * account lookup and timed poll used around them. A config or status struct becomes escaped
 * key=value lines that are written to a temporary file and renamed into place. Loading goes the
 * other way, and both parsers start from a default struct, so an absent line or a malformed number
 * leaves the default. Nothing is cached: the root is looked up and the file read again on each
 * call. The store functions take no lock themselves, so a caller that loads, changes and stores a
 * config must hold one ConfigLock across the whole sequence.
 */
#include "platform/scm/scm_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace scm::detail {

std::string EscapeValue(const std::string& v)
{
    std::string out;
    out.reserve(v.size());
    for (char ch : v) {
        switch (ch) {
        // The backslash must be escaped too, or a value holding a literal backslash followed by n
        // would be read back as a new-line.
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += ch;
        }
    }
    return out;
}

namespace {

std::string Unescape(const std::string& v)
{
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // Pairs are consumed left to right, so an escaped backslash followed by n yields backslash
        // and n, not a new-line. A lone backslash at the end of the value is kept as it is.
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r'
                                              : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

bool ParseU32(const std::string& v, uint32_t* out)
{
    // strtoull accepts a sign and wraps negative numbers, so signed input is refused first.
    if (v.empty() || v[0] == '-' || v[0] == '+')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise be taken for a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    // The whole value must be digits that fit 32 bits: 4294967295 passes, while 4294967296 and
    // "12x" are refused and leave *out untouched.
    if (errno || *end || n > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

// Appends one "key=value" line, the value escaped.
void PutLine(std::string* out, const char* k, const std::string& v)
{
    *out += k;
    *out += '=';
    *out += EscapeValue(v);
    *out += '\n';
}

// Calls fn(key, value) for each "key=value" line.
template <typename Fn>
void ForEachLine(const std::string& text, Fn fn)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // Only the first '=' separates, so "binary_path=/bin/x --a=b" gives the value "/bin/x
        // --a=b". Lines with no '=' or an empty key are skipped.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        fn(line.substr(0, eq), Unescape(line.substr(eq + 1)));
    }
}

// These words are the file format: ParseConfig maps the same ones back, so a new action type has
// to be added in both places.
std::string ActionName(uint32_t type)
{
    switch (type) {
    case SC_ACTION_RESTART: return "restart";
    case SC_ACTION_REBOOT: return "reboot";
    case SC_ACTION_RUN_COMMAND: return "run";
    default: return "none";
    }
}

} // namespace

bool ValidEnvKey(const std::string& k)
{
    if (k.empty() || (k[0] >= '0' && k[0] <= '9'))
        return false;
    for (char ch : k)
        if (!(ch == '_' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')))
            return false;
    return true;
}

std::vector<std::string> SplitList(const std::string& v, char sep)
{
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos < v.size()) {
        size_t end = v.find(sep, pos);
        if (end == std::string::npos)
            end = v.size();
        items.push_back(v.substr(pos, end - pos));
        pos = end + 1;
    }
    return items;
}

std::string Root()
{
    const char* env = std::getenv(kRootEnv);
    std::string root = env && *env ? env : kDefaultRoot;
    // Trailing slashes go so that joined paths have one form: "/srv/scm//" becomes "/srv/scm". The
    // size check keeps a plain "/" from becoming empty.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

std::string RecordDir(const std::string& name) { return Root() + "/" + name; }

bool ValidServiceName(const char* name)
{
    if (!name)
        return false;
    size_t n = std::strlen(name);
    // Names become folder names directly under the root. Refusing a leading dot rules out "." and
    // "..", and also keeps services apart from the root's own .config.lock.
    if (n == 0 || n > 256 || name[0] == '.')
        return false;
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so that the bytes of UTF-8 names, 0x80 and above, do not turn
        // negative and fail the control character test.
        unsigned char ch = static_cast<unsigned char>(name[i]);
        if (ch < 0x20 || ch == 0x7F || ch == '/' || ch == '\\')
            return false;
    }
    return true;
}

std::string SerializeConfig(const ServiceConfig& c)
{
    std::string out;
    auto put = [&out](const char* k, const std::string& v) { PutLine(&out, k, v); };
    put("name", c.name);
    put("display_name", c.display_name);
    put("description", c.description);
    put("binary_path", c.binary_path);
    put("load_order_group", c.load_order_group);
    // Joined with '/', which ValidServiceName refuses in a service name, so the separator cannot
    // occur inside one.
    std::string deps;
    for (const auto& d : c.dependencies)
        deps += (deps.empty() ? "" : "/") + d;
    put("dependencies", deps);
    put("account", c.account);
    put("type", std::to_string(c.service_type));
    put("start", std::to_string(c.start_type));
    put("error_control", std::to_string(c.error_control));
    put("tag", std::to_string(c.tag_id));
    put("failure_reset_s", std::to_string(c.failure_reset_s));
    put("reboot_msg", c.reboot_msg);
    put("failure_command", c.failure_command);
    // One "type:delay" item per action, in order: a restart after 5000 followed by no action is
    // written as "restart:5000,none:0".
    std::string actions;
    for (const auto& a : c.failure_actions)
        actions += (actions.empty() ? "" : ",") + ActionName(a.Type) + ":" + std::to_string(a.Delay);
    put("failure_actions", actions);
    put("start_timeout_ms", std::to_string(c.start_timeout_ms));
    put("control_timeout_ms", std::to_string(c.control_timeout_ms));
    put("shutdown_timeout_ms", std::to_string(c.shutdown_timeout_ms));
    // PutLine escapes values but not keys, so a key containing '=' or a new-line would corrupt the
    // record. Invalid keys are left out here, and ParseConfig applies the same test.
    for (const auto& [k, v] : c.env)
        if (ValidEnvKey(k))
            put(("env." + k).c_str(), v);
    return out;
}

// When a key is repeated the last valid line wins, except for env entries, which are all appended
// in file order. On false, *c still holds whatever was parsed.
bool ParseConfig(const std::string& text, ServiceConfig* c)
{
    *c = ServiceConfig{};
    bool named = false;
    ForEachLine(text, [&](const std::string& k, const std::string& v) {
        uint32_t n = 0;
        if (k == "name") {
            c->name = v;
            named = true;
        } else if (k == "display_name") {
            c->display_name = v;
        } else if (k == "description") {
            c->description = v;
        } else if (k == "binary_path") {
            c->binary_path = v;
        } else if (k == "load_order_group") {
            c->load_order_group = v;
        } else if (k == "dependencies") {
            c->dependencies.clear();
            for (std::string& d : SplitList(v, '/'))
                if (!d.empty())
                    c->dependencies.push_back(std::move(d));
        } else if (k == "account") {
            c->account = v;
        } else if (k == "type" && ParseU32(v, &n)) {
            c->service_type = n;
        } else if (k == "start" && ParseU32(v, &n)) {
            c->start_type = n;
        } else if (k == "error_control" && ParseU32(v, &n)) {
            c->error_control = n;
        } else if (k == "tag" && ParseU32(v, &n)) {
            c->tag_id = n;
        } else if (k == "failure_reset_s" && ParseU32(v, &n)) {
            c->failure_reset_s = n;
        } else if (k == "reboot_msg") {
            c->reboot_msg = v;
        } else if (k == "failure_command") {
            c->failure_command = v;
        } else if (k == "failure_actions") {
            c->failure_actions.clear();
            for (const std::string& item : SplitList(v, ',')) {
                size_t colon = item.find(':');
                std::string type = item.substr(0, colon);
                uint32_t delay = 0;
                // An item with a bad delay is dropped, while one without a colon is kept with
                // delay 0. An unknown type stays in the list as SC_ACTION_NONE, so the actions
                // after it keep their positions.
                if (colon != std::string::npos && !ParseU32(item.substr(colon + 1), &delay))
                    continue;
                SC_ACTION a{SC_ACTION_NONE, delay};
                if (type == "restart")
                    a.Type = SC_ACTION_RESTART;
                else if (type == "reboot")
                    a.Type = SC_ACTION_REBOOT;
                else if (type == "run")
                    a.Type = SC_ACTION_RUN_COMMAND;
                c->failure_actions.push_back(a);
            }
        } else if (k == "start_timeout_ms" && ParseU32(v, &n)) {
            c->start_timeout_ms = n;
        } else if (k == "control_timeout_ms" && ParseU32(v, &n)) {
            c->control_timeout_ms = n;
        } else if (k == "shutdown_timeout_ms" && ParseU32(v, &n)) {
            c->shutdown_timeout_ms = n;
        } else if (k.rfind("env.", 0) == 0 && ValidEnvKey(k.substr(4))) {
            c->env.emplace_back(k.substr(4), v);
        }
    });
    return named;
}

std::string SerializeRuntime(const ServiceRuntime& r)
{
    const SERVICE_STATUS& s = r.status;
    std::string out;
    auto put = [&out](const char* k, const std::string& v) { PutLine(&out, k, v); };
    put("type", std::to_string(s.dwServiceType));
    put("state", std::to_string(s.dwCurrentState));
    put("controls", std::to_string(s.dwControlsAccepted));
    put("win32_exit", std::to_string(s.dwWin32ExitCode));
    put("specific_exit", std::to_string(s.dwServiceSpecificExitCode));
    put("checkpoint", std::to_string(s.dwCheckPoint));
    put("wait_hint", std::to_string(s.dwWaitHint));
    put("pid", std::to_string(r.pid));
    put("supervisor_pid", std::to_string(r.supervisor_pid));
    put("restarts", std::to_string(r.restarts));
    put("last_exit", r.last_exit);
    return out;
}

void ParseRuntime(const std::string& text, ServiceRuntime* r)
{
    *r = ServiceRuntime{};
    ForEachLine(text, [&](const std::string& k, const std::string& v) {
        uint32_t n = 0;
        // Handled before the number check, because text such as "signal:11" would be rejected
        // there.
        if (k == "last_exit") {
            r->last_exit = v;
            return;
        }
        if (!ParseU32(v, &n))
            return;
        SERVICE_STATUS& s = r->status;
        if (k == "type")
            s.dwServiceType = n;
        else if (k == "state")
            s.dwCurrentState = n;
        else if (k == "controls")
            s.dwControlsAccepted = n;
        else if (k == "win32_exit")
            s.dwWin32ExitCode = n;
        else if (k == "specific_exit")
            s.dwServiceSpecificExitCode = n;
        else if (k == "checkpoint")
            s.dwCheckPoint = n;
        else if (k == "wait_hint")
            s.dwWaitHint = n;
        else if (k == "pid")
            r->pid = static_cast<pid_t>(n);
        else if (k == "supervisor_pid")
            r->supervisor_pid = static_cast<pid_t>(n);
        else if (k == "restarts")
            r->restarts = n;
    });
}

bool ReadFile(const std::string& path, std::string* out)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. If the
    // open fails, *out is not touched.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may overwrite errno, and callers such as LoadConfig pass the read error on.
            int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > (1u << 20))
            break; // records are small; never read a runaway file whole
    }
    ::close(fd);
    return true;
}

// Readers see either the old file or the complete new one, because rename() replaces the name in
// one step. The folder must already exist.
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode)
{
    static std::atomic<unsigned> counter{0};
    // The process id separates processes and the atomic counter separates threads and successive
    // calls. The temporary file sits beside its target because rename() cannot cross file systems.
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        // write() may take only part of the data, so the loop continues from done until everything
        // is out.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode); // the umask must not narrow what readers of the record need
    // close() is checked because some file systems report a failed write only then; in that case
    // the old record stays in place.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

bool RemoveTree(const std::string& path)
{
    struct stat st;
    // lstat() does not follow links, so a link inside the tree is unlinked and its target left
    // alone. A path that is already gone counts as removed.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(path.c_str()) == 0;
    DIR* d = ::opendir(path.c_str());
    if (!d)
        return false;
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        // The recursive call stands before "&& ok" so that one failure does not stop the remaining
        // entries from being removed.
        ok = RemoveTree(path + "/" + e->d_name) && ok;
    }
    ::closedir(d);
    return ::rmdir(path.c_str()) == 0 && ok;
}

bool RemoveRecord(const std::string& dir)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return errno == ENOENT;
    bool ok = true;
    bool kept = false;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        if (n == kKeptWork || n == kKeptLog) {
            kept = true;
            continue;
        }
        ok = RemoveTree(dir + "/" + n) && ok;
    }
    ::closedir(d);
    // With something kept the folder cannot be empty, so rmdir() is not tried and its absence is
    // no failure.
    return (kept || ::rmdir(dir.c_str()) == 0) && ok;
}

bool LoadConfig(const std::string& name, ServiceConfig* c)
{
    std::string text;
    if (!ReadFile(RecordDir(name) + "/config", &text))
        return false;
    if (!ParseConfig(text, c)) {
        // Lets callers tell an unusable config (EINVAL) from a record that does not exist
        // (ENOENT).
        errno = EINVAL;
        return false;
    }
    return true;
}

bool StoreConfig(const std::string& name, const ServiceConfig& c)
{
    return WriteFileAtomic(RecordDir(name) + "/config", SerializeConfig(c), 0644);
}

// On false, *r is reset to the defaults, a stopped service with no pids, so callers never see old
// contents.
bool LoadRuntime(const std::string& name, ServiceRuntime* r)
{
    std::string text;
    if (!ReadFile(RecordDir(name) + "/status", &text)) {
        *r = ServiceRuntime{};
        return false;
    }
    ParseRuntime(text, r);
    return true;
}

bool StoreRuntime(const std::string& name, const ServiceRuntime& r)
{
    return WriteFileAtomic(RecordDir(name) + "/status", SerializeRuntime(r), 0644);
}

int OpenLockFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // A caller without write permission can still get a descriptor for flock(), as ConfigLock uses
    // it. TryLock asks for a write lock, which needs a descriptor open for writing.
    if (fd < 0)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return fd;
}

bool TryLock(int fd)
{
    // Zero initialisation matters: start and length 0 cover the whole file, and
    // open-file-description locks require l_pid to be 0. F_OFD_SETLK does not wait, so a lock held
    // elsewhere gives false at once.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool IsLocked(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_OFD_GETLK only asks whether the write lock could be placed, and sets l_type to F_UNLCK if
    // so. This opening is a new one, so a lock held elsewhere in the same process is reported too.
    // A file that cannot be opened counts as unlocked.
    bool locked = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

// Judged by the lock and not by the stored supervisor_pid, which could be stale or reused by
// another process.
bool SupervisorAlive(const std::string& name) { return IsLocked(RecordDir(name) + "/supervisor.lock"); }

// Each object opens the file anew, so a second ConfigLock created while the same thread holds one
// would wait forever.
ConfigLock::ConfigLock()
{
    fd_ = OpenLockFile(Root() + "/.config.lock");
    if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

ConfigLock::~ConfigLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<Account> ResolveAccount(const std::string& account)
{
    std::string user = account;
    if (user.empty() || user == kSystemAccount)
        user = "root";
    else if (user.rfind(".\\", 0) == 0)
        user = user.substr(2);
    // Reached with an empty name when the account is just ".\" with nothing after it.
    if (user.empty())
        return std::nullopt;
    struct passwd pw;
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    // An unknown user is not an error for getpwnam_r: it returns 0 and leaves res null, hence both
    // checks. The strings in pw point into buf, so they are copied into Account before buf goes
    // away.
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res)
        return std::nullopt;
    Account a;
    a.user = pw.pw_name;
    a.uid = pw.pw_uid;
    a.gid = pw.pw_gid;
    a.home = pw.pw_dir ? pw.pw_dir : "/";
    a.shell = pw.pw_shell ? pw.pw_shell : "/bin/sh";
    return a;
}

long RecordOwner(const std::string& name)
{
    // A record is a real folder; a link could lend it another's ownership.
    struct stat st;
    if (::lstat(RecordDir(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    return static_cast<long>(st.st_uid);
}

// Monotonic time, unaffected by changes to the wall clock. Only differences between two values
// mean anything.
int64_t NowMs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int PollOne(int fd, short events, int timeout_ms)
{
    // The deadline is fixed once, so signals cannot stretch the wait: with 1000 ms and an
    // interruption after 300, the next poll gets about 700.
    int64_t deadline = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - NowMs();
            // Clamped to 0 because a negative time-out would make poll() wait forever. Past the
            // deadline the descriptor is still checked once without waiting.
            wait = left < 0 ? 0 : static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // poll() can report POLLERR, POLLHUP or POLLNVAL without being asked, so callers must test
        // for the bits they want and not just for a positive result.
        return n == 0 ? 0 : p.revents;
    }
}

} // namespace scm::detail
