// The record-marked TCP stream: fragment layout on output, reassembly on
// input, the end of a record as a hard stop, record bounds, abandoned
// output, and interoperation with libtirpc's record stream (xdrrec) both
// ways over a socketpair.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "support/thrown_text.h"
#include "vuro/vuro_tcp_stream.h"
#include "vuro_oracle.h"
#include "vuro_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

uint32_t mark_of(const Bytes& write)
{
    return uint32_t(write[0]) << 24 | uint32_t(write[1]) << 16 | uint32_t(write[2]) << 8 | write[3];
}

std::string error_of(const std::function<void()>& f)
{
    return thrown_text<VURO_Error>(f);
}

// The marks of the fragments in the bytes written, in order; each
// fragment's payload must be whole inside the write that carries it.
std::vector<std::vector<uint32_t>> marks_by_write(const std::vector<Bytes>& writes)
{
    std::vector<std::vector<uint32_t>> out;
    for (const Bytes& w : writes) {
        std::vector<uint32_t>& marks = out.emplace_back();
        for (size_t at = 0; at < w.size();) {
            EXPECT_LE(at + 4, w.size());
            if (at + 4 > w.size())
                break;
            const uint32_t mark = mark_of(Bytes(w.begin() + long(at), w.begin() + long(at) + 4));
            marks.push_back(mark);
            at += 4 + (mark & 0x7FFFFFFF);
            EXPECT_LE(at, w.size());
        }
    }
    return out;
}

TEST(TcpStreamOutput, FragmentsFollowTheBufferAndARecordGoesOutInOneWriteWhileItFits)
{
    constexpr uint32_t kFull = 0x00000FFC; // 4092 payload bytes, more follow
    const std::vector<uint32_t> thirty_two_full(32, kFull);
    std::vector<uint32_t> rest(16, kFull);
    rest.push_back(0x80000000 | uint32_t(200000 - 48 * 4092));
    struct Case {
        size_t payload;
        std::vector<std::vector<uint32_t>> writes; // the marks of each write
    };
    const Case cases[] = {
        {1, {{0x80000001}}},
        {4092, {{0x80000FFC}}},
        {4093, {{kFull, 0x80000001}}},
        {8184, {{kFull, 0x80000FFC}}},
        {10000, {{kFull, kFull, 0x80000000 | (10000 - 8184)}}},
        // A data block's answer: 25 fragments in one write.
        {100016, {{kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, 0x80000000 | (100016 - 24 * 4092)}}},
        // Larger than the output buffer: whole fragments leave as it fills.
        {200000, {thirty_two_full, rest}},
    };
    for (const Case& c : cases) {
        Script_Socket sock;
        VURO_TCP_Stream s(&sock);
        Bytes payload(c.payload);
        for (size_t k = 0; k < payload.size(); ++k)
            payload[k] = static_cast<unsigned char>(k * 13 + k / 4092);
        s.put_bytes(payload.data(), payload.size());
        EXPECT_EQ(sock.writes.size(), c.writes.size() - 1) << c.payload;
        s.end_record();
        EXPECT_EQ(marks_by_write(sock.writes), c.writes) << c.payload;
        // The payload, in order, once the marks are taken out.
        Bytes sent;
        for (const Bytes& w : sock.writes)
            for (size_t at = 0; at + 4 <= w.size();) {
                const size_t n = mark_of(Bytes(w.begin() + long(at), w.begin() + long(at) + 4)) & 0x7FFFFFFF;
                sent.insert(sent.end(), w.begin() + long(at) + 4, w.begin() + long(at + 4 + n));
                at += 4 + n;
            }
        EXPECT_EQ(sent, payload) << c.payload;
    }
}

TEST(TcpStreamOutput, WordsAreCollectedIntoOneWrite)
{
    Script_Socket sock;
    VURO_TCP_Stream s(&sock);
    for (uint32_t w = 0; w < 5; ++w)
        s.put_int32(w);
    s.end_record();
    s.end_record(); // an empty record sends nothing
    ASSERT_EQ(sock.writes.size(), 1u);
    Bytes expect = words({0x80000014, 0, 1, 2, 3, 4});
    EXPECT_EQ(sock.writes[0], expect);
}

TEST(TcpStreamInput, ReassemblesFragmentsAndPassesOverEmptyOnes)
{
    Script_Socket sock;
    sock.chunk = 1; // every read returns one byte
    const Bytes w = words({0x01020304, 0x05060708});
    sock.add_fragment(Bytes(w.begin(), w.begin() + 3), false);
    sock.add_fragment({}, false);
    sock.add_fragment(Bytes(w.begin() + 3, w.end()), true);
    VURO_TCP_Stream s(&sock);
    s.set_mode(XDR_Stream::DECODE);
    s.skip_record();
    EXPECT_EQ(s.get_int32(), 0x01020304u); // straddles the fragments
    EXPECT_EQ(s.get_int32(), 0x05060708u);
}

TEST(TcpStreamInput, StopsAtTheEndOfTheRecordAndSkipsToTheNextMark)
{
    Script_Socket sock;
    sock.add_fragment(words({1, 2}), false);
    sock.add_fragment(words({3}), true);
    sock.add_fragment(words({10, 11}), true);
    sock.add_fragment(words({20}), true);
    VURO_TCP_Stream s(&sock);
    s.set_mode(XDR_Stream::DECODE);

    s.skip_record();
    EXPECT_EQ(s.get_int32(), 1u); // half read; the rest is dropped below
    s.skip_record();
    EXPECT_EQ(s.get_int32(), 10u);
    EXPECT_EQ(s.get_int32(), 11u);
    // A decoder that wants more than its record holds gets an error, not
    // the first word of the next record.
    EXPECT_EQ(error_of([&] { s.get_int32(); }), "no_more_data");
    EXPECT_TRUE(s.usable());
    s.skip_record();
    s.skip_record(); // twice at a record boundary: still at the same mark
    EXPECT_EQ(s.get_int32(), 20u);
}

// A record of many small fragments is read in a few large reads and taken
// from the buffer in place; what a read brings of the next record waits in
// the buffer for it, and nothing is read beyond what the peer sent.
TEST(TcpStreamInput, ManyFragmentsComeInOneReadAndTheNextRecordWaitsForItsTurn)
{
    struct Counting_Socket : Script_Socket {
        int read(void* buffer, int size) override
        {
            ++reads;
            return Script_Socket::read(buffer, size);
        }
        int reads = 0;
    };
    Counting_Socket sock;
    sock.chunk = size_t(1) << 20;
    Bytes block;
    for (int k = 0; k < 25; ++k) {
        const Bytes payload(4092, static_cast<unsigned char>(k));
        block.insert(block.end(), payload.begin(), payload.end());
        sock.add_fragment(payload, k == 24);
    }
    sock.add_fragment(words({42, 43}), true);
    VURO_TCP_Stream s(&sock);
    s.set_mode(XDR_Stream::DECODE);
    s.skip_record();
    Bytes got(block.size() - 1);
    s.get_bytes(got.data(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), block.begin()));
    EXPECT_EQ(s.decode_limit(), 1u); // the last byte, though more is buffered
    const int reads = (int(sock.input.size()) + VURO_TCP_Stream::input_buffer_size - 1) /
        VURO_TCP_Stream::input_buffer_size;
    EXPECT_EQ(sock.reads, reads);
    s.skip_record();
    EXPECT_EQ(s.get_int32(), 42u);
    EXPECT_EQ(s.get_int32(), 43u);
    EXPECT_EQ(error_of([&] { s.get_int32(); }), "no_more_data");
    EXPECT_EQ(sock.reads, reads);
    EXPECT_EQ(sock.pos, sock.input.size());
}

TEST(TcpStreamInput, DeclaredLengthsAreBoundedByTheRecord)
{
    Script_Socket sock;
    sock.add_fragment(words({1000, 0x61626364}), true); // string of 1000 in 4 bytes
    sock.add_fragment(words({0x7FFFFFF0}), false);      // long record still to come
    sock.add_fragment(words({0x40000000, 0}), true);    // array count in a last fragment
    VURO_TCP_Stream s(&sock);
    s.set_mode(XDR_Stream::DECODE);
    char* text = nullptr;
    s.skip_record();
    EXPECT_EQ(error_of([&] { XDR_string(&s, &text, VURO_NO_MAXIMUM); }), "invalid_size");
    EXPECT_EQ(text, nullptr);
    s.skip_record();
    // Later fragments may still deliver up to the record bound, no more.
    EXPECT_EQ(error_of([&] { XDR_string(&s, &text, VURO_NO_MAXIMUM); }), "invalid_size");
    EXPECT_EQ(text, nullptr);
}

TEST(TcpStreamInput, ARecordLargerThanItsBoundMakesTheStreamUnusable)
{
    Script_Socket sock;
    sock.add_fragment(Bytes(64, 1), false);
    sock.add_fragment(Bytes(64, 2), true);
    VURO_TCP_Stream s(&sock);
    s.set_max_record_size(100);
    s.set_mode(XDR_Stream::DECODE);
    s.skip_record();
    s.get_int32();
    EXPECT_EQ(error_of([&] { s.skip_record(); }), "invalid_size");
    EXPECT_FALSE(s.usable());
    EXPECT_EQ(error_of([&] { s.skip_record(); }), "communication_error");
}

TEST(TcpStreamOutput, AbandonedRecordSendsNothingOrPoisonsTheStream)
{
    Script_Socket sock;
    VURO_TCP_Stream s(&sock);
    s.put_int32(7);
    EXPECT_TRUE(s.abandon_record());
    s.put_int32(8);
    s.end_record();
    ASSERT_EQ(sock.writes.size(), 1u);
    EXPECT_EQ(sock.writes[0], words({0x80000004, 8})); // nothing of the first record

    // A record of several fragments is gathered whole: nothing has gone out.
    const Bytes several(5000, 0);
    s.put_bytes(several.data(), several.size());
    EXPECT_TRUE(s.abandon_record());
    EXPECT_EQ(sock.writes.size(), 1u);

    const Bytes big(VURO_TCP_Stream::output_buffer_size + 1000, 0);
    s.put_bytes(big.data(), big.size()); // the full buffer has gone out
    ASSERT_EQ(sock.writes.size(), 2u);
    EXPECT_FALSE(s.abandon_record());
    EXPECT_FALSE(s.usable());
    EXPECT_EQ(error_of([&] { s.end_record(); }), "communication_error");
}

TEST(TcpStreamOutput, SocketFailureMakesTheStreamUnusable)
{
    Script_Socket sock;
    sock.fail_writes_after = 0;
    VURO_TCP_Stream s(&sock);
    s.put_int32(1);
    EXPECT_EQ(error_of([&] { s.end_record(); }), "communication_error");
    EXPECT_FALSE(s.usable());
}

// ---- libtirpc xdrrec over a socketpair -------------------------------

int fd_read(void* handle, void* buf, int len)
{
    const ssize_t n = ::recv(int(intptr_t(handle)), buf, size_t(len), 0);
    return n > 0 ? int(n) : -1;
}

int fd_write(void* handle, void* buf, int len)
{
    const ssize_t n = ::send(int(intptr_t(handle)), buf, size_t(len), MSG_NOSIGNAL);
    return n > 0 ? int(n) : -1;
}

oracle_rec make_oracle(std::mt19937_64& rng, std::string& text, std::vector<char>& data)
{
    oracle_rec r{};
    r.i = int(rng());
    r.h = int64_t(rng());
    text.assign(rng() % 300, 'q');
    r.str = text.data();
    r.fixed = const_cast<char*>("fx");
    data.resize(rng() % 2 ? rng() % 20000 : rng() % 10);
    for (auto& c : data)
        c = char(rng());
    r.data.data_len = u_int(data.size());
    r.data.data_val = data.data();
    for (auto& v : r.vec)
        v.name = const_cast<char*>("");
    r.choice.disc = 3;
    return r;
}

class XdrrecInterop : public ::testing::TestWithParam<u_int> {};

TEST_P(XdrrecInterop, TheirRecordsDecodeHere)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::mt19937_64 rng(GetParam());
    const int records = 40;
    std::thread writer([&] {
        std::mt19937_64 wrng(GetParam());
        XDR x;
        xdrrec_create(&x, GetParam(), GetParam(), reinterpret_cast<void*>(intptr_t(fds[1])), fd_read, fd_write);
        x.x_op = XDR_ENCODE;
        for (int k = 0; k < records; ++k) {
            std::string text;
            std::vector<char> data;
            oracle_rec r = make_oracle(wrng, text, data);
            xdr_oracle_rec(&x, &r);
            xdrrec_endofrecord(&x, TRUE);
        }
        xdr_destroy(&x);
    });
    Fd_Socket sock(fds[0]);
    {
        VURO_TCP_Stream s(&sock);
        s.set_mode(XDR_Stream::DECODE);
        for (int k = 0; k < records; ++k) {
            std::string text;
            std::vector<char> data;
            const oracle_rec want = make_oracle(rng, text, data);
            t_test_rec got{};
            s.skip_record();
            XDR_t_test_rec(&s, &got);
            EXPECT_EQ(got.i, want.i);
            EXPECT_EQ(got.h, want.h);
            EXPECT_EQ(std::string(got.str), text);
            ASSERT_EQ(got.data_len, data.size());
            EXPECT_EQ(0, got.data_len ? std::memcmp(got.data, data.data(), data.size()) : 0);
            EXPECT_EQ(s.decode_limit(), 0u); // the whole record, nothing more
            XDR_Free<XDR_t_test_rec>(&got);
        }
    }
    EXPECT_EQ(sock.releases, 1);
    writer.join();
    ::close(fds[1]);
}

TEST_P(XdrrecInterop, OurRecordsDecodeThere)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int records = 40;
    std::thread writer([&] {
        std::mt19937_64 wrng(GetParam());
        Fd_Socket sock(fds[1]);
        VURO_TCP_Stream s(&sock);
        for (int k = 0; k < records; ++k) {
            std::string text;
            std::vector<char> data;
            oracle_rec r = make_oracle(wrng, text, data);
            t_test_rec mine{};
            mine.i = r.i;
            mine.h = r.h;
            mine.str = text.data();
            std::strcpy(mine.fixed, "fx");
            mine.data_len = r.data.data_len;
            mine.data = data.data();
            char empty[] = "";
            for (auto& v : mine.vec)
                v.name = empty;
            mine.choice.disc = 3;
            XDR_t_test_rec(&s, &mine);
            s.end_record();
        }
    });
    std::mt19937_64 rng(GetParam());
    XDR x;
    xdrrec_create(&x, 0, 0, reinterpret_cast<void*>(intptr_t(fds[0])), fd_read, fd_write);
    x.x_op = XDR_DECODE;
    for (int k = 0; k < records; ++k) {
        std::string text;
        std::vector<char> data;
        const oracle_rec want = make_oracle(rng, text, data);
        ASSERT_TRUE(xdrrec_skiprecord(&x));
        oracle_rec got{};
        ASSERT_TRUE(xdr_oracle_rec(&x, &got));
        EXPECT_TRUE(xdrrec_eof(&x) || k + 1 < records);
        EXPECT_EQ(got.i, want.i);
        EXPECT_EQ(got.h, want.h);
        EXPECT_EQ(std::string(got.str), text);
        EXPECT_EQ(std::vector<char>(got.data.data_val, got.data.data_val + got.data.data_len), data);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_oracle_rec), reinterpret_cast<char*>(&got));
    }
    writer.join();
    xdr_destroy(&x);
    ::close(fds[0]);
}

// libtirpc's send size sets its fragment size: 100 gives small fragments
// (96 payload bytes), 65536 fragments larger than our 4096-byte reads.
INSTANTIATE_TEST_SUITE_P(FragmentSizes, XdrrecInterop, ::testing::Values(100u, 65536u));

} // namespace
