// Log devices: where the log manager (viz_debug.h) writes its lines.
//
// The manager owns exactly one device and drives it per line: lock(level),
// the prefix and the text through vprintf, unlock. Every device has its own
// lock, taken inside the manager's lock.
//
//  - VIZ_OS_Debug_Device ("os_debug"): the debugger-output channel of the
//    runtime (viz_exception.h). Each vprintf call is one message of at most
//    1023 characters; when nobody listens nothing is formatted. An error or
//    warning line (level 0 or 1) whose last message did not end in a line
//    end gets one more message, "\n".
//  - VIZ_File_Debug_Device: a file or a standard stream. On a standard
//    stream ("stdout", "stderr") it never closes it. On a file name it opens
//    the file for appending, so several runtimes in one process (and several
//    runs of the engine, and other processes) share one log file without
//    emptying or overwriting it. The device collects a whole line (prefix,
//    text, dump) in memory and hands it to one write(2) when the line ends,
//    whatever its length, so O_APPEND puts it whole at the file's end and no
//    other writer's line lands inside it. Only the process's own regular
//    file of one name is opened, reached without a link (viz_beneath.h): a
//    link (at the name or on a relative path's way), a FIFO, a device, a
//    directory, a second name of another file, another account's file, like
//    a file that cannot be opened, gives an invalid, disabled device that
//    drops every line, said once per file name in the process (every copy
//    of the runtime in it, the engine library's too, shares that record
//    through the program's kLogRefusalFirstInProgram) on the
//    standard error.
//
// A file device may carry a size bound (set_size_bound, from max_size_kb of
// the settings file's [Debug_Manager] section): once its file holds two
// fifths of the bound it is set aside as "<file>.1" (replacing an older
// one) and a new file begins, and the oldest other files of the device's
// name pattern (other days of "x-%Y%m%d.log", with their ".1") are removed
// until they fit in the three fifths the current file leaves, so that all
// of them together stay within the bound. Only names the pattern itself
// gives count (viz_log_name_shape.h); a pattern whose files cannot be told
// from others of the folder is refused and the log stays unbounded. Another process writing the same file notices
// the new file at its next line past its part and follows it.
//
// CreateDebugDevice is the factory hook that library start installs
// (InitUILogging): a file name holding '%' is expanded with strftime on the
// current local time (into 256 bytes; kept as written when the expansion
// does not fit), so a pattern such as "/var/log/x-%Y%m%d.log" gives a file
// per day, or per start with hours, minutes and seconds.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "viz/viz_critical_section.h"
#include "viz/viz_log_name_shape.h"
#include "viz/viz_printf.h"

// True the first time this copy of the runtime is asked for path: the
// record behind the log device's refusals (see above). A program whose
// engine library carries its own copy of the runtime exports
// kLogRefusalFirstInProgram (extern "C" int (const char* path), calling this
// one), which every copy in the process then asks instead.
bool VIZ_Log_Refusal_First(const char* path);
inline constexpr char kLogRefusalFirstInProgram[] = "LogRefusalFirstInProgram";

class VIZ_Debug_Device {
public:
    virtual ~VIZ_Debug_Device() = default;
    virtual void lock(int level) = 0;
    virtual void unlock() = 0;
    virtual void vprintf(const char* format, va_list args) VIZ_PRINTF_FORMAT(2, 0) = 0;
    virtual void set_enabled(bool enabled) = 0;
    virtual bool is_enabled() = 0;
    virtual void on_shutdown() = 0;
    virtual bool is_valid() { return true; }
    virtual bool close() { return true; }
    // Bounds the files of the name pattern (as written in the settings,
    // before expansion) to max_bytes together; 0 removes the bound. Only
    // file devices have one. Empty, or why the pattern is refused (the
    // device then has no bound).
    virtual std::string set_size_bound(uint64_t max_bytes, const char* pattern)
    {
        (void)max_bytes;
        (void)pattern;
        return {};
    }

    void printf(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
};

class VIZ_OS_Debug_Device : public VIZ_Debug_Device {
public:
    VIZ_OS_Debug_Device();
    void lock(int level) override;
    void unlock() override;
    void vprintf(const char* format, va_list args) override VIZ_PRINTF_FORMAT(2, 0);
    void set_enabled(bool enabled) override { enabled_.store(enabled); }
    bool is_enabled() override { return enabled_.load(); }
    void on_shutdown() override {}

private:
    VIZ_Critical_Section lock_;
    std::atomic<bool> enabled_{true};
    int depth_ = 0;          // lock() calls not yet matched by unlock()
    int level_ = 0;          // of the line being written
    bool line_open_ = false; // the line's last message did not end in a line end
};

class VIZ_File_Debug_Device : public VIZ_Debug_Device {
public:
    // Opens file_name for appending (the stream is owned).
    explicit VIZ_File_Debug_Device(const char* file_name);
    // Writes to a standard stream, which it never closes.
    explicit VIZ_File_Debug_Device(FILE* standard_stream);
    ~VIZ_File_Debug_Device() override;

    void lock(int level) override;
    // Writes the collected line with one write(2), so every line is in the
    // file when it ends. An error or warning line (level 0 or 1) whose text
    // did not end in a line end gets one, so that it does not run into the
    // next line.
    void unlock() override;
    void vprintf(const char* format, va_list args) override VIZ_PRINTF_FORMAT(2, 0);
    void set_enabled(bool enabled) override;
    // Open and enabled.
    bool is_enabled() override;
    void on_shutdown() override {}
    bool is_valid() override;
    // Flushes; closes an owned file. True when that succeeded.
    bool close() override;
    std::string set_size_bound(uint64_t max_bytes, const char* pattern) override;

private:
    static int grow_line(VIZ_Vformatter_Buffer* buffer);
    // Doubles the line's room; false when memory is out.
    bool grow_capacity();
    void write_line();
    // The current file's part of the bound: two fifths.
    uint64_t part() const { return max_bytes_ / 5 * 2; }
    // With a bound: sets the file aside once it holds its part.
    void keep_bound();
    // Removes the oldest files of the pattern until all fit in the bound.
    void prune();

    VIZ_Critical_Section lock_;
    int fd_ = -1;            // where lines go; -1 when closed or not opened
    FILE* stream_ = nullptr; // the standard stream, flushed before each line
    bool owned_ = false;
    bool enabled_ = true;
    std::string path_;              // the owned file's name
    std::string folder_;            // of the pattern, with its '/'
    VIZ_Log_Name_Shape name_shape_; // the names prune may remove
    uint64_t max_bytes_ = 0;        // 0: no bound
    int depth_ = 0;                 // lock() calls not yet matched by unlock()
    int level_ = 0;                 // of the line being collected
    // The line being collected.
    char* line_ = nullptr;
    size_t line_length_ = 0;
    size_t line_capacity_ = 0;
};

// The factory hook: NULL for the standard names (the manager makes those
// itself), else a file device on the (expanded) name.
VIZ_Debug_Device* CreateDebugDevice(const char* name);

// Installs CreateDebugDevice; must run before the runtime starts.
void InitUILogging();
