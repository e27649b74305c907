// A small stamped shared library: the build-information tests read its block
// from the file on disk and compare it with what the library reports itself.
#include "viz/viz_build_info.h"

extern "C" __attribute__((visibility("default"))) const char* stamp_probe_version()
{
    return stamp_info_version();
}
