// An ordered list of strings, also used as a list of "name=value" pairs.
//
// The list owns its strings (copies of what is pushed). Names are the part
// of a string before its first '='; get_value and set_value look names up
// without regard to case, find and equals compare exactly.
//
// The "block" form is the one the ini readers write: zero-terminated
// strings one after another, ended by one more zero. Empty strings cannot
// be represented in a block; to_block and block_size skip them.
//
// Threads: one list belongs to one thread at a time (no lock inside).
// Failure: memory exhaustion throws VIZ_Out_Of_Memory; nothing else throws.
#pragma once

#include <cstddef>
#include <vector>

#include "viz/viz_string.h"

class VIZ_String_List {
public:
    VIZ_String_List() = default;

    size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    const VIZ_String& operator[](size_t i) const { return items_[i]; }
    VIZ_String& operator[](size_t i) { return items_[i]; }

    void push_back(const char* text);
    void push_back(const VIZ_String& text);
    void clear();
    // Deletes the string at index and closes the gap; an index past the end
    // does nothing.
    void remove(size_t index);
    // Appends copies of every string of other (other may be this list).
    void append_all(const VIZ_String_List& other);

    // Every string followed by "\r\n".
    VIZ_String join_lines() const;

    // Replaces the list with the lines of a file. A line ends at CR, LF or
    // CR LF; empty lines are kept, and so is a last line without an end.
    // False, and the list unchanged, when the file cannot be read.
    bool load_lines(const char* file_name);

    // Index of the first string equal to text (exact), or -1.
    int find(const char* text) const;

    // Replaces the list with the zero-terminated strings of a block, up to
    // its first empty string or its size.
    void from_block(const char* data, size_t size);
    // Bytes that to_block writes for the whole list.
    size_t block_size() const;
    // Writes the block into buffer (size bytes): strings while room is left
    // (the one that does not fit is cut, and still terminated), then the
    // final zero. Returns the bytes written including the final zero.
    size_t to_block(char* buffer, size_t size) const;

    bool equals(const VIZ_String_List& other) const;

    // Pairs.
    void add_value(const char* name, const char* value);
    void set_value(const char* name, const char* value);
    VIZ_String get_name(size_t index) const;
    VIZ_String get_value_at(size_t index) const;
    VIZ_String get_value(const char* name) const;

    // By name part: bytes (unsigned) over the shorter length, then the
    // shorter first.
    void sort();

private:
    int find_name(const char* name) const;

    std::vector<VIZ_String> items_;
};
