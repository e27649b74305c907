// Chunk chains and the chunk monitor.
#include "qvnet/mem_chunk.h"
#include "viz/lib_c_global.h"
#include "viz/viz_socket_error.h"

#include "support/debug_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how a chunk chain stores, hands out and drops bytes, and how it accounts for its chunks
// with the current monitor. The fixture acquires the monitor before each test and chains built in
// the test bodies report to it, so its total can be compared with a chain's own figures. Those
// chains must be gone by TearDown, which expects a total of zero before it releases the monitor.
// One test puts a refusing monitor in place to make a chain fail in its constructor and in a
// write.
class MemChunk : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibCGlobalInit();
        monitor = static_cast<t_mem_chunk_monitor_impl*>(t_mem_chunk_monitor::acquire());
    }
    void TearDown() override
    {
        EXPECT_EQ(0u, monitor->common());
        monitor->release();
        LibCGlobalDone();
    }
    t_mem_chunk_monitor_impl* monitor = nullptr;
};

// The letters repeat every 26 bytes and from continues the sequence across writes: bytes(3, 25)
// gives "zab". Chunks of 16 therefore differ from their neighbours, and a swapped or repeated one
// shows.
std::string bytes(size_t n, size_t from = 0)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += (char)('a' + (from + i) % 26);
    return s;
}

struct Chain_Case {
    const char* name;
    std::vector<size_t> writes;
    std::vector<size_t> reads;
    // State after all reads but before the final drain; allocated counts whole chunks, not the
    // bytes stored.
    size_t count, chunks, allocated;
};

TEST_F(MemChunk, ChainTable)
{
    const size_t K = 16;
    // A chunk filled to the brim already has an empty successor, so 16 bytes take 2 chunks.
    // Reading 20 of 50 bytes drops one of 4 chunks, and an emptied chain keeps one. All writes
    // precede the reads: {50, 3} with {50} leaves 3 of 53 bytes.
    const Chain_Case cases[] = {
        {"empty", {}, {}, 0, 1, K},
        {"one byte", {1}, {}, 1, 1, K},
        {"exact chunk", {K}, {}, K, 2, 2 * K},
        {"many chunks", {7, 20, 23}, {}, 50, 4, 4 * K},
        {"consume across chunks", {50}, {20}, 30, 3, 3 * K},
        {"read everything back", {50}, {50}, 0, 1, K},
        {"read more than count", {50}, {100}, 0, 1, K},
        {"refill after emptying", {50, 3}, {50}, 3, 1, K},
    };
    for (const Chain_Case& c : cases) {
        SCOPED_TRACE(c.name);
        mem_chunk_chain chain(K);
        std::string written, got;
        for (size_t n : c.writes) {
            std::string b = bytes(n, written.size());
            EXPECT_EQ((int)n, chain.write(b.data(), b.size()));
            written += b;
        }
        for (size_t n : c.reads) {
            std::string buf(n, '\0');
            // A read beyond the stored bytes is cut short: asking for 100 of 50 yields 50.
            size_t expected = std::min(n, written.size() - got.size());
            EXPECT_EQ(expected, chain.read(&buf[0], n));
            got += buf.substr(0, expected);
        }
        EXPECT_EQ(written.substr(0, got.size()), got);
        EXPECT_EQ(c.count, chain.count());
        EXPECT_EQ(c.chunks, chain.chunks());
        EXPECT_EQ(c.allocated, chain.allocated());
        EXPECT_EQ(c.allocated, monitor->common());
        // What is left comes out in order.
        std::string rest(chain.count(), '\0');
        EXPECT_EQ(rest.size(), chain.read(&rest[0], rest.size()));
        EXPECT_EQ(written.substr(got.size()), rest);
    }
}

// 20 bytes lie as 16 + 4. After skipping 10, peek shows the 6 left in the head, not 10; skipping
// those moves on to the second chunk.
TEST_F(MemChunk, PeekGivesTheHeadChunkOnlyAndSkipDropsIt)
{
    mem_chunk_chain chain(16);
    std::string b = bytes(20);
    ASSERT_EQ(20, chain.write(b.data(), b.size()));
    const char* p = nullptr;
    ASSERT_EQ(16u, chain.peek(&p));
    EXPECT_EQ(b.substr(0, 16), std::string(p, 16));
    EXPECT_EQ(10u, chain.skip(10));
    ASSERT_EQ(6u, chain.peek(&p));
    EXPECT_EQ(b.substr(10, 6), std::string(p, 6));
    EXPECT_EQ(6u, chain.skip(6));
    ASSERT_EQ(4u, chain.peek(&p));
    EXPECT_EQ(b.substr(16), std::string(p, 4));
    EXPECT_EQ(4u, chain.skip(100));
    EXPECT_EQ(0u, chain.peek(&p));
    EXPECT_EQ(16u, monitor->common());
}

TEST_F(MemChunk, ReleasingMoreThanTheTotalRestartsAtZero)
{
    Debug_Capture capture;
    mem_chunk_chain chain(16);
    // The chain's single chunk makes the total 16, so releasing 100 would go below zero; the
    // monitor logs the mismatch and holds the total at 0.
    monitor->reg_free(&chain, 100);
    EXPECT_EQ(0u, monitor->common());
    EXPECT_TRUE(capture.contains("******* COMMON LIMIT RELEASE PROBLEM ******"));
    EXPECT_TRUE(capture.contains("reg_free (0x"));
    EXPECT_FALSE(capture.contains("bogus"));
    // Account for the chain's chunk again so that its destruction balances.
    monitor->reg_alloc(&chain, 16);
}

// A monitor that refuses what it is told to.
class Refusing_Monitor : public t_mem_chunk_monitor {
public:
    bool refuse_first = false;
    bool refuse_more = false;
    size_t held = 0;
    bool reg_alloc(mem_chunk_chain*, size_t n) override
    {
        if (refuse_first)
            return false;
        held += n;
        return true;
    }
    void reg_free(mem_chunk_chain*, size_t n) override { held -= n; }
    // Asked for the chunks a write adds, whereas reg_alloc is asked for the one made by the
    // chain's constructor.
    bool record_alloc(mem_chunk_chain*, size_t n) override
    {
        if (refuse_more)
            return false;
        held += n;
        return true;
    }
    void reg_owner(mem_chunk_chain*) override {}
    void unreg_owner(mem_chunk_chain*) override {}
};

TEST_F(MemChunk, RefusedChunks)
{
    Refusing_Monitor* m = new Refusing_Monitor(); // now the current monitor
    m->refuse_first = true;
    try {
        mem_chunk_chain chain(16);
        ADD_FAILURE() << "no exception";
    } catch (const Socket_Error& e) {
        EXPECT_EQ(10057, e.error_code());
        EXPECT_NE(std::string(e.what()).find("Declined to allocate mem_chunk(16)"), std::string::npos) << e.what();
    }
    m->refuse_first = false;
    m->refuse_more = true;
    {
        // The inner scope destroys the chain before held is compared with zero and the monitor is
        // released.
        mem_chunk_chain chain(16);
        std::string b = bytes(40);
        EXPECT_EQ(-1, chain.write(b.data(), b.size()));
        // What fitted stays; nothing was allocated past the refusal.
        EXPECT_EQ(16u, chain.count());
        EXPECT_EQ(1u, chain.chunks());
        EXPECT_EQ(16u, m->held);
        std::string out(16, '\0');
        EXPECT_EQ(16u, chain.read(&out[0], 16));
        EXPECT_EQ(b.substr(0, 16), out);
        m->refuse_more = false;
        EXPECT_EQ(3, chain.write("xyz", 3));
    }
    EXPECT_EQ(0u, m->held);
    m->release();
}

} // namespace
