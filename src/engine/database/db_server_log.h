// The query server's log group "dbsrv": a singleton created on first use,
// enabled, maximum level 1, default flags. Any thread may log. Tokens, digests
// and passwords are never logged.
#pragma once

#include "viz/viz_debug.h"

VIZ_Debug_Group& dbsrv_group();
