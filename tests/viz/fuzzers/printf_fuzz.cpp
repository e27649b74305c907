// Fuzzes the printf engine: the input chooses conversions (flags, width,
// precision, size, conversion), literal text, argument values and the
// buffer size. Every call must stay inside its buffer and terminate it; the
// result is the length or, when cut, the size. Standard conversions whose
// output fits must equal glibc's; VIZ_String::format must equal the fixed
// buffer form.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "viz/viz_string.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// Cursor over the fuzz bytes, which it does not own. Once n is 0 each read gives 0, so a case cut
// short is completed with zeros instead of reading past the input.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    // The first byte read ends up highest. The int conversions cast the result and so keep the low
    // 32 bits, the last four of the eight bytes.
    uint64_t u64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | byte();
        return v;
    }
};

enum Arg { a_int,
           a_ll,
           a_double,
           a_text,
           a_ptr16,
           a_ptr,
           a_none };

// One conversion under test: text is all that follows the flags, width and precision, size letters
// included. arg must name the type that text expects, because the value goes through a variable
// argument list where a mismatch is undefined.
struct Conv {
    const char* text;
    Arg arg;
    bool oracle;  // glibc prints it the same way
    bool numeric; // '0' fill allowed in the oracle
};

const Conv convs[] = {
    {"d", a_int, true, true},
    {"i", a_int, true, true},
    {"u", a_int, true, true},
    {"o", a_int, true, true},
    {"x", a_int, true, true},
    {"X", a_int, true, true},
    {"hd", a_int, true, true},
    {"hhu", a_int, true, true},
    {"lld", a_ll, true, true},
    {"lx", a_ll, true, true},
    {"zu", a_ll, true, true},
    {"qd", a_ll, true, true},
    {"f", a_double, true, true},
    {"e", a_double, true, true},
    {"E", a_double, true, true},
    {"g", a_double, false, true},
    {"G", a_double, false, true},
    {"c", a_int, true, false},
    {"s", a_text, true, false},
    {"pa", a_ptr, false, false},
    {"pA", a_ptr, false, false},
    {"pb", a_ptr16, false, false},
    {"pB", a_ptr16, false, false},
    {"pp", a_ptr, false, false},
    {"pz", a_ptr, false, false},
    {"%", a_none, false, false},
    {"y", a_none, false, false},
};

// Prints one format and value into a buffer of the given size, then again into a large buffer, a
// VIZ_String and, for oracle cases, through glibc; a difference aborts.
template <class... A>
void run(const std::string& fmt, size_t size, bool oracle, A... args)
{
    std::vector<char> buf(size + 16, '\x5a');
    int n = VIZ_snprintf(buf.data(), size, fmt.c_str(), args...);
    for (size_t i = size; i < size + 16; ++i)
        if (buf[i] != '\x5a')
            abort(); // wrote past the buffer
    if (size == 0) {
        if (n != 0)
            abort();
        return;
    }
    if (n < 0 || (size_t)n > size)
        abort();
    size_t len = strlen(buf.data());
    // n below size is the full length, but strlen may be shorter because %c with 0 puts a NUL
    // inside the text. n equal to size means cut, with the last byte used for the zero: for size
    // 8, a result of 8 allows at most 7 characters.
    if ((size_t)n < size ? len > (size_t)n : len > size - 1)
        abort();

    char big[4096];
    int full = VIZ_snprintf(big, sizeof big, fmt.c_str(), args...);
    if (full < 0 || full >= (int)sizeof big)
        return;
    // memcmp rather than strcmp, so bytes behind an embedded NUL are compared too; the extra byte
    // is the terminator.
    if ((size_t)full < size && (n != full || memcmp(buf.data(), big, (size_t)full + 1) != 0))
        abort();

    VIZ_String s;
    s.format(fmt.c_str(), args...);
    if (s.length() != (size_t)full || memcmp(s.c_str(), big, (size_t)full) != 0)
        abort();

    if (oracle) {
        char ref[4096];
        int r = snprintf(ref, sizeof ref, fmt.c_str(), args...);
        if (r != full || memcmp(ref, big, (size_t)full) != 0)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The target is entered once per input in the same process, so the string manager is started
    // only the first time.
    if (!VIZ_String::manager_active())
        VIZ_String::manager_startup();
    Input in{data, size};
    while (in.n) {
        // The byte wraps around the 27 entries: 28 selects index 1, "i".
        const Conv& c = convs[in.byte() % (sizeof convs / sizeof convs[0])];
        uint8_t flags = in.byte();
        std::string fmt;
        size_t lit = in.byte() % 8;
        for (size_t i = 0; i < lit; ++i) {
            char ch = (char)(in.byte() % 95 + 32);
            fmt += ch;
            // A literal '%' is doubled; a single one would start a conversion for which no
            // argument is passed.
            if (ch == '%')
                fmt += '%';
        }
        fmt += '%';
        bool oracle = c.oracle;
        if (flags & 1)
            fmt += '-';
        if (flags & 2)
            fmt += '+';
        if (flags & 4)
            fmt += ' ';
        if (flags & 8)
            fmt += '#';
        if (flags & 16) {
            fmt += '0';
            if (!c.numeric)
                oracle = false; // texts are blank-filled here
        }
        uint8_t wp = in.byte();
        if (wp & 1)
            fmt += std::to_string(in.byte() % 64);
        // Bit 2 without bit 4 leaves a lone '.', which the C rules read as precision 0.
        if (wp & 2) {
            fmt += '.';
            if (wp & 4)
                fmt += std::to_string(in.byte() % 40);
        }
        fmt += c.text;
        fmt += "|";
        // Sizes 0 to 255 reach the empty buffer, cut output and output that fits.
        size_t bufsize = in.byte();
        switch (c.arg) {
        case a_int: run(fmt, bufsize, oracle, (int)in.u64()); break;
        case a_ll: run(fmt, bufsize, oracle, (long long)in.u64()); break;
        case a_double: {
            uint64_t bits = in.u64();
            double d;
            // Any bit pattern is taken as a double, so NaN, infinities and subnormal values occur
            // as well.
            memcpy(&d, &bits, sizeof d);
            run(fmt, bufsize, oracle, d);
            break;
        }
        case a_text: {
            std::string t;
            size_t len = in.byte() % 64;
            // Setting the low bit keeps each byte non-zero, so the text cannot end before its
            // chosen length.
            for (size_t i = 0; i < len && in.n; ++i)
                t += (char)(in.byte() | 1);
            run(fmt, bufsize, oracle, t.c_str());
            break;
        }
        case a_ptr16: {
            unsigned char b[16];
            // Each element takes two input bytes, one for the value and one whose low bit keeps or
            // clears it, so zero bytes are frequent.
            for (unsigned char& x : b)
                x = in.byte() & (in.byte() & 1 ? 0xff : 0);
            run(fmt, bufsize, oracle, (const void*)b);
            break;
        }
        // The value is an arbitrary number and points to nothing; a conversion that reads through
        // its pointer needs a_ptr16.
        case a_ptr: run(fmt, bufsize, oracle, (const void*)(uintptr_t)in.u64()); break;
        case a_none: run(fmt, bufsize, oracle); break;
        }
    }
    return 0;
}
