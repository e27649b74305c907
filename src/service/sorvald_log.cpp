#include "service/sorvald_log.h"

#include "viz/viz_singleton.h"

namespace {

struct Sorvald_Group : VIZ_Debug_Group {
    Sorvald_Group()
        : VIZ_Debug_Group("sorvald", true, 1, VIZ_Debug_Settings::default_flags | VIZ_Debug_Settings::print_time)
    {
    }
};

} // namespace

VIZ_Debug_Group& sorvald_group() { return *VIZ_Singleton<Sorvald_Group>::instance(); }
