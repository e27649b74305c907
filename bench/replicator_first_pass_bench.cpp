// The first pass of one table into an empty external database, in rows per
// second, beside `mariadb-dump | mariadb` of the same table between the same
// two databases, and a second pass after 1% new rows beside `mariadb-dump
// --where` of only those rows, in the same run:
//   - through the tunnel: the source is read as the replication reads a QV
//     system, through the named-pipe bridge and a QVN tunnel to a node in a
//     process of its own (tests/peers/qvn_node) whose "port:" reaches the
//     private MariaDB; the dump reads through the same bridge;
//   - direct: both sides over direct connections.
// Both databases live in the private MariaDB that scripts/servers.sh starts.
// The replicator's figures carry peak_rss_growth_MiB: how far the process's
// peak resident size rose during the pass, which stays flat as the table
// grows (the source is read in pages). QVA_BENCH_ROWS sets the table's rows
// (default 1000000), QVA_BENCH_PAGE_ROWS the rows per page of the source
// read (default the replicator's own; a page larger than the table shows
// what a read of the whole table at once costs).
// Tables with a json column are paced beside varchar ones (see
// LongColumnPass). BM_FirstPassAgainstDumpRounds alternates the two first
// copies round by round, BM_SecondPassAgainstDumpRounds the incremental
// pass and `mariadb-dump --where` (see there). The incremental pass
// includes its proof that both sides hold the same rows below the overlap,
// a digest of every row there on each side, which the dump of the new rows
// does not give: most of its time on a large table.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/schema_model.h"
#include "engine/replicator/table_replicator.h"
#include "qvnet/pipe2qvn_proxy.h"
#include "qvnet/qvn_srv.h"
#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/temp_dir.h"
#include "viz/lib_c_global.h"

namespace {

constexpr uint16_t qvn_port = 7505;

struct Quiet : CdrStatusSink {
    void SetCdrStatus(const VIZ_String& text, const VIZ_String&) override { last = text.c_str(); }
    std::string last;
};

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return atol(line.c_str() + prefix.size());
    return 0;
}

// Sets the peak resident size back to the current one.
void ResetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// The QVN node peer, this process's node with a tunnel to it, and the
// bridge whose socket leads through the tunnel to the MariaDB port.
struct Tunnel {
    Temp_Folder dir{"qvr_bench"};
    std::unique_ptr<Piped_Process> peer;
    QVN_Srv* node = nullptr;
    PipeQVN_Proxy* bridge = nullptr;
    std::string error;

    explicit Tunnel(const std::string& mariadbPort)
    {
        qvn_global_init();
        pipe2qvn_set_directory(VIZ_String((dir / "pipes").c_str()));
        const uint32_t address = fixed_port_address(qvn_port, 85, 1);
        const std::string text = address_text(address);
        peer = std::make_unique<Piped_Process>(std::vector<std::string>{QVN_NODE_PEER_PROGRAM, "--address", text,
                                                                        "--port", std::to_string(qvn_port),
                                                                        "--allow-port", mariadbPort},
                                               false);
        if (peer->read_line(20000) != "ready " + text + ":" + std::to_string(qvn_port)) {
            error = "the QVN node peer did not start";
            return;
        }
        peer->close_output();
        node = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
        t_ip_endpoint ep;
        ep.addr = t_ip_address::v4(address);
        ep.port = qvn_port;
        const int tunnel = node->new_QVN_tunnel_safe(VIZ_String("qv:peer"), ep, 10000, nullptr);
        if (tunnel < 0) {
            error = "no tunnel to the QVN node peer";
            return;
        }
        VIZ_String target;
        target.format("tunnel:%d;port:%s", tunnel, mariadbPort.c_str());
        bridge = pipe2qvn_proxy_create(target, VIZ_String("cdr"));
        if (!bridge)
            error = "no named-pipe bridge";
    }
    ~Tunnel()
    {
        if (bridge)
            pipe2qvn_proxy_close(bridge);
        delete node;
        peer.reset();
        qvn_global_cleanup();
    }
    std::string Pipe() const { return bridge->path().c_str(); }
};

struct Setup {
    std::string dsn, user, password, cnf, error;
    long rows = 1000000;
    unsigned pageRows = 0;
    std::string port;

    Setup()
    {
        const char* d = getenv("QVA_ODBC_DSN");
        const char* u = getenv("QVA_ODBC_USER");
        const char* f = getenv("QVA_ODBC_PASSWORD_FILE");
        const char* p = getenv("QVA_MARIADB_PORT");
        if (!d || !u || !f || !p) {
            error = "no MariaDB: run scripts/servers.sh (servers_start) first";
            return;
        }
        std::ifstream in(f);
        std::getline(in, password);
        dsn = d;
        user = u;
        port = p;
        cnf = std::string(f).substr(0, std::string(f).rfind('/')) + "/client.cnf";
        if (const char* r = getenv("QVA_BENCH_ROWS"))
            rows = atol(r);
        if (const char* r = getenv("QVA_BENCH_PAGE_ROWS"))
            pageRows = (unsigned)strtoul(r, nullptr, 10);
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
    // The rows of a table, counted by the mariadb command.
    long Count(const std::string& table)
    {
        const std::string command =
            "mariadb --defaults-extra-file='" + cnf + "' -N -e 'select count(*) from " + table + "'";
        FILE* p = popen(command.c_str(), "r");
        long n = -1;
        if (p && fscanf(p, "%ld", &n) != 1)
            n = -1;
        if (p)
            pclose(p);
        return n;
    }
    std::string Account() const { return ";UID=" + user + ";PWD=" + password; }
    std::string Direct(const char* db) const { return "DSN=" + dsn + Account() + ";DATABASE=" + db; }
    // The driver told to use the bridge's socket instead of the server's.
    std::string Bridged(const Tunnel& tunnel, const char* db) const
    {
        return "DRIVER=MariaDB;SERVER=localhost;SOCKET=" + tunnel.Pipe() + Account() + ";DATABASE=" + db;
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

// Opens the run's tunnel when asked; false, with the benchmark skipped, when
// the setup or the tunnel failed.
bool StartRun(benchmark::State& state, Setup& s, bool throughTunnel, std::unique_ptr<Tunnel>& tunnel)
{
    if (s.error.empty() && throughTunnel) {
        tunnel = std::make_unique<Tunnel>(s.port);
        s.error = tunnel->error;
    }
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return false;
    }
    return true;
}

double LoadAverage();

// One pass of tableName from qvr_bench_src (through the tunnel when there is
// one) into qvr_bench_dst.
void ReplicatePass(const Setup& s, const Tunnel* tunnel, Quiet& status, const char* tableName)
{
    TableReplicator r(status, "bench");
    if (s.pageRows)
        r.SetPageRows(s.pageRows);
    Connect(r.Source(), tunnel ? s.Bridged(*tunnel, "qvr_bench_src") : s.Direct("qvr_bench_src"));
    Connect(r.Target(), s.Direct("qvr_bench_dst"));
    Server source(&r.Source());
    Server target(&r.Target());
    Table& table = *source.FindTable(tableName);
    Table* copy = source.FindOrCreateTable(table, target);
    r.ReplicateStructure(table, *copy);
    r.ReplicateData(table, *copy, nullptr);
}

void EmptyDatabase(Setup& s, const std::string& db)
{
    s.Sql("drop database if exists " + db);
    s.Sql("create database " + db + " character set utf8mb4");
}

// The tunnel, like a pass's own, is made for the run and closed after it.
// warmUp: one pass first, untimed, so that two runs compared with each
// other both find the peer and the server's caches ready.
void FirstPass(benchmark::State& state, bool throughTunnel, const char* tableName, long rows, bool warmUp = false)
{
    Setup& s = TheSetup();
    std::unique_ptr<Tunnel> tunnel;
    if (!StartRun(state, s, throughTunnel, tunnel))
        return;
    if (warmUp) {
        EmptyDatabase(s, "qvr_bench_dst");
        Quiet status;
        ReplicatePass(s, tunnel.get(), status, tableName);
    }
    long growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.Sql("drop database if exists qvr_bench_dst");
        s.Sql("create database qvr_bench_dst character set utf8mb4");
        ResetPeak();
        const long before = StatusKiB("VmRSS");
        state.ResumeTiming();
        Quiet status;
        ReplicatePass(s, tunnel.get(), status, tableName);
        growth = StatusKiB("VmHWM") - before;
        if (status.last != "Processing table " + std::string(tableName) + " (100%)")
            state.SkipWithError(status.last.c_str());
        else if (s.Count(std::string("qvr_bench_dst.") + tableName) != rows)
            state.SkipWithError("the target lacks rows");
    }
    state.counters["rows_per_s"] = benchmark::Counter((double)rows * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peak_rss_growth_MiB"] = (double)growth / 1024;
}

// `mariadb-dump | mariadb` of one table into an empty qvr_bench_dump; false
// when the copy lacks rows (the exit status is the last command's: the rows
// tell).
bool DumpTable(Setup& s, const Tunnel* tunnel, const std::string& table, long rows)
{
    const std::string socket = tunnel ? " --socket='" + tunnel->Pipe() + "'" : "";
    const std::string command = "mariadb-dump --defaults-extra-file='" + s.cnf + "'" + socket +
        " --single-transaction qvr_bench_src " + table + " | mariadb --defaults-extra-file='" + s.cnf +
        "' qvr_bench_dump";
    return system(command.c_str()) == 0 && s.Count("qvr_bench_dump." + table) == rows;
}

void DumpPipe(benchmark::State& state, bool throughTunnel)
{
    Setup& s = TheSetup();
    std::unique_ptr<Tunnel> tunnel;
    if (!StartRun(state, s, throughTunnel, tunnel))
        return;
    for (auto _ : state) {
        state.PauseTiming();
        EmptyDatabase(s, "qvr_bench_dump");
        state.ResumeTiming();
        if (!DumpTable(s, tunnel.get(), "session", s.rows))
            state.SkipWithError("mariadb-dump | mariadb failed");
    }
    state.counters["rows_per_s"] =
        benchmark::Counter((double)s.rows * state.iterations(), benchmark::Counter::kIsRate);
}

// A second pass after 1% new rows: the target (and the dump's copy) first
// hold the whole table, untimed; the new rows are taken out of the source
// again after each run. The reference copies only the new rows with
// `mariadb-dump --where`.
long NewRows() { return TheSetup().rows / 100 > 0 ? TheSetup().rows / 100 : 1; }

void AddNewRows(Setup& s)
{
    s.Sql("insert into qvr_bench_src.session select seq, concat(\"caller \", seq), seq % 7, \"2020-01-01\" + "
          "interval seq second, \"2020-01-01\" + interval seq second from qvr_bench_src.seq_" +
          std::to_string(s.rows + 1) + "_to_" + std::to_string(s.rows + NewRows()));
}

void DropNewRows(Setup& s) { s.Sql("delete from qvr_bench_src.session where id > " + std::to_string(s.rows)); }

// The target holding the whole table, the new rows added to the source,
// then one pass, the only part timed (seconds); an empty text, or what
// failed. The new rows are taken out of the source again.
std::string TimedSecondPass(Setup& s, const Tunnel* tunnel, double& seconds)
{
    EmptyDatabase(s, "qvr_bench_dst");
    Quiet first;
    ReplicatePass(s, tunnel, first, "session");
    AddNewRows(s);
    Quiet status;
    const auto start = std::chrono::steady_clock::now();
    ReplicatePass(s, tunnel, status, "session");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string failed;
    if (status.last != "Processing table session (100%)")
        failed = status.last;
    else if (s.Count("qvr_bench_dst.session") != s.rows + NewRows())
        failed = "the target lacks rows";
    DropNewRows(s);
    return failed;
}

// The dump's copy holding the whole table, the new rows added to the
// source, then the copy's newest ts read and `mariadb-dump --where` of the
// rows above it loaded, the only part timed; as TimedSecondPass.
std::string TimedDumpNewRows(Setup& s, const Tunnel* tunnel, double& seconds)
{
    const std::string socket = tunnel ? " --socket='" + tunnel->Pipe() + "'" : "";
    EmptyDatabase(s, "qvr_bench_dump");
    std::string failed;
    if (system(("mariadb-dump --defaults-extra-file='" + s.cnf + "' --single-transaction qvr_bench_src session | "
                                                                 "mariadb --defaults-extra-file='" +
                s.cnf + "' qvr_bench_dump")
                   .c_str()) != 0)
        failed = "the full copy failed";
    AddNewRows(s);
    const auto start = std::chrono::steady_clock::now();
    // The copy's newest ts, read first: a subquery inside the dump would
    // hold the copy's table while the loader waits to write it.
    std::string newest;
    if (FILE* p = popen(("mariadb --defaults-extra-file='" + s.cnf +
                         "' -N -e 'select max(ts) from qvr_bench_dump.session'")
                            .c_str(),
                        "r")) {
        char line[64] = {};
        if (fgets(line, sizeof line, p))
            newest.assign(line, strcspn(line, "\n"));
        pclose(p);
    }
    const std::string command = "mariadb-dump --defaults-extra-file='" + s.cnf + "'" + socket +
        " --single-transaction --no-create-info --where=\"ts > '" + newest +
        "'\" qvr_bench_src session | mariadb --defaults-extra-file='" + s.cnf + "' qvr_bench_dump";
    const int rc = system(command.c_str());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed.empty() && (rc != 0 || s.Count("qvr_bench_dump.session") != s.rows + NewRows()))
        failed = "mariadb-dump --where | mariadb failed";
    DropNewRows(s);
    return failed;
}

template <typename Timed>
void NewRowsRun(benchmark::State& state, bool throughTunnel, Timed timed)
{
    Setup& s = TheSetup();
    std::unique_ptr<Tunnel> tunnel;
    if (!StartRun(state, s, throughTunnel, tunnel))
        return;
    for (auto _ : state) {
        double seconds = 0;
        const std::string failed = timed(s, tunnel.get(), seconds);
        if (!failed.empty())
            state.SkipWithError(failed.c_str());
        state.SetIterationTime(seconds);
    }
    state.counters["new_rows_per_s"] =
        benchmark::Counter((double)NewRows() * state.iterations(), benchmark::Counter::kIsRate);
}

void SecondPass(benchmark::State& state, bool throughTunnel) { NewRowsRun(state, throughTunnel, TimedSecondPass); }
void DumpNewRows(benchmark::State& state, bool throughTunnel) { NewRowsRun(state, throughTunnel, TimedDumpNewRows); }

// The incremental pass through the tunnel and `mariadb-dump --where`
// through the same tunnel, alternating round by round (QVA_BENCH_ROUNDS,
// default 7), the one that goes first alternating too: per round both
// times, their ratio (the dump's time over the pass's: at or above 1 the
// pass is at least as fast) and the load average as the round started; a
// line per round goes to stderr too. Either time alone varies by a fifth
// from round to round on a shared machine, so the comparison is of the
// medians: "median_ratio" is the dump's median time over the pass's, and
// "min_ratio" and "max_ratio" the worst and best rounds.
void BM_SecondPassAgainstDumpRounds(benchmark::State& state)
{
    Setup& s = TheSetup();
    std::unique_ptr<Tunnel> tunnel;
    if (!StartRun(state, s, true, tunnel))
        return;
    const char* r = getenv("QVA_BENCH_ROUNDS");
    const int rounds = r ? std::max(1, atoi(r)) : 7;
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    for (auto _ : state) {
        std::vector<double> passes, dumps, ratios;
        for (int round = 1; round <= rounds; ++round) {
            const double load = LoadAverage();
            double pass = 0, dump = 0;
            std::string failed;
            if (round % 2) {
                failed = TimedSecondPass(s, tunnel.get(), pass);
                if (failed.empty())
                    failed = TimedDumpNewRows(s, tunnel.get(), dump);
            } else {
                failed = TimedDumpNewRows(s, tunnel.get(), dump);
                if (failed.empty())
                    failed = TimedSecondPass(s, tunnel.get(), pass);
            }
            if (!failed.empty()) {
                state.SkipWithError(failed.c_str());
                return;
            }
            const std::string n = "r" + std::to_string(round) + "_";
            state.counters[n + "pass_ms"] = pass * 1000;
            state.counters[n + "dump_ms"] = dump * 1000;
            state.counters[n + "ratio"] = dump / pass;
            state.counters[n + "load"] = load;
            passes.push_back(pass);
            dumps.push_back(dump);
            ratios.push_back(dump / pass);
            fprintf(stderr, "incremental round %d (%ld + %ld rows, load %.2f): pass %.0f ms, dump --where %.0f ms, "
                            "ratio %.2f\n",
                    round, s.rows, NewRows(), load, pass * 1000, dump * 1000, dump / pass);
        }
        const double passMedian = median(passes), dumpMedian = median(dumps);
        state.counters["pass_median_ms"] = passMedian * 1000;
        state.counters["dump_median_ms"] = dumpMedian * 1000;
        state.counters["median_ratio"] = dumpMedian / passMedian;
        state.counters["min_ratio"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["max_ratio"] = *std::max_element(ratios.begin(), ratios.end());
        fprintf(stderr, "incremental medians over %d rounds: pass %.0f ms, dump --where %.0f ms, ratio %.2f (rounds "
                        "%.2f to %.2f)\n",
                rounds, passMedian * 1000, dumpMedian * 1000, dumpMedian / passMedian,
                state.counters["min_ratio"].value, state.counters["max_ratio"].value);
    }
}

// The peak memory of a first pass over a table of wide rows (2000
// characters each; QVA_BENCH_WIDE_ROWS of them, default 4000): run it in a
// process of its own, with and without QVA_BENCH_PAGE_ROWS larger than the
// table, and with other row counts.
void BM_ReplicatorPeakMemoryWideRows(benchmark::State& state)
{
    Setup& s = TheSetup();
    long rows = 4000;
    if (const char* r = getenv("QVA_BENCH_WIDE_ROWS"))
        rows = atol(r);
    s.Sql("drop table if exists qvr_bench_src.wide");
    s.Sql("create table qvr_bench_src.wide (id int primary key, note varchar(2000), ts datetime, key by_ts (ts))");
    s.Sql("insert into qvr_bench_src.wide select seq, repeat(char(65 + seq % 26), 2000), \"2020-01-01\" + interval "
          "seq second from qvr_bench_src.seq_1_to_" +
          std::to_string(rows));
    FirstPass(state, false, "wide", rows);
    state.counters["table_MiB"] = (double)rows * 2000 / (1 << 20);
}

// A table of small rows with a json column (a longtext to the catalog,
// 4 GiB declared) beside the same rows with the column as varchar(200),
// both through the tunnel: the pages follow the bytes read, so the two run
// at about one pace. QVA_BENCH_JSON_ROWS rows (default 20000).
long JsonRows()
{
    const char* r = getenv("QVA_BENCH_JSON_ROWS");
    return r ? atol(r) : 20000;
}

void LongColumnPass(benchmark::State& state, const char* table, const char* type)
{
    Setup& s = TheSetup();
    const long rows = JsonRows();
    s.Sql(std::string("drop table if exists qvr_bench_src.") + table);
    s.Sql(std::string("create table qvr_bench_src.") + table + " (id int primary key, j " + type +
          ", v varchar(20), ts datetime, key by_ts (ts))");
    s.Sql(std::string("insert into qvr_bench_src.") + table +
          " select seq, concat(\"{\\\"n\\\": \", seq, \"}\"), concat(\"v\", seq), \"2020-01-01\" + interval "
          "seq div 3 second from qvr_bench_src.seq_1_to_" +
          std::to_string(rows));
    FirstPass(state, true, table, rows, true);
}

void BM_ReplicatorJsonColumnThroughTunnel(benchmark::State& state) { LongColumnPass(state, "pg_json", "json"); }
void BM_ReplicatorVarcharColumnThroughTunnel(benchmark::State& state)
{
    LongColumnPass(state, "pg_vc", "varchar(200)");
}

// The CPU seconds spent so far by the private MariaDB server (from its pid
// file beside the socket), and by this process with its waited-for children.
double ServerCpuSeconds()
{
    const char* socket = getenv("QVA_MARIADB_SOCKET");
    if (!socket)
        return 0;
    std::string dir(socket);
    dir = dir.substr(0, dir.rfind('/'));
    std::ifstream pidFile(dir + "/mariadbd.pid");
    long pid = 0;
    pidFile >> pid;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    double ticks = 0;
    // utime and stime are the 12th and 13th fields after the name.
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += atof(field.c_str());
    return ticks / (double)sysconf(_SC_CLK_TCK);
}

double OwnCpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage ru {};
        getrusage(who, &ru);
        total += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    }
    return total;
}

double LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// The wall and CPU seconds of one copy.
struct Spent {
    double wall = 0, server = 0, own = 0;
};

template <typename Copy>
Spent Measure(Copy copy)
{
    const double server = ServerCpuSeconds(), own = OwnCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    copy();
    Spent spent;
    spent.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    spent.server = ServerCpuSeconds() - server;
    spent.own = OwnCpuSeconds() - own;
    return spent;
}

// The source table of the rounds: "session" (five narrow columns), or with
// QVA_BENCH_SHAPE=wide "calls": eight columns of about 200 bytes a row, so
// that 5 M rows (QVA_BENCH_ROWS=5000000) make about 1 GB. Made in steps of
// 500,000 rows, each its own transaction.
std::string RoundTable(Setup& s)
{
    const char* shape = getenv("QVA_BENCH_SHAPE");
    if (!shape || std::string(shape) != "wide")
        return "session";
    s.Sql("drop table if exists qvr_bench_src.calls");
    s.Sql("create table qvr_bench_src.calls (id int primary key, caller varchar(32), callee varchar(32), kind int, "
          "duration int, started datetime, note varchar(200), ts datetime, key by_ts (ts))");
    for (long first = 1; first <= s.rows; first += 500000) {
        const long last = std::min(s.rows, first + 499999);
        s.Sql("insert into qvr_bench_src.calls select seq, concat(\"caller \", seq), concat(\"callee \", seq % 977), "
              "seq % 7, seq % 3600, \"2020-01-01\" + interval seq second, concat(repeat(\"note \", 24), seq), "
              "\"2020-01-01\" + interval seq div 3 second from qvr_bench_src.seq_" +
              std::to_string(first) + "_to_" + std::to_string(last));
    }
    return "calls";
}

// The first pass of one table through the tunnel and `mariadb-dump |
// mariadb` of it through the same tunnel, alternating: pass, dump, pass,
// dump, ... for QVA_BENCH_ROUNDS rounds (default 3), each into an empty
// database. Per round: both wall times, their ratio (the dump's time over
// the pass's: at or above 1 the pass is at least as fast), the load average
// as the round started, and the CPU seconds each copy cost the server and
// this process with its children (the dump and the loader); a line per
// round goes to stderr too.
void BM_FirstPassAgainstDumpRounds(benchmark::State& state)
{
    Setup& s = TheSetup();
    std::unique_ptr<Tunnel> tunnel;
    if (!StartRun(state, s, true, tunnel))
        return;
    const std::string table = RoundTable(s);
    const char* r = getenv("QVA_BENCH_ROUNDS");
    const int rounds = r ? atoi(r) : 3;
    for (auto _ : state) {
        double passes = 0, dumps = 0;
        for (int round = 1; round <= rounds; ++round) {
            const double load = LoadAverage();
            EmptyDatabase(s, "qvr_bench_dst");
            Quiet status;
            const Spent pass = Measure([&] { ReplicatePass(s, tunnel.get(), status, table.c_str()); });
            if (status.last != "Processing table " + table + " (100%)" || s.Count("qvr_bench_dst." + table) != s.rows)
                state.SkipWithError(("the pass failed: " + status.last).c_str());
            EmptyDatabase(s, "qvr_bench_dump");
            bool dumped = false;
            const Spent dump = Measure([&] { dumped = DumpTable(s, tunnel.get(), table, s.rows); });
            if (!dumped)
                state.SkipWithError("mariadb-dump | mariadb failed");
            passes += pass.wall;
            dumps += dump.wall;
            const std::string n = "r" + std::to_string(round) + "_";
            state.counters[n + "pass_s"] = pass.wall;
            state.counters[n + "dump_s"] = dump.wall;
            state.counters[n + "ratio"] = dump.wall / pass.wall;
            state.counters[n + "load"] = load;
            fprintf(stderr,
                    "round %d (%s, %ld rows, load %.2f): pass %.1f s (server CPU %.1f s, own %.1f s), dump | load "
                    "%.1f s (server CPU %.1f s, own %.1f s), ratio %.2f\n",
                    round, table.c_str(), s.rows, load, pass.wall, pass.server, pass.own, dump.wall, dump.server,
                    dump.own, dump.wall / pass.wall);
        }
        state.counters["ratio"] = dumps / passes;
    }
}

void BM_ReplicatorFirstPassThroughTunnel(benchmark::State& state) { FirstPass(state, true, "session", TheSetup().rows); }
void BM_DumpPipeThroughTunnel(benchmark::State& state) { DumpPipe(state, true); }
void BM_ReplicatorFirstPassDirect(benchmark::State& state) { FirstPass(state, false, "session", TheSetup().rows); }
void BM_DumpPipeDirect(benchmark::State& state) { DumpPipe(state, false); }
void BM_ReplicatorSecondPassThroughTunnel(benchmark::State& state) { SecondPass(state, true); }
void BM_DumpNewRowsThroughTunnel(benchmark::State& state) { DumpNewRows(state, true); }

BENCHMARK(BM_ReplicatorJsonColumnThroughTunnel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReplicatorVarcharColumnThroughTunnel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReplicatorFirstPassThroughTunnel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DumpPipeThroughTunnel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReplicatorFirstPassDirect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DumpPipeDirect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReplicatorSecondPassThroughTunnel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DumpNewRowsThroughTunnel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SecondPassAgainstDumpRounds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FirstPassAgainstDumpRounds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReplicatorPeakMemoryWideRows)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
