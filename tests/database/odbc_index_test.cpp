// The archive index on the private MariaDB through ODBC: the schema check
// (fresh, kept, upgraded, recreated, marker table, force), the adapter's
// operations with hostile texts, the storage tree indexed once through
// SQLite and once through ODBC giving the same rows, and the reconnect after
// the server killed the engine's session. What the engine wrote is read back
// with the independent mariadb and sqlite3 commands.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/mariadb_database.h"
#include "database/sqlite_cli.h"
#include "database/storage_tree.h"
#include "engine/context/engine_context.h"
#include "engine/database/database_manager.h"
#include "engine/database/index_schema_lock.h"
#include "engine/database/odbc_adapter.h"
#include "engine/odbc/odbc_value.h"
#include "engine/engine_test_util.h"
#include "support/thrown_text.h"
#include "support/wait_until.h"

namespace {

// Every table and index name of the ODBC form, as the catalog lists them.
const char kOdbcNames[] = "cad\ncad_call_id_index\ncad_name_index\ncad_value_index\ncad_values_unique_index\n"
                          "group_db_id_index\ngroups\nmedia\nmedia_call_id_index\nmedia_filename_index\n"
                          "media_timestamp_index\nmedia_type_index\nparticipants\nparticipants_address_index\n"
                          "participants_group_id_index\nparticipants_media_index\nparticipants_role_index\n"
                          "participants_user_id_index\nrebuild\nusers\nusers_db_id_index\nversion\n";

class Odbc_Index : public db_test::Runtime_Fixture {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        const std::string why = mariadb.Open(folder.path());
        if (!why.empty())
            GTEST_SKIP() << why;
        dsn = mariadb.name;
        account = mariadb.account;
    }

    std::string Client(const std::string& sql, const std::string& db) { return mariadb.Client(sql, db); }
    std::string Sql(const std::string& sql) { return mariadb.Sql(sql); }

    std::unique_ptr<OdbcDataBaseInterfaceAdapter> Adapter()
    {
        return std::make_unique<OdbcDataBaseInterfaceAdapter>("", dsn.c_str(), account.user.c_str(),
                                                              account.password.c_str());
    }
    // Table and index names, lower-cased and sorted bytewise; the indexes
    // that MariaDB makes for the primary keys and UNIQUE columns left out.
    std::string Names()
    {
        const std::string out =
            Sql("select lower(TABLE_NAME) from information_schema.TABLES where TABLE_SCHEMA = database() union "
                "select distinct lower(INDEX_NAME) from information_schema.STATISTICS where TABLE_SCHEMA = "
                "database() and INDEX_NAME not in ('PRIMARY', 'UNIQUE_ID');");
        std::vector<std::string> names;
        size_t start = 0;
        for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
            names.push_back(out.substr(start, end + 1 - start));
        std::sort(names.begin(), names.end());
        std::string sorted;
        for (const std::string& n : names)
            sorted += n;
        return sorted;
    }

    db_test::Mariadb_Database mariadb;
    odbc_test::Account account;
    std::string dsn;
};

TEST_F(Odbc_Index, SchemaCheckKeepsUpgradesOrRecreates)
{
    {
        auto a = Adapter();
        EXPECT_EQ(a->GetServerType(), 2);
        EXPECT_TRUE(a->Create(false));
    }
    EXPECT_EQ(Names(), kOdbcNames);
    EXPECT_EQ(Sql("select VERSION from version;"), "2.7.0\n");
    EXPECT_EQ(Sql("select lower(COLUMN_NAME), DATA_TYPE, coalesce(CHARACTER_MAXIMUM_LENGTH, ''), COLUMN_KEY, "
                  "EXTRA from information_schema.COLUMNS where TABLE_SCHEMA = database() and TABLE_NAME = 'media' "
                  "order by ORDINAL_POSITION;"),
              "media_id|bigint||PRI|auto_increment\nmedia_type|varchar|32|MUL|\ncall_id|varchar|18|MUL|\n"
              "timestamp|bigint||MUL|\nduration|bigint|||\nfilename|varchar|255|MUL|\nqv_id|varchar|255||\n");

    const struct {
        const char* name;
        const char* change; // run on a fresh, current schema with one user row
        bool force;
        bool created;
    } cases[] = {
        {"current", "", false, false},
        {"version 2.6.0", "update version set VERSION = '2.6.0'; alter table cad modify CALL_ID varchar(10);", false,
         false},
        {"version 2.5.0", "update version set VERSION = '2.5.0';", false, true},
        {"version 2.7.0 with a space", "update version set VERSION = '2.7.0 ';", false, true},
        {"no version row", "delete from version;", false, true},
        {"a missing index", "drop index media_type_index on media;", false, true},
        {"a missing table", "drop table cad;", false, true},
        {"only the group index missing", "drop index participants_group_id_index on participants;", false, false},
        {"only the rebuild table missing", "drop table rebuild;", false, false},
        {"force: a rebuild on a current schema recreates nothing", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sql("drop table if exists users, groups, media, participants, cad, version;"), "");
        Adapter()->Create(false);
        EXPECT_EQ(Sql("insert into users (DISPLAY_NAME, UNIQUE_ID) values('kept', 7); delete from rebuild; insert into rebuild "
                      "values(1); " +
                      std::string(c.change)),
                  "");
        EXPECT_EQ(Adapter()->Create(c.force), c.created);
        EXPECT_EQ(Names(), kOdbcNames);
        EXPECT_EQ(Sql("select VERSION from version;"), "2.7.0\n");
        EXPECT_EQ(Sql("select count(*) from users;"), c.created ? "0\n" : "1\n");
        // The marker survives a recreation; only a new table starts empty.
        EXPECT_EQ(Sql("select count(*) from rebuild;"),
                  std::string(c.change).find("drop table rebuild") == 0 ? "0\n" : "1\n");
        EXPECT_EQ(Sql("select CHARACTER_MAXIMUM_LENGTH from information_schema.COLUMNS where TABLE_SCHEMA = "
                      "database() and TABLE_NAME = 'cad' and COLUMN_NAME = 'CALL_ID';"),
                  "18\n");
    }
}

// Archivers starting together on an empty index: each connects, then all
// check the schema at once. One creates it; the others wait and use it,
// with no failure and nothing created twice.
TEST_F(Odbc_Index, ArchiversStartingTogetherCreateTheSchemaOnce)
{
    constexpr int kArchivers = 3, kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<OdbcDataBaseInterfaceAdapter>> adapters;
        for (int i = 0; i < kArchivers; ++i)
            adapters.push_back(Adapter());
        std::atomic<int> ready{0};
        std::vector<int> created(kArchivers, -1);
        std::vector<std::string> failures(kArchivers);
        std::vector<std::thread> threads;
        for (int i = 0; i < kArchivers; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                // Bounded: the others start within moments.
                wait_until([&] { return ready.load() == kArchivers; });
                try {
                    created[i] = adapters[size_t(i)]->Create(false) ? 1 : 0;
                } catch (const std::exception& e) {
                    failures[size_t(i)] = e.what();
                }
            });
        for (auto& t : threads)
            t.join();
        for (const std::string& f : failures)
            EXPECT_EQ(f, "");
        EXPECT_EQ(std::count(created.begin(), created.end(), 1), 1);
        EXPECT_EQ(std::count(created.begin(), created.end(), 0), kArchivers - 1);
        EXPECT_EQ(Names(), kOdbcNames);
        EXPECT_EQ(Sql("select VERSION from version;"), "2.7.0\n");
        adapters.clear();
        // Empty again for the next round.
        EXPECT_EQ(Sql("drop table cad, groups, media, participants, rebuild, users, version;"), "");
    }
}

// While another connection holds the schema lock, the check waits; it goes
// on once the lock is released.
TEST_F(Odbc_Index, SchemaCheckWaitsForTheSchemaLock)
{
    Server holder(dsn.c_str(), account.user.c_str(), account.password.c_str());
    auto held = std::make_unique<IndexSchemaLock>(holder);
    auto adapter = Adapter();
    std::atomic<bool> done{false};
    std::string failure;
    std::thread checker([&] {
        try {
            adapter->Create(false);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    // The checker's session waiting in the server for the named lock (asked
    // on the holder's own session, which is idle while it holds the lock).
    auto waiting = [&] {
        ODBCWrapper::LongValue count(0);
        holder.QueryValue("select count(*) from information_schema.PROCESSLIST where DB = database() and "
                          "STATE = 'User lock' and INFO like '%get_lock(concat(''qva_index_schema_''%';",
                          &count);
        return count.GetValue() == 1;
    };
    const bool seen = wait_until(
        [&] {
            if (done.load() || waiting())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(seen) << "the check never waited for the lock";
    EXPECT_FALSE(done.load()) << "the check did not wait for the lock: " << failure;
    EXPECT_EQ(Names(), "");
    held.reset();
    EXPECT_TRUE(wait_until([&] { return done.load(); }, std::chrono::seconds(60)));
    checker.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(Names(), kOdbcNames);
}

// A statement of the index's session that gets no answer (here: the table is
// locked by another session, which the server waits for a day) fails once
// the session's bound on an answer has passed, instead of holding every
// record's indexing; the next adapter works once the server answers again.
TEST_F(Odbc_Index, AStatementWithoutAnAnswerFailsAfterTheSessionsBound)
{
    Adapter()->Create(false);
    constexpr int kBound = 2;
    auto adapter = std::make_unique<OdbcDataBaseInterfaceAdapter>("", dsn.c_str(), account.user.c_str(),
                                                                  account.password.c_str(), kBound);
    adapter->Create(false);
    Server holder(dsn.c_str(), account.user.c_str(), account.password.c_str());
    holder.Execute("lock tables media write;");
    std::atomic<bool> done{false};
    std::string failure;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    std::thread reader([&] {
        try {
            adapter->GetFileName(1);
        } catch (const ODBC_Exception& e) {
            failure = e.what();
        }
        took = std::chrono::steady_clock::now() - start;
        done = true;
    });
    // Generous for a loaded machine, far below the server's own wait.
    const bool ended = wait_until([&] { return done.load(); }, std::chrono::seconds(120));
    holder.Execute("unlock tables;");
    reader.join();
    ASSERT_TRUE(ended) << "the statement waited past 120 s";
    EXPECT_NE(failure, "") << "the statement ended without an error";
    EXPECT_GE(took, std::chrono::seconds(kBound));
    EXPECT_EQ(Adapter()->GetFileName(1), "");
}

// The statements of each dialect; the SQL Server form cannot run here and is
// checked as text.
TEST(Index_Schema_Lock_Sql_Text, EachDialectLocksAndReleases)
{
    const struct {
        const char* name;
        int dialect;
        std::vector<std::string> acquire, release; // parts each must hold
        int seconds_each;
    } rows[] = {
        {"SQL Server",
         0,
         {"sp_getapplock", "@Resource = N'qva_index_schema'", "@LockMode = N'Exclusive'", "@LockOwner = N'Session'",
          "@LockTimeout = 120000", "select case when @r >= 0 then 1 else 0 end;"},
         {"sp_releaseapplock", "@Resource = N'qva_index_schema'", "@LockOwner = N'Session'"},
         120},
        {"MySQL",
         1,
         {"get_lock(concat('qva_index_schema_', md5(coalesce(database(), ''))), 10)"},
         {"release_lock(concat('qva_index_schema_', md5(coalesce(database(), ''))))"},
         10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const IndexSchemaLockSql* sql = IndexSchemaLock::SqlOf(row.dialect);
        ASSERT_NE(sql, nullptr);
        for (const std::string& part : row.acquire)
            EXPECT_NE(std::string(sql->acquire).find(part), std::string::npos) << part;
        for (const std::string& part : row.release)
            EXPECT_NE(std::string(sql->release).find(part), std::string::npos) << part;
        EXPECT_EQ(sql->seconds_each, row.seconds_each);
    }
    EXPECT_EQ(IndexSchemaLock::kWaitSeconds, 120);
    EXPECT_EQ(IndexSchemaLock::SqlOf(-1), nullptr);
    EXPECT_EQ(IndexSchemaLock::SqlOf(2), nullptr);
}

TEST_F(Odbc_Index, OperationsBindEveryText)
{
    auto a = Adapter();
    ASSERT_TRUE(a->Create(false));
    a->SetArchiveRoots({VIZ_String(folder.path().c_str())});
    const std::string hostile_text = "'); drop table media; -- % _ \\ \"x\" {fn now()} ?";
    const VIZ_String hostile(hostile_text.c_str());
    const VIZ_String long_value(std::string(300, 'v').c_str());
    a->AddCad(5, "12345", "name", hostile, hostile);
    a->AddCad(6, "12345", "name", long_value, "second");
    a->AddCad(7, "x'--%_\\?", hostile, "v", "d");
    EXPECT_EQ(Sql("select MEDIA_ID, CALL_ID, NAME, length(VALUE), DESCRIPTION from cad order by MEDIA_ID;"),
              "5|12345|name|255|second\n7|x'--%_\\?|" + hostile_text + "|1|d\n");

    // A record with its files; deleting it keeps the cad rows.
    const std::string data = Write("r.wav", "x");
    const std::string descr = Write("r.descr",
                                    "<description><data type=\"callrec\"><from><external address=\"" +
                                        std::string("o&apos;hara") + "\"/></from></data></description>");
    DescriptionParser d(descr.c_str());
    ASSERT_TRUE(d.Parse());
    const int64_t id = a->AddRecord("qv'1", data.c_str(), d);
    EXPECT_EQ(Sql("select QV_ID, EXTERNAL_ADDRESS from media join participants using (MEDIA_ID);"),
              "qv'1|o'hara\n");
    EXPECT_EQ(a->GetFileName(id), data.c_str());
    EXPECT_EQ(a->GetFileName(id + 1), "");

    // The last processed file only while a rebuild runs.
    EXPECT_EQ(a->GetLastProcessedFile(""), "");
    a->StartRebuild();
    EXPECT_EQ(a->GetLastProcessedFile(""), data.c_str());
    a->DoneRebuild();
    EXPECT_EQ(a->GetLastProcessedFile(""), "");

    // Client SQL: rows and names; a statement without rows; a syntax error.
    DbRows rows;
    DbColumns columns;
    EXPECT_TRUE(a->ExecuteSql("select NAME, MEDIA_ID from cad where VALUE like '%v%' order by 2", &rows, &columns));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(columns, (DbColumns{"NAME", "MEDIA_ID"}));
    EXPECT_EQ(rows[0], (DbRow{"name", "5"}));
    // Computed columns of types outside the value classes: their text.
    rows.clear();
    columns.clear();
    EXPECT_TRUE(a->ExecuteSql("select sum(MEDIA_ID), avg(MEDIA_ID), 1.5, count(*) from cad where MEDIA_ID = 5", &rows,
                              &columns));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DbRow{"5", "5.0000", "1.5", "1"}));
    EXPECT_EQ(columns.size(), 4u);
    rows.clear();
    columns.clear();
    EXPECT_TRUE(a->ExecuteSql("delete from cad where MEDIA_ID = 7", &rows, &columns));
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(columns.empty());
    EXPECT_FALSE(a->ExecuteSql("select 1", nullptr, nullptr));
    EXPECT_THROW(a->ExecuteSql("selec 1", &rows, nullptr), ODBC_Exception);

    const std::string kept = Write("r.pcap", "a call's capture kept beside it");
    a->DeleteRecord(id);
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_FALSE(std::filesystem::exists(descr));
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_EQ(Sql("select count(*) from media; select count(*) from participants; select count(*) from cad;"),
              "0\n0\n1\n");
}

// A record whose last row fails leaves nothing behind: its rows are one
// transaction.
TEST_F(Odbc_Index, ARecordFailingHalfWayLeavesNoRow)
{
    auto a = Adapter();
    ASSERT_TRUE(a->Create(false));
    EXPECT_EQ(Sql("delimiter //\ncreate trigger refuse before insert on participants for each row if "
                  "new.EXTERNAL_ADDRESS = 'refused' then signal sqlstate '45000' set message_text = 'refused by the "
                  "test'; end if//\ndelimiter ;"),
              "");
    const std::string descr = Write("r.descr", "<description><data type=\"callrec\"><from><user boxId=\"1\" "
                                               "dbId=\"1\" name=\"Anna\"/></from><to><external "
                                               "address=\"refused\"/></to></data></description>");
    DescriptionParser d(descr.c_str());
    ASSERT_TRUE(d.Parse());
    EXPECT_NE(thrown_text<ODBC_Exception>([&] { a->AddRecord("qv1", "/r.wav", d); }).find("refused by the test"),
              std::string::npos);
    EXPECT_EQ(Sql("select count(*) from media; select count(*) from participants; select count(*) from users;"),
              "0\n0\n0\n");
}

// The values of a "cad" record belong to its transaction, and a record
// written again (a retry after its commit reached the server but the reply
// was lost) is kept once.
TEST_F(Odbc_Index, ACadRecordIsKeptOnceWithAllItsValues)
{
    auto a = Adapter();
    ASSERT_TRUE(a->Create(false));
    EXPECT_EQ(Sql("delimiter //\ncreate trigger refuse before insert on cad for each row if new.NAME = 'c' then "
                  "signal sqlstate '45000' set message_text = 'refused by the test'; end if//\ndelimiter ;"),
              "");
    const std::string data = Write("r.dat", "<record name=\"a\" type=\"t\" value=\"1\"/><record name=\"b\" "
                                            "type=\"t\" value=\"2\"/><record name=\"c\" type=\"t\" value=\"3\"/>");
    const std::string descr = Write("r.descr", "<description><data type=\"cad\"><from><user boxId=\"1\" dbId=\"1\" "
                                               "name=\"Anna\"/></from><info id=\"319975138117\"/></data></description>");
    DescriptionParser d(descr.c_str());
    ASSERT_TRUE(d.Parse());
    EXPECT_NE(thrown_text<ODBC_Exception>([&] { a->AddRecord("qv1", data.c_str(), d); }).find("refused by the test"),
              std::string::npos);
    EXPECT_EQ(Sql("select count(*) from media; select count(*) from participants; select count(*) from cad;"),
              "0\n0\n0\n");
    EXPECT_EQ(Sql("drop trigger refuse;"), "");
    const int64_t id = a->AddRecord("qv1", data.c_str(), d);
    EXPECT_EQ(a->AddRecord("qv1", data.c_str(), d), id);
    EXPECT_EQ(Sql("select count(*) from media; select count(*) from participants; select NAME, VALUE from cad order "
                  "by NAME;"),
              "1\n1\na|1\nb|2\nc|3\n");
}

class Odbc_Manager : public Odbc_Index {
protected:
    void SetUp() override
    {
        Odbc_Index::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!db_test::HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        EngineContext::instance()->SetHost(&host);
        std::filesystem::create_directories(folder / "db");
        settings.db_interface = "odbc";
        settings.db_source_name = dsn.c_str();
        settings.db_user_name = account.user.c_str();
        settings.db_password = account.password.c_str();
        settings.db_root = folder.path() + "/";
        settings.db_path = "db/";
        settings.storage_root = folder.path() + "/";
        settings.storage_path = "storage/";
    }
    void TearDown() override
    {
        DataBaseManager::instance()->Stop();
        EngineContext::instance()->SetHost(nullptr);
        Odbc_Index::TearDown();
    }
    std::vector<std::string> Statuses()
    {
        std::vector<std::string> all;
        for (const auto& v : host.values())
            if (v.section == "status" && v.key == "db")
                all.push_back(v.value);
        return all;
    }

    engine_test::Fake_Host host;
    ViviZuruvodSettings settings;
};

// The same storage tree through both back ends; rows compared column by
// column, ordered, with the two differences the forms have by design.
TEST_F(Odbc_Manager, StorageTreeGivesTheSameRowsAsSqlite)
{
    DataBaseManager* m = DataBaseManager::instance();
    settings.db_interface = "sqlite";
    m->Init(settings);
    db_test::Storage_Tree tree;
    db_test::WriteStorageTree(
        folder.path(), [&](const std::string& path, DescriptionParser& d) { m->AddFile(path.c_str(), d); }, tree);
    ASSERT_FALSE(HasFatalFailure());

    // The new back end replaces the SQLite one (a stop would end the run).
    settings.db_interface = "odbc";
    m->Init(settings);
    ASSERT_EQ(Statuses().back(), kDbStatusInitializing);
    EXPECT_EQ(m->GetServerType(), 2);
    for (const std::string& path : tree.paths) {
        DescriptionParser d((path.substr(0, path.rfind('.')) + ".descr").c_str());
        ASSERT_TRUE(d.Parse()) << path;
        m->AddFile(path.c_str(), d);
    }
    m->Stop();

    const std::string sqlite = folder / "db/archive.db";
    const char* const same[] = {
        "select MEDIA_ID, MEDIA_TYPE, CALL_ID, TIMESTAMP, FILENAME, QV_ID from media order by MEDIA_ID;",
        ("select PARTICIPANT_ID, MEDIA_ID, USER_ID, GROUP_ID, EXTERNAL_ADDRESS, ROLE from participants order by "
         "PARTICIPANT_ID;"),
        "select USER_ID, DISPLAY_NAME, UNIQUE_ID from users order by USER_ID;",
        "select GROUP_ID, GROUP_NAME, DISPLAY_NAME, UNIQUE_ID from groups order by GROUP_ID;",
        "select CALL_ID, NAME, VALUE, DESCRIPTION from cad order by CALL_ID, NAME;",
        "select count(*) from rebuild;",
    };
    for (const char* sql : same) {
        const std::string expected = db_test::Sqlite3(sqlite, sql);
        EXPECT_FALSE(expected.empty()) << sql;
        EXPECT_EQ(Sql(sql), expected) << sql;
    }
    // The ODBC form writes the duration and keeps the first writer of a cad
    // value; the SQLite form leaves the duration empty and takes the last.
    EXPECT_EQ(Sql("select MEDIA_ID, DURATION from media where MEDIA_ID <= 2 order by 1;"), "1|35\n2|0\n");
    EXPECT_EQ(db_test::Sqlite3(sqlite, "select count(*) from media where DURATION is not null;"), "0\n");
    const std::string cad = "select MEDIA_ID, NAME from cad where CALL_ID = '" + tree.cad_call_text + "' order by 2;";
    EXPECT_EQ(Sql(cad), "18|a\n18|b\n18|c\n20|d\n20|e\n");
    EXPECT_EQ(db_test::Sqlite3(sqlite, cad), "18|a\n18|b\n20|c\n20|d\n20|e\n");
}

// The server ends the engine's session half-way through the tree: the next
// record is indexed over a new connection, once, and the status shows the
// failure and then "Ready".
TEST_F(Odbc_Manager, KilledSessionReconnectsWithoutDoubledRows)
{
    DataBaseManager* m = DataBaseManager::instance();
    m->Init(settings);
    ASSERT_EQ(Statuses().back(), kDbStatusInitializing);
    int n = 0;
    size_t before_kill = 0;
    db_test::Storage_Tree tree;
    db_test::WriteStorageTree(
        folder.path(),
        [&](const std::string& path, DescriptionParser& d) {
            if (++n == 11) {
                const std::string session =
                    Client("select ID from information_schema.PROCESSLIST where DB = '" + dsn +
                               "' and ID <> connection_id();",
                           "");
                ASSERT_EQ(std::count(session.begin(), session.end(), '\n'), 1) << session;
                ASSERT_EQ(Client("kill " + session + ";", ""), "");
                ASSERT_TRUE(wait_until([&] {
                    return Client("select count(*) from information_schema.PROCESSLIST where ID = " + session + ";",
                                  "") == "0\n";
                }));
                before_kill = Statuses().size();
            }
            m->AddFile(path.c_str(), d);
        },
        tree);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> statuses = Statuses();
    ASSERT_GT(statuses.size(), before_kill + 1);
    EXPECT_EQ(statuses[before_kill].rfind("Data Base Status: Error: ", 0), 0u) << statuses[before_kill];
    EXPECT_EQ(statuses.back(), kDbStatusReady);
    m->Stop();
    EXPECT_EQ(Sql("select count(*), count(distinct FILENAME) from media; select count(*) from participants; select "
                  "count(*) from cad; select count(*) from users; select count(*) from groups;"),
              "20|20\n37\n8\n4\n2\n");
}

} // namespace
