/*
 * Formats exception texts and routes debug text and failed assertions through process-wide atomic
 * pointers. Output calls load the current sink and hand it the text; the first use picks that sink
 * from the environment. A failed assertion sends its text through the info hook, the sink and the
 * log hook in that order, then asks a provider, whose answer aborts, makes the asserting macro
 * trap, or lets execution go on.
 */
#include "viz/viz_exception.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string.h>
#include <thread>
#include <unistd.h>

#include "viz/viz_errno_text.h"
#include "viz/viz_kernel_object.h"

// ---------------------------------------------------------------------------
// Exceptions

VIZ_Exception::VIZ_Exception(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // va_end must run in the function that called va_start, so a throw from the formatting is
    // caught, the list ended and the exception passed on.
    try {
        message_.vformat(format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
}

VIZ_Exception::VIZ_Exception(Va_Format, const char* format, va_list args)
{
    message_.vformat(format, args);
}

void VIZ_Exception::vformat_message(const char* format, va_list args)
{
    message_.vformat(format, args);
}

VIZ_Win32_Error::VIZ_Win32_Error(const char* format, ...)
{
    int err = errno;
    va_list ap;
    va_start(ap, format);
    try {
        build(err, format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
}

VIZ_Win32_Error::VIZ_Win32_Error(With_Code, int err, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    try {
        build(err, format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
}

void VIZ_Win32_Error::build(int err, const char* format, va_list args)
{
    error = err;
    // The caller's text is formatted on its own and then joined as a %s argument, so percent signs
    // in the result are not read as conversions.
    VIZ_String text;
    text.vformat(format, args);
    // strerrorname_np knows exactly the numbers the system has a text for;
    // strerror_r would invent "Unknown error N" for the others.
    if (strerrorname_np(err)) {
        char buf[256];
        const char* sys = ErrnoText(err, buf, sizeof buf);
        message_.format("%s, %d - %s", text.c_str(), err, sys);
        message_.trim();
    } else {
        message_.format("%s, %d", text.c_str(), err);
    }
}

// ---------------------------------------------------------------------------
// Debugger output

namespace {

// The descriptor travels in the context pointer itself. write may take only part of the text: if
// 60 of 100 bytes go out, the loop continues with the other 40. An interrupted call is repeated;
// any other error drops the rest.
void write_fd(void* context, const char* text, size_t length)
{
    int fd = (int)(intptr_t)context;
    while (length) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        length -= (size_t)n;
    }
}

// Constant-initialised, so make_default_output can fill it even when called from another file's
// static initialiser.
VIZ_Debug_Output default_output{nullptr, nullptr};

const VIZ_Debug_Output* make_default_output()
{
    const char* where = getenv("VIZ_DEBUG_OUTPUT");
    if (!where || !*where)
        return nullptr;
    int fd;
    if (strcmp(where, "stderr") == 0) {
        fd = 2;
    } else {
        fd = open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return nullptr;
    }
    default_output.write = write_fd;
    default_output.context = (void*)(intptr_t)fd;
    return &default_output;
}

// The file of VIZ_DEBUG_OUTPUT is closed when this copy of the runtime
// leaves the process: the engine library carries one and is loaded anew for
// every engine run. Later output of the unloading goes nowhere.
struct Default_Output_Closer {
    ~Default_Output_Closer()
    {
        const int fd = (int)(intptr_t)default_output.context;
        // Descriptors up to 2, such as standard error, stay open. Clearing write before the close
        // makes later output stop at the null check instead of using a closed descriptor.
        if (default_output.write != write_fd || fd <= 2)
            return;
        default_output.write = nullptr;
        ::close(fd);
    }
} default_output_closer;

std::atomic<const VIZ_Debug_Output*>& current_output()
{
    // A local static, so the sink is chosen on first use and is ready for output made during
    // static initialisation.
    static std::atomic<const VIZ_Debug_Output*> sink{VIZ_Default_Debug_Output()};
    return sink;
}

std::atomic<VIZ_Assert_Answer_Provider> answer_provider{nullptr};
std::atomic<VIZ_Assert_Log_Hook> assert_log_hook{nullptr};
std::atomic<uint32_t> debug_options{0};
std::atomic<uint32_t> main_thread{0};
std::atomic<VIZ_Debug_Info_Hook> debug_info_hook{nullptr};
std::atomic<VIZ_Device_Factory> device_factory{nullptr};
std::atomic<bool> load_debug_settings{true};

// Linux reports the tracing process in the TracerPid line, with 0 for none. The label is 10
// characters long, so atoi starts right behind it and skips the tab.
bool debugger_attached()
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return false;
    char line[256];
    bool traced = false;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            traced = atoi(line + 10) != 0;
            break;
        }
    }
    fclose(f);
    return traced;
}

int default_answer(const char*)
{
    const char* action = getenv("VIZ_ASSERT_ACTION");
    if (action && strcmp(action, "abort") == 0)
        return VIZ_ASSERT_ABORT;
    if (action && strcmp(action, "break") == 0 && debugger_attached())
        return VIZ_ASSERT_RETRY;
    return VIZ_ASSERT_IGNORE;
}

} // namespace

const VIZ_Debug_Output* VIZ_Default_Debug_Output()
{
    static const VIZ_Debug_Output* d = make_default_output();
    return d;
}

const VIZ_Debug_Output* VIZ_Set_Debug_Output(const VIZ_Debug_Output* sink)
{
    // The exchange publishes the sink's fields along with its address, paired with the acquire
    // loads in the output functions.
    return current_output().exchange(sink, std::memory_order_acq_rel);
}

bool VIZ_Debug_Output_Active()
{
    return current_output().load(std::memory_order_acquire) != nullptr;
}

void VIZ_OS_Debug_Output(const char* text)
{
    const VIZ_Debug_Output* sink = current_output().load(std::memory_order_acquire);
    if (sink && sink->write && text)
        sink->write(sink->context, text, strlen(text));
}

void VIZ_OS_Debug_VPrint(const char* format, va_list args)
{
    const VIZ_Debug_Output* sink = current_output().load(std::memory_order_acquire);
    if (!sink || !sink->write)
        return;
    char buf[1024];
    VIZ_vsnprintf(buf, sizeof buf, format, args);
    // The length comes from the buffer, not from the formatter's result: of a 1500-character text,
    // 1023 characters are sent.
    sink->write(sink->context, buf, strlen(buf));
}

void VIZ_OS_Debug_Print(const char* format, ...)
{
    if (!VIZ_Debug_Output_Active())
        return;
    va_list ap;
    va_start(ap, format);
    VIZ_OS_Debug_VPrint(format, ap);
    va_end(ap);
}

// ---------------------------------------------------------------------------
// Assertions

VIZ_Assert_Answer_Provider VIZ_Set_Assert_Answer_Provider(VIZ_Assert_Answer_Provider provider)
{
    return answer_provider.exchange(provider);
}

VIZ_Assert_Log_Hook VIZ_Set_Assert_Log_Hook(VIZ_Assert_Log_Hook hook)
{
    return assert_log_hook.exchange(hook);
}

bool VIZ_Assert_Failed(const char* file, int line, const char* condition)
{
    char text[2048];
    int n = VIZ_snprintf(text, sizeof text, "Assertion failed:\nfile '%s'\nline %d\nCondition: '%s'",
                         file ? file : "", line, condition ? condition : "");
    size_t len = n < 0 ? 0 : strlen(text);
    if (VIZ_Debug_Info_Hook hook = debug_info_hook.load()) {
        // The hook appends behind the assertion text and gets only the space left, for example
        // 1928 bytes after 120 characters. It may fill all of it, hence the forced terminator.
        hook(text + len, sizeof text - len);
        text[sizeof text - 1] = 0;
    }
    {
        // One byte larger than text: at most 2047 characters, the newline and the terminator make
        // 2049. The log hook and provider get no newline.
        char line[sizeof text + 1];
        size_t k = strlen(text);
        memcpy(line, text, k);
        line[k] = '\n';
        line[k + 1] = 0;
        VIZ_OS_Debug_Output(line);
    }
    if (VIZ_Assert_Log_Hook log = assert_log_hook.load())
        log(text);

    VIZ_Assert_Answer_Provider provider = answer_provider.load();
    if (!provider)
        provider = default_answer;
    int answer = VIZ_ASSERT_IGNORE;
    bool asked = false;
    // This thread waits in join, so the captured locals stay alive. If the thread cannot be
    // created, asked stays false and the provider is called directly below.
    if ((debug_options.load() & 1) && main_thread.load() == VIZ_OS::current_thread_id()) {
        try {
            std::thread t([&] { answer = provider(text); });
            t.join();
            asked = true;
        } catch (...) {
            asked = false;
        }
    }
    if (!asked)
        answer = provider(text);
    if (answer == VIZ_ASSERT_ABORT)
        abort();
    return answer == VIZ_ASSERT_RETRY;
}

void VIZ_Debug_Break()
{
    // Without a debugger SIGTRAP would by default end the process, hence the check.
    if (debugger_attached())
        raise(SIGTRAP);
}

// ---------------------------------------------------------------------------
// Options and hooks

void VIZ_Print_Debug_Info()
{
    VIZ_Debug_Info_Hook hook = debug_info_hook.load();
    if (!hook)
        return;
    char buf[2048];
    buf[0] = 0;
    hook(buf, sizeof buf);
    buf[sizeof buf - 1] = 0;
    VIZ_OS_Debug_Output(buf);
}

void VIZ_Set_Debug_Options(uint32_t flags)
{
    // The thread id is stored before the flags, so an assertion that sees bit 0 set also finds the
    // id. Clearing the bit leaves the id registered.
    if (flags & 1)
        main_thread.store(VIZ_OS::current_thread_id());
    debug_options.store(flags);
}

uint32_t VIZ_Get_Debug_Options() { return debug_options.load(); }
uint32_t VIZ_Get_Debug_Main_Thread() { return main_thread.load(); }

void VIZ_Set_Debug_Info_Hook(VIZ_Debug_Info_Hook hook) { debug_info_hook.store(hook); }
VIZ_Debug_Info_Hook VIZ_Get_Debug_Info_Hook() { return debug_info_hook.load(); }

void VIZ_Set_Device_Factory(VIZ_Device_Factory factory) { device_factory.store(factory); }
VIZ_Device_Factory VIZ_Get_Device_Factory() { return device_factory.load(); }

void VIZ_Set_Load_Debug_Settings(bool load) { load_debug_settings.store(load); }
bool VIZ_Get_Load_Debug_Settings() { return load_debug_settings.load(); }
