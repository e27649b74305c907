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
#include "service/sorvald_test_util.h"
#include "support/archiver_folder.h"
#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

constexpr int kRecords = 23;

class TwoArchiversOneSystem : public ::testing::Test {
protected:
    // Both archivers share the service port, the keys, the storage root
    // and the index (in the test's folder); each has its own program folder
    // and service address.
    using Archiver = ArchiverFolder;

    void SetUp() override
    {
        if (!db_test::HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        qv_ip_ = fixed_port_address(7100, 53, 1);
        qv_address_ = address_text(qv_ip_);
        uint16_t port = 0;
        for (int i = 0; i < 2; ++i) {
            archivers_[i] = std::make_unique<Archiver>(dir_ / ("archiver" + std::to_string(i)), dir_ / "keys");
            ASSERT_EQ(archivers_[i]->Make(test_paths::built("Sorvald"), test_paths::built("Velmora"), fixed_port_address(0, 53, uint8_t(2 + i)), port),
                      "");
            port = archivers_[i]->port();
            ViviZuruvodSettings s = archivers_[i]->Settings(
                {.password = "two", .qv_url = qv_address_, .storage_root = dir_.path()});
            s.db_root = dir_.path() + "/";
            ASSERT_TRUE(archivers_[i]->Save(s));
        }
    }

    void Start(Archiver& a) { a.Start(); }

    // The statuses an archiver published for the QV system, in order.
    std::vector<std::string> EntryStatuses(const Archiver& a)
    {
        std::vector<std::string> out;
        const std::string key = "status." + qv_address_ + ":da : '";
        for (const std::string& line : Lines(Slurp(a / "debug.log"))) {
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
        for (const auto& a : archivers_) {
            text += a->home() + " statuses:\n";
            for (const std::string& s : EntryStatuses(*a))
                text += s + "\n";
        }
        return text + "rows: " + Rows("select count(*), count(distinct FILENAME) from media;");
    }

    Temp_Dir dir_;
    uint32_t qv_ip_ = 0;
    std::string qv_address_;
    std::unique_ptr<Archiver> archivers_[2];
};

TEST_F(TwoArchiversOneSystem, OneArchivesTheOtherSaysWhoAndTakesOverWhenItEnds)
{
    Piped_Process qv({test_paths::built("qv_system"), "--address", qv_address_, "--self-test", "0", "--self-test-source", "0",
                      "--messages", std::to_string(kRecords)},
                     true, SIGTERM);
    ASSERT_EQ(qv.read_until("\n", 60000).rfind("ready ", 0), 0u);
    Start(*archivers_[0]);
    Start(*archivers_[1]);

    // One of them waits for the other, which stores and indexes every
    // record.
    ASSERT_TRUE(WaitFor([&] { return Waited(*archivers_[0]) || Waited(*archivers_[1]); }, 60000)) << Diagnostics();
    const int waiting = Waited(*archivers_[0]) ? 0 : 1;
    Archiver& archiving = *archivers_[1 - waiting];
    Archiver& other = *archivers_[waiting];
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
    const std::string named = "Waiting: process " + std::to_string(archiving.Sorvald().pid()) + " on ";
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                            [&](const std::string& s) { return s.rfind(named, 0) == 0; }))
        << named << "\n"
        << Diagnostics();

    // The archiving one ends; the other takes the system on at its next try.
    archiving.Sorvald().Kill();
    EXPECT_TRUE(WaitFor([&] { return TookOver(other); }, 90000)) << Diagnostics();
    other.Sorvald().Kill();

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
