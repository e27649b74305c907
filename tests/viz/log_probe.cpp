// A library with its own copy of the runtime, as the engine beside the
// service: it reads the host program's log settings and writes the same log
// file through a manager and device of its own.
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
VIZ_Debug_Group* group = nullptr;
}

PROBE_EXPORT void log_probe_start()
{
    LibCGlobalInit();
    group = new VIZ_Debug_Group("probe");
    VIZ_Debug_Print(group, 0, "probe first\n");
}

PROBE_EXPORT void log_probe_log(int i) { VIZ_Debug_Print(group, 0, "probe line %d\n", i); }

PROBE_EXPORT void log_probe_stop()
{
    delete group;
    group = nullptr;
    LibCGlobalDone();
}
