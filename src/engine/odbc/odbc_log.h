// Log groups of the ODBC layer: "odbc" (every wrapped ODBC call) and
// "replicator" (the schema model's statements; the CDR replication logs on
// it too). Both are singletons created on first use, enabled, maximum level
// 1, default flags. Any thread may log.
#pragma once

#include "viz/viz_debug.h"

VIZ_Debug_Group* odbc_group();
VIZ_Debug_Group* replicator_group();
