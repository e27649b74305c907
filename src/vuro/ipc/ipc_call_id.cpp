/*
 * Packs box, field and call number into one 64-bit id and converts that id to its fixed-width text
 * and back. The parser checks only the length and the dashes, then reads each part leniently. A
 * separate pair of functions writes and reads 64-bit values as base-64 digits; both directions
 * derive from the same alphabet string, so they agree on digit order.
 */
#include "vuro/ipc/ipc_call_id.h"

#include <cstring>

namespace {

// A character's position is its digit value, so reordering the string changes the meaning of
// existing compact texts.
constexpr char compact_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";

struct Compact_Table {
    signed char value[256];
    constexpr Compact_Table() : value()
    {
        // Everything outside the alphabet stays -1, the terminator included; that is what stops
        // vuro_compact_from_text.
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(compact_alphabet[i])] = static_cast<signed char>(i);
    }
};

constexpr Compact_Table compact_table;

// "0".."9" 0..9, "A".."Z" 10..35, anything else 0.
uint64_t base36_digit(char c)
{
    if (c >= '0' && c <= '9')
        return uint64_t(c - '0');
    if (c >= 'A' && c <= 'Z')
        return uint64_t(c - 'A' + 10);
    return 0;
}

// Reads up to n hex digits and stops at the first other character, keeping what it has: "1G" gives
// 1, "G1" gives 0.
uint64_t hex_number(const char* text, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else
            break;
        v = v << 4 | d;
    }
    return v;
}

} // namespace

TGCallID TGCallID::make(uint32_t box, uint32_t field, uint32_t call)
{
    const uint64_t v = (uint64_t(box & 0x3FFFFFF) << 38) | (uint64_t(field & 0xFF) << 30) | (call & 0x3FFFFFFF);
    return TGCallID{static_cast<int64_t>(v)};
}

VIZ_String TGCallID::ToString(TGCallID id)
{
    char box[6] = "XXXXX";
    uint32_t n = id.box();
    // Digits fill from the right and stop when the number is used up: box 37 gives "XXX11", box 0
    // stays "XXXXX".
    for (int i = 4; i >= 0 && n != 0; --i) {
        const uint32_t d = n % 36;
        box[i] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        n /= 36;
    }
    VIZ_String s;
    // The call number is split after its low 12 bits: 0x12345678 prints as "12345-678".
    s.format("%5s-%02X-%05X-%03X", box, id.field(), id.call() >> 12, id.call() & 0xFFF);
    return s;
}

TGCallID TGCallID::FromString(const char* text)
{
    if (!text || std::strlen(text) != 18 || text[5] != '-' || text[8] != '-' || text[14] != '-')
        return TGCallID{0};
    uint64_t box = 0;
    // Five base-36 digits reach at most 60466175, which still fits the 26-bit box field.
    for (int i = 0; i < 5; ++i)
        box = box * 36 + base36_digit(text[i]);
    const uint64_t field = hex_number(text + 6, 2);
    const uint64_t call = hex_number(text + 9, 5) << 12 | hex_number(text + 15, 3);
    return TGCallID{static_cast<int64_t>(((box << 8 | field) << 30) | call)};
}

VIZ_String TGCallID::ToShortString(TGCallID id)
{
    VIZ_String s;
    s.format("%05X-%03X", id.call() >> 12, id.call() & 0xFFF);
    return s;
}

void vuro_compact_to_text(uint64_t value, char* buffer)
{
    char tmp[12];
    int n = 0;
    // Digits come out least significant first, hence the reversed copy below: 64 yields '0' then
    // '1' and ends as "10". 64 bits make at most 11 groups of six, so tmp cannot overflow.
    while (value != 0) {
        tmp[n++] = compact_alphabet[value & 63];
        value >>= 6;
    }
    for (int i = 0; i < n; ++i)
        buffer[i] = tmp[n - 1 - i];
    buffer[n] = 0;
}

int vuro_compact_from_text(const char* text, uint64_t* value)
{
    uint64_t v = 0;
    int i = 0;
    for (;; ++i) {
        const int d = compact_table.value[static_cast<unsigned char>(text[i])];
        if (d < 0)
            break;
        // "10" gives 1 << 6 | 0 = 64. Beyond 64 bits the earliest digits are shifted out without
        // an error.
        v = v << 6 | uint64_t(d);
    }
    *value = v;
    return i;
}
