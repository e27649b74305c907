/*
 * Gives each log group a type of its own, so that VIZ_Singleton can tell the two apart; the
 * constructors supply name and settings to the base.
 */
#include "engine/storage/storage_log.h"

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
