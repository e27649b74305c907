// The printf engine: a differential check against glibc over generated
// standard conversions, and tables for the runtime's own behaviour (the cut
// result, text padding, 'g' layout, the %p family and extensions, the flush
// sink and the C-stream form).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <clocale>
#include <random>
#include <string>
#include <vector>

#include "support/debug_capture.h"
#include "viz/viz_printf.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

// The format check is put on a separate declaration because GCC rejects an attribute behind the
// declarator of a definition. The positions 1 and 2 name the format and the first variable
// argument.
std::string viz(const char* fmt, ...) VIZ_PRINTF_FORMAT(1, 2);
// Formats through VIZ_vsnprintf and returns a copy, so several calls in one table or expression do
// not disturb each other although they share the thread's buffer. The text must stay below 65536
// bytes: a cut result returns the buffer size, and the string would then take in the terminator as
// its last character.
std::string viz(const char* fmt, ...)
{
    static thread_local std::vector<char> buf(1 << 16);
    va_list ap;
    va_start(ap, fmt);
    int n = VIZ_vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    EXPECT_GE(n, 0);
    return std::string(buf.data(), (size_t)n);
}

// ---------------------------------------------------------------------------
// Differential test against glibc

struct Differ {
    // Runs one format through both engines and only counts the outcome. The caller turns the
    // counts into test failures, so a single bad rule does not stop the run or flood the log.
    int mismatches = 0;
    int cases = 0;
    std::vector<std::string> reports;

    // The arguments are taken by value and passed on to both variadic calls, so their types must
    // already be what the conversion reads: an int for %hhd, a long long for %lld.
    template <class... A>
    void check(const std::string& fmt, A... args)
    {
        ++cases;
        char a[2048], b[2048];
        // Filling with a non-zero byte makes a missing terminator visible, as the comparison below
        // covers na + 1 bytes. The size of 2048 is ample: the longest case, DBL_MAX with %.24f, is
        // 309 digits, a point, 24 decimals, a sign and the two brackets, 337 characters.
        memset(a, 0x55, sizeof a);
        memset(b, 0x55, sizeof b);
        int na = VIZ_snprintf(a, sizeof a, fmt.c_str(), args...);
        int nb = snprintf(b, sizeof b, fmt.c_str(), args...);
        // Equal lengths are checked first, so memcmp looks only at bytes that both calls have
        // written, the terminator included.
        bool same = na == nb && na >= 0 && memcmp(a, b, (size_t)na + 1) == 0;
        // The cut form: the same leading text, terminated, and the size as result.
        if (same && nb > 2) {
            // For nb = 10 the size is 6: five characters and the terminator must arrive, and the
            // result must be 6. From nb = 3 on, nb / 2 + 1 is at most nb, so at least one
            // character is really cut off. glibc would return the full length here, so its own cut
            // call cannot serve as the reference.
            size_t size = (size_t)nb / 2 + 1;
            char c[2048];
            int nc = VIZ_snprintf(c, size, fmt.c_str(), args...);
            same = nc == (int)size && memcmp(c, b, size - 1) == 0 && c[size - 1] == 0;
        }
        if (!same) {
            ++mismatches;
            // The first 20 reports are kept, while the count goes on. A negative result is turned
            // into an empty text, because as a size_t it would be a huge length.
            if (reports.size() < 20)
                reports.push_back("'" + fmt + "': viz [" + std::string(a, na > 0 ? (size_t)na : 0) +
                                  "] glibc [" + std::string(b, nb > 0 ? (size_t)nb : 0) + "]");
        }
    }
};

// Draws up to three flags, repeats included, since a repeated flag such as "--" must be harmless.
// A rejected '0' is not drawn again, so the result just gets shorter.
std::string random_flags(std::mt19937_64& rng, bool allow_zero)
{
    static const char all[] = "-+ #0";
    std::string f;
    int n = (int)(rng() % 4);
    for (int i = 0; i < n; ++i) {
        char c = all[rng() % 5];
        // C leaves the '0' flag undefined for text and characters, and the runtime pads those with
        // spaces, so there is nothing to compare.
        if (c == '0' && !allow_zero)
            continue;
        f += c;
    }
    return f;
}

// Mixes four equally likely sources: limits of the integer types, small values from -1000 to 999,
// sign-extended 32-bit values and full 64-bit ones. The limits matter for the short sizes, where
// 65535 must print as -1 with %hd and 65536 as 0.
int64_t random_signed(std::mt19937_64& rng)
{
    static const int64_t extremes[] = {0, 1, -1, INT_MAX, INT_MIN,
                                       LLONG_MAX, LLONG_MIN, SHRT_MAX, SHRT_MIN, SCHAR_MIN,
                                       SCHAR_MAX, 65535, 65536, 4294967295LL, 100};
    switch (rng() % 4) {
    case 0: return extremes[rng() % (sizeof extremes / sizeof extremes[0])];
    case 1: return (int64_t)(rng() % 2000) - 1000;
    case 2: return (int64_t)(int32_t)rng();
    default: return (int64_t)rng();
    }
}

// Mixes chosen values, hundredths, scaled decimals and raw bit patterns in equal parts.
double random_double(std::mt19937_64& rng)
{
    // Several of these sit on rounding edges: with precision 0, 9.5 and 999999.5 carry into a new
    // digit, and 2.5 is an exact tie that glibc rounds to the even 2.
    static const double specials[] = {0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 1e-300, 1e300,
                                      DBL_MAX, DBL_MIN, 9.5, 0.05, 999999.5, 1e15 + 0.3, INFINITY,
                                      -INFINITY, NAN, 2.5, 1e-5, 123456789.0};
    switch (rng() % 4) {
    case 0: return specials[rng() % (sizeof specials / sizeof specials[0])];
    // Hundredths from -1000.00 to 999.99. Those ending in .25, .5 or .75 are exact in binary and
    // so give true ties, such as 0.25 with %.1f.
    case 1: return (double)((int64_t)(rng() % 200000) - 100000) / 100.0;
    case 2: {
        // Up to 999.999, scaled by a power of ten from -20 to 19, which moves the leading digit
        // across both sides of the point.
        double m = (double)(rng() % 1000000) / 1000.0;
        int e = (int)(rng() % 40) - 20;
        return (rng() & 1 ? -m : m) * std::pow(10.0, e);
    }
    default: {
        // Every bit pattern is a valid input, so this also reaches subnormals, extreme exponents
        // and NaNs with either sign. memcpy reinterprets the bits without breaking the aliasing
        // rules.
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        return d;
    }
    }
}

const char* random_text(std::mt19937_64& rng)
{
    // Static, so that the pointer taken by c_str() stays valid for as long as the table. With 300
    // characters it exceeds every width and precision the test draws, which stay below 25. The
    // other texts cover empty input, bytes above 127 and a percent sign that must not be read as a
    // format.
    static const std::string long_text(300, 'L');
    static const char* texts[] = {"", "a", "hello", "with space", "\xe9t\xe9", "%d not a format",
                                  long_text.c_str(), "tab\there"};
    return texts[rng() % (sizeof texts / sizeof texts[0])];
}

TEST(PrintfDifferential, MatchesGlibcOnStandardConversions)
{
    // A fixed seed makes each run generate the same cases, so a reported mismatch can be
    // reproduced.
    std::mt19937_64 rng(20240611);
    Differ d;
    static const char* int_sizes[] = {"", "hh", "h", "l", "ll", "q", "z", "j", "t"};
    static const char int_convs[] = "diuoxX";
    // 'g' and 'G' are left out because the runtime lays them out differently from glibc, for
    // example .5 instead of 0.5. GeneralFloatLayout covers them with a table.
    static const char float_convs[] = "fFeE";
    // Each pass makes exactly one check() call, which advances the counter. Out of ten kinds, six
    // are integers, two floats, one text and one a single character.
    while (d.cases < 100000) {
        int kind = (int)(rng() % 10);
        std::string fmt = "<%";
        bool star_width = rng() % 10 == 0;
        int star = 0;
        std::string width, prec;
        if (star_width) {
            // From -20 to 20: a negative width argument means left alignment within its absolute
            // value, so -4 acts like "-" with width 4.
            star = (int)(rng() % 41) - 20;
            width = "*";
        } else if (rng() % 2) {
            width = std::to_string(rng() % 25);
            // A width of "0" would be read as the zero flag, which must not reach text and
            // character conversions.
            if (width == "0")
                width.clear();
        }
        // One precision in five is a bare ".", which means precision 0 and not a missing one.
        if (rng() % 2)
            prec = "." + (rng() % 5 == 0 ? std::string() : std::to_string(rng() % 25));
        if (kind < 6) {
            const char* size = int_sizes[rng() % 9];
            char conv = int_convs[rng() % 6];
            fmt += random_flags(rng, true) + width + prec + size + conv + ">";
            int64_t v = random_signed(rng);
            std::string sz = size;
            // hh and h arguments are promoted to int, so the engine has to narrow the value
            // itself. The remaining sizes are all 64 bits wide on this platform and can share long
            // long.
            if (sz == "" || sz == "hh" || sz == "h") {
                if (star_width)
                    d.check(fmt, star, (int)v);
                else
                    d.check(fmt, (int)v);
            } else {
                if (star_width)
                    d.check(fmt, star, (long long)v);
                else
                    d.check(fmt, (long long)v);
            }
        } else if (kind < 8) {
            char conv = float_convs[rng() % 4];
            fmt += random_flags(rng, true) + width + prec + conv + ">";
            double v = random_double(rng);
            if (star_width)
                d.check(fmt, star, v);
            else
                d.check(fmt, v);
        } else if (kind == 8) {
            fmt += random_flags(rng, false) + width + prec + "s>";
            const char* t = random_text(rng);
            if (star_width)
                d.check(fmt, star, t);
            else
                d.check(fmt, t);
        } else {
            // No precision is added, since C does not define one for %c. The character runs from 1
            // to 255, so it is never a terminator.
            fmt += random_flags(rng, false) + width + "c>";
            int c = (int)(rng() % 255) + 1;
            if (star_width)
                d.check(fmt, star, c);
            else
                d.check(fmt, c);
        }
    }
    for (const std::string& r : d.reports)
        ADD_FAILURE() << r;
    EXPECT_EQ(d.mismatches, 0) << "of " << d.cases << " cases";
}

// ---------------------------------------------------------------------------
// The runtime's own rules

TEST(Printf, CutOutputReturnsSize)
{
    // A result equal to the size means the text was cut, and a smaller one means it is complete.
    // This differs from C, where a cut call returns the length the full text would have had.
    char buf[32];
    memset(buf, 'x', sizeof buf);
    // Twenty characters into 8 bytes: seven and the terminator are stored, and the result is 8.
    EXPECT_EQ(VIZ_snprintf(buf, 8, "%s", "abcdefghijklmnopqrst"), 8);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(VIZ_snprintf(buf, 8, "1234567"), 7); // exactly fits
    EXPECT_STREQ(buf, "1234567");
    buf[0] = 'x';
    // With size 0 not even a terminator may be written, which the untouched 'x' shows. With size 1
    // there is room for the terminator alone, and the result 1 again says cut.
    EXPECT_EQ(VIZ_snprintf(buf, 0, "abc"), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(VIZ_snprintf(buf, 1, "abc"), 1);
    EXPECT_STREQ(buf, "");
}

// Several rows pin behaviour where C differs or defines nothing: an unknown conversion is printed
// as it stands and padded as text, a lone '%' at the end vanishes, "%5%" honours its width, zero
// padding of text uses spaces, and a negative precision argument counts as 0 where C would ignore
// it.
TEST(Printf, OwnRulesTable)
{
    // Some rows show how rules combine. In "%#08x" the prefix counts towards the width, so 255
    // gets four zeros: 0x0000ff. In "%#.3o" the precision already supplies the leading zero for 8,
    // so '#' adds none and the result is 010. A zero value with precision 0 prints nothing, except
    // in "%#.0o", which keeps one 0.
    struct Case {
        std::string got, want;
    } cases[] = {
        {viz("%s", (const char*)nullptr), "(null)"},
        {viz("%.3s", "abcdef"), "abc"},
        {viz("%lld %qd", -1LL, -1LL), "-1 -1"},
        {viz("%hd", 65535), "-1"},
        {viz("%hu", 65536), "0"},
        {viz("%ld %zu %lu", -5L, (size_t)1 << 40, ULONG_MAX), "-5 1099511627776 18446744073709551615"},
        {viz("%05d", -42), "-0042"},
        {viz("%-5d|", 42), "42   |"},
        {viz("%+d % d %+u", 5, 5, 5u), "+5  5 5"},
        {viz("a%yb"), "a%yb"},
        {viz("%3y|"), " %y|"},
        {viz("abc%"), "abc"},
        {viz("%5%|%-3%|"), "    %|%  |"},
        {viz("%05s|%05c|", "ab", 'z'), "   ab|    z|"},
        {viz("%.*s|", -1, "abc"), "|"},
        {viz("%*d|", -4, 7), "7   |"},
        {viz("%.d|%.0x|%#.0o", 0, 0u, 0u), "||0"},
        {viz("%-05d|", 42), "42   |"},
        {viz("%#08x|%#X", 255u, 0u), "0x0000ff|0"},
        {viz("%#o %#o %#.3o", 8u, 0u, 8u), "010 0 010"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want);
}

// Every conversion that the compiler's format check accepts takes the
// argument the C library takes: the "|%s|%d" behind it must still print
// the next two arguments, and the whole line must equal glibc's.
template <class... A>
std::pair<std::string, std::string> viz_and_glibc(const char* fmt, A... args)
{
    // The texts must stay below 512 bytes: on a cut, glibc returns the full length, and the string
    // built from it would read past the buffer.
    char a[512], b[512];
    int na = VIZ_snprintf(a, sizeof a, fmt, args...);
    int nb = snprintf(b, sizeof b, fmt, args...);
    return {std::string(a, na > 0 ? (size_t)na : 0), std::string(b, nb > 0 ? (size_t)nb : 0)};
}

TEST(Printf, ArgumentsStayInStepAfterEveryCheckedConversion)
{
// Appends the two probe conversions and their arguments to every row. The format must be a string
// literal, because the probe is joined to it by literal concatenation.
#define BOTH(fmt, ...)                                        \
    {                                                         \
        fmt, viz_and_glibc(fmt "|%s|%d", __VA_ARGS__, "x", 7) \
    }
    // glibc reads 'I' as a flag, so "%I64d" is a plain int padded to 64 columns and not a 64-bit
    // argument. 'L' before an integer conversion means long long, 'Z' is an old spelling of 'z',
    // and "%C" and "%S" stand for "%lc" and "%ls".
    struct Case {
        const char* conversion;
        std::pair<std::string, std::string> out; // ours, glibc's
    } cases[] = {
        BOTH("%I64d", 5),
        BOTH("%Id", -5),
        BOTH("%Iu", 5u),
        BOTH("%I.2f", 2.5),
        BOTH("%'d", 1234567),
        BOTH("%'.3f", 1234.5),
        BOTH("%-'8i", 12),
        BOTH("%C", (wint_t)'w'),
        BOTH("%lc", (wint_t)'w'),
        BOTH("%-3lc", (wint_t)'w'),
        BOTH("%S", L"wide"),
        BOTH("%ls", L"wide"),
        BOTH("%6ls", L"ab"),
        BOTH("%-6S", L"ab"),
        BOTH("%.2ls", L"wide"),
        BOTH("%ls", (const wchar_t*)nullptr),
        BOTH("%Ld", -5LL),
        BOTH("%Lu", ULLONG_MAX),
        BOTH("%#Lx", 0x123456789abcdefULL),
        BOTH("%Zd", (ssize_t)-3),
        BOTH("%Zu", (size_t)1 << 40),
        BOTH("%b", 5u),
        BOTH("%#b", 5u),
        BOTH("%#010B", 5u),
        BOTH("%lb", ULONG_MAX),
        BOTH("%.0b", 0u),
    };
#undef BOTH
    for (const Case& c : cases) {
        EXPECT_EQ(c.out.first, c.out.second) << c.conversion;
        // Equality alone would also hold if both engines went wrong in the same way, so the two
        // trailing arguments are checked on their own.
        EXPECT_TRUE(c.out.first.ends_with("|x|7")) << c.conversion << ": " << c.out.first;
    }
    // %m takes no argument in either; here it stays an unknown conversion.
    EXPECT_EQ(viz("%m|%s|%d", "x", 7), "%m|x|7");
}

// Wide characters are converted in the current locale, as the C library
// does; one the locale cannot represent becomes '?' where glibc fails.
TEST(Printf, WideTextFollowsTheLocale)
{
    // Copied at once, since a later setlocale call may overwrite the string it returned.
    const std::string saved = setlocale(LC_CTYPE, nullptr);
    // A failed setlocale leaves the locale as it was, so the skip has nothing to restore.
    if (!setlocale(LC_CTYPE, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    auto utf8 = viz_and_glibc("%ls|%lc|%.3ls|%-5ls|%s|%d", L"\u00e9\u20ac", (wint_t)0x20ac,
                              L"\u00e9\u00e9", L"\u00e9", "x", 7);
    setlocale(LC_CTYPE, "C");
    EXPECT_EQ(utf8.first, utf8.second);
    EXPECT_EQ(utf8.first, "\xc3\xa9\xe2\x82\xac|\xe2\x82\xac|\xc3\xa9|\xc3\xa9   |x|7");
    // Only the runtime is called here, because glibc fails the whole call on such a character. The
    // checks after the locale switch are all EXPECTs, so the restore below also runs after a
    // mismatch.
    EXPECT_EQ(viz("%ls|%C|%s", L"a\u00e9b", (wint_t)0xe9, "x"), "a?b|?|x");
    setlocale(LC_CTYPE, saved.c_str());
}

// Unlike C, 'g' here drops the zero before the point, keeps the point in front of an exponent and
// does not pad the exponent to two digits. 1234567 rounds to the six digits 123457 and is filled
// up to 1234570, while 100000 already turns into 1.e+5. Zero padding goes between sign and digits:
// -0.25 in eight columns is -0000.25.
TEST(Printf, GeneralFloatLayout)
{
    struct Case {
        const char* fmt;
        double v;
        const char* want;
    } cases[] = {
        {"%g", 0.5, ".5"},
        {"%g", 0.00001, "1.e-5"},
        {"%g", 1234567.0, "1234570"},
        {"%g", 100.0, "100"},
        {"%g", 10000.0, "10000"},
        {"%g", 100000.0, "1.e+5"},
        {"%g", 1e6, "1.e+6"},
        {"%g", 0.0001, ".0001"},
        {"%g", 0.0, "0"},
        {"%g", -2.5, "-2.5"},
        {"%G", 1e-10, "1.E-10"},
        {"%.3g", 3.14159, "3.14"},
        {"%#g", 100.0, "100."},
        {"%.0g", 7.0, "7"},
        {"%8g|", 0.25, "     .25|"},
        {"%08g|", -0.25, "-0000.25|"},
        {"%g", 1.5e300, "1.5e+300"},
        {"%g", INFINITY, "inf"},
        {"%G", -INFINITY, "-INF"},
        {"%g", NAN, "nan"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(viz(c.fmt, c.v), c.want) << c.fmt << " of " << c.v;
}

TEST(Printf, CountConversionStoresProducedLength)
{
    // Starting at -1 sets all bits, so a missing store shows, and so does one that fills only the
    // low half of the long long.
    int n = -1;
    long long ll = -1;
    short h = -1;
    // The counts are running totals of the output: 3 after "abc", 8 after the five columns of
    // "%5d" and 9 after the bar. The conversions themselves print nothing.
    EXPECT_EQ(viz("abc%n%5d%lln|%hn", &n, 1, &ll, &h), "abc    1|");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(ll, 8);
    EXPECT_EQ(h, 9);
}

// ---------------------------------------------------------------------------
// The %p family

TEST(Printf, Ipv4Forms)
{
    // %pa takes the first number from the highest byte: C0, A8, 01, 0A is 192.168.1.10. %pA takes
    // the same address with its bytes reversed.
    EXPECT_EQ(viz("%pa", VIZ_IP4(0xC0A8010A)), "192.168.1.10");
    EXPECT_EQ(viz("%pA", VIZ_IP4(0x0A01A8C0)), "192.168.1.10");
    EXPECT_EQ(viz("%pa", VIZ_IP4(0)), "0.0.0.0");
    EXPECT_EQ(viz("%pa", VIZ_IP4(0xFFFFFFFF)), "255.255.255.255");
    EXPECT_EQ(viz("[%16pa]", VIZ_IP4(0x7F000001)), "[       127.0.0.1]");
    EXPECT_EQ(viz("[%-10pa]", VIZ_IP4(0x7F000001)), "[127.0.0.1 ]");
    // The zero flag pads with spaces here, as zeros would read as part of the address. Precision
    // cuts the finished text, even in the middle of a number.
    EXPECT_EQ(viz("[%010pa]", VIZ_IP4(0x7F000001)), "[ 127.0.0.1]");
    EXPECT_EQ(viz("[%.5pa]", VIZ_IP4(0xC0A8010A)), "[192.1]");
    EXPECT_EQ(viz("%pa:%d", VIZ_IP4(0x0A000001), 80), "10.0.0.1:80");
}

TEST(Printf, PointerHexAndBogusForms)
{
    EXPECT_EQ(viz("%pp", (void*)0xdeadbeefcafeULL), "deadbeefcafe");
    EXPECT_EQ(viz("%pp", (void*)nullptr), "0");
    EXPECT_EQ(viz("[%.2pp]", (void*)0xabcdef), "[abcdef]"); // no cut for %pp
    // An unregistered letter consumes its argument, so later ones stay aligned.
    EXPECT_EQ(viz("%pQ %d", (void*)1, 7), "bogus %p 7");
    // A non-letter after 'p' is consumed as well.
    EXPECT_EQ(viz("%p! %d|", (void*)1, 7), "bogus %p 7|");
    // A bare %p at the end of the format has no letter to select a form and prints nothing, not
    // even the "bogus" text.
    EXPECT_EQ(viz("x%p", (void*)1), "x");
}

std::string inet6(const unsigned char* b)
{
    // INET6_ADDRSTRLEN already includes the terminator, so the longest address fits.
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, b, t, sizeof t);
    return t;
}

// The one place where the runtime's text differs from inet_ntop: the first
// seven groups zero and a last group above 1.
bool compat_case(const unsigned char* b)
{
    for (int i = 0; i < 14; ++i)
        if (b[i])
            return false;
    return (b[14] << 8 | b[15]) > 1;
}

TEST(Printf, Ipv6MatchesInetNtop)
{
    std::mt19937_64 rng(7);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        unsigned char b[16];
        // Mostly zero groups, so that runs of every length and position occur.
        for (int g = 0; g < 8; ++g) {
            uint64_t r = rng();
            // A third of the groups get 16 random bits, about a tenth are 1 and the rest are 0.
            unsigned v = r % 3 == 0 ? (unsigned)(r >> 8) & 0xffff : r % 7 == 1 ? 1
                                                                               : 0;
            // Gives the IPv4-mapped form ::ffff:a.b.c.d a chance to occur when the first five
            // groups happen to be zero.
            if (i % 50 == 0 && g == 5)
                v = 0xffff;
            b[2 * g] = (unsigned char)(v >> 8);
            b[2 * g + 1] = (unsigned char)v;
        }
        if (compat_case(b))
            continue;
        ++compared;
        ASSERT_EQ(viz("%pB", b), inet6(b)) << "case " << i;
    }
    // Guards against the skip above silently emptying the test.
    EXPECT_GT(compared, 15000);
}

TEST(Printf, Ipv6OwnCases)
{
    auto addr = [](std::initializer_list<unsigned> groups) {
        // The buffer is shared by all calls, so a result is valid only until the next one, and all
        // eight groups must be given or old ones remain.
        static unsigned char b[16];
        int g = 0;
        for (unsigned v : groups) {
            b[2 * g] = (unsigned char)(v >> 8);
            b[2 * g + 1] = (unsigned char)v;
            ++g;
        }
        return (const unsigned char*)b;
    };
    EXPECT_EQ(viz("%pB", addr({0, 0, 0, 0, 0, 0, 0, 2})), "::0.0.0.2");
    EXPECT_EQ(viz("%pB", addr({0, 0, 0, 0, 0, 0, 0, 1})), "::1");
    EXPECT_EQ(viz("%pB", addr({0, 0, 0, 0, 0, 0, 0, 0})), "::");
    EXPECT_EQ(viz("%pB", addr({0, 0, 0, 0, 0, 0, 0x0a00, 1})), "::10.0.0.1");
    EXPECT_EQ(viz("%pB", addr({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x010a})), "::ffff:192.168.1.10");
    // %pb shortens a mapped address to plain IPv4, where %pB keeps the ::ffff: prefix. Other
    // addresses print as IPv6 in both.
    EXPECT_EQ(viz("%pb", addr({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x010a})), "192.168.1.10");
    // With two zero runs of equal length, the first one becomes "::". A single zero group, as in
    // the next check, is never shortened.
    EXPECT_EQ(viz("%pb", addr({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1})), "2001:db8::1:0:0:1");
    EXPECT_EQ(viz("%pB", addr({1, 0, 2, 0, 3, 0, 4, 0})), "1:0:2:0:3:0:4:0");
    EXPECT_EQ(viz("[%.6pB]", addr({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})), "[2001:d]");
    EXPECT_EQ(viz("%pB", (const void*)nullptr), "(null)");
}

// An extension receives the argument as an integer and returns its text with the length in *len.
// It may build the text in the buffer it is given, as here, or return a constant.
const char* ext_upper(uintptr_t v, char* buf, size_t size, size_t* len)
{
    int n = snprintf(buf, size, "<%lu>", (unsigned long)v);
    *len = (size_t)n;
    return buf;
}

const char* ext_other(uintptr_t, char*, size_t, size_t* len)
{
    *len = 5;
    return "other";
}

TEST(Printf, Extensions)
{
    Debug_Capture capture;
    ASSERT_TRUE(vformatter_register_extension('W', ext_upper));
    EXPECT_TRUE(vformatter_register_extension('W', ext_upper)); // same again: silent
    EXPECT_EQ(capture.text(), "");
    // The first registration wins: the second function is refused with a message, and the output
    // further down still comes from ext_upper.
    EXPECT_FALSE(vformatter_register_extension('W', ext_other));
    EXPECT_EQ(capture.text(), "Extension 'W' already registered\n");
    capture.clear();
    EXPECT_FALSE(vformatter_register_extension('1', ext_other));
    // The message shows the character code: '1' is 49.
    EXPECT_EQ(capture.text(), "Attempt to register bogus 49 vformatter extension\n");

    EXPECT_EQ(viz("%pW %d", (void*)42, 5), "<42> 5");
    // Width and precision are applied to the text the extension returns: "<42>" is cut to "<4",
    // and "<7>" gets three spaces.
    EXPECT_EQ(viz("[%.2pW][%6pW]", (void*)42, (void*)7), "[<4][   <7>]");
    vformatter_unregister_extension('W');
    EXPECT_EQ(viz("%pW", (void*)42), "bogus %p");
}

// ---------------------------------------------------------------------------
// Sinks

struct Trickle {
    // Must stay the first member, because trickle_flush casts the pointer to it back to the whole
    // Trickle.
    VIZ_Vformatter_Buffer vb;
    std::string out;
    char slot[3];
    int flushes = 0;
    // Number of flushes to accept before refusing; negative means never refuse.
    int refuse_after = -1;
};

// Empties the slot into out and resets both pointers, so the engine can go on writing. A non-zero
// result makes the engine give up and return -1. The bytes are appended before the refusal is
// decided, so they are kept either way.
int trickle_flush(VIZ_Vformatter_Buffer* b)
{
    Trickle* t = reinterpret_cast<Trickle*>(b);
    t->out.append(t->slot, (size_t)(b->curpos - t->slot));
    if (t->refuse_after >= 0 && t->flushes >= t->refuse_after)
        return 1;
    ++t->flushes;
    b->curpos = t->slot;
    b->endpos = t->slot + sizeof t->slot;
    return 0;
}

int run_trickle(Trickle& t, const char* fmt, ...) VIZ_PRINTF_FORMAT(2, 3);
int run_trickle(Trickle& t, const char* fmt, ...)
{
    t.vb.curpos = t.slot;
    t.vb.endpos = t.slot + sizeof t.slot;
    va_list ap;
    va_start(ap, fmt);
    // The engine does not flush at the end, so up to a slot's worth of output is still in the slot
    // on return, and the caller has to collect it.
    int n = vformatter(trickle_flush, &t.vb, fmt, ap);
    va_end(ap);
    return n;
}

TEST(Printf, FlushSinkSeesEveryByteAndCanStop)
{
    Trickle t;
    int n = run_trickle(t, "%s-%05d-%pa", "hello", 42, VIZ_IP4(0x01020304));
    t.out.append(t.slot, (size_t)(t.vb.curpos - t.slot));
    EXPECT_EQ(t.out, "hello-00042-1.2.3.4");
    // 5 + 1 + 5 + 1 + 7 = 19 bytes fill the slot six times and leave one byte, which the append
    // above fetched.
    EXPECT_EQ(n, 19);
    EXPECT_EQ(t.flushes, 6); // called only when the 3-byte slot is full

    Trickle r;
    r.refuse_after = 1;
    EXPECT_EQ(run_trickle(r, "%s", "abcdefghij"), -1);
}

TEST(Printf, StreamFormIsChunkedAndIgnoresWriteErrors)
{
    std::string line(10000, 'x');
    // A letter at every 97th byte makes a lost, repeated or swapped chunk show up, which a uniform
    // line would hide.
    for (size_t i = 0; i < line.size(); i += 97)
        line[i] = (char)('a' + i % 26);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    int n = VIZ_fprintf(f, "%s|%d|%pa\n", line.c_str(), -17, VIZ_IP4(0x7f000001));
    std::string want = viz("%s|%d|%pa\n", line.c_str(), -17, VIZ_IP4(0x7f000001));
    EXPECT_EQ(n, (int)want.size());
    rewind(f);
    // Ten bytes more than expected, so that surplus output is read too and fails the comparison.
    std::string got(want.size() + 10, 0);
    got.resize(fread(&got[0], 1, got.size(), f));
    fclose(f);
    EXPECT_TRUE(got == want);

    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a stream buffer the write error occurs during the call under test and not in fclose.
    // /dev/full opens normally but refuses every write, and the result must still be the full
    // length.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(VIZ_fprintf(full, "%s", line.c_str()), (int)line.size());
    fclose(full);
}

} // namespace
