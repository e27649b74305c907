// Log groups of the storage tree and the road above it: "da_client" (the
// record download and the storage tree's files) and "diruzid" (the
// archiving threads, shared with the encoding thread). They live in the
// storage room, the lowest that writes to them, so that every room above
// logs to the same groups. Each
// is created on first use, enabled, with maximum level 1 and the default
// prefix flags.
#pragma once

#include "viz/viz_debug.h"

VIZ_Debug_Group* da_client_group();
VIZ_Debug_Group* diruzid_group();
