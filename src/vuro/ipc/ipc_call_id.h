// TGCallID: the 64-bit id of a call across the QV systems, and its text
// forms. The archive stores the 18-character text as a call's id, so
// ToString must stay exactly as it is.
//
// Layout: bits 38..63 the box number (26 bits), 30..37 a second 8-bit field,
// 0..29 the call number (30 bits). Text: "%5s-%02X-%05X-%03X", the box in
// base 36 with "X" filling the positions left over, then the field, the
// upper 18 and the lower 12 bits of the call number.
//
// FromString is not the inverse of ToString: it reads every character that
// is not a base-36 digit as 0, so the "X" filler counts as 33, and it does
// not cut sub-fields that are too large. Plain values; no state.
#pragma once

#include <cstdint>

#include "viz/viz_string.h"

#pragma pack(push, 1)

struct TGCallID {
    int64_t value;

    static TGCallID make(uint32_t box, uint32_t field, uint32_t call);
    uint32_t box() const { return static_cast<uint32_t>(static_cast<uint64_t>(value) >> 38); }
    uint32_t field() const { return static_cast<uint32_t>((static_cast<uint64_t>(value) >> 30) & 0xFF); }
    uint32_t call() const { return static_cast<uint32_t>(static_cast<uint64_t>(value) & 0x3FFFFFFF); }

    static VIZ_String ToString(TGCallID id);
    // The id 0 unless the text is 18 characters with "-" at 5, 8 and 14.
    static TGCallID FromString(const char* text);
    // The call number alone: "%05X-%03X".
    static VIZ_String ToShortString(TGCallID id);
};

#pragma pack(pop)

static_assert(sizeof(TGCallID) == 8);

// Compact text of a 64-bit value: its 6-bit groups, least significant last,
// over "0-9A-Za-z_-"; 0 gives "". At most 11 characters and the terminator
// are written to buffer (size >= 12).
void vuro_compact_to_text(uint64_t value, char* buffer);
// Reads characters of that alphabet into *value up to the first character
// outside it (the terminator at the latest); returns that character's index.
int vuro_compact_from_text(const char* text, uint64_t* value);
