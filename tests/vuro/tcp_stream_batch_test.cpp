// The record-marked TCP stream and its socket in large messages: a payload
// of many fragments is asked of the socket whole (read_wanting), never
// past the end of its record, small fields ask for nothing beyond a byte;
// on output, a record goes out in one write while it fits the output
// buffer, and the pieces of a larger one but the last may be held back
// (write_more) until the last one pushes them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/thrown_text.h"
#include "vuro/vuro_tcp_stream.h"
#include "vuro_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Serves its script in pieces of at most `chunk` bytes and keeps, for every
// read, what the stream said it wanted and how much of the record the
// script still held (ends: the offsets where records end).
class Wanting_Socket : public Script_Socket {
public:
    struct Read {
        int wanted;
        int size;
        size_t record_left;
    };
    int read_wanting(void* buffer, int size, int wanted) override
    {
        const auto end = std::upper_bound(ends.begin(), ends.end(), pos);
        reads.push_back({wanted, size, end == ends.end() ? 0 : *end - pos});
        return read(buffer, size);
    }
    // Appends a record as fragments of at most `fragment` payload bytes.
    void add_record(const Bytes& payload, size_t fragment)
    {
        size_t at = 0;
        do {
            const size_t n = std::min(fragment, payload.size() - at);
            add_fragment(Bytes(payload.begin() + long(at), payload.begin() + long(at + n)), at + n == payload.size());
            at += n;
        } while (at < payload.size());
        ends.push_back(input.size());
    }
    std::vector<size_t> ends;
    std::vector<Read> reads;
};

// A message as the archive application answers a data request: a few words,
// then counted bytes (a length word and the data).
Bytes data_message(size_t data, uint32_t announced)
{
    Bytes m = words({7, 0, 1, announced});
    for (size_t k = 0; k < data; ++k)
        m.push_back(static_cast<unsigned char>(k * 7));
    return m;
}

TEST(TcpStreamWanted, LargePayloadsAreAskedForWholeAndNeverPastTheirRecord)
{
    struct Case {
        const char* name;
        size_t data;        // data bytes the record holds
        uint32_t announced; // data bytes its length word announces
        size_t fragment;    // payload bytes a fragment
        size_t chunk;       // bytes a read returns at most
        bool whole;         // the data decodes (else no_more_data)
    };
    const Case cases[] = {
        {"block in fragments of 4092", 100000, 100000, 4092, 4096, true},
        {"block in one fragment", 100000, 100000, 200000, 4096, true},
        {"block read as it comes", 100000, 100000, 4092, 1 << 20, true},
        {"record ends before the announced data", 20000, 60000, 200000, 4096, false},
        {"small data", 100, 100, 4092, 4096, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wanting_Socket sock;
        sock.chunk = c.chunk;
        sock.add_record(data_message(c.data, c.announced), c.fragment);
        sock.add_record(words({42}), 4092);
        VURO_TCP_Stream s(&sock);
        s.set_mode(XDR_Stream::DECODE);
        s.skip_record();
        for (uint32_t w : {7u, 0u, 1u})
            EXPECT_EQ(s.get_int32(), w);
        EXPECT_EQ(s.get_int32(), c.announced);
        Bytes got(c.announced);
        const std::string error = thrown_text<VURO_Error>([&] { s.get_bytes(got.data(), got.size()); });
        if (c.whole) {
            EXPECT_EQ(error, "no error");
            const Bytes m = data_message(c.data, c.announced);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), m.begin() + 16));
        } else {
            EXPECT_EQ(error, "no_more_data");
        }
        ASSERT_FALSE(sock.reads.empty());
        // The words before the data never wait for more than a byte.
        EXPECT_EQ(sock.reads.front().wanted, 1);
        int largest = 0;
        for (const Wanting_Socket::Read& r : sock.reads) {
            EXPECT_GE(r.wanted, 1);
            EXPECT_LE(r.wanted, r.size);
            if (r.wanted > 1) {
                EXPECT_LE(size_t(r.wanted), r.record_left) << "a wait past the end of the record";
            }
            largest = std::max(largest, r.wanted);
        }
        if (c.data >= VURO_TCP_Stream::batch_threshold && c.whole && c.chunk < c.data) {
            // The rest of the data is asked for in one read, whatever the
            // first read brought of it.
            EXPECT_GE(size_t(largest), c.data - c.chunk - 16);
        } else if (c.data < VURO_TCP_Stream::batch_threshold) {
            EXPECT_EQ(largest, 1);
        }
        if (c.whole) {
            s.skip_record();
            EXPECT_EQ(s.get_int32(), 42u);
        }
    }
}

// A record that fits the output buffer is one write that pushes; a larger
// one leaves in pieces of whole fragments, each but the last held back.
TEST(TcpStreamWanted, FragmentsBeforeARecordsLastMayBeHeldBack)
{
    struct Holding_Socket : Script_Socket {
        void write(const void* buffer, int size) override
        {
            kinds += 'W';
            Script_Socket::write(buffer, size);
        }
        void write_more(const void* buffer, int size) override
        {
            kinds += 'm';
            Script_Socket::write(buffer, size);
        }
        std::string kinds;
    };
    const struct {
        size_t payload;
        const char* kinds;
    } cases[] = {{1, "W"}, {4092, "W"}, {4093, "W"}, {100000 + 16, "W"}, {300000, "mmW"}};
    for (const auto& c : cases) {
        Holding_Socket sock;
        VURO_TCP_Stream s(&sock);
        const Bytes payload(c.payload, 0x5A);
        s.put_bytes(payload.data(), payload.size());
        s.end_record();
        EXPECT_EQ(sock.kinds, c.kinds) << c.payload;
        // Payload and marks: 4 bytes of mark a fragment of at most 4092.
        size_t sent = 0;
        for (const Bytes& w : sock.writes)
            sent += w.size();
        EXPECT_EQ(sent, c.payload + 4 * ((c.payload + 4091) / 4092));
    }
}

} // namespace
