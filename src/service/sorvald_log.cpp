#include "service/sorvald_log.h"

#include "viz/viz_singleton.h"

namespace {

struct SorvaldGroup : VIZ_Debug_Group {
    SorvaldGroup()
        // The wall-clock time instead of the time since the start.
        : VIZ_Debug_Group("sorvald", true, 1,
                          VIZ_Debug_Settings::print_tid | VIZ_Debug_Settings::print_time |
                              VIZ_Debug_Settings::print_level | VIZ_Debug_Settings::print_gname)
    {
    }
};

} // namespace

VIZ_Debug_Group& sorvald_group() { return *VIZ_Singleton<SorvaldGroup>::instance(); }
