// Records per second that the archiving client downloads from the simulated
// QV system over loopback, for 1 KB and 1 MB records, with the storage
// flushes on (the engine's way) and off, beside the raw loopback TCP
// throughput measured in the same run.
//
// The archive root is a temporary folder under $TMPDIR (or /tmp); the file
// system it lies on decides the cost of the flushes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/storage/storage_env.h"
#include "loopback_tcp.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "peers/qv_system/qv_archive_app.h"
#include "peers/qv_system/qv_system.h"
#include "viz/lib_c_global.h"

namespace {

uint32_t loopback(int n) { return (127u << 24) | (81u << 8) | uint32_t(n); }

// The storage calls with the flushes of record data, small files and
// folders left out, so that their cost shows.
class WithoutFlushes : public StorageEnv {
public:
    int FlushData(int) override { return 0; }
    int FlushFile(int) override { return 0; }
};

std::string make_root()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qva_bench_XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern + "/" : std::string();
}

void BM_Download(benchmark::State& state)
{
    static bool runtime = (LibCGlobalInit(), true);
    (void)runtime;
    const size_t size = size_t(state.range(0));
    WithoutFlushes without_flushes;
    if (state.range(1) == 0)
        SetStorageEnv(&without_flushes);
    const int n = 120 + int(state.range(0) > 1024) * 2 + int(state.range(1));
    const std::string root = make_root();
    {
        Qv_System_Sim sim(loopback(n));
        Qv_Archive_App app(sim);
        const size_t records = size_t(state.max_iterations) + 1;
        for (size_t i = 0; i < records; ++i)
            app.add_record(Qv_Archive_App::make_record(i, size));
        sim.start();
        app.serve();
        ViviZuruvodClient client(t_ip_address::v4(loopback(n)), 7, StoragePath(root.c_str(), "", ""));
        client.Connect();
        client.Login("bench");
        for (auto _ : state)
            benchmark::DoNotOptimize(client.DownloadData());
        state.SetItemsProcessed(int64_t(state.iterations()));
        state.SetBytesProcessed(int64_t(state.iterations() * size));
    }
    SetStorageEnv(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_Download)
    ->ArgNames({"bytes", "flush"})
    ->Args({1024, 1})
    ->Args({1024, 0})
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Download)
    ->ArgNames({"bytes", "flush"})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 0})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One 1 MB message per iteration from a sending thread to a reading one over
// a loopback TCP connection: the wire's own ceiling.
void BM_LoopbackTcp(benchmark::State& state) { RunLoopbackTcp(state, loopback(130)); }
BENCHMARK(BM_LoopbackTcp)->Arg(1 << 20)->Iterations(2000)->UseRealTime();

} // namespace
