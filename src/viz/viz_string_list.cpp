/*
 * Keeps an ordered list of strings and converts it to and from text lines and blocks of
 * NUL-terminated strings closed by an extra zero. Items of the form name=value also serve as a
 * small table: the lookups by name go through find_name, which scans from the front, so the first
 * of several equal names wins. The name ends at the first '='. Copied items share their characters
 * until one is changed, so passing strings in and out is cheap.
 */
#include "viz/viz_string_list.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

// Length of the name part: up to the first '=' or the whole string.
size_t name_length(const VIZ_String& s)
{
    const void* eq = memchr(s.c_str(), '=', s.length());
    return eq ? static_cast<size_t>(static_cast<const char*>(eq) - s.c_str()) : s.length();
}

} // namespace

void VIZ_String_List::push_back(const char* text) { items_.emplace_back(text); }

void VIZ_String_List::push_back(const VIZ_String& text) { items_.push_back(text); }

void VIZ_String_List::clear() { items_.clear(); }

void VIZ_String_List::remove(size_t index)
{
    if (index < items_.size())
        items_.erase(items_.begin() + static_cast<ptrdiff_t>(index));
}

void VIZ_String_List::append_all(const VIZ_String_List& other)
{
    // Fixed before the loop: appending a list to itself would otherwise chase its own growing end.
    const size_t n = other.items_.size(); // other may be this list
    items_.reserve(items_.size() + n);
    for (size_t i = 0; i < n; ++i)
        items_.push_back(other.items_[i]);
}

VIZ_String VIZ_String_List::join_lines() const
{
    size_t total = 0;
    for (const auto& s : items_)
        total += s.length() + 2;
    // The size_t argument picks the capacity constructor, so the appends below fit without growing
    // the block.
    VIZ_String out(static_cast<size_t>(total));
    for (const auto& s : items_) {
        out += s;
        out.append("\r\n", 2);
    }
    return out;
}

bool VIZ_String_List::load_lines(const char* file_name)
{
    VIZ_String text;
    // A failed load returns before the clear, so the old items survive.
    if (!text.load_file(file_name))
        return false;
    items_.clear();
    const char* p = text.c_str();
    const char* end = p + text.length();
    while (p < end) {
        const char* e = p;
        while (e < end && *e != '\r' && *e != '\n')
            ++e;
        items_.emplace_back(p, static_cast<size_t>(e - p), 0);
        // CR LF counts as one line end, a lone CR or LF as one each. "a\r\n\nb\n" gives "a", ""
        // and "b"; the last line end adds no empty item.
        if (e < end && *e == '\r' && e + 1 < end && e[1] == '\n')
            p = e + 2;
        else
            p = e + 1;
    }
    return true;
}

int VIZ_String_List::find(const char* text) const
{
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i] == text)
            return static_cast<int>(i);
    return -1;
}

void VIZ_String_List::from_block(const char* data, size_t size)
{
    items_.clear();
    if (!data)
        return;
    size_t pos = 0;
    while (pos < size && data[pos] != '\0') {
        // The bounded scan accepts a last string without its zero and takes it up to size.
        const size_t n = strnlen(data + pos, size - pos);
        items_.emplace_back(data + pos, n, 0);
        pos += n + 1;
    }
}

size_t VIZ_String_List::block_size() const
{
    // Starts at 1 for the closing zero; "ab", "" and "c" need 1 + 3 + 2 = 6 bytes.
    size_t total = 1;
    for (const auto& s : items_)
        if (!s.empty())
            total += s.length() + 1;
    return total;
}

size_t VIZ_String_List::to_block(char* buffer, size_t size) const
{
    if (!buffer || size == 0)
        return 0;
    size_t pos = 0;
    const size_t room = size - 1; // the final zero always fits
    for (const auto& s : items_) {
        // An empty string would read back as the end of the block.
        if (s.empty())
            continue;
        if (room - pos < 2)
            break; // not even one character and its zero
        // Cuts a string that does not fit. With size 6 room is 5: "abcdef" is stored as "abcd",
        // pos becomes 5 and the closing zero takes the last byte.
        const size_t n = std::min(s.length(), room - pos - 1);
        memcpy(buffer + pos, s.c_str(), n);
        buffer[pos + n] = '\0';
        pos += n + 1;
    }
    buffer[pos] = '\0';
    return pos + 1;
}

bool VIZ_String_List::equals(const VIZ_String_List& other) const
{
    if (items_.size() != other.items_.size())
        return false;
    for (size_t i = 0; i < items_.size(); ++i)
        if (!(items_[i] == other.items_[i]))
            return false;
    return true;
}

void VIZ_String_List::add_value(const char* name, const char* value)
{
    VIZ_String s(name);
    s += '=';
    s += value;
    items_.push_back(s);
}

int VIZ_String_List::find_name(const char* name) const
{
    const size_t n = strlen(name);
    for (size_t i = 0; i < items_.size(); ++i) {
        const VIZ_String& s = items_[i];
        // Strings without '=' never match.
        if (s.length() <= n || s[n] != '=')
            continue;
        // Case is ignored. A name that itself contains '=' is refused, since the item's real name
        // ends earlier.
        if (strncasecmp(s.c_str(), name, n) == 0 && !memchr(s.c_str(), '=', n))
            return static_cast<int>(i);
    }
    return -1;
}

void VIZ_String_List::set_value(const char* name, const char* value)
{
    const int i = find_name(name);
    if (i < 0) {
        add_value(name, value);
        return;
    }
    VIZ_String s(name);
    s += '=';
    s += value;
    items_[static_cast<size_t>(i)] = s;
}

VIZ_String VIZ_String_List::get_name(size_t index) const
{
    // An index out of range throws here rather than giving an empty string.
    const VIZ_String& s = items_.at(index);
    return s.substr(0, name_length(s));
}

VIZ_String VIZ_String_List::get_value_at(size_t index) const
{
    const VIZ_String& s = items_.at(index);
    const size_t n = name_length(s);
    return n < s.length() ? s.substr(n + 1) : VIZ_String();
}

VIZ_String VIZ_String_List::get_value(const char* name) const
{
    const int i = find_name(name);
    if (i < 0)
        return VIZ_String();
    // find_name has checked that '=' stands right after the name, so the value starts one past it.
    return items_[static_cast<size_t>(i)].substr(strlen(name) + 1);
}

void VIZ_String_List::sort()
{
    if (items_.size() < 2)
        return;
    // Orders by name alone, by byte value and so case-sensitive, unlike find_name. Comparing whole
    // strings would put "a1=x" before "a=y", because '1' sorts below '='; here the shorter name
    // "a" comes first. Stability keeps equal names in their order, so the lookups still find the
    // same one among them.
    std::stable_sort(items_.begin(), items_.end(), [](const VIZ_String& a, const VIZ_String& b) {
        const size_t na = name_length(a), nb = name_length(b);
        const int c = memcmp(a.c_str(), b.c_str(), std::min(na, nb));
        return c != 0 ? c < 0 : na < nb;
    });
}
