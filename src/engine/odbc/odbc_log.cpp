#include "engine/odbc/odbc_log.h"

#include "viz/viz_singleton.h"

namespace {

struct Odbc_Group : VIZ_Debug_Group {
    Odbc_Group() : VIZ_Debug_Group("odbc", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct Replicator_Group : VIZ_Debug_Group {
    Replicator_Group() : VIZ_Debug_Group("replicator", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace

VIZ_Debug_Group* odbc_group() { return VIZ_Singleton<Odbc_Group>::instance(); }

VIZ_Debug_Group* replicator_group() { return VIZ_Singleton<Replicator_Group>::instance(); }
