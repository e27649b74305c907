#include "engine/context/network_storage.h"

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

void SplitStoragePath(const std::string& path, std::string& root, std::string& rest)
{
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
        size_t found = 0;
        for (size_t i = 3; i < path.size(); ++i) {
            if (separator(path[i]) && ++found == 2) {
                root = path.substr(0, i);
                rest = path.substr(i);
                return;
            }
        }
        root = path;
        return;
    }
    if (path.find(':') == 1) {
        root = path.substr(0, 2);
        rest = path.substr(2);
        return;
    }
    root.clear();
    rest = path;
}
