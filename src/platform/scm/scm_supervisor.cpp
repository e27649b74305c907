// The per-service supervisor: one single-threaded process per running
// service, started by StartService through "vizscm __supervise". It holds
// <record>/supervisor.lock for its whole life (the liveness test of the
// record), runs the service process under its account, serves the control
// socket, rewrites <record>/status from the service's reports, turns
// SIGTERM/SIGINT/SIGHUP into the (pre-)shutdown control and applies the
// failure actions when the service dies without reporting stopped or
// reports stopped with an exit code (a failure of its own).
//
// Crash loops: a service that dies again soon after it was started is
// restarted with a growing delay on top of its action's own (kBackoffBase,
// doubled per quick failure, at most kBackoffMax), and after kBurstLimit
// quick failures in a row it stays stopped with ERROR_PROCESS_ABORTED. A
// run that lasted kStableRunMs ends the series. The environment variable
// VIZ_SCM_RESTART_BACKOFF_MS of the supervisor replaces kBackoffBase (for
// tests).
//
// The service's processes: the service leads a process group of its own,
// and the supervisor is the child subreaper of what it starts, so a
// process that the service started and that left the group (a daemon in a
// session of its own) is still the supervisor's once its parent is gone.
// When the service process ends, however it ends, its group is killed while
// its leader's id is still held, and then every process the supervisor
// adopted, before anything else (a restart above all) runs: nothing of the
// service keeps its port or its files. No cgroup is needed for that; a
// process can leave the supervisor's tree only through a new PID namespace.
//
// Stop: a stop control this supervisor accepts is final: whatever happens
// to the service afterwards, it is not restarted. A stop that arrives while
// a restart is pending cancels it (the reply carries the stopped state); one
// that arrives before a restarted service has connected its dispatcher ends
// that process.
#include "platform/scm/scm_records.h"
#include "platform/trust/own_file.h"
#include "platform/trust/trusted_file.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace scm::detail {

namespace {

constexpr int64_t kBackoffBase = 1000;
constexpr int64_t kBackoffMax = 60000;
constexpr uint32_t kBurstLimit = 5;
constexpr int64_t kStableRunMs = 60000;
// How long the processes the service left may take to end once killed.
constexpr int64_t kLeftoverEndMs = 5000;

int64_t BackoffBase()
{
    const char* v = std::getenv("VIZ_SCM_RESTART_BACKOFF_MS");
    if (!v || !*v)
        return kBackoffBase;
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    return *end == '\0' && ms >= 0 && ms <= kBackoffMax ? ms : kBackoffBase;
}

uint32_t ExecErrorToWin32(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD: return ERROR_BAD_EXE_FORMAT;
    default: return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
}

// Windows rules, simplified: a leading quoted part is the program with
// blanks kept; further words are split on blanks, quotes grouping.
std::vector<std::string> SplitCommandLine(const std::string& line)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char ch : line) {
        if (ch == '"') {
            quoted = !quoted;
            any = true;
        } else if ((ch == ' ' || ch == '\t') && !quoted) {
            if (any)
                out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += ch;
            any = true;
        }
    }
    if (any)
        out.push_back(cur);
    return out;
}

bool Accepts(uint32_t accepted, uint32_t control)
{
    switch (control) {
    case SERVICE_CONTROL_INTERROGATE: return true;
    case SERVICE_CONTROL_STOP: return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return accepted & SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return accepted & SERVICE_ACCEPT_PARAMCHANGE;
    case 7:
    case 8:
    case 9:
    case 10: return accepted & 0x10;
    case SERVICE_CONTROL_PRESHUTDOWN: return accepted & SERVICE_ACCEPT_PRESHUTDOWN;
    default: return control >= 128 && control <= 255;
    }
}

std::string DescribeExit(int st)
{
    if (WIFEXITED(st))
        return "exit:" + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st))
        return "signal:" + std::to_string(WTERMSIG(st)) + (WCOREDUMP(st) ? ":core" : "");
    return "unknown";
}

class Supervisor {
public:
    Supervisor(std::string name, int result_fd, std::vector<std::string> args)
        : name_(std::move(name)), dir_(RecordDir(name_)), result_fd_(result_fd), args_(std::move(args)) {}

    int Run();

private:
    enum class Phase { kWaitHello,
                       kRunning,
                       kRestartWait,
                       kDone };
    struct Client {
        int fd;
        bool authorised;
    };
    struct Pending {
        int client_fd; // -1: the supervisor's own shutdown control
        uint32_t code;
    };

    void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Report(uint32_t error);
    void SaveStatus();
    uint32_t Prepare();
    uint32_t SpawnService();
    void Loop();
    void OnSignal();
    void OnChannel();
    void OnChildExit(int st);
    void EndLeftovers();
    void OnAccept();
    void OnClient(size_t index);
    void CloseClient(int fd);
    void Reply(int fd, uint32_t error);
    void SendNextControl();
    void BeginShutdown();
    bool TakeStop(int fd);
    void ScheduleRestart(int64_t now);
    void Finish();

    std::string name_;
    std::string dir_;
    int result_fd_;
    std::vector<std::string> args_;

    ServiceConfig config_;
    Account account_;
    uid_t owner_ = 0;
    int lock_fd_ = -1;
    int sig_fd_ = -1;
    int listen_fd_ = -1;
    int chan_ = -1;
    pid_t child_ = 0;
    Phase phase_ = Phase::kWaitHello;
    ServiceRuntime rt_;
    bool stopped_reported_ = false;
    bool shutting_down_ = false;
    uint32_t start_error_ = 0;
    int64_t hello_deadline_ = -1;
    int64_t kill_deadline_ = -1;
    int64_t restart_at_ = -1;
    int64_t last_failure_ = -1;
    uint32_t failures_ = 0;
    int64_t spawned_at_ = -1;
    uint32_t quick_failures_ = 0;
    bool stop_requested_ = false;
    std::vector<Client> clients_;
    std::deque<Pending> queue_;
    bool in_flight_ = false;
    int in_flight_fd_ = -1;
    uint32_t in_flight_seq_ = 0;
    int64_t in_flight_deadline_ = -1;
    uint32_t seq_ = 0;
};

void Supervisor::Log(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Local wall-clock time to the second, as an administrator reads it.
    char when[32] = "";
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S ", &local);
    dprintf(2, "%svizscm[%d] %s: %s\n", when, static_cast<int>(::getpid()), name_.c_str(), buf);
}

// Tells the waiting StartService how the start went, once.
void Supervisor::Report(uint32_t error)
{
    if (result_fd_ < 0)
        return;
    StartResult r{error};
    ssize_t n;
    do {
        n = ::write(result_fd_, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    ::close(result_fd_);
    result_fd_ = -1;
}

void Supervisor::SaveStatus()
{
    rt_.supervisor_pid = ::getpid();
    rt_.pid = child_;
    if (!StoreRuntime(name_, rt_))
        Log("cannot write the status file: %s", std::strerror(errno));
}

uint32_t Supervisor::Prepare()
{
    lock_fd_ = OpenLockFile(dir_ + "/supervisor.lock");
    if (lock_fd_ < 0)
        return errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_ACCESS_DENIED;
    if (!TryLock(lock_fd_))
        return ERROR_SERVICE_ALREADY_RUNNING;
    {
        ConfigLock lock;
        if (::access((dir_ + "/delete-pending").c_str(), F_OK) == 0)
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (!LoadConfig(name_, &config_))
            return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    long owner = RecordOwner(name_);
    if (owner < 0)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    owner_ = static_cast<uid_t>(owner);
    auto acct = ResolveAccount(config_.account);
    if (!acct)
        return ERROR_SERVICE_LOGON_FAILED;
    account_ = *acct;
    // Only root may run a service under another account; and a record that
    // root does not own never runs with more than its owner's rights.
    uid_t me = ::geteuid();
    if ((me != 0 && account_.uid != me) || (owner_ != 0 && account_.uid != owner_))
        return ERROR_SERVICE_LOGON_FAILED;

    // The record's own log, written as its owner's file.
    int log = OpenOwnFile(AT_FDCWD, (dir_ + "/service.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640, nullptr,
                          owner_);
    if (log >= 0) {
        if (me == 0)
            ::fchown(log, owner_, static_cast<gid_t>(-1));
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::close(log);
    }
    // The work folder and all in it belong to the account the service runs
    // as, and to no other. When that account changed (set-logon, or an
    // install that set it back to LocalSystem), or the folder is open to
    // others, what is there is handed over without following a link and
    // with no way left in for another account (own_file.h: links, FIFOs and
    // the like removed, each said here), so that the new account never
    // writes through the old one's names; a service whose folder cannot be
    // handed over does not start. A hand-over cut short leaves the folder's
    // mode other than 0700: the next start finishes it.
    std::string work = dir_ + "/work";
    ::mkdir(work.c_str(), 0700);
    struct stat work_st;
    if (me == 0 && ::lstat(work.c_str(), &work_st) == 0 &&
        (work_st.st_uid != account_.uid || work_st.st_gid != account_.gid || (work_st.st_mode & 07777) != 0700)) {
        std::string why;
        const bool handed = HandOverFolder(
            work, account_.uid, account_.gid,
            [&](const std::string& entry) {
                Log("the work folder's hand-over to the account %s removed %s", account_.user.c_str(), entry.c_str());
            },
            &why);
        if (!handed) {
            Log("not starting: the work folder cannot be handed to the account %s: %s", account_.user.c_str(),
                why.c_str());
            return ERROR_ACCESS_DENIED;
        }
    }

    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    sig_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sig_fd_ < 0)
        return ERROR_SERVICE_NO_THREAD;

    std::string sock = dir_ + "/control.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path)
        return ERROR_INVALID_NAME;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ::unlink(sock.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0)
        return ERROR_SERVICE_NO_THREAD;
    mode_t old = ::umask(077);
    int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listen_fd_, 16) != 0)
        return ERROR_ACCESS_DENIED;
    // The owner may connect; the peer check on every request is what counts.
    if (me == 0)
        ::lchown(sock.c_str(), owner_, static_cast<gid_t>(-1));
    return 0;
}

uint32_t Supervisor::SpawnService()
{
    std::vector<std::string> cmd = SplitCommandLine(config_.binary_path);
    if (cmd.empty())
        return ERROR_FILE_NOT_FOUND;
    // The supervisor runs as root: a program another account may change
    // would be that account's code started by root.
    // What runs is the file the check opened (fexecve), not whatever the
    // name leads to later.
    std::string untrusted;
    const int program = OpenTrustedForRoot(cmd[0], &untrusted);
    if (program < 0 && errno != EPERM)
        return ExecErrorToWin32(errno);
    if (program < 0) {
        Log("not starting %s: %s (root runs only a program that root alone may change)", cmd[0].c_str(),
            untrusted.c_str());
        return ERROR_ACCESS_DENIED;
    }
    std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                 "HOME=" + account_.home, "USER=" + account_.user, "LOGNAME=" + account_.user,
                                 "SHELL=" + account_.shell};
    for (const auto& [k, v] : config_.env) {
        std::string prefix = k + "=";
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
                  env.end());
        env.push_back(prefix + v);
    }
    env.push_back(std::string(kRootEnv) + "=" + Root());
    env.push_back(std::string(kServiceNameEnv) + "=" + name_);
    env.push_back(std::string(kChannelFdEnv) + "=3");
    std::vector<char*> cargv, cenv;
    for (auto& a : cmd)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string work = dir_ + "/work";
    bool drop = ::geteuid() == 0 && account_.uid != 0;

    int sv[2], ep[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        ::close(program);
        return ERROR_SERVICE_NO_THREAD;
    }
    if (::pipe2(ep, O_CLOEXEC) != 0) {
        for (int fd : {sv[0], sv[1], program})
            ::close(fd);
        return ERROR_SERVICE_NO_THREAD;
    }
    pid_t parent = ::getpid();
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {sv[0], sv[1], ep[0], ep[1], devnull, program})
            ::close(fd);
        return ERROR_SERVICE_NO_THREAD;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        auto fail = [&](uint32_t code) {
            ssize_t n = ::write(ep[1], &code, sizeof code);
            (void)n;
            ::_exit(127);
        };
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
        // A group of its own, which the supervisor ends with it.
        ::setpgid(0, 0);
        int chan = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        int err = ::fcntl(ep[1], F_DUPFD_CLOEXEC, 10);
        int prog = ::fcntl(program, F_DUPFD_CLOEXEC, 10);
        if (chan < 0 || err < 0 || prog < 0)
            ::_exit(127);
        ep[1] = err;
        ::dup2(devnull, 0);
        ::dup2(chan, 3); // the dispatcher's channel: VIZ_SCM_FD=3, kept over exec
        ::dup2(err, 4);
        ep[1] = 4;
        ::fcntl(4, F_SETFD, FD_CLOEXEC);
        ::dup3(prog, 5, O_CLOEXEC); // the program checked, closed by its exec
        ::close_range(6, ~0u, 0);
        if (drop) {
            if (::initgroups(account_.user.c_str(), account_.gid) != 0 || ::setgid(account_.gid) != 0 ||
                ::setuid(account_.uid) != 0)
                fail(ERROR_SERVICE_LOGON_FAILED);
        }
        if (::chdir(work.c_str()) != 0)
            fail(ERROR_PATH_NOT_FOUND);
        // An ELF program: a script's interpreter could not open the
        // descriptor, closed by the exec.
        ::fexecve(5, cargv.data(), cenv.data());
        fail(ExecErrorToWin32(errno));
    }
    // Also here: a kill of the group must not find it not made yet.
    ::setpgid(pid, pid);
    ::close(program);
    ::close(sv[1]);
    ::close(ep[1]);
    ::close(devnull);
    uint32_t code = 0;
    ssize_t n;
    do {
        n = ::read(ep[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(ep[0]);
    if (n == static_cast<ssize_t>(sizeof code)) {
        ::close(sv[0]);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return code;
    }
    chan_ = sv[0];
    ::fcntl(chan_, F_SETFL, ::fcntl(chan_, F_GETFL) | O_NONBLOCK);
    child_ = pid;
    phase_ = Phase::kWaitHello;
    stopped_reported_ = false;
    spawned_at_ = NowMs();
    hello_deadline_ = spawned_at_ + config_.start_timeout_ms;
    rt_.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
    SaveStatus();
    Log("started %s as %s, pid %d", cmd[0].c_str(), account_.user.c_str(), static_cast<int>(pid));
    return 0;
}

void Supervisor::Reply(int fd, uint32_t error)
{
    if (fd < 0)
        return;
    ControlReply r{error, rt_.status};
    if (r.status.dwCurrentState == SERVICE_STOPPED)
        r.status.dwControlsAccepted = 0;
    ::send(fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Supervisor::CloseClient(int fd)
{
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
        if (it->fd == fd) {
            clients_.erase(it);
            break;
        }
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [fd](const Pending& p) { return p.client_fd == fd; }),
                 queue_.end());
    if (in_flight_ && in_flight_fd_ == fd)
        in_flight_fd_ = -1;
    ::close(fd);
}

void Supervisor::SendNextControl()
{
    if (chan_ < 0) {
        for (const Pending& p : queue_)
            Reply(p.client_fd, ERROR_SERVICE_NOT_ACTIVE);
        queue_.clear();
        return;
    }
    if (in_flight_ || queue_.empty())
        return;
    Pending p = queue_.front();
    queue_.pop_front();
    MessageHeader m{kControl, ++seq_, p.code, 0};
    if (::send(chan_, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) {
        Reply(p.client_fd, ERROR_SERVICE_NOT_ACTIVE);
        return;
    }
    in_flight_ = true;
    in_flight_fd_ = p.client_fd;
    in_flight_seq_ = m.seq;
    in_flight_deadline_ = NowMs() + config_.control_timeout_ms;
}

void Supervisor::BeginShutdown()
{
    if (shutting_down_)
        return;
    shutting_down_ = true;
    Log("shutdown requested");
    if (child_ == 0) {
        phase_ = Phase::kDone;
        return;
    }
    kill_deadline_ = NowMs() + config_.shutdown_timeout_ms;
    if (phase_ != Phase::kRunning) {
        ::kill(-child_, SIGKILL);
        return;
    }
    if (stopped_reported_)
        return;
    uint32_t accepted = rt_.status.dwControlsAccepted;
    uint32_t code = (accepted & SERVICE_ACCEPT_PRESHUTDOWN) ? SERVICE_CONTROL_PRESHUTDOWN
        : (accepted & SERVICE_ACCEPT_SHUTDOWN)              ? SERVICE_CONTROL_SHUTDOWN
                                                            : 0;
    if (code == 0) {
        ::kill(child_, SIGTERM);
        return;
    }
    queue_.push_front(Pending{-1, code});
    SendNextControl();
}

void Supervisor::OnSignal()
{
    signalfd_siginfo si;
    while (::read(sig_fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGCHLD) {
            for (;;) {
                siginfo_t ended{};
                if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0)
                    break;
                const pid_t pid = ended.si_pid;
                // Killed before the leader is reaped: until then its id
                // cannot name another process group.
                if (pid == child_)
                    ::kill(-pid, SIGKILL);
                int st = 0;
                if (::waitpid(pid, &st, 0) != pid)
                    break;
                if (pid == child_)
                    OnChildExit(st);
            }
        } else {
            BeginShutdown();
        }
    }
}

void Supervisor::OnChannel()
{
    for (;;) {
        char buf[sizeof(MessageHeader) + sizeof(SERVICE_STATUS)];
        ssize_t n = ::recv(chan_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // The service closed its end; its exit follows.
            ::close(chan_);
            chan_ = -1;
            return;
        }
        if (static_cast<size_t>(n) < sizeof(MessageHeader))
            continue;
        MessageHeader h;
        std::memcpy(&h, buf, sizeof h);
        if (h.type == kHello && phase_ == Phase::kWaitHello) {
            std::string payload = name_ + '\0';
            for (const auto& a : args_)
                payload += a + '\0';
            MessageHeader s{kStart, 0, static_cast<uint32_t>(args_.size() + 1), 0};
            std::string msg(reinterpret_cast<const char*>(&s), sizeof s);
            msg += payload;
            ::send(chan_, msg.data(), msg.size(), MSG_NOSIGNAL);
            phase_ = Phase::kRunning;
            hello_deadline_ = -1;
            Report(0);
        } else if (h.type == kStatus && static_cast<size_t>(n) == sizeof buf) {
            SERVICE_STATUS st;
            std::memcpy(&st, buf + sizeof h, sizeof st);
            if (st.dwCurrentState < SERVICE_STOPPED || st.dwCurrentState > SERVICE_PAUSED)
                continue;
            st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
            rt_.status = st;
            if (st.dwCurrentState == SERVICE_STOPPED) {
                stopped_reported_ = true;
                // A process that reported stopped and lingers would block every
                // later start; it gets the control time-out to end.
                if (kill_deadline_ < 0)
                    kill_deadline_ = NowMs() + config_.control_timeout_ms;
            }
            SaveStatus();
        } else if (h.type == kControlDone && in_flight_ && h.seq == in_flight_seq_) {
            Reply(in_flight_fd_, h.result);
            in_flight_ = false;
            in_flight_fd_ = -1;
            SendNextControl();
        }
    }
}

void Supervisor::OnChildExit(int st)
{
    // Reports sent just before the exit may still wait in the channel; the
    // stopped report among them decides between a clean end and a crash.
    if (chan_ >= 0)
        OnChannel();
    rt_.last_exit = DescribeExit(st);
    Log("service process %d ended (%s)", static_cast<int>(child_), rt_.last_exit.c_str());
    child_ = 0;
    EndLeftovers();
    if (chan_ >= 0) {
        ::close(chan_);
        chan_ = -1;
    }
    kill_deadline_ = -1;
    for (const Pending& p : queue_)
        Reply(p.client_fd, ERROR_SERVICE_NOT_ACTIVE);
    queue_.clear();
    if (in_flight_)
        Reply(in_flight_fd_, ERROR_SERVICE_NOT_ACTIVE);
    in_flight_ = false;
    in_flight_fd_ = -1;

    // A stopped report with an exit code is the service's own failure: its
    // codes stay, and the failure action runs as for a crash.
    const bool failed = stopped_reported_ && rt_.status.dwWin32ExitCode != 0;
    if (failed)
        Log("the service reported a failure: exit code %u, service-specific %u", rt_.status.dwWin32ExitCode,
            rt_.status.dwServiceSpecificExitCode);
    bool clean = stopped_reported_ && !failed;
    rt_.status.dwCurrentState = SERVICE_STOPPED;
    rt_.status.dwControlsAccepted = 0;
    rt_.status.dwCheckPoint = 0;
    rt_.status.dwWaitHint = 0;
    if (phase_ == Phase::kWaitHello) {
        // Never connected its dispatcher: a failed start, not a crash.
        uint32_t e = start_error_ ? start_error_ : ERROR_PROCESS_ABORTED;
        rt_.status.dwWin32ExitCode = e;
        Report(e);
        phase_ = Phase::kDone;
        SaveStatus();
        return;
    }
    if (!clean && !failed) {
        rt_.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        rt_.status.dwServiceSpecificExitCode = 0;
    }
    phase_ = Phase::kDone;
    bool deleting = ::access((dir_ + "/delete-pending").c_str(), F_OK) == 0;
    if (!clean && !shutting_down_ && !deleting && !stop_requested_)
        ScheduleRestart(NowMs());
    SaveStatus();
}

// Kills every process the supervisor holds besides the service (none runs
// now): what the service's group left, adopted here, and what left the
// group. Waits, bounded, until they are gone, so that what they held (the
// service's port) is free for the next start.
void Supervisor::EndLeftovers()
{
    const std::string list = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    const int64_t deadline = NowMs() + kLeftoverEndMs;
    bool told = false;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::vector<pid_t> left;
        if (FILE* f = std::fopen(list.c_str(), "re")) {
            for (int pid; std::fscanf(f, "%d", &pid) == 1;)
                left.push_back(pid);
            std::fclose(f);
        }
        if (left.empty())
            return;
        if (!told)
            Log("ending %zu process(es) the service left", left.size());
        told = true;
        if (NowMs() >= deadline) {
            Log("%zu process(es) the service left did not end within %lld ms", left.size(),
                static_cast<long long>(kLeftoverEndMs));
            return;
        }
        for (const pid_t pid : left)
            ::kill(pid, SIGKILL);
        ::usleep(10 * 1000);
    }
}

// The failure action for a crash, with the crash-loop back-off on top.
void Supervisor::ScheduleRestart(int64_t now)
{
    {
        ConfigLock lock;
        ServiceConfig fresh;
        if (LoadConfig(name_, &fresh))
            config_ = fresh;
    }
    if (last_failure_ >= 0 && now - last_failure_ >= static_cast<int64_t>(config_.failure_reset_s) * 1000)
        failures_ = 0;
    last_failure_ = now;
    quick_failures_ = spawned_at_ >= 0 && now - spawned_at_ < kStableRunMs ? quick_failures_ + 1 : 0;
    size_t i = std::min<size_t>(failures_, config_.failure_actions.empty() ? 0 : config_.failure_actions.size() - 1);
    ++failures_;
    if (config_.failure_actions.empty() || config_.failure_actions[i].Type != SC_ACTION_RESTART)
        return;
    if (quick_failures_ >= kBurstLimit) {
        Log("failed %u times in a row soon after its start, not restarted", quick_failures_);
        return;
    }
    // No back-off for the first quick failure; then base, 2 base, 4 base...
    int64_t backoff = 0;
    if (quick_failures_ > 1)
        backoff = std::min(BackoffBase() << std::min<uint32_t>(quick_failures_ - 2, 16), kBackoffMax);
    int64_t delay = static_cast<int64_t>(config_.failure_actions[i].Delay) + backoff;
    phase_ = Phase::kRestartWait;
    restart_at_ = now + delay;
    Log("restarting in %lld ms", static_cast<long long>(delay));
}

// A stop control from a client, taken by the supervisor itself where the
// service cannot take it. False when it is for the service to handle.
bool Supervisor::TakeStop(int fd)
{
    if (phase_ == Phase::kRestartWait) {
        stop_requested_ = true;
        phase_ = Phase::kDone;
        restart_at_ = -1;
        Log("stop requested, restart cancelled");
        SaveStatus();
        Reply(fd, 0);
        return true;
    }
    if (phase_ == Phase::kWaitHello && child_ && rt_.restarts > 0) {
        // A restarted process that has not connected yet: nothing of the
        // service runs, so it is ended here.
        stop_requested_ = true;
        Log("stop requested before the restarted service connected");
        ::kill(-child_, SIGKILL);
        Reply(fd, 0);
        return true;
    }
    return false;
}

void Supervisor::OnAccept()
{
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (clients_.size() >= 64) {
            ::close(fd);
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
            (cred.uid == 0 || cred.uid == owner_);
        clients_.push_back(Client{fd, ok});
    }
}

void Supervisor::OnClient(size_t index)
{
    Client c = clients_[index];
    ControlRequest req{};
    ssize_t n = ::recv(c.fd, &req, sizeof req, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n != static_cast<ssize_t>(sizeof req)) {
        CloseClient(c.fd);
        return;
    }
    uint32_t state = rt_.status.dwCurrentState;
    if (!c.authorised) {
        Reply(c.fd, ERROR_ACCESS_DENIED);
    } else if (req.control == SERVICE_CONTROL_STOP && TakeStop(c.fd)) {
        return;
    } else if (phase_ != Phase::kRunning || chan_ < 0 || stopped_reported_ || state == SERVICE_STOPPED) {
        Reply(c.fd, ERROR_SERVICE_NOT_ACTIVE);
    } else if ((state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) &&
               req.control != SERVICE_CONTROL_INTERROGATE) {
        Reply(c.fd, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    } else if (!Accepts(rt_.status.dwControlsAccepted, req.control)) {
        Reply(c.fd, ERROR_INVALID_SERVICE_CONTROL);
    } else {
        if (req.control == SERVICE_CONTROL_STOP)
            stop_requested_ = true;
        queue_.push_back(Pending{c.fd, req.control});
        SendNextControl();
    }
}

void Supervisor::Loop()
{
    while (phase_ != Phase::kDone || child_ != 0) {
        int64_t now = NowMs();
        int64_t next = -1;
        auto consider = [&](int64_t t) {
            if (t >= 0 && (next < 0 || t < next))
                next = t;
        };
        if (phase_ == Phase::kWaitHello)
            consider(hello_deadline_);
        if (phase_ == Phase::kRestartWait)
            consider(restart_at_);
        if (in_flight_)
            consider(in_flight_deadline_);
        consider(kill_deadline_);
        int timeout = next < 0 ? -1 : static_cast<int>(std::clamp<int64_t>(next - now, 0, INT_MAX));

        std::vector<pollfd> fds;
        fds.push_back({sig_fd_, POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({chan_, POLLIN, 0}); // -1 is skipped by poll
        for (const Client& c : clients_)
            fds.push_back({c.fd, POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0) {
            if (fds[2].revents && chan_ >= 0 && chan_ == fds[2].fd)
                OnChannel();
            if (fds[0].revents)
                OnSignal();
            if (fds[1].revents)
                OnAccept();
            for (size_t i = 3; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                for (size_t k = 0; k < clients_.size(); ++k)
                    if (clients_[k].fd == fds[i].fd) {
                        OnClient(k);
                        break;
                    }
            }
        }
        now = NowMs();
        if (phase_ == Phase::kWaitHello && hello_deadline_ >= 0 && now >= hello_deadline_ && child_) {
            Log("no dispatcher within %u ms", config_.start_timeout_ms);
            start_error_ = ERROR_SERVICE_REQUEST_TIMEOUT;
            hello_deadline_ = -1;
            ::kill(-child_, SIGKILL);
        }
        if (in_flight_ && now >= in_flight_deadline_) {
            Reply(in_flight_fd_, ERROR_SERVICE_REQUEST_TIMEOUT);
            in_flight_ = false;
            in_flight_fd_ = -1;
            SendNextControl();
        }
        if (kill_deadline_ >= 0 && now >= kill_deadline_ && child_) {
            Log("service did not end in time, killing %d", static_cast<int>(child_));
            ::kill(-child_, SIGKILL);
            kill_deadline_ = -1;
        }
        if (phase_ == Phase::kRestartWait && now >= restart_at_) {
            if (shutting_down_ || stop_requested_ || ::access((dir_ + "/delete-pending").c_str(), F_OK) == 0) {
                phase_ = Phase::kDone;
                continue;
            }
            auto acct = ResolveAccount(config_.account);
            uint32_t e = acct ? 0 : ERROR_SERVICE_LOGON_FAILED;
            if (acct)
                account_ = *acct;
            if (!e && ((::geteuid() != 0 && account_.uid != ::geteuid()) || (owner_ != 0 && account_.uid != owner_)))
                e = ERROR_SERVICE_LOGON_FAILED;
            if (!e)
                e = SpawnService();
            if (e) {
                Log("restart failed with error %u", e);
                rt_.status.dwWin32ExitCode = e;
                phase_ = Phase::kDone;
                SaveStatus();
            } else {
                ++rt_.restarts;
                SaveStatus();
            }
        }
    }
}

void Supervisor::Finish()
{
    child_ = 0;
    rt_.status.dwCurrentState = SERVICE_STOPPED;
    rt_.status.dwControlsAccepted = 0;
    rt_.status.dwCheckPoint = 0;
    rt_.status.dwWaitHint = 0;
    SaveStatus();
    for (const Client& c : clients_) {
        Reply(c.fd, ERROR_SERVICE_NOT_ACTIVE);
        ::close(c.fd);
    }
    clients_.clear();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink((dir_ + "/control.sock").c_str());
    }
    Report(ERROR_PROCESS_ABORTED);
    // Under the config lock so that DeleteService either sees this
    // supervisor alive and leaves the marker (removed here), or sees it gone
    // and removes the record itself.
    ConfigLock lock;
    // Said once done: whoever reads the line finds the record gone.
    if (::access((dir_ + "/delete-pending").c_str(), F_OK) == 0) {
        RemoveRecord(dir_);
        Log("record deleted; its work folder and this log stay");
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
}

int Supervisor::Run()
{
    ::umask(022);
    // What the service starts and leaves comes to this process.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    uint32_t e = Prepare();
    if (!e)
        e = SpawnService();
    if (e) {
        if (e == ERROR_SERVICE_ALREADY_RUNNING || e == ERROR_SERVICE_DOES_NOT_EXIST ||
            e == ERROR_SERVICE_MARKED_FOR_DELETE) {
            // Not ours to touch: the record belongs to a live supervisor or none.
            Report(e);
            return 1;
        }
        Log("start failed with error %u", e);
        rt_.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, e, 0, 0, 0};
        Report(e);
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            ::unlink((dir_ + "/control.sock").c_str());
            listen_fd_ = -1;
        }
        SaveStatus();
        ConfigLock lock;
        ::close(lock_fd_);
        return 1;
    }
    Loop();
    Finish();
    return 0;
}

} // namespace

int RunSupervisor(int argc, char** argv)
{
    // vizscm __supervise <root> <name> <result-fd> -- [args...]
    if (argc < 6 || std::strcmp(argv[5], "--") != 0)
        return 2;
    int result_fd = std::atoi(argv[4]);
    ::fcntl(result_fd, F_SETFD, FD_CLOEXEC);
    ::close_range(static_cast<unsigned>(std::max(result_fd, 2)) + 1, ~0u, 0);
    ::setenv(kRootEnv, argv[2], 1);
    std::string name = argv[3];
    std::vector<std::string> args(argv + 6, argv + argc);
    if (!ValidServiceName(name.c_str())) {
        StartResult r{ERROR_INVALID_NAME};
        ssize_t n = ::write(result_fd, &r, sizeof r);
        (void)n;
        return 2;
    }
    // The caller reaps this process at once; the supervisor lives on in the
    // grandchild, outside the caller's process tree and session.
    pid_t pid = ::fork();
    if (pid < 0) {
        StartResult r{ERROR_SERVICE_NO_THREAD};
        ssize_t n = ::write(result_fd, &r, sizeof r);
        (void)n;
        ::_exit(1);
    }
    if (pid > 0)
        ::_exit(0);
    Supervisor s(name, result_fd, std::move(args));
    return s.Run();
}

} // namespace scm::detail
