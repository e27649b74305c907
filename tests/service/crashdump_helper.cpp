// A program that crashes on purpose, in the way its first argument names,
// with the crash filter installed as Sorvald installs it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/crashdump/crash_dump.h"
#include "viz/lib_c_global.h"
#include "viz/viz_thread.h"

namespace {

int* volatile g_target = nullptr;
volatile bool g_deeper = true;

// Unchecked, so that the fault itself reaches the filter.
__attribute__((noinline, no_sanitize("address", "undefined"))) void crash_here()
{
    *g_target = 42;
    asm volatile("" ::
                     : "memory");
}

__attribute__((noinline)) void abort_here()
{
    std::abort();
}

__attribute__((noinline)) void throw_here()
{
    throw std::runtime_error("nobody catches this");
}

__attribute__((noinline)) int overflow_here(int depth)
{
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (g_deeper)
        return overflow_here(depth + 1) + pad[0];
    return pad[0];
}

// A runtime thread overflowing its own stack: its handler runs on the
// alternate stack every runtime thread gets.
class Overflowing_Thread : public VIZ_Thread {
public:
    Overflowing_Thread() : VIZ_Thread("overflow") {}
    void execute() override { overflow_here(0); }
};

} // namespace

int main(int argc, char** argv)
{
    platform::crashdump::InstallCrashFilter();
    const char* mode = argc > 1 ? argv[1] : "";
    if (!std::strcmp(mode, "segv"))
        crash_here();
    else if (!std::strcmp(mode, "abort"))
        abort_here();
    else if (!std::strcmp(mode, "thread-segv"))
        std::thread([] { crash_here(); }).join();
    else if (!std::strcmp(mode, "uncaught"))
        throw_here();
    else if (!std::strcmp(mode, "stack-overflow"))
        return overflow_here(0);
    else if (!std::strcmp(mode, "viz-thread-overflow")) {
        LibCGlobalInit();
        Overflowing_Thread t;
        t.start();
        t.wait();
        LibCGlobalDone();
    } else if (!std::strcmp(mode, "dump-and-go-on")) {
        const bool ok = CreateMiniDump(nullptr, nullptr);
        std::printf("went on %d\n", ok ? 1 : 0);
        platform::crashdump::RestoreCrashFilter();
        return 0;
    }
    return 3;
}
