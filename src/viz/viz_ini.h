// Ini files: low-level readers over a character source, and a whole-file
// loader.
//
// The readers pull section names, the key lines of one section, or the key
// lines before the first section out of an ini_parser_stream into a block
// in the caller's buffer: zero-terminated strings one after another, ended
// by one more zero. They return the bytes written before that final zero.
// They allocate nothing, never throw and never write beyond the buffer.
//
// Reading rules (the log settings and "config.ini" depend on them):
//  - A line ends at CR or LF; runs of line ends are skipped, so empty lines
//    vanish.
//  - A header is a line whose first character is '['; its name runs to the
//    first ']' on the line (blanks kept); the rest of the line is ignored. A
//    header without ']' or with an empty name is skipped.
//  - A wanted section matches a header of the same length whose bytes are
//    equal or differ by exactly 32 (so letters match in any case).
//  - A key line: leading blanks and tabs skipped; the first '=' ends the key
//    (an empty key drops the line); blanks and tabs are cut at the key's end
//    and skipped after the '='; the value keeps the rest of the line,
//    including further '=' and trailing blanks. It is stored as key=value. A
//    line without '=' is dropped; so is a line that does not fit in the space
//    left, while later, shorter lines may still fit.
//  - A line or header holding a NUL byte is dropped: the block could not
//    hold it.
//  - Reading is forward only: read_section stops at the next header and
//    leaves it unread, so the same stream can go on to the next section.
//
// Threads: a stream and a VIZ_Ini_File belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "viz/viz_string.h"
#include "viz/viz_string_list.h"

// A character source: get returns the next byte (0..255) or -1 at the end;
// unget gives back the byte that get returned last.
class ini_parser_stream {
public:
    virtual int get() = 0;
    virtual void unget(int ch) = 0;
    virtual ~ini_parser_stream() = default;
};

// Over a C stream that the caller opened and keeps open.
class FILE_stream : public ini_parser_stream {
public:
    explicit FILE_stream(FILE* f) : f_(f) {}
    int get() override { return getc(f_); }
    void unget(int ch) override { ungetc(ch, f_); }

private:
    FILE* f_;
};

// A memory range owned by the caller; the stream moves cur_.
struct ini_buffer {
    const char* cur_;
    const char* end_;
};

class buffer_stream : public ini_parser_stream {
public:
    explicit buffer_stream(ini_buffer* buf);
    int get() override;
    void unget(int ch) override;

private:
    ini_buffer* buf_;
};

size_t read_section_names(ini_parser_stream& stream, char* buffer, size_t size);
size_t read_section(ini_parser_stream& stream, const char* section, char* buffer, size_t size);
size_t read_leading_lines(ini_parser_stream& stream, char* buffer, size_t size);

struct VIZ_Ini_Section {
    VIZ_String name;
    VIZ_String_List lines; // "key=value"
};

// A whole ini file read into sections, in the order of their first
// appearance. Sections whose names differ only in case are one section,
// with the key lines of the first.
class VIZ_Ini_File {
public:
    // Load modes (the two lowest bits count): the key lines before the
    // first header become a section named "" ...
    enum {
        mode_leading_lines = 0,      // ... whenever there are any
        mode_no_leading_lines = 1,   // ... never
        mode_leading_if_no_keys = 2, // ... only when the last section read
                                     //     had no key lines (or there was none)
    };

    VIZ_Ini_File() = default;
    VIZ_Ini_File(const VIZ_Ini_File&) = delete;
    VIZ_Ini_File& operator=(const VIZ_Ini_File&) = delete;

    // Replaces the sections with those of a file; a file that cannot be
    // opened gives no sections and no message.
    void load(const char* file_name, int mode);
    void load_from_buffer(const char* data, size_t size, int mode);

    // The section whose name equals name without regard to case, or NULL.
    const VIZ_Ini_Section* find_section(const char* name) const;
    size_t section_count() const noexcept { return sections_.size(); }
    const VIZ_Ini_Section& section(size_t index) const { return *sections_[index]; }
    void get_section_names(VIZ_String_List& names) const;

private:
    void load_from(ini_parser_stream& stream, size_t data_size, int mode,
                   void (*rewind)(void* context), void* context);

    std::vector<std::unique_ptr<VIZ_Ini_Section>> sections_;
};
