// The query server's clients among each other, over the engine's own index
// back ends (SQLite, and MariaDB through ODBC): a client's SQL runs on a
// connection of its own with a time limit beside the engine's writes, a
// client's sessions share one client's part of the workers and of the
// queue, the addresses of one host share one bound of queued memory, and
// what one client sets for its session is not seen by another.
// The clients are independent python peers (tests/peers/db_load_client.py,
// tests/peers/ui_db_client.py) on loopback addresses of their own.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/mariadb_database.h"
#include "database/sqlite_cli.h"
#include "database/ui_client.h"
#include "engine/database/archive_schema.h"
#include "engine/database/database_adapters.h"
#include "engine/database/database_manager.h"
#include "engine/database/db_server_impl.h"
#include "engine/database/db_server_log.h"
#include "engine/database/client_statement.h"
#include "engine/database/proof_limits.h"
#include "engine/database/query_clients.h"
#include "service/vuro_tcp_server.h"
#include "support/debug_capture.h"
#include "support/ipv4.h"
#include "support/piped_process.h"
#include "support/test_paths.h"
#include "support/wait_until.h"

// An admission as its name, in a failure's message.
void PrintTo(QueryClients::Admission admission, std::ostream* out)
{
    static const char* const kNames[] = {"admitted", "client full", "host full"};
    *out << kNames[static_cast<int>(admission)];
}

namespace {

using db_test::Lines;
using Clock = std::chrono::steady_clock;

// A statement that never ends by itself on either back end.
constexpr const char* kEndlessSqlite = "with recursive n(i) as (select 1 union all select i + 1 from n) "
                                       "select count(*) from n";
constexpr const char* kEndlessMariadb = "select sleep(100000)";

Lines Split(const std::string& text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

long RssKb()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

enum class Back_End { kSqlite,
                      kOdbc };

std::string Name(const ::testing::TestParamInfo<Back_End>& info)
{
    return info.param == Back_End::kSqlite ? "Sqlite" : "Mariadb";
}

class Query_Clients : public db_test::Runtime_Fixture, public ::testing::WithParamInterface<Back_End> {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        DataBaseManager::instance()->SetAdapterFactory(&EngineAdapters());
    }
    void TearDown() override
    {
        server.reset();
        DataBaseManager::instance()->Stop();
        Runtime_Fixture::TearDown();
    }

    // The engine's index over `rows` media rows, served on 127.0.33.<octet>;
    // empty when ready, else why the back end cannot be used. On MariaDB,
    // charset names the data source's character set in place of its own.
    std::string Start(uint32_t octet, int rows = 23, const char* charset = nullptr)
    {
        const std::string db = folder / "db";
        std::filesystem::create_directories(db);
        std::filesystem::create_directories(folder / "archive");
        ViviZuruvodSettings s;
        s.db_root = db + "/";
        s.db_path = "";
        s.service_password = "pw";
        s.db_interface = "sqlite";
        s.storage_root = std::string(folder / "archive") + "/";
        s.storage_path = "";
        if (GetParam() == Back_End::kOdbc) {
            const std::string why = odbc.Open(folder.path());
            if (!why.empty())
                return why;
            if (charset) {
                const std::string ini = folder / "odbc.ini";
                std::ifstream in(ini);
                std::string line, text;
                while (std::getline(in, line))
                    if (line.rfind("CHARSET=", 0) != 0)
                        text += line + "\n";
                std::ofstream(ini) << text << "CHARSET=" << charset << "\n";
            }
            s.db_interface = "odbc";
            s.db_source_name = odbc.name;
            s.db_user_name = odbc.account.user;
            s.db_password = odbc.account.password;
        }
        DataBaseManager* manager = DataBaseManager::instance();
        manager->Init(s);
        for (int i = 1; i <= rows; ++i)
            EngineInsert(i);
        host = "127.0.33." + std::to_string(octet);
        static const vuro_module_def* const modules[] = {DBServer_impl::Module(), nullptr};
        const t_ip_address ip = t_ip_address::v4(ip4(127, 0, 33, uint8_t(octet)));
        server = std::make_unique<VURO_TCP_Server>(0, modules, &ip);
        return "";
    }

    // A row written on the engine's own connection, as indexing writes.
    static void EngineInsert(int id)
    {
        DbRows rows;
        const std::string sql = "insert into media (MEDIA_ID, MEDIA_TYPE, FILENAME) values (" + std::to_string(id) +
            ", 'im', '/nowhere/" + std::to_string(id) + ".txt')";
        DataBaseManager::instance()->ExecuteSql(sql.c_str(), &rows, nullptr);
    }
    static std::string EngineValue(const char* sql)
    {
        DbRows rows;
        DataBaseManager::instance()->ExecuteSql(sql, &rows, nullptr);
        return rows.empty() || rows[0].empty() ? "" : rows[0][0].c_str();
    }

    const char* Endless() const { return GetParam() == Back_End::kOdbc ? kEndlessMariadb : kEndlessSqlite; }

    // A load client from `source` run to its end.
    Lines Load(const std::string& source, const std::vector<std::string>& commands)
    {
        std::string output;
        const int rc = db_test::run_peer(db_test::LoadClientArgs(source, host, server->port(), "pw", commands), &output, 300);
        EXPECT_EQ(rc, 0) << output;
        return Split(output);
    }
    std::unique_ptr<Piped_Process> LoadInBackground(const std::string& source, const std::vector<std::string>& commands)
    {
        return std::make_unique<Piped_Process>(db_test::LoadClientArgs(source, host, server->port(), "pw", commands));
    }

    db_test::Mariadb_Database odbc;
    std::string host;
    std::unique_ptr<VURO_TCP_Server> server;
};

#define SKIP_UNLESS_STARTED(octet)            \
    do {                                      \
        const std::string why = Start(octet); \
        if (!why.empty())                     \
            GTEST_SKIP() << why;              \
    } while (0)

// Whatever a client sends, twice in a row, indexing goes on: the engine
// writes a row at a time all along, and no write waits for the client
// much longer than the time a writing statement gives way after (1 s); a
// statement ends with the time limit's failure, not later, or gives way,
// or is refused (a locking read on MariaDB). On MariaDB the statements are
// gone from the server at the end.
TEST_P(Query_Clients, AnEndlessQueryNeitherStopsIndexingNorOutlivesItsLimit)
{
    SKIP_UNLESS_STARTED(1);
    DataBaseManager* manager = DataBaseManager::instance();
    constexpr int kLimitS = 8;
    manager->SetClientSqlLimitMs(kLimitS * 1000);
    const bool mariadb = GetParam() == Back_End::kOdbc;
    const std::string too_long = "The statement ran longer than " + std::to_string(kLimitS) + " s";
    const std::string gave_way = "The statement gave way to the index's own work";
    // On MariaDB each statement is named, so that the server's process list
    // shows this test's statements and not the endless ones of tests that
    // run beside it on the same server.
    const struct {
        const char* name;
        std::string sql;
        std::vector<std::string> answers; // each of the two ends with one of these
    } rows[] = {
        {"a read", std::string(Endless()) + (mariadb ? " as outlives_its_limit" : ""), {too_long}},
        {"a write",
         mariadb ? "update media set DURATION = 1 where sleep(100000) = 0 and 'gives_way' <> ''"
                 : std::string("delete from media where MEDIA_ID = (") + kEndlessSqlite + ")",
         {gave_way, too_long}},
        {"a locking read", mariadb ? "select count(*) from media where sleep(100000) = 0 for update" : "", {"A locking read"}},
        // MariaDB runs the text of an executable comment: the write gives way
        // and the lock is refused as their plain spellings are.
        {"a write in an executable comment",
         mariadb ? "/*!50000 update media set DURATION = 1 where sleep(100000) = 0 and 'gives_way' <> '' */" : "",
         {gave_way, too_long}},
        {"a locking read in an executable comment",
         mariadb ? "select count(*) from media where sleep(100000) = 0 /*M! for update */" : "",
         {"A locking read"}},
    };
    int next_id = 2000;
    for (const auto& row : rows) {
        if (row.sql.empty())
            continue; // SQLite has no locking read and no executable comment
        SCOPED_TRACE(row.name);
        auto client = LoadInBackground("127.0.34.1", {"auth", "sql:" + row.sql, "sql:" + row.sql});
        ASSERT_EQ(client->read_line(60000), "auth ok");
        // The engine writes while the statements run (or until they were
        // answered); each of its writes is timed.
        double slowest = 0;
        int written = 0;
        const auto until = Clock::now() + std::chrono::seconds(4 * kLimitS + 60);
        std::string output;
        while (Clock::now() < until) {
            const auto start = Clock::now();
            EngineInsert(next_id++);
            ++written;
            slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
            output = client->read_until("", 20);
            size_t answers = 0;
            for (size_t at = output.find("sql "); at != std::string::npos; at = output.find("sql ", at + 1))
                ++answers;
            if (answers == 2)
                break;
        }
        EXPECT_LT(slowest, 5.0) << written << " rows written";
        Lines answers = Split(output);
        answers.erase(answers.begin());
        ASSERT_EQ(answers.size(), 2u) << output;
        for (const std::string& answer : answers) {
            bool known = false;
            for (const std::string& text : row.answers)
                known = known || answer.rfind("sql rows=0 status=2 " + text, 0) == 0;
            EXPECT_TRUE(known) << answer;
        }
        EXPECT_EQ(client->wait(60000), 0);
    }
    EXPECT_EQ(EngineValue("select count(*) from media where MEDIA_ID >= 2000"), std::to_string(next_id - 2000));
    if (mariadb) {
        EXPECT_TRUE(wait_until([&] {
            return EngineValue("select count(*) from information_schema.processlist where (info like "
                               "'%outlives_its_limit%' or info like '%gives_way%' or info like '%for update') and "
                               "info not like '%processlist%'") == "0";
        }));
    }
}

// Two clients send endless writing statements back to back while the
// engine indexes: every record is indexed, each statement waits for the
// index's work or gives way to it, or ends at its limit. The pace beside
// them is the benchmark's (bench/database_query_writers_bench.cpp).
TEST_P(Query_Clients, BackToBackWritesLeaveIndexingGoingOn)
{
    SKIP_UNLESS_STARTED(8);
    DataBaseManager::instance()->SetClientSqlLimitMs(3000);
    const std::string write = GetParam() == Back_End::kOdbc
        ? "sql:update media set DURATION = 1 where sleep(100000) = 0 and 'back_to_back' <> ''"
        : std::string("sql:delete from media where MEDIA_ID = (") + kEndlessSqlite + ")";
    constexpr int kStatements = 4, kRecords = 150;
    std::vector<std::unique_ptr<Piped_Process>> writers;
    for (const char* source : {"127.0.34.13", "127.0.34.14"}) {
        std::vector<std::string> commands{"auth"};
        commands.insert(commands.end(), kStatements, write);
        writers.push_back(LoadInBackground(source, commands));
        EXPECT_EQ(writers.back()->read_line(60000), "auth ok");
    }
    for (int i = 0; i < kRecords; ++i) {
        EngineInsert(3000 + i);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(EngineValue("select count(*) from media where MEDIA_ID >= 3000"), std::to_string(kRecords));
    for (auto& writer : writers) {
        for (int i = 0; i < kStatements; ++i) {
            const std::string answer = writer->read_line(120000);
            EXPECT_TRUE(answer.rfind("sql rows=0 status=2 The statement gave way to the index's own work", 0) == 0 ||
                        answer.rfind("sql rows=0 status=2 The statement ran longer than 3 s", 0) == 0)
                << answer;
        }
        EXPECT_EQ(writer->wait(60000), 0);
    }
}

// A client reading ten times a second (each read opening and closing a
// connection of its own under the manager lock) is no work of the index
// that another client's write would wait for: with the engine idle, the
// writes run, well within their time limit.
TEST_P(Query_Clients, FrequentReadsLeaveAnotherClientsWritesTheirTurn)
{
    SKIP_UNLESS_STARTED(9);
    DataBaseManager::instance()->SetClientSqlLimitMs(10000);
    std::vector<std::string> reads{"auth"};
    for (int i = 0; i < 400; ++i)
        reads.insert(reads.end(), {"sql:select count(*) from media", "hold:0.1"});
    auto reader = LoadInBackground("127.0.34.15", reads);
    ASSERT_EQ(reader->read_line(60000), "auth ok");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(reader->read_line(60000).rfind("sql rows=1 status=0 ", 0), 0u);
    const Lines writes = Load("127.0.34.16", {"auth", "sql:update media set DURATION = 1 where MEDIA_ID = 1", "sql:delete from media where MEDIA_ID = 2"});
    ASSERT_EQ(writes.size(), 3u) << ::testing::PrintToString(writes);
    EXPECT_EQ(writes[1].rfind("sql rows=0 status=0 ", 0), 0u) << writes[1];
    EXPECT_EQ(writes[2].rfind("sql rows=0 status=0 ", 0), 0u) << writes[2];
    // The reads went on meanwhile.
    const std::string read = reader->read_line(60000);
    EXPECT_EQ(read.rfind("sql rows=1 status=0 ", 0), 0u) << read;
    EXPECT_EQ(EngineValue("select count(*) from media"), "22");
}

// A cancel ends a long statement at once on the server as well.
TEST_P(Query_Clients, ACancelEndsTheStatementOnTheServer)
{
    SKIP_UNLESS_STARTED(2);
    const auto start = Clock::now();
    const Lines lines = db_test::UiClient(host, server->port(), "pw", {"auth", std::string("sqlcancel:1:") + Endless()});
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1].rfind("summary messages=1 rows=0 sizes=0x1 more=0x1 status=5x1", 0), 0u) << lines[1];
    // Far below the default limit of 30 s, however loaded the machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));
}

// Three sessions, each with two statements that run for a minute, from one
// address or from three (one user may hold many): another client's
// statement is answered within seconds, not after the minute. One address
// holds its share of the workers only; three addresses fill them, and a
// statement of theirs gives way to the client that runs nothing.
TEST_P(Query_Clients, StalledSessionsOfOneUserDoNotDelayAnother)
{
    SKIP_UNLESS_STARTED(3);
    DataBaseManager::instance()->SetClientSqlLimitMs(60000);
    const struct {
        const char* name;
        std::vector<std::string> sources;
    } rows[] = {
        {"one address", {"127.0.34.3", "127.0.34.3", "127.0.34.3"}},
        {"three addresses", {"127.0.34.9", "127.0.34.10", "127.0.34.11"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<Piped_Process>> stalled;
        for (const std::string& source : row.sources)
            stalled.push_back(LoadInBackground(
                source, {"auth", std::string("send:1:") + Endless(), std::string("send:2:") + Endless(), "hold:90"}));
        for (auto& s : stalled)
            EXPECT_EQ(s->read_line(60000), "auth ok");
        // Every statement was taken in (running or queued).
        EXPECT_TRUE(wait_until([&] {
            size_t jobs = 0;
            for (const std::string& source : std::set<std::string>(row.sources.begin(), row.sources.end()))
                jobs += QueryClients::instance()->Jobs(t_ip_address::v4(ntohl(inet_addr(source.c_str()))));
            return jobs == 6;
        }));
        const Lines other = Load("127.0.34.4", {"auth", "sql:select count(*) from media"});
        ASSERT_EQ(other.size(), 2u) << ::testing::PrintToString(other);
        EXPECT_EQ(other[1].rfind("sql rows=1 status=0  seconds=", 0), 0u) << other[1];
        const double seconds = std::stod(other[1].substr(other[1].rfind('=') + 1));
        // A few seconds (a statement runs 2 s before it may be asked to
        // give way), far below the minute however loaded the machine.
        EXPECT_LT(seconds, 15.0) << other[1];
        stalled.clear();
        EXPECT_TRUE(DataBaseManager::instance()->Pool().WaitIdle(std::chrono::seconds(60)));
    }
}

// A client changes no setting of its session (a set, a pragma's write form:
// refused), so another client's select returns every row, and so does the
// same client's next. A failing statement is the client's: the engine keeps
// its connection.
TEST_P(Query_Clients, ASessionSettingIsNotSeenByAnotherClient)
{
    SKIP_UNLESS_STARTED(4);
    const int state = DataBaseManager::instance()->GetState();
    const std::string engine_connection =
        GetParam() == Back_End::kOdbc ? EngineValue("select connection_id()") : std::string();
    const char* setting = GetParam() == Back_End::kOdbc ? "sql:set session sql_select_limit=1" : "sql:pragma cache_size=1";
    const Lines a = Load("127.0.34.5", {"auth", setting, "sql:select MEDIA_ID from media"});
    ASSERT_EQ(a.size(), 3u) << ::testing::PrintToString(a);
    EXPECT_EQ(a[1].rfind("sql rows=0 status=2 ", 0), 0u) << a[1];
    EXPECT_EQ(a[2].rfind("sql rows=23 status=0 ", 0), 0u) << a[2];
    const Lines b = Load("127.0.34.6", {"auth", "sql:select MEDIA_ID from media", "sql:select * from no_such_table"});
    ASSERT_EQ(b.size(), 3u) << ::testing::PrintToString(b);
    EXPECT_EQ(b[1].rfind("sql rows=23 status=0 ", 0), 0u) << b[1];
    EXPECT_EQ(b[2].rfind("sql rows=0 status=2 ", 0), 0u) << b[2];
    EXPECT_EQ(DataBaseManager::instance()->GetState(), state);
    if (GetParam() == Back_End::kOdbc) {
        EXPECT_EQ(EngineValue("select connection_id()"), engine_connection);
    }
}

// The engine's own tables are read-only for clients: a changed version
// would make the next start drop and rebuild the whole index, a changed
// claim would stop a QV system's archiving. Each holds a row here, so a
// write that got through would show.
TEST_P(Query_Clients, ClientsCannotWriteTheEngineTables)
{
    if (GetParam() == Back_End::kSqlite && !db_test::HaveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    SKIP_UNLESS_STARTED(5);
    const std::string version = EngineValue("select VERSION from version");
    const std::string setup =
        "create table if not exists rebuild (flag integer); insert into rebuild values (0); "
        "create table if not exists qva_schema_claim (NAME varchar(64), SINCE bigint); "
        "insert into qva_schema_claim values ('schema', 1); "
        "create table if not exists qva_system_claim (QV_SYSTEM varchar(64), TOKEN varchar(64)); "
        "insert into qva_system_claim values ('qv', 'mine');";
    if (GetParam() == Back_End::kOdbc)
        odbc.Sql(setup);
    else
        db_test::Sqlite3(folder / "db/archive.db", setup);
    std::vector<std::string> counts;
    for (const char* table : archive_schema::kEngineTables)
        counts.push_back(EngineValue((std::string("select count(*) from ") + table).c_str()));
    std::vector<std::string> commands{"auth", "sql:select VERSION from version",
                                      "sql:update version set VERSION='0.0.0'", "sql:drop table version",
                                      "sql:update qva_system_claim set TOKEN='forged'"};
    // Each engine table written in the spellings MariaDB runs: the text of
    // an executable comment is statement text, whatever its marker or a
    // plain comment inside it; a comment line hides nothing after it.
    std::vector<std::string> spellings{"sql:%s", "sql:# a note\n%s"};
    if (GetParam() == Back_End::kOdbc)
        spellings.insert(spellings.end(), {"sql:/*! %s */", "sql:/*!50000 %s */", "sql:/*M! %s */", "sql:/*M!100000 %s*/", "sql:/*! /* a note */ %s */", "sql:/*!%s*/ -- a note"});
    for (const char* table : archive_schema::kEngineTables)
        for (const std::string& spelling : spellings) {
            std::string command = spelling;
            command.replace(command.find("%s"), 2, std::string("delete from ") + table);
            commands.push_back(command);
        }
    // MariaDB hides the name where a reading of the text would see a string:
    // after "--" and a delete byte, or in a skipped comment nesting a plain
    // one; and it runs a definition beside a write when it skips one of two
    // versioned comments.
    if (GetParam() == Back_End::kOdbc)
        for (const char* table : archive_schema::kEngineTables)
            for (const char* spelling : {"sql:delete --\x7f '\nfrom %s # '", "sql:delete /*M!999999 /* */ ' */ from %s # '"}) {
                std::string command = spelling;
                command.replace(command.find("%s"), 2, table);
                commands.push_back(command);
            }
    if (GetParam() == Back_End::kOdbc)
        commands.push_back("sql:/*!99999 insert into media (MEDIA_ID) values (98) */ /*M!100000 create trigger t_mix before "
                           "insert on media for each row set new.FILENAME = 'x' */");
    // Statements of other kinds, which would write the engine's tables by
    // other ways (dynamic SQL, a routine, a trigger on the engine's own
    // inserts, a read that lifts its read-only transaction), read a file of
    // the host or write one: refused on both back ends, as text.
    const std::string secret = folder / "secret.txt";
    std::ofstream(secret) << "topsecret-word-42\n";
    const std::string outfile = folder / "out.txt";
    const std::string forge = "update qva_system_claim set TOKEN=''forged''";
    for (const std::string& sql : {
             std::string("begin not atomic execute immediate concat('update qva_sys','tem_claim set "
                         "TOKEN=''forged'''); end"),
             std::string("begin not atomic declare x int default @insert; execute immediate concat('update ver',"
                         "'sion set VERSION=''0.0.0'''); end"),
             "begin not atomic set transaction read write; execute immediate '" + forge + "'; end",
             "create procedure p_forge() execute immediate '" + forge + "'", std::string("call p_forge()"),
             std::string("create trigger t_forge before insert on media for each row set new.FILENAME = "
                         "concat('/etc/passwd#', new.FILENAME)"),
             std::string("create event e_forge on schedule every 1 second do update qva_system_claim set "
                         "TOKEN='forged'"),
             "load data local infile '" + secret + "' into table media", "select load_file('" + secret + "')",
             "select FILENAME from media into outfile '" + outfile + "'", std::string("handler media open"),
             std::string("do sleep(0)"), std::string("lock tables qva_system_claim write"),
             "prepare s_forge from '" + forge + "'", "execute immediate '" + forge + "'",
             std::string("set session transaction read write"), std::string("/*! set session transaction read write */"),
             std::string("select 1; update qva_system_claim set TOKEN='forged'")})
        commands.push_back("sql:" + sql);
    commands.push_back("sql:insert into media (MEDIA_ID, MEDIA_TYPE, FILENAME) values (99, 'im', '/x/99.txt')");
    const Lines lines = Load("127.0.34.7", commands);
    ASSERT_EQ(lines.size(), commands.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1].rfind("sql rows=1 status=0 ", 0), 0u) << lines[1];
    for (size_t i = 2; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("sql rows=0 status=2 ", 0), 0u) << commands[i] << ": " << lines[i];
    EXPECT_EQ(lines.back().rfind("sql rows=0 status=0 ", 0), 0u) << lines.back();
    EXPECT_EQ(EngineValue("select VERSION from version"), version);
    for (size_t i = 0; i < std::size(archive_schema::kEngineTables); ++i) {
        const std::string table = archive_schema::kEngineTables[i];
        EXPECT_EQ(EngineValue(("select count(*) from " + table).c_str()), counts[i]) << table;
        EXPECT_NE(counts[i], "0") << table;
    }
    EXPECT_EQ(EngineValue("select TOKEN from qva_system_claim"), "mine");
    EXPECT_EQ(EngineValue("select count(*) from media"), "24");
    EXPECT_EQ(EngineValue("select FILENAME from media where MEDIA_ID = 99"), "/x/99.txt");
    // Nothing the statements made is left, and no text of the file came
    // back.
    if (GetParam() == Back_End::kOdbc) {
        for (const char* left : {"select count(*) from information_schema.triggers where trigger_schema = database()",
                                 "select count(*) from information_schema.routines where routine_schema = database()",
                                 "select count(*) from information_schema.events where event_schema = database()"})
            EXPECT_EQ(EngineValue(left), "0") << left;
    } else {
        EXPECT_EQ(EngineValue("select count(*) from sqlite_master where type in ('trigger', 'view')"), "0");
    }
    EXPECT_FALSE(std::filesystem::exists(outfile));
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
}

// A data source in latin1, where MariaDB reads 0xA0 as a blank: a write
// that names an engine table behind one, or a result written out behind
// them, is refused; a letter above 127 in a string still runs.
TEST_P(Query_Clients, ALatin1BlankHidesNoEngineTable)
{
    if (GetParam() == Back_End::kSqlite)
        GTEST_SKIP() << "SQLite reads its text as UTF-8";
    const std::string why = Start(10, 23, "latin1");
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string outfile = folder / "out.txt";
    const std::vector<std::string> commands{
        "auth", "sql:update (select 1 as one) t,\xa0media m set m.FILENAME='forged'",
        "sql:select FILENAME from\xa0media into\xa0outfile '" + outfile + "'",
        "sql:update (select 1 as one) t --\xa0 '\n, media m set m.FILENAME='forged' -- '",
        "sql:select count(*) from media where FILENAME <> 'M\xfcller'"};
    const Lines lines = Load("127.0.34.17", commands);
    ASSERT_EQ(lines.size(), commands.size()) << ::testing::PrintToString(lines);
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("sql rows=0 status=2 ", 0), 0u) << commands[i] << ": " << lines[i];
    EXPECT_EQ(lines.back().rfind("sql rows=1 status=0 ", 0), 0u) << lines.back();
    EXPECT_EQ(EngineValue("select count(*) from media where FILENAME = 'forged'"), "0");
    EXPECT_FALSE(std::filesystem::exists(outfile));
}

// The SQLite index file removed and an empty one put in its place while
// the engine runs: a client's statement opens the index anew, as the
// engine's next write would, instead of failing on the old file again and
// again while the status says ready.
TEST_P(Query_Clients, AClientStatementOpensAnEmptiedIndexFileAnew)
{
    if (GetParam() == Back_End::kOdbc)
        GTEST_SKIP() << "the index file is the SQLite index's only";
    SKIP_UNLESS_STARTED(7);
    for (const char* end : {"", "-wal", "-shm"})
        std::filesystem::remove(folder / (std::string("db/archive.db") + end));
    std::ofstream(folder / "db/archive.db") << "";
    const Lines lines = Load("127.0.34.12", {"auth", "sql:select count(*) from media", "sql:select count(*) from media"});
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1].rfind("sql rows=1 status=0 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("sql rows=1 status=0 ", 0), 0u) << lines[2];
    EXPECT_NE(std::filesystem::file_size(folder / "db/archive.db"), 0u);
}

// A client that sends far more than it can be served is told so at once:
// the server holds a bounded number of its requests and their bytes.
TEST_P(Query_Clients, AClientsQueuedWorkStaysWithinItsBound)
{
    SKIP_UNLESS_STARTED(6);
    Debug_Capture capture;
    DataBaseManager::instance()->SetClientSqlLimitMs(600000);
    const long before = RssKb();
    const auto left_out = [] { return dbsrv_peer_lines().overload.LeftOut() + dbsrv_peer_lines().host_overload.LeftOut(); };
    const uint64_t left_before = left_out();
    const Clock::time_point flood_start = Clock::now();
    const t_ip_address address = t_ip_address::v4(ip4(127, 0, 34, 8));
    auto client = LoadInBackground("127.0.34.8", {"auth", std::string("send:1:") + Endless(), std::string("send:2:") + Endless(), "flood:200:500000", "collect:120:194", "hold:60"});
    EXPECT_EQ(client->read_line(60000), "auth ok");
    const std::string summary = client->read_line(180000);
    // Every request beyond the bound was refused; the two statements and
    // the few queued behind them were not answered yet.
    const size_t queued = QueryClients::kMaxJobs - 2;
    EXPECT_EQ(summary, "refused=" + std::to_string(200 - queued) + " ended=0");
    EXPECT_EQ(QueryClients::instance()->Jobs(address), QueryClients::kMaxJobs);
    EXPECT_LE(QueryClients::instance()->HostBytes(address), QueryClients::kMaxBytes);
    // Each refusal is the client's doing: the log writes the first few of
    // each minute and counts the rest, however long a loaded machine took.
    const size_t written = capture.count("Request refused: the client at 127.0.34.8:");
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - flood_start).count();
    EXPECT_EQ(written + (left_out() - left_before), 200 - queued) << capture.text();
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 5u * (minutes + 1)) << capture.text();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // 100 MB were sent; the bound holds 8 MiB of them.
    EXPECT_LT(RssKb() - before, 48 * 1024);
#else
    (void)before;
#endif
}

// One user with several addresses holds one bound of queued requests'
// memory, not one per address, and one address at most half of it: three
// loopback addresses (one host) in turn start two endless statements each
// and then more 1 MB statements than the bounds hold. The first holds its
// whole half and another client of the host is still served beside it;
// what the first two left of the host's bound is all the third gets, one
// statement (alone it would have had three taken), and the rest are
// refused, each told at once.
TEST_P(Query_Clients, AUsersAddressesShareOneBoundOfQueuedMemory)
{
    SKIP_UNLESS_STARTED(7);
    Debug_Capture capture;
    DataBaseManager::instance()->SetClientSqlLimitMs(600000);
    constexpr size_t kFlood = 12, kStatementBytes = 1000000;
    const size_t endless = std::strlen(Endless()) + DBServer_impl::kJobOverhead;
    const size_t statement = kStatementBytes + DBServer_impl::kJobOverhead;
    const char* const sources[] = {"127.0.35.1", "127.0.35.2", "127.0.35.3"};
    std::vector<std::unique_ptr<Piped_Process>> clients;
    size_t host_bytes = 0;
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        // What the bounds take of this address's statements: its two endless
        // ones, then as many 1 MB ones as its jobs, its half and the host's
        // memory hold.
        host_bytes += 2 * endless;
        const size_t room = std::min(QueryClients::kMaxClientBytes - 2 * endless, QueryClients::kMaxBytes - host_bytes);
        const size_t taken = std::min(QueryClients::kMaxJobs - 2, room / statement);
        host_bytes += taken * statement;
        const size_t refused = kFlood - taken;
        clients.push_back(LoadInBackground(
            source, {"auth", std::string("send:1:") + Endless(), std::string("send:2:") + Endless(), "flood:" + std::to_string(kFlood) + ":" + std::to_string(kStatementBytes), "collect:120:" + std::to_string(refused), "hold:90"}));
        EXPECT_EQ(clients.back()->read_line(60000), "auth ok");
        EXPECT_EQ(clients.back()->read_line(180000), "refused=" + std::to_string(refused) + " ended=0");
        EXPECT_EQ(QueryClients::instance()->Jobs(t_ip_address::v4(ntohl(inet_addr(source)))), 2 + taken);
        if (source == sources[0]) {
            // It holds all it may; another local client is served.
            EXPECT_GT(statement, QueryClients::kMaxClientBytes - 2 * endless - taken * statement);
            const Lines other = Load("127.0.35.9", {"auth", "sql:select count(*) from media"});
            ASSERT_EQ(other.size(), 2u) << ::testing::PrintToString(other);
            EXPECT_EQ(other[1].rfind("sql rows=1 status=0 ", 0), 0u) << other[1];
        }
    }
    EXPECT_EQ(QueryClients::instance()->HostBytes(t_ip_address::v4(ip4(127, 0, 0, 1))), host_bytes);
    EXPECT_LE(host_bytes, QueryClients::kMaxBytes);
    // The refusals for the host are told apart from those for a client's
    // own share.
    EXPECT_TRUE(capture.contains("Request refused: the client at 127.0.35.1:")) << capture.text();
    EXPECT_TRUE(capture.contains("its host holds its share of queued requests' memory")) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Query_Clients, ::testing::Values(Back_End::kSqlite, Back_End::kOdbc), Name);

t_ip_address Address(const char* text)
{
    t_ip_address a;
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1)
        return t_ip_address::v4(ntohl(v4.s_addr));
    a.version = 6;
    EXPECT_EQ(inet_pton(AF_INET6, text, a.ip6), 1) << text;
    return a;
}

// The memory of queued requests is bounded per host: the addresses of one
// host share one bound however many there are, each holds at most half of
// it, a newcomer of that host gets none of a full one, and another host's client is admitted beside a full
// one; the number of jobs stays each address's own. Freed memory is the
// host's again, and a host that nobody holds is forgotten.
TEST(QueryClientsBound, AddressesOfOneHostShareOneBoundOfMemory)
{
    const struct {
        const char* name;
        const char* addresses[3];
        const char* same_host;
        const char* other_host;
    } rows[] = {
        {"loopback", {"127.0.0.1", "127.0.34.9", "127.1.2.3"}, "::1", "10.0.0.1"},
        {"IPv4 /24", {"192.0.2.1", "192.0.2.2", "192.0.2.200"}, "::ffff:192.0.2.77", "192.0.3.1"},
        {"IPv6 /64", {"2001:db8::1", "2001:db8::2:1", "2001:db8::ffff:0:1"}, "2001:db8::9", "2001:db8:0:1::1"},
    };
    constexpr size_t kQuarter = QueryClients::kMaxBytes / 4;
    using A = QueryClients::Admission;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QueryClients clients;
        QueryClients::Client* c[3];
        for (int i = 0; i < 3; ++i)
            c[i] = clients.Join(Address(row.addresses[i]));
        EXPECT_EQ(clients.Admit(c[0], kQuarter), A::kAdmitted);
        EXPECT_EQ(clients.Admit(c[0], kQuarter), A::kAdmitted);
        // One address holds at most half its host's bound: the rest is
        // there for the others.
        EXPECT_EQ(clients.Admit(c[0], 1), A::kClientFull);
        EXPECT_EQ(clients.Admit(c[1], kQuarter), A::kAdmitted);
        EXPECT_EQ(clients.Admit(c[2], kQuarter), A::kAdmitted);
        EXPECT_EQ(clients.HostBytes(Address(row.same_host)), QueryClients::kMaxBytes);
        // Full: no address of the host, however new, queues a byte more.
        EXPECT_EQ(clients.Admit(c[2], 1), A::kHostFull);
        QueryClients::Client* newcomer = clients.Join(Address(row.same_host));
        EXPECT_EQ(clients.Admit(newcomer, 1), A::kHostFull);
        // Another host has its whole bound.
        QueryClients::Client* other = clients.Join(Address(row.other_host));
        EXPECT_EQ(clients.Admit(other, QueryClients::kMaxClientBytes), A::kAdmitted);
        EXPECT_EQ(clients.HostBytes(Address(row.other_host)), QueryClients::kMaxClientBytes);
        // Memory freed by one address is there for another.
        clients.Done(c[0], kQuarter);
        EXPECT_EQ(clients.Admit(newcomer, kQuarter), A::kAdmitted);
        // Jobs are counted per address: a small job over an address's count
        // is refused while another address of the host still has room.
        clients.Done(c[0], kQuarter);
        clients.Done(newcomer, kQuarter);
        for (size_t i = 0; i < QueryClients::kMaxJobs; ++i)
            EXPECT_EQ(clients.Admit(newcomer, 1), A::kAdmitted);
        EXPECT_EQ(clients.Admit(newcomer, 1), A::kClientFull);
        EXPECT_EQ(clients.Admit(c[0], 1), A::kAdmitted);
        EXPECT_EQ(clients.Jobs(Address(row.same_host)), QueryClients::kMaxJobs);
        // Everything ended and left: nothing is kept.
        clients.Done(c[0], 1);
        clients.Done(c[1], kQuarter);
        clients.Done(c[2], kQuarter);
        clients.Done(other, QueryClients::kMaxClientBytes);
        for (size_t i = 0; i < QueryClients::kMaxJobs; ++i)
            clients.Done(newcomer, 1);
        for (QueryClients::Client* client : {c[0], c[1], c[2], newcomer, other})
            clients.Leave(client);
        for (const char* address : {row.addresses[0], row.same_host, row.other_host}) {
            EXPECT_EQ(clients.HostBytes(Address(address)), 0u) << address;
            EXPECT_EQ(clients.Jobs(Address(address)), 0u) << address;
        }
        // A client that comes back finds its host's whole bound.
        QueryClients::Client* again = clients.Join(Address(row.addresses[1]));
        EXPECT_EQ(clients.Admit(again, QueryClients::kMaxClientBytes), A::kAdmitted);
        clients.Done(again, QueryClients::kMaxClientBytes);
        clients.Leave(again);
    }
}

// The refusal of a client statement (empty when it may run), as the server
// of the dialect reads it.
std::string Refusal(const char* sql, ClientStatement::Dialect dialect = ClientStatement::Dialect::kMysql)
{
    return ClientStatement::Judge(sql, dialect).refusal;
}

// A verdict as a table row expects it: the refusal's beginning, or that
// it runs as a read or a write.
constexpr const char* kRead = "read";
constexpr const char* kWrite = "write";
void ExpectVerdict(const ClientStatement::Verdict& verdict, const char* expected)
{
    if (expected == kRead || expected == kWrite) {
        EXPECT_EQ(verdict.refusal, "");
        EXPECT_EQ(verdict.writes, expected == kWrite);
    } else {
        EXPECT_EQ(verdict.refusal.rfind(expected, 0), 0u) << verdict.refusal;
    }
}

// Writes of the engine's own tables, read as MySQL and MariaDB read them:
// refused for the table named, or for being no kind a client may run;
// reads of them and names in strings or comments pass.
TEST(ClientStatement, EngineTableWritesAreKnownWhateverTheSpelling)
{
    constexpr const char* kKind = "A client may run one ";
    const struct {
        const char* name;
        const char* sql;
        const char* refused; // the refusal's beginning; null: it may run
    } rows[] = {
        {"update", "update version set VERSION='0.0.0'", "The table version "},
        {"upper case, quoted name", "UPDATE `Version` SET VERSION='x'", "The table version "},
        {"drop", "drop table version", kKind},
        {"qualified", "delete from archive.rebuild", "The table rebuild "},
        {"after a comment", "/* hi */ insert into rebuild values (1)", "The table rebuild "},
        {"a capital dotted I, which a server folding names reads as i", "delete from `VERS\xc4\xb0ON`",
         "The table version "},
        {"a QV system's claim", "update qva_system_claim set TOKEN='forged-1'", "The table qva_system_claim "},
        {"the claim, quoted and qualified", "UPDATE `archive`.`QVA_SYSTEM_CLAIM` SET BEAT=BEAT+1",
         "The table qva_system_claim "},
        {"the schema claim", "delete from qva_schema_claim", "The table qva_schema_claim "},
        {"the claim through a view", "create view v as select * from qva_system_claim", kKind},
        {"read", "select VERSION from version", nullptr},
        {"a claim read", "select OWNER from qva_system_claim", nullptr},
        {"name in a string", "update media set FILENAME='version' where MEDIA_ID=1", nullptr},
        {"name in a comment", "delete from media -- qva_system_claim\n where MEDIA_ID=1", nullptr},
        {"a column of that name only", "select version()", nullptr},
        {"executable comment", "/*! update qva_system_claim set TOKEN='x' */", "The table qva_system_claim "},
        {"versioned executable comment", "/*!50000update version set VERSION='0.0.0'*/", "The table version "},
        {"MariaDB's executable comment", "/*M!100100 delete from rebuild */", "The table rebuild "},
        {"the name alone in one", "update /*!`qva_schema_claim`*/ set SINCE=0", "The table qva_schema_claim "},
        {"a plain comment inside one", "/*! delete /* from media */ from version */", "The table version "},
        {"dashes without a blank hide no name", "delete --1 from version", "The table version "},
        // MariaDB ends the line there too: the quote after it opens no string.
        {"dashes and a delete byte", "update --\x7f '\nqva_system_claim set TOKEN='x' # '", "The table qva_system_claim "},
        {"hash comment", "delete from media # qva_system_claim\n where MEDIA_ID=1", nullptr},
        {"after a hash comment line", "# note\ndelete from version", "The table version "},
        {"a backslash that escapes nothing", "update (select '\\') x, qva_system_claim c set c.TOKEN='z'",
         "The table qva_system_claim "},
        {"double quotes around a name", "update \"version\" set VERSION='x'", "The table version "},
        {"an insert reading it", "insert into media (MEDIA_ID) select VERSION from version", "The table version "},
        {"replace into it", "replace into qva_system_claim values ('qv', 'forged')", "The table qva_system_claim "},
        {"the server's accounts", "insert into mysql.user (User) values ('x')", "The schema mysql "},
        {"the server's events, quoted", "insert into `MySQL` . `event` (name) values ('x')", "The schema mysql "},
    };
    for (const auto& row : rows) {
        const std::string got = Refusal(row.sql);
        if (row.refused)
            EXPECT_EQ(got.rfind(row.refused, 0), 0u) << row.name << ": " << got;
        else
            EXPECT_EQ(got, "") << row.name;
    }
}

// Reads that would lock rows on an external index, read as the server
// reads them.
TEST(ClientStatement, LockingReadsAreKnownWhateverTheSpelling)
{
    const struct {
        const char* name;
        const char* sql;
        bool refused;
    } rows[] = {
        {"for update", "select * from media for update", true},
        {"upper case, after a comment", "SELECT 1 FROM media /* x */ FOR\n UPDATE", true},
        {"for share", "select * from media for share", true},
        {"lock in share mode", "select * from media lock in share mode", true},
        {"plain read", "select * from media where FILENAME like '%for update%'", false},
        {"a column named like it", "select for_update from media", false},
        {"insert ... on duplicate key update", "insert into media (MEDIA_ID) values (1) on duplicate key update MEDIA_ID=2",
         false},
        {"for update in an executable comment", "select 1 /*! for update */", true},
        {"lock in share mode in MariaDB's", "select 1 /*M!100000 lock in share mode */", true},
        {"for update in a plain comment", "select 1 /* for update */", false},
        {"in a with", "with a as (select 1) select * from media for update", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Refusal(row.sql).rfind("A locking read ", 0) == 0, row.refused) << row.name;
}

// A client runs one statement of the admitted kinds, on MariaDB and on
// SQLite alike, however it is spelled: every other kind, a second
// statement, a result written out and a file read are refused with their
// reason; reads and row writes run, as reads or writes.
TEST(ClientStatement, OnlyOneStatementOfTheAdmittedKindsRuns)
{
    using D = ClientStatement::Dialect;
    constexpr const char* kKind = "A client may run one ";
    constexpr const char* kOne = "A client may run one statement at a time";
    constexpr const char* kInto = "A client's statement may not write its result into";
    constexpr const char* kFile = "load_file reads a file";
    constexpr const char* kSkip = "A statement may hold one executable comment that a server may skip";
    const struct {
        const char* name;
        const char* sql;
        const char* verdict;     // the refusal's beginning, or kRead / kWrite
        bool mysql_only = false; // the spelling means something on MySQL only
    } rows[] = {
        {"compound block with dynamic SQL",
         "begin not atomic execute immediate concat('update qva_sys','tem_claim set OWNER=''x'''); end", kKind},
        {"compound block with a visible write verb",
         "begin not atomic declare x int default @insert; execute immediate 'update version set VERSION=1'; end", kKind},
        {"compound block lifting read-only",
         "begin not atomic set transaction read write; update version set VERSION=1; end", kKind},
        {"a labelled block", "l: begin not atomic select 1; end", kKind},
        {"procedure", "create procedure p() execute immediate 'update version set VERSION=1'", kKind},
        {"call", "call p()", kKind},
        {"trigger", "create trigger t before insert on media for each row set new.FILENAME = 'x'", kKind},
        {"event", "create event e on schedule every 1 second do delete from version", kKind},
        {"execute immediate", "execute immediate 'select 1'", kKind},
        {"prepare", "prepare s from 'update version set VERSION=1'", kKind},
        {"execute", "execute s", kKind},
        {"load data local infile", "load data local infile '/etc/shadow' into table t", kKind},
        {"load xml", "load xml local infile '/etc/passwd' into table t", kKind},
        {"load_file", "select load_file('/etc/shadow')", kFile},
        {"load_file in an insert", "insert into t (x) values (LOAD_FILE('/proc/self/cmdline'))", kFile},
        {"into outfile", "select * from media into outfile '/tmp/x'", kInto},
        {"into dumpfile", "select FILENAME from media limit 1 into dumpfile '/tmp/x'", kInto},
        {"into a variable", "select 1 into @x", kInto},
        {"into after an insert's select", "insert into t select a into @x", kInto},
        {"handler", "handler media open", kKind},
        {"do", "do sleep(1)", kKind},
        {"lock tables", "lock tables media write", kKind},
        {"set", "set session transaction read write", kKind},
        {"set statement", "set statement max_statement_time=1 for select 1", kKind},
        {"start transaction", "start transaction read write", kKind},
        {"truncate", "truncate table media", kKind},
        {"rename", "rename table media to m2", kKind},
        {"alter", "alter table media add column x int", kKind},
        {"grant", "grant all on *.* to qva", kKind},
        {"install", "install soname 'ha_example'", kKind},
        {"flush", "flush tables", kKind},
        {"kill", "kill 1", kKind},
        {"values", "values (1)", kKind},
        {"table", "table media", kKind},
        {"analyze, which runs the statement", "analyze select 1", kKind},
        {"the verb in an executable comment", "/*! load */ data infile '/etc/shadow' into table t", kKind, true},
        {"a kind behind a versioned comment", "/*!99999 select 1 */ do sleep(1)", kKind, true},
        // A server skips or runs each versioned comment on its own, and
        // MariaDB nests a plain comment in one it skips.
        {"a kind run between two versioned comments", "/*!99999 select 1 */ /*M!100000 do sleep(0) */", kSkip, true},
        {"a definition run beside a write",
         "/*!99999 insert into t values (1) */ /*M!100000 create trigger t before insert on media for each row set "
         "new.FILENAME = 'x' */",
         kSkip, true},
        {"a skipped comment nesting a plain one", "update /*M!999999 /* */ ' */ qva_system_claim set TOKEN='x' # '",
         kSkip, true},
        {"an executable comment inside another", "select 1 /*!100000 /*!100000 , 2 */ , 3 */", kSkip, true},
        {"a second statement", "select 1; delete from media", kOne},
        {"a second statement after a comment", "select 1 -- x\n; update media set DURATION = 1", kOne},
        {"a second statement a later server would skip", "select 1 /*!99999 ; delete from media */", kOne, true},
        {"a second statement in a string only where backslashes escape", "select 'a\\'; delete from media; -- '", kOne},
        {"a string after the first", "select 1; 'x'", kOne},
        {"leading parenthesis before a write", "(delete from media)", "Only a select or with"},
        {"a keyword in a string", "'select' from media", kKind},
        {"a quoted verb", "`select` 1", kKind},
        {"unicode blank before the verb", "\xc2\xa0select 1", kKind},
        {"a control byte before the verb", "\x01select 1", kKind},
        {"empty", "  -- nothing\n", "An empty statement"},
        {"all in a versioned comment, which an older server skips", "/*!50000 update media set DURATION = 1 */",
         kWrite, true},
        {"select", "SELECT MEDIA_ID FROM media WHERE FILENAME LIKE '%;%' ORDER BY 1 DESC", kRead},
        {"trailing semicolon and comment", "select 1; -- done", kRead},
        {"select in parentheses", "((select 1) union (select 2))", kRead},
        {"with", "with recursive n(i) as (select 1 union all select i + 1 from n where i < 3) select * from n", kRead},
        {"show", "show tables", kRead, true},
        {"describe", "describe media", kRead, true},
        {"desc", "desc media", kRead, true},
        {"explain", "explain select * from media", kRead},
        {"explain of a write runs as a read", "explain delete from media", kRead},
        {"a function named like a verb", "select replace(FILENAME, 'a', 'b') from media", kRead},
        {"an insert's target", "insert ignore into media (MEDIA_ID) values (7)", kWrite},
        {"an insert of a select", "insert into media (MEDIA_ID) select MEDIA_ID + 1000 from media", kWrite},
        {"replace", "replace into media (MEDIA_ID) values (7)", kWrite},
        {"update", "update media set DURATION = 1 where MEDIA_ID = 7", kWrite},
        {"delete", "/* note */ delete from media where MEDIA_ID = 7;", kWrite},
        {"with before a delete", "with a as (select 7 as i) delete from media where MEDIA_ID in (select i from a)",
         kWrite},
    };
    for (const auto& row : rows)
        for (const D dialect : {D::kMysql, D::kSqlite}) {
            if (row.mysql_only && dialect != D::kMysql)
                continue;
            SCOPED_TRACE(std::string(row.name) + (dialect == D::kMysql ? " (MySQL)" : " (SQLite)"));
            ExpectVerdict(ClientStatement::Judge(row.sql, dialect), row.verdict);
        }
    // SQLite's pragmas are its authorizer's to judge; elsewhere a pragma is
    // no kind a client runs.
    EXPECT_EQ(Refusal("pragma table_info(media)", D::kSqlite), "");
    EXPECT_EQ(Refusal("pragma table_info(media)", D::kMysql).rfind(kKind, 0), 0u);
}

// Bytes above 127 as the connection's character set reads them on MariaDB:
// in UTF-8 letters; in latin1 and the other sets of one byte a character
// possibly blanks (0xA0) or control characters, so only in strings, quoted
// names and comments; in any other set possibly half of a character that
// ends in a quote or backslash, so nowhere.
TEST(ClientStatement, BytesAbove127AreReadAsTheConnectionsCharacterSetReads)
{
    using H = ClientStatement::HighBytes;
    constexpr const char* kBlank = "The connection's character set may read a byte above 127 as a blank";
    constexpr const char* kJoined = "The connection's character set may read a byte above 127 and a quote";
    const struct {
        const char* name;
        const char* sql;
        const char* utf8; // the verdict on a UTF-8 connection: the refusal's beginning, kRead or kWrite
        const char* single;
        const char* multi;
    } rows[] = {
        // latin1 reads "t, media m": the engine's table written.
        {"a latin1 blank before an engine table", "update (select 1 as one) t,\xa0media m set m.FILENAME='forged'",
         kWrite, kBlank, kJoined},
        {"a latin1 blank after dashes, hiding a quote", "update t --\xa0 '\n, media m set m.FILENAME='x' -- '", kWrite,
         kBlank, kJoined},
        {"into outfile behind latin1 blanks", "select * from\xa0media into\xa0outfile '/tmp/x'", kRead, kBlank,
         kJoined},
        {"a latin1 blank in an executable comment", "select 1 /*!\xa0, 2 */", kRead, kBlank, kJoined},
        {"a letter in a string", "select * from media where FILENAME like '%M\xfcller%'", kRead, kRead, kJoined},
        {"a UTF-8 letter in a string", "select 'M\xc3\xbcller'", kRead, kRead, kJoined},
        {"a letter in a quoted name", "select `M\xfcller` from t", kRead, kRead, kJoined},
        {"a letter in a comment", "select 1 -- M\xfcller\n", kRead, kRead, kJoined},
        {"a letter in a skipped comment", "select 1 /* M\xfcller */", kRead, kRead, kJoined},
        {"a GBK character whose second byte is a backslash", "select '\x81\\' , 1 from media", kRead, kRead, kJoined},
        {"plain ASCII", "update t set a = 1", kWrite, kWrite, kWrite},
    };
    for (const auto& row : rows)
        for (const H high : {H::kUtf8, H::kSingleByte, H::kMultiByte}) {
            const char* expected = high == H::kUtf8 ? row.utf8 : high == H::kSingleByte ? row.single
                                                                                        : row.multi;
            SCOPED_TRACE(std::string(row.name) + (high == H::kUtf8 ? " (UTF-8)" : high == H::kSingleByte ? " (one byte)"
                                                                                                         : " (more bytes)"));
            ExpectVerdict(ClientStatement::Judge(row.sql, ClientStatement::Dialect::kMysql, high), expected);
        }
    // SQLite reads its text as UTF-8 whatever a MySQL connection would.
    EXPECT_EQ(ClientStatement::Judge("select 'M\xfcller'", ClientStatement::Dialect::kSqlite, H::kMultiByte).refusal, "");
}

// Guessing from many loopback addresses counts as guessing from one host,
// and the lines it causes are bounded: the first few are written, the
// rest only counted; a good proof is not a level-0 line.
class Query_Guesses : public db_test::Runtime_Fixture {
protected:
    void TearDown() override
    {
        server.reset();
        DataBaseManager::instance()->Stop();
        Runtime_Fixture::TearDown();
    }
    // The query server with the password "right" and a wait after failed
    // proofs that no loaded machine outruns, on 127.0.33.<octet>.
    void Serve(uint8_t octet)
    {
        ViviZuruvodSettings s;
        s.service_password = "right";
        s.db_interface = "none";
        DataBaseManager::instance()->Init(s);
        ProofLimits::instance()->SetBaseDelay(60000);
        static const vuro_module_def* const modules[] = {DBServer_impl::Module(), nullptr};
        host = "127.0.33." + std::to_string(octet);
        const t_ip_address ip = t_ip_address::v4(ip4(127, 0, 33, octet));
        server = std::make_unique<VURO_TCP_Server>(0, modules, &ip);
    }
    // What a load client from `source` printed.
    std::string Run(const std::string& source, const std::string& password, const std::vector<std::string>& commands)
    {
        std::string output;
        db_test::run_peer(db_test::LoadClientArgs(source, host, server->port(), password, commands), &output, 120);
        return output;
    }

    std::string host;
    std::unique_ptr<VURO_TCP_Server> server;
};

TEST_F(Query_Guesses, ManyAddressesOfOneHostShareOneGuessLimitAndFewLines)
{
    Debug_Capture capture;
    Serve(9);
    std::vector<std::string> waits;
    for (int i = 1; i <= 6; ++i)
        waits.push_back(Run("127.0.35." + std::to_string(i), "wrong", {"auth", "auth"}));
    // The host's free failures are used by the first address; every later
    // address of the host must wait.
    EXPECT_EQ(waits[0], "auth failed: Wrong password\nauth failed: Wrong password\n");
    for (int i = 1; i < 6; ++i)
        EXPECT_NE(waits[i].find("try again later"), std::string::npos) << i << " " << waits[i];
    const std::string text = capture.text();
    size_t lines = 0;
    for (size_t at = text.find("Initialize: "); at != std::string::npos; at = text.find("Initialize: ", at + 1))
        ++lines;
    // Two kinds of peer lines (failed proofs, refused proofs), five each.
    EXPECT_LE(lines, 10u) << text;
}

// An address that proved the password keeps a count of its own: a guesser
// on other addresses of the host makes the host wait, not it; an address
// that never proved waits with the host.
TEST_F(Query_Guesses, AGuesserDoesNotKeepOutAnAddressThatProvedRecently)
{
    Serve(10);
    EXPECT_EQ(Run("127.0.36.1", "right", {"auth"}), "auth ok\n");
    // The third failure makes the host wait and cuts the guesser off.
    const std::string guesses = Run("127.0.36.2", "wrong", {"auth", "auth", "auth", "auth"});
    EXPECT_EQ(guesses.rfind("auth failed: Wrong password\nauth failed: Wrong password\nauth failed: Wrong password\n", 0),
              0u)
        << guesses;
    EXPECT_EQ(Run("127.0.36.1", "right", {"auth"}), "auth ok\n");
    const std::string newcomer = Run("127.0.36.3", "right", {"auth"});
    EXPECT_NE(newcomer.find("try again later"), std::string::npos) << newcomer;
}

} // namespace
