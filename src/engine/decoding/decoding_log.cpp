#include "engine/decoding/decoding_log.h"

#include "viz/viz_singleton.h"

namespace {


struct Wav_Group : VIZ_Debug_Group {
    Wav_Group() : VIZ_Debug_Group("wav", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace


VIZ_Debug_Group* wav_group() { return VIZ_Singleton<Wav_Group>::instance(); }
