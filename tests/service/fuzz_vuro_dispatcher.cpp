// Fuzz target: arbitrary bytes as the input of one server connection that
// serves the real status and control module, read the way a connection
// reads it (record-marked, within the module's record limit) and handed
// call by call to the dispatcher. Every outcome must be a reply or a VURO
// error that ends the connection, and no reply may carry the service
// password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/service_context.h"
#include "service/status_servants.h"
#include "service/vuro_server_dispatcher.h"
#include "viz/lib_c_global.h"
#include "vuro_test_support.h"

namespace {

const std::string kPassword = "fuzz-password-5c1d";

struct Runtime {
    Runtime()
    {
        LibCGlobalInit();
        ServiceContext& ctx = *ServiceContext::instance();
        ctx.DoSetValue("status", "service", "Data Archive Status: Ready");
        ctx.DoSetValue("status", "10.0.0.5:da", "Archiving");
        ctx.DoSetValue("params", "service.password", kPassword.c_str());
    }
    ~Runtime() { LibCGlobalDone(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Runtime runtime;
    const vuro_module_def* def = IPC_DA_Status_module_def();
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
