// Log groups of the decoding code: "diruzid" (decoding, MP3 encoding and
// record post-processing; the one group of that name is defined with the
// archiving side's, which shares it) and "wav" (WAV files). Both are
// singletons created on first use, enabled, maximum level 1, default flags.
// Any thread may log.
#pragma once

#include "engine/storage/storage_log.h"
#include "viz/viz_debug.h"

VIZ_Debug_Group* wav_group();
