// Records per second indexed into one MariaDB database by one archiver and
// by two at once, and into the three-node Galera cluster of scripts/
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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "settings/settings.h"
#include "peers/qv_system/qv_archive_app.h"
#include "peers/qv_system/qv_system.h"
#include "platform/keys/key_container.h"
#include "sorvald_rig.h"
#include "viz/lib_c_global.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace sorvald_rig;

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
        const char* dir = std::getenv("QVA_GALERA_DIR");
        const char* user = std::getenv("QVA_ODBC_USER");
        const char* file = std::getenv("QVA_ODBC_PASSWORD_FILE");
        if (!dir || !user || !file)
            return "no Galera cluster (source scripts/servers.sh && servers_start)";
        std::string state;
        for (int i = 0; i < 1800 && (state.empty() || state.back() != '\n'); ++i) {
            std::ifstream in(std::string(dir) + "/state");
            std::getline(in, state, '\0');
            if (state.empty() || state.back() != '\n')
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (state != "ready\n")
            return "no Galera cluster: " + (state.empty() ? std::string("not started within 180 s") : state);
        std::ifstream(file) >> password;
        this->user = user;
        folder_ = folder;
        config_ = std::string(dir) + "/node1/client.cnf";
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
    fs::path folder_;
    std::string config_;
};

// Program folder n of the run, with its settings; false on failure.
template <class Database>
bool prepare_archiver(const fs::path& home, const fs::path& storage, uint32_t qv, uint16_t port,
                      const Database& db, const std::string& source)
{
    for (const char* sub : {"bin", "keys", "work", "db"})
        fs::create_directories(home / sub);
    if (!copy_program(SORVALD_PATH, home / "bin/Sorvald") || !copy_program(VELMORA_PATH, home / "bin/libVelmora.so"))
        return false;
    ::setenv(platform::keys::kKeyDirectoryEnv, (home / "keys").c_str(), 1);
    ViviZuruvodSettings s;
    s.service_port = std::to_string(port);
    s.service_password = "several-bench";
    s.storage_root = storage.string();
    s.storage_path = "/";
    s.db_root = home.string() + "/";
    s.db_path = "db/";
    s.db_interface = "odbc";
    s.db_source_name = source;
    s.db_user_name = db.user;
    s.db_password = db.password;
    ViviZuruvodParams entry;
    entry.qv_url = address_text(qv);
    entry.qv_password = "archiver";
    entry.storage_root = storage.string();
    entry.storage_path = "/";
    s.GetArchives().push_back(entry);
    const bool saved = s.Save((home / "bin/config.bini").string(), kSettingsContainerName);
    ::unsetenv(platform::keys::kKeyDirectoryEnv);
    return saved;
}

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
            std::vector<std::unique_ptr<Qv_System_Sim>> sims;
            std::vector<std::unique_ptr<Qv_Archive_App>> apps;
            std::vector<pid_t> pids;
            bool ok = true;
            for (int n = 0; n < archivers && ok; ++n) {
                const fs::path home = dir / ("archiver" + std::to_string(n));
                const uint32_t qv = several_loopback(1 + n);
                ok = prepare_archiver(home, dir / ("storage" + std::to_string(n)), qv, uint16_t(7460 + n), db,
                                      db.Source(n));
                sims.push_back(std::make_unique<Qv_System_Sim>(qv));
                sims.back()->set_state(9);
                apps.push_back(std::make_unique<Qv_Archive_App>(*sims.back()));
                for (size_t i = 0; i < per; ++i) {
                    const VIZ_String d = ViviZuruvodSelfTestIm::Description(int32_t(1300000000 + n * 1000000 + i));
                    Qv_Archive_App::Record r;
                    r.description.assign(d.c_str(), d.length());
                    Qv_Archive_App::Block b;
                    b.data = "archiver " + std::to_string(n) + " message " + std::to_string(i) + "\n";
                    r.blocks.push_back(std::move(b));
                    apps.back()->add_record(std::move(r));
                }
                sims.back()->start();
                apps.back()->serve();
            }
            if (!ok) {
                state.SkipWithError("cannot prepare the archivers");
                break;
            }
            for (int n = 0; n < archivers; ++n)
                pids.push_back(start_sorvald(dir / ("archiver" + std::to_string(n)),
                                             address_text(several_loopback(101 + n))));
            const auto started = Clock::now();
            auto t0 = started;
            bool serving = false;
            size_t rows = 0;
            double elapsed = 0;
            while (rows < total) {
                const auto now = Clock::now();
                if (!serving)
                    for (const auto& app : apps)
                        if (app->logins() > 0) {
                            serving = true;
                            t0 = now;
                        }
                if (std::chrono::duration<double>(now - started).count() > deadline)
                    break;
                rows = db.Rows();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            for (const pid_t pid : pids)
                stop_sorvald(pid);
            apps.clear();
            sims.clear();
            if (rows < total) {
                std::fprintf(stderr, "several archivers (%d, %s): %zu of %zu indexed before the deadline\n",
                             archivers, kind, rows, total);
                state.SkipWithError("deadline passed (QVA_SEVERAL_DEADLINE)");
                break;
            }
            state.SetIterationTime(elapsed);
            state.counters["records"] = double(total);
            state.counters["indexed/s"] = double(total) / elapsed;
            std::fprintf(stderr,
                         "several archivers (%s): %d archiver(s), %zu records indexed in %.2f s: %.0f records/s\n",
                         kind, archivers, total, elapsed, double(total) / elapsed);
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
