// The database manager over a recording back end: the choice of back end,
// the status texts and states of initialisation, the retry-once rule per
// operation and failure kind, the record's QV identifier, call-associated
// data, and the stop while decode workers are adding records.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/fake_database.h"
#include "engine/context/engine_context.h"
#include "engine/database/database_adapters.h"
#include "engine/database/database_manager.h"
#include "engine/database/query_clients.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/sqlite_exception.h"
#include "engine/engine_test_util.h"
#include "engine/odbc/odbc_wrapper.h"
#include "support/thrown_text.h"
#include "support/wait_until.h"
#include "viz/lib_c_global.h"
#include "viz/viz_singleton.h"

namespace {

using db_test::Fake_Adapter;
using db_test::Fake_Factory;
using db_test::Fake_Log;

// Drives the DataBaseManager singleton through initialisation, failures, reconnection and stop,
// mostly over a fake factory and adapter that log each call. The Manager fixture connects three
// things a test then compares: the back-end log, the status texts sent to the fake host, and the
// manager's state. Failures are injected in two places, by the factory's fail_build while an
// adapter is being built and by the hook inside an adapter's operation. The threaded tests at the
// end cover stopping and interrupting while work is in progress.
TEST(QvIdentifier, IsTheFolderFiveLevelsAboveTheFile)
{
    // Both separators count, even mixed in one path. In /s/a\qv2/callrec\2010/05\06/f.wav, going
    // up from f.wav past 06, 05, 2010 and callrec reaches qv2. A path with too few levels, or with
    // an empty name at that place as in /s//callrec, gives the empty text rather than an error.
    const struct {
        const char* path;
        const char* id;
    } cases[] = {
        {"D:\\a\\qv1\\callrec\\2010\\05\\06\\000000000001.wav", "qv1"},
        {"qv1\\callrec\\2010\\05\\06\\f.wav", "qv1"},
        {"/da_storage/qv1/callrec/2010/05/06/000000000001.wav", "qv1"},
        {"qv1/callrec/2010/05/06/f.wav", "qv1"},
        {"/s/a\\qv2/callrec\\2010/05\\06/f.wav", "qv2"},
        {"callrec/2010/05/06/f.wav", ""},
        {"/callrec/2010/05/06/f.wav", ""},
        {"f.wav", ""},
        {"", ""},
        {"/s//callrec/2010/05/06/f.wav", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(DataBaseManager::QvIdentifier(c.path).c_str()), c.id) << c.path;
}

class Manager : public db_test::Runtime_Fixture {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        EngineContext::instance()->SetHost(&host);
        // Runs for each adapter the factory makes and copies the fixture's fields as they are at
        // that moment. A test must therefore set hook, create_result and client_sql before the
        // Init or reconnection that is to see them; an adapter already built keeps its old values.
        factory.setup = [this](Fake_Adapter& a) {
            a.create_result = create_result;
            a.hook = hook;
            a.client_sql = client_sql;
        };
        manager()->SetAdapterFactory(&factory);
        settings.db_root = "/r/";
        settings.db_path = "db/";
        settings.db_source_name = "dsn";
        settings.db_user_name = "user";
        settings.db_password = "secret";
    }
    void TearDown() override
    {
        // The host is a member of the fixture, so the context must let go of it before the fixture
        // is destroyed.
        EngineContext::instance()->SetHost(nullptr);
        Runtime_Fixture::TearDown();
    }

    static DataBaseManager* manager() { return DataBaseManager::instance(); }

    // The "status"."db" texts, in order.
    std::vector<std::string> statuses()
    {
        // Repeated texts are kept, because tests count on the exact sequence, for example two
        // "initializing" entries in a row for a new schema.
        std::vector<std::string> out;
        for (const auto& v : host.values())
            if (v.section == "status" && v.key == "db")
                out.push_back(v.value);
        return out;
    }

    // A parsed description of the given type in the test's folder.
    std::unique_ptr<DescriptionParser> Description(const std::string& type, const std::string& info = "")
    {
        // The file is named after the type, so descriptions of different types do not overwrite
        // each other within one test.
        auto d = std::make_unique<DescriptionParser>(
            Write(type + ".descr", "<data type=\"" + type + "\"><from><user boxId=\"1\" dbId=\"2\"/></from>" + info + "</data>")
                .c_str());
        EXPECT_TRUE(d->Parse());
        return d;
    }

    engine_test::Fake_Host host;
    std::shared_ptr<Fake_Log> log = std::make_shared<Fake_Log>();
    Fake_Factory factory{log};
    bool create_result = false;
    std::function<void(const std::string&)> hook;
    std::function<std::unique_ptr<ClientSqlConnection>()> client_sql;
    ViviZuruvodSettings settings;
};

TEST_F(Manager, InitialisationChoosesTheBackEnd)
{
    // The expected state is 3 when an existing schema was opened, 1 when Create made a new one,
    // and 0 when nothing was built. The interface name is compared with its case, so "SQLite" and
    // "ODBC" are refused just like the empty name. The sqlite path is db_root, db_path and
    // archive.db joined: "/r/" and "db/" give /r/db/archive.db.
    const struct {
        const char* interface;
        bool created;
        const char* build;
        std::vector<std::string> statuses;
        int state;
        int server_type;
    } cases[] = {
        {"sqlite", false, "BuildSqlite(/r/db/,/r/db/archive.db)", {kDbStatusInitializing, kDbStatusReady}, 3, 3},
        {"sqlite", true, "BuildSqlite(/r/db/,/r/db/archive.db)", {kDbStatusInitializing, kDbStatusInitializing}, 1, 3},
        {"odbc", false, "BuildOdbc(/r/db/,dsn,user)", {kDbStatusInitializing, kDbStatusReady}, 3, 2},
        {"SQLite", false, "", {kDbStatusInitializing, std::string(kDbStatusError) + ": db_interface \"SQLite\" names no index (odbc or sqlite)"}, 0, 0},
        {"ODBC", false, "", {kDbStatusInitializing, std::string(kDbStatusError) + ": db_interface \"ODBC\" names no index (odbc or sqlite)"}, 0, 0},
        {"", false, "", {kDbStatusInitializing, std::string(kDbStatusError) + ": db_interface \"\" names no index (odbc or sqlite)"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interface);
        // The manager keeps its state from row to row, so each row restarts the fixture. The log
        // is cleared after that, since the restart may itself leave lines such as "~adapter".
        TearDown();
        SetUp();
        log->clear();
        create_result = c.created;
        settings.db_interface = c.interface;
        // The host is not renewed by the restart and still holds the texts of earlier rows, so
        // only those added by this Init are compared.
        const size_t before = statuses().size();
        manager()->Init(settings);
        const std::vector<std::string> all = statuses();
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.statuses);
        EXPECT_EQ(manager()->GetState(), c.state);
        EXPECT_EQ(manager()->GetServerType(), c.server_type);
        std::vector<std::string> calls;
        // An empty build text stands for a refused interface name, for which no adapter may be
        // made and no call logged.
        if (*c.build) {
            calls = {c.build, "DoCreate(check)"};
        }
        // A new schema carries the rebuild marker.
        if (c.created)
            calls.push_back("DoStartRebuild()");
        EXPECT_EQ(log->lines(), calls);
    }
}

TEST_F(Manager, FailedBuildsShowTheirTextAndLeaveTheState)
{
    settings.db_interface = "sqlite";
    // The text of this exception follows the error prefix in the status. The std::runtime_error
    // below is not one of the program's own exceptions and leaves only the bare error status,
    // without its text.
    factory.fail_build = [] { throw SQLiteException(14, "Cannot open db: %s", "/r/db/archive.db"); };
    manager()->Init(settings);
    factory.fail_build = [] { throw std::runtime_error("not a runtime exception"); };
    manager()->Init(settings);
    EXPECT_EQ(statuses(), (std::vector<std::string>{kDbStatusInitializing, "Data Base Status: Error: Cannot open db: /r/db/archive.db", kDbStatusInitializing, kDbStatusError}));
    EXPECT_EQ(manager()->GetState(), 0);
    EXPECT_EQ(thrown_text<DB_Exception>([&] { manager()->GetFileName(1); }), "Database is not connected");
}

// Archivers opening one index on two nodes of a cluster: a schema step that
// another node's work rolled back (a lost certification) is run again
// without an error shown; one that keeps failing shows its text.
TEST_F(Manager, AnOpeningRolledBackByTheClusterIsRunAgainWithoutAnError)
{
    settings.db_interface = "odbc";
    const VIZ_String deadlock("Deadlock found when trying to get lock; try restarting transaction");
    // Two builds are rolled back and the third succeeds, all within one Init, so the host sees a
    // single "initializing" followed by "ready".
    int rollbacks = 2;
    factory.fail_build = [&] {
        if (rollbacks > 0) {
            --rollbacks;
            throw ODBC_Exception(deadlock, "40001", 1213);
        }
    };
    manager()->Init(settings);
    EXPECT_EQ(statuses(), (std::vector<std::string>{kDbStatusInitializing, kDbStatusReady}));
    EXPECT_EQ(manager()->GetState(), 3);

    // Exactly as many rollbacks as there are attempts, so the last attempt fails too and its text
    // is shown. The count ending at 0 proves that every attempt was used; one more would have
    // succeeded.
    rollbacks = DataBaseManager::kDeadlockAttempts;
    manager()->Init(settings);
    EXPECT_EQ(statuses().back(), std::string("Data Base Status: Error: ") + deadlock.c_str());
    EXPECT_EQ(rollbacks, 0);
}

TEST_F(Manager, TheEnginesOdbcBackEndOverAnUnknownSourceSaysWhy)
{
    // Without a test factory the engine's own adapters are used, so this Init goes through the
    // machine's ODBC driver manager. IM002 is the ODBC state for a data source name that was not
    // found; only that and the prefix are compared, as the rest of the text is the driver
    // manager's.
    manager()->SetAdapterFactory(nullptr);
    settings.db_interface = "odbc";
    settings.db_source_name = "qva-no-such-source";
    manager()->Init(settings);
    const std::string status = statuses().back();
    EXPECT_EQ(status.rfind("Data Base Status: Error: ", 0), 0u) << status;
    EXPECT_NE(status.find("SQL state: IM002"), std::string::npos) << status;
    EXPECT_EQ(manager()->GetState(), 0);
}

TEST_F(Manager, AFailedCreateKeepsTheAdapter)
{
    settings.db_interface = "sqlite";
    // Fails after the adapter has been built, unlike fail_build. The state is 0 in both cases, but
    // here the adapter remains, so GetFileName still gets an answer instead of "Database is not
    // connected".
    hook = [](const std::string& op) {
        if (op == "DoCreate")
            throw SQLiteException(1, "Cannot open db");
    };
    manager()->Init(settings);
    EXPECT_EQ(statuses().back(), "Data Base Status: Error: Cannot open db");
    EXPECT_EQ(manager()->GetState(), 0);
    EXPECT_EQ(manager()->GetFileName(5), "/a/f.wav"); // reaches the kept adapter
}

TEST_F(Manager, OperationsWithoutAnInterface)
{
    settings.db_interface = "none";
    manager()->Init(settings);
    DbRows rows;
    // Each of these has to tell its caller that nothing was done, so each throws code 1. The three
    // calls after the loop report it more quietly: ExecuteSql without rows to fill and Create
    // answer false, and RepairMp3Names simply returns.
    const std::vector<std::function<void()>> ops = {
        [&] { manager()->ExecuteSql("select 1", &rows, nullptr); },
        [] { manager()->GetFileName(1); },
        [] { manager()->DeleteRecord(1); },
        [] { manager()->GetLastProcessedFile("/s/"); },
        [] { manager()->DoneRebuild(); },
    };
    for (const auto& op : ops) {
        try {
            op();
            ADD_FAILURE() << "no exception";
        } catch (const DB_Exception& e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_STREQ(e.what(), "Database is not connected");
        }
    }
    EXPECT_FALSE(manager()->ExecuteSql("select 1", nullptr, nullptr));
    EXPECT_FALSE(manager()->Create(true));
    manager()->RepairMp3Names();
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(Manager, CreateWithRebuildSetsTheMarker)
{
    settings.db_interface = "sqlite";
    manager()->Init(settings);
    log->clear();
    create_result = true;
    EXPECT_FALSE(manager()->Create(true)); // the adapter of Init answers false
    manager()->RepairMp3Names();
    // The rebuild marker is set because the caller forced a rebuild, even though the adapter's
    // Create answered false. In Init, without force, it depends on that answer.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"DoCreate(force)", "DoStartRebuild()", "RepairMp3Names()"}));
}

// Which failures each operation retries after a reconnection.
TEST_F(Manager, RetryOnceRule)
{
    // These values index both kind_names and Op::retries, so the three must keep the same order.
    enum Kind { kOdbc,
                kDb,
                kSqlite };
    const char* kind_names[] = {"ODBC_Exception", "DB_Exception", "SQLiteException"};
    struct Op {
        const char* name;
        const char* back_end_op;
        std::function<void(DataBaseManager*, DescriptionParser&)> run;
        bool retries[3];
    };
    // An ODBC failure is retried by all six operations, a DB_Exception only by AddFile and
    // ExecuteSql, and an SQLiteException by none.
    const std::vector<Op> ops = {
        {"AddFile", "AddMedia", [](DataBaseManager* m, DescriptionParser& d) { m->AddFile("/s/qv1/callrec/2010/05/06/f.wav", d); }, {true, true, false}},
        {"ExecuteSql", "DoExecuteSql", [](DataBaseManager* m, DescriptionParser&) { DbRows r; m->ExecuteSql("select 1", &r, nullptr); }, {true, true, false}},
        {"GetFileName", "DoGetFileName", [](DataBaseManager* m, DescriptionParser&) { m->GetFileName(1); }, {true, false, false}},
        {"DeleteRecord", "DoDeleteRecord", [](DataBaseManager* m, DescriptionParser&) { m->DeleteRecord(1); }, {true, false, false}},
        {"GetLastProcessedFile", "DoGetLastProcessedFile", [](DataBaseManager* m, DescriptionParser&) { m->GetLastProcessedFile("/s/"); }, {true, false, false}},
        {"DoneRebuild", "DoDoneRebuild", [](DataBaseManager* m, DescriptionParser&) { m->DoneRebuild(); }, {true, false, false}},
    };
    for (const Op& op : ops) {
        for (int kind : {kOdbc, kDb, kSqlite}) {
            for (int failures : {1, 2}) {
                SCOPED_TRACE(std::string(op.name) + " " + kind_names[kind] + " x" + std::to_string(failures));
                TearDown();
                SetUp();
                auto d = Description("callrec");
                settings.db_interface = "odbc";
                // Stays 0 while Init runs, so that the first connection succeeds, and is set to
                // the number of failures afterwards. The hook of the adapter made by the
                // reconnection shares the same counter, so with two failures the repeated call
                // fails as well.
                auto left = std::make_shared<int>(0);
                hook = [&, left](const std::string& name) {
                    if (name != op.back_end_op || *left == 0)
                        return;
                    --*left;
                    if (kind == kOdbc)
                        throw ODBC_Exception(VIZ_String("link down"));
                    if (kind == kDb)
                        throw DB_Exception(3, "db failure");
                    throw SQLiteException(5, "locked");
                };
                manager()->Init(settings);
                *left = failures;
                log->clear();
                const bool retried = op.retries[kind];
                std::string error;
                try {
                    op.run(manager(), *d);
                } catch (const VIZ_Exception& e) {
                    error = e.what();
                }
                // With one failure the repeated call succeeds and the caller sees no error. With
                // two, the second exception reaches the caller, as there is no third try.
                const bool second_fails = retried && failures == 2;
                EXPECT_EQ(error.empty(), retried && !second_fails);
                // The fake logs an operation only after its hook has returned, so a failed try
                // leaves no entry and a successful repeat leaves exactly one.
                EXPECT_EQ(log->count(std::string(op.back_end_op) + "("), retried && !second_fails ? 1 : 0);
                // A reconnection shows as one destroy, one destructor and one build. The counts
                // stay at 1 when the repeat fails too, which shows that this does not start
                // another reconnection.
                EXPECT_EQ(log->count("DoDestroy("), retried ? 1 : 0);
                EXPECT_EQ(log->count("~adapter"), retried ? 1 : 0);
                EXPECT_EQ(log->count("BuildOdbc("), retried ? 1 : 0);
                if (retried && second_fails && op.name == std::string("AddFile")) {
                    // A record that is not indexed: its failure stands over
                    // the reconnection, until a record is indexed.
                    const std::string text = kind == kOdbc ? "link down" : "db failure";
                    const auto s = statuses();
                    ASSERT_GE(s.size(), 2u);
                    EXPECT_EQ(s[s.size() - 2], "Data Base Status: Error: " + text);
                    EXPECT_EQ(s[s.size() - 1], "Data Base Status: Error: " + text);
                } else if (retried) {
                    // Counted from the end because the earlier texts include those of the first
                    // Init: the failure, then the two texts of the reconnection. For operations
                    // other than AddFile, "ready" stands even if the repeat failed, since the
                    // connection itself was restored.
                    const std::string text = kind == kOdbc ? "link down" : "db failure";
                    const auto s = statuses();
                    ASSERT_GE(s.size(), 3u);
                    EXPECT_EQ(s[s.size() - 3], "Data Base Status: Error: " + text);
                    EXPECT_EQ(s[s.size() - 1], kDbStatusReady);
                }
                // A failed operation does not change the state as long as the reconnection worked.
                EXPECT_EQ(manager()->GetState(), 3);
            }
        }
    }
}

TEST_F(Manager, AReconnectionWithoutAnInterfaceFailsTheOperation)
{
    settings.db_interface = "odbc";
    hook = [](const std::string& name) {
        if (name == "DoGetFileName")
            throw ODBC_Exception(VIZ_String("gone"));
    };
    manager()->Init(settings);
    // Set after Init, so only the reconnection fails. The caller then gets "Database is not
    // connected" instead of the first failure, "gone", while the status shows why the build
    // failed.
    factory.fail_build = [] { throw ODBC_Exception(VIZ_String("no server")); };
    EXPECT_EQ(thrown_text<DB_Exception>([&] { manager()->GetFileName(1); }), "Database is not connected");
    EXPECT_EQ(manager()->GetState(), 0);
    EXPECT_EQ(statuses().back(), "Data Base Status: Error: no server");
}

TEST_F(Manager, AddFileBuildsAMissingInterfaceFirst)
{
    auto d = Description("vm");
    settings.db_interface = "sqlite";
    factory.fail_build = [] { throw SQLiteException(14, "Cannot open db"); };
    manager()->Init(settings);
    // AddFile tries to build the missing interface itself, and reports the lack of a connection
    // when that fails as well.
    EXPECT_EQ(thrown_text<DB_Exception>([&] { manager()->AddFile("/s/qv1/vm/2010/05/06/f.wav", *d); }),
              "Database is not connected");
    factory.fail_build = nullptr;
    log->clear();
    manager()->AddFile("/s/qv1/vm/2010/05/06/f.wav", *d);
    // Once a build is possible the same call connects, checks the schema and stores the record
    // without another Init from outside.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"BuildSqlite(/r/db/,/r/db/archive.db)", "DoCreate(check)", "AddMedia(qv1,/s/qv1/vm/2010/05/06/f.wav,vm)", "GetUserId(1,2,)", "AddUserParticipant(100,1001,1)"}));
    EXPECT_EQ(manager()->GetState(), 3);
}

TEST_F(Manager, ACadRecordAddsTheValuesOfItsDataFile)
{
    auto d = Description("cad", "<info id=\"319975138117\"/>");
    const std::string data = Write("000000000001.dat", "<record name=\"a\" type=\"t\" value=\"1\"/>"
                                                       "<record name=\"b\" type=\"t\" value=\"2\"/>");
    settings.db_interface = "sqlite";
    manager()->Init(settings);
    log->clear();
    // For a cad record the path names the data file itself: its values are read from there and
    // stored under the new media id, 100, with the call id text made from the <info> id.
    manager()->AddFile(data.c_str(), *d);
    const auto lines = log->lines();
    // The first three calls store the media row and its user as for other types. They are only
    // counted here, since the media call carries the path of the temporary folder.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "AddCad(100,XXXX1-2A-00012-345,a,1,)");
    EXPECT_EQ(lines[4], "AddCad(100,XXXX1-2A-00012-345,b,2,)");
}

TEST_F(Manager, RequestStopIsSeenEverywhereAndRefusesRecords)
{
    auto d = Description("im");
    settings.db_interface = "sqlite";
    manager()->Init(settings);
    EXPECT_FALSE(manager()->IsStopping());
    manager()->RequestStop();
    bool seen = false;
    // Read on another thread, because the workers that must notice the stop are not the thread
    // that requests it.
    std::thread([&] { seen = manager()->IsStopping(); }).join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(statuses().back(), kDbStatusStopping);
    log->clear();
    // The refusal comes before the back end is touched, although the adapter still exists at this
    // point; only Stop below removes it.
    EXPECT_EQ(thrown_text<DB_Exception>([&] { manager()->AddFile("/s/qv1/im/2010/05/06/f.txt", *d); }),
              kDbStatusStopping);
    EXPECT_TRUE(log->lines().empty());
    manager()->Stop();
    EXPECT_EQ(log->lines(), std::vector<std::string>{"~adapter"}); // no Destroy: the data stays
    EXPECT_EQ(manager()->GetState(), 0);
}

// An index file that can no longer be written while the engine runs (here
// the process may not grow a file: SQLite's write fails as on a full or
// failing disk): the operation fails with SQLite's text, and the status and
// the state say so instead of "Ready", so that the next scan initialises
// the index anew.
TEST_F(Manager, AnUnusableIndexFileLeavesTheReadyState)
{
    manager()->SetAdapterFactory(&EngineAdapters());
    settings.db_interface = "sqlite";
    settings.db_root = folder.path() + "/";
    settings.db_path = "";
    manager()->Init(settings);
    ASSERT_EQ(manager()->GetState(), kDbInitialising);
    // Init leaves a newly made index in the initialising state. Ready is set by hand so that the
    // test can see a failure take it away.
    manager()->SetState(kDbReady);
    // A client's mistake is no failure of the file.
    EXPECT_THROW(manager()->ExecuteSql("select nothing", nullptr, [](DbRow&) {}), SQLiteException);
    EXPECT_EQ(manager()->GetState(), kDbReady);
    {
        // The limit applies to the whole process, so the old value is kept and put back before
        // other tests write files.
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        struct rlimit limited = before;
        // Only the soft limit is lowered; the hard limit stays, which is what allows raising it
        // again afterwards.
        limited.rlim_cur = 64 * 1024;
        // By default this signal ends the process. When it is ignored, the write past the limit
        // returns an error instead, which SQLite can report.
        void (*const old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        // 300000 random bytes become 600000 hex characters, far more than the 65536 bytes a file
        // may now reach, so the insert cannot fit.
        EXPECT_THROW(manager()->ExecuteSql("insert into media (MEDIA_TYPE) values (hex(randomblob(300000)))", nullptr,
                                           [](DbRow&) {}),
                     SQLiteException);
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, old_handler);
    }
    // Unlike the mistaken select above, which left the state at ready, a failed write counts
    // against the index itself.
    EXPECT_EQ(manager()->GetState(), kDbNotInitialised);
    EXPECT_EQ(statuses().back().rfind("Data Base Status: Error: ", 0), 0u) << statuses().back();
    manager()->Stop();
}

TEST_F(Manager, StopWithoutAnInterface)
{
    manager()->Stop();
    // Stop marks the manager as stopping on its own, with no RequestStop before it. As nothing was
    // ever opened, the host gets no status text either.
    EXPECT_TRUE(manager()->IsStopping());
    EXPECT_EQ(manager()->GetState(), 0);
    EXPECT_TRUE(statuses().empty());
}

// Four decode workers add records while the engine stops the manager: the
// stop waits for the record in progress, the interface is destroyed once,
// and no record reaches it afterwards (nor builds a new one).
TEST_F(Manager, StopWhileWorkersAddFiles)
{
    settings.db_interface = "sqlite";
    std::atomic<int> added{0};
    // The short sleep keeps a record in progress for most of the time, so that Stop is likely to
    // arrive in the middle of one.
    hook = [&](const std::string& op) {
        if (op == "AddMedia") {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++added;
        }
    };
    manager()->Init(settings);
    // Each worker has its own parsed description, made before the threads start, so they share
    // only the manager.
    std::vector<std::unique_ptr<DescriptionParser>> descriptions;
    for (int i = 0; i < 4; ++i)
        descriptions.push_back(Description("callrec" + std::to_string(i)));
    std::atomic<int> refused{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&, i] {
            // The bound lets a worker end even if it is never refused; the count of refusals below
            // then falls short and the test fails.
            for (int n = 0; n < 100000; ++n) {
                try {
                    manager()->AddFile("/s/qv1/callrec/2010/05/06/f.wav", *descriptions[i]);
                } catch (const DB_Exception& e) {
                    EXPECT_STREQ(e.what(), kDbStatusStopping);
                    ++refused;
                    return;
                }
            }
        });
    // Keeps the test from hanging if the workers make no progress; the check for at least 20
    // records then reports it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (added < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    manager()->Stop();
    // Taken as soon as Stop returns, while the workers may still be calling AddFile, so any record
    // stored later would show as a difference.
    const int at_stop = log->count("AddMedia(");
    for (auto& w : workers)
        w.join();
    EXPECT_GE(at_stop, 20);
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(log->count("AddMedia("), at_stop);
    EXPECT_EQ(log->count("~adapter"), 1);
    // AddFile normally builds an interface that is missing, so a single build shows that the stop
    // is checked before that happens.
    EXPECT_EQ(log->count("Build"), 1);
    EXPECT_EQ(log->lines().back(), "~adapter");
}


// A client's statement on a server that missed the first interrupt (it
// came before the statement did) is interrupted again until it ends, so
// neither the client nor a stop waits on it for good.
TEST_F(Manager, AClientStatementIsInterruptedAgainUntilItEnds)
{
    // Shared by the thread that runs the statement and the one that interrupts it, with the lock
    // guarding the count. It belongs to the test, so it outlives the connection.
    struct Server {
        std::mutex lock;
        std::condition_variable changed;
        int interrupts = 0;
    };
    class Deaf_To_The_First : public ClientSqlConnection {
    public:
        Deaf_To_The_First(Server& server, bool& ended) : server_(server), ended_(ended) {}
        void Prepare(const char*, DbColumns*) override {}
        bool Writes() const override { return false; }
        bool NeedsInterrupt() const override { return true; }
        // Ignores the stop check it is given, so only Interrupt can end it, and the first
        // interrupt has no effect.
        void Run(const DbRowSink&, const DbStopCheck&) override
        {
            std::unique_lock<std::mutex> g(server_.lock);
            // The wait gives up the lock, so Interrupt can get in. The 60 s bound ends the test
            // even if no second interrupt comes; ended_ is then false.
            ended_ = server_.changed.wait_for(g, std::chrono::seconds(60), [&] { return server_.interrupts >= 2; });
            if (ended_)
                throw DB_Exception(3, "Query execution was interrupted");
        }
        void Interrupt() override
        {
            std::lock_guard<std::mutex> g(server_.lock);
            ++server_.interrupts;
            server_.changed.notify_all();
        }

    private:
        Server& server_;
        bool& ended_;
    };
    Server server;
    bool ended = false;
    client_sql = [&] { return std::make_unique<Deaf_To_The_First>(server, ended); };
    settings.db_interface = "odbc";
    manager()->Init(settings);
    manager()->SetClientSqlLimitMs(100);
    // Resets the limit however the test is left, so that the short one does not reach later tests
    // through the shared manager.
    struct Limit_Back {
        ~Limit_Back() { DataBaseManager::instance()->SetClientSqlLimitMs(0); }
    } limit_back;
    DbColumns columns;
    const auto started = std::chrono::steady_clock::now();
    // The client is told of the time limit, not of the interruption the connection itself
    // reported. The limit of 100 ms appears as 1 s in the text.
    EXPECT_EQ(thrown_text<DB_Exception>([&] {
                  manager()->ExecuteClientSql("select sleep(100000)", &columns, [](DbRow&) {}, {});
              }),
              "The statement ran longer than 1 s");
    EXPECT_TRUE(ended) << "the statement was left running";
    EXPECT_GE(server.interrupts, 2);
    // Well under the 60 s after which Run gives up by itself, so it was the second interrupt that
    // ended the statement.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// Made right after the manager, so that it goes right before the manager
// when the runtime stops.
struct Goes_Before_The_Manager {
    // Static, because it is read after the object is gone, and atomic, because the job reads it
    // from a pool thread.
    static std::atomic<bool> gone;
    ~Goes_Before_The_Manager() { gone.store(true); }
};
std::atomic<bool> Goes_Before_The_Manager::gone{false};

// A pool job that ends while the runtime stops (a client's statement that
// the stop cuts short) gives its share back to its query client: the
// clients outlive the manager and its pool, which waits for the job.
TEST(ManagerStop, AJobEndingWhileTheRuntimeStopsGivesItsShareBack)
{
    LibCGlobalInit();
    // Called only to create the manager now. The marker is created next and is therefore destroyed
    // just before it.
    DataBaseManager::instance();
    VIZ_Singleton<Goes_Before_The_Manager>::instance();
    QueryClients* clients = QueryClients::instance();
    t_ip_address address;
    address.set_v4(0x7f002301);
    QueryClients::Client* client = clients->Join(address);
    // Takes one share for the client, the one the job gives back with Done.
    ASSERT_EQ(clients->Admit(client, 1), QueryClients::Admission::kAdmitted);

    struct Ending_Job : Job {
        QueryClients* clients;
        QueryClients::Client* client;
        std::atomic<bool>* started;
        void run() override
        {
            started->store(true);
            // Holds the job until the runtime is about to destroy the manager, so that Done is
            // called in the middle of the shutdown.
            wait_until([] { return Goes_Before_The_Manager::gone.load(); });
            clients->Done(client, 1);
        }
    };
    std::atomic<bool> started{false};
    auto* job = new Ending_Job;
    job->clients = clients;
    job->client = client;
    job->started = &started;
    DataBaseManager::instance()->Pool().AddJob(job);
    // The job has to be running before the shutdown starts, otherwise the stop would not meet a
    // job in progress.
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    LibCGlobalDone();
    EXPECT_TRUE(Goes_Before_The_Manager::gone.load());
}

} // namespace
