// The query server's benchmark rig: a temporary folder under $TMPDIR or
// /tmp, the engine's SQLite index over its archive/ tree, the database
// server on a real VURO server and one client proven to it over loopback
// TCP. Steps in order: the constructor makes the folder (failure says why
// when it could not), the benchmark writes its records, StartIndex opens the
// index, the benchmark adds its rows, Connect proves the client. The
// destructor stops all and removes the folder. DbBenchClient is the
// client's callback side with the password proof; a benchmark overrides the
// message it counts. PoolCpuSeconds is the processor time the query
// server's workers have used so far; ServerCpuSeconds adds that of the
// threads a job starts and ends (a search's readers). DbBenchIndexer
// indexes records through DataBaseManager::AddFile without pause, on a
// thread of its own, until it goes.
#pragma once

#include <dirent.h>
#include <openssl/sha.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "engine/database/database_manager.h"
#include "engine/database/description_parser.h"
#include "engine/database/db_client_connection.h"
#include "engine/database/db_server_impl.h"
#include "service/vuro_tcp_server.h"
#include "viz/lib_c_global.h"
#include "viz/viz_event.h"
#include "viz/viz_tcp_socket.h"
#include "vuro/ipc/ipc_da_dbclient.h"
#include "vuro/ipc/ipc_da_dbserver.h"
#include "vuro/vuro_client.h"

constexpr char kDbBenchPassword[] = "bench";

// The run time (schedstat, in nanoseconds) of this process's live threads,
// those named in `names` or, with `others`, all the others.
inline double ThreadsCpuSeconds(std::initializer_list<const char*> names, bool others = false)
{
    double ns = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        bool named = false;
        for (const char* n : names)
            named = named || name == n;
        if (named == others)
            continue;
        std::ifstream stat(base + "/schedstat");
        double run = 0;
        stat >> run;
        ns += run;
    }
    ::closedir(tasks);
    return ns / 1e9;
}

// Processor seconds of this process's threads named "query-pool", the
// query server's workers.
inline double PoolCpuSeconds() { return ThreadsCpuSeconds({"query-pool"}); }

// Processor seconds of the query server's workers and of the threads their
// jobs start ("query-search"), ended ones too: the process's time less that
// of its live threads of other kinds. Meaningful as a difference over a
// stretch in which no thread of another kind ends.
inline double ServerCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9 - ThreadsCpuSeconds({"query-pool", "query-search"}, true);
}

// Proves the password and ignores every message a benchmark does not count.
class DbBenchClient : public IPC_DA_DBClient::DBClient {
public:
    void release() override { delete this; }
    void Verify(IPC_DA_DBClient::TVerifyRsp* result, IPC_DA_DBClient::TVerifyReq* argument) override
    {
        const std::string text = std::string(kDbBenchPassword) + (argument->token ? argument->token : "");
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        for (int i = 0; i < SHA_DIGEST_LENGTH; ++i)
            std::snprintf(result->digest + 2 * i, 3, "%02x", digest[i]);
    }
    void SelectResult(IPC_DA_DBClient::TSelectResult*) override {}
    void DeleteComplete(IPC_DA_DBClient::TDeleteComplete*) override {}
    void DownloadProcess(IPC_DA_DBClient::TDownloadProcess*) override {}
    void SearchProcess(IPC_DA_DBClient::TSearchProcess*) override {}
};

struct DbServerBenchRig {
    std::string root;
    std::unique_ptr<VURO_TCP_Server> server, callback;
    VIZ_Event cancel{true};
    std::unique_ptr<TCP_Socket> socket;
    std::unique_ptr<DefeasibleXRPCTCPSocketAdapter> adapter;
    std::unique_ptr<VURO_TCP_Client_Connection> connection;
    std::unique_ptr<IPC_DA_DBServer::DBServer_client_stub> stub;
    std::string failure;

    // `name` names the temporary folder.
    explicit DbServerBenchRig(const char* name)
    {
        LibCGlobalInit();
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + "_XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            failure = "no temporary folder";
            return;
        }
        root = pattern;
    }
    DbServerBenchRig(const DbServerBenchRig&) = delete;
    DbServerBenchRig& operator=(const DbServerBenchRig&) = delete;

    // Opens the index over root/archive/ and returns its manager.
    DataBaseManager* StartIndex()
    {
        ViviZuruvodSettings s;
        s.db_interface = "sqlite";
        s.db_root = root + "/";
        s.db_path = "";
        s.storage_root = root + "/archive/";
        s.storage_path = "";
        s.service_password = kDbBenchPassword;
        DataBaseManager* m = DataBaseManager::instance();
        m->Init(s);
        return m;
    }

    // Serves the database server on `address` and proves one client whose
    // callback port serves `client_modules`; failure says why when not proven.
    void Connect(uint32_t address, const vuro_module_def* const* client_modules)
    {
        const t_ip_address ip = t_ip_address::v4(address);
        static const vuro_module_def* const server_modules[] = {DBServer_impl::Module(), nullptr};
        server = std::make_unique<VURO_TCP_Server>(0, server_modules, &ip);
        callback = std::make_unique<VURO_TCP_Server>(0, client_modules, &ip);
        // The server calls back the address this connection comes from.
        socket = std::make_unique<TCP_Socket>(0, &ip);
        socket->open(t_ip_endpoint(ip, server->port()), 10000, &cancel);
        adapter = std::make_unique<DefeasibleXRPCTCPSocketAdapter>(socket.get(), &cancel, 30000);
        connection = std::make_unique<VURO_TCP_Client_Connection>(adapter.get());
        stub = std::make_unique<IPC_DA_DBServer::DBServer_client_stub>(connection.get());
        IPC_DA_DBServer::TInitialize init{address, callback->port()};
        IPC_DA_DBServer::TInitializeResult result{};
        stub->Initialize(&result, &init);
        if (!result.passwordValid)
            failure = std::string("not proven: ") + (result.error ? result.error : "");
        vuro_free(result.error);
    }

    ~DbServerBenchRig()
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

// Indexes records (below root/archive/qv1/im/2026/12/16/) through AddFile
// without pause until it goes; `added` counts them.
struct DbBenchIndexer {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> added{0};
    std::thread thread;
    explicit DbBenchIndexer(const std::string& root)
    {
        const std::string descr = root + "/indexer.descr";
        std::ofstream(descr) << "<description><data type=\"im\"><timestamp year=\"2026\" month=\"12\" day=\"15\" "
                                "hour=\"7\" min=\"8\" sec=\"9\"/><from><user boxId=\"1\" dbId=\"5\" name=\"User 5\"/>"
                                "</from><to><external address=\"0049305\"/></to><info id=\"77\"/></data></description>";
        thread = std::thread([this, root, descr] {
            DescriptionParser description(descr.c_str());
            description.Parse();
            for (uint64_t n = 0; !stop.load(); ++n) {
                char name[80];
                std::snprintf(name, sizeof name, "/archive/qv1/im/2026/12/16/%012llu.txt",
                              static_cast<unsigned long long>(n));
                try {
                    DataBaseManager::instance()->AddFile(VIZ_String((root + name).c_str()), description);
                    ++added;
                } catch (...) {
                    return;
                }
            }
        });
    }
    ~DbBenchIndexer()
    {
        stop = true;
        thread.join();
    }
};
