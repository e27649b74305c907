#include "viz/viz_thread_random.h"

#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

namespace {

const char kAnchor = 0;

} // namespace

uint64_t VIZ_Thread_Random()
{
    // Trivially destructible: nothing is registered to run at the thread's
    // exit, which a library unloaded while its threads' process lives on
    // must not leave behind.
    thread_local std::mt19937_64 random(std::random_device{}() ^ (uint64_t(::getpid()) << 32) ^
                                        uint64_t(reinterpret_cast<uintptr_t>(&kAnchor)) ^
                                        std::hash<std::thread::id>()(std::this_thread::get_id()));
    return random();
}
