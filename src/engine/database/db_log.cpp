#include "engine/database/db_log.h"

#include "viz/viz_singleton.h"

namespace {

struct Dbm_Group : VIZ_Debug_Group {
    Dbm_Group() : VIZ_Debug_Group("dbm", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct Dbi_Group : VIZ_Debug_Group {
    Dbi_Group() : VIZ_Debug_Group("dbi", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct Sqlite_Group : VIZ_Debug_Group {
    Sqlite_Group() : VIZ_Debug_Group("sqlite", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace

VIZ_Debug_Group* dbm_group() { return VIZ_Singleton<Dbm_Group>::instance(); }

VIZ_Debug_Group* dbi_group() { return VIZ_Singleton<Dbi_Group>::instance(); }

VIZ_Debug_Group* sqlite_group() { return VIZ_Singleton<Sqlite_Group>::instance(); }
