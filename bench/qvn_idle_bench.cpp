// What an idle QVN tunnel costs: two nodes on loopback with one established
// tunnel between them and no traffic but their heartbeats. Each iteration
// sleeps one second and reports the processor time both nodes used in it
// (ms of CPU per second of wall time; 10 is one percent of a core) and the
// passes of their loops, beside the same second with no node at all (the
// process's own floor, the benchmark's timer included).

#include <time.h>

#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "qvnet/qvn_srv.h"
#include "viz/lib_c_global.h"

namespace {

double ProcessCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Sleeps one second per iteration; reports CPU ms and loop passes per second.
template <class Passes>
void IdleSeconds(benchmark::State& state, Passes&& passes)
{
    const uint64_t passes0 = passes();
    const double cpu0 = ProcessCpuMs();
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["cpu_ms_per_s"] = (ProcessCpuMs() - cpu0) / seconds;
    state.counters["passes_per_s"] = double(passes() - passes0) / seconds;
}

void BM_QvnTunnel_Idle(benchmark::State& state)
{
    LibCGlobalInit();
    qvn_global_init();
    {
        QVN_Srv* server = new QVN_Srv(VIZ_String("qv:999"), 100, nullptr, nullptr, 60000);
        server->new_QVN_tunnel_acceptor_safe(7505, 10, 0x7F005403);
        QVN_Srv* client = new QVN_Srv(VIZ_String("archiver"), 100, nullptr, nullptr, 60000);
        t_ip_endpoint ep(t_ip_address::v4(0x7F005403), 7505);
        const int tunnel = client->new_QVN_tunnel_safe(VIZ_String("qv:999"), ep, 10000, nullptr);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server->counters()->tunnels.load() != 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (tunnel < 0 || server->counters()->tunnels.load() != 1) {
            state.SkipWithError("no tunnel");
            for (auto _ : state) {
            }
        } else {
            IdleSeconds(state, [&] { return client->passes() + server->passes(); });
        }
        delete client;
        delete server;
    }
    qvn_global_cleanup();
    LibCGlobalDone();
}

void BM_NoNode_Idle(benchmark::State& state)
{
    IdleSeconds(state, [] { return uint64_t(0); });
}

} // namespace

BENCHMARK(BM_QvnTunnel_Idle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_NoNode_Idle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
