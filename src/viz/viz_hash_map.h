// A hash table with a fixed number of buckets and nodes from a block pool.
//
// The bucket count is 2^bits, where bits is the number of binary digits of
// n + n/5 for the expected count n (0 means 100); the table never grows, so
// chains lengthen beyond it. insert links a node at the front of its bucket
// without looking for an equal key: of equal keys, the newest is found
// first, and after erasing it the next older one. Nodes come 32 to a page
// from a VIZ_Alloc_Cache.
//
// Keys: 64-bit integers hash to low XOR high 32 bits, 32-bit integers to
// themselves, VIZ_String to VIZ_Hash_Chars (h = h*5 + c over the bytes taken
// as signed). The bucket index is (hash * 0x9E370001) mod 2^32 >> (32-bits).
//
// Ownership: with destroy_values set and a pointer value type, the map
// deletes a value when its node is erased or cleared (an owning map).
//
// Threads: none of its own; the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "viz/viz_alloc_cache.h"
#include "viz/viz_exception.h"
#include "viz/viz_string.h"

uint32_t VIZ_Hash_Chars(const char* s, size_t n);
inline uint32_t VIZ_Hash_Chars(const char* s)
{
    uint32_t h = 0;
    for (; *s; ++s)
        h = h * 5 + (uint32_t)(int32_t)(signed char)*s;
    return h;
}

template <class K, class Enable = void>
struct VIZ_Hash_Traits;

template <class K>
struct VIZ_Hash_Traits<K, std::enable_if_t<std::is_integral_v<K> && (sizeof(K) == 8)>> {
    static uint32_t hash(K k) { return (uint32_t)((uint64_t)k) ^ (uint32_t)((uint64_t)k >> 32); }
    static bool equal(K a, K b) { return a == b; }
};

template <class K>
struct VIZ_Hash_Traits<K, std::enable_if_t<std::is_integral_v<K> && (sizeof(K) <= 4)>> {
    static uint32_t hash(K k) { return (uint32_t)k; }
    static bool equal(K a, K b) { return a == b; }
};

template <>
struct VIZ_Hash_Traits<VIZ_String> {
    static uint32_t hash(const VIZ_String& k) { return VIZ_Hash_Chars(k.c_str(), k.length()); }
    static bool equal(const VIZ_String& a, const VIZ_String& b) { return a == b; }
};

class VIZ_Hash_Table {
public:
    static constexpr uint32_t MULTIPLIER = 0x9E370001u;

    explicit VIZ_Hash_Table(size_t expected)
    {
        if (expected == 0)
            expected = 100;
        size_t n = expected + expected / 5;
        bits_ = 0;
        while (n) {
            ++bits_;
            n >>= 1;
        }
        if (bits_ > 30)
            bits_ = 30;
        buckets_ = static_cast<void**>(VIZ_Malloc_Allocator::alloc(bucket_count() * sizeof(void*)));
        for (uint32_t i = 0; i < bucket_count(); ++i)
            buckets_[i] = nullptr;
    }
    ~VIZ_Hash_Table() { VIZ_Malloc_Allocator::free(buckets_); }
    VIZ_Hash_Table(const VIZ_Hash_Table&) = delete;
    VIZ_Hash_Table& operator=(const VIZ_Hash_Table&) = delete;

    uint32_t bucket_count() const { return 1u << bits_; }
    uint32_t bucket_index(uint32_t hash) const { return (uint32_t)(hash * MULTIPLIER) >> (32 - bits_); }
    uint32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

protected:
    uint32_t bits_;
    uint32_t count_ = 0;
    void** buckets_;
};

// The value type of a hash set.
struct VIZ_Hash_Empty {};

template <class K, class V, class Traits = VIZ_Hash_Traits<K>>
class VIZ_Hash_Map : public VIZ_Hash_Table {
public:
    struct Node {
        V value;
        K key;
        Node* next;
    };

    explicit VIZ_Hash_Map(size_t expected = 0, bool destroy_values = false)
        : VIZ_Hash_Table(expected), cache_(sizeof(Node), alignof(Node)), destroy_values_(destroy_values) {}
    ~VIZ_Hash_Map() { clear(); }

    // Links a new node at the front of the key's bucket; no check for an
    // equal key.
    Node* insert(const K& key, const V& value = V())
    {
        uint32_t b = bucket_index(Traits::hash(key));
        void* mem = cache_.alloc();
        Node* n;
        try {
            n = new (mem) Node{value, key, static_cast<Node*>(buckets_[b])};
        } catch (...) {
            cache_.free(mem);
            throw;
        }
        buckets_[b] = n;
        ++count_;
        return n;
    }
    // The newest node with an equal key, or nullptr.
    Node* find(const K& key, uint32_t* bucket = nullptr) const
    {
        uint32_t b = bucket_index(Traits::hash(key));
        if (bucket)
            *bucket = b;
        for (Node* n = static_cast<Node*>(buckets_[b]); n; n = n->next)
            if (Traits::equal(n->key, key))
                return n;
        return nullptr;
    }
    V* find_value(const K& key) const
    {
        Node* n = find(key);
        return n ? &n->value : nullptr;
    }
    bool contains(const K& key) const { return find(key) != nullptr; }
    // Replaces the newest equal key's value, or inserts. Assigning the value
    // already stored changes nothing (an owning map keeps it alive).
    Node* insert_or_assign(const K& key, const V& value)
    {
        if (Node* n = find(key)) {
            if constexpr (std::is_pointer_v<V>) {
                if (n->value == value)
                    return n;
            }
            release_value(n->value, true);
            n->value = value;
            return n;
        }
        return insert(key, value);
    }
    // Unlinks and frees the newest node with an equal key.
    bool erase(const K& key)
    {
        uint32_t b = bucket_index(Traits::hash(key));
        for (Node** link = reinterpret_cast<Node**>(&buckets_[b]); *link; link = &(*link)->next) {
            if (Traits::equal((*link)->key, key)) {
                Node* n = *link;
                *link = n->next;
                erase_node(n, true);
                return true;
            }
        }
        return false;
    }
    // Destroys a node that its caller has unlinked (or is about to drop with
    // its whole chain); returns its successor.
    Node* erase_node(Node* n, bool release)
    {
        Node* next = n->next;
        release_value(n->value, release);
        n->~Node();
        cache_.free(n);
        --count_;
        return next;
    }
    void clear()
    {
        for (uint32_t b = 0; b < bucket_count() && count_; ++b) {
            Node* n = static_cast<Node*>(buckets_[b]);
            while (n)
                n = erase_node(n, true);
            buckets_[b] = nullptr;
        }
    }

    // Calls f(key, value) for every node, bucket by bucket.
    template <class F>
    void for_each(F&& f) const
    {
        for (uint32_t b = 0; b < bucket_count(); ++b)
            for (Node* n = static_cast<Node*>(buckets_[b]); n; n = n->next)
                f(n->key, n->value);
    }

private:
    void release_value(V& v, bool release)
    {
        if constexpr (std::is_pointer_v<V>) {
            if (release && destroy_values_)
                delete v;
        } else {
            (void)v;
            (void)release;
        }
    }

    VIZ_Alloc_Cache cache_;
    bool destroy_values_;
};

template <class K, class Traits = VIZ_Hash_Traits<K>>
class VIZ_Hash_Set {
public:
    explicit VIZ_Hash_Set(size_t expected = 0) : map_(expected) {}
    // False when the key was there already.
    bool insert(const K& key)
    {
        if (map_.find(key))
            return false;
        map_.insert(key);
        return true;
    }
    bool contains(const K& key) const { return map_.find(key) != nullptr; }
    bool erase(const K& key) { return map_.erase(key); }
    void clear() { map_.clear(); }
    uint32_t size() const { return map_.size(); }
    uint32_t bucket_count() const { return map_.bucket_count(); }
    template <class F>
    void for_each(F&& f) const
    {
        map_.for_each([&](const K& k, const VIZ_Hash_Empty&) { f(k); });
    }

private:
    VIZ_Hash_Map<K, VIZ_Hash_Empty, Traits> map_;
};
