// Search through the query server end to end: 10,000 text records of about
// 1.5 KB in the storage tree (100 of them hold the word), indexed in SQLite,
// searched by a client of our own over loopback TCP (time to the final
// SearchProcess), beside `grep -F -l -r` over the same files in the same
// run; and the same search while another thread indexes records through
// DataBaseManager::AddFile without pause (on the disk of $TMPDIR or /tmp).
//
// The search's own run times grep over its very tree right after its
// searches, grep alone with its output discarded: "grep_ms" is grep's mean
// wall time of kGrepRuns, "grep_cpu_ms" its processor time, and
// "times_grep" how many times faster than it the search was (the ratio of
// the two in one run, which holds on a loaded machine better than each).
// "server_cpu_ms" is the query server's processor time per search: its
// worker's and that of the threads the search reads on.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "child_cpu_time.h"
#include "db_server_bench_rig.h"
#include "engine/database/database_manager.h"
#include "vuro/ipc/ipc_da_dbclient.h"

namespace {

constexpr int kRecords = 10000;
constexpr int kWithWord = 100;
constexpr char kWord[] = "needle01";
constexpr int kGrepRuns = 5;

uint32_t loopback(int n) { return (127u << 24) | (83u << 8) | uint32_t(n); }

// What the callback port received for the search in progress.
struct Received {
    std::mutex lock;
    std::condition_variable done;
    uint32_t found = 0;
    bool ended = false;
    int status = 0;
};
Received received;

class Bench_Client final : public DbBenchClient {
public:
    void SearchProcess(IPC_DA_DBClient::TSearchProcess* argument) override
    {
        std::lock_guard<std::mutex> g(received.lock);
        received.found += argument->found.count;
        if (argument->position == uint32_t(kRecords) || argument->error.code != 0) {
            received.ended = true;
            received.status = argument->error.code;
            received.done.notify_all();
        }
    }
};

VURO_Interface* make_client(VURO_Server_Connection*) noexcept { return new (std::nothrow) Bench_Client; }

std::string RecordName(int i)
{
    char name[64];
    std::snprintf(name, sizeof name, "%012d.txt", i);
    return name;
}

// The records: words of a telephone system's messages, the searched word in
// every hundredth.
void WriteTree(const std::string& day)
{
    std::filesystem::create_directories(day);
    std::mt19937 rng(48);
    static const char* const kWords[] = {"call", "message", "extension", "voice", "queue", "agent",
                                         "transfer", "hello", "archive", "record", "group", "line"};
    for (int i = 1; i <= kRecords; ++i) {
        std::string text;
        while (text.size() < 1500) {
            text += kWords[rng() % 12];
            text += rng() % 9 ? ' ' : '\n';
        }
        if (i % (kRecords / kWithWord) == 0)
            text.replace(rng() % 1400, sizeof kWord - 1, kWord);
        std::ofstream(day + RecordName(i), std::ios::binary) << text;
    }
}

// The engine side (index, records, database server) and one proven client.
struct Setup : DbServerBenchRig {
    std::string day;
    std::vector<uint32_t> ids;

    Setup() : DbServerBenchRig("qva_search_bench")
    {
        if (!failure.empty())
            return;
        day = root + "/archive/qv1/im/2026/12/15/";
        WriteTree(day);
        for (int i = 1; i <= kRecords; ++i)
            ids.push_back(uint32_t(i));
        DbRows rows;
        const std::string insert = "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
            std::to_string(kRecords) + ") insert into media (MEDIA_ID, MEDIA_TYPE, FILENAME) select i, 'im', '" + day +
            "' || printf('%012d.txt', i) from n";
        StartIndex()->ExecuteSql(insert.c_str(), &rows, nullptr);
        static const vuro_module_def* const client_modules[] = {
            &IPC_DA_DBClient::module_definition<&make_client>::def, nullptr};
        Connect(loopback(1), client_modules);
    }

    // One search of every record for the word; false when it failed.
    bool Search(uint32_t id, uint32_t* found)
    {
        {
            std::lock_guard<std::mutex> g(received.lock);
            received.found = 0;
            received.ended = false;
        }
        IPC_DA_DBServer::TSearchString word{const_cast<char*>(kWord)};
        IPC_DA_DBServer::TSearchText request{
            id, {uint32_t(ids.size()), ids.data()}, {IPC_DA_DBServer::smAllOf, {1, &word}}};
        stub->SearchText(&request);
        std::unique_lock<std::mutex> g(received.lock);
        if (!received.done.wait_for(g, std::chrono::seconds(300), [] { return received.ended; }))
            return false;
        *found = received.found;
        return received.status == 0;
    }
};

void RunSearch(benchmark::State& state, bool indexing)
{
    Setup setup;
    if (!setup.failure.empty()) {
        state.SkipWithError(setup.failure.c_str());
        return;
    }
    std::unique_ptr<DbBenchIndexer> indexer;
    if (indexing)
        indexer = std::make_unique<DbBenchIndexer>(setup.root);
    uint32_t id = 0, found = 0;
    using Clock = std::chrono::steady_clock;
    const double cpu_before = ServerCpuSeconds();
    const auto start = Clock::now();
    const uint64_t added_before = indexer ? indexer->added.load() : 0;
    for (auto _ : state) {
        if (!setup.Search(++id, &found)) {
            state.SkipWithError("the search did not end well");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (state.iterations() > 0)
        state.counters["server_cpu_ms"] = (ServerCpuSeconds() - cpu_before) * 1000 / double(state.iterations());
    if (indexer) {
        state.counters["indexed_records/s"] = double(indexer->added.load() - added_before) / seconds;
        indexer.reset();
    } else if (state.iterations() > 0) {
        // grep's own walk of the same folder, one process per run (its
        // output discarded), then once more to count what it found.
        const std::vector<std::string> grep{"grep", "-F", "-l", "-r", "-e", kWord, setup.root + "/archive"};
        double grep_cpu = 0;
        const auto grep_start = Clock::now();
        for (int i = 0; i < kGrepRuns; ++i) {
            const double cpu = ChildCpuSeconds(grep);
            if (cpu < 0) {
                state.SkipWithError("grep did not run");
                return;
            }
            grep_cpu += cpu;
        }
        const double grep_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - grep_start).count() / kGrepRuns;
        const std::string count = "grep -F -l -r -e " + std::string(kWord) + " " + setup.root + "/archive | wc -l > " +
            setup.root + "/found";
        int grep_found = 0;
        if (std::system(count.c_str()) == 0)
            std::ifstream(setup.root + "/found") >> grep_found;
        state.counters["grep_ms"] = grep_ms;
        state.counters["grep_cpu_ms"] = grep_cpu * 1000 / kGrepRuns;
        state.counters["grep_found"] = grep_found;
        state.counters["times_grep"] = grep_ms / (seconds * 1000 / double(state.iterations()));
    }
    state.counters["found"] = found;
    state.counters["records/s"] =
        benchmark::Counter(double(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

void BM_QueryServerSearch(benchmark::State& state) { RunSearch(state, false); }
BENCHMARK(BM_QueryServerSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_QueryServerSearchWhileIndexing(benchmark::State& state) { RunSearch(state, true); }
BENCHMARK(BM_QueryServerSearchWhileIndexing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same files in a tree of their own: grep's own walk of the folder,
// one process per run with its output discarded, then once more to count
// what it found.
void BM_GrepFlr(benchmark::State& state)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qva_grep_bench_XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // The same tree as the server searches.
    WriteTree(pattern + "/archive/qv1/im/2026/12/15/");
    const std::vector<std::string> grep{"grep", "-F", "-l", "-r", "-e", kWord, pattern + "/archive"};
    for (auto _ : state) {
        if (ChildCpuSeconds(grep) < 0) {
            state.SkipWithError("grep did not run");
            break;
        }
    }
    const std::string count = "grep -F -l -r -e " + std::string(kWord) + " " + pattern + "/archive | wc -l > " +
        pattern + "/found";
    int found = 0;
    if (std::system(count.c_str()) == 0)
        std::ifstream(pattern + "/found") >> found;
    state.counters["found"] = found;
    state.counters["records/s"] =
        benchmark::Counter(double(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
}
BENCHMARK(BM_GrepFlr)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

} // namespace
