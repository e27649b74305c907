// Records per second indexed into one MariaDB database by one, two and
// three archivers at once, and into the three-node Galera cluster of scripts/
// servers.sh by one, two and three archivers (archiver n on node n), in the
// same run: the real Sorvald with libVelmora.so
// (each archiver with its own program folder, keys, service address and
// storage root), served instant messages by simulated QV systems in this
// process (one per archiver), indexing over ODBC into a fresh database of
// the private MariaDB that scripts/servers.sh starts. Timed from the first
// login to the last row counted by the mariadb command ("select count(*)
// from media", every 100 ms); the tables are made by the archivers at their
// start, inside the time.
//
// Run: source scripts/servers.sh && servers_start &&
//      build/default/bench/several_archivers_bench; servers_stop
// The Galera cases wait up to 180 s for the cluster (which starts in the
// background) and are skipped with the reason when it did not start.
// Environment:
//   QVA_SEVERAL_RECORDS   instant messages served to each archiver (1000)
//   QVA_SEVERAL_DEADLINE  seconds a case may take before it gives up (600)
// A summary per case goes to standard error. Everything started is stopped
// by process id; the folder and the database are removed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/archiving/vivizuruvod_self_test.h"
#include "sorvald_rig.h"
#include "support/galera_cluster.h"
#include "support/served_archiver.h"
#include "viz/lib_c_global.h"

namespace {

namespace fs = std::filesystem;
using sorvald_rig::Clock;
using sorvald_rig::env_number;

uint32_t several_loopback(int n) { return (127u << 24) | (84u << 8) | uint32_t(n); }


// The private MariaDB: a database of this run, its data source in an ODBC
// file of the run's folder (ODBCINI while the object lives), and the mariadb
// command on it.
class Bench_Database {
public:
    // Empty when ready, else why not.
    std::string Open(const fs::path& folder, const std::string& name)
    {
        const char* dsn = std::getenv("QVA_ODBC_DSN");
        const char* user = std::getenv("QVA_ODBC_USER");
        const char* file = std::getenv("QVA_ODBC_PASSWORD_FILE");
        const char* ini = std::getenv("ODBCINI");
        if (!dsn || !user || !file || !ini)
            return "no private MariaDB (source scripts/servers.sh && servers_start)";
        std::ifstream(file) >> password;
        this->user = user;
        this->name = name;
        folder_ = folder;
        config_ = std::string(file).substr(0, std::string(file).rfind('/')) + "/client.cnf";
        if (!Sql("drop database if exists " + name + "; create database " + name + " character set utf8mb4;", false)
                 .empty())
            return "cannot create the database";
        made_ = true;
        old_ini_ = ini;
        std::ifstream in(old_ini_);
        std::string line, text = "[" + name + "]\n";
        bool section = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[') {
                section = line == "[" + std::string(dsn) + "]";
                continue;
            }
            if (section && line.rfind("DATABASE=", 0) != 0)
                text += line + "\n";
        }
        std::ofstream((folder / "odbc.ini").string()) << text << "DATABASE=" << name << "\n";
        ::setenv("ODBCINI", (folder / "odbc.ini").c_str(), 1);
        return "";
    }
    ~Bench_Database()
    {
        if (!old_ini_.empty())
            ::setenv("ODBCINI", old_ini_.c_str(), 1);
        if (made_)
            Sql("drop database if exists " + name + ";", false);
    }
    std::string Sql(const std::string& sql, bool in_database = true)
    {
        const std::string script = (folder_ / "bench.sql").string();
        std::ofstream(script) << sql << "\n";
        const std::string command = "mariadb --defaults-extra-file='" + config_ + "' -N -B " +
            (in_database ? name : std::string()) + " < '" + script + "' 2>&1";
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
                out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    }
    std::string Source(int) const { return name; }
    // Rows of media; 0 while the table is not there.
    size_t Rows()
    {
        const std::string out = Sql("select count(*) from media;");
        return out.empty() || out[0] < '0' || out[0] > '9' ? 0 : size_t(std::strtoul(out.c_str(), nullptr, 10));
    }

    std::string name, user, password;

private:
    fs::path folder_;
    std::string config_, old_ini_;
    bool made_ = false;
};

// The database "qvgalera" of the Galera cluster, made anew, and the mariadb
// command on its first node; archiver n indexes through node n % 3 + 1.
class Galera_Database {
public:
    std::string Open(const fs::path& folder, const std::string&)
    {
        // Held alone while the case runs: the tests use the same database.
        const std::string unusable = cluster_.Open();
        if (!unusable.empty())
            return unusable;
        const char* user = std::getenv("QVA_ODBC_USER");
        const char* file = std::getenv("QVA_ODBC_PASSWORD_FILE");
        if (!user || !file)
            return "no account for the Galera cluster (source scripts/servers.sh && servers_start)";
        std::ifstream(file) >> password;
        this->user = user;
        folder_ = folder;
        config_ = cluster_.dir + "/node1/client.cnf";
        if (!Sql("drop database if exists qvgalera; create database qvgalera character set utf8mb4;", false).empty())
            return "cannot make the database qvgalera";
        return "";
    }
    std::string Source(int n) const { return "qvgalera" + std::to_string(n % 3 + 1); }
    std::string Sql(const std::string& sql, bool in_database = true)
    {
        const std::string script = (folder_ / "bench.sql").string();
        std::ofstream(script) << sql << "\n";
        const std::string command = "mariadb --defaults-extra-file='" + config_ + "' -N -B " +
            (in_database ? "qvgalera" : "information_schema") + " < '" + script + "' 2>&1";
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
                out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    }
    size_t Rows()
    {
        const std::string out = Sql("select count(*) from media;");
        return out.empty() || out[0] < '0' || out[0] > '9' ? 0 : size_t(std::strtoul(out.c_str(), nullptr, 10));
    }

    std::string user, password;

private:
    galera_test::Cluster cluster_;
    fs::path folder_;
    std::string config_;
};

// The reference of every case: one archiver on the single server, the
// first case of the run.
double one_on_single = 0;

template <class Database>
void Run(benchmark::State& state, const char* kind)
{
    static bool runtime = (LibCGlobalInit(), true);
    (void)runtime;
    const int archivers = int(state.range(0));
    const size_t per = size_t(std::max(1L, env_number("QVA_SEVERAL_RECORDS", 1000)));
    const size_t total = per * size_t(archivers);
    const double deadline = double(env_number("QVA_SEVERAL_DEADLINE", 600));
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/qva_several_XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("cannot make the run's folder");
        return;
    }
    const fs::path dir = pattern;
    {
        Database db;
        const std::string why =
            db.Open(dir, "qvi_several_" + std::to_string(::getpid()) + "_" + std::to_string(archivers));
        for (auto _ : state) {
            if (!why.empty()) {
                state.SkipWithError(why.c_str());
                break;
            }
            std::vector<std::unique_ptr<ServedArchiver>> served;
            bool ok = true;
            for (int n = 0; n < archivers && ok; ++n) {
                const uint32_t qv = several_loopback(1 + n);
                ServedArchiver& a = *served.emplace_back(std::make_unique<ServedArchiver>());
                a.folder = std::make_unique<ArchiverFolder>((dir / ("archiver" + std::to_string(n))).string());
                ArchiverFolder& folder = *a.folder;
                ok = folder.Make(SORVALD_PATH, VELMORA_PATH, several_loopback(101 + n), uint16_t(7460 + n)).empty() &&
                    folder.Save(folder.Settings({.password = "several-bench",
                                                 .qv_url = address_text(qv),
                                                 .storage_root = (dir / ("storage" + std::to_string(n))).string(),
                                                 .storage_path = "/",
                                                 .odbc_source = db.Source(n),
                                                 .odbc_user = db.user,
                                                 .odbc_password = db.password}));
                a.MakeSystem(qv);
                for (size_t i = 0; i < per; ++i) {
                    const VIZ_String d = ViviZuruvodSelfTestIm::Description(int32_t(1300000000 + n * 1000000 + i));
                    Qv_Archive_App::Record r;
                    r.description.assign(d.c_str(), d.length());
                    Qv_Archive_App::Block b;
                    b.data = "archiver " + std::to_string(n) + " message " + std::to_string(i) + "\n";
                    r.blocks.push_back(std::move(b));
                    a.app->add_record(std::move(r));
                }
                a.StartSystem();
            }
            if (!ok) {
                state.SkipWithError("cannot prepare the archivers");
                break;
            }
            for (int n = 0; n < archivers; ++n)
                served[size_t(n)]->folder->Start();
            const auto started = Clock::now();
            auto t0 = started;
            bool serving = false;
            size_t rows = 0;
            double elapsed = 0;
            while (rows < total) {
                const auto now = Clock::now();
                if (!serving)
                    for (const auto& a : served)
                        if (a->app->logins() > 0) {
                            serving = true;
                            t0 = now;
                        }
                if (std::chrono::duration<double>(now - started).count() > deadline)
                    break;
                rows = db.Rows();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            // Lost: records served without a row of their own (a cut group
            // leaves fewer rows, a doubled one more rows than files), and
            // participants left without their record.
            const std::string counts = db.Sql("select count(distinct FILENAME) from media; select count(*) from "
                                              "participants where MEDIA_ID not in (select MEDIA_ID from media);");
            const size_t distinct = size_t(std::strtoul(counts.c_str(), nullptr, 10));
            const size_t newline = counts.find('\n');
            const size_t orphans =
                newline == std::string::npos ? 0 : size_t(std::strtoul(counts.c_str() + newline + 1, nullptr, 10));
            // SIGTERM, then SIGKILL after 30 s.
            for (const auto& a : served)
                a->folder->Sorvald().Stop(SIGTERM, 30000);
            served.clear();
            if (rows < total) {
                std::fprintf(stderr, "several archivers (%d, %s): %zu of %zu indexed before the deadline\n",
                             archivers, kind, rows, total);
                state.SkipWithError("deadline passed (QVA_SEVERAL_DEADLINE)");
                break;
            }
            const double rate = double(total) / elapsed;
            if (one_on_single == 0 && archivers == 1 && std::string(kind) == "single server")
                one_on_single = rate;
            state.SetIterationTime(elapsed);
            state.counters["records"] = double(total);
            state.counters["indexed/s"] = rate;
            state.counters["lost"] = double(total - std::min(total, distinct));
            state.counters["orphans"] = double(orphans);
            if (one_on_single > 0)
                state.counters["x_one_single"] = rate / one_on_single;
            std::fprintf(stderr,
                         "several archivers (%s): %d archiver(s), %zu records indexed in %.2f s: %.0f records/s, "
                         "%.2f x one archiver on the single server, %zu lost, %zu orphan participants\n",
                         kind, archivers, total, elapsed, rate, one_on_single > 0 ? rate / one_on_single : 0.0,
                         total - std::min(total, distinct), orphans);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
void BM_SeveralArchivers(benchmark::State& state) { Run<Bench_Database>(state, "single server"); }
void BM_SeveralArchiversOnGalera(benchmark::State& state) { Run<Galera_Database>(state, "Galera cluster"); }

BENCHMARK(BM_SeveralArchivers)
    ->ArgName("archivers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SeveralArchiversOnGalera)
    ->ArgName("archivers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
