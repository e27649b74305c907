// Files and paths.
//
// Stdio_File wraps a C stream: opening, seeking and sizing throw
// VIZ_Exception with the C library's text for errno; closing never throws,
// it logs a failure to the log group "hd" (level 0) and reports it in its
// result. The destructor closes. A Stdio_File belongs to one thread at a
// time.
//
// Paths are native POSIX paths. VIZ_Get_File_Dir accepts '/' and '\' as
// separators, so paths written in the old Windows form still split; nothing
// here converts one separator into the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "viz/viz_string.h"

class Stdio_File {
public:
    Stdio_File() = default;
    // Opens with fopen's modes; throws when the file cannot be opened.
    Stdio_File(const char* path, const char* mode);
    // For writing: deletes the file first (a failure to delete is ignored),
    // then opens it with "w".
    explicit Stdio_File(const char* path);
    ~Stdio_File();
    Stdio_File(const Stdio_File&) = delete;
    Stdio_File& operator=(const Stdio_File&) = delete;

    // Throws VIZ_Exception "unable to open file '<path>' (<errno text>)".
    void open(const char* path, const char* mode);
    // Takes stream, opened by the caller for path, as open would have.
    void adopt(FILE* stream, const char* path);
    bool is_open() const noexcept { return stream_ != nullptr; }
    // True when nothing was open or fclose succeeded; the stream is gone
    // either way.
    bool close() noexcept;
    // Throws "file is not opened" when no stream is open.
    void check_open() const;
    // The file's size; the position is kept.
    int32_t size();
    void seek(long offset, int origin);
    size_t read(void* buffer, size_t item_size, size_t count);
    size_t write(const void* buffer, size_t item_size, size_t count);

    const VIZ_String& name() const noexcept { return name_; }
    FILE* stream() const noexcept { return stream_; }

private:
    VIZ_String name_;
    FILE* stream_ = nullptr;
};

// Copies source to destination in chunks of at most 10240 bytes; a source
// that shrinks while it is copied ends the copy early. Throws when either
// file cannot be opened.
void viz_copy_file(const char* source, const char* destination);

// Every run of '/' reduced to one ('\' is left alone).
VIZ_String viz_normalize_path(const char* path);
// strcmp of the normalised paths (0: the same path).
int viz_compare_paths(const char* a, const char* b);

// The full path of the process's program file (/proc/self/exe); inside a
// library this is the host program, which is why settings and log files
// sit beside it.
VIZ_String VIZ_Get_Module_File_Name();

// The folder part of a path with its trailing separator ('/' or '\'); ""
// for a bare file name.
VIZ_String VIZ_Get_File_Dir(const char* path);

// The QVN wait set, created through its abstract base; the caller owns it.
// Defined beside the wait set in the QVN library.
class IO_Handle_Set;
IO_Handle_Set* new_Win32_Handle_Set(int maximum_handles);
