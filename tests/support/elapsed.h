// Time measured by tests: the wall time since a moment. (Processor time is
// no test's business: a shared, loaded machine changes it; the benchmarks
// under bench/ measure it.)
#pragma once

#include <chrono>

// Milliseconds of the monotonic clock since t0.
inline long long ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
}
