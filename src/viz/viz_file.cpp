/*
 * Wraps C streams with error texts taken from errno, and copies files and handles path strings.
 * open gets a stream from fopen and hands it to adopt, which closes an earlier one first. Seeking
 * and sizing throw when no stream is open, while reading and writing return 0. viz_copy_file moves
 * data between two such objects.
 */
#include "viz/viz_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "viz/viz_debug.h"
#include "viz/viz_errno_text.h"
#include "viz/viz_exception.h"
#include "viz/viz_singleton.h"

namespace {

struct Hd_Group : VIZ_Debug_Group {
    Hd_Group() : VIZ_Debug_Group("hd", true, 1, VIZ_Debug_Settings::default_flags) {}
};

VIZ_Debug_Group* hd_group() { return VIZ_Singleton<Hd_Group>::instance(); }

constexpr size_t copy_chunk = 10240;

} // namespace

Stdio_File::Stdio_File(const char* path, const char* mode) { open(path, mode); }

Stdio_File::Stdio_File(const char* path)
{
    // When the removal succeeds, "w" creates a new file, so a process that still has the old one
    // open keeps its contents.
    unlink(path);
    open(path, "w");
}

Stdio_File::~Stdio_File() { close(); }

void Stdio_File::open(const char* path, const char* mode)
{
    // Opened before adopt touches the old stream, so a failed fopen leaves the object as it was.
    FILE* f = fopen(path, mode);
    if (!f) {
        const int e = errno;
        char buf[256];
        throw VIZ_Exception("unable to open file '%s' (%s)", path ? path : "",
                            ErrnoText(e, buf, sizeof buf));
    }
    adopt(f, path);
}

void Stdio_File::adopt(FILE* stream, const char* path)
{
    if (stream_)
        close();
    stream_ = stream;
    name_ = path;
}

bool Stdio_File::close() noexcept
{
    if (!stream_)
        return true;
    // fclose ends the stream even when it fails, so the pointer is cleared in both cases and never
    // closed twice.
    const bool ok = fclose(stream_) == 0;
    stream_ = nullptr;
    if (!ok) {
        const int e = errno;
        char buf[256];
        try {
            VIZ_Debug_Print(hd_group(), 0, "File '%s' cannot be closed: %s(%d)\n", name_.c_str(),
                            ErrnoText(e, buf, sizeof buf), e);
        } catch (...) {
            // Closing never throws; the log line is lost.
        }
    }
    return ok;
}

void Stdio_File::check_open() const
{
    if (!stream_)
        throw VIZ_Exception("file is not opened");
}

int32_t Stdio_File::size()
{
    check_open();
    char buf[256];
    fpos_t pos;
    if (fgetpos(stream_, &pos) != 0)
        throw VIZ_Exception("fgetpos error %s", ErrnoText(errno, buf, sizeof buf));
    fseek(stream_, 0, SEEK_END);
    const long end = ftell(stream_);
    if (fsetpos(stream_, &pos) != 0)
        throw VIZ_Exception("fsetpos error %s", ErrnoText(errno, buf, sizeof buf));
    // The long is limited to the result type: 3000000000 becomes 2147483647, and ftell's failure
    // value -1 passes through.
    return static_cast<int32_t>(std::clamp<long>(end, -1, INT32_MAX));
}

void Stdio_File::seek(long offset, int origin)
{
    check_open();
    if (fseek(stream_, offset, origin) != 0) {
        char buf[256];
        throw VIZ_Exception("fseek error %s", ErrnoText(errno, buf, sizeof buf));
    }
}

size_t Stdio_File::read(void* buffer, size_t item_size, size_t count)
{
    return stream_ ? fread(buffer, item_size, count, stream_) : 0;
}

size_t Stdio_File::write(const void* buffer, size_t item_size, size_t count)
{
    return stream_ ? fwrite(buffer, item_size, count, stream_) : 0;
}

void viz_copy_file(const char* source, const char* destination)
{
    Stdio_File in;
    // The source is opened first, since "wb" empties the destination: a missing source leaves it
    // untouched.
    in.open(source, "rb");
    Stdio_File out;
    out.open(destination, "wb");
    const int32_t total = in.size();
    char chunk[copy_chunk];
    int32_t done = 0;
    while (done < total) {
        // A file of 25000 bytes goes in steps of 10240, 10240 and 4520.
        const size_t want = std::min<size_t>(copy_chunk, static_cast<size_t>(total - done));
        const size_t got = in.read(chunk, 1, want);
        if (got == 0)
            break;
        out.write(chunk, 1, got);
        done += static_cast<int32_t>(got);
    }
}

VIZ_String viz_normalize_path(const char* path)
{
    if (!path)
        return VIZ_String();
    const size_t n = strlen(path);
    VIZ_String out(n);
    for (size_t i = 0; i < n; ++i) {
        // Compares with the input, not the output, so "a//b///c" gives "a/b/c". A trailing slash
        // stays, so "/a/" and "/a" compare as different.
        if (path[i] == '/' && i > 0 && path[i - 1] == '/')
            continue;
        out += path[i];
    }
    return out;
}

int viz_compare_paths(const char* a, const char* b)
{
    return strcmp(viz_normalize_path(a).c_str(), viz_normalize_path(b).c_str());
}

VIZ_String VIZ_Get_Module_File_Name()
{
    char file_name[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", file_name, sizeof file_name - 1);
    VIZ_ASSERT(n > 0);
    // Needed beside the assertion, which may let execution go on.
    if (n <= 0)
        return VIZ_String();
    // readlink adds no terminator, so the length is passed.
    return VIZ_String(file_name, static_cast<size_t>(n), 0);
}

VIZ_String VIZ_Get_File_Dir(const char* path)
{
    if (!path)
        return VIZ_String();
    const char* last = nullptr;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            last = p;
    if (!last)
        return VIZ_String();
    // The + 1 keeps the separator: in "/var/log/x.txt" the last one is at index 8, giving the 9
    // characters "/var/log/".
    return VIZ_String(path, static_cast<size_t>(last - path + 1), 0);
}
