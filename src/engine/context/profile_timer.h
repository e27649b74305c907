// Profile timers: where the engine's storage work spends its time, for the
// summary line that the encoding thread prints after each directory.
//
// A ProfileTimer adds up milliseconds; a ProfileTimerScope measures the
// stretch from its construction to its destruction (the runtime's 32-bit
// millisecond tick) into one timer. The elapsed time is the unsigned 32-bit
// difference of the two ticks, so a wrap of the tick in between is
// harmless. Two timers are process-wide: "counter" (counter files and mark
// files) and "ODBC" (the database side).
//
// Ownership: a scope points at a timer it does not own. The process-wide
// timers are singletons of the engine's runtime, destroyed when it stops.
//
// Threads: several threads may measure into one timer at once; each scope
// keeps its own start tick and adds to the total atomically. reset and
// total may race with measurements; the summary needs no more exactness.
#pragma once

#include <atomic>
#include <cstdint>

class ProfileTimer {
public:
    ProfileTimer() = default;
    ProfileTimer(const ProfileTimer&) = delete;
    ProfileTimer& operator=(const ProfileTimer&) = delete;

    void reset() noexcept { total_.store(0, std::memory_order_relaxed); }
    // Milliseconds accumulated.
    uint64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
    // Adds the milliseconds from start_tick to end_tick.
    void add(uint32_t start_tick, uint32_t end_tick) noexcept
    {
        total_.fetch_add(uint32_t(end_tick - start_tick), std::memory_order_relaxed);
    }

private:
    std::atomic<uint64_t> total_{0};
};

class ProfileTimerScope {
public:
    explicit ProfileTimerScope(ProfileTimer* timer) noexcept;
    ~ProfileTimerScope();
    ProfileTimerScope(const ProfileTimerScope&) = delete;
    ProfileTimerScope& operator=(const ProfileTimerScope&) = delete;

private:
    ProfileTimer* timer_;
    uint32_t start_;
};

// The process-wide "counter" timer.
ProfileTimer* counter_profile_timer();
// The process-wide "ODBC" timer.
ProfileTimer* odbc_profile_timer();
