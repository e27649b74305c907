/*
 * Reads the system clocks: wall time goes into second and nanosecond stamps that can be shifted by
 * milliseconds, monotonic time into ticks and remaining time-outs.
 */
#include "viz/viz_time.h"

#include <climits>
#include <ctime>

void VIZ_Time::now() noexcept
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    sec = ts.tv_sec;
    nsec = static_cast<int32_t>(ts.tv_nsec);
}

VIZ_Time VIZ_Time::from_now(int64_t ms) noexcept
{
    VIZ_Time t;
    t.now();
    t.add_ms(ms);
    return t;
}

void VIZ_Time::add_ms(int64_t ms) noexcept
{
    // Division truncates toward zero, so a negative ms leaves a negative remainder and one carry
    // or borrow is enough. Adding -1500 to nsec 200000000 gives -300000000, which becomes
    // 700000000 with sec lowered by 2.
    int64_t total = static_cast<int64_t>(nsec) + (ms % 1000) * 1000000;
    sec += ms / 1000;
    if (total >= 1000000000) {
        total -= 1000000000;
        ++sec;
    } else if (total < 0) {
        total += 1000000000;
        --sec;
    }
    nsec = static_cast<int32_t>(total);
}

namespace VIZ_OS {

int64_t monotonic_ms() noexcept
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ms_until(int64_t deadline) noexcept
{
    if (deadline < 0)
        return -1;
    const int64_t left = deadline - monotonic_ms();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX
                                          : static_cast<int>(left);
}

uint32_t tick_count() noexcept
{
    return static_cast<uint32_t>(monotonic_ms());
}

} // namespace VIZ_OS
