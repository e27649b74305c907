#include "viz/viz_kernel_object.h"

#include <unistd.h>

void VIZ_Win32_Kernel_Object::close_handle() noexcept
{
    if (handle_ != VIZ_INVALID_HANDLE) {
        ::close(handle_);
        handle_ = VIZ_INVALID_HANDLE;
    }
}

namespace VIZ_OS {

uint32_t current_thread_id() noexcept
{
    // gettid is a system call; the id never changes for a thread, so cache it.
    static thread_local uint32_t tid = 0;
    if (tid == 0)
        tid = static_cast<uint32_t>(::gettid());
    return tid;
}

} // namespace VIZ_OS
