// Loading an ini file of many sections: the time must grow with the size of
// the file, not with the square of its section count (65,536 sections, close
// to the loader's 1 MiB cap, load in well under a second). Both the file
// form and the in-memory form are measured.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "viz/viz_ini.h"
#include "viz/viz_string.h"

namespace {

struct Manager_Start {
    Manager_Start()
    {
        if (!VIZ_String::manager_active())
            VIZ_String::manager_startup();
    }
} start;

std::string sections_text(int sections)
{
    std::string text;
    char line[64];
    for (int i = 0; i < sections; ++i) {
        snprintf(line, sizeof line, "[s%d]\nk=%d\n", i, i);
        text += line;
    }
    return text;
}

void ini_load_buffer(benchmark::State& st)
{
    const std::string text = sections_text((int)st.range(0));
    for (auto _ : st) {
        VIZ_Ini_File f;
        f.load_from_buffer(text.data(), text.size(), 1);
        if (f.section_count() != (size_t)st.range(0))
            st.SkipWithError("sections lost");
    }
    st.counters["bytes"] = (double)text.size();
}

void ini_load_file(benchmark::State& st)
{
    const std::string text = sections_text((int)st.range(0));
    char path[] = "/tmp/viz_ini_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        st.SkipWithError("cannot write the file");
        return;
    }
    close(fd);
    for (auto _ : st) {
        VIZ_Ini_File f;
        f.load(path, 1);
        if (f.section_count() != (size_t)st.range(0))
            st.SkipWithError("sections lost");
    }
    unlink(path);
    st.counters["bytes"] = (double)text.size();
}

} // namespace

BENCHMARK(ini_load_buffer)->RangeMultiplier(4)->Range(4096, 65536)->Unit(benchmark::kMillisecond);
BENCHMARK(ini_load_file)->Arg(65536)->Unit(benchmark::kMillisecond);
