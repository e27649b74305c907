// Download throughput of the query server: a large mu-law WAV record sent
// as 16-bit PCM and a large PDF sent as stored, each requested by a client
// of our own over loopback TCP and served by the engine's database server on
// a real VURO server (SQLite index, records in an archive folder under
// $TMPDIR or /tmp), beside the raw loopback TCP throughput measured in the
// same run.
//
// Bytes processed are the record's bytes as the client receives them (the
// PCM for the WAV). The "wire" counter is what crossed the socket: every
// data byte travels as a 4-byte XDR word.
#include <openssl/sha.h>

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

#include "engine/database/database_manager.h"
#include "engine/database/db_client_connection.h"
#include "engine/database/db_server_impl.h"
#include "loopback_tcp.h"
#include "service/vuro_tcp_server.h"
#include "viz/lib_c_global.h"
#include "viz/viz_event.h"
#include "viz/viz_tcp_socket.h"
#include "vuro/ipc/ipc_da_dbclient.h"
#include "vuro/ipc/ipc_da_dbserver.h"
#include "vuro/vuro_client.h"

namespace {

constexpr size_t kRecordBytes = 16 << 20;
constexpr char kPassword[] = "bench";
constexpr uint32_t kWav = 1, kPdf = 2;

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

// The client's side of the callback: proves the password and counts the
// downloaded bytes until the closing message.
class Bench_Client final : public IPC_DA_DBClient::DBClient {
public:
    void release() override { delete this; }
    void Verify(IPC_DA_DBClient::TVerifyRsp* result, IPC_DA_DBClient::TVerifyReq* argument) override
    {
        const std::string text = std::string(kPassword) + (argument->token ? argument->token : "");
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        for (int i = 0; i < SHA_DIGEST_LENGTH; ++i)
            std::snprintf(result->digest + 2 * i, 3, "%02x", digest[i]);
    }
    void SelectResult(IPC_DA_DBClient::TSelectResult*) override {}
    void DeleteComplete(IPC_DA_DBClient::TDeleteComplete*) override {}
    void SearchProcess(IPC_DA_DBClient::TSearchProcess*) override {}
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
struct Setup {
    std::string root;
    std::unique_ptr<VURO_TCP_Server> server, callback;
    VIZ_Event cancel{true};
    std::unique_ptr<TCP_Socket> socket;
    std::unique_ptr<DefeasibleXRPCTCPSocketAdapter> adapter;
    std::unique_ptr<VURO_TCP_Client_Connection> connection;
    std::unique_ptr<IPC_DA_DBServer::DBServer_client_stub> stub;
    std::string failure;

    Setup()
    {
        LibCGlobalInit();
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qva_dl_bench_XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            failure = "no temporary folder";
            return;
        }
        root = pattern;
        std::filesystem::create_directories(root + "/archive");
        WriteRecords(root + "/archive");
        ViviZuruvodSettings s;
        s.db_interface = "sqlite";
        s.db_root = root + "/";
        s.db_path = "";
        s.storage_root = root + "/archive/";
        s.storage_path = "";
        s.service_password = kPassword;
        DataBaseManager* m = DataBaseManager::instance();
        m->Init(s);
        DbRows rows;
        const std::string insert = "insert into media (MEDIA_ID, MEDIA_TYPE, FILENAME) values (1, 'callrec', '" +
            root + "/archive/big.wav'), (2, 'callrec', '" + root + "/archive/big.pdf')";
        m->ExecuteSql(insert.c_str(), &rows, nullptr);

        const t_ip_address ip = t_ip_address::v4(loopback(1));
        static const vuro_module_def* const server_modules[] = {DBServer_impl::Module(), nullptr};
        static const vuro_module_def* const client_modules[] = {
            &IPC_DA_DBClient::module_definition<&make_client>::def, nullptr};
        server = std::make_unique<VURO_TCP_Server>(0, server_modules, &ip);
        callback = std::make_unique<VURO_TCP_Server>(0, client_modules, &ip);
        // The server calls back the address this connection comes from.
        socket = std::make_unique<TCP_Socket>(0, &ip);
        socket->open(t_ip_endpoint(ip, server->port()), 10000, &cancel);
        adapter = std::make_unique<DefeasibleXRPCTCPSocketAdapter>(socket.get(), &cancel, 30000);
        connection = std::make_unique<VURO_TCP_Client_Connection>(adapter.get());
        stub = std::make_unique<IPC_DA_DBServer::DBServer_client_stub>(connection.get());
        IPC_DA_DBServer::TInitialize init{loopback(1), callback->port()};
        IPC_DA_DBServer::TInitializeResult result{};
        stub->Initialize(&result, &init);
        if (!result.passwordValid)
            failure = std::string("not proven: ") + (result.error ? result.error : "");
        vuro_free(result.error);
    }
    ~Setup()
    {
        stub.reset();
        connection.reset();
        adapter.reset();
        socket.reset();
        server.reset();
        callback.reset();
        DataBaseManager::instance()->Stop();
        LibCGlobalDone();
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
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
    state.SetBytesProcessed(int64_t(bytes));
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
