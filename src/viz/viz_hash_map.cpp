// VIZ_Hash_Chars and the allocation cache behind the hash map's nodes.
#include "viz/viz_hash_map.h"

#include "viz/viz_alloc_cache.h"

// Bytes count as signed, so 0xFF subtracts 1 modulo 2^32. "ab" gives 97 * 5 + 98 = 583. The result
// must match the zero-terminated overload in the header.
uint32_t VIZ_Hash_Chars(const char* s, size_t n)
{
    uint32_t h = 0;
    for (size_t i = 0; i < n; ++i)
        h = h * 5 + (uint32_t)(int32_t)(signed char)s[i];
    return h;
}

VIZ_Alloc_Cache::VIZ_Alloc_Cache(size_t block_size, size_t alignment)
{
    size_t a = 1;
    if (alignment > 15)
        a = 16;
    else
        while (a < alignment)
            a <<= 1;
    // Adding a before rounding down leaves at least one spare byte after each block, where the
    // next block's index is kept. With a = 8, 20 bytes take 24 and 24 take 32.
    stride_ = (block_size + a) & ~(a - 1);
    page_size_ = HEADER_SIZE + AC_COUNT * stride_;
}

VIZ_Alloc_Cache::~VIZ_Alloc_Cache()
{
    if (spare_) {
        VIZ_Malloc_Allocator::free(spare_);
        spare_ = nullptr;
        --page_count_;
    }
    if (page_count_)
        VIZ_OS_Debug_Print("VIZ_Alloc_Cache - %u block(s) of %u bytes leaked\n", page_count_,
                           (unsigned)page_size_);
}

VIZ_Alloc_Cache::Page* VIZ_Alloc_Cache::new_page()
{
    Page* p = static_cast<Page*>(VIZ_Malloc_Allocator::alloc(page_size_));
    ++page_count_;
    for (uint32_t i = 0; i < AC_COUNT; ++i)
        block_of(p, i)[-1] = (unsigned char)i;
    return p;
}

void* VIZ_Alloc_Cache::alloc()
{
    // Set bits in map_ mark free blocks. The spare page is on no list, so its links are reset
    // before it becomes the head.
    if (!free_) {
        Page* p = spare_ ? spare_ : new_page();
        spare_ = nullptr;
        p->map_ = 0xFFFFFFFFu;
        p->prev = p->next = nullptr;
        free_ = p;
    }
    Page* p = free_;
    int idx = p->map_ ? __builtin_ctz(p->map_) : -1;
    VIZ_ASSERT(idx >= 0);
    p->map_ &= ~(1u << idx);
    // A full page leaves the list, so the head can serve the next call; free() finds the page
    // again through the block's index byte.
    if (p->map_ == 0) {
        free_ = p->next;
        if (free_)
            free_->prev = nullptr;
        p->next = p->prev = nullptr;
    }
    return block_of(p, (uint32_t)idx);
}

void VIZ_Alloc_Cache::free(void* block)
{
    if (!block)
        return;
    unsigned char* b = static_cast<unsigned char*>(block);
    uint32_t idx = b[-1];
    VIZ_ASSERT(idx < AC_COUNT);
    if (idx >= AC_COUNT)
        return;
    Page* pm = reinterpret_cast<Page*>(b - idx * stride_ - HEADER_SIZE);
    VIZ_ASSERT((pm->map_ & (1U << idx)) == 0);
    if (pm->map_ & (1U << idx))
        return; // a double free would corrupt the lists
    // Test for a full page before setting the bit, since only a full page is off the list and
    // needs relinking.
    if (pm->map_ == 0) {
        pm->prev = nullptr;
        pm->next = free_;
        if (free_)
            free_->prev = pm;
        free_ = pm;
    }
    pm->map_ |= 1U << idx;
    if (pm->map_ != 0xFFFFFFFFu)
        return;
    if (pm->prev) {
        pm->prev->next = pm->next;
    } else {
        VIZ_ASSERT(free_ == pm);
        free_ = pm->next;
    }
    if (pm->next)
        pm->next->prev = pm->prev;
    // Keeping one empty page spares a malloc and free when use hovers around a page boundary.
    if (!spare_) {
        spare_ = pm;
    } else {
        VIZ_Malloc_Allocator::free(pm);
        --page_count_;
    }
}
