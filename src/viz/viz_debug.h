// Log groups and the log manager.
//
// Every component logs through a named VIZ_Debug_Group at a numeric level
// (0 error, 1 warning, 2 information, 3 and more traffic detail). A group
// writes a line when it is enabled and the level is at most its max_level;
// that check reads three relaxed atomics and takes no lock, so a suppressed
// line costs next to nothing and its arguments are never formatted.
//
// One VIZ_Debug_Manager per runtime instance (the object manager creates it
// at VIZ_Start and destroys it at the very end of VIZ_Stop) holds the
// registered groups, the settings read from the host program's log settings
// file ("<program path>.ini") and one output device (viz_log_device.h). A
// written line is: the prefix chosen by the group's flags, then the
// caller's text as formatted; the devices end a level-0 or level-1 line
// whose text has no line end, other lines get none. A group's default
// prefix is the thread id, the local wall-clock time with milliseconds and
// the group's name; when a group has both time flags the time since the
// start wins. The manager lock is held for the whole line (and the
// device's own lock inside it), so lines of different threads never
// interleave.
//
// Settings file: section "Debug_Manager" (log_device, enabled, global_time)
// and one section per group name (enabled, max_level, print_tid,
// print_tname, print_gname, print_ms_time, print_time, print_level). Section
// names compare exactly; a boolean is true only for the trimmed value "1";
// a group section replaces all of that group's settings. dump_settings
// writes the same format back.
//
// Groups: the name is not copied; it must outlive the group (groups are
// singletons with literal names). A group registers with the manager that
// exists when it is constructed; one constructed while no runtime runs
// stays unregistered and writes nothing.
//
// Threads: any thread may log, and may read or change settings; settings
// changes race benignly with the unlocked level check (atomics).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "viz/viz_critical_section.h"
#include "viz/viz_printf.h"
#include "viz/viz_string.h"

class VIZ_Debug_Device;
class VIZ_String_List;

struct VIZ_Debug_Settings {
    // Flag bits: the parts of a line's prefix.
    static constexpr uint32_t print_tid = 0x01;                                     // {0x1a4}
    static constexpr uint32_t print_ms_time = 0x02;                                 // [12.345] since start (or boot)
    static constexpr uint32_t print_level = 0x08;                                   // the line's level
    static constexpr uint32_t print_tname = 0x10;                                   // thread name (always empty)
    static constexpr uint32_t print_gname = 0x20;                                   // [group]
    static constexpr uint32_t print_time = 0x40;                                    // [Dec 14 10:11:12.345] local
    static constexpr uint32_t default_flags = print_tid | print_time | print_gname; // 97

    bool enabled = true;
    int32_t max_level = 1;
    uint32_t flags = default_flags;
};

class VIZ_Debug_Group {
public:
    explicit VIZ_Debug_Group(const char* name, bool enabled = true, int32_t max_level = 1,
                             uint32_t flags = VIZ_Debug_Settings::default_flags);
    ~VIZ_Debug_Group();
    VIZ_Debug_Group(const VIZ_Debug_Group&) = delete;
    VIZ_Debug_Group& operator=(const VIZ_Debug_Group&) = delete;

    const char* name() const noexcept { return name_; }

    // Enabled and level <= max_level (signed, so negative levels always pass
    // an enabled group).
    bool is_enabled(int level) const noexcept
    {
        return enabled_.load(std::memory_order_relaxed) &&
            level <= max_level_.load(std::memory_order_relaxed);
    }
    VIZ_Debug_Settings settings() const noexcept;
    void set_settings(const VIZ_Debug_Settings& s) noexcept;

    // Filtered by the group.
    void vprint(int level, const char* format, va_list args) VIZ_PRINTF_FORMAT(3, 0);
    void vdump(int level, const void* bytes, size_t count, const char* format, va_list args)
        VIZ_PRINTF_FORMAT(5, 0);
    // Written whenever the device writes.
    void vforce_print(int level, const char* format, va_list args) VIZ_PRINTF_FORMAT(3, 0);
    void vforce_dump(int level, const void* bytes, size_t count, const char* format, va_list args)
        VIZ_PRINTF_FORMAT(5, 0);

private:
    friend class VIZ_Debug_Manager;
    const char* name_;
    std::atomic<bool> enabled_;
    std::atomic<int32_t> max_level_;
    std::atomic<uint32_t> flags_;
};

// The log call. Nothing is formatted when the group rejects the level.
void VIZ_Debug_Print(VIZ_Debug_Group* group, int level, const char* format, ...)
    VIZ_PRINTF_FORMAT(3, 4);
void VIZ_Debug_Print(VIZ_Debug_Group& group, int level, const char* format, ...)
    VIZ_PRINTF_FORMAT(3, 4);
void VIZ_Debug_Force_Print(VIZ_Debug_Group* group, int level, const char* format, ...)
    VIZ_PRINTF_FORMAT(3, 4);
// The line, then the bytes as a hex dump of 16 bytes a line.
void VIZ_Debug_Dump(VIZ_Debug_Group* group, int level, const void* bytes, size_t count,
                    const char* format, ...) VIZ_PRINTF_FORMAT(5, 6);
void VIZ_Debug_Force_Dump(VIZ_Debug_Group* group, int level, const void* bytes, size_t count,
                          const char* format, ...) VIZ_PRINTF_FORMAT(5, 6);

class VIZ_Debug_Manager {
public:
    // Called by the object manager: creation loads the default settings
    // file (unless VIZ_Set_Load_Debug_Settings(false)); destruction reports
    // groups still registered and deletes the device.
    static void create_instance();
    static void destroy_instance();
    // Asserts that a manager exists.
    static VIZ_Debug_Manager* instance();
    // The manager, or NULL while no runtime runs.
    static VIZ_Debug_Manager* peek() noexcept;

    // The default settings file: the program's path with ".ini" appended.
    static VIZ_String default_settings_file();
    // "os_debug", "stdout" or "stderr".
    static bool is_standard_device_name(const char* name);

    // The shutdown notice to the device when the runtime begins to stop.
    void shutdown_device();

    void register_group(VIZ_Debug_Group* group);
    void unregister_group(VIZ_Debug_Group* group);

    // The settings of the registered group of that name, else of the pending
    // config; false when neither exists.
    bool get_group_settings(const char* name, VIZ_Debug_Settings& settings);
    // Overwrites the settings of the group or pending config of that name;
    // creates a pending config when neither exists and create is true.
    bool set_group_settings(const char* name, const VIZ_Debug_Settings& settings, bool create);
    // Pending configs' names, then the registered groups'.
    void get_names(VIZ_String_List& names);

    // Writes the settings in the file format.
    void dump_settings(FILE* stream);
    // Drops the pending configs and the device and loads the file again
    // (NULL: the default file); registered groups take the settings of
    // their sections and keep theirs when they have none.
    void reload(const char* file_name = nullptr);

    // The line writers behind the group calls (no group filter here).
    void vprint(const VIZ_Debug_Group* group, int level, const char* format, va_list args)
        VIZ_PRINTF_FORMAT(4, 0);
    void vdump(const VIZ_Debug_Group* group, int level, const void* bytes, size_t count,
               const char* format, va_list args) VIZ_PRINTF_FORMAT(6, 0);

    // For inspection: the name the device was made from, and global_time.
    VIZ_String log_device();
    bool global_time();

    ~VIZ_Debug_Manager();

private:
    struct Config {
        VIZ_String name;
        VIZ_Debug_Settings settings;
        bool valid = false;
    };

    VIZ_Debug_Manager();
    void load_settings(const char* file_name);
    void create_device(const char* name);
    // Takes the lock, checks the device and writes the prefix; false when
    // nothing may be written (the lock is then released).
    bool begin_line(const VIZ_Debug_Group* group, int level);
    void end_line();

    VIZ_Critical_Section lock_;
    VIZ_Debug_Device* device_ = nullptr;
    VIZ_String log_device_;
    bool global_time_ = false;
    uint32_t start_tick_;
    std::vector<std::unique_ptr<Config>> configs_;
    std::vector<VIZ_Debug_Group*> groups_;
};
