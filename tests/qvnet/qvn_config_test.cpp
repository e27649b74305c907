// The handle-id pool and the time quantum from "config.ini".
#include "qvnet/qvn_handle.h"
#include "qvnet/qvn_server.h"
#include "viz/lib_c_global.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

// Checks how the handle-id pool hands out ids and how a time quantum is read from an ini file.
// Both tests work on state that outlives a single call, so the order of steps matters: each
// expected id follows from the allocations before it, and each table row first resets the quantum.
class QvnConfig : public ::testing::Test {
protected:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }
};

TEST_F(QvnConfig, HandleIdsCountUpSkipInUseAndWrap)
{
    t_handle_id_pool* pool = t_handle_id_pool::instance();
    EXPECT_EQ(0, pool->allocate()); // a new pool starts at 0
    EXPECT_EQ(1, pool->allocate());
    pool->release(0);
    // 0 is free again, but the search goes on from the last id handed out, so a released id is not
    // reused at once.
    EXPECT_EQ(2, pool->allocate());
    // Ids in use are skipped, also after the wrap past the largest id.
    pool->set_last(INT_MAX - 2);
    EXPECT_EQ(INT_MAX - 1, pool->allocate());
    EXPECT_EQ(INT_MAX, pool->allocate());
    EXPECT_EQ(0, pool->allocate());
    // The wrap gave 0, released earlier; 1 and 2 are still held, so the next free id is 3.
    EXPECT_EQ(3, pool->allocate());
    pool->release(1);
    pool->set_last(0);
    EXPECT_EQ(1, pool->allocate());
    // Still held: 0, 1, 2, 3, INT_MAX - 1 and INT_MAX.
    EXPECT_EQ(6u, pool->in_use());
}

struct Quantum_Case {
    const char* name;
    const char* file; // null: no file
    int expected;
};

TEST_F(QvnConfig, TimeQuantumTable)
{
    char dir[] = "/tmp/qvn_quantum_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/config.ini";
    const Quantum_Case cases[] = {
        {"missing file", nullptr, 5},
        {"missing section", "[Other]\nQVNTimeQuantum=9\n", 5},
        {"missing key", "[Net]\nOther=9\n", 5},
        {"blanks around", "[Net]\nQVNTimeQuantum= 12 \n", 12},
        {"any case", "[net]\nqvntimequantum=7\n", 7},
        {"empty value", "[Net]\nQVNTimeQuantum=\n", 5},
        {"no limit", "[Net]\nQVNTimeQuantum=-1\n", -1},
        {"leading digits", "[Net]\nQVNTimeQuantum=15ms\n", 15},
        {"no digits", "[Net]\nQVNTimeQuantum=abc\n", 0},
    };
    for (const Quantum_Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The preset shows which rows leave the quantum alone: an empty value keeps 5, while a
        // value without digits overwrites it with 0.
        qvn_set_time_quantum(5);
        ::unlink(path.c_str());
        if (c.file) {
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_TRUE(f);
            fputs(c.file, f);
            fclose(f);
        }
        qvn_load_time_quantum(path.c_str());
        EXPECT_EQ(c.expected, qvn_time_quantum());
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
    qvn_set_time_quantum(5);
}

} // namespace
