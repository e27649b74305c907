/*
 * Provides the log group for WAV files as one shared instance behind wav_group().
 */
#include "engine/decoding/decoding_log.h"

#include "viz/viz_singleton.h"

namespace {


struct WavGroup : VIZ_Debug_Group {
    WavGroup() : VIZ_Debug_Group("wav", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace


VIZ_Debug_Group* wav_group() { return VIZ_Singleton<WavGroup>::instance(); }
