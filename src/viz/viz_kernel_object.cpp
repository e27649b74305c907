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
    // Not cached: a cached id would be wrong in the child of a fork.
    return static_cast<uint32_t>(::gettid());
}

} // namespace VIZ_OS
