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
#include "platform/keys/key_container.h"
#include "service/sorvald_test_util.h"
#include "support/loopback.h"
#include "viz/lib_c_global.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

constexpr int kRecordsPerSystem = 150;
constexpr int kDeadlineMs = 300000;

// One archiver: its program folder, its QV system and its Sorvald.
struct Archiver {
    std::string home;
    std::string storage_path; // below the test's folder, between '/'
    std::string storage;      // the whole root
    uint32_t service_address = 0;
    uint16_t port = 0;
    std::unique_ptr<Qv_System_Sim> sim;
    std::unique_ptr<Qv_Archive_App> app;
    std::unique_ptr<Child> sorvald;
    std::set<std::string> served; // the data of every record served
    std::set<std::string> statuses;
};

class SeveralArchivers : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = mariadb_.Open(dir_.path());
        if (!why.empty())
            GTEST_SKIP() << why;
        // The simulated systems run on the runtime's threads.
        LibCGlobalInit();
        runtime_ = true;
    }
    void TearDown() override
    {
        for (Archiver& a : archivers_) {
            if (a.sorvald)
                a.sorvald->Kill(SIGKILL);
            a.sorvald.reset();
            a.app.reset();
            a.sim.reset();
        }
        ::unsetenv(platform::keys::kKeyDirectoryEnv);
        if (runtime_)
            LibCGlobalDone();
    }

    // Archiver n (0 or 1) with its QV system serving `records` instant
    // messages, storing below storage (relative to the test's folder).
    void Prepare(int n, const std::string& storage, int records)
    {
        Archiver& a = archivers_[n];
        a.home = dir_ / ("archiver" + std::to_string(n));
        for (const char* sub : {"/bin", "/work", "/db"})
            fs::create_directories(a.home + sub);
        ::mkdir((a.home + "/keys").c_str(), 0700);
        CopyFile(SORVALD_PATH, a.home + "/bin/Sorvald");
        CopyFile(VELMORA_PATH, a.home + "/bin/libVelmora.so");
        a.storage_path = "/" + storage;
        a.storage = dir_.path() + a.storage_path;
        a.service_address = fixed_port_address(0, 49, uint8_t(20 + n));
        a.port = FreePort(a.service_address);
        ASSERT_NE(a.port, 0);
        a.sim = std::make_unique<Qv_System_Sim>(process_fixed_port_address(7100, 49, uint8_t(1 + n)));
        a.sim->set_state(9);
        a.app = std::make_unique<Qv_Archive_App>(*a.sim);
        Serve(n, 0, records);
        a.sim->start();
        a.app->serve();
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
        ::setenv(platform::keys::kKeyDirectoryEnv, (a.home + "/keys").c_str(), 1);
        ViviZuruvodSettings s;
        s.service_port = std::to_string(a.port);
        s.service_password = "several";
        s.storage_root = dir_.path();
        s.storage_path = a.storage_path;
        s.db_root = a.home + "/";
        s.db_path = "db/";
        s.db_interface = "odbc";
        s.db_source_name = mariadb_.name;
        s.db_user_name = mariadb_.account.user;
        s.db_password = mariadb_.account.password;
        s.db_rebuild_enabled = rebuild;
        ViviZuruvodParams entry;
        entry.qv_url = address_text(a.sim->address());
        entry.qv_password = "archiver";
        entry.storage_root = dir_.path();
        entry.storage_path = a.storage_path;
        s.GetArchives().push_back(entry);
        ASSERT_TRUE(s.Save(a.home + "/bin/config.bini", kSettingsContainerName));
        ::unsetenv(platform::keys::kKeyDirectoryEnv);
    }
    bool RebuildSetting(int n)
    {
        ::setenv(platform::keys::kKeyDirectoryEnv, (archivers_[n].home + "/keys").c_str(), 1);
        ViviZuruvodSettings s;
        EXPECT_TRUE(s.Load(archivers_[n].home + "/bin/config.bini", kSettingsContainerName));
        ::unsetenv(platform::keys::kKeyDirectoryEnv);
        return s.db_rebuild_enabled;
    }

    void Start(int n)
    {
        Archiver& a = archivers_[n];
        const std::map<std::string, std::string> env = {
            {platform::keys::kKeyDirectoryEnv, a.home + "/keys"},
            {"SORVALD_SERVICE_ADDRESS", address_text(a.service_address)},
            {"VIZ_DEBUG_OUTPUT", a.home + "/debug.log"}};
        a.sorvald = std::make_unique<Child>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "cd '" + a.home + "/work' && exec '" + a.home + "/bin/Sorvald' -debug"},
            env, a.home + "/console.out", a.home + "/console.err");
    }
    void Stop(int n)
    {
        Archiver& a = archivers_[n];
        if (a.sorvald->Kill(SIGTERM) < 0)
            a.sorvald->Kill(SIGKILL);
        a.sorvald.reset();
    }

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

    // Reads both statuses (kept for the end) and tells whether everything
    // served is confirmed, stored and indexed, and both runs still go.
    bool Settled(size_t total)
    {
        // A look costs two status queries, a walk of the trees and a query
        // of the index: a few a second leave the machine to the archivers.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (Archiver& a : archivers_) {
            const std::string status = CurrentStatus(a.service_address, a.port);
            if (!status.empty())
                a.statuses.insert(status);
        }
        for (const Archiver& a : archivers_)
            if (a.app->confirmations().size() < a.served.size())
                return false;
        return StoredFiles(".descr").size() >= total && Count("select count(*) from media;") >= int(total);
    }

    // Waits until the archivers settled on total records, then checks that
    // each was stored once and indexed once, and that neither showed an
    // error nor ended its run.
    void ExpectEveryRecordOnce(size_t total)
    {
        const bool settled = WaitFor([&] { return Settled(total); }, kDeadlineMs);
        // Anything stored or indexed twice would come now.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Settled(total);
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
            EXPECT_EQ(a.sorvald->Wait(0), -1) << "the archiver ended";
            EXPECT_EQ(Slurp(a.home + "/console.err").find("engine done"), std::string::npos)
                << "the engine's run ended";
            for (const std::string& status : a.statuses)
                for (const char* bad : {"rror", "ailed", "exist", "not recreated", "xception"})
                    EXPECT_EQ(status.find(bad), std::string::npos) << status;
            EXPECT_EQ(CurrentStatus(a.service_address, a.port), kStatusReady);
        }
    }

    std::string Diagnostics()
    {
        std::string text = "media rows: " + mariadb_.Sql("select count(*), count(distinct FILENAME) from media;");
        for (Archiver& a : archivers_) {
            text += a.home + ": " + std::to_string(a.app->confirmations().size()) + " of " +
                std::to_string(a.served.size()) + " confirmed; statuses:";
            for (const std::string& s : a.statuses)
                text += " [" + s + "]";
            const std::string log = Slurp(a.home + "/debug.log");
            text += "\nconsole:\n" + Slurp(a.home + "/console.err").substr(0, 4000) + "\nlog (its end):\n" +
                log.substr(log.size() > 6000 ? log.size() - 6000 : 0) + "\n";
        }
        return text;
    }

    Temp_Dir dir_;
    bool runtime_ = false;
    db_test::Mariadb_Database mariadb_;
    Archiver archivers_[2];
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
        kDeadlineMs);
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
    archivers_[0].statuses.clear();
    WriteArchiverSettings(0, true);
    Serve(1, kRecordsPerSystem, kRecordsPerSystem);
    Start(0);
    ASSERT_TRUE(WaitFor([&] { return !RebuildSetting(0); }, kDeadlineMs)) << Diagnostics();
    ExpectEveryRecordOnce(3 * kRecordsPerSystem);
    EXPECT_EQ(Count("select count(*) from rebuild;"), 0);
}

} // namespace
