// Manager side of the service control layer: the calls a controlling
// program (the service's own command line, the configuration library, the
// vizscm front end) makes. Records are read and written directly; the
// running service is reached through its supervisor's control socket.
#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"
#include "platform/trust/trusted_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

// Handed to posix_spawn in StartService, so the supervisor inherits the environment of the program
// that starts the service.
extern char** environ;

// One type stands for manager and service handles alike; the flag tells them apart, and the name
// stays empty for a manager.
struct scm::SC_HANDLE__ {
    bool manager;
    std::string name;
    // The rights asked for when the handle was opened. Later calls test these bits and do not work
    // out the caller's rights again.
    uint32_t access;
};

// Owns the descriptor of the locked database file; UnlockServiceDatabase gives the lock up by
// closing it.
struct scm::SC_LOCK__ {
    int fd;
};

namespace scm {

using namespace detail;

namespace {

// Live handles, so that a stale or foreign pointer is refused with 6 instead
// of being used.
std::mutex g_mu;
// Manager handles, service handles and database locks share this set, keyed by address; g_mu
// guards it.
std::unordered_set<const void*> g_live;

// Asking for one of these makes OpenSCManager create the record root if it is absent and insist
// that it is writable.
constexpr uint32_t kManagerWriteRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG;
// Asking for one of these in OpenService takes root or the owner of the record. The query rights
// are not listed, so status and configuration can be read without that check.
constexpr uint32_t kOwnerRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
    SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | DELETE | 0xC0000u;

bool Fail(uint32_t e)
{
    SetLastError(e);
    return false;
}

// Has to run before a handle or lock reaches the caller, because an address that is not in the set
// is refused by the later calls.
template <typename T>
T* Register(T* p)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_live.insert(p);
    return p;
}

// Compares the address only and never reads through it, which is why it can be asked about a
// pointer that was already deleted.
bool IsLive(const void* p)
{
    std::lock_guard<std::mutex> g(g_mu);
    return p && g_live.count(p);
}

SC_HANDLE__* Manager(SC_HANDLE h)
{
    // The order matters: the flag may be read only once the address is known to be live.
    if (!IsLive(h) || !h->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return h;
}

// Counterpart of Manager: a live manager handle is refused with the same error as a dead pointer,
// so a mix-up of the two kinds cannot reach a record.
SC_HANDLE__* Service(SC_HANDLE h)
{
    if (!IsLive(h) || h->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return h;
}

// Judges by the effective user, so a set-user-ID program counts as the user it runs as.
bool MayManage(const std::string& name)
{
    uid_t me = ::geteuid();
    return me == 0 || static_cast<long>(me) == RecordOwner(name);
}

// The existence of the marker file is the whole signal; its content is not looked at.
// DeleteService creates it while a supervisor is alive.
bool DeletePending(const std::string& name)
{
    return ::access((RecordDir(name) + "/delete-pending").c_str(), F_OK) == 0;
}

// The configuration of a service that is neither gone nor marked for
// deletion; false with the error set otherwise.
bool LoadLiveConfig(const std::string& name, ServiceConfig* c)
{
    // The record is looked for first, so a service that is gone reports "does not exist" even if a
    // marker is still lying there.
    if (!LoadConfig(name, c))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (DeletePending(name))
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    return true;
}

// Creates each missing folder along the path. For "/a/b" the first round cuts at index 2 and makes
// "/a"; the second finds no further slash, takes the whole path and ends the loop.
bool MakeDirs(const std::string& path)
{
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        part = path.substr(0, pos);
        if (part.empty())
            continue;
        // A level that is already there is no failure, which also covers another process creating
        // it at the same moment.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Codes without a case of their own, such as ENOSPC, come out as ERROR_INVALID_PARAMETER.
uint32_t ErrnoToWin32(int e)
{
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    default: return ERROR_INVALID_PARAMETER;
    }
}

// Splits a list in which each string ends in a NUL and an empty string closes the list: "a\0b\0\0"
// gives {"a", "b"}. Null and an empty first string both give an empty list. The caller must supply
// the closing NUL, since the walk stops nowhere else.
std::vector<std::string> MultiSz(const char* p)
{
    std::vector<std::string> out;
    if (!p)
        return out;
    while (*p) {
        out.emplace_back(p);
        p += out.back().size() + 1;
    }
    return out;
}

// Checks the form of the names only, not whether such services exist; an empty list passes.
bool ValidDependencies(const std::vector<std::string>& deps)
{
    for (const auto& d : deps)
        if (!ValidServiceName(d.c_str()))
            return false;
    return true;
}

// Tries the environment override, then a vizscm next to the running program, then the default set
// at build time, then a fixed path. Only the two in the middle are probed for being executable;
// the override and the last resort are returned as they are, and a wrong one shows up when
// StartService opens it.
std::string SupervisorProgram()
{
    const char* env = std::getenv(kSupervisorEnv);
    if (env && *env)
        return env;
    char self[PATH_MAX];
    // readlink does not terminate its result, so one byte is held back for the NUL written below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        std::string dir(self);
        // Cuts after the last slash and keeps it: "/opt/x/prog" becomes "/opt/x/".
        dir.resize(dir.rfind('/') + 1);
        if (::access((dir + "vizscm").c_str(), X_OK) == 0)
            return dir + "vizscm";
    }
#ifdef VIZ_SCM_SUPERVISOR_DEFAULT
    if (::access(VIZ_SCM_SUPERVISOR_DEFAULT, X_OK) == 0)
        return VIZ_SCM_SUPERVISOR_DEFAULT;
#endif
    return "/usr/lib/sorvald/vizscm";
}

// Copies s with its NUL into the tail of a result buffer.
char* Put(char*& tail, const std::string& s)
{
    char* at = tail;
    // Copies by size, not up to the first NUL, because the dependency list carries NULs inside.
    // There is no bounds check: callers must have counted the full length of each string into the
    // buffer size beforehand.
    std::memcpy(tail, s.c_str(), s.size() + 1);
    tail += s.size() + 1;
    return at;
}

} // namespace

// Opens no connection; the handle only records the rights asked for. Null, an empty name and
// "localhost" all mean this machine, whereas the database may be null but not empty.
SC_HANDLE OpenSCManager(const char* machine, const char* database, uint32_t access)
{
    if (machine && *machine && std::strcmp(machine, "localhost") != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (database && std::strcmp(database, "ServicesActive") != 0) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    std::string root = Root();
    // A caller that only reads skips this block, so it gets a handle even when the record root has
    // not been created yet.
    if (access & kManagerWriteRights) {
        struct stat st;
        if (::stat(root.c_str(), &st) != 0 && !MakeDirs(root)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // AT_EACCESS makes the test use the effective user, as the later file operations will; by
        // default the real user would be tested. Adding entries to a folder takes both write and
        // search permission.
        if (::faccessat(AT_FDCWD, root.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    return Register(new SC_HANDLE__{true, {}, access});
}

// Checks the arguments first, then claims the name by creating its folder, and writes the
// configuration last. OpenService goes by the config file, so the service exists for other callers
// only after that last step.
SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* display_name, uint32_t access,
                        uint32_t service_type, uint32_t start_type, uint32_t error_control,
                        const char* binary_path, const char* load_order_group, uint32_t* tag_id,
                        const char* dependencies, const char* account, const char* password)
{
    (void)password; // never stored: the account runs without one here
    SC_HANDLE__* m = Manager(manager);
    if (!m)
        return nullptr;
    if (!(m->access & SC_MANAGER_CREATE_SERVICE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!ValidServiceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::vector<std::string> deps = MultiSz(dependencies);
    // The start types are compared as a range, from automatic start up to disabled, so the boot
    // and system types below it are refused. The error control is unsigned and needs only its
    // upper bound.
    if (!binary_path || !*binary_path || service_type != SERVICE_WIN32_OWN_PROCESS ||
        start_type < SERVICE_AUTO_START || start_type > SERVICE_DISABLED || error_control > SERVICE_ERROR_CRITICAL ||
        !ValidDependencies(deps)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string acct = account && *account ? account : kSystemAccount;
    // Done before the folder is made, so an unknown account leaves nothing to undo.
    if (!ResolveAccount(acct)) {
        SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
        return nullptr;
    }
    // Taken by the calls that change or delete a record too, so the checks below and the store are
    // not interleaved with theirs.
    ConfigLock lock;
    std::string dir = RecordDir(name);
    // Creating the folder tests and claims the name in one step; with a separate test first, two
    // creators could both find it free.
    if (::mkdir(dir.c_str(), 0755) != 0) {
        int e = errno;
        // The folder a deleted record left with its logs is taken over.
        struct stat st {};
        // The folder is taken over only if it is a real directory, holds no configuration and is
        // not marked for deletion. lstat is used so that a symbolic link does not pass for a
        // directory.
        const bool left = e == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            ::access((dir + "/config").c_str(), F_OK) != 0 && !DeletePending(name);
        if (!left) {
            if (e == EEXIST)
                SetLastError(DeletePending(name) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
            else
                SetLastError(ErrnoToWin32(e));
            return nullptr;
        }
    }
    ::chmod(dir.c_str(), 0755);
    ServiceConfig c;
    c.name = name;
    c.display_name = display_name && *display_name ? display_name : name;
    c.binary_path = binary_path;
    c.load_order_group = load_order_group ? load_order_group : "";
    c.dependencies = deps;
    c.account = acct;
    c.service_type = service_type;
    c.start_type = start_type;
    c.error_control = error_control;
    if (!StoreConfig(name, c)) {
        // The code is taken before the cleanup, whose own system calls may change errno.
        uint32_t e = ErrnoToWin32(errno);
        RemoveRecord(dir);
        SetLastError(e);
        return nullptr;
    }
    // No tag is assigned here; the caller gets a defined 0.
    if (tag_id)
        *tag_id = 0;
    return Register(new SC_HANDLE__{false, name, access});
}

// Needs a live manager handle but does not look at the rights in it. What the new handle may do
// depends on the requested access and the owner of the record.
SC_HANDLE OpenService(SC_HANDLE manager, const char* name, uint32_t access)
{
    if (!Manager(manager))
        return nullptr;
    if (!ValidServiceName(name)) {
        SetLastError(name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The config file decides, not the folder: a folder that a deleted service left behind with
    // its logs counts as no service.
    if (::access((RecordDir(name) + "/config").c_str(), F_OK) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (DeletePending(name)) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return nullptr;
    }
    // Ownership is examined here, at opening; the later calls rely on the access bits stored in
    // the handle.
    if ((access & kOwnerRights) && !MayManage(name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return Register(new SC_HANDLE__{false, name, access});
}

bool CloseServiceHandle(SC_HANDLE handle)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        // The erase is check and claim in one: if two threads close the same handle, one of them
        // removes it and goes on to delete it, and the other gets ERROR_INVALID_HANDLE.
        if (!handle || !g_live.erase(handle))
            return Fail(ERROR_INVALID_HANDLE);
    }
    delete handle;
    return true;
}

// Removes the record at once if no supervisor is alive, otherwise only marks it. The handle stays
// valid in both cases and still has to be closed.
bool DeleteService(SC_HANDLE service)
{
    SC_HANDLE__* s = Service(service);
    if (!s)
        return false;
    if (!(s->access & DELETE))
        return Fail(ERROR_ACCESS_DENIED);
    ConfigLock lock;
    std::string dir = RecordDir(s->name);
    if (::access((dir + "/config").c_str(), F_OK) != 0)
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (DeletePending(s->name))
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (SupervisorAlive(s->name)) {
        // The supervisor removes the record once the service has ended.
        int fd = ::open((dir + "/delete-pending").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return Fail(ErrnoToWin32(errno));
        ::close(fd);
        // Success means marked, not gone. OpenService and configuration changes refuse the service
        // from now on, while handles already open can still query it and send it a stop.
        return true;
    }
    if (!RemoveRecord(dir))
        return Fail(ERROR_ACCESS_DENIED);
    return true;
}

// Answers from the runtime record and the liveness of the supervisor, without contacting the
// service, so it does not wait for a busy one.
bool QueryServiceStatusEx(SC_HANDLE service, SERVICE_STATUS_PROCESS* status)
{
    SC_HANDLE__* s = Service(service);
    if (!s)
        return false;
    if (!status)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!(s->access & SERVICE_QUERY_STATUS))
        return Fail(ERROR_ACCESS_DENIED);
    if (::access((RecordDir(s->name) + "/config").c_str(), F_OK) != 0)
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    ServiceRuntime r;
    LoadRuntime(s->name, &r);
    // The file is only as good as its writer: without a live supervisor the
    // service is stopped whatever the file last said.
    if (!SupervisorAlive(s->name)) {
        r.status.dwCurrentState = SERVICE_STOPPED;
        r.pid = 0;
    }
    // Applies as well when the service reported its stop while the supervisor is still alive. The
    // exit codes are kept, so the reason for the end stays readable.
    if (r.status.dwCurrentState == SERVICE_STOPPED) {
        r.status.dwControlsAccepted = 0;
        r.status.dwCheckPoint = 0;
        r.status.dwWaitHint = 0;
        r.pid = 0;
    }
    const SERVICE_STATUS& st = r.status;
    *status = SERVICE_STATUS_PROCESS{SERVICE_WIN32_OWN_PROCESS,
                                     st.dwCurrentState,
                                     st.dwControlsAccepted,
                                     st.dwWin32ExitCode,
                                     st.dwServiceSpecificExitCode,
                                     st.dwCheckPoint,
                                     st.dwWaitHint,
                                     static_cast<uint32_t>(r.pid),
                                     0};
    return true;
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    // Tested here because the call below receives the address of a local and could not notice a
    // null from the caller.
    if (!status)
        return Fail(ERROR_INVALID_PARAMETER);
    SERVICE_STATUS_PROCESS sp;
    if (!QueryServiceStatusEx(service, &sp))
        return false;
    *status = SERVICE_STATUS{sp.dwServiceType, sp.dwCurrentState, sp.dwControlsAccepted,
                             sp.dwWin32ExitCode, sp.dwServiceSpecificExitCode, sp.dwCheckPoint,
                             sp.dwWaitHint};
    return true;
}

// Sends one request to the supervisor's socket and waits for one reply. The status is also filled
// in on two kinds of failure: when no supervisor is alive, and when the reply itself carries an
// error.
bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status)
{
    SC_HANDLE__* s = Service(service);
    if (!s)
        return false;
    if (!status)
        return Fail(ERROR_INVALID_PARAMETER);
    // Each group of controls asks for a right of its own. Control 200 needs
    // SERVICE_USER_DEFINED_CONTROL, for example, while 100 and 300 fall into no group and are
    // refused as parameters.
    uint32_t need = 0;
    if (control == SERVICE_CONTROL_STOP)
        need = SERVICE_STOP;
    else if (control == SERVICE_CONTROL_INTERROGATE)
        need = SERVICE_INTERROGATE;
    else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE ||
             (control >= SERVICE_CONTROL_PARAMCHANGE && control <= 10))
        need = SERVICE_PAUSE_CONTINUE;
    else if (control >= 128 && control <= 255)
        need = SERVICE_USER_DEFINED_CONTROL;
    else
        return Fail(ERROR_INVALID_PARAMETER); // shutdown and pre-shutdown come from the system only
    if (!(s->access & need))
        return Fail(ERROR_ACCESS_DENIED);
    ServiceConfig c;
    // Uses LoadConfig and not LoadLiveConfig, because a service marked for deletion must still
    // accept the stop that lets its record go.
    if (!LoadConfig(s->name, &c))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (!SupervisorAlive(s->name)) {
        // Nobody is there to ask, so the caller gets a stopped status with the last recorded exit
        // codes together with the error.
        ServiceRuntime r;
        LoadRuntime(s->name, &r);
        *status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, r.status.dwWin32ExitCode,
                                 r.status.dwServiceSpecificExitCode, 0, 0};
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }

    // This socket type keeps message boundaries: one send is one request and one recv is one whole
    // reply, with no length prefix needed.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = RecordDir(s->name) + "/control.sock";
    // The comparison leaves room for the NUL. On Linux sun_path has 108 bytes, so a path of 107
    // characters fits and one of 108 is refused.
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return Fail(ERROR_INVALID_NAME);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved before the close, which may overwrite errno.
        int e = errno;
        ::close(fd);
        return Fail(e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE);
    }
    ControlRequest req{control};
    // MSG_NOSIGNAL turns a supervisor that has just gone into an error return; otherwise SIGPIPE
    // could end the calling program.
    if (::send(fd, &req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
        ::close(fd);
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    // The supervisor answers within the control time-out; allow for its own
    // bookkeeping on top.
    int r = PollOne(fd, POLLIN, static_cast<int>(std::min<uint64_t>(c.control_timeout_ms + 5000ull, INT_MAX)));
    ControlReply reply{};
    ssize_t n = r > 0 ? ::recv(fd, &reply, sizeof reply, 0) : -1;
    ::close(fd);
    // The request is already out at this point, so the service may still act on it after the
    // caller has been told of the time-out.
    if (r == 0)
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    // Covers a failed poll and a supervisor that closed the connection without answering, where
    // recv returns 0.
    if (n != static_cast<ssize_t>(sizeof reply))
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    *status = reply.status;
    if (reply.error)
        return Fail(reply.error);
    return true;
}

// Spawns a supervisor for the service and waits for its result on a pipe. Refusals that need no
// process, such as a disabled service or a locked database, are settled first.
bool StartService(SC_HANDLE service, uint32_t argc, const char* const* argv)
{
    SC_HANDLE__* s = Service(service);
    if (!s)
        return false;
    if (!(s->access & SERVICE_START))
        return Fail(ERROR_ACCESS_DENIED);
    if (argc > 0 && !argv)
        return Fail(ERROR_INVALID_PARAMETER);
    size_t bytes = 0;
    for (uint32_t i = 0; i < argc; ++i) {
        if (!argv[i])
            return Fail(ERROR_INVALID_PARAMETER);
        // Counts the terminating NUL as well: "ab" and "c" make 3 + 2 = 5 bytes. The dispatcher
        // sizes its receive buffer from the same limit, so the two must change together.
        bytes += std::strlen(argv[i]) + 1;
    }
    if (argc > kMaxStartArgs || bytes > kMaxStartArgBytes)
        return Fail(ERROR_INVALID_PARAMETER);
    ServiceConfig c;
    if (!LoadLiveConfig(s->name, &c))
        return false;
    if (c.start_type == SERVICE_DISABLED)
        return Fail(ERROR_SERVICE_DISABLED);
    // This is where the lock from LockServiceDatabase takes effect: starts are refused while it is
    // held.
    if (IsLocked(Root() + "/.database.lock"))
        return Fail(ERROR_SERVICE_DATABASE_LOCKED);
    // The test is on the supervisor, so a service that has stopped but whose supervisor has not
    // yet ended still counts as running.
    if (SupervisorAlive(s->name))
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);

    std::string program = SupervisorProgram();
    // The supervisor runs as its caller (root at boot and for root's tools):
    // what is spawned is the file checked, through its descriptor.
    std::string untrusted;
    const int checked = OpenTrustedForRoot(program, &untrusted);
    if (checked < 0)
        return Fail(errno == EPERM ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno));
    std::string root = Root();
    // The "3" names the descriptor on which the supervisor reports its result and must match the
    // adddup2 call below. The service's own arguments follow the "--".
    std::vector<std::string> args{program, "__supervise", root, s->name, "3", "--"};
    for (uint32_t i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    // Holds pointers into the strings of args, so args must not change from here until the spawn.
    std::vector<char*> cargv;
    for (auto& a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int pipefd[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile. A stray copy of the
    // write end would hold the pipe open and hide the supervisor's end.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        ::close(checked);
        return Fail(ERROR_SERVICE_NO_THREAD);
    }
    // posix_spawn, not fork: the callers are multithreaded. The supervisor
    // must not keep the caller's standard streams (a test runner waiting for
    // their end would hang).
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The duplicate on 3 does not inherit close-on-exec, so it is the write end that survives into
    // the new program.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals pass through an exec. The supervisor therefore starts with
    // nothing blocked and the listed signals at their defaults, whatever the calling thread had
    // set.
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
        sigaddset(&dflt, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    // Without the first two flags the mask and the default set above would be ignored. The new
    // session detaches the supervisor from the caller's terminal, so a Ctrl-C there does not reach
    // it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, DescriptorPath(checked).c_str(), &fa, &attr, cargv.data(), environ);
    ::close(checked);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        // posix_spawn returns its error number instead of setting errno.
        return Fail(ErrnoToWin32(rc));
    }
    // The spawned process forks the supervisor and ends at once.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The ull constant makes the sum 64 bits wide, so a huge setting cannot wrap round; the cap
    // fits it to poll's int. 30000 gives 35000, and 4294967295 gives INT_MAX.
    int wait_ms = static_cast<int>(std::min<uint64_t>(c.start_timeout_ms + 5000ull, INT_MAX));
    int r = PollOne(pipefd[0], POLLIN, wait_ms);
    // Preset to the time-out, so a poll that expires or fails needs no branch of its own.
    StartResult result{ERROR_SERVICE_REQUEST_TIMEOUT};
    if (r > 0) {
        ssize_t n;
        do {
            n = ::read(pipefd[0], &result, sizeof result);
        } while (n < 0 && errno == EINTR);
        // A supervisor that dies without reporting closes the last write end, since the caller's
        // copy is closed above. The read then returns 0 at once and the start fails without
        // sitting out the whole wait.
        if (n != static_cast<ssize_t>(sizeof result))
            result.error = ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    ::close(pipefd[0]);
    if (result.error)
        return Fail(result.error);
    return true;
}

// Reads the record, replaces what was given and stores it again. SERVICE_NO_CHANGE and null
// pointers leave a value alone. Empty strings differ: an empty account means the system account,
// an empty display name falls back to the service name, an empty dependency list clears it, and an
// empty program path is refused.
bool ChangeServiceConfig(SC_HANDLE service, uint32_t service_type, uint32_t start_type, uint32_t error_control,
                         const char* binary_path, const char* load_order_group, uint32_t* tag_id,
                         const char* dependencies, const char* account, const char* password,
                         const char* display_name)
{
    (void)password; // never stored
    SC_HANDLE__* s = Service(service);
    if (!s)
        return false;
    if (!(s->access & SERVICE_CHANGE_CONFIG))
        return Fail(ERROR_ACCESS_DENIED);
    // SERVICE_NO_CHANGE has to be ruled out before the range tests, because as a number it lies
    // above their upper bounds.
    if ((service_type != SERVICE_NO_CHANGE && service_type != SERVICE_WIN32_OWN_PROCESS) ||
        (start_type != SERVICE_NO_CHANGE && (start_type < SERVICE_AUTO_START || start_type > SERVICE_DISABLED)) ||
        (error_control != SERVICE_NO_CHANGE && error_control > SERVICE_ERROR_CRITICAL) ||
        (binary_path && !*binary_path))
        return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> deps = MultiSz(dependencies);
    if (!ValidDependencies(deps))
        return Fail(ERROR_INVALID_PARAMETER);
    std::string acct;
    if (account) {
        acct = *account ? account : kSystemAccount;
        if (!ResolveAccount(acct))
            return Fail(ERROR_INVALID_SERVICE_ACCOUNT);
    }
    // Taken before the record is loaded and held past the store; otherwise two changes at once
    // could each write back an old copy of the other's field.
    ConfigLock lock;
    ServiceConfig c;
    if (!LoadLiveConfig(s->name, &c))
        return false;
    if (start_type != SERVICE_NO_CHANGE)
        c.start_type = start_type;
    if (error_control != SERVICE_NO_CHANGE)
        c.error_control = error_control;
    if (binary_path)
        c.binary_path = binary_path;
    if (load_order_group)
        c.load_order_group = load_order_group;
    // Tests the pointer and not the list: null also gave an empty list above, but must keep the
    // stored dependencies.
    if (dependencies)
        c.dependencies = deps;
    if (account)
        c.account = acct;
    if (display_name)
        c.display_name = *display_name ? display_name : c.name;
    if (!StoreConfig(s->name, c))
        return Fail(ErrnoToWin32(errno));
    if (tag_id)
        *tag_id = c.tag_id;
    return true;
}

// The level decides what info points to, so it is checked before the pointer is cast. The failure
// actions are validated before the lock is taken, and a refused call leaves the record untouched.
bool ChangeServiceConfig2(SC_HANDLE service, uint32_t level, const void* info)
{
    SC_HANDLE__* s = Service(service);
    if (!s)
        return false;
    if (!(s->access & SERVICE_CHANGE_CONFIG))
        return Fail(ERROR_ACCESS_DENIED);
    if (level != SERVICE_CONFIG_DESCRIPTION && level != SERVICE_CONFIG_FAILURE_ACTIONS)
        return Fail(ERROR_INVALID_LEVEL);
    if (!info)
        return Fail(ERROR_INVALID_PARAMETER);
    if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        auto* fa = static_cast<const SERVICE_FAILURE_ACTIONS*>(info);
        // The count matters only when an array is given; up to 64 actions are accepted.
        if (fa->lpsaActions && fa->cActions > 64)
            return Fail(ERROR_INVALID_PARAMETER);
        if (fa->lpsaActions)
            for (uint32_t i = 0; i < fa->cActions; ++i)
                if (fa->lpsaActions[i].Type > SC_ACTION_RUN_COMMAND)
                    return Fail(ERROR_INVALID_PARAMETER);
    }
    ConfigLock lock;
    ServiceConfig c;
    if (!LoadLiveConfig(s->name, &c))
        return false;
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        // A null text keeps the stored description, and an empty one clears it.
        auto* d = static_cast<const SERVICE_DESCRIPTION*>(info);
        if (d->lpDescription)
            c.description = d->lpDescription;
    } else {
        auto* fa = static_cast<const SERVICE_FAILURE_ACTIONS*>(info);
        // The reset period has no value for "leave as is": it is overwritten even by a caller that
        // only wants to change the command.
        c.failure_reset_s = fa->dwResetPeriod;
        if (fa->lpRebootMsg)
            c.reboot_msg = fa->lpRebootMsg;
        if (fa->lpCommand)
            c.failure_command = fa->lpCommand;
        // A non-null array with a count of 0 removes the stored actions, while a null array keeps
        // them.
        if (fa->lpsaActions)
            c.failure_actions.assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
    }
    if (!StoreConfig(s->name, c))
        return Fail(ErrnoToWin32(errno));
    return true;
}

// Meant to be called twice: first with a null buffer to learn the size, then with a buffer that
// large. The strings are placed behind the structure in the same buffer and its pointers lead
// there, so a byte copy elsewhere would still point into the old buffer.
bool QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* buffer, uint32_t buffer_size,
                        uint32_t* bytes_needed)
{
    SC_HANDLE__* s = Service(service);
    if (!s)
        return false;
    if (!bytes_needed)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!(s->access & SERVICE_QUERY_CONFIG))
        return Fail(ERROR_ACCESS_DENIED);
    ServiceConfig c;
    if (!LoadConfig(s->name, &c))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    std::string deps;
    for (const auto& d : c.dependencies)
        deps += d + '\0';
    deps += '\0'; // with Put's terminator: the list ends in two NULs
    // Each string copied by Put below has to be counted here with its NUL. A new string field
    // needs both a term in this sum and a Put call.
    size_t need = sizeof(QUERY_SERVICE_CONFIG) + c.binary_path.size() + 1 + c.load_order_group.size() + 1 +
        deps.size() + 1 + c.account.size() + 1 + c.display_name.size() + 1;
    if (need > 0xFFFFFFFFu)
        return Fail(ERROR_INVALID_DATA);
    *bytes_needed = static_cast<uint32_t>(need);
    // The size was stored just before, so the caller finds it even though the call fails.
    if (!buffer || buffer_size < need)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // The first byte after the structure; each Put moves tail on past the string it wrote.
    char* tail = reinterpret_cast<char*>(buffer + 1);
    buffer->dwServiceType = c.service_type;
    buffer->dwStartType = c.start_type;
    buffer->dwErrorControl = c.error_control;
    buffer->lpBinaryPathName = Put(tail, c.binary_path);
    buffer->lpLoadOrderGroup = Put(tail, c.load_order_group);
    buffer->dwTagId = c.tag_id;
    buffer->lpDependencies = Put(tail, deps);
    buffer->lpServiceStartName = Put(tail, c.account);
    buffer->lpDisplayName = Put(tail, c.display_name);
    return true;
}

bool QueryServiceEnvironment(SC_HANDLE service, const char* name, std::string* value)
{
    SC_HANDLE__* s = Service(service);
    if (!s)
        return false;
    if (!name || !value)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!(s->access & SERVICE_QUERY_CONFIG))
        return Fail(ERROR_ACCESS_DENIED);
    ServiceConfig c;
    if (!LoadConfig(s->name, &c))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    for (const auto& [var, text] : c.env) {
        if (var == name) {
            *value = text;
            return true;
        }
    }
    // Tells a variable that is not set from a service that is not there, which returned
    // ERROR_SERVICE_DOES_NOT_EXIST above.
    return Fail(ERROR_FILE_NOT_FOUND);
}

// Sets one variable of the service's environment. Null and an empty value both remove it, so a
// variable cannot be stored with an empty text.
bool ChangeServiceEnvironment(SC_HANDLE service, const char* name, const char* value)
{
    SC_HANDLE__* s = Service(service);
    if (!s)
        return false;
    if (!name || !ValidEnvKey(name))
        return Fail(ERROR_INVALID_PARAMETER);
    if (!(s->access & SERVICE_CHANGE_CONFIG))
        return Fail(ERROR_ACCESS_DENIED);
    ConfigLock lock;
    ServiceConfig c;
    if (!LoadLiveConfig(s->name, &c))
        return false;
    // Old entries go first, so the name occurs at most once afterwards. A changed variable moves
    // to the end of the list.
    std::erase_if(c.env, [&](const auto& e) { return e.first == name; });
    if (value && *value)
        c.env.emplace_back(name, value);
    if (!StoreConfig(s->name, c))
        return Fail(ErrnoToWin32(errno));
    return true;
}

// Follows the same two-call pattern as QueryServiceConfig, with the layout of the buffer chosen by
// the level.
bool QueryServiceConfig2(SC_HANDLE service, uint32_t level, void* buffer, uint32_t buffer_size,
                         uint32_t* bytes_needed)
{
    SC_HANDLE__* s = Service(service);
    if (!s)
        return false;
    if (!bytes_needed)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!(s->access & SERVICE_QUERY_CONFIG))
        return Fail(ERROR_ACCESS_DENIED);
    if (level != SERVICE_CONFIG_DESCRIPTION && level != SERVICE_CONFIG_FAILURE_ACTIONS)
        return Fail(ERROR_INVALID_LEVEL);
    ServiceConfig c;
    if (!LoadConfig(s->name, &c))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        // A service without a description still needs one byte for the NUL: the caller gets an
        // empty string, not a null pointer.
        size_t need = sizeof(SERVICE_DESCRIPTION) + c.description.size() + 1;
        *bytes_needed = static_cast<uint32_t>(need);
        if (!buffer || buffer_size < need)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        auto* d = static_cast<SERVICE_DESCRIPTION*>(buffer);
        char* tail = reinterpret_cast<char*>(d + 1);
        d->lpDescription = Put(tail, c.description);
        return true;
    }
    // The action array comes directly behind the structure and ahead of the strings. Behind a text
    // of odd length it would lose its alignment.
    size_t actions = c.failure_actions.size() * sizeof(SC_ACTION);
    size_t need = sizeof(SERVICE_FAILURE_ACTIONS) + actions + c.reboot_msg.size() + 1 + c.failure_command.size() + 1;
    *bytes_needed = static_cast<uint32_t>(need);
    if (!buffer || buffer_size < need)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* fa = static_cast<SERVICE_FAILURE_ACTIONS*>(buffer);
    auto* list = reinterpret_cast<SC_ACTION*>(fa + 1);
    if (!c.failure_actions.empty())
        std::memcpy(list, c.failure_actions.data(), actions);
    char* tail = reinterpret_cast<char*>(list) + actions;
    fa->dwResetPeriod = c.failure_reset_s;
    fa->cActions = static_cast<uint32_t>(c.failure_actions.size());
    // With no actions the pointer is null, because the address behind the structure already
    // belongs to the first string.
    fa->lpsaActions = c.failure_actions.empty() ? nullptr : list;
    fa->lpRebootMsg = Put(tail, c.reboot_msg);
    fa->lpCommand = Put(tail, c.failure_command);
    return true;
}

// Holds off starts by all programs using this record root until the lock is given back. It does
// not wait: if somebody else has the lock, the call fails at once with
// ERROR_SERVICE_DATABASE_LOCKED.
SC_LOCK LockServiceDatabase(SC_HANDLE manager)
{
    SC_HANDLE__* m = Manager(manager);
    if (!m)
        return nullptr;
    if (!(m->access & SC_MANAGER_LOCK)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int fd = OpenLockFile(Root() + "/.database.lock");
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!TryLock(fd)) {
        ::close(fd);
        SetLastError(ERROR_SERVICE_DATABASE_LOCKED);
        return nullptr;
    }
    return Register(new SC_LOCK__{fd});
}

bool UnlockServiceDatabase(SC_LOCK lock)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Taking the lock out of the set first means a second unlock is refused here and cannot
        // close a descriptor number that has since been reused.
        if (!lock || !g_live.erase(lock))
            return Fail(ERROR_INVALID_SERVICE_LOCK);
    }
    ::close(lock->fd);
    delete lock;
    return true;
}

} // namespace scm
