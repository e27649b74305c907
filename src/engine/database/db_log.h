// Log groups of the archive database: "dbm" (the database manager), "dbi"
// (the database interface's public operations) and "sqlite" (the SQLite
// binding). Singletons created on first use, enabled, maximum level 1,
// default flags. Any thread may log.
#pragma once

#include "viz/viz_debug.h"

VIZ_Debug_Group* dbm_group();
VIZ_Debug_Group* dbi_group();
VIZ_Debug_Group* sqlite_group();
