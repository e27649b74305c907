// Exceptions, assertions and the debugger-output channel of the runtime.
//
// VIZ_Exception is the base of every exception the system's code throws: it
// carries one text (a VIZ_String, shared on copy) and is thrown by value and
// caught by reference, as its own type or as VIZ_Exception. It derives from
// std::exception so that what() also reaches generic handlers.
//
// The debugger-output channel is a replaceable sink, one per deliverable. By
// default nobody listens and VIZ_OS_Debug_Print does not even format. The
// environment variable VIZ_DEBUG_OUTPUT sends it to standard error
// ("stderr") or appends it to the file it names; tests install their own
// sink (tests/support/debug_capture.h).
//
// Assertions stay active in every build. A failed assertion writes its text
// to the debugger output and to the assertion log hook (the error log group),
// then asks the answer provider what to do. The default provider follows
// VIZ_ASSERT_ACTION: "ignore" (the default: execution goes on), "abort", or
// "break" (a trap only when a debugger is attached). Nothing ever shows a box
// or blocks. With debug option bit 0 set, the provider for an assertion on
// the registered main thread runs on a separate thread while the main
// thread waits.
//
// Threads: the sink, hooks and provider are process-wide pointers read
// atomically; set them at start and stop (or in a test's set-up), and keep
// whatever they point to alive until replaced.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "viz/viz_printf.h"
#include "viz/viz_string.h"

class VIZ_Exception : public std::exception {
public:
    VIZ_Exception() noexcept = default;
    explicit VIZ_Exception(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
    VIZ_Exception(const VIZ_Exception& other) noexcept = default;
    VIZ_Exception& operator=(const VIZ_Exception& other) noexcept = default;
    ~VIZ_Exception() override = default;

    const char* what() const noexcept override { return message_.c_str(); }
    const VIZ_String& message() const noexcept { return message_; }

protected:
    // For subclasses with format constructors of their own.
    struct Va_Format {};
    VIZ_Exception(Va_Format, const char* format, va_list args) VIZ_PRINTF_FORMAT(3, 0);
    void vformat_message(const char* format, va_list args) VIZ_PRINTF_FORMAT(2, 0);
    void set_message(const VIZ_String& text) { message_ = text; }

    VIZ_String message_;
};

// A failed system call. error is errno as it was when the exception was
// constructed (taken before anything else runs); the message is
// "<text>, <error> - <strerror text>", or "<text>, <error>" for a number the
// system has no text for.
class VIZ_Win32_Error : public VIZ_Exception {
public:
    explicit VIZ_Win32_Error(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
    // The same with an explicit error number instead of errno.
    struct With_Code {};
    VIZ_Win32_Error(With_Code, int error, const char* format, ...) VIZ_PRINTF_FORMAT(4, 5);

    int error = 0;

private:
    void build(int err, const char* format, va_list args) VIZ_PRINTF_FORMAT(3, 0);
};

// Memory exhausted. Its message is empty.
class VIZ_Out_Of_Memory : public VIZ_Exception {
public:
    VIZ_Out_Of_Memory() noexcept = default;
};

// ---------------------------------------------------------------------------
// Assertions

// Answers of the assertion provider (the old box's button numbers).
enum : int {
    VIZ_ASSERT_ABORT = 3,
    VIZ_ASSERT_RETRY = 4, // break into the debugger
    VIZ_ASSERT_IGNORE = 5,
};

// Reports a failed condition; returns true when the caller should break into
// the debugger. Aborts the process when the answer is VIZ_ASSERT_ABORT.
bool VIZ_Assert_Failed(const char* file, int line, const char* condition);

// Traps into an attached debugger; does nothing when none is attached.
void VIZ_Debug_Break();

#define VIZ_ASSERT(cond)                                             \
    do {                                                             \
        if (!(cond) && VIZ_Assert_Failed(__FILE__, __LINE__, #cond)) \
            VIZ_Debug_Break();                                       \
    } while (0)

// Decides what a failed assertion does; gets the full assertion text.
typedef int (*VIZ_Assert_Answer_Provider)(const char* text);
// Installs a provider (nullptr restores the default); returns the previous.
VIZ_Assert_Answer_Provider VIZ_Set_Assert_Answer_Provider(VIZ_Assert_Answer_Provider provider);

// Receives the text of every failed assertion for the error log group.
typedef void (*VIZ_Assert_Log_Hook)(const char* text);
VIZ_Assert_Log_Hook VIZ_Set_Assert_Log_Hook(VIZ_Assert_Log_Hook hook);

// ---------------------------------------------------------------------------
// Debugger output

// A sink of the debugger-output channel: gets one whole message at a time.
struct VIZ_Debug_Output {
    void (*write)(void* context, const char* text, size_t length);
    void* context;
};

// Installs a sink (nullptr: nobody listens); returns the previous one.
const VIZ_Debug_Output* VIZ_Set_Debug_Output(const VIZ_Debug_Output* sink);
// The sink that VIZ_DEBUG_OUTPUT selected at start-up (nullptr when unset).
const VIZ_Debug_Output* VIZ_Default_Debug_Output();
// True when a sink listens, so callers can skip building expensive text.
bool VIZ_Debug_Output_Active();

// Formats into 1024 bytes (cut and terminated) and sends the text to the
// sink; formats nothing when no sink listens.
void VIZ_OS_Debug_Print(const char* format, ...) VIZ_PRINTF_FORMAT(1, 2);
void VIZ_OS_Debug_VPrint(const char* format, va_list args) VIZ_PRINTF_FORMAT(1, 0);
// Sends a ready text of any length.
void VIZ_OS_Debug_Output(const char* text);

// ---------------------------------------------------------------------------
// Debug options and hooks

// Fills buffer (size bytes) with extra diagnostic text.
typedef void (*VIZ_Debug_Info_Hook)(char* buffer, size_t size);

// When a hook is installed, lets it fill 2048 bytes and sends the text to the
// debugger output; otherwise does nothing.
void VIZ_Print_Debug_Info();

// Bit 0: assertions on the registered main thread ask their provider from a
// separate thread. Setting bit 0 registers the calling thread as main thread.
void VIZ_Set_Debug_Options(uint32_t flags);
uint32_t VIZ_Get_Debug_Options();
uint32_t VIZ_Get_Debug_Main_Thread();

void VIZ_Set_Debug_Info_Hook(VIZ_Debug_Info_Hook hook);
VIZ_Debug_Info_Hook VIZ_Get_Debug_Info_Hook();

// The log device factory: device name in, new device or nullptr out.
class VIZ_Debug_Device;
typedef VIZ_Debug_Device* (*VIZ_Device_Factory)(const char* name);
void VIZ_Set_Device_Factory(VIZ_Device_Factory factory);
VIZ_Device_Factory VIZ_Get_Device_Factory();

// Whether the log manager loads its settings file when it is created
// (true by default).
void VIZ_Set_Load_Debug_Settings(bool load);
bool VIZ_Get_Load_Debug_Settings();
