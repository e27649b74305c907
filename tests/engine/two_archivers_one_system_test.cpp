// Two archivers configured for one QV system: two real Sorvald processes,
// each from its own program folder, and the simulated QV system program.
// Cases: both on one storage root with one SQLite index (the mistake of a
// console run beside the service); each on a root of its own with one
// SQLite index file both name; each on a root of its own with one index in
// a database of the private MariaDB. One of them archives; the other
// downloads nothing, and its status for the system names the archiver that
// has it and the root it archives into. Every record is stored once,
// indexed once and confirmed once; when the archiving one ends (killed on
// SQLite, whose locks the kernel lets go; stopped on MariaDB, whose claim
// row the stop deletes: the stale row of a killed holder is the claim's own
// test, with short times), the other takes the system on.
// Both archivers log at level 2 into their debug logs, whose ends a failure
// shows.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "../database/sqlite_cli.h"
#include "database/mariadb_database.h"
#include "service/sorvald_test_util.h"
#include "support/archiver_folder.h"
#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

constexpr int kRecords = 23;

struct Case {
    const char* name;
    bool one_root;
    bool mariadb;
    // How the archiving one ends: SIGKILL or a clean stop (SIGTERM).
    int end_signal;
    // How long the other may take to take the system on after that: its
    // next try.
    int takeover_ms;
};

const Case kCases[] = {
    {"OneRootOneSqliteIndex", true, false, SIGKILL, 90000},
    {"TwoRootsOneSqliteIndex", false, false, SIGKILL, 90000},
    {"TwoRootsOneMariadbIndex", false, true, SIGTERM, 90000},
};

class TwoArchiversOneSystem : public ::testing::TestWithParam<Case> {
protected:
    // Both archivers share the service port, the keys and the index; each
    // has its own program folder and service address, and its root is
    // storage0/ or storage1/ unless they share storage/.
    using Archiver = ArchiverFolder;

    void SetUp() override
    {
        const Case& c = GetParam();
        if (!c.mariadb && !db_test::HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        if (c.mariadb) {
            const std::string why = mariadb_.Open(dir_.path());
            if (!why.empty())
                GTEST_SKIP() << why;
        }
        qv_ip_ = fixed_port_address(7100, 53, 1);
        qv_address_ = address_text(qv_ip_);
        uint16_t port = 0;
        for (int i = 0; i < 2; ++i) {
            archivers_[i] = std::make_unique<Archiver>(dir_ / ("archiver" + std::to_string(i)), dir_ / "keys");
            ASSERT_EQ(archivers_[i]->Make(test_paths::built("Sorvald"), test_paths::built("Velmora"), fixed_port_address(0, 53, uint8_t(2 + i)), port),
                      "");
            port = archivers_[i]->port();
            ViviZuruvodSettings s = archivers_[i]->Settings({.password = "two",
                                                             .qv_url = qv_address_,
                                                             .storage_root = dir_.path(),
                                                             .storage_path = StoragePath(i),
                                                             .odbc_source = c.mariadb ? mariadb_.name : "",
                                                             .odbc_user = mariadb_.account.user,
                                                             .odbc_password = mariadb_.account.password});
            s.db_root = dir_.path() + "/";
            ASSERT_TRUE(archivers_[i]->Save(s));
            std::ofstream ini(*archivers_[i] / "bin/Sorvald.ini");
            ini << "[Debug_Manager]\nenabled = 1\nlog_device = os_debug\n";
            for (const char* group : {"diruzid", "da_client", "dbm", "dbi", "sqlite", "odbc"})
                ini << "[" << group << "]\nenabled = 1\nmax_level = 2\nprint_ms_time = 1\nprint_gname = 1\n";
        }
    }

    std::string StoragePath(int i) const
    {
        return GetParam().one_root ? "/storage/" : "/storage" + std::to_string(i) + "/";
    }
    std::string Root(int i) const { return dir_.path() + StoragePath(i); }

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

    // The index's answer to sql, as the sqlite3 command prints it.
    std::string Rows(const std::string& sql)
    {
        return GetParam().mariadb ? mariadb_.Sql(sql) : db_test::Sqlite3(dir_ / "db/archive.db", sql);
    }
    // The files below both roots (one when they share it), by path from
    // the test's folder.
    std::vector<std::string> Tree()
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const std::string& root : std::set<std::string>{Root(0), Root(1)})
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_regular_file(ec))
                    out.push_back(it->path().string().substr(dir_.path().size() + 1));
        return out;
    }
    std::vector<std::string> Stored(const std::string& extension)
    {
        std::vector<std::string> out;
        for (const std::string& f : Tree())
            if (f.find("/Download") == std::string::npos && fs::path(f).extension() == extension)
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
            const std::string log = Slurp(*a / "debug.log");
            text += a->home() + " debug log (its end):\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
        return text + "rows: " + Rows("select count(*), count(distinct FILENAME) from media;");
    }

    Temp_Dir dir_;
    db_test::Mariadb_Database mariadb_;
    uint32_t qv_ip_ = 0;
    std::string qv_address_;
    std::unique_ptr<Archiver> archivers_[2];
};

TEST_P(TwoArchiversOneSystem, OneArchivesTheOtherSaysWhoAndTakesOverWhenItEnds)
{
    Piped_Process qv({test_paths::built("qv_system"), "--address", qv_address_, "--self-test", "0", "--self-test-source", "0",
                      "--messages", std::to_string(kRecords)},
                     true, SIGTERM);
    ASSERT_EQ(qv.read_until("\n", 60000).rfind("ready ", 0), 0u);
    archivers_[0]->Start();
    archivers_[1]->Start();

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
    // The waiting one's status names the archiver that has the system and
    // the root it archives into.
    const std::string named = "Waiting: process " + std::to_string(archiving.Sorvald().pid()) + " on ";
    const std::string into = " archives this QV system into " + Root(1 - waiting) + " already (";
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::vector<std::string> statuses = EntryStatuses(other);
            return std::any_of(statuses.begin(), statuses.end(), [&](const std::string& s) {
                return s.rfind(named, 0) == 0 && s.find(into) != std::string::npos;
            });
        },
        60000))
        << named
        << "..." << into << "\n"
        << Diagnostics();
    // The other's root got nothing.
    if (!GetParam().one_root) {
        for (const std::string& f : Stored(".descr"))
            EXPECT_EQ(f.rfind(StoragePath(1 - waiting).substr(1), 0), 0u) << f;
    }

    // The archiving one ends; the other takes the system on.
    const int ended = archiving.Sorvald().Stop(GetParam().end_signal, 60000, true);
    if (GetParam().end_signal != SIGKILL) {
        EXPECT_NE(ended, 128 + SIGKILL) << "the clean stop did not end it within 60 s";
    }
    EXPECT_TRUE(WaitFor([&] { return TookOver(other); }, GetParam().takeover_ms)) << Diagnostics();
    if (GetParam().mariadb) {
        const std::string owner = Rows("select OWNER from qva_system_claim;");
        EXPECT_EQ(owner.rfind("process " + std::to_string(other.Sorvald().pid()) + " on ", 0), 0u) << owner;
    }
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

    // Each record once in a dated folder, one row each.
    std::set<std::string> records;
    for (const std::string& f : Stored(".txt"))
        records.insert(Slurp(dir_ / f));
    EXPECT_EQ(Stored(".txt").size(), size_t(kRecords)) << Diagnostics();
    EXPECT_EQ(records.size(), size_t(kRecords)) << Diagnostics();
    EXPECT_EQ(Stored(".descr").size(), size_t(kRecords)) << Diagnostics();
    EXPECT_EQ(Rows("select count(*), count(distinct FILENAME) from media;"),
              std::to_string(kRecords) + "|" + std::to_string(kRecords) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Archivers, TwoArchiversOneSystem, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
