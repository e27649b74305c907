#include "viz/viz_kernel_object.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

void VIZ_Win32_Kernel_Object::close_handle() noexcept
{
    if (handle_ != VIZ_INVALID_HANDLE) {
        ::close(handle_);
        handle_ = VIZ_INVALID_HANDLE;
    }
}

namespace VIZ_OS {

namespace {

// A fork gives the child's thread a new id, so the per-thread cache below
// is tied to a fork generation.
std::atomic<uint32_t> fork_generation{1};
const int fork_hook_installed = pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });

} // namespace

uint32_t current_thread_id() noexcept
{
    // Asked of the kernel once per thread: a system call per log line would
    // double the cost of a line.
    static thread_local uint32_t tid = 0;
    static thread_local uint32_t generation = 0;
    const uint32_t g = fork_generation.load(std::memory_order_relaxed);
    if (generation != g) {
        tid = static_cast<uint32_t>(::gettid());
        generation = g;
    }
    return tid;
}

} // namespace VIZ_OS
