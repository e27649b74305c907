/*
 * Hands out the two log groups through accessor calls, so a group is built when first asked for
 * and not in the static-initialisation order of files.
 */
#include "engine/odbc/odbc_log.h"

#include "viz/viz_singleton.h"

namespace {

struct OdbcGroup : VIZ_Debug_Group {
    OdbcGroup() : VIZ_Debug_Group("odbc", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct ReplicatorGroup : VIZ_Debug_Group {
    ReplicatorGroup() : VIZ_Debug_Group("replicator", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace

VIZ_Debug_Group* odbc_group() { return VIZ_Singleton<OdbcGroup>::instance(); }

VIZ_Debug_Group* replicator_group() { return VIZ_Singleton<ReplicatorGroup>::instance(); }
