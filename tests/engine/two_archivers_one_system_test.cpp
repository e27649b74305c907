// Two archivers configured for one QV system on one storage root (the
// mistake of a console run beside the service): two real Sorvald processes,
// each from its own program folder with the same settings, and the
// simulated QV system program. One of them archives; the other downloads
// nothing, and its status for the system names the archiver that has it.
// Every record is stored once, indexed once and confirmed once; when the
// archiving one ends, the other takes the system on.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "../database/sqlite_cli.h"
#include "platform/keys/key_container.h"
#include "service/sorvald_test_util.h"
#include "support/loopback.h"
#include "support/piped_process.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

constexpr int kRecords = 23;

class TwoArchiversOneSystem : public ::testing::Test {
protected:
    struct Archiver {
        std::string home;
        uint32_t service_address = 0;
        std::unique_ptr<Child> sorvald;
    };

    void SetUp() override
    {
        if (!db_test::HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        ::mkdir((dir_ / "keys").c_str(), 0700);
        ::setenv(platform::keys::kKeyDirectoryEnv, (dir_ / "keys").c_str(), 1);
        qv_ip_ = fixed_port_address(7100, 53, 1);
        qv_address_ = address_text(qv_ip_);
        for (int i = 0; i < 2; ++i) {
            Archiver& a = archivers_[i];
            a.home = dir_ / ("archiver" + std::to_string(i));
            ::mkdir(a.home.c_str(), 0755);
            ::mkdir((a.home + "/bin").c_str(), 0755);
            ::mkdir((a.home + "/work").c_str(), 0755);
            CopyFile(SORVALD_PATH, a.home + "/bin/Sorvald");
            CopyFile(VELMORA_PATH, a.home + "/bin/libVelmora.so");
            a.service_address = fixed_port_address(0, 53, uint8_t(2 + i));
        }
        port_ = FreePort(archivers_[0].service_address);
        ASSERT_NE(port_, 0);
        for (Archiver& a : archivers_)
            WriteSettings(a.home + "/bin/config.bini");
    }
    void TearDown() override
    {
        for (Archiver& a : archivers_)
            a.sorvald.reset();
        ::unsetenv(platform::keys::kKeyDirectoryEnv);
    }

    void WriteSettings(const std::string& file)
    {
        ViviZuruvodSettings s;
        s.service_port = std::to_string(port_);
        s.service_password = "two";
        s.storage_root = dir_.path();
        s.storage_path = "/storage/";
        s.db_root = dir_.path() + "/";
        s.db_path = "db/";
        ViviZuruvodParams entry;
        entry.qv_url = qv_address_;
        entry.qv_password = "archiver";
        entry.storage_root = dir_.path();
        entry.storage_path = "/storage/";
        s.GetArchives().push_back(entry);
        ASSERT_TRUE(s.Save(file, kSettingsContainerName));
    }

    void Start(Archiver& a)
    {
        const std::map<std::string, std::string> env = {
            {"VIZ_DEBUG_OUTPUT", a.home + "/debug.log"},
            {platform::keys::kKeyDirectoryEnv, dir_ / "keys"},
            {"SORVALD_SERVICE_ADDRESS", address_text(a.service_address)}};
        a.sorvald = std::make_unique<Child>(
            std::vector<std::string>{"/bin/sh", "-c", "cd '" + a.home + "/work' && exec '" + a.home + "/bin/Sorvald' -debug"},
            env, a.home + "/console.out", a.home + "/console.err");
    }

    // The statuses an archiver published for the QV system, in order.
    std::vector<std::string> EntryStatuses(const Archiver& a)
    {
        std::vector<std::string> out;
        const std::string key = "status." + qv_address_ + ":da : '";
        for (const std::string& line : Lines(Slurp(a.home + "/debug.log"))) {
            const size_t at = line.find(key);
            if (at != std::string::npos)
                out.push_back(line.substr(at + key.size()));
        }
        return out;
    }
    bool Waited(const Archiver& a)
    {
        for (const std::string& s : EntryStatuses(a))
            if (s.find("archives this QV system into") != std::string::npos)
                return true;
        return false;
    }
    // Whether the archiver's last status for the system came after it had
    // waited for the other one, and shows it archiving.
    bool TookOver(const Archiver& a)
    {
        const std::vector<std::string> s = EntryStatuses(a);
        bool waited = false;
        for (const std::string& status : s) {
            if (status.find("archives this QV system into") != std::string::npos)
                waited = true;
            else if (waited && status.rfind("Waiting... [", 0) == 0)
                return true;
        }
        return false;
    }

    std::string Rows(const std::string& sql) { return db_test::Sqlite3(dir_ / "db/archive.db", sql); }
    std::vector<std::string> Tree()
    {
        std::vector<std::string> out;
        std::error_code ec;
        const std::string prefix = dir_ / "storage/";
        for (fs::recursive_directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec))
                out.push_back(it->path().string().substr(prefix.size()));
        return out;
    }
    std::vector<std::string> Stored(const std::string& extension)
    {
        std::vector<std::string> out;
        for (const std::string& f : Tree())
            if (f.rfind("Download", 0) != 0 && fs::path(f).extension() == extension)
                out.push_back(f);
        return out;
    }
    std::string Diagnostics()
    {
        std::string text = "tree:\n";
        for (const std::string& f : Tree())
            text += f + "\n";
        for (const Archiver& a : archivers_) {
            text += a.home + " statuses:\n";
            for (const std::string& s : EntryStatuses(a))
                text += s + "\n";
        }
        return text + "rows: " + Rows("select count(*), count(distinct FILENAME) from media;");
    }

    Temp_Dir dir_;
    uint32_t qv_ip_ = 0;
    std::string qv_address_;
    uint16_t port_ = 0;
    Archiver archivers_[2];
};

TEST_F(TwoArchiversOneSystem, OneArchivesTheOtherSaysWhoAndTakesOverWhenItEnds)
{
    Piped_Process qv({QV_SYSTEM_PROGRAM, "--address", qv_address_, "--self-test", "0", "--self-test-source", "0",
                      "--messages", std::to_string(kRecords)},
                     true, SIGTERM);
    ASSERT_EQ(qv.read_until("\n", 60000).rfind("ready ", 0), 0u);
    Start(archivers_[0]);
    Start(archivers_[1]);

    // One of them waits for the other, which stores and indexes every
    // record.
    ASSERT_TRUE(WaitFor([&] { return Waited(archivers_[0]) || Waited(archivers_[1]); }, 60000)) << Diagnostics();
    const int waiting = Waited(archivers_[0]) ? 0 : 1;
    Archiver& archiving = archivers_[1 - waiting];
    Archiver& other = archivers_[waiting];
    ASSERT_TRUE(WaitFor(
        [&] {
            return Stored(".descr").size() >= size_t(kRecords) &&
                Rows("select count(*) from media;") == std::to_string(kRecords) + "\n";
        },
        120000))
        << Diagnostics();
    EXPECT_FALSE(Waited(archiving)) << Diagnostics();
    // The waiting one's status names the archiver that has the system.
    const std::vector<std::string> statuses = EntryStatuses(other);
    const std::string named = "Waiting: process " + std::to_string(archiving.sorvald->pid()) + " on ";
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                            [&](const std::string& s) { return s.rfind(named, 0) == 0; }))
        << named << "\n"
        << Diagnostics();

    // The archiving one ends; the other takes the system on at its next try.
    archiving.sorvald->Kill();
    EXPECT_TRUE(WaitFor([&] { return TookOver(other); }, 90000)) << Diagnostics();
    other.sorvald->Kill();

    qv.end(SIGTERM);
    const std::string& out = qv.read_until("", 30000);
    const size_t at = out.find("confirmed ");
    ASSERT_NE(at, std::string::npos) << out;
    std::istringstream line(out.substr(at + 10));
    size_t n = 0;
    line >> n;
    std::multiset<int> confirmed;
    for (int r; line >> r;)
        confirmed.insert(r);
    std::multiset<int> each;
    for (int r = 0; r < kRecords; ++r)
        each.insert(r);
    EXPECT_EQ(confirmed, each) << out;

    // Each record once in its dated folder, one row each.
    std::set<std::string> records;
    for (const std::string& f : Stored(".txt"))
        records.insert(Slurp(dir_ / ("storage/" + f)));
    EXPECT_EQ(Stored(".txt").size(), size_t(kRecords)) << Diagnostics();
    EXPECT_EQ(records.size(), size_t(kRecords)) << Diagnostics();
    EXPECT_EQ(Stored(".descr").size(), size_t(kRecords)) << Diagnostics();
    EXPECT_EQ(Rows("select count(*), count(distinct FILENAME) from media;"),
              std::to_string(kRecords) + "|" + std::to_string(kRecords) + "\n");
}

} // namespace
