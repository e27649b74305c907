// A program that logs through its own runtime, configured by its own log
// settings file ("<program path>.ini"), for the log tests: they copy it
// into a temporary folder beside a fixture settings file and check what it
// writes.
//
//   viz_log_demo levels           lines of several groups and levels, a dump
//   viz_log_demo two <probe.so>   this runtime and a second one in a loaded
//                                 library write alternately
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"

namespace {

void levels()
{
    VIZ_Debug_Group demo("demo"), quiet("quiet"), plain("plain"), clock("clock");
    printf("tid=0x%x\n", static_cast<unsigned>(syscall(SYS_gettid)));
    fflush(stdout);
    for (int level = -1; level <= 4; ++level)
        VIZ_Debug_Print(demo, level, "demo at level %d\n", level);
    VIZ_Debug_Print(quiet, 0, "quiet at level 0\n");
    VIZ_Debug_Print(quiet, 1, "quiet at level 1\n");
    VIZ_Debug_Print(plain, 1, "plain %s\n", "text");
    VIZ_Debug_Print(plain, 2, "plain hidden\n");
    VIZ_Debug_Print(clock, 0, "clock\n");
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(i * 13);
    VIZ_Debug_Dump(&demo, 2, bytes, sizeof bytes, "dump of %d bytes\n", 20);
    VIZ_Debug_Print(demo, 1, "no line end, ");
    VIZ_Debug_Print(demo, 1, "continued\n");
}

int two(const char* probe_path)
{
    VIZ_Debug_Group host("host");
    VIZ_Debug_Print(host, 0, "host first\n");
    void* lib = dlopen(probe_path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto start = reinterpret_cast<void (*)()>(dlsym(lib, "log_probe_start"));
    auto log = reinterpret_cast<void (*)(int)>(dlsym(lib, "log_probe_log"));
    auto stop = reinterpret_cast<void (*)()>(dlsym(lib, "log_probe_stop"));
    if (!start || !log || !stop)
        return 1;
    start();
    for (int i = 0; i < 100; ++i) {
        VIZ_Debug_Print(host, 0, "host line %d\n", i);
        log(i);
    }
    stop();
    dlclose(lib);
    VIZ_Debug_Print(host, 0, "host last\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    LibCGlobalInit();
    int rc = 0;
    if (argc > 1 && strcmp(argv[1], "levels") == 0)
        levels();
    else if (argc > 2 && strcmp(argv[1], "two") == 0)
        rc = two(argv[2]);
    else
        rc = 2;
    LibCGlobalDone();
    return rc;
}
