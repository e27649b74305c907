// A library with its own copy of the runtime, loaded, run and unloaded as
// the engine is once per run: one call starts the runtime, uses what an
// engine run uses of it (strings of every cached size, so the free lists
// fill; a singleton; worker threads with their per-thread records and the
// socket layer's) and stops it again.
#include "viz/lib_c_global.h"
#include "viz/viz_singleton.h"
#include "viz/viz_string.h"
#include "viz/viz_tcp_socket.h"
#include "viz/viz_thread.h"

#include <memory>
#include <vector>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Probe_Singleton {
    VIZ_String name{"probe singleton"};
};

class Worker : public VIZ_Thread {
public:
    Worker() : VIZ_Thread("probe worker") {}
    void execute() override
    {
        timeout = TCP_Socket_Default_Timeout();
        VIZ_String s;
        s.format("%s %d", VIZ_Singleton<Probe_Singleton>::instance()->name.c_str(), timeout);
        ok = s == "probe singleton -1";
    }
    int timeout = 0;
    bool ok = false;
};

} // namespace

// 1 when everything worked.
PROBE_EXPORT int runtime_probe_run()
{
    LibCGlobalInit();
    bool ok = true;
    {
        // Blocks of every size class, freed onto the lists in mixed order.
        std::vector<VIZ_String> strings;
        for (int capacity = 0; capacity < 400; ++capacity)
            strings.emplace_back(capacity);
        for (size_t i = 0; i < strings.size(); i += 2)
            strings[i].release();
        strings.clear();

        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < 4; ++i) {
            workers.emplace_back(new Worker());
            workers.back()->start();
        }
        for (auto& w : workers) {
            w->wait();
            ok = ok && w->ok;
        }
    }
    LibCGlobalDone();
    return ok ? 1 : 0;
}
