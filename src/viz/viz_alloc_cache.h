// A pool of fixed-size blocks, 32 to a page.
//
// Each page is a 32-byte header {bitmap of free blocks, previous and next
// page} followed by 32 blocks; the byte right before each block holds the
// block's index, so free() finds the page without a search. Pages with a
// free block form a list; a page that becomes entirely free is kept as the
// one spare page (or given back when there already is one), so a pool that
// shrinks and grows around a page boundary does not call the heap each time.
// Pages come from VIZ_Malloc_Allocator. Blocks still allocated when the
// cache is destroyed are reported on the debugger output and not freed.
//
// Threads: none of its own; the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>

class VIZ_Alloc_Cache {
public:
    static constexpr uint32_t AC_COUNT = 32;
    static constexpr size_t HEADER_SIZE = 32;

    // alignment above 15 becomes 16, otherwise the next power of two (1 for
    // 0 and 1).
    VIZ_Alloc_Cache(size_t block_size, size_t alignment);
    ~VIZ_Alloc_Cache();
    VIZ_Alloc_Cache(const VIZ_Alloc_Cache&) = delete;
    VIZ_Alloc_Cache& operator=(const VIZ_Alloc_Cache&) = delete;

    void* alloc();
    void free(void* block);

    size_t stride() const { return stride_; }
    size_t page_size() const { return page_size_; }
    // Pages taken from the heap and not given back (the spare included).
    uint32_t page_count() const { return page_count_; }
    bool has_spare() const { return spare_ != nullptr; }

private:
    struct Page {
        uint32_t map_; // bit i set = block i free
        Page* prev;
        Page* next;
    };
    static_assert(sizeof(Page) < HEADER_SIZE, "the header's last byte holds block 0's index");

    Page* new_page();
    unsigned char* block_of(Page* p, uint32_t i) const
    {
        return reinterpret_cast<unsigned char*>(p) + HEADER_SIZE + i * stride_;
    }

    Page* free_ = nullptr;
    size_t stride_;
    size_t page_size_;
    uint32_t page_count_ = 0;
    Page* spare_ = nullptr;
};
