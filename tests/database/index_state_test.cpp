// The index's state has one owner, the database manager: a rebuild run by
// the encoding thread ends exactly once whatever reconnects in between, an
// index file removed while the engine runs is refilled without a restart,
// and on a shared MariaDB index a user another archiver adds first, or a
// rebuild while another archiver writes, leaves no error and no lost,
// doubled or orphaned row. The records go through the real post-processing
// job, as the engine's decode workers run it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/fake_database.h"
#include "database/mariadb_database.h"
#include "database/sqlite_cli.h"
#include "engine/context/engine_context.h"
#include "engine/database/archive_schema.h"
#include "engine/database/database_manager.h"
#include "engine/database/description_parser.h"
#include "engine/database/odbc_adapter.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/decoding/record_post_processing.h"
#include "engine/engine_test_util.h"
#include "engine/odbc/odbc_wrapper.h"
#include "support/record_description.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;

class Index_State : public db_test::Runtime_Fixture {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        EngineContext::instance()->SetHost(&host);
        settings = ViviZuruvodSettings();
        settings.db_root = folder.path() + "/";
        settings.db_path = "db/";
        settings.storage_root = folder.path() + "/";
        settings.storage_path = "storage/";
        ViviZuruvodParams entry;
        entry.storage_root = settings.storage_root;
        entry.storage_path = settings.storage_path;
        settings.GetArchives().push_back(entry);
        root = folder.path() + "/storage/";
    }
    void TearDown() override
    {
        DataBaseManager::instance()->Stop();
        DataBaseManager::instance()->SetAdapterFactory(nullptr);
        EngineContext::instance()->SetHost(nullptr);
        Runtime_Fixture::TearDown();
    }

    // An instant message of day `day`, number `number`, its data file and
    // then its description each put in place whole: its data file.
    std::string Record(int day, int number)
    {
        const std::string dir = root + "im/2015/01/0" + std::to_string(day) + "/";
        fs::create_directories(dir);
        char name[32];
        std::snprintf(name, sizeof name, "%012d", number);
        std::ofstream(dir + ".data.tmp") << "message " << day << "/" << number << "\n";
        fs::rename(dir + ".data.tmp", dir + name + ".txt");
        std::ofstream(dir + ".descr.tmp") << RecordDescription("im", 2015, 1, day);
        fs::rename(dir + ".descr.tmp", dir + name + ".descr");
        return dir + name + ".txt";
    }

    // The encoding thread, each record it queues post-processed at once.
    std::unique_ptr<DataEncodingThread> Thread()
    {
        EncodingThreadOptions options;
        options.push = [job = RecordPostProcessingJob()](DecodeTask* task) {
            job(*task);
            delete task;
            return true;
        };
        options.settings_file = folder / "config.bini";
        return std::make_unique<DataEncodingThread>(&settings, DataBaseManagerIndex(), options);
    }

    // The "status"."db" texts the host received, in order.
    std::vector<std::string> DbStatuses()
    {
        std::vector<std::string> out;
        for (const auto& v : host.values())
            if (v.section == "status" && v.key == "db")
                out.push_back(v.value);
        return out;
    }

    engine_test::Fake_Host host;
    ViviZuruvodSettings settings;
    std::string root;
};

// A reconnection at any step of a rebuild (the back end failing once, as a
// server restart or a lost connection does) keeps the rebuild going: it
// ends exactly once, and the next pass walks nothing again.
TEST_F(Index_State, ARebuildMeetingAReconnectionEndsOnce)
{
    const struct {
        const char* name;
        const char* op; // the back end's operation that fails once
        int nth;
    } cases[] = {
        {"a record's insert", "AddMedia", 3},
        {"the end's look for rows without a file", "DoFilesBetween", 1},
        {"the end's clearing of the marker", "DoDoneRebuild", 1},
    };
    for (int i = 1; i <= 5; ++i)
        Record(1, i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<db_test::Fake_Log>();
        db_test::Fake_Factory factory(log);
        int seen = 0;
        factory.setup = [&](db_test::Fake_Adapter& adapter) {
            adapter.hook = [&](const std::string& op) {
                if (op == c.op && ++seen == c.nth)
                    throw ODBC_Exception(VIZ_String("Lost connection to server during query"));
            };
        };
        DataBaseManager* manager = DataBaseManager::instance();
        manager->SetAdapterFactory(&factory);
        settings.db_interface = "odbc";
        settings.db_rebuild_enabled = true;
        manager->Init(settings);
        auto thread = Thread();
        ASSERT_TRUE(thread->rebuilding());
        ASSERT_TRUE(thread->Scan());
        EXPECT_TRUE(thread->FinishRebuild());
        EXPECT_FALSE(thread->rebuilding());
        EXPECT_GE(seen, c.nth);
        EXPECT_EQ(log->count("BuildOdbc"), 2); // the first and the reconnection's
        EXPECT_EQ(log->count("DoDoneRebuild"), 1);
        EXPECT_EQ(manager->GetState(), kDbReady);
        EXPECT_EQ(host.DoGetValue("status", "db"), std::string(kDbStatusReady));
        const int inserts = log->count("AddMedia");
        EXPECT_GE(inserts, 5);
        ASSERT_TRUE(thread->Scan());
        EXPECT_TRUE(thread->FinishRebuild());
        EXPECT_EQ(log->count("AddMedia"), inserts);
        EXPECT_EQ(log->count("DoDoneRebuild"), 1);
        thread.reset();
        manager->Stop();
        manager = nullptr;
        // A fresh manager for the next case (the runtime keeps one per run).
        TearDown();
        SetUp();
    }
}

// archive.db removed between two records: the record after it finds a new
// file (made with the rebuild marker), and the encoding thread's next pass
// fills it from the tree: every record indexed once, without a restart.
TEST_F(Index_State, RemovedIndexFileIsRefilledWithoutARestart)
{
    if (!db_test::HaveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    settings.db_interface = "sqlite";
    for (int i = 1; i <= 4; ++i)
        Record(1, i);
    DataBaseManager* manager = DataBaseManager::instance();
    manager->Init(settings);
    auto thread = Thread();
    ASSERT_TRUE(thread->Scan());
    ASSERT_TRUE(thread->FinishRebuild());
    const std::string db = folder.path() + "/db/archive.db";
    ASSERT_EQ(db_test::Sqlite3(db, "select count(*) from media; select count(*) from rebuild;"), "4\n0\n");

    for (const char* suffix : {"", "-wal", "-shm"})
        ::unlink((db + suffix).c_str());
    // The next record, as a decode worker indexes it after its move.
    const std::string next = Record(2, 1);
    DescriptionParser parser(VIZ_String((next.substr(0, next.size() - 4) + ".descr").c_str()));
    ASSERT_TRUE(parser.Parse());
    manager->AddFile(VIZ_String(next.c_str()), parser);
    EXPECT_EQ(db_test::Sqlite3(db, "select count(*) from media; select count(*) from rebuild;"), "1\n1\n");

    ASSERT_TRUE(thread->Scan());
    EXPECT_TRUE(thread->FinishRebuild());
    EXPECT_FALSE(thread->rebuilding());
    EXPECT_EQ(db_test::Sqlite3(db, "select count(*), count(distinct FILENAME) from media; select count(*) from "
                                   "rebuild; select count(*) from participants where MEDIA_ID not in (select "
                                   "MEDIA_ID from media);"),
              "5|5\n0\n0\n");
    EXPECT_EQ(manager->GetState(), kDbReady);
    EXPECT_FALSE(fs::exists(root + ".rebuild"));
}

// A rebuild indexes only regular files of the dated tree: a link (to a file
// outside the archive) and a FIFO beside valid descriptions get no row, and
// no worker waits on the FIFO.
TEST_F(Index_State, ARebuildIndexesOnlyRegularFiles)
{
    if (!db_test::HaveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    settings.db_interface = "sqlite";
    const std::string kept = Record(1, 1);
    const std::string link = Record(1, 2);
    const std::string fifo = Record(1, 3);
    fs::remove(link);
    fs::create_symlink("/etc/hostname", link);
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    DataBaseManager::instance()->Init(settings);
    auto thread = Thread();
    ASSERT_TRUE(thread->Scan());
    ASSERT_TRUE(thread->FinishRebuild());
    EXPECT_EQ(db_test::Sqlite3(folder.path() + "/db/archive.db", "select FILENAME from media;"), kept + "\n");
}

// An index that cannot be opened names its file and the reason in the
// overall status, and the status clears once it opens.
TEST_F(Index_State, AnIndexThatCannotOpenShowsInTheStatus)
{
    const struct {
        const char* name;
        const char* interface;
        const char* db_path; // below the test folder
        const char* shown;   // in the overall status
    } cases[] = {
        {"unknown back end", "SQLite", "db/", "db_interface \"SQLite\" names no index"},
        {"folder under a file", "sqlite", "blocker/db/", "/blocker/db/archive.db: "},
    };
    Write("blocker", "a file where the index folder should be");
    EngineContext::instance()->SetStatus(kStatusReady);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.db_interface = c.interface;
        settings.db_path = c.db_path;
        DataBaseManager::instance()->Init(settings);
        const std::string overall = host.DoGetValue("status", "service");
        EXPECT_NE(overall.find("Data Archive Status: Error on the index: "), std::string::npos) << overall;
        EXPECT_NE(overall.find(c.shown), std::string::npos) << overall;
        EXPECT_NE(std::string(host.DoGetValue("status", "db")).find(kDbStatusError), std::string::npos);
    }
    // A folder that does not exist yet is made, whole.
    settings.db_interface = "sqlite";
    settings.db_path = "not/yet/there/";
    DataBaseManager::instance()->Init(settings);
    EXPECT_TRUE(fs::exists(folder.path() + "/not/yet/there/archive.db"));
    EXPECT_EQ(host.DoGetValue("status", "service"), std::string(kStatusReady));
}

class Index_State_Mariadb : public Index_State {
protected:
    void SetUp() override
    {
        Index_State::SetUp();
        const std::string why = mariadb.Open(folder.path());
        if (!why.empty())
            GTEST_SKIP() << why;
        settings.db_interface = "odbc";
        settings.db_source_name = mariadb.name.c_str();
        settings.db_user_name = mariadb.account.user.c_str();
        settings.db_password = mariadb.account.password.c_str();
    }

    // A second archiver's own connection to the same index.
    std::unique_ptr<OdbcDataBaseInterfaceAdapter> OtherArchiver()
    {
        auto other = std::make_unique<OdbcDataBaseInterfaceAdapter>(VIZ_String(), settings.db_source_name.c_str(),
                                                                    settings.db_user_name.c_str(),
                                                                    settings.db_password.c_str());
        other->Create(false);
        return other;
    }

    db_test::Mariadb_Database mariadb;
};

// Another archiver inserts the user this record names and commits while
// this archiver's insert waits on it: the record is indexed with the other
// archiver's row, with no error status and no reconnection.
TEST_F(Index_State_Mariadb, AUserAddedByAnotherArchiverMeanwhileIsNoError)
{
    DataBaseManager* manager = DataBaseManager::instance();
    manager->Init(settings);
    ASSERT_NE(manager->GetState(), kDbNotInitialised) << host.DoGetValue("status", "db");
    const int64_t anna = archive_schema::UniqueId(12, 34);
    // The other archiver's transaction, from a script of its own (the
    // fixture's client reuses one script file).
    const std::string file = getenv("QVA_ODBC_PASSWORD_FILE");
    const std::string script = Write("other.sql", "begin; insert into users (DISPLAY_NAME, UNIQUE_ID) values ('Anna', " + std::to_string(anna) + "); select sleep(8) into @x; commit;\n");
    std::string answer;
    std::thread other([&] {
        answer = db_test::RunCommand("mariadb --defaults-extra-file='" + file.substr(0, file.rfind('/')) + "/client.cnf' " +
                                     mariadb.name + " < '" + script + "' 2>&1");
    });
    // The other transaction holds its uncommitted row.
    const bool holding = wait_until([&] {
        return mariadb.Sql("set session transaction isolation level read uncommitted; select count(*) from users "
                           "where UNIQUE_ID = " +
                           std::to_string(anna) + ";") == "1\n";
    });
    const std::string record = Record(1, 1);
    DescriptionParser parser(VIZ_String((record.substr(0, record.size() - 4) + ".descr").c_str()));
    ASSERT_TRUE(parser.Parse());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(manager->AddFile(VIZ_String(record.c_str()), parser));
    const auto waited = std::chrono::steady_clock::now() - start;
    other.join();
    ASSERT_TRUE(holding);
    // The insert met the other's uncommitted row and waited for its commit.
    EXPECT_GE(waited, std::chrono::seconds(1)) << answer;
    EXPECT_EQ(mariadb.Sql("select count(*) from users where UNIQUE_ID = " + std::to_string(anna) +
                          "; select count(*) from participants p join users u on p.USER_ID = u.USER_ID;"),
              "1\n1\n");
    for (const std::string& status : DbStatuses())
        EXPECT_EQ(status.find("Error"), std::string::npos) << status;
}

// A forced rebuild on a root that two other archivers share and keep
// writing to: their rows keep their ids, nothing is doubled, no
// participant is left without its record, and the count of rows a reader
// sees never falls below what was there before.
TEST_F(Index_State_Mariadb, ARebuildOnASharedRootKeepsTheOthersRows)
{
    DataBaseManager* manager = DataBaseManager::instance();
    manager->Init(settings);
    {
        // The new index's first fill, over an empty tree.
        auto first = Thread();
        ASSERT_TRUE(first->Scan());
        ASSERT_TRUE(first->FinishRebuild());
    }
    auto others = std::vector<std::unique_ptr<OdbcDataBaseInterfaceAdapter>>();
    others.push_back(OtherArchiver());
    others.push_back(OtherArchiver());
    // As the other archiver's manager adds a record: a transaction rolled
    // back as a deadlock runs again.
    const auto add = [&](OdbcDataBaseInterfaceAdapter& by, const std::string& file) {
        DescriptionParser parser(VIZ_String((file.substr(0, file.size() - 4) + ".descr").c_str()));
        ASSERT_TRUE(parser.Parse());
        for (int attempt = 1;; ++attempt) {
            try {
                by.AddRecord(DataBaseManager::QvIdentifier(file.c_str()), VIZ_String(file.c_str()), parser);
                return;
            } catch (const ODBC_Exception& e) {
                if (!e.Deadlock() || attempt == DataBaseManager::kDeadlockAttempts)
                    throw;
            }
        }
    };
    // Earlier records of the three archivers, and a row whose file is gone.
    for (int i = 1; i <= 60; ++i)
        add(*others[size_t(i % 2)], Record(1 + i % 3, i));
    EXPECT_EQ(mariadb.Sql("insert into media (MEDIA_TYPE, FILENAME) values ('im', '" + root +
                          "im/2015/01/01/000000000999.txt');"),
              "");
    const std::string ids_sql = "select MEDIA_ID, FILENAME from media order by FILENAME;";
    const std::string before = mariadb.Sql(ids_sql);

    settings.db_rebuild_enabled = true;
    auto thread = Thread();
    ASSERT_TRUE(thread->rebuilding());
    std::atomic<bool> done{false};
    std::vector<std::string> counts;
    std::thread reader([&] {
        while (!done)
            counts.push_back(mariadb.Sql("select count(*) from media;"));
    });
    std::vector<std::thread> writers;
    for (size_t w = 0; w < others.size(); ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i)
                add(*others[w], Record(4 + int(w), 100 + i));
        });
    ASSERT_TRUE(thread->Scan());
    for (std::thread& t : writers)
        t.join();
    EXPECT_TRUE(thread->FinishRebuild());
    done = true;
    reader.join();

    // The earlier rows, less the one without a file, with their ids.
    const std::string after = mariadb.Sql(ids_sql);
    std::string kept_before;
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);)
        if (line.find("000000000999") == std::string::npos)
            kept_before += line + "\n";
    std::string earlier_after;
    std::istringstream after_lines(after);
    for (std::string line; std::getline(after_lines, line);)
        if (line.find("/im/2015/01/04/") == std::string::npos && line.find("/im/2015/01/05/") == std::string::npos)
            earlier_after += line + "\n";
    EXPECT_EQ(earlier_after, kept_before);
    EXPECT_EQ(mariadb.Sql("select count(*), count(distinct FILENAME) from media; select count(*) from participants "
                          "where MEDIA_ID not in (select MEDIA_ID from media); select count(*) from rebuild;"),
              "140|140\n0\n0\n");
    for (const std::string& count : counts)
        EXPECT_GE(std::stoi(count), 60) << count;
    for (const std::string& status : DbStatuses())
        EXPECT_EQ(status.find("Error"), std::string::npos) << status;
}

} // namespace
