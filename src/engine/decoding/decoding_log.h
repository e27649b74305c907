// Log groups of the decoding code, one definition each for everything that
// logs under these names: "diruzid" (decoding and MP3 encoding) and "wav"
// (WAV files). Both are singletons created on first use, enabled, maximum
// level 1, default flags. Any thread may log.
#pragma once

#include "viz/viz_debug.h"

VIZ_Debug_Group* diruzid_group();
VIZ_Debug_Group* wav_group();
