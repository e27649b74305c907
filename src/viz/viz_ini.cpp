#include "viz/viz_ini.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "viz/viz_exception.h"
#include "viz/viz_hash_map.h"

buffer_stream::buffer_stream(ini_buffer* buf) : buf_(buf)
{
    VIZ_ASSERT(buf_);
    if (buf_)
        VIZ_ASSERT(buf_->cur_ <= buf_->end_);
}

int buffer_stream::get()
{
    if (!buf_ || buf_->cur_ >= buf_->end_)
        return -1;
    return static_cast<unsigned char>(*buf_->cur_++);
}

void buffer_stream::unget(int ch)
{
    if (!buf_)
        return;
    --buf_->cur_;
    VIZ_ASSERT(*buf_->cur_ == (char)ch);
}

namespace {

constexpr int end_of_stream = -1;

inline bool is_line_end(int c) { return c == '\r' || c == '\n'; }
inline bool is_blank(int c) { return c == ' ' || c == '\t'; }

// The output block. pos counts every byte offered, even beyond the room, so
// a line that overflowed is known at its end and rolled back whole; bytes
// land in the buffer only below the room.
class Block_Writer {
public:
    Block_Writer(char* buffer, size_t size)
        : buffer_(buffer), room_(buffer && size ? size - 1 : 0), usable_(buffer && size) {}

    size_t pos() const { return pos_; }
    void set_pos(size_t p) { pos_ = p; }
    void put(int c)
    {
        if (pos_ < room_)
            buffer_[pos_] = static_cast<char>(c);
        ++pos_;
    }
    // Ends the entry begun at start with its zero, or drops it when it does
    // not fit.
    void end_entry(size_t start, bool keep)
    {
        if (keep && pos_ < room_) {
            buffer_[pos_++] = '\0';
        } else {
            pos_ = start;
        }
    }
    size_t finish()
    {
        if (!usable_)
            return 0;
        buffer_[pos_] = '\0';
        return pos_;
    }

private:
    char* buffer_;
    size_t room_; // the final zero always has its place behind the room
    bool usable_;
    size_t pos_ = 0;
};

// The first character of the next non-empty line, or the end.
int line_start(ini_parser_stream& s)
{
    int c = s.get();
    while (is_line_end(c))
        c = s.get();
    return c;
}

// Consumes the rest of a line whose current character is c.
void skip_rest(ini_parser_stream& s, int c)
{
    while (c != end_of_stream && !is_line_end(c))
        c = s.get();
}

// One key line whose first character c has been read.
void read_key_line(ini_parser_stream& s, Block_Writer& out, int c)
{
    const size_t start = out.pos();
    bool has_nul = false;
    while (is_blank(c))
        c = s.get();

    size_t key_end = start;
    while (c != end_of_stream && !is_line_end(c) && c != '=') {
        if (c == 0)
            has_nul = true;
        out.put(c);
        if (!is_blank(c))
            key_end = out.pos();
        c = s.get();
    }
    if (c != '=' || key_end == start) {
        skip_rest(s, c);
        out.set_pos(start);
        return;
    }
    out.set_pos(key_end);
    out.put('=');
    c = s.get();
    while (is_blank(c))
        c = s.get();
    while (c != end_of_stream && !is_line_end(c)) {
        if (c == 0)
            has_nul = true;
        out.put(c);
        c = s.get();
    }
    out.end_entry(start, !has_nul);
}

// Key lines up to the next header (left unread) or the end.
void read_key_lines(ini_parser_stream& s, Block_Writer& out)
{
    for (int c = line_start(s); c != end_of_stream; c = line_start(s)) {
        if (c == '[') {
            s.unget(c);
            return;
        }
        read_key_line(s, out, c);
    }
}

inline bool same_ignoring_32(unsigned char a, unsigned char b)
{
    return a == b || a - b == 32 || b - a == 32;
}

} // namespace

size_t read_section_names(ini_parser_stream& s, char* buffer, size_t size)
{
    Block_Writer out(buffer, size);
    for (int c = line_start(s); c != end_of_stream; c = line_start(s)) {
        if (c != '[') {
            skip_rest(s, c);
            continue;
        }
        const size_t start = out.pos();
        bool closed = false, has_nul = false;
        for (c = s.get(); c != end_of_stream && !is_line_end(c); c = s.get()) {
            if (c == ']') {
                closed = true;
                break;
            }
            if (c == 0)
                has_nul = true;
            out.put(c);
        }
        if (closed)
            skip_rest(s, s.get());
        out.end_entry(start, closed && !has_nul && out.pos() != start);
    }
    return out.finish();
}

size_t read_section(ini_parser_stream& s, const char* section, char* buffer, size_t size)
{
    Block_Writer out(buffer, size);
    const auto* wanted = reinterpret_cast<const unsigned char*>(section ? section : "");
    const size_t wanted_length = strlen(reinterpret_cast<const char*>(wanted));

    for (int c = line_start(s); c != end_of_stream; c = line_start(s)) {
        if (c != '[') {
            skip_rest(s, c);
            continue;
        }
        size_t i = 0;
        bool match = true, closed = false;
        for (c = s.get(); c != end_of_stream && !is_line_end(c); c = s.get()) {
            if (c == ']') {
                closed = true;
                break;
            }
            if (i >= wanted_length || !same_ignoring_32(static_cast<unsigned char>(c), wanted[i]))
                match = false;
            ++i;
        }
        if (!closed)
            continue;
        skip_rest(s, s.get());
        if (match && i == wanted_length) {
            read_key_lines(s, out);
            break;
        }
    }
    return out.finish();
}

size_t read_leading_lines(ini_parser_stream& s, char* buffer, size_t size)
{
    Block_Writer out(buffer, size);
    read_key_lines(s, out);
    return out.finish();
}

// ---------------------------------------------------------------------------

namespace {

constexpr size_t max_ini_buffer = 1048576;
constexpr size_t unknown_size_buffer = 4096;

// The reading buffer for a source of the given size. Two bytes more than
// the source: a last line without its line end still needs room for its
// zero and the block's final zero.
size_t ini_buffer_size(size_t data_size)
{
    if (data_size == 0)
        return unknown_size_buffer;
    return (data_size < max_ini_buffer ? data_size : max_ini_buffer) + 2;
}

void rewind_file(void* f) { rewind(static_cast<FILE*>(f)); }

struct Memory_Source {
    ini_buffer range;
    const char* start;
};

void rewind_memory(void* m)
{
    auto* src = static_cast<Memory_Source*>(m);
    src->range.cur_ = src->start;
}

} // namespace

void VIZ_Ini_File::load(const char* file_name, int mode)
{
    sections_.clear();
    if (!file_name)
        return;
    // Only a regular file is read: a device such as /dev/zero never ends,
    // and opening a FIFO would wait for a writer (O_NONBLOCK prevents that).
    const int fd = open(file_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st;
    FILE* f = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(f = fdopen(fd, "r"))) {
        close(fd);
        return;
    }
    const size_t data_size = static_cast<size_t>(st.st_size);
    FILE_stream stream(f);
    try {
        load_from(stream, data_size, mode, rewind_file, f);
    } catch (...) {
        fclose(f);
        throw;
    }
    fclose(f);
}

void VIZ_Ini_File::load_from_buffer(const char* data, size_t size, int mode)
{
    sections_.clear();
    if (!data)
        size = 0;
    Memory_Source src{{data, data + size}, data};
    buffer_stream stream(&src.range);
    load_from(stream, size, mode, rewind_memory, &src);
}

void VIZ_Ini_File::load_from(ini_parser_stream& stream, size_t data_size, int mode,
                             void (*rewind)(void*), void* context)
{
    const size_t size = ini_buffer_size(data_size);
    std::unique_ptr<char, decltype(&free)> buffer(static_cast<char*>(malloc(size)), &free);
    if (!buffer)
        throw VIZ_Out_Of_Memory();

    VIZ_String_List names;
    names.from_block(buffer.get(), read_section_names(stream, buffer.get(), size) + 1);
    // The first section of a name wins; later ones in any case are dropped.
    // Names compare without case, so the set holds them in lower case.
    VIZ_Hash_Set<VIZ_String> seen(names.size());

    // Forward only: each section is looked for from where the previous one
    // ended.
    rewind(context);
    bool last_read_empty = true;
    for (size_t i = 0; i < names.size(); ++i) {
        const VIZ_String& name = names[i];
        const size_t n = read_section(stream, name.c_str(), buffer.get(), size);
        last_read_empty = n == 0;
        VIZ_String folded(name);
        folded.to_lower();
        if (!seen.insert(folded))
            continue;
        auto section = std::make_unique<VIZ_Ini_Section>();
        section->name = name;
        section->lines.from_block(buffer.get(), n + 1);
        sections_.push_back(std::move(section));
    }

    const int m = mode & 3;
    if (m == mode_leading_lines || (m == mode_leading_if_no_keys && last_read_empty)) {
        rewind(context);
        const size_t n = read_leading_lines(stream, buffer.get(), size);
        if (n > 0) {
            auto section = std::make_unique<VIZ_Ini_Section>();
            section->lines.from_block(buffer.get(), n + 1);
            sections_.push_back(std::move(section));
        }
    }
}

const VIZ_Ini_Section* VIZ_Ini_File::find_section(const char* name) const
{
    if (!name)
        return nullptr;
    for (const auto& s : sections_)
        if (strcasecmp(s->name.c_str(), name) == 0)
            return s.get();
    return nullptr;
}

void VIZ_Ini_File::get_section_names(VIZ_String_List& names) const
{
    names.clear();
    for (const auto& s : sections_)
        names.push_back(s->name);
}
