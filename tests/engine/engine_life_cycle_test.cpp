// libVelmora.so loaded, run, stopped and unloaded by a host program
// (velmora_host) in a private program folder with its own "config.bini":
// ten runs in one process leave its threads and descriptors as they were
// and the library unloaded each time; settings that cannot be loaded are
// never written; a stop while the network storage is being retried ends the
// run at once without starting a thread.
#include <filesystem>

#include "platform/keys/key_container.h"
#include "service/sorvald_test_util.h"
#include "support/loopback.h"
#include "support/regex_match.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

const auto* const g_env = service_runtime_env();

struct Cycle {
    int threads = -1, fds = -1, unloaded = -1;
    long stop_ms = -1;
    std::vector<std::string> statuses, keys;
};

class EngineLifeCycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir((dir_ / "bin").c_str(), 0755);
        ::mkdir((dir_ / "work").c_str(), 0755);
        ::mkdir((dir_ / "keys").c_str(), 0700);
        CopyFile(test_paths::built("velmora_host"), dir_ / "bin/velmora_host");
        CopyFile(test_paths::built("Velmora"), dir_ / "bin/libVelmora.so");
        ::setenv(platform::keys::kKeyDirectoryEnv, (dir_ / "keys").c_str(), 1);
    }
    void TearDown() override { ::unsetenv(platform::keys::kKeyDirectoryEnv); }

    // Settings whose storage and index lie in the test's folder.
    ViviZuruvodSettings Settings()
    {
        ViviZuruvodSettings s;
        s.service_port = "7456";
        s.storage_root = dir_.path();
        s.storage_path = "/storage/";
        s.db_root = dir_.path() + "/";
        s.db_path = "db/";
        return s;
    }
    // An archive entry for a QV system at 127.B.29.y that does not answer.
    ViviZuruvodParams Entry(ViviZuruvodSettings& s, uint8_t y)
    {
        ViviZuruvodParams entry;
        entry.qv_url = address_text(fixed_port_address(7100, 29, y));
        entry.storage_root = dir_.path();
        entry.storage_path = "/storage/";
        s.GetArchives().push_back(entry);
        return entry;
    }
    void Save(ViviZuruvodSettings s) { ASSERT_TRUE(s.Save(dir_ / "bin/config.bini", kSettingsContainerName)); }

    // Runs the host for `cycles` runs in the work folder; its cycles.
    // With key, each run is stopped once it has set that host value.
    std::vector<Cycle> Run(int cycles, const std::string& key = "")
    {
        std::string out;
        const int code = RunToEnd({"/bin/sh", "-c",
                                   "cd '" + dir_ / "work" + "' && exec '" + dir_ / "bin/velmora_host" + "' '" +
                                       dir_ / "bin/libVelmora.so" + "' " + std::to_string(cycles) + " '" + key +
                                       "'"},
                                  {{platform::keys::kKeyDirectoryEnv, dir_ / "keys"},
                                   {"VIZ_DEBUG_OUTPUT", dir_ / "debug.log"}},
                                  dir_, &out, nullptr, 120000);
        EXPECT_EQ(code, 0) << out << Slurp(dir_ / "run.err");
        output_ = out;
        std::vector<Cycle> result;
        const Compiled_Regex line(R"(cycle \d+ threads=(\d+) fds=(\d+) unloaded=(\d) stop_ms=(\d+) statuses=(.*))");
        for (const std::string& l : Lines(out)) {
            std::vector<std::string> m;
            if (std::sscanf(l.c_str(), "baseline threads=%d fds=%d", &baseline_threads_, &baseline_fds_) == 2)
                continue;
            if (line.full_match(l, &m)) {
                Cycle c;
                c.threads = std::stoi(m[1]);
                c.fds = std::stoi(m[2]);
                c.unloaded = std::stoi(m[3]);
                c.stop_ms = std::stol(m[4]);
                c.statuses = Split(m[5]);
                result.push_back(c);
            } else if (l.rfind("fork ", 0) == 0) {
                fork_status_ = std::stoi(l.substr(5));
            } else if (l.rfind("keys ", 0) == 0 && !result.empty()) {
                result.back().keys = Split(l.substr(5));
            }
        }
        EXPECT_EQ(result.size(), size_t(cycles)) << out;
        return result;
    }

    static std::vector<std::string> Split(const std::string& text)
    {
        std::vector<std::string> out;
        size_t from = 0;
        while (from <= text.size() && !text.empty()) {
            const size_t bar = text.find('|', from);
            out.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
            if (bar == std::string::npos)
                break;
            from = bar + 1;
        }
        return out;
    }

    Temp_Dir dir_;
    int baseline_threads_ = -1, baseline_fds_ = -1, fork_status_ = -1;
    std::string output_;
};

TEST_F(EngineLifeCycle, TenRunsLeaveThreadsAndDescriptorsAsTheyWere)
{
    // An archive entry and a CDR entry whose QV systems do not answer: the
    // stop must reach their threads between attempts.
    ViviZuruvodSettings s = Settings();
    const ViviZuruvodParams entry = Entry(s, 9);
    CdrParams cdr;
    cdr.qv_cdr_url = entry.qv_url; // a CDR entry belongs to an archive entry
    s.GetCdrs().push_back(cdr);
    Save(s);

    const std::string key = "status." + entry.qv_url + ":da";
    const std::vector<Cycle> cycles = Run(10, key);
    for (size_t i = 0; i < cycles.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        const Cycle& c = cycles[i];
        EXPECT_EQ(c.threads, baseline_threads_);
        EXPECT_EQ(c.fds, baseline_fds_) << output_;
        EXPECT_EQ(c.unloaded, 1);
        // The encoding thread's first rebuild may publish its own texts.
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), "Data Archive Status: Ready"), c.statuses.end());
        // The archiving thread ran and published its status.
        EXPECT_NE(std::find(c.keys.begin(), c.keys.end(), key), c.keys.end());
        // Prompt beside the minutes of the engine's long waits, on any machine.
        EXPECT_LT(c.stop_ms, 20000);
    }
    // A replication thread started in every run.
    const std::string debug = Slurp(dir_ / "debug.log");
    size_t replication = 0;
    for (size_t at = 0; (at = debug.find("[DiruZidhivingThreadsPool::StartThread] Cdr\n", at)) != std::string::npos; ++at)
        ++replication;
    EXPECT_EQ(replication, 10u);
    // Each run's threads are stopped twice: by the host's stop and once by
    // the run after its crisis loop.
    size_t stops = 0;
    for (size_t at = 0;
         (at = debug.find("[DiruZidhivingThreadsPool::StopArchivingThreads] all threads stopped\n", at)) !=
         std::string::npos;
         ++at)
        ++stops;
    EXPECT_EQ(stops, 20u);
    EXPECT_TRUE(fs::exists(dir_ / "db/archive.db"));
    // No fork handler of the engine is left to run in a child.
    EXPECT_EQ(fork_status_, 0);
    // The log settings of the run, written in the working folder.
    EXPECT_TRUE(fs::exists(dir_ / "work/Zivizivova.ini"));
}

// Root's run in a work folder where another account planted links at the
// names the run writes (the log and the log settings template): nothing
// they lead to is written, and each refusal is said on the standard error.
TEST_F(EngineLifeCycle, WritesNothingThroughLinksAnotherAccountPlantedInItsWorkFolder)
{
    Save(Settings());
    {
        std::ofstream(dir_ / "bin/velmora_host.ini") << "[Debug_Manager]\nenabled = 1\nlog_device = run.log\n";
    }
    struct Row {
        const char* name;
        const char* said;
    };
    const Row rows[] = {
        {"run.log", "log_device: the log file cannot be written, its lines are lost: run.log is a symbolic link"},
        {"Zivizivova.ini", "the log settings template is not written: Zivizivova.ini is a symbolic link"},
    };
    for (const Row& row : rows) {
        const std::string victim = dir_ / (std::string("victim-") + row.name);
        {
            std::ofstream(victim) << "root's own\n";
        }
        ::chmod(victim.c_str(), 0600);
        const std::string at = dir_ / (std::string("work/") + row.name);
        ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
        }
    }
    Run(1);
    const std::string said = Slurp(dir_ / "run.err");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Slurp(dir_ / (std::string("victim-") + row.name)), "root's own\n");
        // Said once by each copy of the runtime that opens the name.
        size_t times = 0;
        for (size_t at = said.find(row.said); at != std::string::npos; at = said.find(row.said, at + 1))
            ++times;
        EXPECT_GE(times, 1u) << said;
        EXPECT_LE(times, 2u) << said;
    }
}

TEST_F(EngineLifeCycle, SettingsThatCannotBeLoadedAreNeverWritten)
{
    // A settings file of another machine's key: it cannot be decrypted here.
    Save(Settings());
    const std::string other_keys = dir_ / "keys";
    fs::remove_all(other_keys);
    ::mkdir(other_keys.c_str(), 0700);
    const std::string before = Slurp(dir_ / "bin/config.bini");
    ASSERT_FALSE(before.empty());

    // The first run rebuilds the new index and, at its end, would clear
    // db_rebuild_enabled in the settings file: the run is stopped after that.
    const std::vector<Cycle> cycles = Run(1, "text:Data Archive Status: Error on the settings file: Internal error settings file");
    ASSERT_EQ(cycles.size(), 1u);
    const std::vector<std::string>& statuses = cycles[0].statuses;
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "Data Archive Status: Can't load setting.");
    EXPECT_NE(std::find(statuses.begin() + 1, statuses.end(), "Data Archive Status: Ready"), statuses.end());
    EXPECT_NE(std::find_if(statuses.begin(), statuses.end(),
                           [](const std::string& t) {
                               return t.find("could not be read; db_rebuild_enabled left set") != std::string::npos;
                           }),
              statuses.end());
    EXPECT_TRUE(Slurp(dir_ / "bin/config.bini") == before);
    EXPECT_EQ(cycles[0].unloaded, 1);
}

TEST_F(EngineLifeCycle, StopDuringStorageRetriesStartsNoThread)
{
    ViviZuruvodSettings s = Settings();
    s.storage_root = "//qva-missing-share/archive";
    const ViviZuruvodParams entry = Entry(s, 10);
    Save(s);

    const std::vector<Cycle> cycles = Run(1);
    ASSERT_EQ(cycles.size(), 1u);
    const Cycle& c = cycles[0];
    EXPECT_EQ(c.statuses, (std::vector<std::string>{"Data Archive Status: Connecting to network storage...", "Data Archive Status: Can't connect to the network storage."}));
    // The stop ends the retry's wait (10 s) instead of the wait running out.
    const std::string debug = Slurp(dir_ / "debug.log");
    EXPECT_NE(debug.find("[StartStorage] The stop ended the wait for the network storage\n"), std::string::npos)
        << debug;
    EXPECT_EQ(std::find(c.keys.begin(), c.keys.end(), "status." + entry.qv_url + ":da"), c.keys.end());
    EXPECT_EQ(debug.find("[DiruZidhivingThreadsPool::StartThread]"), std::string::npos);
    EXPECT_EQ(c.threads, baseline_threads_);
    EXPECT_EQ(c.unloaded, 1);
}

// A stop while the run starts its archiving threads: the entry being
// started gets its thread, no later entry does, nor the encoding thread, and
// every thread started is stopped and joined before the run returns.
TEST_F(EngineLifeCycle, StopWhileEntriesStartStartsNoFurtherThread)
{
    ViviZuruvodSettings s = Settings();
    for (uint8_t y = 12; y < 16; ++y)
        Entry(s, y);
    Save(s);
    const std::vector<Cycle> cycles = Run(1, "stop-at-entry:2");
    ASSERT_EQ(cycles.size(), 1u);
    const std::string debug = Slurp(dir_ / "debug.log");
    size_t started = 0;
    for (size_t at = 0; (at = debug.find("[DiruZidhivingThreadsPool::StartThread] ViviZuruvod\n", at)) != std::string::npos;
         ++at)
        ++started;
    EXPECT_EQ(started, 2u) << debug;
    EXPECT_EQ(debug.find("[DiruZidhivingThreadsPool::StartThread] Encoding"), std::string::npos);
    EXPECT_EQ(cycles[0].threads, baseline_threads_);
    EXPECT_EQ(cycles[0].unloaded, 1);
}

// An older host: the engine runs its archiving threads in compatibility
// mode and stops cleanly, the database included, before it is unloaded.
TEST_F(EngineLifeCycle, OlderHostRunsInCompatibilityMode)
{
    ViviZuruvodSettings s = Settings();
    const ViviZuruvodParams entry = Entry(s, 11);
    Save(s);
    const std::vector<Cycle> cycles = Run(2, "compat");
    ASSERT_EQ(cycles.size(), 2u);
    for (const Cycle& c : cycles) {
        EXPECT_EQ(c.statuses, std::vector<std::string>{});
        EXPECT_EQ(c.threads, baseline_threads_);
        EXPECT_EQ(c.fds, baseline_fds_) << output_;
        EXPECT_EQ(c.unloaded, 1);
    }
    const std::string debug = Slurp(dir_ / "debug.log");
    EXPECT_NE(debug.find("Data Archive works in compatibility mode. Please install new version"), std::string::npos);
    EXPECT_NE(debug.find("[RunEngine] Data archiving threads started\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("[RunEngine] Data archiving threads stopped\n"), std::string::npos) << debug;
    EXPECT_TRUE(fs::exists(dir_ / "db/archive.db"));
}

TEST_F(EngineLifeCycle, OlderHostWithTheArchiveDisabledStartsNothing)
{
    ViviZuruvodSettings s = Settings();
    s.archive_enabled = false;
    Save(s);
    std::vector<Cycle> cycles = Run(1, "compat");
    ASSERT_EQ(cycles.size(), 1u);
    EXPECT_EQ(cycles[0].statuses, std::vector<std::string>{"Data Archive Status: Disabled"});
    EXPECT_EQ(Slurp(dir_ / "debug.log").find("[DiruZidhivingThreadsPool::StartThread]"), std::string::npos);
    EXPECT_EQ(cycles[0].threads, baseline_threads_);
}

} // namespace
