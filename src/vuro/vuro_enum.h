// Enumeration descriptors and bit sets over enumerations: library
// facilities of the RPC layer for code that wants to keep sets of
// enumerators (nothing in the system requires them).
//
// A bit set over n bits is ceil(n / 32) words; bit i is bit (i mod 32) of
// word i / 32. Index arguments at or above n are ignored. Plain functions
// over caller-owned memory; no locking.
#pragma once

#include <cstdint>

enum vuro_type_code : int32_t {
    xt_enum = 14,
};

struct vuro_enum_info {
    const char* name; // null ends the table
    long value;
};

struct vuro_type_descriptor {
    vuro_type_code type_;
    const char* name_;
    const vuro_enum_info* info_;
};

// Position of the first entry with the value; -1 (and a log line "Invalid
// %s enum value - %ld") when the table lacks it.
int vuro_enum_index(const vuro_type_descriptor* xtd, long value);

void vuro_bitset_fill(uint32_t* bits, unsigned n);
void vuro_bitset_clear_all(uint32_t* bits, unsigned n);
void vuro_bitset_set(uint32_t* bits, unsigned i, unsigned n);
void vuro_bitset_reset(uint32_t* bits, unsigned i, unsigned n);
bool vuro_bitset_test(const uint32_t* bits, unsigned i, unsigned n);
bool vuro_bitset_any(const uint32_t* bits, unsigned n);
void vuro_bitset_or(uint32_t* dst, const uint32_t* src, unsigned n);
void vuro_bitset_and_not(uint32_t* dst, const uint32_t* src, unsigned n);

// By enumerator value through the descriptor; set and reset return the
// index (negative when the value is not listed, leaving the set alone).
int vuro_enum_set(uint32_t* bits, long value, const vuro_type_descriptor* xtd);
int vuro_enum_reset(uint32_t* bits, long value, const vuro_type_descriptor* xtd);
bool vuro_enum_test(const uint32_t* bits, long value, const vuro_type_descriptor* xtd);
