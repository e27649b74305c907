// VIZ_String copy, append and format against std::string, on 1 and 8
// threads. With 8 threads every thread works on its own strings, so the
// figures show the cost of the string manager's shared block cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "viz/viz_string.h"

namespace {

// The static object's constructor runs before main, so the manager is up before a benchmark
// creates its first VIZ_String. The check avoids starting a manager that is already active.
struct Manager_Start {
    Manager_Start()
    {
        if (!VIZ_String::manager_active())
            VIZ_String::manager_startup();
    }
} start;

// At 30 characters this is too long for the in-object buffer of the common std::string
// implementations, so the std side has to allocate too.
const char text[] = "Download/000000123456.tmpdescr";

void viz_copy(benchmark::State& st)
{
    // Built outside the loop, so only the copy and its destruction are timed.
    VIZ_String s(text);
    for (auto _ : st) {
        VIZ_String c(s);
        benchmark::DoNotOptimize(c.c_str());
    }
}
void std_copy(benchmark::State& st)
{
    std::string s(text);
    for (auto _ : st) {
        std::string c(s);
        benchmark::DoNotOptimize(c.data());
    }
}

void viz_append(benchmark::State& st)
{
    // Each pass starts from an empty string and grows it to 64 characters in eight steps, so the
    // cost of growing is included.
    for (auto _ : st) {
        VIZ_String s;
        for (int i = 0; i < 8; ++i)
            s += "segment/";
        benchmark::DoNotOptimize(s.c_str());
    }
}
void std_append(benchmark::State& st)
{
    for (auto _ : st) {
        std::string s;
        for (int i = 0; i < 8; ++i)
            s += "segment/";
        benchmark::DoNotOptimize(s.data());
    }
}

void viz_format(benchmark::State& st)
{
    for (auto _ : st) {
        VIZ_String s;
        s.format("%s/%04u/%02u/%02u/%012llu.descr", "/srv/archive/rec", 2024u, 6u, 11u, 123456789ULL);
        benchmark::DoNotOptimize(s.c_str());
    }
}
void std_format(benchmark::State& st)
{
    for (auto _ : st) {
        // The text has 46 characters and fits well; the std side pays for formatting on the stack
        // plus the copy into the string.
        char buf[128];
        snprintf(buf, sizeof buf, "%s/%04u/%02u/%02u/%012llu.descr", "/srv/archive/rec", 2024u, 6u,
                 11u, 123456789ULL);
        std::string s(buf);
        benchmark::DoNotOptimize(s.data());
    }
}

} // namespace

BENCHMARK(viz_copy)->Threads(1)->Threads(8);
BENCHMARK(std_copy)->Threads(1)->Threads(8);
BENCHMARK(viz_append)->Threads(1)->Threads(8);
BENCHMARK(std_append)->Threads(1)->Threads(8);
BENCHMARK(viz_format)->Threads(1)->Threads(8);
BENCHMARK(std_format)->Threads(1)->Threads(8);
