// Fuzz target: arbitrary bytes as the input of one server connection that
// serves the real query-server module (IPC_DA_DBServer) over the engine's
// SQLite index, read the way a connection reads it (record-marked, within
// the module's record limit) and handed call by call to the dispatcher.
// The connection's peer is 127.0.0.1, where a callback server of the
// harness answers the challenge with the right digest and takes every
// result message. Inputs of odd length follow an Initialize that names
// that callback port, so the rest reaches what a proven client
// reaches (the jobs' arguments, their running and cancelling, the SQL
// rules); the others reach what an unproven client does. Every outcome must
// be a reply or a VURO error that ends the connection, and no reply may
// carry the service password. After each input the harness waits until the
// jobs have ended.
#include <openssl/sha.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/database/database_manager.h"
#include "engine/database/db_server_impl.h"
#include "service/vuro_server_dispatcher.h"
#include "service/vuro_tcp_server.h"
#include "viz/lib_c_global.h"
#include "vuro/ipc/ipc_da_dbclient.h"
#include "vuro_test_support.h"

namespace {

const std::string kPassword = "fuzz-password-3e8a";

// The client's callback side: proves the password, takes every message.
class Callback_Client : public IPC_DA_DBClient::DBClient {
public:
    void release() override { delete this; }
    void Verify(IPC_DA_DBClient::TVerifyRsp* result, IPC_DA_DBClient::TVerifyReq* argument) override
    {
        const std::string text = kPassword + (argument->token ? argument->token : "");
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

VURO_Interface* make_callback_client(VURO_Server_Connection*) noexcept { return new (std::nothrow) Callback_Client; }

void put_word(std::vector<uint8_t>& out, uint32_t w)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(w >> shift));
}

struct Runtime {
    std::string folder;
    std::unique_ptr<VURO_TCP_Server> callback;
    Runtime()
    {
        LibCGlobalInit();
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qva_fuzz_db_XXXXXX";
        if (::mkdtemp(pattern.data()))
            folder = pattern;
        ViviZuruvodSettings s;
        s.db_interface = "sqlite";
        s.db_root = folder + "/";
        s.db_path = "";
        s.storage_root = folder + "/";
        s.storage_path = "";
        s.service_password = kPassword;
        DataBaseManager::instance()->Init(s);
        // Statements the fuzzer makes endless end soon.
        DataBaseManager::instance()->SetClientSqlLimitMs(1000);
        static const vuro_module_def* const modules[] = {
            &IPC_DA_DBClient::module_definition<&make_callback_client>::def, nullptr};
        const t_ip_address loopback = t_ip_address::v4(0x7F000001u);
        callback = std::make_unique<VURO_TCP_Server>(0, modules, &loopback);
    }
    ~Runtime()
    {
        callback.reset();
        DataBaseManager::instance()->Stop();
        LibCGlobalDone();
        std::error_code ec;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ec);
    }
    // The Initialize call that names the callback port, as one record.
    std::vector<uint8_t> Initialize() const
    {
        std::vector<uint8_t> body;
        for (uint32_t w : {1u, 2u, 0x69010001u, 0xEAA796FBu, 0x7F000001u, uint32_t(callback->port())})
            put_word(body, w);
        std::vector<uint8_t> record;
        put_word(record, 0x80000000u | uint32_t(body.size()));
        record.insert(record.end(), body.begin(), body.end());
        return record;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Runtime runtime;
    const vuro_module_def* def = DBServer_impl::Module();
    Script_Socket sock;
    if (size & 1)
        sock.input = runtime.Initialize();
    sock.input.insert(sock.input.end(), data, data + size);
    sock.chunk = size % 13 + 1;
    {
        VURO_Server_Dispatcher dispatcher;
        dispatcher.register_module(def);
        dispatcher.set_peer(t_ip_endpoint(t_ip_address::v4(0x7F000001u), 40000));
        VURO_TCP_Stream stream(&sock);
        stream.set_max_record_size(def->max_record_size_);
        try {
            for (int calls = 0; calls < 64; ++calls)
                dispatcher.serve(&stream);
        } catch (const VIZ_Exception&) {
            // the connection would end here
        }
    }
    // The released servant's jobs end (cancelled) before the next input.
    DataBaseManager::instance()->Pool().WaitIdle(std::chrono::seconds(30));
    for (const auto& w : sock.writes) {
        if (std::string(w.begin(), w.end()).find(kPassword) != std::string::npos)
            std::abort();
    }
    return 0;
}
