// Fuzz target: arbitrary bytes as the input of one server connection that
// serves the real query-server module (IPC_DA_DBServer) over the engine's
// SQLite index, read the way a connection reads it (record-marked, within
// the module's record limit) and handed call by call to the dispatcher.
// The connection has no peer address, so no proof succeeds and nothing
// connects out: this is what an unproven client reaches. Every outcome
// must be a reply or a VURO error that ends the connection, and no reply
// may carry the service password.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/database/database_manager.h"
#include "engine/database/db_server_impl.h"
#include "service/vuro_server_dispatcher.h"
#include "viz/lib_c_global.h"
#include "vuro_test_support.h"

namespace {

const std::string kPassword = "fuzz-password-3e8a";

struct Runtime {
    std::string folder;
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
    }
    ~Runtime()
    {
        DataBaseManager::instance()->Stop();
        LibCGlobalDone();
        std::error_code ec;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Runtime runtime;
    const vuro_module_def* def = DBServer_impl::Module();
    Script_Socket sock;
    sock.input.assign(data, data + size);
    sock.chunk = size % 13 + 1;
    {
        VURO_Server_Dispatcher dispatcher;
        dispatcher.register_module(def);
        VURO_TCP_Stream stream(&sock);
        stream.set_max_record_size(def->max_record_size_);
        try {
            for (int calls = 0; calls < 64; ++calls)
                dispatcher.serve(&stream);
        } catch (const VIZ_Exception&) {
            // the connection would end here
        }
    }
    for (const auto& w : sock.writes) {
        if (std::string(w.begin(), w.end()).find(kPassword) != std::string::npos)
            std::abort();
    }
    return 0;
}
