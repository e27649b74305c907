// Containers: pointer and value vectors, hash map and set, allocation
// cache, intrusive list and the single-object holders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug_capture.h"
#include "viz/viz_alloc_cache.h"
#include "viz/viz_hash_map.h"
#include "viz/viz_list.h"
#include "viz/viz_pointer.h"
#include "viz/viz_pointer_vector.h"
#include "viz/viz_value_vector.h"

namespace {

// The counter is static, so objects created outside the fixture class can reach it. Locals of a
// test body are destroyed before TearDown runs, so a balanced test ends at 0; a positive rest is a
// leak, a negative one a double destruction.
class ContainersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The string manager is shared by the tests: the first one to find it inactive starts it,
        // and nothing in the fixture stops it again.
        if (!VIZ_String::manager_active())
            VIZ_String::manager_startup();
        live = 0;
    }
    void TearDown() override { EXPECT_EQ(live, 0) << "objects leaked or destroyed twice"; }

public:
    static int live;
};
int ContainersTest::live = 0;

// Counts live objects, so leaks and double destruction show.
struct Counted {
    // Construction and copying each add one live object. Assignment adds none because it only
    // overwrites an existing object. The virtual destructor lets a delete through Counted* run
    // ~Derived as well.
    int v;
    explicit Counted(int x = 0) : v(x) { ++ContainersTest::live; }
    Counted(const Counted& o) : v(o.v) { ++ContainersTest::live; }
    Counted& operator=(const Counted& o) = default;
    virtual ~Counted() { --ContainersTest::live; }
};
struct Derived : Counted {
    std::string payload = std::string(100, 'p'); // leaks show under ASan if ~Derived is skipped
    explicit Derived(int x) : Counted(x) {}
};

// ---------------------------------------------------------------------------

TEST_F(ContainersTest, PointerVectorGrowth)
{
    // Each growth doubles the capacity and adds 16: 16, then 2*16+16 = 48, 2*48+16 = 112, 2*112+16
    // = 240. The cases sit on the edges, so push 16 still fits and push 17 reallocates.
    struct Case {
        uint32_t pushes, capacity;
    } cases[] = {{1, 16}, {16, 16}, {17, 48}, {48, 48}, {49, 112}, {113, 240}};
    for (const Case& c : cases) {
        VIZ_Pointer_Vector<int> v;
        int x;
        // push_back returns the index of the new item. The same address is pushed each time, so
        // duplicates must be accepted; x is never read.
        for (uint32_t i = 0; i < c.pushes; ++i)
            EXPECT_EQ(v.push_back(&x), i);
        EXPECT_EQ(v.capacity(), c.capacity) << c.pushes << " pushes";
    }
}

TEST_F(ContainersTest, PointerVectorFreeSlots)
{
    int a, b, c, d;
    VIZ_Pointer_Vector<int> v;
    v.push_back(&a);
    v.push_back(&b);
    v.push_back(&c);
    // Removing by pointer leaves a null hole, so the indices of the other items stay valid and the
    // size remains 3.
    v.remove(&b);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1], nullptr);
    EXPECT_EQ(v.insert_in_free_slot(&d), 1u);
    EXPECT_EQ(v[1], &d);
    EXPECT_EQ(v.insert_in_free_slot(&b), 3u); // no free place: appended
    v.remove(&a);
    v.remove(&c);
    // Before this call the slots are null, d, null, b. Compacting drops the holes and keeps the
    // order, which gives d, b.
    v.compact();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], &d);
    EXPECT_EQ(v[1], &b);
    // Erasing by index closes the gap, unlike remove: b moves from index 1 to 0.
    v.erase(0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], &b);

    Assert_Capture asserts;
    // An item that is not in the vector is refused by an assertion whose condition text is just
    // "0".
    v.remove(&a);
    EXPECT_TRUE(asserts.has_condition("0"));
    (void)v[5];
    EXPECT_TRUE(asserts.has_condition("index < size_"));
}

TEST_F(ContainersTest, OwningPointerVectorDeletesItsItems)
{
    {
        // The argument true makes the vector own its items. The null item counts as an element but
        // not as a live object, so four pushes give live == 3.
        VIZ_Pointer_Vector<Counted> v(true);
        v.push_back(new Derived(1));
        v.push_back(nullptr);
        v.push_back(new Counted(3));
        v.push_back(new Derived(4));
        EXPECT_EQ(live, 3);
        v.set(2, new Counted(5)); // the replaced item is deleted
        EXPECT_EQ(live, 3);
        v.erase(0);
        EXPECT_EQ(live, 2);
        // After the erase the slots are null, Counted(5), Derived(4), so index 2 is the Derived.
        // Once removed it belongs to the test, which must delete it; the vector's destructor then
        // deletes only Counted(5).
        Counted* kept = v[2];
        v.remove(kept); // removing never deletes
        EXPECT_EQ(live, 2);
        delete kept;
    }
    EXPECT_EQ(live, 0);
    VIZ_Pointer_Vector<Counted> borrowed;
    Counted c(1);
    borrowed.push_back(&c);
    borrowed.delete_all(); // not owning: nothing deleted
    EXPECT_EQ(live, 1);
}

TEST_F(ContainersTest, ValueVectorConstructsAndDestroysInPlace)
{
    {
        VIZ_Value_Vector<Counted> v;
        // The temporary fill value is gone at the end of the statement, so only the five copies
        // count.
        v.resize(5, Counted(7));
        EXPECT_EQ(live, 5);
        for (int i = 0; i < 40; ++i)
            v.push_back(Counted(i)); // several reallocations
        EXPECT_EQ(live, 45);
        v.reserve(200);
        EXPECT_EQ(v.capacity(), 200u);
        EXPECT_EQ(live, 45);
        VIZ_Value_Vector<Counted> copy(v);
        EXPECT_EQ(live, 90);
        // Shrinking must destroy the cut elements at once: 90 - 42 = 48.
        copy.resize(3);
        EXPECT_EQ(live, 48);
        EXPECT_EQ(copy[2].v, 7);
        // One of the five leading sevens goes, so index 4 now holds the first pushed value, 0.
        v.erase(0);
        EXPECT_EQ(v.size(), 44u);
        EXPECT_EQ(v[4].v, 0);
        v.resize(50, v[0]); // the fill value lives in the vector itself
        EXPECT_EQ(v[49].v, 7);
        copy = v;
        EXPECT_EQ(copy.size(), 50u);
    }
    // With a pointer element type the vector copies addresses only. The single filler is the one
    // object counted, and the vector must not delete it.
    VIZ_Value_Vector<Counted*> pointers;
    Counted filler(1);
    pointers.resize(4, &filler);
    EXPECT_EQ(pointers[3], &filler);
}

// After a refused index the owning containers delete and dereference
// nothing: the slots behind an owning vector's size still hold the pointers
// of erased items, and the assertion's default action goes on running.
TEST_F(ContainersTest, RefusedIndexDeletesNothing)
{
    // The condition strings must match the asserted expressions letter for letter: erase checks
    // against size(), while set and reading check against size_. The lambdas capture nothing, so
    // they convert to plain function pointers.
    struct Case {
        const char* name;
        const char* condition;
        void (*misuse)(VIZ_Pointer_Vector<Counted>& v);
    } cases[] = {
        {"erase one past the end", "index < size()", [](VIZ_Pointer_Vector<Counted>& v) { v.erase(1); }},
        {"erase far past the end", "index < size()", [](VIZ_Pointer_Vector<Counted>& v) { v.erase(7); }},
        {"set one past the end", "index < size_",
         [](VIZ_Pointer_Vector<Counted>& v) {
             // A stack object makes wrong ownership show: deleting it would be invalid and would
             // also upset the count. It is gone again when the lambda returns, so live is back at
             // 1.
             Counted kept(9);
             v.set(1, &kept); // refused: the vector neither takes nor deletes it
         }},
        {"read one past the end", "index < size_",
         [](VIZ_Pointer_Vector<Counted>& v) { EXPECT_EQ(v[1], nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            VIZ_Pointer_Vector<Counted> v(true);
            v.push_back(new Derived(1));
            v.push_back(new Derived(2));
            // Index 1 is now the first refused index and also the slot with the stale pointer. An
            // erase(1) that went through would delete the second Derived twice and bring live to
            // 0.
            v.erase(1); // the slot behind the size keeps the stale pointer
            ASSERT_EQ(live, 1);
            Assert_Capture asserts;
            c.misuse(v);
            EXPECT_TRUE(asserts.has_condition(c.condition));
            EXPECT_EQ(live, 1);
            EXPECT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0]->v, 1);
        }
        EXPECT_EQ(live, 0);
    }

    VIZ_Value_Vector<Counted> values;
    values.resize(2, Counted(4));
    {
        Assert_Capture asserts;
        // Where the pointer vector returns null for a refused read, the value vector asserts and
        // then throws. Index 2 is the first one past the end of two elements; the const operator[]
        // behaves likewise.
        EXPECT_THROW((void)values.at(2), VIZ_Exception);
        EXPECT_TRUE(asserts.has_condition("idx < size_"));
        const VIZ_Value_Vector<Counted>& cv = values;
        EXPECT_THROW((void)cv[50], VIZ_Exception);
    }
    EXPECT_EQ(values[1].v, 4);
}

TEST_F(ContainersTest, OwningHashMapAssignsTheStoredValueAgain)
{
    {
        VIZ_Hash_Map<int64_t, Counted*> m(4, true);
        Counted* p = new Counted(5);
        m.insert_or_assign(1, p);
        // Deleting the old value before storing the new one would leave a dangling pointer here,
        // because both are the same object.
        m.insert_or_assign(1, p); // the same value again: kept alive
        EXPECT_EQ(live, 1);
        EXPECT_EQ(m.find(1)->value->v, 5);
        m.insert_or_assign(1, new Counted(6)); // another value: the old one goes
        EXPECT_EQ(live, 1);
        EXPECT_EQ(m.find(1)->value->v, 6);
    }
    EXPECT_EQ(live, 0);
}

TEST_F(ContainersTest, HashBucketCountsAndHashes)
{
    // Bucket counts are powers of two with headroom over the expected count: 100 gets 128, but 107
    // already gets 256 although 128 would hold it. An expected count of 0 gives 128.
    struct Case {
        size_t expected;
        uint32_t buckets;
    } cases[] = {{0, 128}, {100, 128}, {1000, 2048}, {1, 2}, {5, 8}, {107, 256}};
    for (const Case& c : cases) {
        VIZ_Hash_Map<int64_t, int> m(c.expected);
        EXPECT_EQ(m.bucket_count(), c.buckets) << c.expected;
    }
    // Each step multiplies the hash by 5 and adds the next byte: 97 * 5 + 98 = 583. The byte 0xE9
    // counts as -23, which wraps to 0xFFFFFFE9.
    EXPECT_EQ(VIZ_Hash_Chars("ab"), 583u);
    EXPECT_EQ(VIZ_Hash_Chars("\xe9"), 0xFFFFFFE9u); // bytes are signed
    EXPECT_EQ(VIZ_Hash_Chars("a\xe9", 2), 97u * 5 - 23);
    // A 64-bit key is folded to 32 bits: the high half 0x12345678 and the low half 1 give
    // 0x12345679.
    EXPECT_EQ(VIZ_Hash_Traits<int64_t>::hash(0x1234567800000001LL), 0x12345679u);
    VIZ_Hash_Map<int64_t, int> m(100);
    // The bucket is the top bits of the 32-bit product. With 128 = 2^7 buckets the shift is 32 - 7
    // = 25, so key 1 lands in bucket 79.
    EXPECT_EQ(m.bucket_index(1), (uint32_t)(1u * 0x9E370001u) >> 25);
    EXPECT_EQ(m.bucket_index(0xFFFFFFFFu), (uint32_t)(0xFFFFFFFFu * 0x9E370001u) >> 25);
}

TEST_F(ContainersTest, HashMapFindsTheNewestEqualKeyFirst)
{
    VIZ_Hash_Map<VIZ_String, int> m(10);
    // A plain insert never replaces: equal keys pile up, and both find and erase take the newest.
    // Each erase therefore uncovers the next older value, 3, 2, 1, then none.
    m.insert("key", 1);
    m.insert("other", 9);
    m.insert("key", 2);
    m.insert("key", 3);
    EXPECT_EQ(m.size(), 4u);
    struct Step {
        bool erase;
        int want; // value found for "key" afterwards, 0 for none
    } steps[] = {{false, 3}, {true, 2}, {true, 1}, {true, 0}};
    for (const Step& s : steps) {
        if (s.erase) {
            EXPECT_TRUE(m.erase("key"));
        }
        int* v = m.find_value("key");
        EXPECT_EQ(v ? *v : 0, s.want);
    }
    EXPECT_FALSE(m.erase("key"));
    EXPECT_EQ(*m.find_value("other"), 9);
    // Unlike insert, this overwrites the value of an existing key, so "other" and "new" are the
    // only two entries and the sum is 10 + 11.
    m.insert_or_assign("other", 10);
    m.insert_or_assign("new", 11);
    EXPECT_EQ(*m.find_value("other"), 10);
    EXPECT_EQ(m.size(), 2u);
    int sum = 0;
    m.for_each([&](const VIZ_String&, int v) { sum += v; });
    EXPECT_EQ(sum, 21);
}

TEST_F(ContainersTest, HashMapOverfillsFixedBucketsAndOwnsValues)
{
    {
        VIZ_Hash_Map<int64_t, Counted*> m(4, true); // 8 buckets, never grows
        // Multiplying by 0x100000001 puts k into both 32-bit halves of the key. With 1000 entries
        // in 8 buckets some chain holds at least 125, so lookup and erase must walk chains
        // correctly.
        for (int64_t k = 0; k < 1000; ++k)
            m.insert(k * 0x100000001LL, new Counted((int)k));
        EXPECT_EQ(m.bucket_count(), 8u);
        EXPECT_EQ(live, 1000);
        for (int64_t k = 0; k < 1000; k += 2)
            EXPECT_TRUE(m.erase(k * 0x100000001LL));
        EXPECT_EQ(live, 500);
        EXPECT_EQ(m.find(999 * 0x100000001LL)->value->v, 999);
        EXPECT_EQ(m.find(998 * 0x100000001LL), nullptr);
        // Key 1 survived the erasing of the even ones, so its old value is deleted and the count
        // stays at 500.
        m.insert_or_assign(1 * 0x100000001LL, new Counted(-1));
        EXPECT_EQ(live, 500);
    }
    EXPECT_EQ(live, 0);
    VIZ_Hash_Set<uint32_t> set;
    EXPECT_TRUE(set.insert(5));
    EXPECT_FALSE(set.insert(5));
    EXPECT_TRUE(set.contains(5));
    EXPECT_TRUE(set.erase(5));
    EXPECT_EQ(set.size(), 0u);
}

TEST_F(ContainersTest, AllocCacheStrides)
{
    // A stride is larger than the block itself: 32 bytes at alignment 16 take 48, as 33 rounded up
    // does. Alignments of 0 or of no power of two are accepted. A page is 32 strides plus 32
    // bytes.
    struct Case {
        size_t size, alignment, stride;
    } cases[] = {{12, 4, 16}, {32, 16, 48}, {1, 0, 2}, {24, 8, 32}, {20, 20, 32}, {13, 3, 16}};
    for (const Case& c : cases) {
        VIZ_Alloc_Cache ac(c.size, c.alignment);
        EXPECT_EQ(ac.stride(), c.stride) << c.size << "/" << c.alignment;
        EXPECT_EQ(ac.page_size(), 32 + 32 * c.stride);
    }
}

TEST_F(ContainersTest, AllocCachePagesAndSpare)
{
    // The capture is declared outside the inner block so that it still listens when the cache's
    // destructor would report leaks.
    Debug_Capture capture;
    {
        VIZ_Alloc_Cache ac(32, 16);
        std::vector<void*> blocks;
        // A page has 32 blocks, so the 33rd allocation forces a second page. When all are freed,
        // one empty page stays as the spare and the other is released.
        for (int i = 0; i < 33; ++i) {
            void* b = ac.alloc();
            EXPECT_EQ((uintptr_t)b % 16, 0u);
            memset(b, 0xAB, 32); // a block may be written whole
            blocks.push_back(b);
        }
        EXPECT_EQ(ac.page_count(), 2u);
        for (void* b : blocks)
            ac.free(b);
        EXPECT_EQ(ac.page_count(), 1u);
        EXPECT_TRUE(ac.has_spare());
        void* again = ac.alloc(); // the spare page serves it
        EXPECT_EQ(ac.page_count(), 1u);
        ac.free(again);

        Assert_Capture asserts;
        void* b = ac.alloc();
        // The second block keeps the page in use after b is freed, so the repeated free meets a
        // live page. The failed condition shows that a set bit in map_ marks a free block.
        void* keep = ac.alloc();
        ac.free(b);
        ac.free(b);
        EXPECT_TRUE(asserts.has_condition("(pm->map_ & (1U << idx)) == 0"));
        ac.free(keep);
    }
    EXPECT_FALSE(capture.contains("leaked"));
}

void* leaked_block; // keeps the leaked page reachable for the leak checker

TEST_F(ContainersTest, AllocCacheReportsLeakedPages)
{
    Debug_Capture capture;
    {
        // Blocks of 12 bytes have a stride of 16, so one page is 32 + 32 * 16 = 544 bytes. The
        // report counts whole pages, not the single allocated block.
        VIZ_Alloc_Cache ac(12, 4);
        leaked_block = ac.alloc();
    }
    EXPECT_EQ(capture.text(), "VIZ_Alloc_Cache - 1 block(s) of 544 bytes leaked\n");
}

struct Item : VIZ_List_Node, Counted {
    explicit Item(int x) : Counted(x) {}
};

std::vector<int> values(VIZ_List<Item>& l)
{
    std::vector<int> out;
    for (auto it = l.begin_iteration(); it.valid(); ++it)
        out.push_back(it->v);
    return out;
}

TEST_F(ContainersTest, IntrusiveList)
{
    Item a(1), b(2), c(3);
    {
        VIZ_List<Item> l;
        EXPECT_TRUE(l.empty());
        l.push_back(&a);
        l.push_back(&c);
        // The new item comes first and the position second, so b goes in front of c.
        l.insert_before(&b, &c);
        EXPECT_EQ(values(l), (std::vector<int>{1, 2, 3}));
        EXPECT_TRUE(b.is_linked());
        // Erasing through the iterator must leave it able to advance: after b is unlinked, ++it
        // still reaches c.
        for (auto it = l.begin_iteration(); it.valid(); ++it)
            if (it->v == 2)
                l.erase(it); // erasing while walking
        EXPECT_FALSE(b.is_linked());
        EXPECT_EQ(values(l), (std::vector<int>{1, 3}));
        EXPECT_EQ(l.first(), &a);
        // Unlinking is static and needs no list object; the neighbours are joined through the node
        // alone.
        VIZ_List<Item>::unlink(&a);
        EXPECT_EQ(values(l), (std::vector<int>{3}));
    } // a non-owning list only unlinks
    EXPECT_FALSE(c.is_linked());
    EXPECT_EQ(live, 3);
    {
        VIZ_List<Item> owning(true);
        owning.push_back(new Item(4));
        owning.push_back(new Item(5));
        EXPECT_EQ(owning.count(), 2u);
    }
    EXPECT_EQ(live, 3);
}

TEST_F(ContainersTest, Holders)
{
    {
        VIZ_Smart_Pointer<Counted> a(new Derived(1));
        {
            VIZ_Smart_Pointer<Counted> b(a);
            EXPECT_EQ(a.use_count(), 2);
            // This gives up only a's share and empties a. The object goes when b, the last holder,
            // leaves its block.
            a.release();
            EXPECT_EQ(live, 1); // b still holds it
            EXPECT_EQ(a.get(), nullptr);
        }
        EXPECT_EQ(live, 0);
        VIZ_Smart_Pointer<Counted> c(new Counted(2));
        Assert_Capture asserts;
        // Resetting to the pointer already held is refused by an assertion, and the object stays
        // alive; deleting it would leave the holder with a dangling pointer.
        c.reset(c.get());
        EXPECT_TRUE(asserts.has_condition("!p || (get() != p)"));
        EXPECT_EQ(live, 1);
        c.reset(new Counted(3));
        EXPECT_EQ(live, 1);
        EXPECT_EQ(c->v, 3);
        VIZ_Smart_Pointer<Counted> empty;
        EXPECT_FALSE(empty);
        (void)empty.operator->();
        EXPECT_TRUE(asserts.has_condition("get()"));
    }
    {
        VIZ_Pointer<Counted> p(new Counted(1));
        // The old object is deleted as the new one is taken, so live stays at 1.
        p.reset(new Derived(2));
        EXPECT_EQ(live, 1);
        EXPECT_EQ(p->v, 2);
    }
    EXPECT_EQ(live, 0);
}

} // namespace
