// The first pass of one table into an empty external database: rows per
// second of TableReplicator (structure, then rows: an existence query and an
// insert per row) beside `mariadb-dump | mariadb` of the same table between
// the same two databases, in the same run. Both sides are databases of the
// private MariaDB that scripts/servers.sh starts, over direct connections
// (the QVN tunnel is not part of this measurement). QVA_BENCH_ROWS sets the
// table's rows (default 1000000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/schema_model.h"
#include "engine/replicator/table_replicator.h"
#include "viz/lib_c_global.h"

namespace {

struct Quiet : CdrStatusSink {
    void SetCdrStatus(const VIZ_String& text, const VIZ_String&) override { last = text.c_str(); }
    std::string last;
};

struct Setup {
    std::string dsn, user, password, cnf, error;
    long rows = 1000000;

    Setup()
    {
        const char* d = getenv("QVA_ODBC_DSN");
        const char* u = getenv("QVA_ODBC_USER");
        const char* f = getenv("QVA_ODBC_PASSWORD_FILE");
        if (!d || !u || !f) {
            error = "no MariaDB: run scripts/servers.sh (servers_start) first";
            return;
        }
        std::ifstream in(f);
        std::getline(in, password);
        dsn = d;
        user = u;
        cnf = std::string(f).substr(0, std::string(f).rfind('/')) + "/client.cnf";
        if (const char* r = getenv("QVA_BENCH_ROWS"))
            rows = atol(r);
        LibCGlobalInit();
        Sql("drop database if exists qvr_bench_src");
        Sql("create database qvr_bench_src character set utf8mb4");
        Sql("create table qvr_bench_src.session (id int primary key, caller varchar(32), kind int, "
            "started datetime, ts datetime, key by_ts (ts))");
        Sql("insert into qvr_bench_src.session select seq, concat(\"caller \", seq), seq % 7, "
            "\"2020-01-01\" + interval seq second, \"2020-01-01\" + interval seq second from qvr_bench_src.seq_1_to_" +
            std::to_string(rows));
    }
    ~Setup()
    {
        if (!dsn.empty())
            for (const char* db : {"qvr_bench_src", "qvr_bench_dst", "qvr_bench_dump"})
                Sql(std::string("drop database if exists ") + db);
    }
    int Client(const std::string& arguments)
    {
        return system(("mariadb --defaults-extra-file='" + cnf + "' " + arguments).c_str());
    }
    void Sql(const std::string& sql)
    {
        if (Client("-e '" + sql + "'") != 0)
            error = "failed: " + sql;
    }
    std::string ConnectText(const char* db) const
    {
        return "DSN=" + dsn + ";UID=" + user + ";PWD=" + password + ";DATABASE=" + db;
    }
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

void Connect(dbc& c, const std::string& text)
{
    char out[1024];
    SQLSMALLINT length = 0;
    c.DriverConnect(text.c_str(), SQL_DRIVER_NOPROMPT, nullptr, out, sizeof out, &length);
}

void BM_ReplicatorFirstPass(benchmark::State& state)
{
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        s.Sql("drop database if exists qvr_bench_dst");
        s.Sql("create database qvr_bench_dst character set utf8mb4");
        state.ResumeTiming();
        Quiet status;
        TableReplicator r(status, "bench");
        Connect(r.Source(), s.ConnectText("qvr_bench_src"));
        Connect(r.Target(), s.ConnectText("qvr_bench_dst"));
        Server source(&r.Source());
        Server target(&r.Target());
        Table& table = *source.FindTable("session");
        Table* copy = source.FindOrCreateTable(table, target);
        r.ReplicateStructure(table, *copy);
        r.ReplicateData(table, *copy, nullptr);
        if (status.last != "Processing table session (100%)")
            state.SkipWithError(status.last.c_str());
    }
    state.counters["rows_per_s"] = benchmark::Counter((double)s.rows * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DumpPipe(benchmark::State& state)
{
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        s.Sql("drop database if exists qvr_bench_dump");
        s.Sql("create database qvr_bench_dump character set utf8mb4");
        state.ResumeTiming();
        const std::string command = "mariadb-dump --defaults-extra-file='" + s.cnf +
            "' --single-transaction qvr_bench_src session | mariadb --defaults-extra-file='" +
            s.cnf + "' qvr_bench_dump";
        if (system(command.c_str()) != 0)
            state.SkipWithError("mariadb-dump | mariadb failed");
    }
    state.counters["rows_per_s"] = benchmark::Counter((double)s.rows * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReplicatorFirstPass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DumpPipe)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
