// The index rebuild as the engine runs it: the encoding thread's scan over
// a storage tree of instant messages (QVA_REBUILD_BENCH_RECORDS, default
// 100000, in dated folders of 1000), the four decode workers parsing each
// description and inserting its rows through the database manager into a
// SQLite index, until the decode queue is idle. Beside it, in the same run
// and on the same disk (QVA_REBUILD_BENCH_DIR, default
// /tmp): find(1) listing the tree, and the sqlite3 command inserting
// the same rows with one transaction per record. Each figure is records per
// second; the rebuild also once more as a resumed rebuild (every record
// already has its row, so each is only looked up).
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/database/database_manager.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/decoding/decode_queue.h"
#include "engine/decoding/record_post_processing.h"
#include "viz/lib_c_global.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPerFolder = 1000;

int Records()
{
    const char* n = std::getenv("QVA_REBUILD_BENCH_RECORDS");
    return n && *n ? std::atoi(n) : 100000;
}

std::string Top()
{
    const char* dir = std::getenv("QVA_REBUILD_BENCH_DIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/qva_rebuild_bench_" + std::to_string(getpid());
}

std::string FileName(const std::string& top, int i)
{
    char name[160];
    std::snprintf(name, sizeof name, "%s/st/im/2015/%02d/%02d/%012d", top.c_str(), 1 + (i / kPerFolder) / 28,
                  1 + (i / kPerFolder) % 28, i % kPerFolder);
    return name;
}

// The tree, made once for the run.
const std::string& Tree()
{
    static const std::string top = [] {
        static bool runtime = (LibCGlobalInit(), true);
        (void)runtime;
        const std::string t = Top();
        fs::remove_all(t);
        const int records = Records();
        for (int i = 0; i < records; ++i) {
            const std::string name = FileName(t, i);
            if (i % kPerFolder == 0)
                fs::create_directories(fs::path(name).parent_path());
            std::ofstream(name + ".txt") << "message " << i << "\n";
            std::ofstream(name + ".descr")
                << "<?xml version=\"1.0\"?>\n<description version=\"1.0\"><data type=\"im\"><timestamp "
                   "year=\"2015\" month=\""
                << 1 + (i / kPerFolder) / 28 << "\" day=\"" << 1 + (i / kPerFolder) % 28
                << "\" hour=\"7\" min=\"8\" sec=\"9\"/><from><user boxId=\"12\" dbId=\"34\" name=\"Anna\"/></from>"
                   "<to><external address=\"+49 30 123\"/></to></data></description>\n";
        }
        fs::create_directories(t + "/db");
        return t;
    }();
    return top;
}

ViviZuruvodSettings Settings(const std::string& top)
{
    ViviZuruvodSettings s;
    s.db_interface = "sqlite";
    s.db_root = top + "/";
    s.db_path = "db/";
    s.storage_root = top;
    s.storage_path = "/st/";
    ViviZuruvodParams entry;
    entry.storage_root = top;
    entry.storage_path = "/st/";
    s.GetArchives().push_back(entry);
    return s;
}

// One rebuild through the engine's pieces; resumed: over the index the
// previous one left, its marker set again.
void BM_Rebuild(benchmark::State& state)
{
    const std::string& top = Tree();
    const bool resumed = state.range(0) == 1;
    ViviZuruvodSettings settings = Settings(top);
    for (auto _ : state) {
        if (!resumed)
            fs::remove(top + "/db/archive.db");
        DataBaseManager* m = DataBaseManager::instance();
        m->Init(settings);
        if (resumed) {
            DbRows none;
            m->ExecuteSql("insert into rebuild(flag) values(1)", &none, nullptr);
        }
        DecodeQueue queue(RecordPostProcessingJob());
        EncodingThreadOptions options;
        options.push = [&queue](DecodeTask* task) { return queue.Push(task); };
        options.wait_idle = [&queue](const std::function<bool()>& stop) { return queue.WaitIdle(stop); };
        options.settings_file = top + "/config.bini";
        const auto start = Clock::now();
        {
            DataEncodingThread thread(&settings, DataBaseManagerIndex(), options);
            thread.Scan();
            thread.FinishRebuild();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        queue.Stop();
        DbRows rows;
        m->ExecuteSql("select count(*) from media", &rows, nullptr);
        if (rows.empty() || std::atoi(rows[0][0].c_str()) != Records())
            state.SkipWithError("the index does not hold one row per record");
    }
    state.counters["records_per_s"] = benchmark::Counter(double(Records()) * state.iterations(),
                                                         benchmark::Counter::kIsRate);
    state.SetLabel(resumed ? "resumed" : "full");
}
BENCHMARK(BM_Rebuild)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int Shell(const std::string& command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void BM_Find(benchmark::State& state)
{
    const std::string& top = Tree();
    for (auto _ : state) {
        const auto start = Clock::now();
        if (Shell("find '" + top + "/st' -type f > /dev/null") != 0)
            state.SkipWithError("find failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["records_per_s"] = benchmark::Counter(double(Records()) * state.iterations(),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Find)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The rows a rebuild writes for these records (a media row, a user and two
// participants each), by the sqlite3 command with one transaction per record
// into the schema the engine made.
void BM_Sqlite3Command(benchmark::State& state)
{
    const std::string& top = Tree();
    const std::string db = top + "/cli.db";
    const std::string script = top + "/rows.sql";
    {
        std::ofstream sql(script);
        sql << "pragma journal_mode=WAL;\npragma synchronous=FULL;\n";
        sql << "insert into users (DISPLAY_NAME, UNIQUE_ID) values('Anna', 51539607586);\n";
        for (int i = 0; i < Records(); ++i)
            sql << "begin;\ninsert into media (MEDIA_TYPE, CALL_ID, TIMESTAMP, FILENAME, QV_ID) VALUES('im', '', "
                   "1273129689, '"
                << FileName(top, i) << ".txt', 'st');\n"
                << "insert into participants (MEDIA_ID, USER_ID, ROLE) values(last_insert_rowid(), 1, 1);\n"
                << "insert into participants (MEDIA_ID, EXTERNAL_ADDRESS, ROLE) values((select max(MEDIA_ID) from "
                   "media), '+49 30 123', 0);\ncommit;\n";
    }
    for (auto _ : state) {
        fs::remove(db);
        fs::remove(db + "-wal");
        if (Shell("sqlite3 '" + top + "/db/archive.db' '.schema --nosys' | sqlite3 '" + db + "'") != 0) {
            state.SkipWithError("the sqlite3 command failed");
            break;
        }
        const auto start = Clock::now();
        if (Shell("sqlite3 '" + db + "' < '" + script + "' > /dev/null") != 0)
            state.SkipWithError("the sqlite3 command failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["records_per_s"] = benchmark::Counter(double(Records()) * state.iterations(),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sqlite3Command)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DataBaseManager::instance()->Stop();
    fs::remove_all(Tree());
    return 0;
}
