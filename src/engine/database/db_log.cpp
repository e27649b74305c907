/*
 * Three separate structs exist because the singleton is keyed by type: each accessor asks
 * VIZ_Singleton for its own struct and hands out a pointer to a shared group that the caller does
 * not own.
 */
#include "engine/database/db_log.h"

#include "viz/viz_singleton.h"

namespace {

struct DbmGroup : VIZ_Debug_Group {
    DbmGroup() : VIZ_Debug_Group("dbm", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct DbiGroup : VIZ_Debug_Group {
    DbiGroup() : VIZ_Debug_Group("dbi", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct SqliteGroup : VIZ_Debug_Group {
    SqliteGroup() : VIZ_Debug_Group("sqlite", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace

VIZ_Debug_Group* dbm_group() { return VIZ_Singleton<DbmGroup>::instance(); }

VIZ_Debug_Group* dbi_group() { return VIZ_Singleton<DbiGroup>::instance(); }

VIZ_Debug_Group* sqlite_group() { return VIZ_Singleton<SqliteGroup>::instance(); }
