/*
 * Formats printf-style text into a caller's buffer or a stdio stream. The public functions wrap
 * the format arguments and hand them to vformatter, which parses each conversion, builds its
 * digits or text in a work area on the stack and sends the pieces through an Out writer. The
 * writer fills the caller's buffer and calls the flush function when it is full: the stream
 * functions pass one that empties a chunk into the FILE, while the string functions pass none, so
 * a full buffer ends the formatting. Extra %p kinds come from a process-wide table of atomic
 * slots, so an extension has to be registered before a format uses its letter.
 */
#include "viz/viz_printf.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <cwchar>

#include <sys/types.h>

#include "viz/viz_exception.h"

namespace {

// Static storage starts every slot as nullptr, which means unregistered. The slots are atomic, so
// formatting threads read them without a lock: the acquire load in vformatter pairs with the
// exchange that registers a function.
std::atomic<VIZ_Vformatter_Extension> extensions[52];

// Maps 'A'..'Z' to 0..25 and 'a'..'z' to 26..51, so 'C' is slot 2 and 'c' is slot 28. Any other
// character gives -1, which callers must test before indexing the table.
int extension_index(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return 26 + (c - 'a');
    return -1;
}

// The flag characters; the ' (grouping) and I (locale digits) flags are
// parsed and ignored: none of them changes the runtime's output.
enum Flag : uint8_t { f_left = 1,
                      f_plus = 2,
                      f_space = 4,
                      f_alt = 8,
                      f_zero = 16,
                      f_ignored = 32 };

// Built at compile time. Characters that are not flags, the terminating NUL among them, stay 0,
// and that 0 ends the flag loop in vformatter without a separate end test.
constexpr struct Flag_Table {
    uint8_t bits[256] = {};
    constexpr Flag_Table()
    {
        bits[uint8_t('-')] = f_left;
        bits[uint8_t('+')] = f_plus;
        bits[uint8_t(' ')] = f_space;
        bits[uint8_t('#')] = f_alt;
        bits[uint8_t('0')] = f_zero;
        bits[uint8_t('\'')] = f_ignored;
        bits[uint8_t('I')] = f_ignored;
    }
    // Takes unsigned char because a plain char above 127 may be negative and would index in front
    // of the table.
    unsigned operator[](unsigned char c) const { return bits[c]; }
} flag_bits;

inline bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The writer keeps the position and the end in locals so that the hot
// loops compile to plain stores; the state is written back only for a flush
// and at the end.
struct Out {
    // May be nullptr; the end of the buffer is then final and the first character beyond it makes
    // the write fail.
    VIZ_Vformatter_Flush flush;
    VIZ_Vformatter_Buffer* vb;
    char* sp;
    char* ep;
    // Characters produced since the start, flushed ones included, so it is not an offset into the
    // buffer. %n and the return value rely on it.
    size_t count;

    // Publishes the position before the flush so that the callee knows how much is pending, then
    // reloads both ends because the flush may move them. A flush that reports nonzero, or that
    // leaves no space, counts as failure; without the last test a caller would loop or write past
    // the end.
    bool make_room()
    {
        vb->curpos = sp;
        if (!flush || flush(vb) != 0)
            return false;
        sp = vb->curpos;
        ep = vb->endpos;
        return sp < ep;
    }
    bool put(char c)
    {
        if (sp >= ep && !make_room())
            return false;
        *sp++ = c;
        ++count;
        return true;
    }
    // Copies in pieces as large as the room left, so a text longer than the whole buffer passes
    // through several flushes. On failure the part that did fit stays in the buffer and in count.
    bool write(const char* s, size_t n)
    {
        while (n) {
            if (sp >= ep && !make_room())
                return false;
            size_t room = (size_t)(ep - sp);
            size_t k = n < room ? n : room;
            memcpy(sp, s, k);
            sp += k;
            s += k;
            n -= k;
            count += k;
        }
        return true;
    }
    bool pad(char c, size_t n)
    {
        while (n) {
            if (sp >= ep && !make_room())
                return false;
            size_t room = (size_t)(ep - sp);
            size_t k = n < room ? n : room;
            memset(sp, c, k);
            sp += k;
            n -= k;
            count += k;
        }
        return true;
    }
};

// The length modifier of a conversion. sz_ldouble serves both families: integer conversions read
// it as long long, floating ones as long double.
enum Size { sz_int,
            sz_char,
            sz_short,
            sz_long,
            sz_llong,
            sz_size,
            sz_intmax,
            sz_ptrdiff,
            sz_ldouble };

// The two digits of r, for r from 0 to 99, stand at offset 2 * r, which lets decimal() emit two
// digits per division.
const char digit_pairs[] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

// Writes the digits of v backwards, ending before end; returns the start.
char* decimal(uint64_t v, char* end)
{
    // For 12345 the loop stores "45", then "23", and leaves 1 for the single-digit branch. Zero
    // gives "0". The caller must leave room for up to 20 characters in front of end; no terminator
    // is written.
    char* p = end;
    while (v >= 100) {
        unsigned r = (unsigned)(v % 100);
        v /= 100;
        p -= 2;
        memcpy(p, digit_pairs + 2 * r, 2);
    }
    if (v >= 10) {
        p -= 2;
        memcpy(p, digit_pairs + 2 * v, 2);
    } else {
        *--p = (char)('0' + v);
    }
    return p;
}

// Each digit covers shift bits: 1 for binary, 3 for octal, 4 for hex. The do-while makes zero come
// out as "0"; a 64-bit value in binary needs 64 places in front of end.
char* radix(uint64_t v, char* end, unsigned shift, const char* digits)
{
    char* p = end;
    uint64_t mask = (1u << shift) - 1;
    do {
        *--p = digits[v & mask];
        v >>= shift;
    } while (v);
    return p;
}

const char lower_hex[] = "0123456789abcdef";
const char upper_hex[] = "0123456789ABCDEF";

// Emits prefix (sign or 0x), zeros and body within width.
bool emit_number(Out& o, const char* prefix, size_t prefix_len, size_t zeros, const char* body,
                 size_t body_len, size_t width, bool left, bool zero_pad)
{
    // Lengths are compared before subtracting, as width - len would wrap around for a number wider
    // than its field. With width 8, prefix "-" and body "42" the fill is 5: "-42     " when left,
    // "-0000042" with zero_pad, "     -42" otherwise.
    size_t len = prefix_len + zeros + body_len;
    size_t fill = width > len ? width - len : 0;
    // Tested before zero_pad, so the - flag wins over the 0 flag.
    if (left) {
        return o.write(prefix, prefix_len) && o.pad('0', zeros) && o.write(body, body_len) &&
            o.pad(' ', fill);
    }
    if (zero_pad) {
        return o.write(prefix, prefix_len) && o.pad('0', zeros + fill) && o.write(body, body_len);
    }
    return o.pad(' ', fill) && o.write(prefix, prefix_len) && o.pad('0', zeros) &&
        o.write(body, body_len);
}

bool emit_text(Out& o, const char* s, size_t n, size_t width, bool left)
{
    size_t fill = width > n ? width - n : 0;
    if (left)
        return o.write(s, n) && o.pad(' ', fill);
    return o.pad(' ', fill) && o.write(s, n);
}

// The multibyte text of one wide character in the current locale; '?' for a
// character that the locale cannot represent.
size_t wide_char_text(wchar_t wc, char* mb)
{
    // A fresh state for each character makes the result depend on that character alone, so
    // measuring and writing the same text give equal lengths. mb must hold MB_LEN_MAX bytes.
    mbstate_t state{};
    size_t n = wcrtomb(mb, wc, &state);
    if (n == (size_t)-1) {
        mb[0] = '?';
        n = 1;
    }
    return n;
}

// A wide text converted to multibyte characters, at most max_bytes of them
// (a character that does not fit whole is left out); the width counts bytes.
bool write_wide_text(Out& o, const wchar_t* ws, size_t max_bytes, size_t width, bool left)
{
    char mb[MB_LEN_MAX];
    // The first pass only measures, because right-aligned text needs its padding before the first
    // character. With max_bytes 3 and two characters of 2 bytes each, the first gives n = 2, the
    // second needs 2 with 1 left and is dropped; a width of 5 then adds 3 spaces.
    size_t n = 0;
    const wchar_t* end = ws;
    for (; *end; ++end) {
        size_t k = wide_char_text(*end, mb);
        // n never exceeds max_bytes, so the subtraction cannot wrap, even with max_bytes at
        // SIZE_MAX.
        if (k > max_bytes - n)
            break;
        n += k;
    }
    size_t fill = width > n ? width - n : 0;
    if (!left && !o.pad(' ', fill))
        return false;
    // Converts again up to the measured end instead of storing the text, which keeps memory use
    // constant for any length.
    for (; ws != end; ++ws)
        if (!o.write(mb, wide_char_text(*ws, mb)))
            return false;
    return !left || o.pad(' ', fill);
}

// The same on the engine's output state with a writer of its own, so that
// the main loop's writer never has its address taken and stays in
// registers. Adds the characters produced to *count.
__attribute__((noinline)) bool emit_wide_text(VIZ_Vformatter_Flush flush, VIZ_Vformatter_Buffer* vb,
                                              size_t* count, const wchar_t* ws, size_t max_bytes,
                                              size_t width, bool left)
{
    Out o{flush, vb, vb->curpos, vb->endpos, 0};
    const bool ok = write_wide_text(o, ws, max_bytes, width, left);
    // Written back on failure too, so the caller resumes behind whatever was produced.
    vb->curpos = o.sp;
    *count += o.count;
    return ok;
}

size_t ipv4_text(uint32_t a, char* buf)
{
    char tmp[4];
    char* p = buf;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char* s = decimal((a >> shift) & 0xff, tmp + sizeof tmp);
        size_t n = (size_t)(tmp + sizeof tmp - s);
        memcpy(p, s, n);
        p += n;
        if (shift)
            *p++ = '.';
    }
    return (size_t)(p - buf);
}

// IPv6 text of 16 bytes; with_ffff is false for %pb.
size_t ipv6_text(const unsigned char* b, char* buf, bool with_ffff)
{
    unsigned g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = (unsigned)b[2 * i] << 8 | b[2 * i + 1];
    char* p = buf;
    uint32_t v4 = (uint32_t)b[12] << 24 | (uint32_t)b[13] << 16 | (uint32_t)b[14] << 8 | b[15];
    if (!g[0] && !g[1] && !g[2] && !g[3] && !g[4] && g[5] == 0xffff) {
        if (with_ffff) {
            memcpy(p, "::ffff:", 7);
            p += 7;
        }
        return (size_t)(p - buf) + ipv4_text(v4, p);
    }
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i]) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && !g[j])
            ++j;
        // Strictly greater, so the first of two equally long zero runs is the one shortened.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero group is printed as "0"; only runs of two or more become "::".
    if (best_len < 2)
        best = -1;
    if (best == 0 && best_len >= 6 && (g[6] != 0 || g[7] > 1)) {
        memcpy(p, "::", 2);
        p += 2;
        return (size_t)(p - buf) + ipv4_text(v4, p);
    }
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            *p++ = ':';
            // Normally the next group's own separator supplies the second colon; a run that
            // reaches the end has no next group. For 2001:db8:0:0:0:0:0:1 the run starts at 2 with
            // length 5, i moves to 6, and group 7 adds ":1", giving "2001:db8::1".
            if (i + best_len == 8)
                *p++ = ':';
            i += best_len - 1;
            continue;
        }
        if (i)
            *p++ = ':';
        char tmp[4];
        char* s = radix(g[i], tmp + 4, 4, lower_hex);
        size_t n = (size_t)(tmp + 4 - s);
        memcpy(p, s, n);
        p += n;
    }
    return (size_t)(p - buf);
}

// The 'g' layout: digits rounded to prec significant digits, trailing
// zeros dropped; exponent form when the point position d is below -3 or
// more than 4 beyond the digits.
size_t g_text(double v, int prec, bool alt, bool upper, char* out)
{
    if (prec == 0)
        prec = 1;
    if (prec > 400)
        prec = 400;
    char tmp[512];
    // snprintf does the rounding: one digit before the point and prec - 1 after it give exactly
    // prec significant digits. v must be finite and not negative; the caller prints the sign.
    snprintf(tmp, sizeof tmp, "%.*e", prec - 1, v);
    char digits[420];
    int n = 0;
    const char* s = tmp;
    // Keeps digits only, so the decimal point is skipped whatever character the locale uses for
    // it.
    for (; *s && *s != 'e'; ++s)
        if (*s >= '0' && *s <= '9')
            digits[n++] = *s;
    int exp10 = *s ? atoi(s + 1) : 0;
    while (n > 1 && digits[n - 1] == '0')
        --n;
    // d is the number of digits in front of the decimal point: 1 for 3.14, 0 for 0.5, -1 for 0.05.
    int d = exp10 + 1;
    if (n == 1 && digits[0] == '0')
        d = 1;
    char* p = out;
    // 100000 has the digits "1" and d = 6, so d - n is 5 and the result is "1.e+5"; 10000 gives 4
    // and stays "10000". The point is written even when no digit follows, and the exponent is not
    // padded to two digits.
    if (d < -3 || d - n > 4) {
        *p++ = digits[0];
        *p++ = '.';
        memcpy(p, digits + 1, (size_t)(n - 1));
        p += n - 1;
        *p++ = upper ? 'E' : 'e';
        int e = d - 1;
        *p++ = e < 0 ? '-' : '+';
        char t[12];
        char* q = decimal((uint64_t)(e < 0 ? -e : e), t + sizeof t);
        size_t k = (size_t)(t + sizeof t - q);
        memcpy(p, q, k);
        p += k;
        return (size_t)(p - out);
    }
    // No zero is put in front of the point: 0.05 has the digits "5" and d = -1, which gives ".05".
    if (d <= 0) {
        if (digits[0] != '0')
            *p++ = '.';
        memset(p, '0', (size_t)-d);
        p += -d;
        memcpy(p, digits, (size_t)n);
        p += n;
    } else if (n > d) {
        memcpy(p, digits, (size_t)d);
        p += d;
        *p++ = '.';
        memcpy(p, digits + d, (size_t)(n - d));
        p += n - d;
    } else {
        memcpy(p, digits, (size_t)n);
        p += n;
        memset(p, '0', (size_t)(d - n));
        p += d - n;
        // The dropped zeros are not restored; the # flag only adds a point to a whole number, so
        // 1500 becomes "1500.".
        if (alt)
            *p++ = '.';
    }
    return (size_t)(p - out);
}

} // namespace

int vformatter(VIZ_Vformatter_Flush flush, VIZ_Vformatter_Buffer* vb, const char* fmt,
               va_list ap)
{
    Out o{flush, vb, vb->curpos, vb->endpos, 0};
    // Work area for one number: the longest %f of a double (309 integer
    // digits) with the precision capped at 512, or an extension's text.
    char work[1100];
    bool ok = true;

    while (ok) {
        // Literal text up to the next % goes out in one write rather than character by character.
        const char* lit = fmt;
        while (*fmt && *fmt != '%')
            ++fmt;
        if (fmt != lit && !o.write(lit, (size_t)(fmt - lit))) {
            ok = false;
            break;
        }
        if (!*fmt)
            break;
        ++fmt;

        unsigned flags = 0;
        // Flags may come in any order and may repeat; each only sets its bit.
        while (unsigned f = flag_bits[(unsigned char)*fmt]) {
            flags |= f;
            ++fmt;
        }
        bool left = flags & f_left, plus = flags & f_plus, space = flags & f_space, alt = flags & f_alt,
             zero = flags & f_zero;
        size_t width = 0;
        if (*fmt == '*') {
            int w = va_arg(ap, int);
            // A negative width argument means left alignment in a field of its magnitude. INT_MIN
            // has no positive int counterpart, so that magnitude is computed in size_t.
            if (w < 0) {
                left = true;
                width = w == INT_MIN ? (size_t)INT_MAX + 1 : (size_t)-w;
            } else {
                width = (size_t)w;
            }
            ++fmt;
        } else {
            while (*fmt >= '0' && *fmt <= '9') {
                // Once the width has reached INT_MAX, further digits are consumed but no longer
                // added, which bounds the value while the whole number is still skipped. The
                // precision below works the same way.
                if (width < (size_t)INT_MAX)
                    width = width * 10 + (size_t)(*fmt - '0');
                ++fmt;
            }
        }
        bool has_prec = false;
        size_t prec = 0;
        if (*fmt == '.') {
            // Set by the point alone, so "%.s" means precision 0. A negative * argument also
            // becomes an explicit 0.
            has_prec = true;
            ++fmt;
            if (*fmt == '*') {
                int p = va_arg(ap, int);
                prec = p < 0 ? 0 : (size_t)p;
                ++fmt;
            } else {
                while (*fmt >= '0' && *fmt <= '9') {
                    if (prec < (size_t)INT_MAX)
                        prec = prec * 10 + (size_t)(*fmt - '0');
                    ++fmt;
                }
            }
        }
        Size size = sz_int;
        switch (*fmt) {
        case 'q':
            size = sz_llong;
            ++fmt;
            break;
        case 'l':
            ++fmt;
            if (*fmt == 'l') {
                size = sz_llong;
                ++fmt;
            } else {
                size = sz_long;
            }
            break;
        case 'h':
            ++fmt;
            if (*fmt == 'h') {
                size = sz_char;
                ++fmt;
            } else {
                size = sz_short;
            }
            break;
        case 'z':
        case 'Z':
            size = sz_size;
            ++fmt;
            break;
        case 'j':
            size = sz_intmax;
            ++fmt;
            break;
        case 't':
            size = sz_ptrdiff;
            ++fmt;
            break;
        case 'L':
            size = sz_ldouble;
            ++fmt;
            break;
        default: break;
        }

        char conv = *fmt;
        // The format ended inside a conversion. That conversion prints nothing, and the text
        // before it is kept.
        if (!conv)
            break;
        ++fmt;
        // Digits are built backwards from here, so their start and length are known without
        // reversing them.
        char* const wend = work + sizeof work;

        switch (conv) {
        case 'd':
        case 'i': {
            int64_t v;
            switch (size) {
            // Variadic arguments narrower than int arrive promoted, so they are read as int and
            // then cut down: %hhd with 300 prints 44.
            case sz_char: v = (signed char)va_arg(ap, int); break;
            case sz_short: v = (short)va_arg(ap, int); break;
            case sz_long: v = va_arg(ap, long); break;
            case sz_llong:
            case sz_ldouble: v = va_arg(ap, long long); break;
            case sz_size: v = va_arg(ap, ssize_t); break;
            case sz_intmax: v = va_arg(ap, intmax_t); break;
            case sz_ptrdiff: v = va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, int); break;
            }
            // Negating in unsigned arithmetic is defined for every value; -v would overflow for
            // the smallest int64_t.
            uint64_t mag = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
            // An explicit precision of 0 prints the value 0 as no digits at all; sign and padding
            // still apply.
            char* b = (has_prec && prec == 0 && mag == 0) ? wend : decimal(mag, wend);
            size_t blen = (size_t)(wend - b);
            char sign = v < 0 ? '-' : plus ? '+'
                : space                    ? ' '
                                           : 0;
            // Precision is a minimum number of digits: %.5d with -42 has 2 digits and gets 3
            // zeros, "-00042". An explicit precision also turns the 0 flag off, so the rest of the
            // field is filled with spaces.
            size_t zeros = has_prec && prec > blen ? prec - blen : 0;
            ok = emit_number(o, &sign, sign ? 1 : 0, zeros, b, blen, width, left,
                             zero && !has_prec);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b':
        case 'B': {
            uint64_t v;
            switch (size) {
            case sz_char: v = (unsigned char)va_arg(ap, unsigned); break;
            case sz_short: v = (unsigned short)va_arg(ap, unsigned); break;
            case sz_long: v = va_arg(ap, unsigned long); break;
            case sz_llong:
            case sz_ldouble: v = va_arg(ap, unsigned long long); break;
            case sz_size: v = va_arg(ap, size_t); break;
            case sz_intmax: v = va_arg(ap, uintmax_t); break;
            case sz_ptrdiff: v = (uint64_t)va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, unsigned); break;
            }
            char* b;
            if (has_prec && prec == 0 && v == 0)
                b = wend;
            else if (conv == 'u')
                b = decimal(v, wend);
            else if (conv == 'o')
                b = radix(v, wend, 3, lower_hex);
            else if (conv == 'b' || conv == 'B')
                b = radix(v, wend, 1, lower_hex);
            else
                b = radix(v, wend, 4, conv == 'x' ? lower_hex : upper_hex);
            size_t blen = (size_t)(wend - b);
            size_t zeros = has_prec && prec > blen ? prec - blen : 0;
            const char* prefix = "";
            size_t plen = 0;
            // The # flag of octal guarantees a leading 0 and adds one only where it is missing: 8
            // gives "010", 0 stays "0", and with precision 0, where no digit was produced, the 0
            // comes back.
            if (alt && conv == 'o' && zeros == 0 && (blen == 0 || b[0] != '0'))
                zeros = 1;
            // Zero gets no prefix, so %#x of 0 prints "0".
            if (alt && v != 0 && conv != 'u' && conv != 'o') {
                prefix = conv == 'x' ? "0x" : conv == 'X' ? "0X"
                    : conv == 'b'                         ? "0b"
                                                          : "0B";
                plen = 2;
            }
            ok = emit_number(o, prefix, plen, zeros, b, blen, width, left, zero && !has_prec);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // A long double has to be fetched as its own type to keep the argument list in step;
            // it is then formatted with the range and accuracy of a double.
            double v = size == sz_ldouble ? (double)va_arg(ap, long double) : va_arg(ap, double);
            // signbit sees the sign of -0.0, which a comparison with 0 would miss. Everything
            // below works on the magnitude, and emit_number puts the sign in front of any zero
            // fill.
            bool neg = std::signbit(v);
            double mag = std::fabs(v);
            char sign = neg ? '-' : plus ? '+'
                : space                  ? ' '
                                         : 0;
            bool upper = conv == 'F' || conv == 'E' || conv == 'G' || conv == 'A';
            size_t blen;
            bool finite = std::isfinite(mag);
            if (!finite) {
                const char* t = std::isnan(mag) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
                memcpy(work, t, 3);
                blen = 3;
            } else if (conv == 'g' || conv == 'G') {
                blen = g_text(mag, has_prec ? (int)(prec > 400 ? 400 : prec) : 6, alt, upper, work);
            } else {
                // Rebuilds a small format such as "%#.*e" for snprintf. Width, sign and alignment
                // stay out of it because emit_number applies them.
                char f[8];
                char* q = f;
                *q++ = '%';
                if (alt)
                    *q++ = '#';
                *q++ = '.';
                *q++ = '*';
                *q++ = conv;
                *q = 0;
                // The cap keeps %f inside work: 309 digits, the point and 512 decimals are 822
                // characters. For %a without a precision, -1 makes snprintf act as if none was
                // given, which prints the exact value.
                int p = has_prec ? (int)(prec > 512 ? 512 : prec) : (conv == 'a' || conv == 'A') ? -1
                                                                                                 : 6;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                int n = snprintf(work, sizeof work, f, p, mag);
#pragma GCC diagnostic pop
                blen = n < 0 ? 0 : (size_t)n >= sizeof work ? sizeof work - 1
                                                            : (size_t)n;
            }
            const char* b = work;
            const char* prefix = &sign;
            size_t plen = sign ? 1 : 0;
            char pre[3];
            if ((conv == 'a' || conv == 'A') && finite && blen >= 2) {
                // Keep "0x" in front of a zero fill.
                pre[0] = sign;
                // %010a of 1.0 formats as "0x1p+0": the prefix takes "0x", the body keeps "1p+0"
                // and 4 zeros go between them, "0x00001p+0". The sign, if there is one, comes
                // first.
                size_t k = sign ? 1 : 0;
                pre[k++] = b[0];
                pre[k++] = b[1];
                prefix = pre;
                plen = k;
                b += 2;
                blen -= 2;
            }
            // The 0 flag is ignored for infinities and NaNs, which are padded with spaces instead.
            ok = emit_number(o, prefix, plen, 0, b, blen, width, left, zero && finite);
            break;
        }
        case 'C':
            size = sz_long;
            [[fallthrough]];
        case 'c': {
            if (size == sz_long) {
                char mb[MB_LEN_MAX];
                size_t n = wide_char_text((wchar_t)va_arg(ap, wint_t), mb);
                ok = emit_text(o, mb, n, width, left);
                break;
            }
            // The length is fixed at 1, so a NUL character is written like any other.
            char c = (char)va_arg(ap, int);
            ok = emit_text(o, &c, 1, width, left);
            break;
        }
        case 'S':
            size = sz_long;
            [[fallthrough]];
        case 's': {
            if (size == sz_long) {
                const wchar_t* ws = va_arg(ap, const wchar_t*);
                if (!ws) {
                    // Cuts the substitute text to the precision, as the narrow branch does through
                    // strnlen.
                    ok = emit_text(o, "(null)", has_prec && prec < 6 ? prec : 6, width, left);
                    break;
                }
                size_t produced = 0;
                // The position travels through vb because the helper has a writer of its own. Both
                // ends are read back afterwards, since a flush in between may have changed them; a
                // stale position would overwrite the wide text.
                vb->curpos = o.sp;
                ok = emit_wide_text(flush, vb, &produced, ws, has_prec ? prec : SIZE_MAX, width, left);
                o.sp = vb->curpos;
                o.ep = vb->endpos;
                o.count += produced;
                break;
            }
            const char* s = va_arg(ap, const char*);
            if (!s)
                s = "(null)";
            // With a precision the text need not be terminated: strnlen reads at most prec bytes.
            size_t n = has_prec ? strnlen(s, prec) : strlen(s);
            ok = emit_text(o, s, n, width, left);
            break;
        }
        case 'n': {
            // Stores the number of characters produced so far and prints nothing. The length
            // modifier selects the size of the store, so it must match the type the argument
            // points to.
            void* p = va_arg(ap, void*);
            switch (size) {
            case sz_char: *(signed char*)p = (signed char)o.count; break;
            case sz_short: *(short*)p = (short)o.count; break;
            case sz_long: *(long*)p = (long)o.count; break;
            case sz_llong: *(long long*)p = (long long)o.count; break;
            case sz_size: *(ssize_t*)p = (ssize_t)o.count; break;
            case sz_intmax: *(intmax_t*)p = (intmax_t)o.count; break;
            case sz_ptrdiff: *(ptrdiff_t*)p = (ptrdiff_t)o.count; break;
            default: *(int*)p = (int)o.count; break;
            }
            break;
        }
        case 'p': {
            // The character after p selects the kind and is consumed even when it is not a known
            // one. If the format ends here, the output ends without fetching the argument.
            char kind = *fmt;
            if (!kind)
                goto done;
            ++fmt;
            const void* arg = va_arg(ap, const void*);
            const char* t;
            size_t n;
            switch (kind) {
            case 'a':
            case 'A': {
                // The address is passed by value in the pointer argument, not pointed to. %pa
                // takes it with the first octet in the highest byte, %pA with the bytes reversed.
                uint32_t a = (uint32_t)(uintptr_t)arg;
                if (kind == 'A')
                    a = __builtin_bswap32(a);
                t = work;
                n = ipv4_text(a, work);
                break;
            }
            case 'b':
            case 'B':
                if (!arg) {
                    t = "(null)";
                    n = 6;
                } else {
                    t = work;
                    n = ipv6_text((const unsigned char*)arg, work, kind == 'B');
                }
                break;
            case 'p': {
                // A plain pointer value is %pp: lowercase hex without 0x.
                char* b = radix((uint64_t)(uintptr_t)arg, wend, 4, lower_hex);
                t = b;
                n = (size_t)(wend - b);
                break;
            }
            default: {
                // The built-in kinds are matched first, so the table is consulted only for the
                // remaining letters. An extension may write into work or return other text; the
                // length it stores in n is used as it stands, and n left at 0 prints nothing.
                int idx = extension_index(kind);
                VIZ_Vformatter_Extension ext =
                    idx >= 0 ? extensions[idx].load(std::memory_order_acquire) : nullptr;
                if (ext) {
                    n = 0;
                    t = ext((uintptr_t)arg, work, VIZ_VFORMATTER_EXTENSION_BUFFER, &n);
                    if (!t)
                        n = 0, t = "";
                } else {
                    t = "bogus %p";
                    n = 8;
                }
                break;
            }
            }
            bool cut = has_prec && (kind == 'a' || kind == 'A' || kind == 'b' || kind == 'B' || (is_letter(kind) && kind != 'p'));
            if (cut && prec < n)
                n = prec;
            ok = emit_text(o, t, n, width, left);
            break;
        }
        case '%':
            ok = emit_text(o, "%", 1, width, left);
            break;
        default: {
            // An unknown conversion is echoed as % and its letter, padded to the width, and takes
            // no argument of its own.
            char t[2] = {'%', conv};
            ok = emit_text(o, t, 2, width, left);
            break;
        }
        }
    }
done:
    // Reached on success and failure alike: the wrappers need the final position to terminate the
    // string or to write the last chunk.
    vb->curpos = o.sp;
    if (!ok)
        return -1;
    // The count is a size_t and may exceed what the return type holds, so it stops at INT_MAX.
    return o.count > (size_t)INT_MAX ? INT_MAX : (int)o.count;
}

int VIZ_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
{
    // There is no room even for the terminator, so buf is left untouched.
    if (size == 0)
        return 0;
    // The last byte is held back for the terminator, and without a flush function the formatting
    // fails as soon as the rest is full.
    VIZ_Vformatter_Buffer vb{buf, buf + size - 1};
    int n = vformatter(nullptr, &vb, fmt, ap);
    *vb.curpos = 0;
    // Truncated output returns size, not the length that would have been needed. With size 4,
    // "abcdef" leaves "abc" and returns 4, while text that fits returns at most 3, so a result
    // equal to size signals the cut.
    if (n < 0)
        return size > (size_t)INT_MAX ? INT_MAX : (int)size;
    return n;
}

int VIZ_snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = VIZ_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

namespace {

constexpr size_t FILE_CHUNK = 420;

struct File_Buffer {
    // Must stay the first member: file_flush receives a pointer to it and casts that back to the
    // whole File_Buffer.
    VIZ_Vformatter_Buffer vb;
    FILE* stream;
    char* start;
};

// Empties the chunk into the stream and rewinds the position to its start, which gives the writer
// the full chunk again.
int file_flush(VIZ_Vformatter_Buffer* b)
{
    File_Buffer* fb = reinterpret_cast<File_Buffer*>(b);
    fwrite(fb->start, 1, (size_t)(b->curpos - fb->start), fb->stream);
    b->curpos = fb->start;
    return 0;
}

} // namespace

int VIZ_vfprintf(FILE* stream, const char* fmt, va_list ap)
{
    char chunk[FILE_CHUNK];
    File_Buffer fb{{chunk, chunk + sizeof chunk}, stream, chunk};
    int n = vformatter(file_flush, &fb.vb, fmt, ap);
    // The writer flushes only when more text meets a full chunk, so the tail, up to a whole chunk,
    // is still pending here. It is written even after a failed format.
    if (fb.vb.curpos > chunk)
        fwrite(chunk, 1, (size_t)(fb.vb.curpos - chunk), stream);
    return n;
}

int VIZ_fprintf(FILE* stream, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = VIZ_vfprintf(stream, fmt, ap);
    va_end(ap);
    return n;
}

// Claims the slot of a letter for one function. Registering the same function again succeeds; a
// different one is refused until the slot is cleared.
bool vformatter_register_extension(char letter, VIZ_Vformatter_Extension extension)
{
    int idx = extension_index(letter);
    if (idx < 0) {
        VIZ_OS_Debug_Print("Attempt to register bogus %d vformatter extension\n", (int)letter);
        return false;
    }
    VIZ_Vformatter_Extension expected = nullptr;
    // One atomic step tests and fills the slot, so of two threads registering different functions
    // only one succeeds. On failure expected receives the current entry, which the next test
    // compares.
    if (extensions[idx].compare_exchange_strong(expected, extension, std::memory_order_acq_rel))
        return true;
    if (expected == extension)
        return true;
    VIZ_OS_Debug_Print("Extension '%c' already registered\n", letter);
    return false;
}

// Clears the slot whichever function holds it; characters that are not letters are ignored. A
// formatter that has just loaded the pointer may still call it, so the function must remain
// callable after this returns.
void vformatter_unregister_extension(char letter)
{
    int idx = extension_index(letter);
    if (idx >= 0)
        extensions[idx].store(nullptr, std::memory_order_release);
}
