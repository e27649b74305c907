// XDR routines over the memory stream: scalar and data forms against fixed
// byte strings, the memory stream's bounds, hostile lengths, partly decoded
// records and free mode.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <random>

#include "support/debug_capture.h"
#include "support/thrown_text.h"
#include "vuro/vuro_enum.h"
#include "vuro/vuro_memory_stream.h"
#include "vuro_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs code on an encoding stream over a buffer of room bytes and cuts the buffer to what was
// written. If code throws, the exception passes through to the caller and no bytes are returned.
template <class F>
Bytes encode(F&& code, size_t room = 1 << 20)
{
    Bytes buf(room);
    VURO_Memory_Stream s(nullptr, nullptr, buf.data(), buf.data() + buf.size());
    code(&s);
    buf.resize(size_t(s.size()));
    return buf;
}

// Runs code on a decoding stream over exactly the bytes of in, so the end of in is the end of the
// record. It doesn't check that everything was read; callers that care must do so themselves.
template <class F>
void decode(const Bytes& in, F&& code)
{
    VURO_Memory_Stream s(in.data(), in.data() + in.size(), nullptr, nullptr);
    s.set_mode(XDR_Stream::DECODE);
    code(&s);
}

std::string xdr_error_of(const std::function<void()>& f)
{
    return thrown_text<VURO_XDR_Error>(f);
}

TEST(XdrScalar, EncodesAndDecodesTheTableForms)
{
    // Expected words as libtirpc / RFC 4506 write them.
    EXPECT_EQ(encode([](XDR_Stream* s) { int8_t v = -1; XDR_char(s, &v); }), words({0xFFFFFFFF}));
    // Unsigned types are widened with zeros, signed ones with their sign: 0xFF travels as
    // 0x000000FF here, while the int8_t -1 above fills the whole word.
    EXPECT_EQ(encode([](XDR_Stream* s) { uint8_t v = 0xFF; XDR_u_char(s, &v); }), words({0xFF}));
    EXPECT_EQ(encode([](XDR_Stream* s) { int16_t v = -2; XDR_short(s, &v); }), words({0xFFFFFFFE}));
    EXPECT_EQ(encode([](XDR_Stream* s) { uint16_t v = 0xFFFE; XDR_u_short(s, &v); }), words({0xFFFE}));
    EXPECT_EQ(encode([](XDR_Stream* s) { int32_t v = -5; XDR_int(s, &v); }), words({0xFFFFFFFB}));
    EXPECT_EQ(encode([](XDR_Stream* s) { bool v = true; XDR_bool(s, &v); }), words({1}));
    // The high half goes first: 2^32 + 2 becomes the words 1 and 2.
    EXPECT_EQ(encode([](XDR_Stream* s) { uint64_t v = (1ull << 32) | 2; XDR_u_hyper(s, &v); }),
              words({1, 2}));
    EXPECT_EQ(encode([](XDR_Stream* s) { int64_t v = -2; XDR_hyper(s, &v); }),
              words({0xFFFFFFFF, 0xFFFFFFFE}));

    uint8_t uc = 0;
    // Only the low bits of the word are kept: 0x000001FF gives 0xFF here, and 0x0001FFFE gives
    // 0xFFFE, which is -2, for the short below. Excess high bits are no error.
    decode(words({0x000001FF}), [&](XDR_Stream* s) { XDR_u_char(s, &uc); });
    EXPECT_EQ(uc, 0xFF);
    int16_t sh = 0;
    decode(words({0x0001FFFE}), [&](XDR_Stream* s) { XDR_short(s, &sh); });
    EXPECT_EQ(sh, -2);
    bool b = false;
    // A nonzero word other than 1 is also taken as true.
    decode(words({2}), [&](XDR_Stream* s) { XDR_bool(s, &b); });
    EXPECT_TRUE(b);
    int32_t e = 0;
    decode(words({0x7FFFFFF0}), [&](XDR_Stream* s) { XDR_enum(s, &e); }); // no range check
    EXPECT_EQ(e, 0x7FFFFFF0);
    int64_t h = 0;
    decode(words({0x80000000, 5}), [&](XDR_Stream* s) { XDR_hyper(s, &h); });
    EXPECT_EQ(h, int64_t(0x8000000000000005ull));
}

// Fixes the limit at 10 so that the routine has the stream-and-pointer form that XDR_Free takes as
// its template argument.
void XDR_short_text(XDR_Stream* s, char** p)
{
    XDR_string(s, p, 10);
}

// A null pointer doesn't survive the trip: it is sent as length 0, and the decoder allocates a
// block for the terminator alone, which the receiver has to release.
TEST(XdrData, NullStringTravelsAsEmptyAndDecodesToATerminator)
{
    char* none = nullptr;
    const Bytes wire = encode([&](XDR_Stream* s) { XDR_string(s, &none, 10); });
    EXPECT_EQ(wire, words({0}));
    char* got = nullptr;
    decode(wire, [&](XDR_Stream* s) { XDR_string(s, &got, 10); });
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "");
    XDR_Free<XDR_short_text>(&got);
    EXPECT_EQ(got, nullptr);
}

// Data is filled up to a multiple of 4 bytes: 5 bytes take 8 on the wire, while 4 bytes need no
// pad.
TEST(XdrData, OpaquePadsWithZerosAndIgnoresPadOnDecode)
{
    unsigned char five[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_opaque(s, five, 5); }),
              (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_opaque(s, five, 4); }), (Bytes{1, 2, 3, 4}));
    unsigned char got[5] = {};
    const Bytes dirty_pad{9, 8, 7, 6, 5, 0xAA, 0xBB, 0xCC, 0, 0, 0, 42};
    decode(dirty_pad, [&](XDR_Stream* s) {
        XDR_opaque(s, got, 5);
        EXPECT_EQ(s->get_int32(), 42u); // the pad was consumed whatever it held
    });
    EXPECT_EQ(Bytes(got, got + 5), (Bytes{9, 8, 7, 6, 5}));
}

TEST(XdrData, FixedStringSendsAtMostSizeMinusOne)
{
    // The whole array is filled, so an encoder that looked for a terminator without a bound would
    // run off its end. The length is capped at 31, giving 4 + 31 + 1 pad byte = 36 bytes.
    char full[32];
    std::memset(full, 'x', sizeof full); // no terminator
    const Bytes wire = encode([&](XDR_Stream* s) { XDR_fixedstring(s, full, 32); });
    ASSERT_EQ(wire.size(), 4u + 32u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), words({31}));

    char got[32];
    decode(wire, [&](XDR_Stream* s) { XDR_fixedstring(s, got, 32); });
    EXPECT_EQ(std::string(got), std::string(31, 'x'));

    // All 32 announced bytes are present, so the refusal comes from the field's size and not from
    // the record's end: 32 characters would leave no place for the terminator.
    Bytes too_long = words({32});
    too_long.resize(4 + 32, 'y');
    EXPECT_EQ(xdr_error_of([&] { decode(too_long, [&](XDR_Stream* s) { XDR_fixedstring(s, got, 32); }); }),
              "invalid_size");
}

// Six characters against a limit of 5 and three bytes against a limit of 2 are refused by the
// sender, before a receiver with the same limits would have to.
TEST(XdrData, LimitsAreCheckedWhenEncodingToo)
{
    char text[] = "abcdef";
    char* p = text;
    EXPECT_EQ(xdr_error_of([&] { encode([&](XDR_Stream* s) { XDR_string(s, &p, 5); }); }), "invalid_size");
    uint32_t n = 3;
    void* data = text;
    EXPECT_EQ(xdr_error_of([&] { encode([&](XDR_Stream* s) { XDR_bytes(s, &data, &n, 2); }); }),
              "invalid_size");
}

// A count above 0 with no elements behind it would send the count and end
// the record short of it; it throws before anything is written.
TEST(XdrData, CountWithoutElementsThrowsBeforeWriting)
{
    // 3 lies below the limit of 16 in both rows, so the missing elements are the only ground for
    // the error.
    uint32_t count = 3;
    void* none = nullptr;
    const std::function<void(XDR_Stream*)> rows[] = {
        [&](XDR_Stream* s) {
            XDR_array(s, &none, &count, 16, sizeof(t_test_item), vuro_proc<XDR_t_test_item>);
        },
        [&](XDR_Stream* s) { XDR_bytes(s, &none, &count, 16); },
    };
    for (const auto& code : rows) {
        Bytes buf(64);
        VURO_Memory_Stream s(nullptr, nullptr, buf.data(), buf.data() + buf.size());
        EXPECT_EQ(xdr_error_of([&] { code(&s); }), "invalid_size");
        EXPECT_EQ(s.size(), 0);
    }
}

TEST(XdrData, EmptyArrayLeavesPointerAloneInEveryMode)
{
    // A stack object as the target shows whether encode or decode replaces the pointer when the
    // count is 0. It mustn't reach the free pass below, which is why items is given a heap block
    // first.
    t_test_item sentinel{};
    t_test_item* items = &sentinel;
    uint32_t count = 0;
    auto code = [&](XDR_Stream* s) {
        XDR_array(s, reinterpret_cast<void**>(&items), &count, 16, sizeof(t_test_item),
                  vuro_proc<XDR_t_test_item>);
    };
    EXPECT_EQ(encode(code), words({0}));
    decode(words({0}), code);
    EXPECT_EQ(items, &sentinel);

    // In free mode a block behind a count of 0 is a caller's mistake: the
    // "size" assertion fires and the block is still released.
    Assert_Capture asserts;
    items = static_cast<t_test_item*>(vuro_alloc(sizeof(t_test_item)));
    __free_xdr_stream f;
    code(&f);
    EXPECT_EQ(items, nullptr);
    EXPECT_TRUE(asserts.has_condition("size"));
}

// Builds a record with negative numbers, unsigned values with the top bit set, empty and nonempty
// texts, and lengths that need padding. Its blocks come from the vuro allocator; the caller
// releases them with XDR_Free.
t_test_rec sample_record()
{
    t_test_rec r{};
    r.i = -7;
    r.u = 0xDEADBEEF;
    r.c = -3;
    r.uc = 200;
    r.s = -300;
    r.us = 65000;
    r.b = true;
    r.h = -1234567890123ll;
    r.uh = 0xFEDCBA9876543210ull;
    r.e = 7;
    r.str = vuro_strdup("hello, world");
    std::strcpy(r.fixed, "fixed text");
    std::memcpy(r.mac, "\x01\x02\x03\x04\x05\x06", 6);
    r.data_len = 5;
    r.data = vuro_alloc(5);
    std::memcpy(r.data, "\x10\x20\x30\x40\x50", 5);
    r.small_len = 3;
    r.small = static_cast<uint8_t*>(vuro_alloc(3));
    r.small[0] = 1, r.small[1] = 0x80, r.small[2] = 0xFF;
    r.items_len = 2;
    r.items = static_cast<t_test_item*>(vuro_alloc(2 * sizeof(t_test_item)));
    r.items[0] = {11, vuro_strdup("eleven")};
    r.items[1] = {12, vuro_strdup("")};
    for (uint32_t k = 0; k < 3; ++k)
        r.vec[k] = {100 + k, vuro_strdup(std::string(k, 'v').c_str())};
    r.choice.disc = 2;
    r.choice.text = vuro_strdup("arm two");
    return r;
}

TEST(XdrRecord, RoundTripAndFreeTwice)
{
    t_test_rec in = sample_record();
    const Bytes wire = encode([&](XDR_Stream* s) { XDR_t_test_rec(s, &in); });
    t_test_rec out{};
    decode(wire, [&](XDR_Stream* s) { XDR_t_test_rec(s, &out); });
    // Encoding the decoded record again compares every encoded field at once, without a list of
    // comparisons to keep up to date.
    EXPECT_EQ(encode([&](XDR_Stream* s) { XDR_t_test_rec(s, &out); }), wire);
    EXPECT_EQ(out.small[1], 0x80);
    EXPECT_STREQ(out.choice.text, "arm two");
    XDR_Free<XDR_t_test_rec>(&out);
    EXPECT_EQ(out.str, nullptr);
    EXPECT_EQ(out.items, nullptr);
    // A freed record is therefore not an empty one: a count of 2 beside null items is the pair
    // that encoding refuses. Reset the counts before using such a record again.
    EXPECT_EQ(out.items_len, 2u); // counts stay
    EXPECT_EQ(out.choice.text, nullptr);
    XDR_Free<XDR_t_test_rec>(&out); // harmless: every pointer is null
    XDR_Free<XDR_t_test_rec>(&in);
}

// Cuts the encoding at each length from 0 to one byte short of the whole, so decoding stops once
// at every possible place, between fields as well as inside them.
TEST(XdrRecord, EveryTruncationThrowsAndLeavesAFreeableRecord)
{
    t_test_rec in = sample_record();
    const Bytes wire = encode([&](XDR_Stream* s) { XDR_t_test_rec(s, &in); });
    XDR_Free<XDR_t_test_rec>(&in);
    for (size_t cut = 0; cut < wire.size(); ++cut) {
        const Bytes part(wire.begin(), wire.begin() + ptrdiff_t(cut));
        // Must start zeroed: after the throw, fields that were not reached are still null, and the
        // free pass can tell them from blocks that were allocated.
        t_test_rec out{};
        // A cut inside a word is "no_more_data"; a length word whose data
        // was cut away is refused as "invalid_size" before it allocates.
        const std::string err =
            xdr_error_of([&] { decode(part, [&](XDR_Stream* s) { XDR_t_test_rec(s, &out); }); });
        EXPECT_TRUE(err == "no_more_data" || err == "invalid_size") << "cut at " << cut << ": " << err;
        XDR_Free<XDR_t_test_rec>(&out); // LeakSanitizer checks that nothing stays
    }
}

TEST(XdrRecord, PackedMembersMayBeMisaligned)
{
#pragma pack(push, 1)
    // With packing of 1, value lies at offset 1 and text at offset 5, so neither has its natural
    // alignment.
    struct Packed {
        uint8_t pad;
        int32_t value;
        char* text;
    };
#pragma pack(pop)
    Packed in{1, -9, nullptr};
    char hello[] = "hi";
    char* hp = hello;
    // memcpy stores the pointer bytewise, so the odd address does no harm.
    std::memcpy(reinterpret_cast<char*>(&in) + offsetof(Packed, text), &hp, sizeof hp);
    auto code = [](XDR_Stream* s, Packed* p) {
        char* base = reinterpret_cast<char*>(p);
        XDR_int(s, reinterpret_cast<int32_t*>(base + offsetof(Packed, value)));
        XDR_string(s, reinterpret_cast<char**>(base + offsetof(Packed, text)), 8);
    };
    const Bytes wire = encode([&](XDR_Stream* s) { code(s, &in); });
    // -9 is 0xFFFFFFF7; then come length 2, the two letters and two pad bytes.
    EXPECT_EQ(wire, (Bytes{0xFF, 0xFF, 0xFF, 0xF7, 0, 0, 0, 2, 'h', 'i', 0, 0}));
    Packed out{};
    decode(wire, [&](XDR_Stream* s) { code(s, &out); });
    // EXPECT_EQ binds its arguments to references, which a packed member can't be bound to, so a
    // copy is compared.
    const int32_t value = out.value;
    EXPECT_EQ(value, -9);
    // Only out is released: its text was allocated by the decoder, while the text of in points to
    // the local array hello.
    __free_xdr_stream f;
    code(&f, &out);
    const char* text = out.text;
    EXPECT_EQ(text, nullptr);
}

TEST(MemoryStream, RefusesToRunPastItsAreasAndReportsSize)
{
    // Six bytes hold one word and leave 2. A second word (4 bytes) and a run of 3 are both refused
    // without moving the position, so the 2 bytes written afterwards still fit exactly.
    unsigned char area[6];
    VURO_Memory_Stream s(nullptr, nullptr, area, area + sizeof area);
    s.put_int32(0x01020304);
    EXPECT_EQ(xdr_error_of([&] { s.put_int32(5); }), "no_more_data");
    EXPECT_EQ(xdr_error_of([&] { s.put_bytes(area, 3); }), "no_more_data");
    EXPECT_EQ(s.size(), 4);
    s.put_bytes("ab", 2);
    EXPECT_EQ(s.size(), 6);

    const Bytes in = words({7, 8});
    VURO_Memory_Stream r(in.data(), in.data() + in.size(), nullptr, nullptr);
    EXPECT_EQ(r.get_int32(), 7u);
    // On a memory stream this goes back to the start of the area: the next read gives 7 again, not
    // 8.
    r.skip_record();
    EXPECT_EQ(r.get_int32(), 7u);
    EXPECT_EQ(r.decode_limit(), 4u);
    unsigned char big[16];
    // Adding 3 to SIZE_MAX - 2, as rounding up to a whole word would, wraps to 0. The length has
    // to be compared with what is left before any such sum is formed.
    EXPECT_EQ(xdr_error_of([&] { r.get_bytes(big, SIZE_MAX - 2); }), "no_more_data");
    EXPECT_EQ(r.get_int32(), 8u); // the refused read moved nothing
}

// Hostile lengths: each must end in the named error before any large
// allocation. Every row is decoded as a t_test_rec from a memory stream
// whose record ends a few bytes after the length word.
struct Hostile {
    const char* name;
    Bytes wire;
    const char* error;
};

// Zero words decode as zero scalars, empty strings and counts of 0, so a prefix of n words brings
// the decoder to word n of the record without an error on the way.
Bytes record_prefix(size_t words_before)
{
    return Bytes(words_before * 4, 0);
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Word offsets inside the encoding of a t_test_rec whose strings are empty
// and whose arrays are empty: 10 one-word scalars and 2 hyper words come
// before str.
std::vector<Hostile> hostile_table()
{
    // i, u, c, uc, s, us, b and e take one word each, h and uh two each: 8 + 4 = 12. A field added
    // to the record moves this and the offsets derived from it.
    const size_t before_str = 12;
    // With str "" (1 word), fixed "" (1 word), mac (2 words): 15 words before data.
    const size_t before_data = before_str + 4;
    // data starts after 12 + 4 = 16 words, so its length is word 16 and the next field starts at
    // 17.
    const size_t before_small = before_data + 1;  // data_len 0
    const size_t before_items = before_small + 1; // small_len 0
    // Twelve more bytes follow the bad word, so the record doesn't simply end there; a length of
    // 1000 still exceeds them.
    const Bytes tail = words({1, 2, 3});
    // The union row skips the 18 words before items, the items count and three vec elements of two
    // words (id and empty name): 18 + 1 + 6 = 25, where disc stands. The truncated row has 12 * 4
    // + 2 = 50 bytes and ends halfway through the length word of str.
    return {
        {"string length 0xFFFFFFFF", cat(cat(record_prefix(before_str), words({0xFFFFFFFF})), tail), "invalid_size"},
        {"string length past the record", cat(cat(record_prefix(before_str), words({1000})), tail), "invalid_size"},
        {"bytes length 0xFFFFFFF0 (over maximum)", cat(cat(record_prefix(before_data), words({0xFFFFFFF0})), tail), "invalid_size"},
        {"bytes length within maximum, past the record", cat(cat(record_prefix(before_data), words({99999})), tail), "invalid_size"},
        {"array count 0x40000000", cat(cat(record_prefix(before_small), words({0x40000000})), tail), "invalid_size"},
        {"array count negative", cat(cat(record_prefix(before_small), words({0x80000000})), tail), "invalid_size"},
        {"array count just past the record", cat(cat(record_prefix(before_small), words({4})), tail), "invalid_size"},
        {"array count over its maximum", cat(cat(record_prefix(before_items), words({17})), tail), "invalid_size"},
        {"union arm unknown", cat(record_prefix(before_items + 1 + 6), words({9})), "invalid_union"},
        {"truncated in the middle of a word", Bytes(before_str * 4 + 2, 0), "no_more_data"},
        {"empty input", Bytes{}, "no_more_data"},
    };
}

TEST(XdrHostile, TableEndsInTheNamedErrors)
{
    for (const Hostile& h : hostile_table()) {
        t_test_rec out{};
        EXPECT_EQ(xdr_error_of([&] { decode(h.wire, [&](XDR_Stream* s) { XDR_t_test_rec(s, &out); }); }),
                  h.error)
            << h.name;
        XDR_Free<XDR_t_test_rec>(&out);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Not built under the address and thread sanitizers, whose shadow memory reserves far more address
// space than the limit allows.
TEST(XdrHostile, MemoryStaysBoundedUnderAnAddressSpaceLimit)
{
    // In a child limited to 256 MiB of address space: a decoder that
    // believed any of the lengths would fail to allocate (or be killed)
    // instead of ending with the XDR error.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child only, since the limit holds for the whole process and would otherwise
        // bind the tests that follow.
        rlimit lim{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &lim);
        int failures = 0;
        for (const Hostile& h : hostile_table()) {
            t_test_rec out{};
            try {
                decode(h.wire, [&](XDR_Stream* s) { XDR_t_test_rec(s, &out); });
                // A decode that returns counts as a failure just like a foreign exception such as
                // std::bad_alloc; only VURO_XDR_Error is the expected end.
                ++failures;
            } catch (const VURO_XDR_Error&) {
            } catch (...) {
                ++failures;
            }
            XDR_Free<XDR_t_test_rec>(&out);
        }
        // The exit status carries the number of failed rows to the parent; the table's 11 rows fit
        // its 8 bits. _exit leaves out the exit handlers and stream flushing inherited from the
        // parent.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal did not exit normally and fails here, before its status is read
    // as a count.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(XdrFree, UnionWithUnknownArmThrowsInFreeModeToo)
{
    t_test_choice c{};
    c.disc = 42;
    // No arm belongs to 42, so the free pass can't tell what to release. The unguarded form lets
    // the error out; the guarded one below keeps it in, so it can be called where nothing may be
    // thrown.
    EXPECT_EQ(xdr_error_of([&] { XDR_Free_Unguarded(&c, vuro_proc<XDR_t_test_choice>); }), "invalid_union");
    XDR_Free(&c, vuro_proc<XDR_t_test_choice>); // logged, not thrown
}

TEST(VuroAlloc, StringHelpers)
{
    EXPECT_EQ(vuro_strdup(nullptr), nullptr);
    char* s = nullptr;
    vuro_set_string(&s, "one");
    // Works only if the new text is copied before the old one is released, as both are the same
    // block here.
    vuro_set_string(&s, s); // the old text may be the new one
    EXPECT_STREQ(s, "one");
    vuro_set_string(&s, "two");
    EXPECT_STREQ(s, "two");
    vuro_free(s);
    char buf[4];
    // The size counts the terminator: 4 bytes hold "abc" and the NUL.
    vuro_strncpy(buf, "abcdef", sizeof buf);
    EXPECT_STREQ(buf, "abc");
}

TEST(VuroEnum, IndexAndBitSets)
{
    // The entry with a null name ends the table. Value 5 stands in it twice, and a lookup gives
    // the first index, 0.
    static const vuro_enum_info info[] = {{"A", 5}, {"B", -1}, {"C", 5}, {nullptr, 0}};
    static const vuro_type_descriptor xtd{xt_enum, "t_abc", info};
    EXPECT_EQ(vuro_enum_index(&xtd, 5), 0);
    EXPECT_EQ(vuro_enum_index(&xtd, -1), 1);
    EXPECT_EQ(vuro_enum_index(&xtd, 6), -1);

    // 33 bits need two words, the second holding only bit 32. Filling therefore leaves 1 in it, so
    // the unused bits above stay clear.
    uint32_t bits[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    vuro_bitset_clear_all(bits, 33);
    EXPECT_FALSE(vuro_bitset_any(bits, 33));
    vuro_bitset_fill(bits, 33);
    EXPECT_EQ(bits[0], 0xFFFFFFFFu);
    EXPECT_EQ(bits[1], 1u);
    vuro_bitset_reset(bits, 32, 33);
    // Bit 40 would fall into the second word, inside the array but beyond the 33 bits; the size in
    // bits decides, not the array's length.
    vuro_bitset_set(bits, 40, 33); // out of range: ignored
    EXPECT_EQ(bits[1], 0u);
    EXPECT_FALSE(vuro_bitset_test(bits, 40, 33));

    uint32_t set[1] = {0};
    // Bits stand for table indexes, not for enum values: -1 has index 1, so bit 1 is set and the
    // word becomes 2. A value not in the table gives -1 and changes nothing.
    EXPECT_EQ(vuro_enum_set(set, -1, &xtd), 1);
    EXPECT_TRUE(vuro_enum_test(set, -1, &xtd));
    EXPECT_FALSE(vuro_enum_test(set, 77, &xtd));
    EXPECT_EQ(vuro_enum_set(set, 77, &xtd), -1);
    EXPECT_EQ(set[0], 2u);
    uint32_t other[1] = {3};
    // 3 without the bits of 2 leaves 1, and or-ing 2 back in gives 3.
    vuro_bitset_and_not(other, set, 3);
    EXPECT_EQ(other[0], 1u);
    vuro_bitset_or(other, set, 3);
    EXPECT_EQ(other[0], 3u);
}

} // namespace
