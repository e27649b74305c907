#include "engine/decoding/decoding_log.h"

#include "viz/viz_singleton.h"

namespace {

struct Diruzid_Group : VIZ_Debug_Group {
    Diruzid_Group() : VIZ_Debug_Group("diruzid", true, 1, VIZ_Debug_Settings::default_flags) {}
};

struct Wav_Group : VIZ_Debug_Group {
    Wav_Group() : VIZ_Debug_Group("wav", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace

VIZ_Debug_Group* diruzid_group() { return VIZ_Singleton<Diruzid_Group>::instance(); }

VIZ_Debug_Group* wav_group() { return VIZ_Singleton<Wav_Group>::instance(); }
