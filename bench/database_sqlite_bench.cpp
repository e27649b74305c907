// The archive index on SQLite, and on the private MariaDB through ODBC
// beside it in the same run.
//
// Inserts: records per second through DataBaseManager::AddFile (a call
// recording with one user and one outside party: the lookup of the record's
// file, a media row, a user lookup, two participant rows, one transaction
// per record in WAL mode with full synchronisation, as the adapter runs
// them), beside the sqlite3 command inserting the same rows with one
// transaction per record on an index of the same schema, journal mode and
// synchronisation, in the same run. The files live on
// QVA_DB_BENCH_DIR (default /dev/shm, so the figures show the statement
// cost, not the disk's flush latency); QVA_DB_BENCH_RECORDS sets the count
// (default 100000).
//
// Queries: the query server's typical selects through ExecuteSql on indexes
// of 10^5 and 10^6 media rows (three participants each, 5000 users, cad
// values on one record in ten), built beforehand by the sqlite3 command.
//
// MariaDB (when scripts/servers.sh started it; skipped otherwise): AddFile
// on the ODBC back end (one transaction per record), in a database of the
// benchmark's own, and the same selects on 10^5 media rows built by the
// mariadb command.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/database/database_manager.h"
#include "engine/database/odbc_adapter.h"
#include "engine/database/sqlite_adapter.h"
#include "viz/lib_c_global.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string BenchDir()
{
    const char* dir = getenv("QVA_DB_BENCH_DIR");
    std::string base = dir && *dir ? dir : "/dev/shm";
    base += "/qva_db_bench_" + std::to_string(getpid());
    std::filesystem::create_directories(base);
    return base;
}

int Records()
{
    const char* n = getenv("QVA_DB_BENCH_RECORDS");
    return n && *n ? atoi(n) : 100000;
}

// The runtime stays up for the whole program: the query indexes outlive a
// single benchmark.
void Runtime()
{
    static const bool started = (LibCGlobalInit(), true);
    (void)started;
}

bool RunCli(const std::string& db, const std::string& script)
{
    const std::string command = "sqlite3 -batch '" + db + "' < '" + script + "' > /dev/null";
    return system(command.c_str()) == 0;
}

// A fresh index file with the engine's schema.
void CreateIndex(const std::string& db)
{
    std::filesystem::remove(db);
    SqliteDataBaseInterfaceAdapter adapter("", db.c_str());
    adapter.Create(false);
}

// The private MariaDB of scripts/servers.sh: a database of this benchmark
// and a data source of the same name in an ODBC file of its own.
struct Mariadb {
    static constexpr const char* kDatabase = "qvi_bench";

    static bool Settings(ViviZuruvodSettings& settings)
    {
        const char* dsn = getenv("QVA_ODBC_DSN");
        const char* user = getenv("QVA_ODBC_USER");
        const char* file = getenv("QVA_ODBC_PASSWORD_FILE");
        const char* ini = getenv("ODBCINI");
        if (!dsn || !user || !file || !ini)
            return false;
        std::string password;
        std::ifstream pw(file);
        if (!std::getline(pw, password))
            return false;
        static std::string own;
        if (own.empty()) {
            std::ifstream in(ini);
            std::string line, text = std::string("[") + kDatabase + "]\n";
            bool section = false;
            while (std::getline(in, line)) {
                if (!line.empty() && line[0] == '[') {
                    section = line == std::string("[") + dsn + "]";
                    continue;
                }
                if (section && line.rfind("DATABASE=", 0) != 0)
                    text += line + "\n";
            }
            text += std::string("DATABASE=") + kDatabase + "\n";
            // Beside the server's own ODBC files: the benchmark folders are
            // removed between benchmarks.
            own = std::string(file).substr(0, std::string(file).rfind('/')) + "/odbc/qvi_bench.ini";
            std::ofstream(own) << text;
            setenv("ODBCINI", own.c_str(), 1);
        }
        settings.db_source_name = kDatabase;
        settings.db_user_name = user;
        settings.db_password = password.c_str();
        return true;
    }
    // Runs sql through the mariadb command (no database when db is false).
    static bool Client(const std::string& sql, bool db = true)
    {
        const std::string file = getenv("QVA_ODBC_PASSWORD_FILE");
        const std::string script = BenchDir() + "/client.sql";
        std::ofstream(script) << sql << "\n";
        const std::string command = "mariadb --defaults-extra-file='" + file.substr(0, file.rfind('/')) +
            "/client.cnf' " + (db ? kDatabase : "") + " < '" + script + "' > /dev/null";
        return system(command.c_str()) == 0;
    }
    static void Reset()
    {
        Client(std::string("drop database if exists ") + kDatabase + "; create database " + kDatabase +
                   " character set utf8mb4;",
               false);
    }
};

std::string Description(const std::string& dir, int user)
{
    const std::string path = dir + "/d" + std::to_string(user) + ".descr";
    std::ofstream(path) << "<description><data type=\"callrec\"><timestamp year=\"2010\" month=\"5\" day=\"6\" "
                           "hour=\"7\" min=\"8\" sec=\"9\"/><from><user boxId=\"1\" dbId=\""
                        << user << "\" name=\"User " << user
                        << "\"/></from><to><external address=\"004930" << user
                        << "\"/></to><info id=\"" << 1000 + user << "\"/></data></description>";
    return path;
}

void BM_AddFile(benchmark::State& state)
{
    Runtime();
    const std::string dir = BenchDir();
    std::filesystem::create_directories(dir + "/db");
    ViviZuruvodSettings settings;
    const bool odbc = state.range(0) == 1;
    if (odbc && !Mariadb::Settings(settings)) {
        state.SkipWithError("no test MariaDB (scripts/servers.sh sets QVA_ODBC_DSN)");
        return;
    }
    settings.db_interface = odbc ? "odbc" : "sqlite";
    settings.db_root = dir + "/";
    settings.db_path = "db/";
    constexpr int kUsers = 100;
    std::vector<std::unique_ptr<DescriptionParser>> descriptions;
    for (int u = 0; u < kUsers; ++u) {
        descriptions.push_back(std::make_unique<DescriptionParser>(Description(dir, u).c_str()));
        descriptions.back()->Parse();
    }
    const int records = Records();
    for (auto _ : state) {
        std::filesystem::remove(dir + "/db/archive.db");
        if (odbc)
            Mariadb::Reset();
        DataBaseManager* m = DataBaseManager::instance();
        m->Init(settings);
        char path[256];
        const auto start = Clock::now();
        for (int i = 0; i < records; ++i) {
            snprintf(path, sizeof path, "%s/storage/qv1/callrec/2010/05/06/%012d.wav", dir.c_str(), i);
            m->AddFile(path, *descriptions[i % kUsers]);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // No stop: a stopped manager stays stopped, and the other back end
        // is measured next; its Init replaces this one's adapter.
    }
    state.counters["records_per_s"] = benchmark::Counter(double(records) * state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(odbc ? "mariadb_odbc" : "sqlite");
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddFile)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The same rows, written by the sqlite3 command: one transaction per record.
void BM_Sqlite3Command(benchmark::State& state)
{
    Runtime();
    const std::string dir = BenchDir();
    const std::string db = dir + "/archive.db";
    const std::string script = dir + "/rows.sql";
    const int records = Records();
    {
        std::ofstream sql(script);
        // The file is in WAL mode already (CreateIndex); the flush setting
        // is the adapter's, named rather than left to the command's default.
        sql << "pragma synchronous=FULL;\n";
        for (int u = 0; u < 100; ++u)
            sql << "insert into users (DISPLAY_NAME, UNIQUE_ID) values('User " << u << "', " << ((1LL << 32) | u)
                << ");\n";
        for (int i = 0; i < records; ++i) {
            const int u = i % 100;
            char path[256];
            snprintf(path, sizeof path, "%s/storage/qv1/callrec/2010/05/06/%012d.wav", dir.c_str(), i);
            sql << "begin;\ninsert into media (MEDIA_TYPE, CALL_ID, TIMESTAMP, FILENAME, QV_ID) VALUES('callrec', "
                   "'XXXX1-2A-00012-345', 1273129689, '"
                << path << "', 'qv1');\n"
                << "insert into participants (MEDIA_ID, USER_ID, ROLE) values(last_insert_rowid(), " << u + 1
                << ", 1);\n"
                << "insert into participants (MEDIA_ID, EXTERNAL_ADDRESS, ROLE) values((select max(MEDIA_ID) from "
                   "media), '004930"
                << u << "', 0);\ncommit;\n";
        }
    }
    for (auto _ : state) {
        CreateIndex(db);
        const auto start = Clock::now();
        if (!RunCli(db, script))
            state.SkipWithError("the sqlite3 command failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["records_per_s"] = benchmark::Counter(double(records) * state.iterations(), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Sqlite3Command)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// An index of `rows` media rows, built once per size by the sqlite3 command.
struct Query_Index {
    explicit Query_Index(int rows) : dir(BenchDir()), db(dir + "/archive.db")
    {
        CreateIndex(db);
        const std::string script = dir + "/fill.sql";
        std::ofstream(script)
            << "begin;\n"
               "with recursive n(i) as (select 1 union all select i + 1 from n where i < 5000) "
               "insert into users (DISPLAY_NAME, UNIQUE_ID) select 'User ' || i, (1 << 32) | i from n;\n"
               "with recursive n(i) as (select 1 union all select i + 1 from n where i < "
            << rows
            << ") insert into media (MEDIA_TYPE, CALL_ID, TIMESTAMP, FILENAME, QV_ID) select "
               "case i % 10 when 0 then 'cad' when 1 then 'vm' else 'callrec' end, printf('C%017d', i), "
               "1262304000 + i * (63072000 / "
            << rows
            << "), printf('/srv/archive/qv1/callrec/%012d.wav', i), 'qv1' from n;\n"
               "insert into participants (MEDIA_ID, USER_ID, ROLE) select MEDIA_ID, 1 + MEDIA_ID % 5000, 1 from "
               "media;\n"
               "insert into participants (MEDIA_ID, USER_ID, ROLE) select MEDIA_ID, 1 + (MEDIA_ID * 7) % 5000, 0 "
               "from media;\n"
               "insert into participants (MEDIA_ID, EXTERNAL_ADDRESS, ROLE) select MEDIA_ID, printf('0049%09d', "
               "MEDIA_ID * 13 % 1000000000), 0 from media;\n"
               "insert into cad (MEDIA_ID, CALL_ID, NAME, VALUE, DESCRIPTION) select MEDIA_ID, CALL_ID, 'account', "
               "printf('A%d', MEDIA_ID % 997), 'account number' from media where MEDIA_TYPE = 'cad';\n"
               "commit;\n";
        RunCli(db, script);
        adapter = std::make_unique<SqliteDataBaseInterfaceAdapter>("", db.c_str());
        adapter->Create(false);
    }
    ~Query_Index()
    {
        adapter.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir, db;
    std::unique_ptr<SqliteDataBaseInterfaceAdapter> adapter;
};

const char* const kQueries[] = {
    // (a) a time range of about a thousand records (its length is added)
    "select MEDIA_ID, MEDIA_TYPE, CALL_ID, TIMESTAMP, FILENAME from media where TIMESTAMP between 1270000000 and "
    "1270000000 + ",
    // (b) the records of one user
    "select m.MEDIA_ID, m.TIMESTAMP, m.FILENAME from media m, participants p, users u where u.UNIQUE_ID = "
    "4294967296 + 77 and p.USER_ID = u.USER_ID and m.MEDIA_ID = p.MEDIA_ID",
    // (c) outside parties by prefix (an index range) and by infix (a scan)
    "select MEDIA_ID from participants where EXTERNAL_ADDRESS >= '004900123' and EXTERNAL_ADDRESS < '004900124'",
    "select MEDIA_ID from participants where EXTERNAL_ADDRESS like '%12345%'",
    // (d) one call
    "select * from media where CALL_ID = 'C00000000000004321'",
    // (e) a call-associated value
    "select MEDIA_ID, CALL_ID from cad where NAME = 'account' and VALUE = 'A123'",
};
const char* const kQueryNames[] = {"time_range", "one_user", "address_prefix", "address_infix", "call_id", "cad_value"};

void BM_Query(benchmark::State& state)
{
    Runtime();
    // Kept until the program ends: Google Benchmark may run one case again.
    static std::unique_ptr<Query_Index> index;
    static int rows = 0;
    if (rows != state.range(1)) {
        index.reset();
        rows = int(state.range(1));
        index = std::make_unique<Query_Index>(rows);
    }
    std::string sql = kQueries[state.range(0)];
    if (state.range(0) == 0)
        sql += std::to_string(1000LL * 63072000 / rows);
    size_t found = 0;
    for (auto _ : state) {
        DbRows result;
        index->adapter->ExecuteSql(sql.c_str(), &result, nullptr);
        found = result.size();
    }
    state.SetLabel(kQueryNames[state.range(0)]);
    state.counters["rows"] = double(found);
}
BENCHMARK(BM_Query)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {100000, 1000000}})->Unit(benchmark::kMicrosecond);

// The same selects on 10^5 media rows in MariaDB through the ODBC back end.
void BM_QueryOdbc(benchmark::State& state)
{
    Runtime();
    ViviZuruvodSettings settings;
    if (!Mariadb::Settings(settings)) {
        state.SkipWithError("no test MariaDB (scripts/servers.sh sets QVA_ODBC_DSN)");
        return;
    }
    constexpr int kRows = 100000;
    static std::unique_ptr<OdbcDataBaseInterfaceAdapter> adapter;
    if (!adapter) {
        Mariadb::Reset();
        auto built = std::make_unique<OdbcDataBaseInterfaceAdapter>("", settings.db_source_name.c_str(),
                                                                    settings.db_user_name.c_str(),
                                                                    settings.db_password.c_str());
        built->Create(false);
        const std::string n = std::to_string(kRows);
        if (!Mariadb::Client(
                "insert into users (DISPLAY_NAME, UNIQUE_ID) select concat('User ', seq), (1 << 32) | seq from "
                "seq_1_to_5000;\n"
                "insert into media (MEDIA_TYPE, CALL_ID, TIMESTAMP, DURATION, FILENAME, QV_ID) select case seq % 10 "
                "when 0 then 'cad' when 1 then 'vm' else 'callrec' end, concat('C', lpad(seq, 17, '0')), "
                "1262304000 + seq * (63072000 div " +
                n + "), 0, concat('/srv/archive/qv1/callrec/', lpad(seq, 12, '0'), '.wav'), 'qv1' from seq_1_to_" + n +
                ";\n"
                "insert into participants (MEDIA_ID, USER_ID, ROLE) select MEDIA_ID, 1 + MEDIA_ID % 5000, 1 from "
                "media;\n"
                "insert into participants (MEDIA_ID, USER_ID, ROLE) select MEDIA_ID, 1 + (MEDIA_ID * 7) % 5000, 0 "
                "from media;\n"
                "insert into participants (MEDIA_ID, EXTERNAL_ADDRESS, ROLE) select MEDIA_ID, concat('0049', "
                "lpad(MEDIA_ID * 13 % 1000000000, 9, '0')), 0 from media;\n"
                "insert into cad (MEDIA_ID, CALL_ID, NAME, VALUE, DESCRIPTION) select MEDIA_ID, CALL_ID, 'account', "
                "concat('A', MEDIA_ID % 997), 'account number' from media where MEDIA_TYPE = 'cad';\n"
                "analyze table media, participants, users, cad;")) {
            state.SkipWithError("filling the MariaDB index failed");
            return;
        }
        adapter = std::move(built);
    }
    std::string sql = kQueries[state.range(0)];
    if (state.range(0) == 0)
        sql += std::to_string(1000LL * 63072000 / kRows);
    size_t found = 0;
    for (auto _ : state) {
        DbRows result;
        adapter->ExecuteSql(sql.c_str(), &result, nullptr);
        found = result.size();
    }
    state.SetLabel(kQueryNames[state.range(0)]);
    state.counters["rows"] = double(found);
}
BENCHMARK(BM_QueryOdbc)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

} // namespace
