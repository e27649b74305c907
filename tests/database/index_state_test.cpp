// The index's state has one owner, the database manager: a rebuild run by
// the encoding thread ends exactly once whatever reconnects in between, an
// index file removed while the engine runs is refilled without a restart,
// and on a shared MariaDB index a user another archiver adds first, or a
// rebuild while another archiver writes, leaves no error and no lost,
// doubled or orphaned row. The records go through the real post-processing
// job, as the engine's decode workers run it.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "engine/database/database_adapters.h"
#include "engine/database/database_manager.h"
#include "engine/database/description_parser.h"
#include "engine/database/odbc_adapter.h"
#include "engine/database/sqlite_adapter.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/decoding/record_post_processing.h"
#include "engine/engine_test_util.h"
#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/schema_model.h"
#include "platform/keys/key_container.h"
#include "support/temp_dir.h"
#include "support/child_answer.h"
#include "support/file_text.h"
#include "support/piped_process.h"
#include "support/galera_cluster.h"
#include "support/piped_process.h"
#include "support/record_description.h"
#include "support/test_paths.h"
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

    // The database manager over the back ends of factory, initialised.
    DataBaseManager* ManagerOver(DataBaseAdapterFactory& factory)
    {
        DataBaseManager* manager = DataBaseManager::instance();
        manager->SetAdapterFactory(&factory);
        manager->Init(settings);
        return manager;
    }

    // The records 1 to n of day `day` with their parsed descriptions, as a
    // group the decode workers hand to the index together.
    struct Group {
        std::vector<std::unique_ptr<DescriptionParser>> parsers;
        std::vector<DataBaseManager::FileToAdd> files;
    };
    void MakeGroup(Group& group, int day, int n)
    {
        for (int i = 1; i <= n; ++i) {
            const std::string file = Record(day, i);
            group.parsers.push_back(
                std::make_unique<DescriptionParser>(VIZ_String((file.substr(0, file.size() - 4) + ".descr").c_str())));
            ASSERT_TRUE(group.parsers.back()->Parse());
            group.files.push_back({VIZ_String(file.c_str()), group.parsers.back().get()});
        }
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

    // A group of two records is added while hold() keeps the index from
    // taking them (a lock of another session, held past every wait of the
    // engine's); then release(), and the group is added again. From the
    // first failed statement on (shown before the engine connects again, with
    // reconnects), the overall status names the index (index_name) and "db"
    // the failure, in every text published, until the records are indexed:
    // then both read "Ready".
    void ExpectAHeldIndexShownUntilARecordIsIndexed(const std::string& index_name, bool reconnects,
                                                    const std::function<void()>& hold,
                                                    const std::function<void()>& release)
    {
        DataBaseManager* manager = DataBaseManager::instance();
        ASSERT_NE(manager->GetState(), kDbNotInitialised) << host.DoGetValue("status", "db");
        // The new index filled (with nothing): "Ready".
        bool rows_kept = true;
        uint64_t generation = manager->BeginRebuild(false, rows_kept);
        ASSERT_TRUE(manager->EndRebuild(generation));
        ASSERT_EQ(host.DoGetValue("status", "db"), std::string(kDbStatusReady));
        EngineContext::instance()->SetStatus(kStatusReady);
        Group group;
        MakeGroup(group, 1, 2);
        const size_t from = host.values().size();
        hold();
        std::vector<std::exception_ptr> failures;
        manager->AddFiles(group.files, failures);
        ASSERT_EQ(failures.size(), 2u);
        EXPECT_TRUE(failures[0] && failures[1]);
        // Both statuses name the failure while it stands, whether or not a
        // reconnection published anything.
        const std::string shown = "Data Archive Status: Error on the index: " + index_name + ": ";
        const std::string overall_held = host.DoGetValue("status", "service");
        const std::string db_held = host.DoGetValue("status", "db");
        EXPECT_EQ(overall_held.rfind(shown, 0), 0u) << overall_held;
        EXPECT_EQ(db_held.rfind(std::string(kDbStatusError) + ": ", 0), 0u) << db_held;
        EXPECT_NE(db_held.find(overall_held.substr(shown.size())), std::string::npos)
            << "the two statuses name different failures: " << overall_held << " / " << db_held;
        release();
        manager->AddFiles(group.files, failures);
        EXPECT_FALSE(failures[0] || failures[1]);

        const std::vector<engine_test::Fake_Host::Value> values = host.values();
        bool named = false, ready = false, connected_again = false;
        for (size_t i = from; i < values.size(); ++i) {
            const auto& [section, key, value] = values[i];
            if (section != "status")
                continue;
            if (key == "db" && value == kDbStatusInitializing)
                connected_again = true;
            if (ready)
                continue;
            if (key == "service" && value == kStatusReady) {
                EXPECT_TRUE(named) << "Ready before the index was shown";
                ready = true;
            } else if (key == "service") {
                EXPECT_EQ(value.rfind(shown, 0), 0u) << value;
                if (!named && reconnects) {
                    EXPECT_FALSE(connected_again) << "the index was shown only after a reconnection";
                }
                named = true;
            } else if (key == "db" && named) {
                EXPECT_EQ(value.rfind(kDbStatusError, 0), 0u) << value << " while nothing was indexed";
            }
        }
        EXPECT_TRUE(named);
        EXPECT_TRUE(ready);
        EXPECT_EQ(host.DoGetValue("status", "service"), std::string(kStatusReady));
        EXPECT_EQ(host.DoGetValue("status", "db"), std::string(kDbStatusReady));
    }

    // A forced rebuild asked for (db_rebuild_enabled) at a start while the
    // index cannot be reached (down()), then the index back (up()), on a
    // quiet site: no record comes, the rebuild begins at the next pass and
    // ends, and then both statuses read "Ready": neither the failed
    // connection nor the rebuild's failed start is left standing.
    void ExpectAForcedRebuildAskedWhileDownToEndReady(const std::function<void()>& down,
                                                      const std::function<void()>& up)
    {
        Temp_Folder keys("qva_keys");
        ::setenv(platform::keys::kKeyDirectoryEnv, keys.path().c_str(), 1);
        fs::create_directories(root);
        settings.db_rebuild_enabled = true;
        ASSERT_TRUE(settings.Save(folder / "config.bini", kSettingsContainerName));
        down();
        EngineContext::instance()->SetStatus(kStatusReady);
        auto thread = Thread();
        EXPECT_FALSE(thread->rebuilding());
        const std::string overall = host.DoGetValue("status", "service");
        EXPECT_EQ(overall.rfind("Data Archive Status: Error on the index: ", 0), 0u) << overall;
        const std::string db = host.DoGetValue("status", "db");
        EXPECT_EQ(db.rfind(kDbStatusError, 0), 0u) << db;

        up();
        ASSERT_TRUE(thread->Scan());
        EXPECT_TRUE(thread->rebuilding());
        ASSERT_TRUE(thread->FinishRebuild());
        EXPECT_FALSE(thread->rebuilding());
        EXPECT_FALSE(settings.db_rebuild_enabled);
        EXPECT_EQ(host.DoGetValue("status", "service"), std::string(kStatusReady));
        EXPECT_EQ(host.DoGetValue("status", "db"), std::string(kDbStatusReady));
        // The next quiet pass finds nothing more to do or to show.
        ASSERT_TRUE(thread->Scan());
        EXPECT_FALSE(thread->rebuilding());
        EXPECT_EQ(host.DoGetValue("status", "service"), std::string(kStatusReady));
        EXPECT_EQ(host.DoGetValue("status", "db"), std::string(kDbStatusReady));
        ::unsetenv(platform::keys::kKeyDirectoryEnv);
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

// Another connection (the sqlite3 program) holds the index's write lock
// past every wait of the engine's: the records wait, and the overall status
// names the index from the first failed statement until a record is indexed.
TEST_F(Index_State, AnIndexHeldByAnotherConnectionShowsUntilARecordIsIndexed)
{
    if (!db_test::HaveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    settings.db_interface = "sqlite";
    DataBaseManager::instance()->Init(settings);
    const std::string db = folder.path() + "/db/archive.db";
    const std::string script = folder.path() + "/holder.fifo";
    ASSERT_EQ(::mkfifo(script.c_str(), 0600), 0);
    std::unique_ptr<Piped_Process> holder;
    int feed = -1;
    ExpectAHeldIndexShownUntilARecordIsIndexed(
        db, false,
        [&] {
            holder = std::make_unique<Piped_Process>(
                std::vector<std::string>{"/bin/sh", "-c", "exec sqlite3 -batch '" + db + "' < '" + script + "'"});
            feed = ::open(script.c_str(), O_WRONLY | O_CLOEXEC);
            const std::string take = "begin immediate;\nselect 'held';\n";
            ASSERT_EQ(::write(feed, take.data(), take.size()), ssize_t(take.size()));
            ASSERT_NE(holder->read_until("held", 30000).find("held"), std::string::npos);
        },
        [&] {
            // The end of its input ends the program and its transaction.
            ::close(feed);
            EXPECT_EQ(holder->wait(30000), 0);
        });
}

// The index folder cannot be made at the start (a file stands where it
// belongs), then can.
TEST_F(Index_State, AForcedRebuildAskedWhileTheIndexIsDownEndsReady)
{
    settings.db_interface = "sqlite";
    settings.db_path = "blocker/db/";
    const std::string blocker = Write("blocker", "a file where the index folder should be");
    ExpectAForcedRebuildAskedWhileDownToEndReady([] {}, [&] { fs::remove(blocker); });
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

// What another account of the group may leave at the name of the schema
// lock beside a SQLite index. Each row is checked by a forked process that
// (as root) becomes another account of the group: the index opens at once
// over a file that nobody holds, locked where it stands; anything else is
// never taken for "alone": the index is not opened, at once (a FIFO has no
// writer to wait for; a lock another process holds is waited for until the
// engine stops, not longer), and the status names the index and the lock
// file with the reason. Once the name is clear the index opens, and the
// lock file made is the group's.
struct Schema_Lock_Row {
    const char* name;
    // Run in this process, as root, on the lock's path.
    void (*make)(const std::string& lock);
    // The reason the status gives (after "Can't take the schema lock
    // <file>: "); empty: the index opens.
    const char* shown;
    // The checking process holds the lock itself from another open file
    // and stops the engine while the index waits for it.
    bool held = false;
};

void PrintTo(const Schema_Lock_Row& row, std::ostream* out) { *out << row.name; }

void MakeFifo(const std::string& lock) { ::mkfifo(lock.c_str(), 0644); }

const Schema_Lock_Row kSchemaLockRows[] = {
    {"DanglingLink", [](const std::string& lock) { ::symlink("nowhere", lock.c_str()); },
     "not a regular file: a symbolic link (never followed)"},
    {"LinkToADevice", [](const std::string& lock) { ::symlink("/dev/zero", lock.c_str()); },
     "not a regular file: a symbolic link (never followed)"},
    {"Fifo", MakeFifo, "not a regular file: a FIFO"},
    {"Folder", [](const std::string& lock) { ::mkdir(lock.c_str(), 0755); }, "not a regular file: a folder"},
    {"Socket",
     [](const std::string& lock) {
         sockaddr_un at{};
         at.sun_family = AF_UNIX;
         std::strncpy(at.sun_path, lock.c_str(), sizeof at.sun_path - 1);
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         (void)!::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
         ::close(fd);
     },
     "not a regular file: a socket"},
    {"OtherAccountUnreadable", [](const std::string& lock) { ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0600)); },
     "Permission denied"},
    {"OtherAccountNobodyHolds",
     [](const std::string& lock) { ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0644)); }, ""},
    {"OtherAccountHeldUntilTheStop",
     [](const std::string& lock) { ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0644)); },
     "the wait for another process's lock was ended", true},
};

class Schema_Lock : public Index_State, public ::testing::WithParamInterface<Schema_Lock_Row> {};

TEST_P(Schema_Lock, IsShownWithItsReasonAtOnce)
{
    const Schema_Lock_Row& row = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can leave a file of another account";
    settings.db_interface = "sqlite";
    const std::string db = folder.path() + "/db/";
    const std::string lock = db + "archive.db-schema.lock";
    fs::create_directories(db);
    ::chmod(folder.path().c_str(), 0755);
    ASSERT_EQ(::chown(db.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(db.c_str(), 02775), 0);
    row.make(lock);
    ::lchown(lock.c_str(), 65534, 65534);
    struct stat left {};
    ASSERT_EQ(::lstat(lock.c_str(), &left), 0);

    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(answer[0]);
        if (::setgid(65534) != 0 || ::setuid(65533) != 0)
            ::_exit(2);
        EngineContext::instance()->SetStatus(kStatusReady);
        int held = -1;
        std::thread stopper;
        if (row.held) {
            held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            if (held < 0 || ::flock(held, LOCK_EX) != 0)
                ::_exit(3);
            stopper = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                // What the engine's stop does first.
                DataBaseManager::instance()->RequestStop();
            });
        }
        DataBaseManager::instance()->Init(settings);
        if (stopper.joinable())
            stopper.join();
        struct stat now {};
        ::lstat(lock.c_str(), &now);
        const std::string report = std::string(DataBaseManager::instance()->GetState() == kDbNotInitialised
                                                   ? "not opened"
                                                   : "opened") +
            (now.st_ino == left.st_ino ? " in place\n" : " replaced\n") + host.DoGetValue("status", "service");
        (void)!::write(answer[1], report.data(), report.size());
        ::_exit(0);
    }
    // Whatever stands at the name, the check answers at once.
    const ChildAnswer answered = AwaitChildAnswer(answer, pid);
    const std::string& report = answered.text;
    ASSERT_FALSE(answered.hung) << "the index did not answer: " << report;
    ASSERT_TRUE(answered.ok) << "the checking process failed: " << answered.status;
    if (!*row.shown) {
        EXPECT_EQ(report, "opened in place\n" + std::string(kStatusReady));
        return;
    }
    EXPECT_EQ(report, "not opened in place\nData Archive Status: Error on the index: " + db + "archive.db: Can't take the schema lock " + lock + ": " + row.shown);

    std::error_code ec;
    fs::remove_all(lock, ec);
    EngineContext::instance()->SetStatus(kStatusReady);
    DataBaseManager::instance()->Init(settings);
    EXPECT_NE(DataBaseManager::instance()->GetState(), kDbNotInitialised);
    EXPECT_EQ(host.DoGetValue("status", "service"), std::string(kStatusReady));
    struct stat st;
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u) << "the group's as well";
}

INSTANTIATE_TEST_SUITE_P(Rows, Schema_Lock, ::testing::ValuesIn(kSchemaLockRows),
                         [](const ::testing::TestParamInfo<Schema_Lock_Row>& info) {
                             return std::string(info.param.name);
                         });

// The end of a rebuild removes the row of a record whose file is gone, and
// only then: a file that cannot be examined (an I/O error or a denied
// access on that one file, made by strace's fault injection in the process
// that sweeps) keeps its row, and the file stays untouched.
TEST_F(Index_State, TheSweepRemovesOnlyTheRowsOfFilesThatAreGone)
{
    if (!db_test::HaveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    const struct {
        const char* name;
        const char* fault; // injected into every stat of the file; none: the file is removed
        bool kept;
    } cases[] = {
        {"file removed", nullptr, false},
        {"I/O error", "EIO", true},
        {"access denied", "EACCES", true},
        {"stale handle of a network share", "ESTALE", true},
    };
    const std::string db_folder = folder.path() + "/db/";
    const std::string db = db_folder + "archive.db";
    fs::create_directories(db_folder);
    std::vector<std::string> files;
    {
        SqliteDataBaseInterfaceAdapter index{VIZ_String(db_folder.c_str()), VIZ_String(db.c_str())};
        index.Create(false);
        for (size_t i = 0; i < std::size(cases); ++i) {
            files.push_back(Record(1, int(i) + 1));
            DescriptionParser parser(VIZ_String((files.back().substr(0, files.back().size() - 4) + ".descr").c_str()));
            ASSERT_TRUE(parser.Parse());
            index.AddRecord(DataBaseManager::QvIdentifier(files.back().c_str()), VIZ_String(files.back().c_str()),
                            parser);
        }
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string& file = files[i];
        if (!c.fault)
            fs::remove(file);
        // The sweep runs in a child that waits until strace is attached.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t sweeper = ::fork();
        ASSERT_GE(sweeper, 0);
        if (sweeper == 0) {
            ::close(go[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 1)
                ::_exit(2);
            try {
                SqliteDataBaseInterfaceAdapter index{VIZ_String(db_folder.c_str()), VIZ_String(db.c_str())};
                index.SetOwnRoots({VIZ_String(root.c_str())});
                index.RemoveRowsWithoutFile();
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        ::close(go[0]);
        const std::string trace = folder.path() + "/strace.log";
        pid_t tracer = -1;
        if (c.fault) {
            const std::string command = "exec strace -qq -o '" + trace + "' -p " + std::to_string(sweeper) + " -P '" +
                file + "' -e trace=%%stat -e inject=%%stat:error=" + c.fault;
            const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
            ASSERT_EQ(::posix_spawn(&tracer, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
            const bool attached = wait_until([&] {
                const std::string status = file_text("/proc/" + std::to_string(sweeper) + "/status");
                const size_t at = status.find("TracerPid:\t");
                return at != std::string::npos && status.compare(at + 11, 2, "0\n") != 0;
            });
            EXPECT_TRUE(attached) << "strace did not attach";
        }
        ASSERT_EQ(::write(go[1], "x", 1), 1);
        ::close(go[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (tracer > 0) {
            ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
            EXPECT_NE(file_text(trace).find("(INJECTED)"), std::string::npos) << file_text(trace);
        }
        EXPECT_EQ(db_test::Sqlite3(db, "select count(*) from media where FILENAME = '" + file + "';"),
                  c.kept ? "1\n" : "0\n");
        EXPECT_EQ(fs::exists(file), c.kept);
    }
    // The rows of the other records stayed.
    EXPECT_EQ(db_test::Sqlite3(db, "select count(*) from media; select count(*) from participants where MEDIA_ID "
                                   "not in (select MEDIA_ID from media);"),
              std::to_string(std::size(cases) - 1) + "\n0\n");
}

// The engine's ODBC adapter with a test's hook after steps of a record's
// transaction: "media" (a media row inserted and its id read),
// "participant" (a user participant) and "commit" (just before the commit).
class Stepped_Adapter : public OdbcDataBaseInterfaceAdapter {
public:
    using Step = std::function<void(Stepped_Adapter&, const std::string&)>;
    Stepped_Adapter(const VIZ_String& source, const VIZ_String& user, const VIZ_String& password, const Step& step)
        : OdbcDataBaseInterfaceAdapter(VIZ_String(), source, user, password), step_(step)
    {
    }

    // The server drops the open transaction and the engine hears nothing of
    // it, as when a cluster aborts it and reports that on a command that
    // gets no answer: what follows runs as a transaction of its own.
    void RollBackUnseen()
    {
        OdbcDataBaseInterfaceAdapter::DoExecuteSql("rollback", nullptr, [](DbRow&) {});
    }

protected:
    int64_t AddMedia(const VIZ_String& qv_id, const VIZ_String& path, DescriptionParser& description) override
    {
        const int64_t id = OdbcDataBaseInterfaceAdapter::AddMedia(qv_id, path, description);
        Hook("media");
        return id;
    }
    void AddUserParticipant(int64_t media_id, int64_t user_id, int32_t role) override
    {
        OdbcDataBaseInterfaceAdapter::AddUserParticipant(media_id, user_id, role);
        Hook("participant");
    }
    void CommitRecord() override
    {
        Hook("commit");
        OdbcDataBaseInterfaceAdapter::CommitRecord();
    }

private:
    void Hook(const char* step)
    {
        if (step_)
            step_(*this, step);
    }
    const Step& step_;
};

// Builds Stepped_Adapters that share the factory's hook.
class Stepped_Factory : public DataBaseAdapterFactory {
public:
    std::unique_ptr<DataBaseInterface> BuildOdbc(const VIZ_String&, const VIZ_String& source, const VIZ_String& user,
                                                 const VIZ_String& password, int& server_type) override
    {
        auto adapter = std::make_unique<Stepped_Adapter>(source, user, password, step);
        server_type = adapter->GetServerType();
        return adapter;
    }
    std::unique_ptr<DataBaseInterface> BuildSqlite(const VIZ_String& folder, const VIZ_String& file) override
    {
        return EngineAdapters().BuildSqlite(folder, file);
    }

    Stepped_Adapter::Step step;
};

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
// writing to, a group of records per transaction as archivers add them:
// their rows keep their ids, nothing is doubled, no participant is left
// without its record, and the count of rows a reader sees never falls
// below what was there before.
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
    // As the other archiver's manager adds a group of records, in one
    // transaction: a group rolled back as a deadlock runs again whole.
    const auto add = [&](OdbcDataBaseInterfaceAdapter& by, const std::vector<std::string>& files) {
        std::vector<std::unique_ptr<DescriptionParser>> parsers;
        std::vector<DataBaseInterface::NewRecord> group;
        for (const std::string& file : files) {
            parsers.push_back(
                std::make_unique<DescriptionParser>(VIZ_String((file.substr(0, file.size() - 4) + ".descr").c_str())));
            ASSERT_TRUE(parsers.back()->Parse());
            group.push_back(
                {DataBaseManager::QvIdentifier(file.c_str()), VIZ_String(file.c_str()), parsers.back().get()});
        }
        for (int attempt = 1;; ++attempt) {
            try {
                by.AddRecords(group);
                return;
            } catch (const ODBC_Exception& e) {
                if (!e.Deadlock() || attempt == DataBaseManager::kDeadlockAttempts)
                    throw;
            }
        }
    };
    // Earlier records of the three archivers, and a row whose file is gone.
    for (int i = 1; i <= 60; i += 3)
        add(*others[size_t(i % 2)], {Record(1 + i % 3, i), Record(1 + (i + 1) % 3, i + 1), Record(1 + (i + 2) % 3, i + 2)});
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
            for (int i = 0; i < 40; i += 4)
                add(*others[w], {Record(4 + int(w), 100 + i), Record(4 + int(w), 101 + i), Record(4 + int(w), 102 + i), Record(4 + int(w), 103 + i)});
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

// The server drops a group's open transaction unseen at one step: the rows
// before that step are gone and the statements after it run as a
// transaction of their own. The engine finds the group's rows missing,
// rolls the rest back and adds the whole group again: every record once,
// each with its participants, every participant with its record and its
// user, and no error shown.
TEST_F(Index_State_Mariadb, AGroupCutShortUnseenIsAddedAgainWhole)
{
    const struct {
        const char* name;
        const char* step;
        int nth;
    } cases[] = {
        {"after the first record's media row", "media", 1},
        {"after the first record's new user", "participant", 1},
        {"in the last record", "participant", 3},
        {"just before the commit", "commit", 1},
    };
    Stepped_Factory factory;
    DataBaseManager* manager = ManagerOver(factory);
    ASSERT_NE(manager->GetState(), kDbNotInitialised) << host.DoGetValue("status", "db");
    EngineContext::instance()->SetStatus(kStatusReady);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        Group group;
        MakeGroup(group, int(i) + 1, 3);
        int seen = 0;
        int cuts = 0;
        factory.step = [&](Stepped_Adapter& adapter, const std::string& step) {
            if (step == c.step && ++seen == c.nth && cuts++ == 0)
                adapter.RollBackUnseen();
        };
        std::vector<std::exception_ptr> failures;
        manager->AddFiles(group.files, failures);
        factory.step = nullptr;
        EXPECT_EQ(cuts, 1);
        for (const std::exception_ptr& failure : failures)
            EXPECT_FALSE(failure);
        EXPECT_EQ(mariadb.Sql("select count(*), count(distinct FILENAME) from media where FILENAME like '" + root +
                              "im/2015/01/0" + std::to_string(i + 1) + "/%';"),
                  "3|3\n");
    }
    EXPECT_EQ(mariadb.Sql("select count(*) from participants where MEDIA_ID not in (select MEDIA_ID from media); "
                          "select count(*) from media where MEDIA_ID not in (select MEDIA_ID from participants); "
                          "select count(*) from participants where USER_ID is not null and USER_ID not in (select "
                          "USER_ID from users); select count(*) from users;"),
              "0\n0\n0\n1\n");
    EXPECT_EQ(host.DoGetValue("status", "service"), std::string(kStatusReady));
    for (const std::string& status : DbStatuses())
        EXPECT_EQ(status.find("Error"), std::string::npos) << status;
    manager->Stop();
}

// The server ends the result of the statement that reads a new row's id
// with a deadlock, after its first row (as a Galera node reports an abort
// that landed while the statement ran): the group is rolled back and runs
// again at once on the same session, whose statements all reach the
// server, instead of waiting for the rest of the spoiled result until the
// session's bound.
TEST_F(Index_State_Mariadb, AGroupRolledBackOnASpoiledIdReadRunsAgainAtOnce)
{
    const char* socket = getenv("QVA_MARIADB_SOCKET");
    if (!socket)
        GTEST_SKIP() << "no MariaDB socket (QVA_MARIADB_SOCKET) to relay to";
    const std::string arm = folder.path() + "/spoil";
    Piped_Process relay({test_paths::python(), test_paths::source("tests/peers/mariadb_spoiling_relay.py"), socket,
                         "LAST_INSERT_ID", arm});
    const std::string port = relay.read_line();
    ASSERT_EQ(port.rfind("port ", 0), 0u) << port;
    const std::string source = mariadb.name + "_relay";
    mariadb.AddSourceAtPort(source, std::atoi(port.c_str() + 5));
    settings.db_source_name = source.c_str();

    Stepped_Factory factory;
    DataBaseManager* manager = ManagerOver(factory);
    ASSERT_NE(manager->GetState(), kDbNotInitialised) << host.DoGetValue("status", "db");
    int medias = 0;
    bool armed = false;
    factory.step = [&](Stepped_Adapter&, const std::string& step) {
        if (step == "media")
            ++medias;
        // The next id read (the second record's) is spoiled.
        if (step == "participant" && !armed) {
            armed = true;
            std::ofstream{arm};
        }
    };
    Group group;
    MakeGroup(group, 1, 3);
    std::vector<std::exception_ptr> failures;
    const auto start = std::chrono::steady_clock::now();
    manager->AddFiles(group.files, failures);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    factory.step = nullptr;
    EXPECT_NE(relay.read_until("spoiled execution", 5000).find("spoiled execution"), std::string::npos);
    for (const std::exception_ptr& failure : failures)
        EXPECT_FALSE(failure);
    // The group ran again from its start, as a group, well within the
    // session's bound.
    EXPECT_GE(medias, 4);
    EXPECT_LT(seconds, OdbcDataBaseInterfaceAdapter::kAnswerSeconds / 2);
    EXPECT_EQ(mariadb.Sql("select count(*), count(distinct FILENAME) from media; select count(*) from participants "
                          "where MEDIA_ID not in (select MEDIA_ID from media); select count(*) from media where "
                          "MEDIA_ID not in (select MEDIA_ID from participants);"),
              "3|3\n0\n0\n");
    for (const std::string& status : DbStatuses())
        EXPECT_EQ(status.find("Error"), std::string::npos) << status;
    manager->Stop();
}

// A group that cannot be added after every retry leaves its records to the
// caller (their save descriptors stay for the scan's retry) and names the
// index and the failure in the overall status; the status reads "Ready"
// again with the next record that is indexed.
TEST_F(Index_State_Mariadb, AnIndexFailureShowsUntilARecordIsIndexedAgain)
{
    Stepped_Factory factory;
    DataBaseManager* manager = ManagerOver(factory);
    ASSERT_NE(manager->GetState(), kDbNotInitialised) << host.DoGetValue("status", "db");
    EngineContext::instance()->SetStatus(kStatusReady);
    bool failing = true;
    factory.step = [&](Stepped_Adapter&, const std::string& step) {
        if (failing && step == "participant")
            throw ODBC_Exception(VIZ_String("Table 'participants' is read only"), "HY000", 1036);
    };
    Group group;
    MakeGroup(group, 1, 2);
    std::vector<std::exception_ptr> failures;
    manager->AddFiles(group.files, failures);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_TRUE(failures[0] && failures[1]);
    const std::string overall = host.DoGetValue("status", "service");
    EXPECT_EQ(overall.rfind("Data Archive Status: Error on the index: ODBC source " + mariadb.name + ": ", 0), 0u)
        << overall;
    EXPECT_NE(overall.find("is read only"), std::string::npos) << overall;
    EXPECT_EQ(mariadb.Sql("select count(*) from media; select count(*) from participants;"), "0\n0\n");

    failing = false;
    manager->AddFiles(group.files, failures);
    EXPECT_FALSE(failures[0] || failures[1]);
    EXPECT_EQ(host.DoGetValue("status", "service"), std::string(kStatusReady));
    EXPECT_EQ(host.DoGetValue("status", "db"), std::string(kDbStatusReady));
    EXPECT_EQ(mariadb.Sql("select count(*) from media;"), "2\n");
    manager->Stop();
}

// The data source cannot be reached at the start (the server is not
// there under its name), then can.
TEST_F(Index_State_Mariadb, AForcedRebuildAskedWhileTheIndexIsDownEndsReady)
{
    const std::string source = settings.db_source_name.c_str();
    ExpectAForcedRebuildAskedWhileDownToEndReady([&] { settings.db_source_name = "qva_source_not_there"; },
                                                 [&] { settings.db_source_name = source; });
}

// Builds the engine's ODBC adapters with a short bound on an unanswered
// statement.
class Short_Bound_Factory : public DataBaseAdapterFactory {
public:
    static constexpr int kBound = 2;
    std::unique_ptr<DataBaseInterface> BuildOdbc(const VIZ_String&, const VIZ_String& source, const VIZ_String& user,
                                                 const VIZ_String& password, int& server_type) override
    {
        auto adapter = std::make_unique<OdbcDataBaseInterfaceAdapter>(VIZ_String(), source, user, password, kBound);
        server_type = adapter->GetServerType();
        return adapter;
    }
    std::unique_ptr<DataBaseInterface> BuildSqlite(const VIZ_String& folder, const VIZ_String& file) override
    {
        return EngineAdapters().BuildSqlite(folder, file);
    }
};

// Another session holds the media table (a read lock, then a write lock)
// past the index session's bound, again and again across its reconnects:
// the overall status names the index from the first statement that fails
// at the bound until a record is indexed, never "Ready" in between.
TEST_F(Index_State_Mariadb, AnIndexHeldPastTheBoundShowsUntilARecordIsIndexed)
{
    Short_Bound_Factory factory;
    ManagerOver(factory);
    for (const char* lock : {"lock tables media read", "lock tables media write"}) {
        SCOPED_TRACE(lock);
        std::unique_ptr<Server> holder;
        ExpectAHeldIndexShownUntilARecordIsIndexed(
            "ODBC source " + mariadb.name, true,
            [&] {
                holder = std::make_unique<Server>(settings.db_source_name.c_str(), settings.db_user_name.c_str(),
                                                  settings.db_password.c_str());
                holder->Execute(lock);
            },
            [&] {
                holder->Execute("unlock tables");
                holder.reset();
            });
        mariadb.Sql("delete from participants; delete from media;");
    }
}

// On the Galera cluster: while a group's transaction on node 1 holds a new
// user's row, node 2 inserts the same user and commits first, so node 1
// aborts the group's transaction (a brute-force abort) when it applies
// node 2's write. The group is rolled back and added again as a group:
// every node holds its records whole, with node 2's user, and no error.
class Index_State_Galera : public Index_State {
protected:
    void SetUp() override
    {
        Index_State::SetUp();
        std::string why = cluster.Open();
        odbc_test::Account account;
        if (why.empty() && !odbc_test::ReadAccount(account, why))
            why = "no account for the cluster: " + why;
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(cluster.Sql(1, "drop database if exists qvgalera; create database qvgalera character set utf8mb4;",
                              false),
                  "");
        settings.db_interface = "odbc";
        settings.db_source_name = "qvgalera1";
        settings.db_user_name = account.user.c_str();
        settings.db_password = account.password.c_str();
    }

    int BruteForceAborts(int node)
    {
        const std::string out = cluster.Sql(node, "show status like 'wsrep_local_bf_aborts';", false);
        const size_t tab = out.find('\t');
        return tab == std::string::npos ? -1 : std::atoi(out.c_str() + tab + 1);
    }

    galera_test::Cluster cluster;
};

TEST_F(Index_State_Galera, AGroupAbortedByAnotherNodesCommitIsAddedAgainWhole)
{
    Stepped_Factory factory;
    DataBaseManager* manager = ManagerOver(factory);
    ASSERT_NE(manager->GetState(), kDbNotInitialised) << host.DoGetValue("status", "db");
    const int aborts_before = BruteForceAborts(1);
    const std::string anna = std::to_string(archive_schema::UniqueId(12, 34));
    std::string node2;
    int medias = 0;
    factory.step = [&](Stepped_Adapter&, const std::string& step) {
        if (step == "media")
            ++medias;
        if (step != "participant" || !node2.empty())
            return;
        // The group's first record holds its new user "Anna", uncommitted.
        node2 = cluster.Sql(2, "insert into users (DISPLAY_NAME, UNIQUE_ID) values ('Anna (node 2)', " + anna + "); select 'committed';");
        // Node 1 has applied node 2's write (and aborted the group) once a
        // causal read of it there answers.
        cluster.Sql(1, "set session wsrep_sync_wait = 1; select count(*) from users; set session wsrep_sync_wait = 0;");
    };
    Group group;
    MakeGroup(group, 1, 3);
    std::vector<std::exception_ptr> failures;
    manager->AddFiles(group.files, failures);
    factory.step = nullptr;
    EXPECT_EQ(node2, "committed\n");
    for (const std::exception_ptr& failure : failures)
        EXPECT_FALSE(failure);
    EXPECT_GT(BruteForceAborts(1), aborts_before) << "node 2's commit did not abort the group's transaction";
    // The group ran again from its start, as a group.
    EXPECT_GE(medias, 4);
    for (int node = 1; node <= 3; ++node) {
        SCOPED_TRACE("node " + std::to_string(node));
        EXPECT_EQ(cluster.Sql(node, "set session wsrep_sync_wait = 1; select count(*), count(distinct FILENAME) from "
                                    "media; select count(*) from participants where MEDIA_ID not in (select MEDIA_ID "
                                    "from media); select count(*) from media where MEDIA_ID not in (select MEDIA_ID "
                                    "from participants); select count(*) from participants p join users u on "
                                    "p.USER_ID = u.USER_ID where u.DISPLAY_NAME like 'Anna%'; select count(*) from "
                                    "users; set session wsrep_sync_wait = 0;"),
                  "3\t3\n0\n0\n3\n1\n");
    }
    for (const std::string& status : DbStatuses())
        EXPECT_EQ(status.find("Error"), std::string::npos) << status;
    manager->Stop();
}

} // namespace
