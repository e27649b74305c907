// The log group "fix_null": it carries no lines; its maximum level (10 or
// more) switches DB fix #2 on. Created on first use, enabled, maximum
// level 1, default flags; configurable like every group.
#pragma once

#include "viz/viz_debug.h"

VIZ_Debug_Group* fix_null_group();
