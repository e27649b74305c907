// Log groups of the archiving side: "da_client" (the record download) and
// "diruzid" (the archiving threads, shared with the encoding thread). Each
// is created on first use, enabled, with maximum level 1 and the default
// prefix flags.
#pragma once

#include "viz/viz_debug.h"

VIZ_Debug_Group* da_client_group();
VIZ_Debug_Group* diruzid_group();
