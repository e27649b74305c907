/*
 * Finds an enumerator's position in a descriptor table and uses that position, not the
 * enumerator's value, as its bit number in a set. The by-value functions look the index up first,
 * then pass it to the plain bit functions with the table's entry count as the set size. The
 * caller's array therefore needs one bit per table entry, the null terminator excluded.
 */
#include "vuro/vuro_enum.h"

#include "viz/viz_debug.h"
#include "viz/viz_exception.h"
#include "vuro/vuro_error.h"

namespace {

unsigned words(unsigned n)
{
    // Adding one for a remainder avoids the overflow that n + 31 could meet; 32 bits need 1 word,
    // 33 need 2.
    return n / 32 + (n % 32 ? 1 : 0);
}

unsigned count_of(const vuro_type_descriptor* xtd)
{
    unsigned n = 0;
    while (xtd->info_[n].name)
        ++n;
    return n;
}

} // namespace

int vuro_enum_index(const vuro_type_descriptor* xtd, long value)
{
    VIZ_ASSERT(xtd && xtd->type_ == xt_enum && xtd->info_);
    if (!xtd || !xtd->info_)
        return -1;
    // Among duplicate values the first entry wins, so a later one's bit is not reached by value.
    for (int i = 0; xtd->info_[i].name; ++i)
        if (xtd->info_[i].value == value)
            return i;
    VIZ_Debug_Print(vuro_debug_group(), 0, "Invalid %s enum value - %ld\n", xtd->name_, value);
    VIZ_Print_Debug_Info();
    return -1;
}

void vuro_bitset_fill(uint32_t* bits, unsigned n)
{
    for (unsigned w = 0; w < n / 32; ++w)
        bits[w] = 0xFFFFFFFFu;
    // The tail word gets only its low bits: n = 40 fills word 0 and sets word 1 to 0xFF.
    if (n % 32)
        bits[n / 32] = (1u << (n % 32)) - 1;
}

void vuro_bitset_clear_all(uint32_t* bits, unsigned n)
{
    for (unsigned w = 0; w < words(n); ++w)
        bits[w] = 0;
}

void vuro_bitset_set(uint32_t* bits, unsigned i, unsigned n)
{
    if (i < n)
        bits[i / 32] |= 1u << (i % 32);
}

void vuro_bitset_reset(uint32_t* bits, unsigned i, unsigned n)
{
    if (i < n)
        bits[i / 32] &= ~(1u << (i % 32));
}

bool vuro_bitset_test(const uint32_t* bits, unsigned i, unsigned n)
{
    return i < n && (bits[i / 32] & (1u << (i % 32))) != 0;
}

bool vuro_bitset_any(const uint32_t* bits, unsigned n)
{
    for (unsigned w = 0; w < n / 32; ++w)
        if (bits[w])
            return true;
    // Tail bits at or above n are masked off, because vuro_bitset_or works on whole words and may
    // bring them in from src.
    return n % 32 && (bits[n / 32] & ((1u << (n % 32)) - 1)) != 0;
}

void vuro_bitset_or(uint32_t* dst, const uint32_t* src, unsigned n)
{
    for (unsigned w = 0; w < words(n); ++w)
        dst[w] |= src[w];
}

void vuro_bitset_and_not(uint32_t* dst, const uint32_t* src, unsigned n)
{
    for (unsigned w = 0; w < words(n); ++w)
        dst[w] &= ~src[w];
}

int vuro_enum_set(uint32_t* bits, long value, const vuro_type_descriptor* xtd)
{
    const int index = vuro_enum_index(xtd, value);
    if (index >= 0)
        vuro_bitset_set(bits, unsigned(index), count_of(xtd));
    return index;
}

int vuro_enum_reset(uint32_t* bits, long value, const vuro_type_descriptor* xtd)
{
    const int index = vuro_enum_index(xtd, value);
    if (index >= 0)
        vuro_bitset_reset(bits, unsigned(index), count_of(xtd));
    return index;
}

bool vuro_enum_test(const uint32_t* bits, long value, const vuro_type_descriptor* xtd)
{
    const int index = vuro_enum_index(xtd, value);
    // An unlisted value tests false, but the lookup still logs it.
    return index >= 0 && vuro_bitset_test(bits, unsigned(index), count_of(xtd));
}
