#include "viz/viz_log_device.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "viz/viz_exception.h"
#include "viz/viz_object_manager.h"

namespace {

// Big enough that a line of any usual length leaves the stream buffer as a
// single write, which O_APPEND puts whole at the end of the file.
constexpr size_t file_buffer_size = 65536;

} // namespace

void VIZ_Debug_Device::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------

VIZ_OS_Debug_Device::VIZ_OS_Debug_Device()
{
    VIZ_OS_Debug_Print("VIZ_OS_Debug_Device created\n");
}

void VIZ_OS_Debug_Device::lock(int) { lock_.lock(); }

void VIZ_OS_Debug_Device::unlock() { lock_.unlock(); }

void VIZ_OS_Debug_Device::vprintf(const char* format, va_list args)
{
    // With nobody listening the text would go nowhere: skip the formatting.
    if (!VIZ_Debug_Output_Active())
        return;
    char text[1024];
    VIZ_vsnprintf(text, sizeof text, format, args);
    VIZ_OS_Debug_Output(text);
}

// ---------------------------------------------------------------------------

VIZ_File_Debug_Device::VIZ_File_Debug_Device(const char* file_name) : owned_(true)
{
    // Append, not truncate: other runtimes of this process (the engine
    // beside the service) and earlier engine runs write the same file.
    stream_ = fopen(file_name ? file_name : "", "ae");
    if (stream_) {
        buffer_ = static_cast<char*>(malloc(file_buffer_size));
        if (buffer_)
            setvbuf(stream_, buffer_, _IOFBF, file_buffer_size);
    }
    VIZ_OS_Debug_Print("VIZ_File_Debug_Device created for '%s'\n", file_name ? file_name : "");
}

VIZ_File_Debug_Device::VIZ_File_Debug_Device(FILE* standard_stream)
    : stream_(standard_stream), owned_(false)
{
    VIZ_OS_Debug_Print("VIZ_File_Debug_Device created for standard device\n");
}

VIZ_File_Debug_Device::~VIZ_File_Debug_Device()
{
    close();
    free(buffer_);
}

void VIZ_File_Debug_Device::lock(int) { lock_.lock(); }

void VIZ_File_Debug_Device::unlock()
{
    if (stream_)
        fflush(stream_);
    lock_.unlock();
}

void VIZ_File_Debug_Device::vprintf(const char* format, va_list args)
{
    VIZ_Guard g(lock_);
    if (stream_)
        VIZ_vfprintf(stream_, format, args);
}

void VIZ_File_Debug_Device::set_enabled(bool enabled)
{
    VIZ_Guard g(lock_);
    enabled_ = enabled;
}

bool VIZ_File_Debug_Device::is_enabled()
{
    VIZ_Guard g(lock_);
    return stream_ && enabled_;
}

bool VIZ_File_Debug_Device::is_valid()
{
    VIZ_Guard g(lock_);
    return stream_ != nullptr;
}

bool VIZ_File_Debug_Device::close()
{
    VIZ_Guard g(lock_);
    if (!stream_)
        return true;
    const bool flushed = fflush(stream_) == 0;
    if (!owned_)
        return flushed;
    const bool closed = fclose(stream_) == 0;
    stream_ = nullptr;
    return flushed && closed;
}

// ---------------------------------------------------------------------------

VIZ_Debug_Device* CreateDebugDevice(const char* name)
{
    if (!name)
        name = "";
    VIZ_OS_Debug_Print("CreateDebugDevice('%s')\n", name);
    if (strcmp(name, "stdout") == 0 || strcmp(name, "stderr") == 0 || strcmp(name, "os_debug") == 0)
        return nullptr;

    char expanded[256];
    const char* file_name = name;
    if (strchr(name, '%')) {
        const time_t now = time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local)) {
            // strftime gives 0 when the result does not fit; also for a
            // pattern that expands to nothing. Either way the name stays.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            const size_t n = strftime(expanded, sizeof expanded, name, &local);
#pragma GCC diagnostic pop
            if (n > 0)
                file_name = expanded;
        }
    }
    return new VIZ_File_Debug_Device(file_name);
}

void InitUILogging()
{
    VIZ_ASSERT(!VIZ_Object_Manager::active());
    VIZ_Set_Device_Factory(&CreateDebugDevice);
}
