// A stand-in for the engine library as the configuration library sees it:
// its own copy of the runtime, a stamped build-information record, and the
// version entry point that reports the record's version. PROBE_NO_VERSION
// leaves the entry point out.
#include "viz/viz_build_info.h"
#include "viz/viz_string.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef PROBE_NO_VERSION
PROBE_EXPORT const char* GetEngineVersionEx()
{
    // Goes through the runtime's string code, as the engine's own code does.
    static const VIZ_String version(stamp_info_version());
    return version.c_str();
}
#endif

PROBE_EXPORT bool InitEngineEx(void*)
{
    return true;
}
