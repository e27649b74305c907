// The work folder's hand-over cut short at each of its steps: the service's
// account is changed from the account that filled the folder (nobody) to
// another (daemon), and the supervisor that the service manager's front
// end starts runs under strace, killed with SIGKILL at one exact step (the
// step's system call on the step's entry, its n-th time; strace's log shows
// that call as the last, never returned). What the kill leaves is checked
// (the folder not yet 0700, the step's entry as the step had not yet
// changed it, nothing reached through a link), the former account plants
// links through the folders it still holds open, then the service is
// started again: the next start finishes the hand-over and the service
// runs, with the folder and all in it its new account's, no way in for
// another, and every entry either run removed named once in its log.
#include "platform/scm/scm.h"
#include "platform/scm/scm_records.h"
#include "platform/socket_file.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace scm;
namespace d = scm::detail;
namespace fs = std::filesystem;

// The account that filled the folder and the one the service runs as next.
constexpr uid_t kFormer = 65534;
constexpr uid_t kAccount = 1;
const char* const kAccountName = "daemon";

// What an entry is; only folders and files of one name are handed over.
enum class Kind {
    folder,
    file,
    second_name, // a file with two names: left as it is
    link,
    fifo,
    socket,
    device,
};

// What the former account left in the work folder.
struct Entry {
    const char* path; // below the work folder
    Kind kind;
    mode_t mode;
};

const Entry kPlanted[] = {
    {"a", Kind::folder, 0777},
    {"a/b", Kind::folder, 0777},
    {"a/b/c", Kind::folder, 0777},
    {"a/b/c/d", Kind::folder, 0777},
    {"open.log", Kind::file, 0666},
    {"a/b/counter", Kind::file, 0644},
    {"a/b/c/d/set-id", Kind::file, 06755},
    {"first-name", Kind::second_name, 0666},
    {"a/second-name", Kind::second_name, 0666},
    {"planted.log", Kind::link, 0},
    {"a/b/c/folder-link", Kind::link, 0},
    {"a/fifo", Kind::fifo, 0666},
    {"a/b/socket", Kind::socket, 0},
    {"a/device", Kind::device, 0666},
};

// One step of the hand-over: the system call on the entry (below the work
// folder; empty for the work folder itself), its when-th time. A call on
// a folder's descriptor and the entry's name (unlinkat) is matched by that
// name. The readdir order of a folder is the file system's, so each step
// names the one entry it touches.
struct Step {
    const char* name;
    const char* entry;
    const char* syscall;
    int when;
};

void PrintTo(const Step& step, std::ostream* out) { *out << step.name; }

const Step kSteps[] = {
    {"AtTheWorkFolderOwner", "", "fchown", 1},
    {"AtTheWorkFolderModeZero", "", "fchmod", 1},
    {"AtAFileOwner", "open.log", "fchown", 1},
    {"AtAFileModeAfterItsOwner", "open.log", "fchmod", 1},
    {"AtAFolderOwner", "a", "fchown", 1},
    {"AtAFolderModeAfterItsOwner", "a", "fchmod", 1},
    {"AtTheLinkRemoval", "planted.log", "unlinkat", 1},
    {"AtTheFifoRemoval", "a/fifo", "unlinkat", 1},
    {"AtTheSocketRemoval", "a/b/socket", "unlinkat", 1},
    {"AtTheDeviceRemoval", "a/device", "unlinkat", 1},
    {"InTheMiddleOfTheDeepTree", "a/b/c", "fchown", 1},
    {"AtTheSetIdFileDeepInTheTree", "a/b/c/d/set-id", "fchown", 1},
    {"AtTheFinalMode", "", "fchmod", 2},
};

struct stat Lstat(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

// A process this one reaps: the supervisor detaches from its starter, and
// this process is a child subreaper, so an orphaned supervisor or service
// becomes its child.
bool OurChild(pid_t pid)
{
    if (pid <= 0)
        return false;
    const std::string st = file_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t rp = st.rfind(')');
    char state = 0;
    pid_t ppid = 0;
    return rp != std::string::npos && std::sscanf(st.c_str() + rp + 2, "%c %d", &state, &ppid) == 2 &&
        ppid == ::getpid();
}

std::string Content(const std::string& path) { return std::string("left by ") + path + "\n"; }

class HandOverCrash : public ::testing::TestWithParam<Step> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run a service under another account";
        if (std::system("command -v strace >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "strace is not installed";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        root_ = dir_.path();
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0); // the service's account reaches its record
        ::setenv("VIZ_SCM_ROOT", root_.c_str(), 1);
        ::setenv("VIZ_SCM_SUPERVISOR", test_paths::built("vizscm"), 1);
        mgr_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(mgr_, nullptr) << GetLastError();
        const std::string probe = std::string("\"") + test_paths::built("scm_probe") + "\"";
        service_ = CreateService(mgr_, "probe", "Probe", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, probe.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(service_, nullptr) << GetLastError();
        ASSERT_TRUE(ChangeServiceConfig(service_, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                        nullptr, nullptr, nullptr, kAccountName, "", nullptr))
            << GetLastError();
        work_ = root_ + "/probe/work";
        victim_ = root_ + "/victim";
        shut_ = root_ + "/root-only";
        ASSERT_EQ(::mkdir(shut_.c_str(), 0700), 0);
        Plant();
    }

    void TearDown() override
    {
        if (service_)
            CloseServiceHandle(service_);
        if (mgr_)
            CloseServiceHandle(mgr_);
        // What a failed row left running, ended by id: the supervisor (its
        // service then gets SIGTERM from the kernel), then the service.
        d::ServiceRuntime rt;
        if (!root_.empty() && d::LoadRuntime("probe", &rt))
            for (pid_t pid : {rt.supervisor_pid, rt.pid})
                if (OurChild(pid))
                    ::kill(pid, SIGKILL);
        EXPECT_TRUE(wait_until([] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        })) << "a process started by the test is still running";
        const std::string log = file_text(root_ + "/probe/service.log");
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        if (HasFailure())
            std::fprintf(stderr, "service.log:\n%s", log.c_str());
        ::unsetenv("VIZ_SCM_ROOT");
        ::unsetenv("VIZ_SCM_SUPERVISOR");
    }

    // The former account's folder, open to all, and root's own file that a
    // link in it leads to.
    void Plant()
    {
        {
            std::ofstream(victim_) << "root's own\n";
        }
        ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
        ASSERT_EQ(::mkdir(work_.c_str(), 0777), 0);
        for (const Entry& e : kPlanted) {
            const std::string at = work_ + "/" + e.path;
            switch (e.kind) {
            case Kind::folder:
                ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << e.path;
                break;
            case Kind::file:
                std::ofstream(at) << Content(e.path);
                break;
            case Kind::second_name:
                if (std::strcmp(e.path, "first-name") == 0)
                    std::ofstream(at) << Content(e.path);
                else
                    ASSERT_EQ(::link((work_ + "/first-name").c_str(), at.c_str()), 0);
                break;
            case Kind::link:
                ASSERT_EQ(::symlink(std::strcmp(e.path, "planted.log") == 0 ? victim_.c_str() : root_.c_str(),
                                    at.c_str()),
                          0);
                break;
            case Kind::fifo:
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                break;
            case Kind::socket:
                ASSERT_TRUE(BindSocketFile(at)) << e.path;
                break;
            case Kind::device:
                if (::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
                    GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
                break;
            }
            // Owner first: chown clears the set-id bits.
            ASSERT_EQ(::lchown(at.c_str(), kFormer, kFormer), 0) << e.path;
            if (e.kind != Kind::link && e.kind != Kind::socket) {
                ASSERT_EQ(::chmod(at.c_str(), e.mode), 0) << e.path;
            }
        }
        ASSERT_EQ(::chown(work_.c_str(), kFormer, kFormer), 0);
        ASSERT_EQ(::chmod(work_.c_str(), 0777), 0);
    }

    // Descriptors of the work folder and every folder in it, as a process of
    // the former account holds them (its working folder, say).
    std::vector<int> OpenFolders() const
    {
        std::vector<int> fds{::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        for (const Entry& e : kPlanted)
            if (e.kind == Kind::folder)
                fds.push_back(::open((work_ + "/" + e.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return fds;
    }

    // The former account, through the descriptors it holds, puts a link to
    // root's own folder under the name the engine spools into, "Download",
    // in every folder the kill left open to it: how many it put. The next
    // start must remove each without following it.
    int PlantThroughWhatTheKillLeft(const std::vector<int>& fds)
    {
        int planted = 0;
        for (const int fd : fds) {
            EXPECT_GE(fd, 0);
            const pid_t child = ::fork();
            if (child == 0) {
                const bool as_former = ::setgroups(0, nullptr) == 0 && ::setgid(kFormer) == 0 && ::setuid(kFormer) == 0;
                _exit(as_former && ::symlinkat(shut_.c_str(), fd, "Download") == 0 ? 0 : 1);
            }
            int status = 0;
            EXPECT_EQ(::waitpid(child, &status, 0), child);
            planted += WIFEXITED(status) && WEXITSTATUS(status) == 0;
            ::close(fd);
        }
        return planted;
    }

    std::string StepFile(const Step& step) const { return *step.entry ? work_ + "/" + step.entry : work_; }

    // The front end's start with the supervisor it starts under strace,
    // killed at the step. strace logs each call of the step's system call on
    // the step's entry (descriptors shown with their paths) in strace.log.
    // Should the step never come, the service would run on under strace: the
    // time-out ends strace, which lets it go, and the row fails.
    void StartKilledAtTheStep(const Step& step)
    {
        const std::string file = StepFile(step);
        const std::string cmd = "timeout 120 strace -f -qq -y -s 64 -o '" + root_ + "/strace.log' -P '" + file +
            "' -P '" + fs::path(file).filename().string() + "' -e trace=" + step.syscall + " -e inject=" +
            step.syscall + ":signal=KILL:when=" + std::to_string(step.when) + " '" + test_paths::built("vizscm") +
            "' start probe >'" + root_ + "/start.out' 2>&1";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // The front end tells the start failed: its supervisor ended before
        // it answered.
        EXPECT_EQ(WEXITSTATUS(status), 1) << file_text(root_ + "/start.out");
    }

    // The call strace stopped the supervisor at: the first call of the step
    // that never returned names the step's entry, and it is its process's
    // when-th such call. A call another thread's line interrupted (a
    // sanitizer's own thread) ends on its "resumed" line. Only the first
    // counts: while the process dies, strace may log another thread as
    // entering a call it never made.
    void ExpectKilledAtTheCall(const Step& step)
    {
        const std::string log = file_text(root_ + "/strace.log");
        const std::string call = std::string(step.syscall) + "(";
        const std::string resumed = "<... " + std::string(step.syscall) + " resumed>";
        const auto pid_of = [](const std::string& line) { return line.substr(0, line.find(' ')); };
        std::map<std::string, std::string> unfinished; // by process
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::string killed;
        for (const std::string& line : lines) {
            const bool never_returned = line.size() >= 4 && line.compare(line.size() - 4, 4, " = ?") == 0;
            if (line.find(call) != std::string::npos && line.find("<unfinished ...>") != std::string::npos)
                unfinished[pid_of(line)] = line;
            else if (killed.empty() && never_returned && line.find(call) != std::string::npos)
                killed = line;
            else if (killed.empty() && never_returned && line.find(resumed) != std::string::npos)
                killed = unfinished[pid_of(line)];
        }
        ASSERT_FALSE(killed.empty()) << "no " << step.syscall << " was left unreturned\n"
                                     << log;
        const std::string file = StepFile(step);
        const std::string named = std::strcmp(step.syscall, "unlinkat") == 0
            ? fs::path(file).parent_path().string() + ">, \"" + fs::path(file).filename().string() + "\""
            : file + ">";
        EXPECT_NE(killed.find(named), std::string::npos) << killed;
        int calls = 0;
        for (const std::string& line : lines)
            if (pid_of(line) == pid_of(killed) && line.find(call) != std::string::npos)
                ++calls;
        EXPECT_EQ(calls, step.when) << log;
    }

    // The step had not yet changed its entry, and the folder is not yet
    // 0700.
    void ExpectLeftByTheStep(const Step& step)
    {
        const bool owner = std::strcmp(step.syscall, "fchown") == 0;
        const struct stat w = Lstat(work_);
        ASSERT_TRUE(S_ISDIR(w.st_mode));
        if (!*step.entry) {
            EXPECT_EQ(w.st_uid, owner ? kFormer : kAccount);
            EXPECT_EQ(w.st_mode & 07777, step.when == 1 ? 0777u : 0u);
            return;
        }
        EXPECT_EQ(w.st_uid, kAccount);
        EXPECT_EQ(w.st_mode & 07777, 0u);
        const struct stat e = Lstat(StepFile(step));
        ASSERT_NE(e.st_mode, 0u) << step.entry << " is gone";
        if (std::strcmp(step.syscall, "unlinkat") == 0)
            return;
        EXPECT_EQ(e.st_uid, owner ? kFormer : kAccount);
        for (const Entry& planted : kPlanted)
            if (std::strcmp(planted.path, step.entry) == 0) {
                EXPECT_EQ(e.st_mode & 07777, planted.mode);
            }
    }

    // Root's file a link leads to, as it was: nothing was followed.
    void ExpectTheVictimUntouched()
    {
        const struct stat v = Lstat(victim_);
        EXPECT_TRUE(S_ISREG(v.st_mode));
        EXPECT_EQ(v.st_uid, 0u);
        EXPECT_EQ(v.st_mode & 07777, 0600u);
        EXPECT_EQ(file_text(victim_), "root's own\n");
        const struct stat shut = Lstat(shut_);
        EXPECT_EQ(shut.st_uid, 0u);
        EXPECT_EQ(shut.st_mode & 07777, 0700u);
        EXPECT_TRUE(fs::is_empty(shut_));
        const struct stat r = Lstat(root_);
        EXPECT_EQ(r.st_uid, 0u);
        EXPECT_EQ(r.st_mode & 07777, 0755u);
    }

    // The folder and all in it its new account's, with no way in for
    // another; a file with a second name left as it is.
    void ExpectHandedOver()
    {
        const struct stat w = Lstat(work_);
        EXPECT_EQ(w.st_uid, kAccount);
        EXPECT_EQ(w.st_gid, kAccount);
        EXPECT_EQ(w.st_mode & 07777, 0700u);
        std::map<std::string, Kind> planted;
        for (const Entry& e : kPlanted)
            planted[e.path] = e.kind;
        std::set<std::string> seen;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(work_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string at = it->path().string();
            const std::string name = at.substr(work_.size() + 1);
            const struct stat e = Lstat(at);
            seen.insert(name);
            ASSERT_TRUE(S_ISREG(e.st_mode) || S_ISDIR(e.st_mode)) << name << " is left";
            const auto p = planted.find(name);
            if (p != planted.end() && p->second == Kind::second_name) {
                EXPECT_EQ(e.st_uid, kFormer) << name;
                EXPECT_EQ(e.st_mode & 07777, 0666u) << name;
                EXPECT_EQ(e.st_nlink, 2u) << name;
                EXPECT_EQ(file_text(at), Content("first-name")) << name;
                continue;
            }
            EXPECT_EQ(e.st_uid, kAccount) << name;
            EXPECT_EQ(e.st_gid, kAccount) << name;
            EXPECT_EQ(e.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID), 0u) << name;
            if (p != planted.end() && p->second == Kind::file) {
                EXPECT_EQ(file_text(at), Content(name)) << name;
            }
        }
        EXPECT_FALSE(ec) << ec.message();
        for (const Entry& e : kPlanted) {
            const bool kept = e.kind == Kind::folder || e.kind == Kind::file || e.kind == Kind::second_name;
            EXPECT_EQ(seen.count(e.path), kept ? 1u : 0u) << e.path;
        }
    }

    // The service's log names every entry the two hand-overs removed, the
    // one cut short included, once: the former account's entries and the
    // links it planted after the kill.
    void ExpectEachRemovalSaidOnce(int planted)
    {
        const std::string log = file_text(root_ + "/probe/service.log");
        const auto said = [&](const std::string& entry) {
            const std::string line = "removed " + work_ + "/" + entry + " (";
            int times = 0;
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
                ++times;
            return times;
        };
        for (const Entry& e : kPlanted)
            if (e.kind != Kind::folder && e.kind != Kind::file && e.kind != Kind::second_name) {
                EXPECT_EQ(said(e.path), 1) << e.path << "\n"
                                           << log;
            }
        int download = said("Download");
        for (const Entry& e : kPlanted)
            if (e.kind == Kind::folder)
                download += said(std::string(e.path) + "/Download");
        EXPECT_EQ(download, planted) << log;
    }

    void StopTheService()
    {
        SERVICE_STATUS st{};
        ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &st)) << GetLastError();
        EXPECT_TRUE(WaitState(SERVICE_STOPPED));
        EXPECT_TRUE(wait_until([] { return !d::SupervisorAlive("probe"); }));
    }

    bool WaitState(uint32_t state)
    {
        return wait_until([&] {
            SERVICE_STATUS_PROCESS s{};
            return QueryServiceStatusEx(service_, &s) && s.dwCurrentState == state;
        });
    }

    Temp_Folder dir_{"hand_over_crash"};
    std::string root_;
    std::string work_;
    std::string victim_;
    std::string shut_; // root's own folder
    SC_HANDLE mgr_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

TEST_P(HandOverCrash, TheNextStartFinishesTheHandOver)
{
    const Step& step = GetParam();
    const std::vector<int> folders = OpenFolders();
    StartKilledAtTheStep(step);
    ExpectKilledAtTheCall(step);
    EXPECT_FALSE(d::SupervisorAlive("probe"));
    ExpectLeftByTheStep(step);
    ExpectTheVictimUntouched();
    // Which folders the kill left open depends on the order the file
    // system lists them in; whatever was planted there must go.
    const int planted = PlantThroughWhatTheKillLeft(folders);
    RecordProperty("planted", planted);

    ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitState(SERVICE_RUNNING));
    ExpectHandedOver();
    ExpectEachRemovalSaidOnce(planted);
    ExpectTheVictimUntouched();
    StopTheService();
}

INSTANTIATE_TEST_SUITE_P(Steps, HandOverCrash, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

} // namespace
