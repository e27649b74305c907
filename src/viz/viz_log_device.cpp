#include "viz/viz_log_device.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "viz/viz_beneath.h"
#include "viz/viz_exception.h"
#include "viz/viz_object_manager.h"

bool VIZ_Log_Refusal_First(const char* path)
{
    static std::mutex said_lock;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> g(said_lock);
    return said.insert(path).second;
}

namespace {

// A line buffer that grew beyond this for one huge line is given back
// after the line.
constexpr size_t kept_line_capacity = 1 << 20;

// Whether a refusal of the log file at path is told for the first time in
// the process: every copy of the runtime in it (the engine library has its
// own) asks the record the program exports, or its own where the program
// exports none.
bool FirstInProcess(const std::string& path)
{
    using First = int (*)(const char*);
    static const First exported = reinterpret_cast<First>(::dlsym(RTLD_DEFAULT, kLogRefusalFirstInProgram));
    return exported ? exported(path.c_str()) != 0 : VIZ_Log_Refusal_First(path.c_str());
}

// Opens the log file for appending as the process's own regular file of
// one name, reached without a link (viz_beneath.h); a file that cannot be
// written is said once per name on the standard error, which is
// service.log under the service manager.
int OpenLogFile(const std::string& path)
{
    std::string why;
    struct stat st;
    bool fresh = false;
    int fd = VIZ_OpenRegularBeneath(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666, st, fresh, &why);
    if (fd >= 0 && !fresh && st.st_uid != ::geteuid()) {
        why = path + " is owned by uid " + std::to_string(st.st_uid) + ", not by the account that writes it (uid " +
            std::to_string(::geteuid()) + ")";
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    if (FirstInProcess(path))
        fprintf(stderr, "log_device: the log file cannot be written, its lines are lost: %s\n", why.c_str());
    return -1;
}

// The line sink of one vprintf call.
struct Line_Sink {
    VIZ_Vformatter_Buffer vb;
    char** line;
    size_t* capacity;
};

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

void VIZ_OS_Debug_Device::lock(int level)
{
    lock_.lock();
    if (depth_++ == 0) {
        level_ = level;
        line_open_ = false;
    }
}

void VIZ_OS_Debug_Device::unlock()
{
    if (depth_ > 0 && --depth_ == 0 && line_open_ && level_ <= 1)
        VIZ_OS_Debug_Output("\n");
    lock_.unlock();
}

void VIZ_OS_Debug_Device::vprintf(const char* format, va_list args)
{
    // With nobody listening the text would go nowhere: skip the formatting.
    if (!VIZ_Debug_Output_Active())
        return;
    char text[1024];
    VIZ_vsnprintf(text, sizeof text, format, args);
    VIZ_OS_Debug_Output(text);
    const size_t length = strlen(text);
    if (length > 0)
        line_open_ = text[length - 1] != '\n';
}

// ---------------------------------------------------------------------------

VIZ_File_Debug_Device::VIZ_File_Debug_Device(const char* file_name) : owned_(true), path_(file_name ? file_name : "")
{
    // Append, not truncate: other runtimes of this process (the engine
    // beside the service) and earlier engine runs write the same file.
    fd_ = OpenLogFile(path_);
    VIZ_OS_Debug_Print("VIZ_File_Debug_Device created for '%s'\n", file_name ? file_name : "");
}

VIZ_File_Debug_Device::VIZ_File_Debug_Device(FILE* standard_stream)
    : fd_(standard_stream ? fileno(standard_stream) : -1), stream_(standard_stream), owned_(false)
{
    VIZ_OS_Debug_Print("VIZ_File_Debug_Device created for standard device\n");
}

VIZ_File_Debug_Device::~VIZ_File_Debug_Device()
{
    close();
    free(line_);
}

void VIZ_File_Debug_Device::lock(int level)
{
    lock_.lock();
    if (depth_++ == 0)
        level_ = level;
}

void VIZ_File_Debug_Device::unlock()
{
    if (depth_ > 0 && --depth_ == 0) {
        if (level_ <= 1 && line_length_ > 0 && line_[line_length_ - 1] != '\n') {
            if (line_length_ < line_capacity_ || grow_capacity())
                line_[line_length_++] = '\n';
        }
        write_line();
    }
    lock_.unlock();
}

bool VIZ_File_Debug_Device::grow_capacity()
{
    const size_t capacity = line_capacity_ ? line_capacity_ * 2 : 512;
    char* grown = static_cast<char*>(realloc(line_, capacity));
    if (!grown)
        return false;
    line_ = grown;
    line_capacity_ = capacity;
    return true;
}

int VIZ_File_Debug_Device::grow_line(VIZ_Vformatter_Buffer* b)
{
    Line_Sink* sink = reinterpret_cast<Line_Sink*>(b);
    const size_t used = (size_t)(b->curpos - *sink->line);
    const size_t capacity = *sink->capacity ? *sink->capacity * 2 : 512;
    char* grown = static_cast<char*>(realloc(*sink->line, capacity));
    if (!grown)
        return 1; // the line is cut where the memory ended
    *sink->line = grown;
    *sink->capacity = capacity;
    b->curpos = grown + used;
    b->endpos = grown + capacity;
    return 0;
}

void VIZ_File_Debug_Device::vprintf(const char* format, va_list args)
{
    VIZ_Guard g(lock_);
    if (fd_ < 0)
        return;
    Line_Sink sink{{line_ + line_length_, line_ + line_capacity_}, &line_, &line_capacity_};
    vformatter(&VIZ_File_Debug_Device::grow_line, &sink.vb, format, args);
    if (line_)
        line_length_ = (size_t)(sink.vb.curpos - line_);
    if (depth_ == 0) // text outside lock/unlock is a line of its own
        write_line();
}

void VIZ_File_Debug_Device::write_line()
{
    if (fd_ >= 0 && line_length_) {
        if (stream_)
            fflush(stream_); // keep the order with other users of the stream
        const char* p = line_;
        size_t left = line_length_;
        while (left) {
            const ssize_t n = write(fd_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // a full disk or a closed stream: the line is lost
            p += n;
            left -= (size_t)n;
        }
        if (max_bytes_)
            keep_bound();
    }
    line_length_ = 0;
    if (line_capacity_ > kept_line_capacity) {
        free(line_);
        line_ = nullptr;
        line_capacity_ = 0;
    }
}

void VIZ_File_Debug_Device::set_enabled(bool enabled)
{
    VIZ_Guard g(lock_);
    enabled_ = enabled;
}

bool VIZ_File_Debug_Device::is_enabled()
{
    VIZ_Guard g(lock_);
    return fd_ >= 0 && enabled_;
}

bool VIZ_File_Debug_Device::is_valid()
{
    VIZ_Guard g(lock_);
    return fd_ >= 0;
}

std::string VIZ_File_Debug_Device::set_size_bound(uint64_t max_bytes, const char* pattern)
{
    VIZ_Guard g(lock_);
    if (!owned_)
        return {};
    const std::string written = pattern ? pattern : path_;
    std::string reason;
    if (max_bytes) {
        const size_t slash = written.rfind('/');
        name_shape_ = VIZ_Log_Name_Shape::of(slash == std::string::npos ? written : written.substr(slash + 1), reason);
        folder_ = slash == std::string::npos ? "./" : written.substr(0, slash + 1);
        if (reason.empty() && folder_.find('%') != std::string::npos)
            reason = "it has a conversion in its folder";
    }
    if (!reason.empty()) {
        max_bytes_ = 0;
        return "max_size_kb: log_device \"" + written + "\" is not bounded, nothing is removed: " + reason;
    }
    max_bytes_ = max_bytes;
    if (max_bytes_) {
        keep_bound();
        prune();
    }
    return {};
}

void VIZ_File_Debug_Device::keep_bound()
{
    struct stat open_file;
    if (fd_ < 0 || fstat(fd_, &open_file) != 0 || (uint64_t)open_file.st_size < part())
        return;
    // Set aside only while the name is still this file: another writer may
    // have done it already, and its new file is then followed.
    struct stat named;
    if (stat(path_.c_str(), &named) == 0 && named.st_ino == open_file.st_ino && named.st_dev == open_file.st_dev)
        rename(path_.c_str(), (path_ + ".1").c_str());
    const int fd = OpenLogFile(path_);
    if (fd >= 0) {
        ::close(fd_);
        fd_ = fd;
        prune();
    }
}

void VIZ_File_Debug_Device::prune()
{
    struct Found {
        std::string path;
        uint64_t size;
        timespec modified;
    };
    std::vector<Found> files;
    uint64_t total = 0;
    if (DIR* d = opendir(folder_.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (!name_shape_.matches(n))
                continue;
            const std::string path = folder_ + n;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            total += (uint64_t)st.st_size;
            files.push_back({path, (uint64_t)st.st_size, st.st_mtim});
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) {
        return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                      : a.modified.tv_nsec < b.modified.tv_nsec;
    });
    // The current file may still grow to its part: the others keep the rest.
    const std::string current = path_.find('/') == std::string::npos ? "./" + path_ : path_;
    for (const Found& f : files)
        if (f.path == current || f.path == path_)
            total -= f.size;
    for (const Found& f : files) {
        if (total <= max_bytes_ - part())
            break;
        if (f.path == current || f.path == path_)
            continue;
        if (unlink(f.path.c_str()) == 0)
            total -= f.size;
    }
}

bool VIZ_File_Debug_Device::close()
{
    VIZ_Guard g(lock_);
    if (fd_ < 0)
        return true;
    write_line();
    if (!owned_)
        return !stream_ || fflush(stream_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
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
