// Several archivers on one external index: two real Sorvald processes (each
// with its own program folder, keys and service address, loading the real
// libVelmora.so) archive from simulated QV systems of their own, served by
// this process, into one fresh database of the private MariaDB. Cases: two
// separate storage roots, both started together on an empty database; one
// shared storage root; a rebuild started on one archiver while the other
// writes new records. Each ends with every record served stored once (its
// data beside its description in a dated folder) and indexed once (counted
// with the mariadb command), no error status seen on either archiver, and
// both runs still going.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "database/mariadb_database.h"
#include "engine/archiving/vivizuruvod_self_test.h"
#include "engine/context/engine_context.h"
#include "peers/qv_system/qv_archive_app.h"
#include "peers/qv_system/qv_system.h"
#include "service/sorvald_test_util.h"
#include "support/loopback.h"
#include "support/served_archiver.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

constexpr int kRecordsPerSystem = 150;
// The bound of all the waits of a test together.
constexpr std::chrono::seconds kTestBudget{210};
// Each look walks the storage roots and reads both debug logs: often
// enough, and light beside the archivers on a loaded machine.
constexpr std::chrono::milliseconds kPoll{20};

// One archiver: its program folder, its QV system and its Sorvald.
struct Archiver : ServedArchiver {
    std::string storage_path; // below the test's folder, between '/'
    size_t log_from = 0;      // where the debug log of its current run begins
};

class SeveralArchivers : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = mariadb_.Open(dir_.path());
        if (!why.empty())
            GTEST_SKIP() << why;
        // The simulated systems run on the runtime's threads.
        archivers_.Begin();
    }

    // What is left of the test's budget, in ms.
    int Remaining() const { return budget_.left_ms(); }

    // Archiver n (0 or 1) with its QV system serving `records` instant
    // messages, storing below storage (relative to the test's folder).
    void Prepare(int n, const std::string& storage, int records)
    {
        Archiver& a = archivers_[n];
        a.home = dir_ / ("archiver" + std::to_string(n));
        a.folder = std::make_unique<ArchiverFolder>(a.home);
        a.storage_path = "/" + storage;
        a.storage = dir_.path() + a.storage_path;
        ASSERT_EQ(a.folder->Make(test_paths::built("Sorvald"), test_paths::built("Velmora"), fixed_port_address(0, 49, uint8_t(20 + n))), "");
        a.MakeSystem(process_fixed_port_address(7100, 49, uint8_t(1 + n)));
        Serve(n, 0, records);
        a.StartSystem();
        WriteArchiverSettings(n, false);
    }

    // Records first..first+count-1 of system n: instant messages whose
    // description and data name the system and the record.
    void Serve(int n, int first, int count)
    {
        Archiver& a = archivers_[n];
        for (int i = first; i < first + count; ++i) {
            const VIZ_String description = ViviZuruvodSelfTestIm::Description(int32_t(1300000000 + n * 1000000 + i));
            Qv_Archive_App::Record r;
            r.type = 0;
            r.description.assign(description.c_str(), description.length());
            Qv_Archive_App::Block b;
            b.data = "system " + std::to_string(n) + " message " + std::to_string(i) + "\n";
            a.served.insert(b.data);
            r.blocks.push_back(std::move(b));
            a.app->add_record(std::move(r));
        }
    }

    void WriteArchiverSettings(int n, bool rebuild)
    {
        Archiver& a = archivers_[n];
        ASSERT_TRUE(a.folder->Save(a.folder->Settings({.password = "several",
                                                       .qv_url = address_text(a.sim->address()),
                                                       .storage_root = dir_.path(),
                                                       .storage_path = a.storage_path,
                                                       .odbc_source = mariadb_.name,
                                                       .odbc_user = mariadb_.account.user,
                                                       .odbc_password = mariadb_.account.password,
                                                       .rebuild = rebuild})));
    }
    bool RebuildSetting(int n)
    {
        ViviZuruvodSettings s;
        EXPECT_TRUE(archivers_[n].folder->Load(s));
        return s.db_rebuild_enabled;
    }

    void Start(int n)
    {
        Archiver& a = archivers_[n];
        a.log_from = Slurp(a.home + "/debug.log").size();
        a.folder->Start();
    }
    void Stop(int n) { archivers_[n].folder->Sorvald().Stop(SIGTERM, 10000); }

    int Count(const std::string& sql)
    {
        const std::string out = mariadb_.Sql(sql);
        return out.empty() || out[0] < '0' || out[0] > '9' ? -1 : std::atoi(out.c_str());
    }

    // Every record file (data or description) below the storage roots, by
    // path, outside "Download".
    std::vector<std::string> StoredFiles(const std::string& extension)
    {
        std::set<std::string> roots;
        for (const Archiver& a : archivers_)
            roots.insert(a.storage);
        std::vector<std::string> out;
        for (const std::string& root : roots) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string path = it->path().string();
                if (!it->is_regular_file(ec) || path.find("/Download/") != std::string::npos ||
                    it->path().filename().string()[0] == '.')
                    continue;
                if (it->path().extension() == extension)
                    out.push_back(path);
            }
        }
        return out;
    }

    // Every service and index status that archiver a's current run set,
    // in order, from its debug log (each value set is logged there).
    std::vector<std::string> Statuses(const Archiver& a)
    {
        const std::string log = Slurp(a.home + "/debug.log");
        std::vector<std::string> out;
        for (const std::string& line : Lines(log.substr(std::min(a.log_from, log.size()))))
            for (const char* key : {"[ServiceContext::DoSetValue] status.service : '",
                                    "[ServiceContext::DoSetValue] status.db : '"}) {
                const size_t at = line.find(key);
                if (at != std::string::npos)
                    out.push_back(line.substr(at + std::strlen(key)));
            }
        return out;
    }

    // Whether no record is under way in any Download folder: nothing there
    // but the notes, the roots' lock and counter files and the decode
    // workers' spare save descriptors.
    bool DownloadsIdle()
    {
        for (const Archiver& a : archivers_) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(a.storage + "Download", ec)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind(".confirm-", 0) != 0 && name.rfind(".savedescr.tmp", 0) != 0)
                    return false;
            }
        }
        return true;
    }

    // Archiver a's last status of its QV system's entry, from its debug log.
    std::string LastEntryStatus(const Archiver& a)
    {
        const std::string log = Slurp(a.home + "/debug.log");
        const std::string key = "[ServiceContext::DoSetValue] status." + address_text(a.sim->address()) + ":da : '";
        const size_t at = log.rfind(key);
        if (at == std::string::npos || at < a.log_from)
            return "";
        const size_t from = at + key.size();
        return log.substr(from, log.find('\n', from) - from);
    }

    // Whether everything served is confirmed, stored and indexed, with no
    // record left under way, and each QV system's last answer was that it
    // has nothing more (the entry's status went back to "Waiting...").
    bool Settled(size_t total)
    {
        for (const Archiver& a : archivers_)
            if (a.app->confirmations().size() < a.served.size())
                return false;
        if (!DownloadsIdle() || StoredFiles(".descr").size() < total)
            return false;
        if (Count("select count(*) from media;") < int(total)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        }
        for (const Archiver& a : archivers_)
            if (LastEntryStatus(a).rfind("Waiting... [", 0) != 0)
                return false;
        return true;
    }

    // Waits until the archivers settled on total records, then checks that
    // each was stored once and indexed once, and that neither showed an
    // error nor ended its run.
    void ExpectEveryRecordOnce(size_t total)
    {
        // Settled: every record served was confirmed, none is under way any
        // more and nothing is left to serve, so nothing stored or indexed
        // twice can come later.
        const bool settled = WaitFor([&] { return Settled(total); }, Remaining(), kPoll);
        ASSERT_TRUE(settled) << Diagnostics();

        std::set<std::string> served, stored;
        for (const Archiver& a : archivers_)
            served.insert(a.served.begin(), a.served.end());
        const std::vector<std::string> descriptions = StoredFiles(".descr");
        const std::vector<std::string> data = StoredFiles(".txt");
        EXPECT_EQ(descriptions.size(), total) << Diagnostics();
        EXPECT_EQ(data.size(), total) << Diagnostics();
        for (const std::string& path : data) {
            stored.insert(Slurp(path));
            EXPECT_TRUE(fs::exists(fs::path(path).replace_extension(".descr"))) << path;
        }
        EXPECT_EQ(stored, served);

        EXPECT_EQ(mariadb_.Sql("select count(*), count(distinct FILENAME) from media;"),
                  std::to_string(total) + "|" + std::to_string(total) + "\n")
            << Diagnostics();
        std::istringstream names(mariadb_.Sql("select FILENAME from media;"));
        std::set<std::string> indexed;
        for (std::string name; std::getline(names, name);)
            indexed.insert(name);
        EXPECT_EQ(indexed, std::set<std::string>(data.begin(), data.end()));
        EXPECT_EQ(Count("select count(*) from media where MEDIA_ID not in (select MEDIA_ID from participants);"), 0);

        for (Archiver& a : archivers_) {
            SCOPED_TRACE(a.home);
            EXPECT_EQ(a.folder->Sorvald().Wait(0), -1) << "the archiver ended";
            EXPECT_EQ(Slurp(a.home + "/console.err").find("engine done"), std::string::npos)
                << "the engine's run ended";
            // Every status the run set, however briefly it stood.
            const std::vector<std::string> statuses = Statuses(a);
            EXPECT_FALSE(statuses.empty());
            for (const std::string& status : statuses)
                for (const char* bad : {"rror", "ailed", "exist", "not recreated", "xception"})
                    EXPECT_EQ(status.find(bad), std::string::npos) << status;
            EXPECT_EQ(CurrentStatus(a.folder->service_address(), a.folder->port()), kStatusReady);
        }
    }

    std::string Diagnostics()
    {
        std::string text = "media rows: " + mariadb_.Sql("select count(*), count(distinct FILENAME) from media;");
        for (Archiver& a : archivers_) {
            text += a.home + ": " + std::to_string(a.app->confirmations().size()) + " of " +
                std::to_string(a.served.size()) + " confirmed, the next record its system serves is " +
                std::to_string(a.app->next_record()) + "; statuses:";
            for (const std::string& s : Statuses(a))
                text += " [" + s + "]";
            const std::string log = Slurp(a.home + "/debug.log");
            text += "\nconsole:\n" + Slurp(a.home + "/console.err").substr(0, 4000) + "\nlog (its end):\n" +
                log.substr(log.size() > 6000 ? log.size() - 6000 : 0) + "\n";
        }
        return text;
    }

    const Wait_Budget budget_{kTestBudget};
    Temp_Dir dir_;
    db_test::Mariadb_Database mariadb_;
    ServedArchivers<Archiver, 2> archivers_;
};

TEST_F(SeveralArchivers, SeparateRootsStartedTogetherOnAnEmptyDatabase)
{
    Prepare(0, "storage0/", kRecordsPerSystem);
    Prepare(1, "storage1/", kRecordsPerSystem);
    Start(0);
    Start(1);
    ExpectEveryRecordOnce(2 * kRecordsPerSystem);
}

TEST_F(SeveralArchivers, OneSharedRoot)
{
    Prepare(0, "shared/", kRecordsPerSystem);
    Prepare(1, "shared/", kRecordsPerSystem);
    Start(0);
    Start(1);
    ExpectEveryRecordOnce(2 * kRecordsPerSystem);
    // Nothing but the notes is left in the shared Download folder once the
    // decode workers are idle (their spare save descriptors go after a
    // second without work).
    std::vector<std::string> left;
    const bool only_notes = WaitFor(
        [&] {
            left.clear();
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir_ / "shared/Download", ec))
                if (entry.path().filename().string().rfind(".confirm-", 0) != 0)
                    left.push_back(entry.path().filename().string());
            return left.empty();
        },
        Remaining(), kPoll);
    EXPECT_TRUE(only_notes) << ::testing::PrintToString(left);
}

TEST_F(SeveralArchivers, RebuildOnOneWhileTheOtherWrites)
{
    Prepare(0, "storage0/", kRecordsPerSystem);
    Prepare(1, "storage1/", kRecordsPerSystem);
    Start(0);
    Start(1);
    ExpectEveryRecordOnce(2 * kRecordsPerSystem);
    if (HasFatalFailure())
        return;

    // The first archiver restarts with a rebuild while the second one is
    // served new records.
    Stop(0);
    WriteArchiverSettings(0, true);
    Serve(1, kRecordsPerSystem, kRecordsPerSystem);
    Start(0);
    ASSERT_TRUE(WaitFor([&] { return !RebuildSetting(0); }, Remaining(), kPoll)) << Diagnostics();
    ExpectEveryRecordOnce(3 * kRecordsPerSystem);
    EXPECT_EQ(Count("select count(*) from rebuild;"), 0);
}

} // namespace
