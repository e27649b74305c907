/*
 * Gives each log group a type of its own, because VIZ_Singleton picks the instance by type: two
 * groups of one type would share one instance.
 */
#include "engine/archiving/archiving_log.h"

#include "viz/viz_singleton.h"

namespace {

struct Da_Client_Group : VIZ_Debug_Group {
    Da_Client_Group() : VIZ_Debug_Group("da_client", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct Diruzid_Group : VIZ_Debug_Group {
    Diruzid_Group() : VIZ_Debug_Group("diruzid", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace

VIZ_Debug_Group* da_client_group() { return VIZ_Singleton<Da_Client_Group>::instance(); }

VIZ_Debug_Group* diruzid_group() { return VIZ_Singleton<Diruzid_Group>::instance(); }
