#include "engine/control/network_storage.h"

#include "platform/netshare/net_share.h"
#include "viz/viz_exception.h"

bool IsNetworkStoragePath(const std::string& root) { return platform::netshare::IsNetworkPath(root); }

bool ConnectNetworkStorage(const char* remote_name, const char* /*user_name*/, const char* /*password*/)
{
    // The system mounted the share with its own credentials; the account of
    // the settings has no use here and is deliberately not looked at.
    std::string reason;
    if (platform::netshare::Connect(remote_name ? remote_name : "", &reason))
        return true;
    VIZ_OS_Debug_Print("[ConnectNetworkStorage] Error: %s\n", reason.c_str());
    return false;
}
