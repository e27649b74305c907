// The engine update end to end on loopback: python's http.server serves a
// library signed by the openssl tool; the update routines download, check
// and swap it; the failure rows leave the running engine in place.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/engine_update.h"
#include "service/http_test_server.h"
#include "service/service_context.h"
#include "service_test_util.h"
#include "support/loopback.h"
#include "support/debug_capture.h"
#include "support/test_paths.h"
#include "viz/viz_thread.h"

namespace {

const auto* const g_engine_update_env = service_runtime_env();

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int run(const std::vector<std::string>& argv)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The version an engine library reports, loaded the way a run loads it.
std::string version_of(const std::string& path)
{
    void* m = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m)
        return "<not loadable>";
    auto f = reinterpret_cast<const char* (*)()>(::dlsym(m, "GetEngineVersion"));
    const std::string v = f ? f() : "<no version>";
    ::dlclose(m);
    return v;
}

class EngineUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/engine_update_XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir_ = tmpl;
        keys_ = dir_ + "/keys";
        www_ = dir_ + "/www";
        ASSERT_EQ(::mkdir(www_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir_ + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(run({test_paths::python(), test_paths::source("tests/peers/sign_update.py"), "keygen", keys_}), 0);
        ::setenv("SORVALD_KEY_DIR", keys_.c_str(), 1);
        engine_ = dir_ + "/bin/libVelmora.so";
        v1_ = read_all(test_paths::built("update_fake_v1"));
        write_all(engine_, v1_);
        ctx_ = ServiceContext::instance();
        ctx_->DoSetValue("engine", "filename", engine_);
        ViviZuruvodUpdate::ForgetUpdate();
    }
    void TearDown() override
    {
        stop_server();
        ::unsetenv("SORVALD_KEY_DIR");
        run({"rm", "-rf", dir_});
    }

    // Python's http.server module on the address, port 8080, serving www_.
    void start_server(const std::string& address)
    {
        ctx_->DoSetValue("params", "master.url", address);
        server_ = ::fork();
        if (server_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp(test_paths::python(), test_paths::python(), "-m", "http.server", "8080", "--bind", address.c_str(),
                     "--directory", www_.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        // Ready when it accepts: an interpreter's start takes many seconds
        // on a loaded machine, so it has two minutes, unless it ended.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(server_, nullptr, WNOHANG) == server_) {
                server_ = -1; // it ended: nothing left to stop
                break;
            }
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(8080);
            ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            ::close(fd);
            if (up)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "http.server did not start on " << address;
    }
    void stop_server()
    {
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
            server_ = -1;
        }
    }

    // Serves the library signed (or as it is) under the engine's name.
    std::string serve(const std::string& library, bool sign = true)
    {
        const std::string served = www_ + "/libVelmora.so";
        if (sign)
            EXPECT_EQ(run({test_paths::python(), test_paths::source("tests/peers/sign_update.py"), "sign", keys_ + "/update-test.key", library,
                           served}),
                      0);
        else
            write_all(served, read_all(library));
        return read_all(served);
    }

    std::string dir_, keys_, www_, engine_, v1_;
    ServiceContext* ctx_ = nullptr;
    pid_t server_ = -1;
};

TEST_F(EngineUpdate, SignedNewerEngineIsDownloadedCheckedAndSwappedIn)
{
    start_server(address_text(fixed_port_address(8080, 0, 71)));
    const std::string served = serve(test_paths::built("update_fake_v2"));
    // Bound the way the monitoring thread takes its update routines.
    const std::function<bool(ServiceContext*)> download = ViviZuruvodUpdate::DownloadUpdate;
    const std::function<bool(ServiceContext*)> check = CheckDownloadedEngine;
    Debug_Capture debug;
    ASSERT_TRUE(download(ctx_));
    EXPECT_TRUE(debug.contains("[ViviZuruvodUpdate::DownloadUpdate]\n"));
    EXPECT_TRUE(debug.contains("[ViviZuruvodUpdate::DownloadUpdate] update found\n"));
    EXPECT_FALSE(debug.contains("can't download file"));
    EXPECT_TRUE(read_all(engine_ + ".downloaded") == served);

    ASSERT_TRUE(check(ctx_)) << debug.text();
    EXPECT_TRUE(ViviZuruvodUpdate::IsUpdateReady(ctx_));
    // The check leaves the running engine alone.
    EXPECT_TRUE(read_all(engine_) == v1_);

    ASSERT_TRUE(ViviZuruvodUpdate::SwapInUpdate(ctx_)) << debug.text();
    EXPECT_TRUE(read_all(engine_) == served);
    EXPECT_TRUE(read_all(engine_ + ".backup") == v1_);
    EXPECT_FALSE(exists(engine_ + ".downloaded"));
    EXPECT_FALSE(ViviZuruvodUpdate::IsUpdateReady(ctx_));
    // The next run loads the new library, trailer and all.
    EXPECT_EQ(version_of(engine_), "11.0.3");
    EXPECT_EQ(version_of(engine_ + ".backup"), "11.0.2");
}

TEST_F(EngineUpdate, FailedUpdatesLeaveTheRunningEngine)
{
    start_server(address_text(fixed_port_address(8080, 0, 72)));
    struct Row {
        const char* name;
        std::function<void()> prepare;
        bool downloads;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"tampered byte",
         [&] {
             std::string s = serve(test_paths::built("update_fake_v2"));
             s[s.size() / 2] ^= 0x01;
             write_all(www_ + "/libVelmora.so", s);
         },
         true,
         {"update found\n", "bad signature, deleted\n"}},
        {"missing signature", [&] { serve(test_paths::built("update_fake_v2"), false); }, true, {"update found\n", "no signature trailer, deleted\n"}},
        {"signature of a shorter file",
         [&] {
             std::string s = serve(test_paths::built("update_fake_v2"));
             write_all(www_ + "/libVelmora.so", "x" + s);
         },
         true,
         {"signature trailer does not match the file length"}},
        {"not found",
         [&] { ::unlink((www_ + "/libVelmora.so").c_str()); },
         false,
         {"[ViviZuruvodUpdate::DownloadUpdate] error: update not found\n",
          "the master answered \"HTTP/1.0 404 File not found\"\n"}},
        {"older version", [&] { serve(test_paths::built("update_fake_old")); }, true, {"has version 11.0.1, below 11.0.2\n"}},
        // More groups do not make a version newer.
        {"older version of four groups", [&] { serve(test_paths::built("update_fake_old4")); }, true, {"has version 1.0.0.0, below 11.0.2\n"}},
        {"missing entry point", [&] { serve(test_paths::built("update_fake_noversion")); }, true, {"lacks GetEngineVersion, deleted\n"}},
        // Without StopEngineEx the service could not be stopped.
        {"no StopEngineEx", [&] { serve(test_paths::built("update_fake_nostop")); }, true, {"lacks StopEngineEx, deleted\n"}},
        // The download's code runs in the trial's child only: a crash or a
        // hang there names its step and leaves this process running.
        {"constructor crashes", [&] { serve(test_paths::built("update_fake_ctorcrash")); }, true, {"crashed with signal 11 (Segmentation fault) in loading, deleted\n"}},
        {"constructor never returns", [&] { serve(test_paths::built("update_fake_ctorhang")); }, true, {"did not finish within 3000 ms (in loading), deleted\n"}},
        {"GetEngineVersion crashes", [&] { serve(test_paths::built("update_fake_vercrash")); }, true, {"crashed with signal 11 (Segmentation fault) in GetEngineVersion, deleted\n"}},
        {"InitEngineEx crashes", [&] { serve(test_paths::built("update_fake_initcrash")); }, true, {"crashed with signal 11 (Segmentation fault) in InitEngineEx, deleted\n"}},
        {"InitEngineEx never returns", [&] { serve(test_paths::built("update_fake_inithang")); }, true, {"did not finish within 3000 ms (in InitEngineEx), deleted\n"}},
        // Its report pipe closed, the trial is still watched and ended by
        // the time limit.
        {"constructor closes its inherited descriptors, then never returns",
         [&] { serve(test_paths::built("update_fake_ctorclosehang")); },
         true,
         {"did not finish within 3000 ms (in loading), deleted\n"}},
        {"not a library", [&] {
             const std::string junk = dir_ + "/junk";
             write_all(junk, std::string(5000, 'j'));
             serve(junk);
         },
         true,
         {"can't load"}},
        {"same bytes as the running engine", [&] {
             const std::string s = serve(test_paths::built("update_fake_v2"));
             write_all(engine_, s);
             v1_ = s;
         },
         true,
         {"is the running engine, not installed again\n"}},
        {"signed copy of the unsigned running engine", [&] {
             serve(test_paths::built("update_fake_v2"));
             v1_ = read_all(test_paths::built("update_fake_v2"));
             write_all(engine_, v1_);
         },
         true,
         {"is the running engine, not installed again\n"}},
    };
    UpdateOptions o;
    o.check_time_limit_ms = 3000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        Debug_Capture debug;
        const bool downloaded = ViviZuruvodUpdate::DownloadUpdate(ctx_);
        EXPECT_EQ(downloaded, row.downloads);
        if (downloaded) {
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_FALSE(CheckDownloadedEngineWith(ctx_, o));
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        }
        for (const std::string& line : row.lines)
            EXPECT_TRUE(debug.contains(line)) << "missing " << line << " in\n"
                                              << debug.text();
        if (row.downloads) {
            EXPECT_FALSE(exists(engine_ + ".downloaded")) << "a refused download is deleted";
        }
        EXPECT_FALSE(ViviZuruvodUpdate::IsUpdateReady(ctx_));
        // Nothing gets installed, whatever the main routine then tries.
        EXPECT_FALSE(ViviZuruvodUpdate::SwapInUpdate(ctx_));
        EXPECT_TRUE(read_all(engine_) == v1_);
        EXPECT_FALSE(exists(engine_ + ".backup"));
    }
}

// A good engine whose InitEngineEx starts a process that stays: the check
// passes at the trial's end, not at its time limit, and the process it
// started is ended with it. Neither holds a descriptor of this process.
TEST_F(EngineUpdate, ProcessStartedByTheTrialIsEndedWithIt)
{
    start_server(address_text(fixed_port_address(8080, 0, 60)));
    serve(test_paths::built("update_fake_initspawn"));
    const std::string pid_file = dir_ + "/helper.pid";
    ::setenv("UPDATE_FAKE_HELPER_PID", pid_file.c_str(), 1);
    ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
    // A descriptor of this process the trial must not keep: the read end
    // of a pipe ends (POLLHUP) only when no process holds its write end.
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    UpdateOptions o;
    o.check_time_limit_ms = 60000;
    Debug_Capture debug;
    const auto t0 = std::chrono::steady_clock::now();
    const bool passed = CheckDownloadedEngineWith(ctx_, o);
    const auto took = std::chrono::steady_clock::now() - t0;
    ::unsetenv("UPDATE_FAKE_HELPER_PID");
    ::close(held[1]);
    struct pollfd p = {held[0], POLLIN, 0};
    const int hung_up = ::poll(&p, 1, 30000);
    ::close(held[0]);
    EXPECT_TRUE(passed) << debug.text();
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(hung_up, 1) << "a process of the trial still holds a descriptor of this one";
    const std::string text = read_all(pid_file);
    ASSERT_FALSE(text.empty()) << "the engine started no process";
    const pid_t helper = pid_t(std::stol(text));
    // Killed, then reaped by whoever inherited it.
    bool gone = false;
    for (int waited = 0; !gone && waited < 60000; waited += 50) {
        gone = ::kill(helper, 0) != 0 && errno == ESRCH;
        if (!gone) {
            const std::string stat = read_all("/proc/" + std::to_string(helper) + "/stat");
            const size_t paren = stat.rfind(')');
            gone = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
        }
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "process " << helper << " started by the trial is still alive";
    if (!gone)
        ::kill(helper, SIGKILL);
}

// A new engine whose first runs all fail or are interrupted is begun again
// before it is replaced by the backup; the same download is then refused
// for a while, and tried again after it; one that completes its start
// stays, and so does one the master replaced.
TEST_F(EngineUpdate, NewEngineThatNeverCompletesItsFirstRunIsRolledBack)
{
    start_server(address_text(fixed_port_address(8080, 0, 64)));
    const std::string served = serve(test_paths::built("update_fake_v2"));
    auto install = [&] {
        ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
        ASSERT_TRUE(CheckDownloadedEngine(ctx_));
        ASSERT_TRUE(ViviZuruvodUpdate::SwapInUpdate(ctx_));
        ASSERT_TRUE(read_all(engine_) == served);
    };
    install();
    // Interrupted (killed, or the run failed) twice: begun again each time.
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const FirstRun first = ViviZuruvodUpdate::BeginEngineRun(engine_);
        EXPECT_TRUE(first.trial);
        EXPECT_EQ(first.rolled_back, "");
        EXPECT_TRUE(read_all(engine_) == served);
    }
    // The third did not complete its start either: v1 goes back.
    Debug_Capture debug;
    FirstRun first = ViviZuruvodUpdate::BeginEngineRun(engine_);
    EXPECT_FALSE(first.trial);
    EXPECT_NE(first.rolled_back.find("did not complete its start in 3 first runs"), std::string::npos)
        << first.rolled_back;
    EXPECT_NE(first.rolled_back.find("deleting " + engine_ + ".firstrun allows it at once"), std::string::npos)
        << first.rolled_back;
    EXPECT_TRUE(read_all(engine_) == v1_);
    EXPECT_FALSE(exists(engine_ + ".backup"));
    EXPECT_FALSE(ViviZuruvodUpdate::BeginEngineRun(engine_).trial);
    EXPECT_TRUE(read_all(engine_) == v1_);

    // The master still serves it: refused before it is loaded, with the
    // moment it is tried again and how to allow it at once.
    ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
    EXPECT_FALSE(CheckDownloadedEngine(ctx_));
    EXPECT_TRUE(debug.contains("did not complete its start in 3 first runs (each failed or was interrupted), "
                               "not installed again before "))
        << debug.text();
    EXPECT_TRUE(debug.contains("(deleting " + engine_ + ".firstrun allows it at once)\n")) << debug.text();
    EXPECT_NE(ctx_->GetValue("status", "update").find("allows it at once"), std::string::npos);
    EXPECT_FALSE(exists(engine_ + ".downloaded"));
    // A day after the verdict it is tried again.
    const struct timespec day_ago[2] = {{::time(nullptr) - kRefusedUpdateHours * 3600 - 60, 0},
                                        {::time(nullptr) - kRefusedUpdateHours * 3600 - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (engine_ + ".firstrun").c_str(), day_ago, 0), 0);
    ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
    EXPECT_TRUE(CheckDownloadedEngine(ctx_)) << debug.text();
    EXPECT_TRUE(debug.contains("is tried again\n")) << debug.text();
    ViviZuruvodUpdate::ForgetUpdate();
    ::unlink((engine_ + ".downloaded").c_str());

    // Another release is installed, and its completed start confirms it,
    // also when it runs with a problem of what it archives to.
    const std::string other = dir_ + "/v2b";
    write_all(other, read_all(test_paths::built("update_fake_v2")) + std::string(16, '\0'));
    const std::string served2 = serve(other);
    ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
    ASSERT_TRUE(CheckDownloadedEngine(ctx_)) << debug.text();
    ASSERT_TRUE(ViviZuruvodUpdate::SwapInUpdate(ctx_));
    EXPECT_TRUE(ViviZuruvodUpdate::BeginEngineRun(engine_).trial);
    ctx_->SetStartListener([this] { ViviZuruvodUpdate::ConfirmEngineStart(engine_); });
    ctx_->DoSetValue("status", "service", "Data Archive Status: Error on the index: unreachable");
    ctx_->DoSetFlag(kEngineStartedFlag, true);
    ctx_->SetStartListener(nullptr);
    EXPECT_FALSE(exists(engine_ + ".firstrun"));
    first = ViviZuruvodUpdate::BeginEngineRun(engine_);
    EXPECT_FALSE(first.trial);
    EXPECT_EQ(first.rolled_back, "");
    EXPECT_TRUE(read_all(engine_) == served2);
    EXPECT_TRUE(read_all(engine_ + ".backup") == v1_);
}

// Only the engine's own signal tells that it started: no status text does,
// whether it reads Ready, a progress that stands in for it or a problem.
TEST_F(EngineUpdate, StartIsTheEnginesSignalNotItsStatus)
{
    int heard = 0;
    ctx_->SetStartListener([&heard] { ++heard; });
    for (const char* text : {"Data Archive Status: Ready", "Index rebuild waits: another archiver rebuilds /x/",
                             "Reindexing directory /x/", "Data Archive Status: Error on the index: unreachable",
                             "Data Archive Status: Initializing"})
        ctx_->DoSetValue("status", "service", text);
    ctx_->DoSetFlag(kEngineStartedFlag, false);
    ctx_->DoSetFlag("update", true);
    EXPECT_EQ(heard, 0);
    ctx_->DoSetFlag(kEngineStartedFlag, true);
    EXPECT_EQ(heard, 1);
    ctx_->SetStartListener(nullptr);
    ctx_->DoSetFlag(kEngineStartedFlag, true);
    EXPECT_EQ(heard, 1);
    ctx_->DoSetFlag("update", false);
}

// A rollback checks the backup against the digest recorded at the swap:
// a damaged one is not put back and the reason says so. The note is
// marked before the rename, so a kill between the two is finished by the
// next run's begin.
TEST_F(EngineUpdate, RollbackChecksTheBackupAndIsFinishedAfterAKill)
{
    start_server(address_text(fixed_port_address(8080, 0, 59)));
    const std::string served = serve(test_paths::built("update_fake_v2"));
    struct Row {
        const char* name;
        std::function<void()> between; // after the swap and the first run's begin
        std::function<std::string()> give_up;
        const char* reason;
        bool backup_back;
    };
    const std::string note = engine_ + ".firstrun";
    const std::vector<Row> rows = {
        {"backup cut short",
         [&] { ASSERT_EQ(::truncate((engine_ + ".backup").c_str(), 4096), 0); },
         [&] { return ViviZuruvodUpdate::GiveUpFirstRun(engine_, "crashed in its first run"); },
         "is damaged (it is not the engine it was made from), so it is not put back: the new engine stays",
         false},
        {"killed after the note, before the rename",
         [] {},
         [&] {
             // What the rollback leaves when a kill comes between its note
             // and its rename: the note marked failed, the files as before.
             EXPECT_NE(ViviZuruvodUpdate::GiveUpFirstRun(engine_, "crashed in its first run"), "");
             write_all(engine_ + ".backup", read_all(engine_));
             write_all(engine_, served);
             return ViviZuruvodUpdate::BeginEngineRun(engine_).rolled_back;
         },
         "crashed in its first run; the previous engine",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_all(engine_, v1_);
        ::unlink((engine_ + ".backup").c_str());
        ::unlink(note.c_str());
        ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
        ASSERT_TRUE(CheckDownloadedEngine(ctx_));
        ASSERT_TRUE(ViviZuruvodUpdate::SwapInUpdate(ctx_));
        ASSERT_TRUE(ViviZuruvodUpdate::BeginEngineRun(engine_).trial);
        row.between();
        const std::string why = row.give_up();
        EXPECT_NE(why.find(row.reason), std::string::npos) << why;
        EXPECT_TRUE(read_all(engine_) == (row.backup_back ? v1_ : served));
        // Nothing is left to roll back at the next begin.
        const FirstRun next = ViviZuruvodUpdate::BeginEngineRun(engine_);
        EXPECT_EQ(next.rolled_back, "");
        EXPECT_FALSE(next.trial);
        EXPECT_TRUE(read_all(engine_) == (row.backup_back ? v1_ : served));
    }
}

// What a killed download left is deleted when the runner starts.
TEST_F(EngineUpdate, LeftoverDownloadIsRemoved)
{
    write_all(engine_ + ".downloaded", "half a library");
    Debug_Capture debug;
    ViviZuruvodUpdate::RemoveLeftovers(engine_);
    EXPECT_FALSE(exists(engine_ + ".downloaded"));
    EXPECT_TRUE(debug.contains("left by an update that did not finish")) << debug.text();
    EXPECT_TRUE(read_all(engine_) == v1_);
}

TEST_F(EngineUpdate, DownloadChangedAfterTheCheckIsNotInstalled)
{
    start_server(address_text(fixed_port_address(8080, 0, 73)));
    serve(test_paths::built("update_fake_v2"));
    ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
    ASSERT_TRUE(CheckDownloadedEngine(ctx_));
    std::string s = read_all(engine_ + ".downloaded");
    s.back() ^= 0x40;
    write_all(engine_ + ".downloaded", s);
    Debug_Capture debug;
    EXPECT_FALSE(ViviZuruvodUpdate::SwapInUpdate(ctx_));
    EXPECT_TRUE(debug.contains("no checked update")) << debug.text();
    EXPECT_TRUE(read_all(engine_) == v1_);
    EXPECT_FALSE(exists(engine_ + ".downloaded"));
}

TEST_F(EngineUpdate, MissingKeyFileRefusesEveryDownload)
{
    start_server(address_text(fixed_port_address(8080, 0, 74)));
    serve(test_paths::built("update_fake_v2"));
    ::unlink((keys_ + "/engine-update.pub").c_str());
    ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
    Debug_Capture debug;
    EXPECT_FALSE(CheckDownloadedEngine(ctx_));
    EXPECT_TRUE(debug.contains("can't read the update key")) << debug.text();
    EXPECT_FALSE(exists(engine_ + ".downloaded"));
}

// The key decides which library runs as root: a key file that another
// account could have put there refuses every update, even one signed with
// the key it holds. The sound row shows the checks, not the key, refuse.
TEST_F(EngineUpdate, UpdateKeyThatOthersCouldChangeRefusesEveryUpdate)
{
    start_server(address_text(fixed_port_address(8080, 0, 65)));
    const std::string other = dir_ + "/other";
    ASSERT_EQ(run({test_paths::python(), test_paths::source("tests/peers/sign_update.py"), "keygen", other}), 0);
    ASSERT_EQ(run({test_paths::python(), test_paths::source("tests/peers/sign_update.py"), "sign",
                   other + "/update-test.key", test_paths::built("update_fake_v2"), www_ + "/libVelmora.so"}),
              0);
    const std::string key = keys_ + "/engine-update.pub";
    const std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
    write_all(elsewhere + "/engine-update.pub", read_all(other + "/engine-update.pub"));
    struct Row {
        const char* name;
        std::function<bool()> plant; // false: cannot be set up here
        const char* reason;          // null: installed
    };
    auto plant = [&](mode_t mode) {
        ::unlink(key.c_str());
        write_all(key, read_all(other + "/engine-update.pub"));
        return ::chmod(key.c_str(), mode) == 0;
    };
    const std::vector<Row> rows = {
        {"writable by everybody", [&] { return plant(0666); }, "is writable by other accounts (mode 0666)"},
        {"writable by the group", [&] { return plant(0664); }, "is writable by other accounts (mode 0664)"},
        {"owned by another account",
         [&] { return plant(0644) && ::chown(key.c_str(), 65534, 65534) == 0; },
         "belongs to another account (uid 65534)"},
        {"a link into a folder anyone may write",
         [&] {
             ::unlink(key.c_str());
             return ::symlink((elsewhere + "/engine-update.pub").c_str(), key.c_str()) == 0;
         },
         "is a symbolic link"},
        {"in a folder others may write", [&] { return plant(0644) && ::chmod(keys_.c_str(), 0777) == 0; },
         "is writable by other accounts (mode 0777)"},
        {"sound", [&] { return plant(0644) && ::chmod(keys_.c_str(), 0700) == 0; }, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.plant()) {
            // Only root can give a file to another account.
            if (::geteuid() == 0)
                ADD_FAILURE() << "cannot set up the key file: " << std::strerror(errno);
            else
                std::printf("[  SKIPPED ] row '%s': needs root\n", row.name);
            continue;
        }
        Debug_Capture debug;
        ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
        if (!row.reason) {
            EXPECT_TRUE(CheckDownloadedEngine(ctx_)) << debug.text();
            ViviZuruvodUpdate::ForgetUpdate();
            continue;
        }
        EXPECT_FALSE(CheckDownloadedEngine(ctx_));
        EXPECT_TRUE(debug.contains("can't read the update key: ")) << debug.text();
        EXPECT_TRUE(debug.contains(row.reason)) << debug.text();
        EXPECT_FALSE(debug.contains("has version")) << "the download was loaded";
        EXPECT_FALSE(exists(engine_ + ".downloaded"));
        EXPECT_FALSE(ViviZuruvodUpdate::SwapInUpdate(ctx_));
        EXPECT_TRUE(read_all(engine_) == v1_);
        EXPECT_FALSE(exists(engine_ + ".backup"));
    }
}

TEST_F(EngineUpdate, ServerThatNeverAnswersEndsTheDownload)
{
    const uint32_t master = fixed_port_address(8080, 0, 75);
    Http_Test_Server server(master, 8080);
    ASSERT_TRUE(server.bound());
    server.serve({}, Http_End::hang);
    ctx_->DoSetValue("params", "master.url", address_text(master));
    UpdateOptions o;
    o.receive_timeout_ms = 500;
    Debug_Capture debug;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ViviZuruvodUpdate::DownloadUpdateWith(ctx_, o));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_TRUE(debug.contains("[ViviZuruvodUpdate::DownloadUpdate] error: update not found\n"));
    EXPECT_TRUE(debug.contains("[ViviZuruvodUpdate::Update] Error: can't download file\n"));
    EXPECT_TRUE(read_all(engine_) == v1_);
}

// The monitoring thread's stop ends a download that waits on the master.
TEST_F(EngineUpdate, ThreadStopCancelsTheDownload)
{
    const uint32_t master = fixed_port_address(8080, 0, 76);
    Http_Test_Server server(master, 8080);
    ASSERT_TRUE(server.bound());
    server.serve({}, Http_End::hang);
    ctx_->DoSetValue("params", "master.url", address_text(master));

    class Updater : public VIZ_Thread {
    public:
        explicit Updater(ServiceContext* c) : VIZ_Thread("update test"), c_(c) {}
        void execute() override
        {
            result = ViviZuruvodUpdate::DownloadUpdate(c_);
            finished = true;
        }
        ServiceContext* c_;
        std::atomic<bool> result{true};
        std::atomic<bool> finished{false};
    };
    Updater t(ctx_);
    t.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(t.finished) << "the download should wait for the master";
    const auto t0 = std::chrono::steady_clock::now();
    t.stop_and_wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_FALSE(t.result);
}

// The monitoring thread's stop ends a check whose download never returns
// from its constructor: the service is not held by the download's code.
TEST_F(EngineUpdate, ThreadStopCancelsAHangingCheck)
{
    start_server(address_text(fixed_port_address(8080, 0, 61)));
    serve(test_paths::built("update_fake_ctorhang"));
    ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));

    class Checker : public VIZ_Thread {
    public:
        explicit Checker(ServiceContext* c) : VIZ_Thread("check test"), c_(c) {}
        void execute() override
        {
            result = CheckDownloadedEngine(c_); // the default limit: a minute
            finished = true;
        }
        ServiceContext* c_;
        std::atomic<bool> result{true};
        std::atomic<bool> finished{false};
    };
    Debug_Capture debug;
    Checker t(ctx_);
    t.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(t.finished) << "the check should wait for the hanging library";
    const auto t0 = std::chrono::steady_clock::now();
    t.stop_and_wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_FALSE(t.result);
    EXPECT_TRUE(debug.contains("was cancelled by the service's stop (in loading), deleted\n")) << debug.text();
    EXPECT_FALSE(exists(engine_ + ".downloaded"));
    EXPECT_TRUE(read_all(engine_) == v1_);
}

// A download file that cannot be made fails before the master is asked,
// with the reason in the status and on the debugger output; a program
// folder the service's account may not write means no update can ever be
// installed by the service, and the status says what to do instead.
TEST_F(EngineUpdate, DownloadTargetThatCannotBeCreatedSaysWhy)
{
    const std::string locked = dir_ + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
    struct Row {
        const char* name;
        std::string engine;
        std::vector<std::string> said;
    };
    const std::vector<Row> rows = {
        {"folder missing", dir_ + "/no/such/folder/libVelmora.so", {"can't make " + dir_ + "/no/such/folder/libVelmora.so.downloaded: No such file or directory"}},
        {"folder the account may not write", locked + "/libVelmora.so", {"can't make " + locked + "/libVelmora.so.downloaded: Permission denied", "the engine cannot be updated by the service: its account (", ") may not write the program folder " + locked + "; install the update by hand as root"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.said.size() > 1 && ::access(locked.c_str(), W_OK) == 0) {
            std::printf("row \"%s\" skipped: this account may write any folder\n", row.name);
            continue;
        }
        ctx_->DoSetValue("engine", "filename", row.engine);
        ctx_->DoSetValue("status", "update", "");
        Debug_Capture debug;
        EXPECT_FALSE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
        const std::string status = ctx_->GetValue("status", "update");
        EXPECT_EQ(status.rfind("the update was not downloaded from http://", 0), 0u) << status;
        for (const std::string& part : row.said) {
            EXPECT_NE(status.find(part), std::string::npos) << status;
            EXPECT_NE(debug.text().find(part), std::string::npos) << debug.text();
        }
    }
    ::chmod(locked.c_str(), 0755);
}

// Replies whose framing lies about the body, or that the client cannot
// read, are refused with their own reason, whatever the signature would
// say: nothing stays and the engine runs on.
TEST_F(EngineUpdate, RepliesThatMisframeTheBodyAreRefused)
{
    const uint32_t master = fixed_port_address(8080, 0, 63);
    ctx_->DoSetValue("params", "master.url", address_text(master));
    const std::string signed_file = serve(test_paths::built("update_fake_v2"));
    char chunk_size[32];
    std::snprintf(chunk_size, sizeof chunk_size, "%zx\r\n", signed_file.size());
    struct Row {
        const char* name;
        std::string reply;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"shorter than its Content-Length",
         "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(signed_file.size() + 1000) + "\r\n\r\n" + signed_file,
         "the connection ended before the body's Content-Length\n"},
        {"longer than its Content-Length",
         "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + signed_file,
         "the body is longer than its Content-Length\n"},
        {"two Content-Lengths",
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n" + signed_file,
         "Content-Length is malformed, negative, too large or repeated\n"},
        {"chunked",
         "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunk_size) + signed_file + "\r\n0\r\n\r\n",
         "the reply has a Transfer-Encoding, which an HTTP/1.0 client does not read\n"},
        {"redirect", "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1/x\r\n\r\n",
         "the master answered \"HTTP/1.0 302 Found\"\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Http_Test_Server server(master, 8080);
        ASSERT_TRUE(server.bound());
        server.serve({{row.reply}}, Http_End::close);
        Debug_Capture debug;
        EXPECT_FALSE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
        EXPECT_TRUE(debug.contains(row.line)) << debug.text();
        // The reason is in the status too.
        const std::string line = row.line;
        EXPECT_NE(ctx_->GetValue("status", "update").find(line.substr(0, line.size() - 1)), std::string::npos)
            << ctx_->GetValue("status", "update");
        EXPECT_EQ(ctx_->GetValue("status", "update").rfind("the update was not downloaded from http://", 0), 0u);
        EXPECT_FALSE(exists(engine_ + ".downloaded"));
        EXPECT_FALSE(ViviZuruvodUpdate::SwapInUpdate(ctx_));
        EXPECT_TRUE(read_all(engine_) == v1_);
    }
}

// A download longer than the largest engine is refused while it arrives:
// no more than the maximum reaches the disk, and nothing stays.
TEST_F(EngineUpdate, OversizedDownloadIsRefusedWhileItArrives)
{
    start_server(address_text(fixed_port_address(8080, 0, 68)));
    const std::string big = dir_ + "/big";
    write_all(big, std::string(4 << 20, 'b'));
    serve(big, false);
    UpdateOptions o;
    o.max_engine_bytes = 1 << 20;
    Debug_Capture debug;
    EXPECT_FALSE(ViviZuruvodUpdate::DownloadUpdateWith(ctx_, o));
    EXPECT_TRUE(debug.contains("the download is larger than 1048576 bytes\n")) << debug.text();
    EXPECT_TRUE(debug.contains("[ViviZuruvodUpdate::Update] Error: can't download file\n"));
    EXPECT_FALSE(exists(engine_ + ".downloaded"));
    EXPECT_FALSE(CheckDownloadedEngine(ctx_));
    EXPECT_FALSE(ViviZuruvodUpdate::SwapInUpdate(ctx_));
    EXPECT_TRUE(read_all(engine_) == v1_);
}

// A download that cannot be written (here: over the process's file size
// limit, as a full disk would) is told apart from one that is too big.
TEST_F(EngineUpdate, DownloadThatCannotBeWrittenSaysSo)
{
    start_server(address_text(fixed_port_address(8080, 0, 62)));
    serve(test_paths::built("update_fake_v2"));
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const struct rlimit small = {4096, old.rlim_max};
    void (*old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Debug_Capture debug;
    const bool downloaded = ViviZuruvodUpdate::DownloadUpdate(ctx_);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(downloaded);
    EXPECT_TRUE(debug.contains("libVelmora.so.downloaded: File too large\n")) << debug.text();
    EXPECT_FALSE(debug.contains("larger than")) << debug.text();
    EXPECT_FALSE(exists(engine_ + ".downloaded"));
    EXPECT_TRUE(read_all(engine_) == v1_);
}

// A master that drips its reply a byte at a time, each within the receive
// time-out, is cut off by the time limit of the whole download.
TEST_F(EngineUpdate, SlowDripIsCutOffByTheTimeLimit)
{
    Http_Test_Server server(ip4(127, 0, 0, 69));
    ASSERT_TRUE(server.bound());
    std::vector<Http_Step> steps{{"HTTP/1.0 200 OK\r\n\r\n", 0}};
    for (int i = 0; i < 300; ++i)
        steps.push_back({"x", 100});
    server.serve(steps, Http_End::close);
    ctx_->DoSetValue("params", "master.url", "127.0.0.69");
    UpdateOptions o;
    o.port = server.port();
    o.receive_timeout_ms = 5000;
    o.time_limit_ms = 700;
    Debug_Capture debug;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ViviZuruvodUpdate::DownloadUpdateWith(ctx_, o));
    // Far below the 30 s the script would take.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_TRUE(debug.contains("[ViviZuruvodUpdate::Update] Error: can't download file\n")) << debug.text();
    EXPECT_FALSE(exists(engine_ + ".downloaded"));
    EXPECT_TRUE(read_all(engine_) == v1_);
}

// Another file put under the download's name, before or after the check,
// is never read, loaded or installed: the check works on the descriptor the
// download was written through, and the swap wants the name to lead to it.
TEST_F(EngineUpdate, FileSwappedUnderTheDownloadIsNeverLoaded)
{
    start_server(address_text(fixed_port_address(8080, 0, 67)));
    serve(test_paths::built("update_fake_v2"));
    const std::string download = engine_ + ".downloaded";
    const std::string planted = dir_ + "/planted";
    for (const bool before_check : {true, false}) {
        SCOPED_TRACE(before_check ? "before the check" : "after the check");
        ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
        // An unsigned library of a version below ours: had the check read or
        // loaded it, it would have refused it.
        write_all(planted, read_all(test_paths::built("update_fake_old")));
        Debug_Capture debug;
        if (before_check) {
            ASSERT_EQ(::rename(planted.c_str(), download.c_str()), 0);
        }
        EXPECT_TRUE(CheckDownloadedEngine(ctx_)) << debug.text();
        EXPECT_TRUE(debug.contains("has version 11.0.3\n")) << debug.text();
        EXPECT_FALSE(debug.contains("11.0.1")) << debug.text();
        if (!before_check) {
            ASSERT_EQ(::rename(planted.c_str(), download.c_str()), 0);
        }
        EXPECT_FALSE(ViviZuruvodUpdate::SwapInUpdate(ctx_));
        EXPECT_TRUE(debug.contains("no checked update")) << debug.text();
        EXPECT_TRUE(read_all(engine_) == v1_);
        EXPECT_FALSE(exists(download));
        EXPECT_FALSE(exists(engine_ + ".backup"));
    }
}

// A link planted under the download's name is not written through.
TEST_F(EngineUpdate, DownloadNeverWritesThroughAPlantedLink)
{
    start_server(address_text(fixed_port_address(8080, 0, 66)));
    serve(test_paths::built("update_fake_v2"));
    const std::string victim = dir_ + "/victim";
    write_all(victim, "keep");
    ASSERT_EQ(::symlink(victim.c_str(), (engine_ + ".downloaded").c_str()), 0);
    ASSERT_TRUE(ViviZuruvodUpdate::DownloadUpdate(ctx_));
    EXPECT_EQ(read_all(victim), "keep");
    struct stat st;
    ASSERT_EQ(::lstat((engine_ + ".downloaded").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

} // namespace
