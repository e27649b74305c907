// The status port of the real Sorvald program under hostile load: a flood
// of idle connections under a low descriptor limit, and many half-sent
// large records. The port must answer again as soon as the flood ends, and
// the memory held for the peers must stay small.
#include <fcntl.h>

#include <cstdlib>
#include <fstream>

#include "sorvald_test_util.h"
#include "support/test_paths.h"
#include "support/wait_until.h"

namespace {

using namespace sorvald_test;

const auto* const g_port_env = service_runtime_env();

// A field of /proc/PID/status in kB; -1 when the process is gone.
long ProcStatusKb(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

class SorvaldPortTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("SORVALD_KEY_DIR", (dir_ / "keys").c_str(), 1); }
    void TearDown() override { ::unsetenv("SORVALD_KEY_DIR"); }

    // Sorvald -debug with the v1 engine, its status port on address, under
    // the descriptor limit when one is given; returns once it is ready.
    void StartReady(uint32_t address, int nofile = 0)
    {
        ::mkdir((dir_ / "bin").c_str(), 0755);
        const std::string program = dir_ / "bin/Sorvald";
        CopyFile(test_paths::built("Sorvald"), program);
        CopyFile(FakeEngine("v1"), dir_ / "bin/libVelmora.so");
        address_ = address;
        port_ = FreePort(address);
        WriteSettings(dir_ / "bin/config.bini", std::to_string(port_));
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
                      (address >> 8) & 255, address & 255);
        // Under AddressSanitizer freed buffers stay resident in its
        // quarantine: kept small, so that memory measures what Sorvald holds.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::map<std::string, std::string> env = {
            {"VIZ_SCM_ROOT", dir_ / "root"}, {"VIZ_DEBUG_OUTPUT", dir_ / "debug.log"}, {"SORVALD_KEY_DIR", dir_ / "keys"}, {"FAKE_ENGINE_JOURNAL", dir_ / "journal"}, {"SORVALD_SERVICE_ADDRESS", text}, {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1"}};
        std::vector<std::string> argv = {program, "-debug"};
        if (nofile) {
            const std::string limit = std::to_string(nofile);
            argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
        }
        sorvald_ = std::make_unique<Child>(argv, env, dir_ / "console.out", dir_ / "console.err");
        ASSERT_TRUE(WaitFor([&] { return Ready(); })) << Debug();
    }
    bool Ready() { return CurrentStatus(address_, port_) == "Data Archive Status: Ready (fake v1)"; }
    std::string Debug() { return Slurp(dir_ / "debug.log"); }

    Temp_Dir dir_;
    uint32_t address_ = 0;
    uint16_t port_ = 0;
    std::unique_ptr<Child> sorvald_;
};

// 120 idle clients under 256 descriptors: the server closes what is beyond
// its connection cap without going deaf, and a fresh client is served once
// the flood has ended. (Failed accepts, which a lower limit brings,
// are retried; the server's own tests cover them.)
TEST_F(SorvaldPortTest, IdleFloodUnderALowDescriptorLimit)
{
    ASSERT_NO_FATAL_FAILURE(StartReady((127u << 24) | (78u << 8) | 1u, 256)); // 127.0.78.1
    std::vector<std::unique_ptr<Raw_Client>> flood;
    for (int i = 0; i < 120; ++i)
        flood.push_back(std::make_unique<Raw_Client>(address_, port_));
    EXPECT_TRUE(WaitFor([&] {
        const std::string d = Debug();
        return d.find("limit reached, closing") != std::string::npos ||
            d.find("listen thread, VIZ_Exception") != std::string::npos;
    })) << Debug();
    flood.clear();
    // The server notices the flood's ends in its own time: a fresh client
    // is asked again until it is served, within a generous deadline.
    std::string status;
    EXPECT_TRUE(WaitFor([&] {
        status = CurrentStatus(address_, port_);
        return status == "Data Archive Status: Ready (fake v1)";
    })) << status
        << "\n"
        << Debug();
    EXPECT_EQ(sorvald_->Wait(0), -1) << "Sorvald ended";
}

// Records that announce 60 MiB, each sent in part: one fragment that claims
// it all, or small fragments with a 60 MiB text inside. Sorvald's memory
// grows by less than 64 MiB, where holding the records would take gigabytes.
TEST_F(SorvaldPortTest, HalfSentLargeRecordsKeepMemoryBounded)
{
    ASSERT_NO_FATAL_FAILURE(StartReady((127u << 24) | (78u << 8) | 2u)); // 127.0.78.2
    const long before = ProcStatusKb(sorvald_->pid(), "VmRSS");
    ASSERT_GT(before, 0);
    constexpr uint32_t kText = 60u << 20;
    std::vector<std::unique_ptr<Raw_Client>> peers;
    const std::vector<unsigned char> chunk(4000, 'x');
    for (int i = 0; i < 96; ++i) {
        peers.push_back(std::make_unique<Raw_Client>(address_, port_));
        const int fd = peers.back()->fd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::vector<unsigned char> b;
        // A Control.get call whose section text declares 60 MiB.
        const uint32_t head[] = {uint32_t(i), 2, 0x99020001, 0x1DFEC9AE, kText};
        const bool one_fragment = i % 2 == 0;
        Raw_Client::put(b, one_fragment ? 0x80000000u | (kText + 24) : uint32_t(sizeof head + chunk.size()));
        for (uint32_t w : head)
            Raw_Client::put(b, w);
        b.insert(b.end(), chunk.begin(), chunk.end());
        for (int k = 0; k < 16; ++k) { // then about 64 KiB more of the text
            if (!one_fragment)
                Raw_Client::put(b, uint32_t(chunk.size()));
            b.insert(b.end(), chunk.begin(), chunk.end());
        }
        // The server may close the connection while this is under way.
        (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    }
    long peak = 0;
    for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, ProcStatusKb(sorvald_->pid(), "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(peak - before, 64 * 1024) << "kB, from " << before;
    EXPECT_LT(ProcStatusKb(sorvald_->pid(), "VmHWM") - before, 64 * 1024);
    peers.clear();
    EXPECT_TRUE(WaitFor([&] { return Ready(); })) << Debug();
}

} // namespace
