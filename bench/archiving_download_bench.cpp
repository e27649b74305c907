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

#include "engine/archiving/record_files.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "peers/qv_system/qv_archive_app.h"
#include "peers/qv_system/qv_system.h"
#include "viz/lib_c_global.h"

namespace {

uint32_t loopback(int n) { return (127u << 24) | (81u << 8) | uint32_t(n); }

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
    SetStorageFlushes(state.range(1) != 0);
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
    SetStorageFlushes(true);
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
void BM_LoopbackTcp(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopback(130));
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        state.SkipWithError("loopback listener");
        ::close(listener);
        return;
    }
    int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("loopback connect");
        ::close(listener);
        ::close(sender);
        return;
    }
    int receiver = ::accept(listener, nullptr, nullptr);
    std::vector<char> out(size, 'x');
    const size_t total = size * size_t(state.max_iterations);
    std::thread reader([&] {
        std::vector<char> in(1 << 16);
        size_t got = 0;
        while (got < total) {
            const ssize_t r = ::read(receiver, in.data(), in.size());
            if (r <= 0)
                break;
            got += size_t(r);
        }
    });
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t w = ::write(sender, out.data() + sent, size - sent);
            if (w <= 0)
                break;
            sent += size_t(w);
        }
    }
    reader.join();
    state.SetBytesProcessed(int64_t(state.iterations() * size));
    ::close(sender);
    ::close(receiver);
    ::close(listener);
}
BENCHMARK(BM_LoopbackTcp)->Arg(1 << 20)->Iterations(2000)->UseRealTime();

} // namespace
