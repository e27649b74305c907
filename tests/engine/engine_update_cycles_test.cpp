// Ten engine runs in one Sorvald process, each ended the way a running
// service ends one: the master QV system refuses the engine's version, the
// engine asks for an update, Sorvald's monitoring thread fetches a signed
// library from the master, checks it, stops the run and swaps the library
// in for the next run. Ten runs later the process holds as many threads and
// descriptors as a Sorvald that ran its engine once.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "peers/qv_system/qv_archive_app.h"
#include "peers/qv_system/qv_system.h"
#include "service/sorvald_test_util.h"
#include "support/archiver_folder.h"
#include "support/lock_held_elsewhere.h"
#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/test_paths.h"

namespace {

using namespace sorvald_test;

const auto* const g_env = service_runtime_env();

const char kCantInstall[] =
    "Data Archive Status: Can't install update from QV, please install the version from QV manually.";

int Entries(const std::string& folder)
{
    int n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Whether two files hold the same bytes, compared a block at a time.
bool SameBytes(const std::string& a, const std::string& b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), std::streamsize(p.size()));
        y.read(q.data(), std::streamsize(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), size_t(x.gcount())) != 0)
            return false;
    }
    return x.eof() && y.eof();
}

class EngineUpdateCycles : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(test_paths::python(), X_OK) != 0 || std::system("command -v openssl >/dev/null 2>&1") != 0)
            GTEST_SKIP() << test_paths::python() << " and openssl are needed to sign the updates";
        master_ = fixed_port_address(8080, 29, 20);
        service_address_ = fixed_port_address(0, 29, 21);
        port_ = FreePort(service_address_);
        ASSERT_EQ(Run({test_paths::python(), test_paths::source("tests/peers/sign_update.py"), "keygen", dir_ / "keys"}), 0);
        // Every library served differs from the one before it, so that
        // each is a new engine to the host (which refuses the engine it
        // runs). Two signed libraries served in turn do that for all ten:
        // each download is a file of its own that the host checks, loads
        // and runs, and signing the library is the costly part of the
        // set-up. One start of the signing tool signs both. They are the
        // engine without its debug information, the same code in fewer
        // bytes, which every cycle downloads, checks and loads twice; both
        // Sorvalds start with it too. Files are copied by the kernel and
        // compared in blocks: an engine built with the sanitizers has tens
        // of megabytes, which copies in the test's own memory would cost.
        ::mkdir((dir_ / "www").c_str(), 0755);
        stripped_ = dir_ / "www/stripped.so";
        ASSERT_EQ(Run({"objcopy", "--strip-debug", test_paths::built("Velmora"), stripped_}), 0);
        std::vector<std::string> sign{test_paths::python(), test_paths::source("tests/peers/sign_update.py"), "sign",
                                      dir_ / "keys/update-test.key"};
        std::vector<std::string> signed_files;
        for (int i = 1; i <= 2; ++i) {
            const std::string plain = dir_ / ("www/plain" + std::to_string(i));
            std::error_code ec;
            ASSERT_TRUE(std::filesystem::copy_file(stripped_, plain, ec)) << plain << ": " << ec.message();
            std::ofstream(plain, std::ios::binary | std::ios::app) << std::string(size_t(i), '\0');
            signed_files.push_back(dir_ / ("www/libVelmora" + std::to_string(i) + ".so"));
            sign.insert(sign.end(), {plain, signed_files.back()});
        }
        ASSERT_EQ(Run(sign), 0);
        for (size_t i = 0; i < 10; ++i)
            updates_.push_back(signed_files[i % 2]);
        // The master QV system refuses this engine's version at every login.
        qv_ = std::make_unique<Qv_System_Sim>(master_);
        app_ = std::make_unique<Qv_Archive_App>(*qv_);
        app_->set_login_results({2});
        qv_->start();
        app_->serve();
    }
    // The lines of the update road and the status texts in the debugger
    // output.
    std::string UpdateLines()
    {
        std::string out;
        for (const std::string& l : Lines(Slurp(debug_)))
            if (l.find("Update") != std::string::npos || l.find("Monitoring") != std::string::npos ||
                l.find("RunEngine") != std::string::npos || l.find("CheckDownloaded") != std::string::npos ||
                l.find("Data Archive Status") != std::string::npos)
                out += l + "\n";
        return out;
    }

    int Run(const std::vector<std::string>& args)
    {
        Piped_Process p(args);
        return p.wait(120000);
    }

    // Sorvald from a fresh program folder until its engine has asked for an
    // update that the master no longer has; the master serves `updates`
    // first. Its threads and descriptors then, once they hold still.
    // With `expected`, waits for those counts instead of any still ones.
    std::pair<int, int> RunUntilNoUpdate(const std::string& name, const std::vector<std::string>& updates,
                                         std::pair<int, int> expected = {-1, -1})
    {
        // Every folder with the keys the updates are signed with.
        ArchiverFolder archiver(dir_ / name, dir_ / "keys");
        EXPECT_EQ(archiver.Make(test_paths::built("Sorvald"), stripped_, service_address_, port_), "");
        ViviZuruvodSettings s =
            archiver.Settings({.qv_url = address_text(master_), .storage_root = dir_ / name});
        s.master_qv_url = address_text(master_);
        EXPECT_TRUE(archiver.Save(s));

        std::vector<std::string> server{test_paths::python(), test_paths::source("tests/peers/update_sequence_server.py"),
                                        address_text(master_), "8080"};
        server.insert(server.end(), updates.begin(), updates.end());
        Piped_Process http(server);
        EXPECT_NE(http.read_until("ready\n", 20000).find("ready"), std::string::npos) << "no web server";

        debug_ = archiver / "debug.log";
        archiver.Start("",
                       // Far shorter than a run's teardown: the monitoring
                       // thread looks at the flag again while the stopped
                       // run ends, and must leave its update alone.
                       {{"SORVALD_MONITOR_PERIOD_MS", "200"},
                        // A new engine holds its first-run note open until
                        // it has settled: soon, so the counts hold still.
                        {"SORVALD_SETTLE_MS", "200"}});
        const std::string proc = "/proc/" + std::to_string(archiver.Sorvald().pid());
        // Each look is a status query that Sorvald serves beside the update
        // road: a few a second leave the machine to the road.
        EXPECT_TRUE(WaitFor(
            [&] {
                const bool refused = CurrentStatus(service_address_, port_) == kCantInstall;
                if (!refused)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return refused;
            },
            budget_.left_ms()))
            << CurrentStatus(service_address_, port_) << "\n"
            << UpdateLines();
        runs_ = 0;
        for (const std::string& l : Lines(Slurp(debug_)))
            runs_ += l == "[ViviZuruvodMainRunEngine] engine freed";
        // Still: the same counts twice, half a second apart (or the expected
        // ones, which a connection thread ending late may delay).
        std::pair<int, int> last{-1, -1};
        WaitFor([&] {
            const std::pair<int, int> now{Entries(proc + "/task"), Entries(proc + "/fd")};
            const bool still = expected.first >= 0 ? now == expected : now == last;
            last = now;
            if (!still)
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return still;
        },
                std::min(20000, budget_.left_ms()));
        archiver.Sorvald().Kill();
        return last;
    }

    // All the waits of the test: the ten runs need a few seconds alone and
    // minutes on a loaded machine, where every cycle loads a sanitizer
    // engine of tens of megabytes twice (once to try it, once to run it).
    const Wait_Budget budget_{kCtestTimeout - std::chrono::seconds(60)};
    Temp_Dir dir_;
    std::string stripped_;
    uint32_t master_ = 0, service_address_ = 0;
    uint16_t port_ = 0;
    std::vector<std::string> updates_;
    std::unique_ptr<Qv_System_Sim> qv_;
    std::unique_ptr<Qv_Archive_App> app_;
    std::string debug_;
    int runs_ = 0;
};

TEST_F(EngineUpdateCycles, TenRunsLeaveThreadsAndDescriptorsAsOneRun)
{
    const std::pair<int, int> once = RunUntilNoUpdate("once", {});
    EXPECT_EQ(runs_, 0);
    const std::pair<int, int> ten = RunUntilNoUpdate("ten", updates_, once);
    // Ten runs ended and unloaded; the eleventh runs the tenth update.
    EXPECT_EQ(runs_, 10) << UpdateLines();
    EXPECT_TRUE(SameBytes(dir_ / "ten/bin/libVelmora.so", updates_.back()));
    EXPECT_EQ(ten.first, once.first) << "threads";
    EXPECT_EQ(ten.second, once.second) << "descriptors";
    EXPECT_GE(app_->logins(), 12u);
}

// The project's engine as the update while another archiver rebuilds the
// shared index: its status reads the rebuild's wait in place of Ready, but
// it signals its start, so it is kept past the start time-out.
TEST_F(EngineUpdateCycles, UpdateIsKeptWhileAnotherArchiverRebuildsTheIndex)
{
    ArchiverFolder archiver(dir_ / "waits", dir_ / "keys");
    ASSERT_EQ(archiver.Make(test_paths::built("Sorvald"), stripped_, service_address_, port_), "");
    // A rebuild asked for, which waits for the other archiver's.
    ViviZuruvodSettings s =
        archiver.Settings({.qv_url = address_text(master_), .storage_root = dir_ / "waits", .rebuild = true});
    s.master_qv_url = address_text(master_);
    ASSERT_TRUE(archiver.Save(s));
    const std::string root = dir_ / "waits/storage/";
    std::filesystem::create_directories(root);
    // Another archiver's rebuild of the root: its lock, an exclusive lock
    // of the open file as archivers take it.
    const std::string file = root + ".rebuild";
    const LockHeldElsewhere other([&file] {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    });
    ASSERT_TRUE(other.held());

    Piped_Process http({test_paths::python(), test_paths::source("tests/peers/update_sequence_server.py"),
                        address_text(master_), "8080", updates_.front()});
    ASSERT_NE(http.read_until("ready\n", 20000).find("ready"), std::string::npos) << "no web server";
    debug_ = archiver / "debug.log";
    archiver.Start("", {{"SORVALD_MONITOR_PERIOD_MS", "200"}, {"SORVALD_START_TIMEOUT_MS", "3000"}, {"SORVALD_SETTLE_MS", "1000"}});
    const std::string engine = archiver / "bin/libVelmora.so";
    ASSERT_TRUE(WaitFor([&] { return SameBytes(engine, updates_.front()); }, budget_.left_ms())) << UpdateLines();
    ASSERT_TRUE(WaitFor([&] { return ::access((engine + ".firstrun").c_str(), F_OK) != 0; }, budget_.left_ms()))
        << UpdateLines();
    // Past the start time-out, as the monitoring thread (every 200 ms) sees it.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    const std::string lines = UpdateLines();
    EXPECT_EQ(lines.find("did not complete its start"), std::string::npos) << lines;
    // The new engine met the other archiver's rebuild. Its status reads the
    // wait until the encoding thread's first pass ends, which may come
    // before or after the run publishes Ready: where it read the wait, the
    // start came while it did.
    const std::string debug = Slurp(debug_);
    const size_t swapped = debug.find("[InstallUpdate] " + engine + " installed");
    ASSERT_NE(swapped, std::string::npos) << lines;
    EXPECT_NE(debug.find(".rebuild is held: a rebuild of that root runs elsewhere", swapped), std::string::npos)
        << debug.substr(swapped);
    const size_t waits = debug.find("status.service : 'Index rebuild waits: another archiver rebuilds", swapped);
    const size_t started = debug.find("completed its start", swapped);
    const size_t ready = debug.find("status.service : 'Data Archive Status: Ready", swapped);
    if (waits != std::string::npos && waits < ready) {
        EXPECT_LT(waits, started) << debug.substr(swapped);
        EXPECT_TRUE(ready == std::string::npos || started < ready) << debug.substr(swapped);
    }
    EXPECT_TRUE(SameBytes(engine, updates_.front()));
    archiver.Sorvald().Kill();
}

} // namespace
