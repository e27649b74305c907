// Wall-clock time stamps and the monotonic millisecond tick.
//
// VIZ_Time is a plain value (copy freely, no locking); its seconds are
// 64-bit so that deadlines stay right beyond 2038. VIZ_OS::tick_count is
// the process-independent millisecond counter used for intervals and the
// log prefix: it never jumps with the wall clock and wraps after ~49 days,
// so callers compare ticks by signed 32-bit difference.
#pragma once

#include <cstdint>

struct VIZ_Time {
    int64_t sec = 0;  // seconds since 1970-01-01 UTC
    int32_t nsec = 0; // 0 .. 999999999

    // Fills this record from the system's wall clock.
    void now() noexcept;

    // The current time plus the given milliseconds (a deadline for waits).
    static VIZ_Time from_now(int64_t ms) noexcept;

    // Adds milliseconds (may be negative), keeping nsec normalised.
    void add_ms(int64_t ms) noexcept;
};

namespace VIZ_OS {

// CLOCK_MONOTONIC in milliseconds, truncated to 32 bits.
uint32_t tick_count() noexcept;

// CLOCK_MONOTONIC in milliseconds, full width: the base of every wait's
// deadline, so restarted waits never stretch their time-out.
int64_t monotonic_ms() noexcept;

// Milliseconds left until a monotonic_ms() deadline, for poll: 0 when it has
// passed, at most INT_MAX; -1 (no limit) for a negative deadline.
int ms_until(int64_t deadline) noexcept;

} // namespace VIZ_OS
