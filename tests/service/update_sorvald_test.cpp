// The engine update through the whole program: Sorvald in console mode runs
// fake engine v1, which asks for an update; the monitoring thread fetches a
// signed v2 from python's http.server, checks it and stops the run; the
// main routine swaps it in and the next run is v2. A tampered download
// leaves v1 running.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "service/engine_update.h"
#include "support/loopback.h"
#include "support/test_paths.h"
#include "sorvald_test_util.h"

namespace {

using namespace sorvald_test;

const auto* const g_update_env = service_runtime_env();

const char kCantInstall[] =
    "Data Archive Status: Can't install update from QV, please install the version from QV manually.";

int RunTool(const std::vector<std::string>& argv)
{
    Temp_Dir d;
    std::string out;
    return RunToEnd(argv, {}, d, &out);
}

class SorvaldUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir((dir_ / "bin").c_str(), 0755);
        ::mkdir((dir_ / "www").c_str(), 0755);
        program_ = dir_ / "bin/Sorvald";
        CopyFile(test_paths::built("Sorvald"), program_);
        CopyFile(FakeEngine("v1"), dir_ / "bin/libVelmora.so");
        v1_ = Slurp(dir_ / "bin/libVelmora.so");
        ASSERT_EQ(RunTool({test_paths::python(), test_paths::source("tests/peers/sign_update.py"), "keygen", dir_ / "keys"}), 0);
        ::setenv("SORVALD_KEY_DIR", (dir_ / "keys").c_str(), 1);
        port_ = FreePort(status_address_);
        env_ = {{"VIZ_DEBUG_OUTPUT", dir_ / "debug.log"},
                {"SORVALD_KEY_DIR", dir_ / "keys"},
                {"SORVALD_SERVICE_ADDRESS", address_text(status_address_)},
                {"SORVALD_MONITOR_PERIOD_MS", "300"},
                {"SORVALD_RETRY_MS", "300"},
                {"FAKE_ENGINE_JOURNAL", dir_ / "journal"},
                {"FAKE_ENGINE_REQUEST_UPDATE", "1"}};
    }
    void TearDown() override
    {
        sorvald_.reset();
        http_.reset();
        ::unsetenv("SORVALD_KEY_DIR");
    }

    // Serves the library, signed, from python's http.server on the
    // master's address (its own per test: the port is the fixed 8080).
    void Serve(const std::string& master, const std::string& library, bool tamper)
    {
        const std::string served = dir_ / "www/libVelmora.so";
        ASSERT_EQ(RunTool({test_paths::python(), test_paths::source("tests/peers/sign_update.py"), "sign", dir_ / "keys/update-test.key", library, served}),
                  0);
        if (tamper) {
            std::string s = Slurp(served);
            s[100] ^= 0x10;
            std::ofstream(served, std::ios::binary | std::ios::trunc) << s;
        }
        served_ = Slurp(served);
        StartHttp(master);
    }
    // python's http.server on the master's address, serving www/.
    void StartHttp(const std::string& master)
    {
        master_ = master;
        ViviZuruvodSettings s;
        s.service_port = std::to_string(port_);
        s.master_qv_url = master_;
        ASSERT_TRUE(s.Save(dir_ / "bin/config.bini", kSettingsContainerName));
        http_ = std::make_unique<Child>(std::vector<std::string>{test_paths::python(), "-m", "http.server", "8080", "--bind",
                                                                 master_, "--directory", dir_ / "www"},
                                        std::map<std::string, std::string>{}, dir_ / "http.out",
                                        dir_ / "http.err");
        // An interpreter's start takes many seconds on a loaded machine.
        ASSERT_TRUE(WaitFor([&] { return CanConnect() || http_->Wait(0) != -1; }, 120000))
            << "http.server did not start";
        ASSERT_EQ(http_->Wait(0), -1) << "another server holds " << master_ << ":8080";
    }
    bool CanConnect()
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(8080);
        ::inet_pton(AF_INET, master_.c_str(), &sa.sin_addr);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return up;
    }
    void Start()
    {
        sorvald_ = std::make_unique<Child>(std::vector<std::string>{program_, "-debug"}, env_,
                                           dir_ / "console.out", dir_ / "console.err");
    }
    std::string Debug() { return Slurp(dir_ / "debug.log"); }
    std::vector<std::string> Journal() { return Lines(Slurp(dir_ / "journal")); }
    bool JournalHas(const std::string& line)
    {
        for (const std::string& l : Journal())
            if (l == line)
                return true;
        return false;
    }

    // 127.B.0.78, B from the process id: the free port found there is let
    // go until the service binds it.
    const uint32_t status_address_ = fixed_port_address(0, 0, 78);

    Temp_Dir dir_;
    std::string program_, v1_, served_, master_;
    uint16_t port_ = 0;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Child> http_;
    std::unique_ptr<Child> sorvald_;
};

TEST_F(SorvaldUpdate, MonitoringThreadFetchesChecksAndTheNextRunIsV2)
{
    Serve(address_text(fixed_port_address(8080, 0, 77)), FakeEngine("v2"), false);
    Start();
    ASSERT_TRUE(WaitFor([&] { return JournalHas("v2 run"); }, 120000)) << Debug();
    EXPECT_TRUE(JournalHas("v1 run"));
    const std::string debug = Debug();
    EXPECT_NE(debug.find("[ViviZuruvodUpdate::DownloadUpdate] update found\n"), std::string::npos);
    EXPECT_NE(debug.find("[MonitoringThread::execute] stopped engine.\n"), std::string::npos) << debug;
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == served_);
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so.backup") == v1_);
    // v2 asks again and gets the same bytes: refused, not installed again,
    // and v2 keeps running.
    ASSERT_TRUE(WaitFor([&] { return Debug().find("not installed again") != std::string::npos; }, 120000))
        << Debug();
    EXPECT_TRUE(WaitFor([&] { return CurrentStatus(status_address_, port_) == kCantInstall; }, 10000));
    size_t v2_runs = 0;
    for (const std::string& l : Journal())
        v2_runs += l == "v2 run";
    EXPECT_EQ(v2_runs, 1u);
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

TEST_F(SorvaldUpdate, TamperedDownloadLeavesV1Running)
{
    Serve(address_text(fixed_port_address(8080, 0, 79)), FakeEngine("v2"), true);
    Start();
    ASSERT_TRUE(WaitFor([&] { return CurrentStatus(status_address_, port_) == kCantInstall; }, 120000))
        << Debug();
    const std::string debug = Debug();
    EXPECT_NE(debug.find("bad signature, deleted"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("[MonitoringThread::execute] stopped engine."), std::string::npos);
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == v1_);
    struct stat st;
    EXPECT_NE(::stat((dir_ / "bin/libVelmora.so.backup").c_str(), &st), 0);
    EXPECT_NE(::stat((dir_ / "bin/libVelmora.so.downloaded").c_str(), &st), 0);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"v1 init verbose=0 crypto=0 force=0", "v1 run"}));
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

// A download twice the largest engine: refused while it arrives, nothing of
// it stays, v1 runs on, and Sorvald never holds the download in memory.
TEST_F(SorvaldUpdate, OversizedDownloadIsRefusedWithBoundedMemory)
{
    const uint64_t size = 2 * kMaxEngineBytes;
    const int fd = ::open((dir_ / "www/libVelmora.so").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0); // sparse: nothing on disk
    ::close(fd);
    StartHttp(address_text(fixed_port_address(8080, 0, 80)));
    // Under AddressSanitizer freed buffers stay resident in its quarantine,
    // as many as the download took turns: kept small, so that the peak
    // measures what Sorvald holds, however the download was read.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=1";
    Start();
    ASSERT_TRUE(WaitFor([&] { return CurrentStatus(status_address_, port_) == kCantInstall; }, 120000))
        << Debug();
    EXPECT_NE(Debug().find("the download is larger than 67108864 bytes\n"), std::string::npos) << Debug();
    // Peak resident memory of the whole run, well below what was served.
    const std::string status = Slurp("/proc/" + std::to_string(sorvald_->pid()) + "/status");
    const size_t at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    const uint64_t peak_kib = std::stoull(status.substr(at + 6));
    EXPECT_LT(peak_kib * 1024, kMaxEngineBytes) << status;
    EXPECT_TRUE(Slurp(dir_ / "bin/libVelmora.so") == v1_);
    struct stat st;
    EXPECT_NE(::stat((dir_ / "bin/libVelmora.so.downloaded").c_str(), &st), 0);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"v1 init verbose=0 crypto=0 force=0", "v1 run"}));
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
}

} // namespace
