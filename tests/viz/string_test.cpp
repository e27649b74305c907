// Counted strings: the null descriptor, copy on write (also across
// threads), capacity rules, text operations, formatting (into itself too),
// file loading, the block guard and the string manager's statistics.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_capture.h"
#include "viz/viz_string.h"

namespace {

// Starts the string manager if it is not running yet and leaves it running, so it carries over
// from one test to the next.
class StringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!VIZ_String::manager_active())
            VIZ_String::manager_startup();
    }
};

TEST_F(StringTest, EmptyFormsShareTheNullDescriptor)
{
    // Six ways to become empty must end at one shared descriptor; the pointer comparison below
    // proves the sharing, which comparing text could not.
    VIZ_String a;
    VIZ_String b("");
    VIZ_String c((const char*)nullptr);
    VIZ_String d("text");
    d.release();
    VIZ_String e("x");
    e = "";
    VIZ_String f("y");
    f = (const char*)nullptr;
    for (const VIZ_String* s : {&a, &b, &c, &d, &e, &f}) {
        EXPECT_TRUE(s->is_null_descriptor());
        EXPECT_EQ(s->c_str(), a.c_str());
        EXPECT_STREQ(s->c_str(), "");
        EXPECT_TRUE(s->empty());
    }
    // The number 0 asks for room, not for a null text, so the string gets a block of its own. Its
    // 8 bytes hold 7 characters and the terminator.
    VIZ_String owned(0);
    EXPECT_FALSE(owned.is_null_descriptor());
    EXPECT_TRUE(owned.empty());
    EXPECT_EQ(owned.capacity(), 7u);
}

TEST_F(StringTest, CopyOnWrite)
{
    VIZ_String a("shared text");
    VIZ_String b(a);
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_FALSE(a.is_unique());
    // Appending to a shared string first moves b to its own block. That leaves a as the only
    // holder, so a is unique again.
    b += "!";
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_EQ(a, "shared text");
    EXPECT_EQ(b, "shared text!");
    EXPECT_TRUE(a.is_unique());

    // A shorter text into a unique string with room keeps the block...
    const char* before = b.c_str();
    b = "short";
    EXPECT_EQ(b.c_str(), before);
    // ...but into a shared one makes a new block and leaves the other holder alone.
    VIZ_String c(b);
    c = "abc";
    EXPECT_NE(c.c_str(), b.c_str());
    EXPECT_EQ(b, "short");
    EXPECT_EQ(c, "abc");
}

TEST_F(StringTest, AppendGrowsExactlyToTheNextCapacity)
{
    VIZ_String s;
    const char* block = s.c_str();
    std::vector<size_t> grown_at;
    // Blocks are multiples of 8 bytes including the terminator. Capacity 7 is full at length 7, so
    // the eighth character moves the text to a block with capacity 15; at length 40 the 41 bytes
    // needed round up to 48, hence capacity 47.
    for (size_t i = 0; i < 40; ++i) {
        s += (char)('a' + i % 26);
        if (s.c_str() != block) {
            grown_at.push_back(s.length());
            block = s.c_str();
        }
    }
    EXPECT_EQ(grown_at, (std::vector<size_t>{1, 8, 16, 24, 32, 40}));
    EXPECT_EQ(s.capacity(), 47u);

    VIZ_String r;
    // 100 characters and a terminator make 101 bytes, rounded up to 104, which leaves a capacity
    // of 103.
    r.reserve(100);
    EXPECT_EQ(r.capacity(), 103u);
    r.reserve(20); // never shrinks
    EXPECT_EQ(r.capacity(), 103u);
    EXPECT_THROW(r.reserve(0x80000000u), VIZ_Out_Of_Memory);
}

// A long text built piece by piece (a mark file read 254 bytes at a time)
// moves to a new block a few dozen times, not once per piece.
TEST_F(StringTest, LongTextsGrowByHalfAtLeast)
{
    // The hook below captures nothing, so it can only reach a variable with static storage. The
    // vector is cleared because it outlives a run of the test.
    static std::vector<size_t>* blocks = new std::vector<size_t>;
    blocks->clear();
    VIZ_String::Alloc_Hook old = VIZ_String::set_alloc_hook([](int code, void*, size_t size) {
        if ((code == 0 || code == 2) && size != sizeof(VIZ_String::Descriptor))
            blocks->push_back(size);
    });
    char piece[255];
    VIZ_String s;
    // This gives 16512 pieces. Growth by half from one piece to the full text takes about 24
    // steps, since 1.5 to the power 24 is near 16800, so the limit of 40 blocks leaves room for
    // the early small steps.
    constexpr size_t kPieces = 4 * 1024 * 1024 / 254;
    for (size_t i = 0; i < kPieces; ++i) {
        std::memset(piece, 'a' + int(i % 26), 254);
        piece[254] = 0;
        s += piece;
    }
    // The old hook goes back before the first ASSERT, because a failing ASSERT returns at once and
    // would leave the recording hook installed.
    VIZ_String::set_alloc_hook(old);
    ASSERT_EQ(s.length(), kPieces * 254);
    EXPECT_EQ(s[0], 'a');
    EXPECT_EQ(s[s.length() - 1], 'a' + int((kPieces - 1) % 26));
    EXPECT_LE(blocks->size(), 40u);
    EXPECT_GE(s.capacity(), s.length());
    // The spare room may be at most half the text plus the rounding to 8 bytes.
    EXPECT_LE(s.capacity(), s.length() + s.length() / 2 + 8);

    // Below 255 bytes the growth stays exact; the first step beyond it is
    // half the block.
    VIZ_String t(std::string(255, 'x').c_str());
    // 255 characters and the terminator fill a 256-byte block exactly. One more character adds
    // half of it: 256 + 128 = 384 bytes, a capacity of 383.
    EXPECT_EQ(t.capacity(), 255u);
    t += "y";
    EXPECT_EQ(t.capacity(), 383u);
}

TEST_F(StringTest, TextOperationsTable)
{
    // Trimming removes bytes from 0x80 up as well as white space, at both ends, while the case
    // changes leave such bytes alone. Truncating past the end changes nothing, and right(0) keeps
    // the whole text. The literal "\xe9" is split from "abc" because a, b and c are hex digits and
    // would be read as part of the escape.
    struct Case {
        const char* in;
        char op; // t trim, c truncate, r right, l lower, u upper
        size_t n;
        const char* want;
    } cases[] = {
        {"  abc\r\n", 't', 0, "abc"},
        {"\xe9"
         "abc",
         't', 0, "abc"},
        {"abc\xff", 't', 0, "abc"},
        {"\x81\x82 \t", 't', 0, ""},
        {"abc", 't', 0, "abc"},
        {"abcdef", 'c', 3, "abc"},
        {"abcdef", 'c', 0, ""},
        {"abc", 'c', 5, "abc"},
        {"abcdef", 'r', 2, "ef"},
        {"abcdef", 'r', 0, "abcdef"},
        {"abc", 'r', 3, "abc"},
        {"MiXeD 1-\xc4", 'l', 0, "mixed 1-\xc4"},
        {"MiXeD 1-\xe4", 'u', 0, "MIXED 1-\xe4"},
    };
    for (const Case& c : cases) {
        VIZ_String s(c.in);
        VIZ_String other(s); // every operation must leave a sharer alone
        switch (c.op) {
        case 't': s.trim(); break;
        case 'c': s.truncate(c.n); break;
        case 'r': s.right(c.n); break;
        case 'l': s.to_lower(); break;
        case 'u': s.to_upper(); break;
        }
        EXPECT_EQ(s, c.want) << c.op << " of '" << c.in << "'";
        // The stored length must follow the text, since an operation that only moved the
        // terminator would still pass a comparison of C strings.
        EXPECT_EQ(s.length(), strlen(c.want));
        EXPECT_EQ(other, c.in);
    }
}

TEST_F(StringTest, ComparisonsConcatenationAndSubstrings)
{
    VIZ_String a("abc"), b("abd");
    EXPECT_LT(a.compare("abd"), 0);
    EXPECT_EQ(a.compare("abc"), 0);
    // A null text is accepted and orders below "abc".
    EXPECT_GT(a.compare(nullptr), 0);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a == VIZ_String("abc"));
    EXPECT_EQ(a + b, "abcabd");
    EXPECT_EQ(a + "-", "abc-");
    EXPECT_EQ("-" + a, "-abc");
    EXPECT_EQ(a.substr(1), "bc");
    EXPECT_EQ(a.substr(1, 1), "b");
    // A start past the end gives an empty string, where std::string::substr would throw.
    EXPECT_TRUE(a.substr(5).empty());
    VIZ_String bytes("a\0b", 3, 0);
    EXPECT_EQ(bytes.length(), 3u);
    // Source and target are the same text, so the append has to stop at the old length of 3 and
    // not chase its own growing end.
    a += a; // appending itself
    EXPECT_EQ(a, "abcabc");
}

TEST_F(StringTest, FormatDoublesTheBlock)
{
    static std::vector<size_t>* sizes = new std::vector<size_t>;
    sizes->clear();
    VIZ_String::Alloc_Hook old = VIZ_String::set_alloc_hook([](int code, void*, size_t size) {
        if (code == 0 || code == 2)
            sizes->push_back(size);
    });
    VIZ_String s;
    // The formatter retries with doubled blocks: 500 characters and a terminator do not fit 64,
    // 128 or 256 bytes, but they fit 512, which gives the capacity of 511.
    s.format("%500s", "x");
    VIZ_String::set_alloc_hook(old);
    EXPECT_EQ(s.length(), 500u);
    EXPECT_EQ(s.capacity(), 511u);
    std::vector<size_t> blocks;
    // Descriptors pass through the same hook; dropping their size leaves the text blocks.
    for (size_t n : *sizes)
        if (n != sizeof(VIZ_String::Descriptor))
            blocks.push_back(n);
    EXPECT_EQ(blocks, (std::vector<size_t>{64, 128, 256, 512}));
}

TEST_F(StringTest, FormatMayReadItsOwnText)
{
    VIZ_String s("abcdefghij");
    VIZ_String sharer(s);
    // Grows several times while the arguments still point into the old text.
    s.format("%s|%s|%s|%s|%s|%s|%s|%s|%d", s.c_str(), s.c_str(), s.c_str(), s.c_str(), s.c_str(),
             s.c_str(), s.c_str(), s.c_str(), 7);
    EXPECT_EQ(s, "abcdefghij|abcdefghij|abcdefghij|abcdefghij|abcdefghij|abcdefghij|abcdefghij|"
                 "abcdefghij|7");
    EXPECT_EQ(sharer, "abcdefghij");
    VIZ_String u("unique");
    // The result "[ique]" is no longer than the old text, and no sharer keeps that text alive.
    // Writing it in place would overwrite the argument while it is being read.
    u.format("[%s]", u.c_str() + 2);
    EXPECT_EQ(u, "[ique]");
}

TEST_F(StringTest, LoadFile)
{
    char path[] = "/tmp/viz_string_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file holds 12 bytes: 6 letters, a zero and 5 letters. The load succeeds, but the text
    // ends at the zero, so the length is 6.
    ASSERT_EQ(write(fd, "before\0after", 12), 12);
    close(fd);
    VIZ_String s("old");
    EXPECT_TRUE(s.load_file(path));
    EXPECT_EQ(s, "before");
    EXPECT_EQ(s.length(), 6u);
    unlink(path);
    // A failed load empties the string. VIZ_String_List::load_lines differs: it keeps its old
    // entries.
    EXPECT_FALSE(s.load_file(path));
    EXPECT_TRUE(s.empty());

    // A file that reports size 0 but has content.
    EXPECT_TRUE(s.load_file("/proc/self/status"));
    EXPECT_EQ(strncmp(s.c_str(), "Name:", 5), 0);
}

// A folder, or a file larger than a string can hold, is a failed load
// (false, the string empty), never an exception.
TEST_F(StringTest, LoadFileRefusesFoldersAndOversizedFiles)
{
    char dir[] = "/tmp/viz_string_dir_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string big = std::string(dir) + "/big";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The size is 0x80000000 bytes, the same amount that reserve refuses with an exception;
    // load_file has to report it as false.
    ASSERT_EQ(ftruncate(fd, 0x80000000LL), 0); // sparse: no disk space used
    close(fd);
    for (const std::string& name : {std::string(dir), big}) {
        VIZ_String s("old");
        // Starts as true so that a call that throws before assigning cannot pass for a refused
        // load.
        bool loaded = true;
        EXPECT_NO_THROW(loaded = s.load_file(name.c_str())) << name;
        EXPECT_FALSE(loaded) << name;
        EXPECT_TRUE(s.empty()) << name;
    }
    unlink(big.c_str());
    rmdir(dir);
}

TEST_F(StringTest, DamagedGuardIsAnAssertion)
{
    // Both captures must exist before the inner scope closes, because the guard is checked when
    // the string's block is released there.
    Debug_Capture capture;
    Assert_Capture asserts;
    {
        VIZ_String s("abc");
        char* chars = const_cast<char*>(s.data());
        // The terminator sits at index capacity, so the guard word starts one byte later. With a
        // capacity of 7 that is index 8. The capital 'X' matters: a small 'x' is the byte 0x78
        // that the guard already holds.
        chars[s.capacity() + 1] = 'X'; // first byte of the guard word
    }
    EXPECT_TRUE(asserts.has_condition("*(VIZ_UINT32*)(p + size) == 0x78787878"));
    EXPECT_TRUE(capture.contains("Assertion failed:\nfile '"));
}

TEST_F(StringTest, StatisticsAtShutdownCountCacheHits)
{
    // The block cache is split by CPU: stay on one for the test.
    cpu_set_t saved, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    VIZ_String::manager_shutdown();
    VIZ_String::manager_startup();
    VIZ_String::Statistics before = VIZ_String::statistics();
    {
        VIZ_String a("cached");
    }
    {
        // "cached" and "again!" have the same length, so both the descriptor and the text block of
        // the first string can be reused for the second.
        VIZ_String b("again!"); // the same two block sizes come from the cache
    }
    VIZ_String big(1000);
    VIZ_String::Statistics now = VIZ_String::statistics();
    // Three strings take a descriptor and a text block each, which makes 6. Only the text block of
    // the 1000-character string counts as big.
    EXPECT_EQ(now.total_allocations - before.total_allocations, 6u);
    EXPECT_EQ(now.big_allocations - before.big_allocations, 1u);
    EXPECT_GE(now.cache_hits - before.cache_hits, 2u);

    Debug_Capture capture;
    // The captured output is compared as a whole, so the shutdown may print nothing besides the
    // statistics. The string big is still alive here and is destroyed after the manager has
    // started again.
    VIZ_String::manager_shutdown();
    char want[512];
    // The percentage is cut to a whole number: 2 hits in 6 allocations give 33. Widening to 64
    // bits keeps the multiplication by 100 from overflowing.
    snprintf(want, sizeof want,
             "String manager statistics:\n total allocations: %u\n big allocations:   %u\n"
             " cache hits:        %u (%u%%)\n",
             now.total_allocations, now.big_allocations, now.cache_hits,
             (unsigned)((uint64_t)now.cache_hits * 100 / now.total_allocations));
    EXPECT_EQ(capture.text(), want);
    VIZ_String::manager_startup();
    // Threads inherit the affinity of their creator, so without this the threads of later tests
    // would share one CPU.
    sched_setaffinity(0, sizeof saved, &saved);
}

TEST_F(StringTest, CopiesAcrossThreads)
{
    VIZ_String original("the text every thread shares");
    const char* chars = original.c_str();
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number t is captured by value because the loop changes it while earlier
        // threads still run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                VIZ_String copy(original);
                VIZ_String second;
                second = copy;
                // The equal pointer shows that copying only shared the block, even while other
                // threads take and drop their own references.
                if (copy.c_str() != chars || second != "the text every thread shares")
                    ++bad;
                // Spreads the writes: thread t appends in the rounds whose number ends in digit t,
                // 500 of its 5000.
                if (i % 10 == t) {
                    second += "+"; // the copy on write happens on this thread
                    if (second.c_str() == chars || copy != "the text every thread shares")
                        ++bad;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // After the joins the reference count must be back at one. A lost update would leave it too
    // high, or free the block while it is still in use.
    EXPECT_TRUE(original.is_unique());
    EXPECT_EQ(original.c_str(), chars);
}

TEST_F(StringTest, HelpersAlwaysTerminate)
{
    char buf[6];
    // The size is that of the whole buffer, terminator included: 6 bytes hold 5 characters.
    viz_strncpy(buf, "abcdefgh", sizeof buf);
    EXPECT_STREQ(buf, "abcde");
    viz_copy_chars(buf, "xyz", 3, sizeof buf);
    EXPECT_STREQ(buf, "xyz");
    // The smaller bound wins: 10 characters are offered, but a size of 4 leaves room for 3 and the
    // terminator.
    viz_copy_chars(buf, "0123456789", 10, 4);
    EXPECT_STREQ(buf, "012");
}

TEST_F(StringTest, AllocatorReportsExhaustion)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator reports huge requests itself";
#else
    Debug_Capture capture;
    // The request is 2 to the power 62 bytes. It fits size_t without wrapping, yet no address
    // space can supply it.
    EXPECT_THROW(VIZ_Malloc_Allocator::alloc((size_t)1 << 62), VIZ_Out_Of_Memory);
    EXPECT_TRUE(capture.contains("VIZ_Malloc_Allocator, allocation of 4611686018427387904 bytes failed\n"));
#endif
}

} // namespace
