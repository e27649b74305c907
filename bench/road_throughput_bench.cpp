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
// Beside it, in the same run and on the same file system, the floor: the
// durable writes the archiving client is bound to make for each record, and
// nothing else, done by this process with the same bytes: the data written
// under a hidden name created exclusively and flushed (fdatasync), then
// renamed into its number (a rename that never replaces); the description
// written under its own name and flushed; the confirmation note (256 bytes
// in place in a file kept open) flushed; the description renamed to its
// final name; the folder flushed (fsync of a descriptor kept open). Each
// case runs floor and road in turn, A-B-A-B (QVA_ROAD_ROUNDS road runs, each
// on a folder and a Sorvald of its own, each right after a floor run); a
// round's ratios are its road's confirmed wall per record over the floor's
// wall per record, and Sorvald's CPU per record over the floor's CPU per
// record, the floor being the run right before it; the run's ratios are the
// same over all its rounds together (their sums of time and CPU), the figure
// that a floor whose CPU for the same writes moves from one run to the next
// (by up to four times on a loaded virtual machine) sways least. Beside
// them, for both, the machine's busy time (every processor's time that was
// not idle, from /proc/stat, in ticks) while it ran, less this process's own
// during a road run: a thread's CPU leaves out the interrupts its disk
// requests raise when they land on an idle processor (the floor's, which
// sleeps through each flush) and the block layer's workers that send its
// flushes, and takes in those that land on it (Sorvald's, whose threads
// keep their processors busy). A floor starts only once the last removal of
// files (by this process, or its start) is 36 s old: ext4 without a journal
// makes every file creation in the 30 s after many removals dearer, and the
// floor and the road after it are measured on a file system that has
// forgotten them.
//
// Cases: instant messages (about 60 data bytes each), short calls (RTP
// captures of 1 s in G.711 mu-law, A-law and G.729, decoded to WAV), and
// one large record (QVA_ROAD_LARGE_MB, in blocks of 100,000 bytes) timed
// from the first login to its confirmation, against a raw copy of the same
// bytes by this process over a loopback TCP connection into a file with the
// same flushes (data fdatasync, folder fsync), the two in turn; beside
// Sorvald's CPU by thread, this process's CPU for the raw copy (both ends)
// and for the simulated QV system that served the record.
//
// Environment:
//   QVA_ROAD_DIR       parent of the run's temporary folder ($TMPDIR or /tmp);
//                      its file system decides the cost of the flushes
//   QVA_ROAD_IMS       instant messages served (2000)
//   QVA_ROAD_CALLS     call records served (1000)
//   QVA_ROAD_ROUNDS    A-B rounds of floor and road in each case (2)
//   QVA_ROAD_LARGE_MB  size of the large record in MB (300)
//   QVA_ROAD_DEADLINE  seconds a road run may take before it gives up (600)
//   QVA_ROAD_BIN       a folder holding Sorvald and libVelmora.so to run
//                      instead of the ones built with this program (an
//                      earlier build, for before-and-after figures)
//   QVA_ROAD_KEEP=1    keep the run's folder (Sorvald's logs, archive, index)
//                      (kept anyway when Sorvald ends early; the message
//                      gives its exit code or signal)
//   QVA_ROAD_PROFILE   a command run by /bin/sh right after Sorvald starts,
//                      with SORVALD_PID set, and ended with SIGINT once the
//                      last record is indexed, e.g.
//                      'exec perf record -g -o /tmp/road.data -p $SORVALD_PID'
//                      (use "exec": the signal goes to the shell's process)
// A summary per run goes to standard error, with the load average and the
// disk. Everything started is stopped by process id; the folder is removed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
#include "sorvald_rig.h"
#include "support/archiver_folder.h"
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
        const bool counted = sqlite3_prepare_v2(db_, "select count(*) from media", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW;
        if (counted)
            n = size_t(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        if (!counted) {
            // A read-only connection can be left behind by the writer's log
            // (a busy or reset log): the next count opens a new one.
            sqlite3_close(db_);
            db_ = nullptr;
        }
        last_ = n;
        return n;
    }

private:
    std::string path_;
    sqlite3* db_ = nullptr;
    size_t last_ = 0;
};

// ---- the floor ----

// ext4 without a journal passes over every inode freed in the last 30 s
// (35 while its table block is dirty) each time it hands out a new one, and
// reads that inode to know: the floor's creations right after a folder of
// thousands of files was removed spent a third of its CPU on that. The
// floor is the cost of the durable writes themselves, so it is measured
// (and the road right after it runs) only once the removals before it are
// that old: those of this process (its folders, a road run whose records
// remove files) and, since this process cannot know of earlier ones, its
// start.
constexpr auto kFreedInodesForgotten = std::chrono::seconds(36);
Clock::time_point g_last_removal = Clock::now();

void note_removal() { g_last_removal = Clock::now(); }

void remove_folder(const fs::path& dir)
{
    std::error_code ec;
    fs::remove_all(dir, ec);
    note_removal();
}

void wait_for_forgotten_removals() { std::this_thread::sleep_until(g_last_removal + kFreedInodesForgotten); }

// Every processor's time that was not idle (user, nice, system, irq,
// softirq, steal), in seconds, from /proc/stat.
double machine_busy_seconds()
{
    std::ifstream f("/proc/stat");
    std::string cpu;
    double v[8] = {};
    f >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
    return (v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / double(::sysconf(_SC_CLK_TCK));
}

struct Floor_Result {
    double wall = 0, cpu = 0;
    // The machine's busy time while the floor ran.
    double machine = 0;
    bool ok = true;
};

// CPU seconds (user + system) of this thread (RUSAGE_THREAD) or this
// process (RUSAGE_SELF).
double cpu_seconds(int who)
{
    struct rusage ru {};
    ::getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() { return cpu_seconds(RUSAGE_THREAD); }

bool write_all(int fd, const char* bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n <= 0)
            return false;
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

bool write_all(int fd, const std::string& bytes) { return write_all(fd, bytes.data(), bytes.size()); }

int rename_noreplace(const std::string& from, const std::string& to)
{
    return int(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

// The durable writes the archiving client is bound to make for a record,
// with its bytes; see the head comment.
Floor_Result run_floor(const fs::path& dir, const std::vector<Qv_Archive_App::Record>& records)
{
    Floor_Result r;
    fs::create_directories(dir);
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const int note = ::open((dir / ".confirm-note").c_str(), O_RDWR | O_CREAT, 0644);
    if (folder < 0 || note < 0) {
        if (folder >= 0)
            ::close(folder);
        if (note >= 0)
            ::close(note);
        return {0, 0, false};
    }
    char note_record[256] = {};
    // The bytes are ready before the clock starts, as they are for the
    // client when its answer is decoded.
    std::vector<std::string> data;
    for (const auto& record : records)
        data.push_back(record.data());
    const double cpu0 = thread_cpu_seconds();
    const double machine0 = machine_busy_seconds();
    const auto t0 = Clock::now();
    for (size_t i = 0; i < records.size() && r.ok; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "%012zu", i + 1);
        const std::string data_path = (dir / name).string();
        const std::string part = (dir / ("." + std::string(name) + ".part")).string();
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        r.ok = fd >= 0 && write_all(fd, data[i]) && ::fdatasync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        r.ok = r.ok && rename_noreplace(part, data_path) == 0;
        const std::string download = data_path + ".download";
        fd = ::open(download.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        r.ok = r.ok && fd >= 0 && write_all(fd, records[i].description) && ::fdatasync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        std::snprintf(note_record, sizeof note_record, "%s\n", name);
        r.ok = r.ok && ::pwrite(note, note_record, sizeof note_record, 0) == ssize_t(sizeof note_record) &&
            ::fdatasync(note) == 0;
        r.ok = r.ok && rename_noreplace(download, data_path + ".tmpdescr") == 0 && ::fsync(folder) == 0;
    }
    r.wall = seconds_since(t0);
    r.cpu = thread_cpu_seconds() - cpu0;
    r.machine = machine_busy_seconds() - machine0;
    ::close(note);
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

// ---- one run of the road ----

// The run's parent folder, made; empty on failure.
fs::path make_run_folder()
{
    const char* base_env = std::getenv("QVA_ROAD_DIR");
    if (!base_env || !*base_env)
        base_env = std::getenv("TMPDIR");
    std::string pattern = std::string(base_env && *base_env ? base_env : "/tmp") + "/qva_road_XXXXXX";
    return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

// Sorvald and its engine in dir/bin, with settings that archive the QV
// system at qv_address into dir/storage and index into dir/db; its service
// on service_address, port 7456.
bool prepare_archiver(const fs::path& dir, uint32_t qv_address, uint32_t service_address)
{
    fs::create_directories(dir / "storage");
    const char* bin = std::getenv("QVA_ROAD_BIN");
    const std::string sorvald = bin && *bin ? std::string(bin) + "/Sorvald" : std::string(SORVALD_PATH);
    const std::string velmora = bin && *bin ? std::string(bin) + "/libVelmora.so" : std::string(VELMORA_PATH);
    ArchiverFolder folder(dir.string());
    if (!folder.Make(sorvald, velmora, service_address, 7456).empty())
        return false;
    return folder.Save(folder.Settings(
        {.password = "road-bench", .qv_url = sorvald_rig::address_text(qv_address), .storage_root = dir.string()}));
}

// This process's CPU seconds (user + system), threads that ended included:
// around the raw copy its two ends, around a road run the simulated QV
// system (and the waiting loop, a small part).
double own_cpu_seconds() { return cpu_seconds(RUSAGE_SELF); }

struct Road_Result {
    std::string error;        // empty: every record confirmed (and indexed, when waited for)
    bool ended_early = false; // Sorvald ended by itself (error says how)
    size_t confirmed = 0, indexed = 0;
    double t_confirmed = 0, t_indexed = 0;
    std::vector<double> lag; // confirmation to index row, sorted
    std::vector<Cpu_Row> by_thread;
    double total_cpu = 0;
    // The machine's busy time in the same span, less this process's.
    double machine = 0;
    double load_before = 0, load_after = 0;
};

// How a child process ended, from its wait status.
std::string ended_how(int status)
{
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + ", " + ::strsignal(WTERMSIG(status)) +
            (WCOREDUMP(status) ? ", core dumped" : "");
    return "wait status " + std::to_string(status);
}

// Sorvald archives `records` from a simulated system at qv_address into
// dir (prepared by prepare_archiver); ends once every record is confirmed
// and, when index is set, indexed.
Road_Result run_road(const fs::path& dir, uint32_t qv_address, const std::string& service_address,
                     const std::vector<Qv_Archive_App::Record>& records, bool index)
{
    Road_Result r;
    const size_t n = records.size();
    const double deadline = double(env_number("QVA_ROAD_DEADLINE", 600));
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    r.load_before = load[0];
    std::vector<double> confirm_at(n + 1, -1), index_at(n + 1, -1);
    Qv_System_Sim sim(qv_address);
    sim.set_state(9);
    Qv_Archive_App app(sim);
    for (const auto& record : records)
        app.add_record(record);
    sim.start();
    app.serve();
    const pid_t sorvald = start_sorvald(dir, service_address);
    if (sorvald <= 0) {
        r.error = "cannot start Sorvald";
        return r;
    }
    const pid_t profiler = start_profiler(sorvald);
    Index_Counter counter((dir / "db/archive.db").string());
    std::map<int, Thread_Cpu> cpu0;
    double process_cpu0 = 0, machine0 = 0, own0 = 0;
    const auto started = Clock::now();
    auto t0 = started;
    bool serving = false, ended = false;
    auto next_count = Clock::now();
    while (index ? r.indexed < n : r.confirmed < n) {
        const auto now = Clock::now();
        if (!serving && app.logins() > 0) {
            serving = true;
            t0 = now;
            cpu0 = read_threads(sorvald);
            process_cpu0 = process_cpu_seconds(sorvald);
            machine0 = machine_busy_seconds();
            own0 = own_cpu_seconds();
        }
        int status = 0;
        if (::waitpid(sorvald, &status, WNOHANG) != 0) {
            ended = true;
            r.ended_early = true;
            r.error = "Sorvald ended early (" + ended_how(status) + "); its run folder is kept";
            break;
        }
        if (std::chrono::duration<double>(now - started).count() > deadline) {
            r.error = "deadline passed (QVA_ROAD_DEADLINE)";
            break;
        }
        const double t = std::chrono::duration<double>(now - t0).count();
        const size_t c = std::min(n, app.confirmations().size());
        for (size_t k = r.confirmed + 1; k <= c; ++k)
            confirm_at[k] = t;
        if (c > r.confirmed && c == n)
            r.t_confirmed = t;
        r.confirmed = c;
        if (index && now >= next_count) {
            const size_t i = std::min(n, counter.count());
            for (size_t k = r.indexed + 1; k <= i; ++k)
                index_at[k] = t;
            if (i > r.indexed && i == n)
                r.t_indexed = t;
            r.indexed = i;
            next_count = now + std::chrono::milliseconds(100);
        }
        if (index)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        else if (!serving)
            app.wait_logins(1, 100);
        else
            // Woken by the confirmation itself: no polling beside the
            // download it times (a poll a millisecond took a tenth of a
            // processor from it).
            app.wait_confirmations(n, 100);
    }
    if (serving) {
        r.by_thread = cpu_by_thread(cpu0, read_threads(sorvald));
        // The whole process, threads that ended included.
        r.total_cpu = process_cpu_seconds(sorvald) - process_cpu0;
        r.machine = machine_busy_seconds() - machine0 - (own_cpu_seconds() - own0);
    }
    ::getloadavg(load, 3);
    r.load_after = load[0];
    stop_profiler(profiler);
    if (!ended)
        stop_sorvald(sorvald);
    if (index && r.error.empty()) {
        for (size_t k = 1; k <= n; ++k)
            r.lag.push_back(index_at[k] - confirm_at[k]);
        std::sort(r.lag.begin(), r.lag.end());
    }
    return r;
}

void print_threads(const std::vector<Cpu_Row>& rows, double per)
{
    for (const Cpu_Row& row : rows)
        if (row.user + row.system > 0)
            std::fprintf(stderr, "    %-20s x%-2d %7.3f = %.3f + %.3f\n", row.label.c_str(), row.threads,
                         (row.user + row.system) * per, row.user * per, row.system * per);
}

// ---- the cases ----

struct Run_Folder {
    fs::path dir = make_run_folder();
    // Kept whatever QVA_ROAD_KEEP says (Sorvald ended early: its logs and
    // core tell why).
    bool keep = false;
    ~Run_Folder()
    {
        if (dir.empty())
            return;
        if (keep || env_number("QVA_ROAD_KEEP", 0) == 1)
            std::fprintf(stderr, "  kept %s\n", dir.c_str());
        else
            remove_folder(dir);
    }
};

void BM_Road(benchmark::State& state)
{
    static bool runtime = (LibCGlobalInit(), true);
    (void)runtime;
    const bool calls = state.range(0) != 0;
    const size_t n =
        size_t(std::max(1L, calls ? env_number("QVA_ROAD_CALLS", 1000) : env_number("QVA_ROAD_IMS", 2000)));
    const int rounds = int(std::max(1L, env_number("QVA_ROAD_ROUNDS", 2)));
    Run_Folder run;
    if (run.dir.empty()) {
        state.SkipWithError("cannot make the run's folder");
        return;
    }
    const std::vector<Qv_Archive_App::Record> records = calls ? short_calls(n) : instant_messages(n);
    const double per = 1000.0 / double(n);
    const char* what = calls ? "short calls" : "instant messages";

    for (auto _ : state) {
        // The run's sums over its rounds, for its own ratios.
        double total_confirmed = 0, total_cpu = 0, total_floor_wall = 0, total_floor_cpu = 0;
        double total_machine = 0, total_floor_machine = 0;
        for (int round = 1; round <= rounds; ++round) {
            const std::string tag = std::to_string(round);
            const fs::path dir = run.dir / ("road-" + tag);
            const uint32_t qv_address = road_loopback((calls ? 40 : 20) + round);
            const uint32_t service = road_loopback((calls ? 140 : 120) + round);
            const std::string service_address = sorvald_rig::address_text(service);
            if (!prepare_archiver(dir, qv_address, service)) {
                state.SkipWithError("cannot prepare Sorvald's folder");
                return;
            }
            wait_for_forgotten_removals();
            const double quiet = std::chrono::duration<double>(Clock::now() - g_last_removal).count();
            const Floor_Result floor = run_floor(run.dir / ("floor-" + tag), records);
            if (!floor.ok) {
                state.SkipWithError("the floor's writes failed");
                return;
            }
            const Road_Result road = run_road(dir, qv_address, service_address, records, true);
            // A call's capture is removed once it is decoded.
            if (calls)
                note_removal();
            if (!road.error.empty()) {
                std::fprintf(stderr, "road (%s), round %d: %zu of %zu confirmed, %zu indexed: %s\n", what, round,
                             road.confirmed, n, road.indexed, road.error.c_str());
                run.keep = road.ended_early;
                state.SkipWithError(road.error.c_str());
                return;
            }
            total_confirmed += road.t_confirmed;
            total_cpu += road.total_cpu;
            total_floor_wall += floor.wall;
            total_floor_cpu += floor.cpu;
            total_machine += road.machine;
            total_floor_machine += floor.machine;
            const double ms_confirmed = road.t_confirmed * per, floor_ms = floor.wall * per;
            const double cpu_ms = road.total_cpu * per, floor_cpu_ms = floor.cpu * per;
            auto& k = state.counters;
            k["wall_ratio_" + tag] = ms_confirmed / floor_ms;
            k["cpu_ratio_" + tag] = cpu_ms / floor_cpu_ms;
            k["machine_ratio_" + tag] = road.machine / floor.machine;
            k["lag_max_s_" + tag] = road.lag.back();
            k["confirmed/s_" + tag] = double(n) / road.t_confirmed;
            std::fprintf(stderr,
                         "\nroad, %s, round %d of %d: %zu records; disk %s; load average %.1f at the start, "
                         "%.1f at the end\n"
                         "  floor (right before, %.0f s after the last removal): %.3f ms wall, %.3f ms CPU a record\n"
                         "  all confirmed %.2f s after the first login (%.0f records/s, %.3f ms a record)\n"
                         "  all indexed   %.2f s (%.0f records/s); index lag median %.2f s, max %.2f s\n"
                         "  ratios: confirmed wall / floor %.2f, Sorvald CPU / floor CPU %.2f\n"
                         "  Sorvald CPU %.3f ms a record; by thread, unnamed ones by creation rank (ms a record, "
                         "user + system):\n",
                         what, round, rounds, n, disk_of(dir).c_str(), road.load_before, road.load_after, quiet,
                         floor_ms, floor_cpu_ms, road.t_confirmed, double(n) / road.t_confirmed, ms_confirmed,
                         road.t_indexed, double(n) / road.t_indexed, road.lag[road.lag.size() / 2], road.lag.back(),
                         ms_confirmed / floor_ms, cpu_ms / floor_cpu_ms, cpu_ms);
            print_threads(road.by_thread, per);
            std::fprintf(stderr,
                         "  the machine's busy time (every processor, interrupts and kernel workers included): floor "
                         "%.3f ms a record, road without this process %.3f ms a record, ratio %.2f\n",
                         floor.machine * per, road.machine * per, road.machine / floor.machine);
        }
        state.counters["wall_ratio_run"] = total_confirmed / total_floor_wall;
        state.counters["cpu_ratio_run"] = total_cpu / total_floor_cpu;
        state.counters["machine_ratio_run"] = total_machine / total_floor_machine;
        std::fprintf(stderr,
                     "\nroad, %s, the run's %d rounds together: confirmed wall / floor %.2f, Sorvald CPU / floor "
                     "CPU %.2f, the machine's busy time / floor's %.2f\n",
                     what, rounds, total_confirmed / total_floor_wall, total_cpu / total_floor_cpu,
                     total_machine / total_floor_machine);
        state.SetIterationTime(total_confirmed / rounds);
        state.counters["records"] = double(n);
    }
}
BENCHMARK(BM_Road)->ArgName("calls")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The raw copy of the large record: the same blocks written by one thread of
// this process into a loopback TCP connection, read by another in pieces of
// 128 KiB into a file created exclusively, flushed, the folder flushed.
// Seconds from the connection to the folder's flush, of which *flush those
// of the two flushes; negative on failure.
double raw_copy(const fs::path& dir, uint32_t address, const Qv_Archive_App::Record& record, double* flush)
{
    fs::create_directories(dir);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    const auto t0 = Clock::now();
    std::thread sender([&] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            for (const Qv_Archive_App::Block& b : record.blocks)
                if (!write_all(s, b.data))
                    break;
        if (s >= 0)
            ::close(s);
    });
    const int in = ::accept(listener, nullptr, nullptr);
    const int out = ::open((dir / "000000000000").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = in >= 0 && out >= 0 && folder >= 0;
    std::vector<char> buffer(128 * 1024);
    while (ok) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = write_all(out, buffer.data(), size_t(got));
    }
    const double written = seconds_since(t0);
    ok = ok && ::fdatasync(out) == 0 && ::fsync(folder) == 0;
    const double seconds = seconds_since(t0);
    *flush = seconds - written;
    sender.join();
    for (int fd : {in, out, folder, listener})
        if (fd >= 0)
            ::close(fd);
    return ok ? seconds : -1;
}

// One large record downloaded by Sorvald against the raw copy of the same
// bytes, in turn (raw first), QVA_ROAD_ROUNDS times after one raw copy
// that is not counted; the ratio of a round is the raw copy's time over
// Sorvald's (1: copy speed).
void BM_LargeRecord(benchmark::State& state)
{
    static bool runtime = (LibCGlobalInit(), true);
    (void)runtime;
    const size_t megabytes = size_t(std::max(1L, env_number("QVA_ROAD_LARGE_MB", 300)));
    const int rounds = int(std::max(1L, env_number("QVA_ROAD_ROUNDS", 2)));
    Run_Folder run;
    if (run.dir.empty()) {
        state.SkipWithError("cannot make the run's folder");
        return;
    }
    std::vector<Qv_Archive_App::Record> records{Qv_Archive_App::make_record(1, megabytes * 1000 * 1000)};
    const VIZ_String description = ViviZuruvodSelfTestIm::Description(1300000000);
    records[0].description.assign(description.c_str(), description.length());
    const double mb = double(megabytes);
    // A first raw copy takes twice as long as the next ones (the page cache
    // grows to hold the file): one made before the rounds, not counted,
    // keeps the first round from flattering Sorvald.
    double warm_flush = 0;
    if (raw_copy(run.dir / "raw-warm", road_loopback(80), records[0], &warm_flush) <= 0) {
        state.SkipWithError("the raw copy failed");
        return;
    }
    remove_folder(run.dir / "raw-warm");

    for (auto _ : state) {
        double total = 0;
        for (int round = 1; round <= rounds; ++round) {
            const std::string tag = std::to_string(round);
            const fs::path dir = run.dir / ("large-" + tag);
            const uint32_t qv_address = road_loopback(60 + round);
            if (!prepare_archiver(dir, qv_address, road_loopback(160 + round))) {
                state.SkipWithError("cannot prepare Sorvald's folder");
                return;
            }
            const double raw_cpu0 = own_cpu_seconds();
            double raw_flush = 0;
            const double raw =
                raw_copy(run.dir / ("raw-" + tag), road_loopback(80 + round), records[0], &raw_flush);
            const double raw_cpu = own_cpu_seconds() - raw_cpu0;
            remove_folder(run.dir / ("raw-" + tag));
            if (raw <= 0) {
                state.SkipWithError("the raw copy failed");
                return;
            }
            const double peer_cpu0 = own_cpu_seconds();
            const Road_Result road =
                run_road(dir, qv_address, sorvald_rig::address_text(road_loopback(160 + round)), records, false);
            const double peer_cpu = own_cpu_seconds() - peer_cpu0;
            if (!road.error.empty()) {
                std::fprintf(stderr, "large record, round %d: %s\n", round, road.error.c_str());
                run.keep = road.ended_early;
                state.SkipWithError(road.error.c_str());
                return;
            }
            total += road.t_confirmed;
            state.counters["ratio_" + tag] = raw / road.t_confirmed;
            std::fprintf(stderr,
                         "\nlarge record, round %d of %d: %zu MB; disk %s; load average %.1f at the start, %.1f at "
                         "the end\n"
                         "  raw copy %.2f s (%.0f MB/s); Sorvald, first login to confirmation %.2f s (%.0f MB/s); "
                         "ratio %.2f\n"
                         "  the raw copy's flushes %.2f s\n"
                         "  CPU: raw copy, both ends %.2f s; simulated QV system (this process) %.2f s\n"
                         "  Sorvald CPU %.2f s; by thread (s):\n",
                         round, rounds, megabytes, disk_of(dir).c_str(), road.load_before, road.load_after, raw,
                         mb / raw, road.t_confirmed, mb / road.t_confirmed, raw / road.t_confirmed, raw_flush, raw_cpu, peer_cpu,
                         road.total_cpu);
            print_threads(road.by_thread, 1.0);
            remove_folder(dir);
        }
        state.SetIterationTime(total / rounds);
    }
}
BENCHMARK(BM_LargeRecord)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
