// Download throughput of the query server: a large mu-law WAV record sent
// as 16-bit PCM and a large PDF sent as stored, each requested by a client
// of our own over loopback TCP and served by the engine's database server on
// a real VURO server (SQLite index, records in an archive folder under
// $TMPDIR or /tmp), beside the raw loopback TCP throughput measured in the
// same run.
//
// Bytes processed are the record's bytes as the client receives them (the
// PCM for the WAV). The "wire" counter is what crossed the socket: every
// data byte travels as a 4-byte XDR word. "server_cpu_ms_per_MB" is the
// processor time of the query server's workers (reading, converting,
// encoding and sending) per MB the client received. Right after its
// downloads the run copies the same number of bytes as one download over a
// plain loopback TCP connection (kCopyRuns times): "loopback_ms" is that
// copy's mean wall time and "times_loopback" how many times longer one
// download took (the ratio of the two in one run, which holds on a loaded
// machine better than each).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "loopback_tcp.h"
#include "db_server_bench_rig.h"
#include "engine/database/database_manager.h"
#include "vuro/ipc/ipc_da_dbclient.h"

namespace {

constexpr size_t kRecordBytes = 16 << 20;
constexpr uint32_t kWav = 1, kPdf = 2;

constexpr int kCopyRuns = 3;

uint32_t loopback(int n) { return (127u << 24) | (82u << 8) | uint32_t(n); }

// What the client's callback port received for the download in progress.
struct Received {
    std::mutex lock;
    std::condition_variable done;
    uint64_t bytes = 0;
    bool ended = false;
    int status = 0;
};
Received received;

// The client's side of the callback: counts the downloaded bytes until the
// closing message.
class Bench_Client final : public DbBenchClient {
public:
    void DownloadProcess(IPC_DA_DBClient::TDownloadProcess* argument) override
    {
        std::lock_guard<std::mutex> g(received.lock);
        received.bytes += argument->data.count;
        if (argument->record == 0xFFFFFFFFu) {
            received.ended = true;
            received.status = argument->error.code;
            received.done.notify_all();
        }
    }
};

VURO_Interface* make_client(VURO_Server_Connection*) noexcept { return new (std::nothrow) Bench_Client; }

// A mu-law WAV with the archiver's 18-byte fmt chunk, and a PDF.
void WriteRecords(const std::string& folder)
{
    std::mt19937 rng(28);
    std::string data(kRecordBytes, '\0');
    for (char& c : data)
        c = char(rng());
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += char(v >> (8 * i));
        return s;
    };
    std::ofstream(folder + "/big.wav", std::ios::binary)
        << "RIFF" << le(uint32_t(4 + 26 + 8 + data.size()), 4) << "WAVEfmt " << le(18, 4) << le(7, 2) << le(1, 2)
        << le(8000, 4) << le(8000, 4) << le(1, 2) << le(8, 2) << le(0, 2) << "data" << le(uint32_t(data.size()), 4)
        << data;
    std::ofstream(folder + "/big.pdf", std::ios::binary) << "%PDF-1.4\n"
                                                         << data;
}

// The engine side (index, records, database server) and one proven client.
struct Setup : DbServerBenchRig {
    Setup() : DbServerBenchRig("qva_dl_bench")
    {
        if (!failure.empty())
            return;
        // Records lie in their day folder: the server serves only those.
        const std::string day = root + "/archive/callrec/2026/12/15";
        std::filesystem::create_directories(day);
        WriteRecords(day);
        DbRows rows;
        const std::string insert = "insert into media (MEDIA_ID, MEDIA_TYPE, FILENAME) values (1, 'callrec', '" +
            day + "/big.wav'), (2, 'callrec', '" + day + "/big.pdf')";
        StartIndex()->ExecuteSql(insert.c_str(), &rows, nullptr);
        static const vuro_module_def* const client_modules[] = {
            &IPC_DA_DBClient::module_definition<&make_client>::def, nullptr};
        Connect(loopback(1), client_modules);
    }
};

void BM_QueryServerDownload(benchmark::State& state)
{
    Setup setup;
    if (!setup.failure.empty()) {
        state.SkipWithError(setup.failure.c_str());
        return;
    }
    uint32_t record = uint32_t(state.range(0));
    uint64_t bytes = 0;
    uint32_t id = 0;
    const double cpu_before = PoolCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(received.lock);
            received.bytes = 0;
            received.ended = false;
        }
        IPC_DA_DBServer::TDownload request{++id, {1, &record}};
        setup.stub->Download(&request);
        std::unique_lock<std::mutex> g(received.lock);
        if (!received.done.wait_for(g, std::chrono::seconds(120), [] { return received.ended; }) ||
            received.status != 0) {
            state.SkipWithError("the download did not end well");
            break;
        }
        bytes += received.bytes;
    }
    const double cpu = PoolCpuSeconds() - cpu_before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bytes && state.iterations() > 0) {
        double copy = 0;
        for (int i = 0; i < kCopyRuns; ++i) {
            const double s = LoopbackCopySeconds(loopback(3), size_t(bytes / state.iterations()));
            if (s < 0) {
                state.SkipWithError("the loopback copy failed");
                return;
            }
            copy += s / kCopyRuns;
        }
        state.counters["loopback_ms"] = copy * 1000;
        state.counters["times_loopback"] = seconds / double(state.iterations()) / copy;
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["server_cpu_ms_per_MB"] = bytes ? cpu * 1000 / (double(bytes) / 1e6) : 0;
    state.counters["wire_MB/s"] =
        benchmark::Counter(double(bytes) * 4 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueryServerDownload)
    ->ArgName("record")
    ->Arg(kWav)
    ->Arg(kPdf)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

void BM_LoopbackTcp(benchmark::State& state) { RunLoopbackTcp(state, loopback(2)); }
BENCHMARK(BM_LoopbackTcp)->Arg(1 << 20)->Iterations(2000)->UseRealTime();

} // namespace
