// Records per second along the whole road: the simulated QV system, in this
// process on a loopback address of its own, serves N records to the real
// Sorvald running the real libVelmora.so; timed from the first login (one
// round trip before the first record is served) to the last record
// confirmed to the system and to the last row in the SQLite index
// ("select count(*) from media", read-only, every 100 ms). Sorvald's CPU
// is read from /proc/<pid>/stat and /proc/<pid>/task/*/stat at the first
// login and at the end: the whole process, and per thread by name (threads
// without a name of their own by creation rank).
//
// Beside it, in the same run and on the same file system, right before and
// right after the road, the floor: the durable writes the archiving client
// makes for each record, done by this process with the same bytes (data
// file created exclusive, written, fdatasync; description temporary
// written, fdatasync, renamed; folder fsync). Ratios: confirmed wall per
// record / floor wall per record, and Sorvald's CPU per record / floor CPU
// per record, the floor being the mean of its two runs.
//
// Cases: instant messages (about 60 data bytes each) and short calls (RTP
// captures of 1 s in G.711 mu-law, A-law and G.729, decoded to WAV).
//
// Environment:
//   QVA_ROAD_DIR       parent of the run's temporary folder ($TMPDIR or /tmp);
//                      its file system decides the cost of the flushes
//   QVA_ROAD_IMS       instant messages served (2000)
//   QVA_ROAD_CALLS     call records served (300)
//   QVA_ROAD_DEADLINE  seconds a case may take before it gives up (600)
//   QVA_ROAD_KEEP=1    keep the run's folder (Sorvald's logs, archive, index)
//   QVA_ROAD_PROFILE   a command run by /bin/sh right after Sorvald starts,
//                      with SORVALD_PID set, and ended with SIGINT once the
//                      last record is indexed, e.g.
//                      'exec perf record -g -o /tmp/road.data -p $SORVALD_PID'
//                      (use "exec": the signal goes to the shell's process)
// A summary per case goes to standard error, with the load average and the
// disk. Everything started is stopped by process id; the folder is removed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/archiving/vivizuruvod_self_test.h"
#include "settings/settings.h"
#include "peers/qv_system/call_recordings.h"
#include "peers/qv_system/qv_archive_app.h"
#include "peers/qv_system/qv_system.h"
#include "platform/keys/key_container.h"
#include "sorvald_rig.h"
#include "viz/lib_c_global.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace sorvald_rig;

uint32_t road_loopback(int n) { return (127u << 24) | (83u << 8) | uint32_t(n); }


// ---- the records ----

std::vector<Qv_Archive_App::Record> instant_messages(size_t n)
{
    std::vector<Qv_Archive_App::Record> out;
    for (size_t i = 0; i < n; ++i) {
        const VIZ_String description = ViviZuruvodSelfTestIm::Description(int32_t(1300000000 + i));
        Qv_Archive_App::Record r;
        r.type = 0;
        r.description.assign(description.c_str(), description.length());
        Qv_Archive_App::Block b;
        b.data = "Road benchmark: a text instant message #" + std::to_string(i) + "\n";
        r.blocks.push_back(std::move(b));
        out.push_back(std::move(r));
    }
    return out;
}

// n call records, the codecs in turn, each call 1 s long with its own call
// id; the three captures are made once.
std::vector<Qv_Archive_App::Record> short_calls(size_t n)
{
    constexpr std::time_t kStart = 1300000000;
    const auto& codecs = qv_sim::call_codecs();
    std::vector<std::string> captures;
    for (const auto& c : codecs)
        captures.push_back(qv_sim::make_call_capture(c.codec, 1, kStart));
    std::vector<Qv_Archive_App::Record> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(qv_sim::make_call_record(
            qv_sim::make_call_description(1, kStart + std::time_t(i), int64_t(9000 + i)), captures[i % captures.size()]));
    return out;
}

// ---- CPU by thread ----

struct Thread_Cpu {
    std::string name;
    double user = 0, system = 0;
};

// tid -> name and CPU seconds, from /proc/<pid>/task/*/stat.
std::map<int, Thread_Cpu> read_threads(pid_t pid)
{
    std::map<int, Thread_Cpu> out;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line))
            continue;
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string w; rest >> w;)
            fields.push_back(w);
        if (fields.size() < 13)
            continue;
        // After the name: state is field 3, utime 14, stime 15.
        Thread_Cpu t;
        t.name = line.substr(open + 1, close - open - 1);
        t.user = std::strtod(fields[11].c_str(), nullptr) / tick;
        t.system = std::strtod(fields[12].c_str(), nullptr) / tick;
        out[std::atoi(e->d_name)] = t;
    }
    ::closedir(d);
    return out;
}

// User + system seconds of the whole process, ended threads included.
double process_cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;)
        fields.push_back(w);
    if (fields.size() < 13)
        return 0;
    return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
        double(::sysconf(_SC_CLK_TCK));
}

struct Cpu_Row {
    std::string label;
    int threads = 0;
    double user = 0, system = 0;
};

// CPU spent between the two readings, by thread name (threads that ended in
// between are missing; threads that started count whole). Sorvald's threads
// mostly carry no name of their own (all read "Sorvald"): a name shared by
// several threads is split into one row per thread, labelled with its rank
// in creation (tid) order, "Sorvald#7", so that the busy ones stand apart.
std::vector<Cpu_Row> cpu_by_thread(const std::map<int, Thread_Cpu>& before, const std::map<int, Thread_Cpu>& after)
{
    std::map<std::string, int> holders;
    for (const auto& [tid, t] : after)
        ++holders[t.name];
    std::map<std::string, Cpu_Row> rows;
    int rank = 0;
    for (const auto& [tid, t] : after) {
        const std::string label = holders[t.name] > 1 ? t.name + "#" + std::to_string(rank) : t.name;
        ++rank;
        Cpu_Row& r = rows[label];
        r.label = label;
        ++r.threads;
        auto b = before.find(tid);
        r.user += t.user - (b == before.end() ? 0 : b->second.user);
        r.system += t.system - (b == before.end() ? 0 : b->second.system);
    }
    std::vector<Cpu_Row> out;
    for (auto& [label, r] : rows)
        out.push_back(r);
    std::sort(out.begin(), out.end(),
              [](const Cpu_Row& a, const Cpu_Row& b) { return a.user + a.system > b.user + b.system; });
    return out;
}

// ---- Sorvald ----


// The profiling command of QVA_ROAD_PROFILE, run by /bin/sh with
// SORVALD_PID in its environment; -1 when there is none.
pid_t start_profiler(pid_t sorvald)
{
    const char* command = std::getenv("QVA_ROAD_PROFILE");
    if (!command || !*command)
        return -1;
    const std::string pid_text = std::to_string(sorvald);
    ::setenv("SORVALD_PID", pid_text.c_str(), 1);
    std::string sh = "/bin/sh", c = "-c", text = command;
    char* argv[] = {sh.data(), c.data(), text.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        pid = -1;
    ::unsetenv("SORVALD_PID");
    return pid;
}

// SIGINT (perf and strace then write their results and end), then SIGKILL
// after 60 s; always reaped.
void stop_profiler(pid_t pid) { stop_child(pid, SIGINT, 60); }


// ---- the index ----

class Index_Counter {
public:
    explicit Index_Counter(std::string path) : path_(std::move(path)) {}
    ~Index_Counter()
    {
        if (db_)
            sqlite3_close(db_);
    }
    Index_Counter(const Index_Counter&) = delete;
    Index_Counter& operator=(const Index_Counter&) = delete;

    // Rows in "media"; 0 while the index or the table is not there yet.
    size_t count()
    {
        if (!db_) {
            if (::access(path_.c_str(), F_OK) != 0)
                return 0;
            if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
                sqlite3_close(db_);
                db_ = nullptr;
                return 0;
            }
            sqlite3_busy_timeout(db_, 1000);
        }
        sqlite3_stmt* st = nullptr;
        size_t n = last_;
        if (sqlite3_prepare_v2(db_, "select count(*) from media", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = size_t(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        last_ = n;
        return n;
    }

private:
    std::string path_;
    sqlite3* db_ = nullptr;
    size_t last_ = 0;
};

// ---- the floor ----

struct Floor_Result {
    double wall = 0, cpu = 0;
    bool ok = true;
};

double thread_cpu_seconds()
{
    struct rusage ru {};
    ::getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool write_all(int fd, const std::string& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

// The archiving client's durable writes for each record, with its bytes:
// data created exclusive, written, fdatasync; description temporary written,
// fdatasync, renamed; folder fsync.
Floor_Result run_floor(const fs::path& dir, const std::vector<Qv_Archive_App::Record>& records)
{
    Floor_Result r;
    fs::create_directories(dir);
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0)
        return {0, 0, false};
    const double cpu0 = thread_cpu_seconds();
    const auto t0 = Clock::now();
    for (size_t i = 0; i < records.size() && r.ok; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "%012zu", i + 1);
        const std::string data_path = (dir / name).string();
        int fd = ::open(data_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        r.ok = fd >= 0 && write_all(fd, records[i].data()) && ::fdatasync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        const std::string temp = data_path + ".tmpdescr";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        r.ok = r.ok && fd >= 0 && write_all(fd, records[i].description) && ::fdatasync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        r.ok = r.ok && ::rename(temp.c_str(), (data_path + ".descr").c_str()) == 0 && ::fsync(folder) == 0;
    }
    r.wall = seconds_since(t0);
    r.cpu = thread_cpu_seconds() - cpu0;
    ::close(folder);
    return r;
}

// "source type" of the file system holding path, from /proc/self/mountinfo.
std::string disk_of(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "?";
    const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::ifstream f("/proc/self/mountinfo");
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string id, parent, majmin;
        in >> id >> parent >> majmin;
        const size_t dash = line.find(" - ");
        if (majmin != dev || dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        return source + " " + type;
    }
    return dev;
}

// ---- the run ----

void BM_Road(benchmark::State& state)
{
    static bool runtime = (LibCGlobalInit(), true);
    (void)runtime;
    const bool calls = state.range(0) != 0;
    const size_t n = size_t(std::max(1L, calls ? env_number("QVA_ROAD_CALLS", 300) : env_number("QVA_ROAD_IMS", 2000)));
    const double deadline = double(env_number("QVA_ROAD_DEADLINE", 600));
    const char* base_env = std::getenv("QVA_ROAD_DIR");
    if (!base_env || !*base_env)
        base_env = std::getenv("TMPDIR");
    std::string pattern = std::string(base_env && *base_env ? base_env : "/tmp") + "/qva_road_XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("cannot make the run's folder");
        return;
    }
    const fs::path dir = pattern;
    const uint32_t qv_address = road_loopback(calls ? 2 : 1);
    const std::string service_address = address_text(road_loopback(calls ? 12 : 11));
    const std::vector<Qv_Archive_App::Record> records = calls ? short_calls(n) : instant_messages(n);

    for (auto _ : state) {
        for (const char* sub : {"bin", "keys", "work", "db", "storage"})
            fs::create_directories(dir / sub);
        if (!copy_program(SORVALD_PATH, dir / "bin/Sorvald") || !copy_program(VELMORA_PATH, dir / "bin/libVelmora.so")) {
            state.SkipWithError("cannot copy Sorvald and the engine");
            break;
        }
        ::setenv(platform::keys::kKeyDirectoryEnv, (dir / "keys").c_str(), 1);
        ViviZuruvodSettings s;
        s.service_port = "7456";
        s.service_password = "road-bench";
        s.storage_root = dir.string();
        s.storage_path = "/storage/";
        s.db_root = dir.string() + "/";
        s.db_path = "db/";
        ViviZuruvodParams entry;
        entry.qv_url = address_text(qv_address);
        entry.qv_password = "archiver";
        entry.storage_root = dir.string();
        entry.storage_path = "/storage/";
        s.GetArchives().push_back(entry);
        const bool saved = s.Save((dir / "bin/config.bini").string(), kSettingsContainerName);
        ::unsetenv(platform::keys::kKeyDirectoryEnv);
        if (!saved) {
            state.SkipWithError("cannot write the settings");
            break;
        }

        // The floor runs right before and right after the road; the ratios
        // take the mean of both, as the load of a shared machine drifts.
        const Floor_Result floor_before = run_floor(dir / "floor-before", records);
        double load_before[3] = {0, 0, 0}, load_after[3] = {0, 0, 0};
        ::getloadavg(load_before, 3);
        size_t confirmed = 0, indexed = 0;
        double t_confirmed = 0, t_indexed = 0, elapsed = 0;
        std::vector<double> confirm_at(n + 1, -1), index_at(n + 1, -1);
        std::vector<Cpu_Row> by_thread;
        double total_cpu = 0;
        {
            Qv_System_Sim sim(qv_address);
            sim.set_state(9);
            Qv_Archive_App app(sim);
            for (const auto& r : records)
                app.add_record(r);
            sim.start();
            app.serve();
            const pid_t sorvald = start_sorvald(dir, service_address);
            if (sorvald <= 0) {
                state.SkipWithError("cannot start Sorvald");
                break;
            }
            const pid_t profiler = start_profiler(sorvald);
            Index_Counter counter((dir / "db/archive.db").string());
            std::map<int, Thread_Cpu> cpu0;
            double process_cpu0 = 0;
            const auto started = Clock::now();
            auto t0 = started;
            bool serving = false, ended = false;
            auto next_count = Clock::now();
            while (indexed < n) {
                const auto now = Clock::now();
                if (!serving && app.logins() > 0) {
                    serving = true;
                    t0 = now;
                    cpu0 = read_threads(sorvald);
                    process_cpu0 = process_cpu_seconds(sorvald);
                }
                if (::waitpid(sorvald, nullptr, WNOHANG) != 0) {
                    ended = true;
                    state.SkipWithError("Sorvald ended early; QVA_ROAD_KEEP=1 keeps its logs");
                    break;
                }
                if (std::chrono::duration<double>(now - started).count() > deadline) {
                    state.SkipWithError("deadline passed (QVA_ROAD_DEADLINE)");
                    break;
                }
                const double t = std::chrono::duration<double>(now - t0).count();
                const size_t c = std::min(n, app.confirmations().size());
                for (size_t k = confirmed + 1; k <= c; ++k)
                    confirm_at[k] = t;
                if (c > confirmed && c == n)
                    t_confirmed = t;
                confirmed = c;
                if (now >= next_count) {
                    const size_t i = std::min(n, counter.count());
                    for (size_t k = indexed + 1; k <= i; ++k)
                        index_at[k] = t;
                    if (i > indexed && i == n)
                        t_indexed = t;
                    indexed = i;
                    next_count = now + std::chrono::milliseconds(100);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            elapsed = seconds_since(t0);
            const auto cpu1 = read_threads(sorvald);
            by_thread = cpu_by_thread(cpu0, cpu1);
            // The whole process, threads that ended included.
            total_cpu = process_cpu_seconds(sorvald) - process_cpu0;
            ::getloadavg(load_after, 3);
            stop_profiler(profiler);
            if (!ended)
                stop_sorvald(sorvald);
        }
        if (indexed < n) {
            std::fprintf(stderr, "road (%s): %zu of %zu confirmed, %zu indexed after %.1f s\n",
                         calls ? "calls" : "instant messages", confirmed, n, indexed, elapsed);
            break;
        }

        const Floor_Result floor_after = run_floor(dir / "floor-after", records);
        const Floor_Result floor{(floor_before.wall + floor_after.wall) / 2, (floor_before.cpu + floor_after.cpu) / 2,
                                 floor_before.ok && floor_after.ok};
        if (!floor.ok) {
            state.SkipWithError("the floor's writes failed");
            break;
        }
        state.SetIterationTime(t_confirmed);

        // Lag from a record's confirmation to its row (100 ms resolution).
        std::vector<double> lag;
        for (size_t k = 1; k <= n; ++k)
            lag.push_back(index_at[k] - confirm_at[k]);
        std::sort(lag.begin(), lag.end());
        const double per = 1000.0 / double(n);
        const double ms_confirmed = t_confirmed * per, floor_ms = floor.wall * per;
        const double cpu_ms = total_cpu * per, floor_cpu_ms = floor.cpu * per;
        auto& k = state.counters;
        k["records"] = double(n);
        k["confirmed/s"] = double(n) / t_confirmed;
        k["indexed/s"] = double(n) / t_indexed;
        k["ms_confirmed"] = ms_confirmed;
        k["floor_ms"] = floor_ms;
        k["wall_ratio"] = ms_confirmed / floor_ms;
        k["cpu_ms"] = cpu_ms;
        k["floor_cpu_ms"] = floor_cpu_ms;
        k["cpu_ratio"] = cpu_ms / floor_cpu_ms;
        k["lag_max_s"] = lag.back();

        std::fprintf(stderr,
                     "\nroad, %s: %zu records; disk %s; load average %.1f at the start, %.1f at the end\n"
                     "  all confirmed %.2f s after the first login (%.0f records/s, %.2f ms a record)\n"
                     "  all indexed   %.2f s (%.0f records/s); index lag median %.2f s, max %.2f s\n"
                     "  floor: %.3f ms wall, %.3f ms CPU a record (before the road %.3f and %.3f, after %.3f and %.3f)\n"
                     "  ratios: confirmed wall / floor %.1f, Sorvald CPU / floor CPU %.1f\n"
                     "  Sorvald CPU %.3f ms a record; by thread, unnamed ones by creation rank (ms a record, user + system):\n",
                     calls ? "short calls" : "instant messages", n, disk_of(dir).c_str(), load_before[0], load_after[0],
                     t_confirmed, double(n) / t_confirmed, ms_confirmed, t_indexed, double(n) / t_indexed,
                     lag[lag.size() / 2], lag.back(), floor_ms, floor.cpu * per, floor_before.wall * per,
                     floor_before.cpu * per, floor_after.wall * per, floor_after.cpu * per, ms_confirmed / floor_ms,
                     cpu_ms / floor_cpu_ms, cpu_ms);
        for (const Cpu_Row& r : by_thread)
            if (r.user + r.system > 0)
                std::fprintf(stderr, "    %-20s x%-2d %7.3f = %.3f + %.3f\n", r.label.c_str(), r.threads,
                             (r.user + r.system) * per, r.user * per, r.system * per);
    }
    std::error_code ec;
    if (env_number("QVA_ROAD_KEEP", 0) == 1)
        std::fprintf(stderr, "  kept %s\n", dir.c_str());
    else
        fs::remove_all(dir, ec);
}
BENCHMARK(BM_Road)->ArgName("calls")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
