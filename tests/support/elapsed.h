// Time measured by tests: the wall time since a moment and the processor
// time this process has used.
#pragma once

#include <time.h>

#include <chrono>

// Milliseconds of the monotonic clock since t0.
inline long long ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
}

// Processor time used by all threads of this process, in milliseconds.
inline double process_cpu_ms()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
