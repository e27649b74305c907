// Log groups of the ODBC layer: "odbc" (every wrapped ODBC call) and
// "replicator" (the schema model's statements; the CDR replication logs on
// it too, through REPL_LOG). Both are singletons created on first use,
// enabled, maximum level 1, default flags. Any thread may log.
#pragma once

#include "viz/viz_debug.h"

VIZ_Debug_Group* odbc_group();
VIZ_Debug_Group* replicator_group();

#define REPL_LOG(level, ...) VIZ_Debug_Print(replicator_group(), level, __VA_ARGS__)
