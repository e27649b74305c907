// The archive index on SQLite.
//
// Inserts: records per second through DataBaseManager::AddFile (a call
// recording with one user and one outside party: a media row, a user
// lookup, two participant rows, each statement its own transaction as the
// adapter runs them), beside the sqlite3 command inserting the same rows
// with one transaction per record, in the same run. The files live on
// QVA_DB_BENCH_DIR (default /dev/shm, so the figures show the statement
// cost, not the disk's flush latency); QVA_DB_BENCH_RECORDS sets the count
// (default 100000).
//
// Queries: the query server's typical selects through ExecuteSql on indexes
// of 10^5 and 10^6 media rows (three participants each, 5000 users, cad
// values on one record in ten), built beforehand by the sqlite3 command.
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
    settings.db_interface = "sqlite";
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
        DataBaseManager* m = DataBaseManager::instance();
        m->Init(settings);
        char path[256];
        const auto start = Clock::now();
        for (int i = 0; i < records; ++i) {
            snprintf(path, sizeof path, "%s/storage/qv1/callrec/2010/05/06/%012d.wav", dir.c_str(), i);
            m->AddFile(path, *descriptions[i % kUsers]);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        m->Stop();
    }
    state.counters["records_per_s"] = benchmark::Counter(double(records) * state.iterations(), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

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

} // namespace
