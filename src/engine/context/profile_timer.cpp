#include "engine/context/profile_timer.h"

#include "viz/viz_singleton.h"
#include "viz/viz_time.h"

namespace {

// One type per process-wide timer, so that each is a singleton of its own.
struct CounterProfileTimer : ProfileTimer {};
struct OdbcProfileTimer : ProfileTimer {};

} // namespace

ProfileTimerScope::ProfileTimerScope(ProfileTimer* timer) noexcept
    : timer_(timer), start_(VIZ_OS::tick_count())
{
}

ProfileTimerScope::~ProfileTimerScope() { timer_->add(start_, VIZ_OS::tick_count()); }

ProfileTimer* counter_profile_timer() { return VIZ_Singleton<CounterProfileTimer>::instance(); }

ProfileTimer* odbc_profile_timer() { return VIZ_Singleton<OdbcProfileTimer>::instance(); }
