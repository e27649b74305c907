// Log groups of the decoding code: "diruzid" (decoding and MP3 encoding)
// and "wav" (WAV files). Each call writes one formatted text (the caller
// supplies the line end) when the group accepts the level; by default
// levels 0 and 1. Any thread may log.
#pragma once

#include "viz/viz_printf.h"

void DiruzidLog(int level, const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
void WavLog(int level, const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
