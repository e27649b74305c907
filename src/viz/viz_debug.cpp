/*
 * Formats log lines and sends them to one shared output device. A print or dump call filters on
 * the group's atomics, then goes through the manager, where begin_line takes the lock and writes
 * the prefix, the caller's text follows, and end_line releases the lock. Settings read from the
 * file wait as pending configs until a group of that name registers and takes them over; a reload
 * hands them to groups that are already registered. The groups find the manager through one atomic
 * pointer, so a group that lives before or after the manager writes nothing.
 */
#include "viz/viz_debug.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "viz/viz_exception.h"
#include "viz/viz_file.h"
#include "viz/viz_ini.h"
#include "viz/viz_kernel_object.h"
#include "viz/viz_log_device.h"
#include "viz/viz_string_list.h"
#include "viz/viz_time.h"

namespace {

// Set by create_instance and cleared in the manager's destructor. Groups read it without a lock,
// and null means there is nowhere to log.
std::atomic<VIZ_Debug_Manager*> instance_{nullptr};

constexpr size_t names_buffer_size = 10240;
constexpr size_t section_buffer_size = 512;
constexpr size_t prefix_size = 100;

// Indexed by tm_mon, which counts from 0, so 11 gives "Dec". The table keeps the names English
// whatever the locale is.
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A settings value trimmed of blanks and control characters at both ends.
VIZ_String setting(const VIZ_String_List& lines, const char* key)
{
    VIZ_String v = lines.get_value(key);
    const char* s = v.c_str();
    size_t b = 0, e = v.length();
    // The bytes are compared as unsigned so that those of 0x80 and above, as in UTF-8 text, are
    // not taken for control characters. For "  1\r" b stops at 2 and e at 3, which leaves "1"; a
    // value of blanks alone ends with b == e and gives an empty string.
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return v.substr(b, e - b);
}

bool bool_setting(const VIZ_String_List& lines, const char* key)
{
    return setting(lines, key) == "1";
}

int32_t int_setting(const VIZ_String_List& lines, const char* key)
{
    // strtol gives 0 for text that does not start with a number and stops at the first character
    // that does not fit, so "12abc" is 12. The clamp keeps a large value from wrapping in the
    // cast: where long has 64 bits, 99999999999 becomes 2147483647.
    const long v = strtol(setting(lines, key).c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

// A group section's settings: every key it lacks counts as false or 0.
VIZ_Debug_Settings group_settings(const VIZ_String_List& lines)
{
    VIZ_Debug_Settings s;
    s.enabled = bool_setting(lines, "enabled");
    s.max_level = int_setting(lines, "max_level");
    // Starts from no flags instead of default_flags, so a section has to name each prefix part it
    // wants. With print_tid, print_time and print_gname set to 1 the result is 0x01 | 0x40 | 0x20
    // = 0x61.
    s.flags = 0;
    if (bool_setting(lines, "print_tid"))
        s.flags |= VIZ_Debug_Settings::print_tid;
    if (bool_setting(lines, "print_tname"))
        s.flags |= VIZ_Debug_Settings::print_tname;
    if (bool_setting(lines, "print_gname"))
        s.flags |= VIZ_Debug_Settings::print_gname;
    if (bool_setting(lines, "print_ms_time"))
        s.flags |= VIZ_Debug_Settings::print_ms_time;
    if (bool_setting(lines, "print_time"))
        s.flags |= VIZ_Debug_Settings::print_time;
    if (bool_setting(lines, "print_level"))
        s.flags |= VIZ_Debug_Settings::print_level;
    return s;
}

void dump_group(FILE* f, const char* name, const VIZ_Debug_Settings& s)
{
    // Turns a masked flag into 1 or 0, since the raw bit (0x40 for print_time) would not be read
    // back as true by bool_setting.
    auto bit = [&s](uint32_t b) { return (s.flags & b) ? 1 : 0; };
    VIZ_fprintf(f,
                "[%s]\nenabled = %d\nmax_level = %d\nprint_tid = %d\nprint_tname = %d\n"
                "print_gname = %d\nprint_ms_time = %d\nprint_time = %d\nprint_level = %d\n\n",
                name, s.enabled ? 1 : 0, static_cast<int>(s.max_level),
                bit(VIZ_Debug_Settings::print_tid), bit(VIZ_Debug_Settings::print_tname),
                bit(VIZ_Debug_Settings::print_gname), bit(VIZ_Debug_Settings::print_ms_time),
                bit(VIZ_Debug_Settings::print_time), bit(VIZ_Debug_Settings::print_level));
}

// Appends formatted text to the prefix; what does not fit is cut.
struct Prefix {
    char text[prefix_size];
    size_t used = 0;

    void add(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3)
    {
        // With 99 characters used only the terminator's place is left, so further parts are
        // dropped.
        if (used + 1 >= sizeof text)
            return;
        va_list args;
        va_start(args, format);
        VIZ_vsnprintf(text + used, sizeof text - used, format, args);
        va_end(args);
        // Measures what was really stored instead of relying on a returned length, which for
        // printf-style functions can be the uncut one. With 95 characters used, a part of 10 is
        // cut to 4 and used becomes 99, still inside the buffer.
        used += strlen(text + used);
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Groups

VIZ_Debug_Group::VIZ_Debug_Group(const char* name, bool enabled, int32_t max_level, uint32_t flags)
    : name_(name ? name : ""), enabled_(enabled), max_level_(max_level), flags_(flags)
{
    // Registration comes after the members are set because register_group reads the name and may
    // replace the constructor's settings with those of a pending config.
    if (VIZ_Debug_Manager* m = VIZ_Debug_Manager::peek())
        m->register_group(this);
}

VIZ_Debug_Group::~VIZ_Debug_Group()
{
    // The manager may already be gone, in which case peek returns null and there is no list to
    // leave. Otherwise unregister_group waits for the manager lock, so a line being written for
    // this group is finished first.
    if (VIZ_Debug_Manager* m = VIZ_Debug_Manager::peek())
        m->unregister_group(this);
}

VIZ_Debug_Settings VIZ_Debug_Group::settings() const noexcept
{
    // Three separate loads, not one snapshot: while another thread runs set_settings the result
    // can mix old and new fields.
    VIZ_Debug_Settings s;
    s.enabled = enabled_.load(std::memory_order_relaxed);
    s.max_level = max_level_.load(std::memory_order_relaxed);
    s.flags = flags_.load(std::memory_order_relaxed);
    return s;
}

void VIZ_Debug_Group::set_settings(const VIZ_Debug_Settings& s) noexcept
{
    enabled_.store(s.enabled, std::memory_order_relaxed);
    max_level_.store(s.max_level, std::memory_order_relaxed);
    flags_.store(s.flags, std::memory_order_relaxed);
}

void VIZ_Debug_Group::vprint(int level, const char* format, va_list args)
{
    if (!is_enabled(level))
        return;
    vforce_print(level, format, args);
}

void VIZ_Debug_Group::vforce_print(int level, const char* format, va_list args)
{
    if (VIZ_Debug_Manager* m = VIZ_Debug_Manager::peek())
        m->vprint(this, level, format, args);
}

void VIZ_Debug_Group::vdump(int level, const void* bytes, size_t count, const char* format,
                            va_list args)
{
    if (!is_enabled(level))
        return;
    vforce_dump(level, bytes, count, format, args);
}

void VIZ_Debug_Group::vforce_dump(int level, const void* bytes, size_t count, const char* format,
                                  va_list args)
{
    if (VIZ_Debug_Manager* m = VIZ_Debug_Manager::peek())
        m->vdump(this, level, bytes, count, format, args);
}

void VIZ_Debug_Print(VIZ_Debug_Group* group, int level, const char* format, ...)
{
    // The level is tested before va_start so that a rejected call does no formatting work. The
    // forced variant is called afterwards because the filter has already been applied; a null
    // group is ignored.
    if (!group || !group->is_enabled(level))
        return;
    va_list args;
    va_start(args, format);
    group->vforce_print(level, format, args);
    va_end(args);
}

void VIZ_Debug_Print(VIZ_Debug_Group& group, int level, const char* format, ...)
{
    if (!group.is_enabled(level))
        return;
    va_list args;
    va_start(args, format);
    group.vforce_print(level, format, args);
    va_end(args);
}

void VIZ_Debug_Force_Print(VIZ_Debug_Group* group, int level, const char* format, ...)
{
    if (!group)
        return;
    va_list args;
    va_start(args, format);
    group->vforce_print(level, format, args);
    va_end(args);
}

void VIZ_Debug_Dump(VIZ_Debug_Group* group, int level, const void* bytes, size_t count,
                    const char* format, ...)
{
    if (!group || !group->is_enabled(level))
        return;
    va_list args;
    va_start(args, format);
    group->vforce_dump(level, bytes, count, format, args);
    va_end(args);
}

void VIZ_Debug_Force_Dump(VIZ_Debug_Group* group, int level, const void* bytes, size_t count,
                          const char* format, ...)
{
    if (!group)
        return;
    va_list args;
    va_start(args, format);
    group->vforce_dump(level, bytes, count, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// The manager

void VIZ_Debug_Manager::create_instance()
{
    VIZ_ASSERT(!instance_.load());
    if (instance_.load())
        return;
    auto* m = new VIZ_Debug_Manager();
    instance_.store(m);
    if (VIZ_Get_Load_Debug_Settings()) {
        m->load_settings(default_settings_file().c_str());
    } else {
        // create_device expects the lock to be held by its caller. The other branch needs no guard
        // here because load_settings takes the lock itself.
        VIZ_Guard g(m->lock_);
        m->create_device("os_debug");
    }
}

void VIZ_Debug_Manager::destroy_instance()
{
    VIZ_Debug_Manager* m = instance_.load();
    VIZ_ASSERT(m);
    // The destructor clears instance_ itself, at the point in its own sequence where groups have
    // to stop finding the manager.
    delete m;
}

VIZ_Debug_Manager* VIZ_Debug_Manager::instance()
{
    VIZ_Debug_Manager* m = instance_.load();
    VIZ_ASSERT(instance_);
    return m;
}

VIZ_Debug_Manager* VIZ_Debug_Manager::peek() noexcept { return instance_.load(); }

VIZ_String VIZ_Debug_Manager::default_settings_file()
{
    return VIZ_Get_Module_File_Name() + ".ini";
}

bool VIZ_Debug_Manager::is_standard_device_name(const char* name)
{
    // These names must match the ones create_device compares, where any other name is passed on to
    // a file device.
    return name && (strcmp(name, "os_debug") == 0 || strcmp(name, "stdout") == 0 || strcmp(name, "stderr") == 0);
}

VIZ_Debug_Manager::VIZ_Debug_Manager() : start_tick_(VIZ_OS::tick_count())
{
    configs_.reserve(16);
    groups_.reserve(16);
}

VIZ_Debug_Manager::~VIZ_Debug_Manager()
{
    VIZ_ASSERT(instance_.load() == this);
    {
        VIZ_Guard g(lock_);
        groups_.erase(std::remove(groups_.begin(), groups_.end(), nullptr), groups_.end());
        if (!groups_.empty())
            VIZ_OS_Debug_Print("VIZ_Debug_Manager, groups_ is not empty, %u\n",
                               static_cast<unsigned>(groups_.size()));
        // Cleared before the device is deleted, so that groups destroyed later get null from peek
        // and do not call into a manager that no longer exists. Groups still in the list are only
        // counted for the report; the manager does not own them.
        instance_.store(nullptr);
        delete device_;
        device_ = nullptr;
    }
    VIZ_OS_Debug_Print("VIZ_Debug_Manager has been shut down\n");
}

void VIZ_Debug_Manager::shutdown_device()
{
    VIZ_Guard g(lock_);
    // The device is notified but stays in place, so later lines still go through the checks in
    // begin_line.
    if (device_)
        device_->on_shutdown();
}

void VIZ_Debug_Manager::create_device(const char* name)
{
    // The caller holds the lock and has already deleted or cleared the previous device, because
    // device_ is overwritten below without a delete. An installed factory is asked first, even for
    // the standard names; when it returns null the built-in devices are used.
    VIZ_Debug_Device* d = nullptr;
    if (VIZ_Device_Factory factory = VIZ_Get_Device_Factory())
        d = factory(name);
    if (!d) {
        if (strcmp(name, "os_debug") == 0)
            d = new VIZ_OS_Debug_Device();
        else if (strcmp(name, "stdout") == 0)
            d = new VIZ_File_Debug_Device(stdout);
        else if (strcmp(name, "stderr") == 0)
            d = new VIZ_File_Debug_Device(stderr);
        else
            d = new VIZ_File_Debug_Device(name);
    }
    device_ = d;
    // Kept so that begin_line can build the same device again after it lost its output.
    log_device_ = name;
}

void VIZ_Debug_Manager::load_settings(const char* file_name)
{
    VIZ_Guard g(lock_);
    FILE* f = fopen(file_name, "r");
    if (!f) {
        VIZ_OS_Debug_Print("VIZ_Debug_Manager, '%s' is not found\n", file_name);
    } else {
        FILE_stream stream(f);
        std::unique_ptr<char[]> names(new char[names_buffer_size]);
        char lines_block[section_buffer_size];
        const size_t names_length = read_section_names(stream, names.get(), names_buffer_size);
        if (names_length == 0) {
            VIZ_OS_Debug_Print("VIZ_Debug_Manager, '%s' is empty\n", file_name);
        } else {
            // The names lie one after another, each ended by a NUL, and an empty name ends the
            // list: "a\0b\0\0" yields "a", then "b".
            for (const char* name = names.get(); *name; name += strlen(name) + 1) {
                // The previous read moved the file position, so each section is looked up from the
                // top of the file.
                rewind(f);
                const size_t n = read_section(stream, name, lines_block, sizeof lines_block);
                VIZ_String_List lines;
                lines.from_block(lines_block, n + 1);
                if (strcmp(name, "Debug_Manager") == 0) {
                    // Only the first such section counts.
                    if (device_ || lines.empty())
                        continue;
                    global_time_ = bool_setting(lines, "global_time");
                    create_device(setting(lines, "log_device").c_str());
                    VIZ_ASSERT(device_);
                    if (device_) {
                        // A Debug_Manager section without "enabled = 1" switches the device off.
                        // When there is no such section at all, the fallback at the end leaves its
                        // device in the state it was constructed with.
                        device_->set_enabled(bool_setting(lines, "enabled"));
                        // A missing, zero or negative value sets no bound. The widening before the
                        // multiplication keeps large values from overflowing; 64 becomes 65536
                        // bytes.
                        const int32_t kb = int_setting(lines, "max_size_kb");
                        const std::string refused =
                            kb > 0 ? device_->set_size_bound(static_cast<uint64_t>(kb) * 1024, log_device_.c_str())
                                   : std::string();
                        if (!refused.empty()) {
                            // In the log itself, where its reader looks for why it grows.
                            VIZ_OS_Debug_Print("VIZ_Debug_Manager, %s\n", refused.c_str());
                            // Written straight to the device, as no group is involved. The
                            // device's own lock brackets the text just as begin_line and end_line
                            // do it.
                            device_->lock(0);
                            device_->printf("%s\n", refused.c_str());
                            device_->unlock();
                        }
                    }
                } else if (!lines.empty()) {
                    // The section is only queued here, even if a group of that name is already
                    // registered; register_group or reload hands it over.
                    auto config = std::make_unique<Config>();
                    config->name = name;
                    config->settings = group_settings(lines);
                    config->valid = true;
                    configs_.push_back(std::move(config));
                }
            }
            // The count is the number of pending group sections, so Debug_Manager and empty
            // sections are not part of it.
            VIZ_OS_Debug_Print("VIZ_Debug_Manager, '%s', %d section(s) read\n", file_name,
                               static_cast<int>(configs_.size()));
        }
        fclose(f);
    }
    // Reached with no device when the file is missing, has no sections, or has no usable
    // Debug_Manager section.
    if (!device_) {
        create_device("os_debug");
        VIZ_ASSERT(device_);
    }
}

void VIZ_Debug_Manager::reload(const char* file_name)
{
    const VIZ_String default_name = file_name ? VIZ_String() : default_settings_file();
    // load_settings takes the same lock again further down, so lock_ has to allow a second entry
    // by the thread that holds it. Holding it throughout keeps other threads from logging while
    // there is no device.
    VIZ_Guard g(lock_);
    configs_.clear();
    delete device_;
    // Must be null before loading, because load_settings accepts a Debug_Manager section, and
    // creates its fallback, only while there is no device.
    device_ = nullptr;
    // Reset by hand because a file without a Debug_Manager section would leave the old value
    // standing.
    global_time_ = false;
    load_settings(file_name ? file_name : default_name.c_str());
    for (VIZ_Debug_Group* group : groups_) {
        if (!group)
            continue;
        for (auto it = configs_.begin(); it != configs_.end(); ++it) {
            if ((*it)->name == group->name()) {
                group->set_settings((*it)->settings);
                // A config is used up when a group takes it, so the list keeps the sections still
                // waiting for one. The erase invalidates the iterator, hence the break right after
                // it.
                configs_.erase(it);
                break;
            }
        }
    }
}

void VIZ_Debug_Manager::register_group(VIZ_Debug_Group* group)
{
    // The lock makes the search and the insertion one step: a reload on another thread sees the
    // group either not at all or fully registered.
    VIZ_Guard g(lock_);
    for (auto it = configs_.begin(); it != configs_.end(); ++it) {
        if ((*it)->name == group->name()) {
            group->set_settings((*it)->settings);
            configs_.erase(it);
            break;
        }
    }
    groups_.push_back(group);
}

void VIZ_Debug_Manager::unregister_group(VIZ_Debug_Group* group)
{
    VIZ_Guard g(lock_);
    groups_.erase(std::remove(groups_.begin(), groups_.end(), group), groups_.end());
}

bool VIZ_Debug_Manager::get_group_settings(const char* name, VIZ_Debug_Settings& settings)
{
    VIZ_Guard g(lock_);
    // Live groups come first because their settings are the ones in effect; a config is only
    // waiting for its group. When neither is found, the caller's settings stay untouched.
    for (VIZ_Debug_Group* group : groups_) {
        if (strcmp(group->name(), name) == 0) {
            settings = group->settings();
            return true;
        }
    }
    for (const auto& c : configs_) {
        if (c->name == name) {
            settings = c->settings;
            return true;
        }
    }
    return false;
}

bool VIZ_Debug_Manager::set_group_settings(const char* name, const VIZ_Debug_Settings& settings,
                                           bool create)
{
    VIZ_Guard g(lock_);
    bool found = false;
    // Does not stop at the first match, so groups that share a name, and a pending config of that
    // name, all end up with the same settings.
    for (VIZ_Debug_Group* group : groups_) {
        if (strcmp(group->name(), name) == 0) {
            group->set_settings(settings);
            found = true;
        }
    }
    for (const auto& c : configs_) {
        if (c->name == name) {
            c->settings = settings;
            found = true;
        }
    }
    if (found || !create)
        return found;
    // Left pending, so the settings take effect when a group of this name is constructed.
    auto config = std::make_unique<Config>();
    config->name = name;
    config->settings = settings;
    config->valid = true;
    configs_.push_back(std::move(config));
    return true;
}

void VIZ_Debug_Manager::get_names(VIZ_String_List& names)
{
    VIZ_Guard g(lock_);
    // The caller's old entries are dropped. A name that is both pending and registered is listed
    // twice.
    names.clear();
    for (const auto& c : configs_)
        names.push_back(c->name);
    for (VIZ_Debug_Group* group : groups_)
        names.push_back(group->name());
}

void VIZ_Debug_Manager::dump_settings(FILE* stream)
{
    if (!stream)
        return;
    VIZ_Guard g(lock_);
    VIZ_fprintf(stream, "[Debug_Manager]\nenabled = %d\nlog_device = %s\nglobal_time = %d\n\n",
                (device_ && device_->is_enabled()) ? 1 : 0, log_device_.c_str(),
                global_time_ ? 1 : 0);
    for (const auto& c : configs_)
        dump_group(stream, c->name.c_str(), c->settings);
    for (VIZ_Debug_Group* group : groups_)
        dump_group(stream, group->name(), group->settings());
}

VIZ_String VIZ_Debug_Manager::log_device()
{
    VIZ_Guard g(lock_);
    return log_device_;
}

bool VIZ_Debug_Manager::global_time()
{
    VIZ_Guard g(lock_);
    return global_time_;
}

bool VIZ_Debug_Manager::begin_line(const VIZ_Debug_Group* group, int level)
{
    // On success the lock stays held on return, and end_line must follow to release it; each
    // failing path releases it here.
    lock_.lock();
    if (!device_ || !device_->is_enabled()) {
        lock_.unlock();
        return false;
    }
    if (!device_->is_valid()) {
        // Replace a device that lost its output, once per line; a
        // replacement that is no better stays disabled until a reload.
        device_->close();
        delete device_;
        device_ = nullptr;
        // Copied first because create_device assigns log_device_ from the pointer it is given.
        const VIZ_String name = log_device_;
        create_device(name.c_str());
        if (!device_ || !device_->is_valid()) {
            if (device_)
                device_->set_enabled(false);
            lock_.unlock();
            return false;
        }
    }

    const uint32_t flags = group->flags_.load(std::memory_order_relaxed);
    Prefix p;
    // The flags may select no part at all, and the prefix is printed in any case, so it has to
    // start as an empty string.
    p.text[0] = '\0';
    switch (flags & (VIZ_Debug_Settings::print_tid | VIZ_Debug_Settings::print_tname)) {
    case VIZ_Debug_Settings::print_tid:
        p.add("{0x%03x} ", VIZ_OS::current_thread_id());
        break;
    case VIZ_Debug_Settings::print_tname:
        p.add("{%s} ", "");
        break;
    case VIZ_Debug_Settings::print_tid | VIZ_Debug_Settings::print_tname:
        p.add("{%s, 0x%03x} ", "", VIZ_OS::current_thread_id());
        break;
    default:
        break;
    }
    if (flags & VIZ_Debug_Settings::print_ms_time) {
        const uint32_t tick = VIZ_OS::tick_count();
        // The unsigned subtraction stays right when the 32-bit tick wraps: from 0xFFFFFFF0 to 0x10
        // it gives 32, printed as "[0.032]".
        const uint32_t ms = global_time_ ? tick : tick - start_tick_;
        p.add("[%u.%03u] ", ms / 1000, ms % 1000);
    } else if (flags & VIZ_Debug_Settings::print_time) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        struct tm local;
        if (localtime_r(&now.tv_sec, &local)) {
            VIZ_ASSERT(local.tm_mon >= 0 && local.tm_mon < 12);
            const char* month = (local.tm_mon >= 0 && local.tm_mon < 12) ? month_names[local.tm_mon] : "???";
            p.add("[%s %02d %02d:%02d:%02d.%03d] ", month, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
        }
    }
    if (flags & VIZ_Debug_Settings::print_level)
        p.add("%d ", level);
    if (flags & VIZ_Debug_Settings::print_gname)
        p.add("[%s] ", group->name());

    device_->lock(level);
    // Passed as an argument and not as the format, since a group name may contain a percent sign.
    device_->printf("%s", p.text);
    return true;
}

void VIZ_Debug_Manager::end_line()
{
    // Released in the reverse order of begin_line: the device's lock is the inner one.
    device_->unlock();
    lock_.unlock();
}

void VIZ_Debug_Manager::vprint(const VIZ_Debug_Group* group, int level, const char* format,
                               va_list args)
{
    if (!begin_line(group, level))
        return;
    device_->vprintf(format, args);
    end_line();
}

void VIZ_Debug_Manager::vdump(const VIZ_Debug_Group* group, int level, const void* bytes,
                              size_t count, const char* format, va_list args)
{
    if (!begin_line(group, level))
        return;
    device_->vprintf(format, args);
    const auto* data = static_cast<const unsigned char*>(bytes);
    // For 20 bytes this writes two rows, at offsets 0000 and 0010, the second with 4 bytes. A null
    // pointer or a zero count leaves only the caller's text.
    for (size_t line = 0; data && line < count; line += 16) {
        const size_t n = std::min<size_t>(16, count - line);
        char text[128];
        int used = VIZ_snprintf(text, sizeof text, "   %04X: ", static_cast<unsigned>(line));
        for (size_t i = 0; i < n; ++i)
            used += VIZ_snprintf(text + used, sizeof text - used, "%02X%c", data[line + i],
                                 i == 7 ? '-' : ' ');
        // Each byte takes 3 columns, so padding to 50 lines up the text column: a full row gets 2
        // blanks, a row of 4 bytes gets 38. Even with an 8-digit offset a row needs 81 bytes
        // including the terminator, which fits the buffer.
        for (size_t i = 3 * n; i < 50; ++i)
            text[used++] = ' ';
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = data[line + i];
            text[used++] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        text[used++] = '\n';
        text[used] = '\0';
        device_->printf("%s", text);
    }
    end_line();
}
