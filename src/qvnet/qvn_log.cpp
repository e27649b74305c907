/*
 * Defines the layer's log groups and masks names before they are logged. Each accessor returns the
 * singleton of its own group type, so callers share one group per name and need no set-up call.
 * The masking works on the name alone and touches no group.
 */
#include "qvnet/qvn_log.h"

#include "viz/viz_singleton.h"

#include <cstring>

namespace {

// The singleton is chosen by type, so each group needs a distinct struct even though only the name
// differs.
struct Qvn_Srv_Group : VIZ_Debug_Group {
    Qvn_Srv_Group() : VIZ_Debug_Group("qvn_srv", true, 1, VIZ_Debug_Settings::default_flags) {}
};
struct Memchunk_Group : VIZ_Debug_Group {
    Memchunk_Group() : VIZ_Debug_Group("memchunk", true, 1, VIZ_Debug_Settings::default_flags) {}
};
struct Win_Hs_Group : VIZ_Debug_Group {
    Win_Hs_Group() : VIZ_Debug_Group("win_hs", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct Qvn_Tunnel_Group : VIZ_Debug_Group {
    Qvn_Tunnel_Group() : VIZ_Debug_Group("qvn_tunnel", true, 1, VIZ_Debug_Settings::default_flags) {}
};
struct Qvn_Ml_Group : VIZ_Debug_Group {
    Qvn_Ml_Group() : VIZ_Debug_Group("qvn_ml", true, 1, VIZ_Debug_Settings::default_flags) {}
};
struct Qvn_Tl_Group : VIZ_Debug_Group {
    Qvn_Tl_Group() : VIZ_Debug_Group("qvn_tl", true, 1, VIZ_Debug_Settings::default_flags) {}
};
struct Ssl_Sock_Group : VIZ_Debug_Group {
    Ssl_Sock_Group() : VIZ_Debug_Group("ssl_sock", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace

VIZ_Debug_Group* qvn_srv_group() { return VIZ_Singleton<Qvn_Srv_Group>::instance(); }
VIZ_Debug_Group* memchunk_group() { return VIZ_Singleton<Memchunk_Group>::instance(); }
VIZ_Debug_Group* win_hs_group() { return VIZ_Singleton<Win_Hs_Group>::instance(); }
VIZ_Debug_Group* qvn_tunnel_group() { return VIZ_Singleton<Qvn_Tunnel_Group>::instance(); }
VIZ_Debug_Group* qvn_ml_group() { return VIZ_Singleton<Qvn_Ml_Group>::instance(); }
VIZ_Debug_Group* qvn_tl_group() { return VIZ_Singleton<Qvn_Tl_Group>::instance(); }
VIZ_Debug_Group* ssl_sock_group() { return VIZ_Singleton<Ssl_Sock_Group>::instance(); }

VIZ_String qvn_loggable_name(const VIZ_String& name)
{
    static const char prefix[] = "QVArchive:";
    // sizeof counts the terminating zero: 11 - 1 = 10 characters to compare.
    const size_t n = sizeof prefix - 1;
    // The match is case-sensitive and needs at least one character after the colon: "QVArchive:ab"
    // is masked, while a bare "QVArchive:" comes back unchanged.
    if (name.length() > n && std::strncmp(name.c_str(), prefix, n) == 0)
        return VIZ_String("QVArchive:***");
    return name;
}
