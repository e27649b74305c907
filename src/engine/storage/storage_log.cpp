#include "engine/storage/storage_log.h"

#include <errno.h>

#include "viz/viz_errno_text.h"
#include "viz/viz_singleton.h"

namespace {

struct DaClientGroup : VIZ_Debug_Group {
    DaClientGroup() : VIZ_Debug_Group("da_client", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct DiruzidGroup : VIZ_Debug_Group {
    DiruzidGroup() : VIZ_Debug_Group("diruzid", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace

VIZ_Debug_Group* da_client_group() { return VIZ_Singleton<DaClientGroup>::instance(); }

VIZ_Debug_Group* diruzid_group() { return VIZ_Singleton<DiruzidGroup>::instance(); }

void TraceLastError()
{
    const int error = errno;
    if (error != 0) {
        char buffer[256];
        VIZ_Debug_Print(da_client_group(), 0, "[ViviZuruvodClient::TraceLastError] %s\n",
                        ErrnoText(error, buffer, sizeof buffer));
    }
    errno = error;
}
