// Byte-for-byte agreement with libtirpc: the same random values, coded by
// our routines and by rpcgen's routines over xdrmem, give identical bytes,
// and each side decodes what the other wrote to the same values.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "vuro/vuro_memory_stream.h"
#include "vuro_oracle.h"
#include "vuro_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One set of random field values in plain C++ types, from which the records of both sides are
// built and against which both decoded records are checked. number and text are filled whatever
// disc is; only the one disc selects goes into a record.
struct Values {
    int32_t i;
    uint32_t u;
    int8_t c;
    uint8_t uc;
    int16_t s;
    uint16_t us;
    bool b;
    int64_t h;
    uint64_t uh;
    int32_t e;
    std::string str, fixed;
    Bytes mac, data, small;
    std::vector<std::pair<uint32_t, std::string>> items, vec;
    int32_t disc;
    int32_t number;
    std::string text;
};

// The length is drawn from 0 to max inclusive. NUL is kept out because both sides hold these texts
// as C strings, and an inner NUL would end the text early and break the comparison with v.
std::string random_text(std::mt19937_64& rng, size_t max)
{
    std::string t(rng() % (max + 1), ' ');
    for (char& ch : t)
        ch = char(1 + rng() % 255); // any byte but NUL
    return t;
}

Bytes random_bytes(std::mt19937_64& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

Values random_values(std::mt19937_64& rng)
{
    Values v;
    v.i = int32_t(rng());
    v.u = uint32_t(rng());
    v.c = int8_t(rng());
    v.uc = uint8_t(rng());
    v.s = int16_t(rng());
    v.us = uint16_t(rng());
    v.b = rng() & 1;
    v.h = int64_t(rng());
    v.uh = rng();
    // Values libtirpc's enum type can hold (our decoder's lack of a range
    // check is covered by the scalar table).
    static const int32_t colors[] = {RED, GREEN, BLUE};
    v.e = colors[rng() % 3];
    // Three draws in four stay at 20 characters or fewer and the fourth allows up to 5000, so long
    // strings occur without slowing each round.
    v.str = random_text(rng, rng() % 4 ? 20 : 5000);
    // 31 characters and the terminator take 32 bytes; to_ours copies this with strcpy, which
    // checks no bound.
    v.fixed = random_text(rng, 31);
    v.mac = random_bytes(rng, 6);
    // Usually 0 to 12 bytes, which covers each remainder modulo 4 and so each pad length; one draw
    // in four allows up to 100000 bytes.
    v.data = random_bytes(rng, rng() % 4 ? rng() % 13 : rng() % 100001);
    v.small = random_bytes(rng, rng() % 9);
    for (size_t k = rng() % 17; k; --k)
        v.items.emplace_back(uint32_t(rng()), random_text(rng, 64));
    for (int k = 0; k < 3; ++k)
        v.vec.emplace_back(uint32_t(rng()), random_text(rng, 64));
    // disc is 1 (number), 2 (text) or 3, for which neither builder fills an arm.
    v.disc = int32_t(1 + rng() % 3);
    v.number = int32_t(rng());
    v.text = random_text(rng, 32);
    return v;
}

// ---- our side ---------------------------------------------------------

t_test_rec to_ours(const Values& v)
{
    // Zeroing matters: an empty data, small or items keeps a null pointer beside its count of 0,
    // and the free pass at the end of the round walks these pointers.
    t_test_rec r{};
    r.i = v.i, r.u = v.u, r.c = v.c, r.uc = v.uc, r.s = v.s, r.us = v.us, r.b = v.b;
    r.h = v.h, r.uh = v.uh, r.e = v.e;
    // Texts and blocks are heap copies from the vuro allocator, because the record is later
    // released with XDR_Free. Pointing into v instead would hand memory owned by v to that
    // release.
    r.str = vuro_strdup(v.str.c_str());
    std::strcpy(r.fixed, v.fixed.c_str());
    std::memcpy(r.mac, v.mac.data(), 6);
    r.data_len = uint32_t(v.data.size());
    if (!v.data.empty()) {
        r.data = vuro_alloc(v.data.size());
        std::memcpy(r.data, v.data.data(), v.data.size());
    }
    r.small_len = uint32_t(v.small.size());
    if (!v.small.empty()) {
        r.small = static_cast<uint8_t*>(vuro_alloc(v.small.size()));
        std::memcpy(r.small, v.small.data(), v.small.size());
    }
    r.items_len = uint32_t(v.items.size());
    if (!v.items.empty()) {
        r.items = static_cast<t_test_item*>(vuro_alloc(v.items.size() * sizeof(t_test_item)));
        for (size_t k = 0; k < v.items.size(); ++k)
            r.items[k] = {v.items[k].first, vuro_strdup(v.items[k].second.c_str())};
    }
    for (int k = 0; k < 3; ++k)
        r.vec[k] = {v.vec[k].first, vuro_strdup(v.vec[k].second.c_str())};
    r.choice.disc = v.disc;
    if (v.disc == 1)
        r.choice.number = v.number;
    if (v.disc == 2)
        r.choice.text = vuro_strdup(v.text.c_str());
    return r;
}

// The lengths are checked with ASSERT, which leaves this helper at once, so the element
// comparisons below don't read past a shorter array. It ends only the helper: the calling test
// goes on to its next statement.
void expect_ours(const t_test_rec& r, const Values& v)
{
    EXPECT_EQ(r.i, v.i);
    EXPECT_EQ(r.u, v.u);
    EXPECT_EQ(r.c, v.c);
    EXPECT_EQ(r.uc, v.uc);
    EXPECT_EQ(r.s, v.s);
    EXPECT_EQ(r.us, v.us);
    EXPECT_EQ(r.b, v.b);
    EXPECT_EQ(r.h, v.h);
    EXPECT_EQ(r.uh, v.uh);
    EXPECT_EQ(r.e, v.e);
    EXPECT_EQ(std::string(r.str), v.str);
    EXPECT_EQ(std::string(r.fixed), v.fixed);
    EXPECT_EQ(Bytes(r.mac, r.mac + 6), v.mac);
    ASSERT_EQ(r.data_len, v.data.size());
    if (r.data_len) {
        EXPECT_EQ(Bytes(static_cast<uint8_t*>(r.data), static_cast<uint8_t*>(r.data) + r.data_len), v.data);
    }
    ASSERT_EQ(r.small_len, v.small.size());
    if (r.small_len) {
        EXPECT_EQ(Bytes(r.small, r.small + r.small_len), v.small);
    }
    ASSERT_EQ(r.items_len, v.items.size());
    for (size_t k = 0; k < v.items.size(); ++k) {
        EXPECT_EQ(r.items[k].id, v.items[k].first);
        EXPECT_EQ(std::string(r.items[k].name), v.items[k].second);
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(r.vec[k].id, v.vec[k].first);
        EXPECT_EQ(std::string(r.vec[k].name), v.vec[k].second);
    }
    EXPECT_EQ(r.choice.disc, v.disc);
    if (v.disc == 1) {
        EXPECT_EQ(r.choice.number, v.number);
    } else if (v.disc == 2) {
        EXPECT_EQ(std::string(r.choice.text), v.text);
    }
}

// A zeroed buffer of 1 MB for one encoding, the same one every round: a
// fresh megabyte per encoding is a mapping of its own, which the thread
// sanitizer's shadow memory makes the costliest step of a round.
Bytes& zeroed_buffer()
{
    // Room for the largest record: data takes at most 4 + 100000 bytes, str 4 + 5000, and 16 items
    // 4 + 16 * (4 + 4 + 64) = 1156, far below 1048576.
    static Bytes buf(1 << 20);
    std::fill(buf.begin(), buf.end(), uint8_t(0));
    return buf;
}

// The stream takes a read area and a write area; the null pair means there is nothing to read. The
// result is copied out because the buffer is shared, and encode_oracle clears and refills it right
// afterwards.
Bytes encode_ours(t_test_rec& r)
{
    Bytes& buf = zeroed_buffer();
    VURO_Memory_Stream s(nullptr, nullptr, buf.data(), buf.data() + buf.size());
    XDR_t_test_rec(&s, &r);
    return Bytes(buf.begin(), buf.begin() + ptrdiff_t(s.size()));
}

// ---- libtirpc side ----------------------------------------------------

struct Oracle {
    // r owns nothing: it points into texts, items and the Values passed to the constructor, so
    // that Values must outlive this object. A copy of an Oracle would still point into the first
    // one's storage, and r must not go to xdr_free.
    oracle_rec r{};
    std::vector<oracle_item> items;
    std::vector<std::string> texts;

    explicit Oracle(const Values& v)
    {
        // keep returns pointers into the stored strings, and growth of the vector would move short
        // strings and leave those pointers dangling. At most 2 + 16 + 3 + 1 = 22 texts are kept,
        // so 32 places suffice; raise this with the number of texts.
        texts.reserve(32);
        auto keep = [&](const std::string& s) { texts.push_back(s); return const_cast<char*>(texts.back().c_str()); };
        r.i = v.i, r.u = v.u, r.c = char(v.c), r.uc = v.uc, r.s = v.s, r.us = v.us, r.b = v.b;
        r.h = v.h, r.uh = v.uh, r.e = oracle_color(v.e);
        r.str = keep(v.str);
        r.fixed = keep(v.fixed);
        std::memcpy(r.mac, v.mac.data(), 6);
        r.data.data_len = u_int(v.data.size());
        // The cast only fits the non-const field type; encoding reads through the pointer and
        // doesn't write.
        r.data.data_val = reinterpret_cast<char*>(const_cast<uint8_t*>(v.data.data()));
        r.small.small_len = u_int(v.small.size());
        r.small.small_val = const_cast<u_char*>(v.small.data());
        for (auto& it : v.items)
            items.push_back({it.first, keep(it.second)});
        // Taken after the last push_back, since growing the vector moves its elements.
        r.items.items_len = u_int(items.size());
        r.items.items_val = items.data();
        for (int k = 0; k < 3; ++k)
            r.vec[k] = {v.vec[k].first, keep(v.vec[k].second)};
        r.choice.disc = v.disc;
        if (v.disc == 1)
            r.choice.oracle_choice_u.number = v.number;
        if (v.disc == 2)
            r.choice.oracle_choice_u.text = keep(v.text);
    }
};

Bytes encode_oracle(oracle_rec* r)
{
    Bytes& buf = zeroed_buffer();
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), u_int(buf.size()), XDR_ENCODE);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_TRUE(xdr_oracle_rec(&x, r));
    const Bytes out(buf.begin(), buf.begin() + ptrdiff_t(xdr_getpos(&x)));
    xdr_destroy(&x);
    return out;
}

void expect_oracle(const oracle_rec& r, const Values& v)
{
    EXPECT_EQ(r.i, v.i);
    EXPECT_EQ(r.u, v.u);
    // Whether plain char is signed depends on the platform, so the value is brought to int8_t
    // before comparing.
    EXPECT_EQ(int8_t(r.c), v.c);
    EXPECT_EQ(r.uc, v.uc);
    EXPECT_EQ(r.s, v.s);
    EXPECT_EQ(r.us, v.us);
    EXPECT_EQ(bool(r.b), v.b);
    EXPECT_EQ(r.h, v.h);
    EXPECT_EQ(r.uh, v.uh);
    EXPECT_EQ(int32_t(r.e), v.e);
    EXPECT_EQ(std::string(r.str), v.str);
    EXPECT_EQ(std::string(r.fixed), v.fixed);
    EXPECT_EQ(Bytes(r.mac, r.mac + 6), v.mac);
    EXPECT_EQ(Bytes(r.data.data_val, r.data.data_val + r.data.data_len), v.data);
    EXPECT_EQ(Bytes(r.small.small_val, r.small.small_val + r.small.small_len), v.small);
    ASSERT_EQ(r.items.items_len, v.items.size());
    for (size_t k = 0; k < v.items.size(); ++k) {
        EXPECT_EQ(r.items.items_val[k].id, v.items[k].first);
        EXPECT_EQ(std::string(r.items.items_val[k].name), v.items[k].second);
    }
    EXPECT_EQ(r.choice.disc, v.disc);
}

TEST(XdrOracle, RandomRecordsAgreeByteForByteBothWays)
{
    // With a fixed seed a build draws the same sequence on each run, so the round number in a
    // failure's trace leads back to the same record.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE(round);
        const Values v = random_values(rng);

        t_test_rec ours = to_ours(v);
        Oracle oracle(v);
        const Bytes mine = encode_ours(ours);
        const Bytes theirs = encode_oracle(&oracle.r);
        // Both encodings are compared before any decoding, so a decode failure further down can't
        // come from differing bytes.
        ASSERT_EQ(mine, theirs);
        XDR_Free<XDR_t_test_rec>(&ours);

        // libtirpc decodes ours.
        oracle_rec back{};
        XDR x;
        // xdrmem_create takes a non-const pointer for both directions; in decode mode it only
        // reads. back starts zeroed because libtirpc allocates for a pointer only when it is null.
        xdrmem_create(&x, reinterpret_cast<char*>(const_cast<unsigned char*>(mine.data())), u_int(mine.size()),
                      XDR_DECODE);
        ASSERT_TRUE(xdr_oracle_rec(&x, &back));
        // The position must equal the input length: a decoder that stopped early could still have
        // returned true.
        EXPECT_EQ(xdr_getpos(&x), mine.size());
        xdr_destroy(&x);
        expect_oracle(back, v);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_oracle_rec), reinterpret_cast<char*>(&back));

        // We decode libtirpc's.
        t_test_rec decoded{};
        VURO_Memory_Stream s(theirs.data(), theirs.data() + theirs.size(), nullptr, nullptr);
        // Without this call the stream would encode, the mode encode_ours relies on without
        // setting it.
        s.set_mode(XDR_Stream::DECODE);
        XDR_t_test_rec(&s, &decoded);
        // decode_limit is the number of bytes still unread, so 0 means the whole record was
        // consumed.
        EXPECT_EQ(s.decode_limit(), 0u);
        expect_ours(decoded, v);
        XDR_Free<XDR_t_test_rec>(&decoded);
    }
}

} // namespace
