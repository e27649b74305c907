// Cost of a log call: on a group that rejects the level (the decoder logs
// per packet at a level nobody enables), and on an enabled group writing
// whole lines to a file device on /dev/null (prefix, formatting, the two
// locks and one write per line).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"

namespace {

struct Runtime {
    Runtime()
    {
        LibCGlobalInit();
        char path[] = "/tmp/viz_debug_bench_XXXXXX";
        const int fd = mkstemp(path);
        const std::string ini =
            "[Debug_Manager]\nlog_device=/dev/null\nenabled=1\n"
            "[on]\nenabled=1\nmax_level=2\nprint_tid=1\nprint_ms_time=1\nprint_gname=1\n";
        if (write(fd, ini.data(), ini.size()) != static_cast<ssize_t>(ini.size()))
            abort();
        close(fd);
        VIZ_Debug_Manager::instance()->reload(path);
        unlink(path);
        on = new VIZ_Debug_Group("on");
        off = new VIZ_Debug_Group("off"); // defaults: levels 0 and 1 only
    }
    VIZ_Debug_Group* on;
    VIZ_Debug_Group* off;
};

Runtime& runtime()
{
    static Runtime r;
    return r;
}

void BM_DebugPrint_Disabled(benchmark::State& state)
{
    VIZ_Debug_Group* g = runtime().off;
    unsigned n = 0;
    for (auto _ : state) {
        VIZ_Debug_Print(g, 4, "packet %u, seq %u, ts %u\n", n, n + 1, n + 2);
        ++n;
    }
}
BENCHMARK(BM_DebugPrint_Disabled);

void BM_DebugPrint_EnabledToDevNull(benchmark::State& state)
{
    VIZ_Debug_Group* g = runtime().on;
    unsigned n = 0;
    for (auto _ : state) {
        VIZ_Debug_Print(g, 2, "packet %u, seq %u, ts %u\n", n, n + 1, n + 2);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugPrint_EnabledToDevNull);
BENCHMARK(BM_DebugPrint_EnabledToDevNull)->Threads(8)->UseRealTime();

} // namespace
