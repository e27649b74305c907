// Status reads through the service's VURO server on loopback: calls per
// second and p50/p99 latency of Control.get("status", "service") with 1, 8
// and 64 connections, each driven by its own client thread for a fixed time;
// and how soon a fresh client is served once a flood of 120 idle clients
// (beyond the connection cap) has ended.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/service_context.h"
#include "viz/lib_c_global.h"
#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"
#include "vuro/ipc/ipc_da_status.h"
#include "vuro/vuro_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kAddress = (127u << 24) | (0u << 16) | (9u << 8) | 40u; // 127.0.9.40

// Adapts a TCP_Socket to the interface that the client connection takes, and owns it through s_.
// Its users keep the adapter on the stack and the socket goes with it, so release() has nothing to
// free.
class Bench_Socket final : public VURO_TCP_Socket {
public:
    explicit Bench_Socket(TCP_Socket* s) : s_(s) {}
    void release() override {}
    int read(void* b, int n) override { return int(s_->recv(b, size_t(n), 10000)); }
    void read_exact(void* b, int n) override { s_->recv_exact(b, size_t(n), 10000); }
    void write(const void* b, int n) override { s_->send(b, size_t(n), 10000); }

private:
    std::unique_ptr<TCP_Socket> s_;
};

struct Server {
    Server()
    {
        LibCGlobalInit();
        ServiceContext* ctx = ServiceContext::instance();
        // The status is stored and the address set before the server is created, so both are in
        // place for the first client. The port is read back only afterwards.
        ctx->DoSetValue("status", "service", "Data Archive Status: Ready");
        ctx->SetServerAddress(t_ip_address::v4(kAddress));
        ctx->CreateServer(0);
        port = ctx->GetServerPort();
        // The Server object is never deleted, so the shutdown hangs on process exit instead of a
        // destructor. The lambda captures nothing, as atexit takes a plain function pointer.
        std::atexit([] {
            ServiceContext::instance()->DestroyServer();
            LibCGlobalDone();
        });
    }
    uint16_t port;
};

Server& server()
{
    // Made on the first call and shared by both benchmarks, so the server starts once per process.
    static Server* s = new Server();
    return *s;
}

void BM_StatusRead(benchmark::State& state)
{
    const int connections = int(state.range(0));
    const uint16_t port = server().port;
    std::vector<double> all;
    std::mutex all_lock;
    uint64_t calls = 0;
    double seconds = 0;
    for (auto _ : state) {
        // Holds the threads that have connected until the clock below starts. One still connecting
        // at that moment begins its own 1.5 s later, and the joined time covers it.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        const auto duration = std::chrono::milliseconds(1500);
        for (int c = 0; c < connections; ++c) {
            threads.emplace_back([&] {
                auto* s = new TCP_Socket();
                s->open(kAddress, port, 5000);
                Bench_Socket sock(s);
                // Declared after sock, and so destroyed before the socket it points to.
                VURO_TCP_Client_Connection conn(&sock);
                IPC_DA_Status::Control_client_stub control(&conn);
                std::vector<double> mine;
                // Keeps the vector from reallocating between calls for the first 100000 samples.
                mine.reserve(100000);
                while (!go.load())
                    std::this_thread::yield();
                const auto end = Clock::now() + duration;
                IPC_DA_Status::t_get_req req{const_cast<char*>("status"), const_cast<char*>("service")};
                while (Clock::now() < end) {
                    IPC_DA_Status::t_get_res res;
                    vuro_clear(&res);
                    // Clearing the result before and freeing it after stay outside the latency
                    // sample, but both count towards calls per second.
                    const auto t0 = Clock::now();
                    control.get(&res, &req);
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                    IPC_DA_Status::t_get_res_Free(&res);
                }
                // Each thread merges once, after its last call, so waiting for this lock never
                // enters a sample.
                std::lock_guard<std::mutex> g(all_lock);
                all.insert(all.end(), mine.begin(), mine.end());
            });
        }
        const auto t0 = Clock::now();
        go = true;
        for (auto& t : threads)
            t.join();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    calls = all.size();
    // The percentiles below are picked by index and need ascending order: with 1000 samples, p50
    // is all[500] and p99 is all[990].
    std::sort(all.begin(), all.end());
    state.counters["calls_per_s"] = double(calls) / seconds;
    state.counters["p50_us"] = all.empty() ? 0 : all[all.size() / 2];
    state.counters["p99_us"] = all.empty() ? 0 : all[all.size() * 99 / 100];
}

// One status read on a connection of its own; false when the server closed
// or refused it.
bool ReadStatusOnce(uint16_t port)
{
    try {
        auto* s = new TCP_Socket();
        // Takes ownership before open, so the socket is freed when open throws.
        Bench_Socket sock(s);
        s->open(kAddress, port, 5000);
        VURO_TCP_Client_Connection conn(&sock);
        IPC_DA_Status::Control_client_stub control(&conn);
        IPC_DA_Status::t_get_req req{const_cast<char*>("status"), const_cast<char*>("service")};
        IPC_DA_Status::t_get_res res;
        vuro_clear(&res);
        control.get(&res, &req);
        IPC_DA_Status::t_get_res_Free(&res);
        return true;
    } catch (const VIZ_Exception&) {
        return false;
    }
}

// The time from the end of the flood (its clients closed) to the first
// status read that is answered; manual time, one flood per iteration.
void BM_StatusAfterIdleFlood(benchmark::State& state)
{
    const uint16_t port = server().port;
    for (auto _ : state) {
        std::vector<std::unique_ptr<TCP_Socket>> flood;
        for (int i = 0; i < 120; ++i) {
            flood.push_back(std::make_unique<TCP_Socket>());
            // A refused connection must not end the flood; the remaining clients are still tried.
            try {
                flood.back()->open(kAddress, port, 5000);
            } catch (const VIZ_Exception&) {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Closes the whole flood before the clock starts, so the closing itself is not measured.
        flood.clear();
        const auto t0 = Clock::now();
        // The read comes first in the condition, so at least one is tried. The 60 s limit is
        // checked only after a failed read, and giving up still reports the time waited.
        while (!ReadStatusOnce(port) && Clock::now() - t0 < std::chrono::seconds(60)) {
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}

BENCHMARK(BM_StatusRead)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
// Manual time reports only what SetIterationTime was given, leaving out the flood and the 200 ms
// pause.
BENCHMARK(BM_StatusAfterIdleFlood)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
