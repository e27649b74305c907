// Indexing beside clients' writing statements: a thread indexes records
// through DataBaseManager::AddFile without pause into the SQLite index, alone
// and beside two clients that each send an endless writing statement again
// as soon as the last one ended (DataBaseManager::ExecuteClientSql, the
// query server's SQL job), in the same run. "indexed_records/s" is the
// indexing rate over the run, "statements" how many client statements ended
// meanwhile (the goal: beside the writers, at least half the rate alone).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "db_server_bench_rig.h"
#include "engine/database/database_manager.h"

namespace {

constexpr auto kRun = std::chrono::seconds(6);
constexpr const char* kEndlessWrite = "delete from media where MEDIA_ID = (with recursive n(i) as (select 1 union all "
                                      "select i + 1 from n) select count(*) from n)";

// Two clients sending the endless write back to back until stopped.
struct Writers {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> ended{0};
    std::vector<std::thread> threads;
    Writers()
    {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] {
                while (!stop.load()) {
                    try {
                        DataBaseManager::instance()->ExecuteClientSql(
                            kEndlessWrite, nullptr, [](DbRow&) {}, [this] { return stop.load(); });
                    } catch (...) {
                    }
                    ++ended;
                }
            });
    }
    ~Writers()
    {
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }
};

void RunIndexing(benchmark::State& state, bool writers)
{
    DbServerBenchRig rig("qva_writers_bench");
    if (!rig.failure.empty()) {
        state.SkipWithError(rig.failure.c_str());
        return;
    }
    DataBaseManager* manager = rig.StartIndex();
    manager->SetClientSqlLimitMs(60000);
    double rate = 0;
    uint64_t statements = 0;
    for (auto _ : state) {
        std::unique_ptr<Writers> clients;
        if (writers)
            clients = std::make_unique<Writers>();
        DbBenchIndexer indexer(rig.root);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kRun);
        const uint64_t added = indexer.added.load();
        rate = double(added) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (clients)
            statements = clients->ended.load();
    }
    state.counters["indexed_records/s"] = rate;
    state.counters["statements"] = double(statements);
}

void BM_IndexingAlone(benchmark::State& state) { RunIndexing(state, false); }
BENCHMARK(BM_IndexingAlone)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_IndexingBesideTwoBackToBackWriters(benchmark::State& state) { RunIndexing(state, true); }
BENCHMARK(BM_IndexingBesideTwoBackToBackWriters)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace
