/*
 * Implements reference-counted strings that are copied only when a shared one is about to change.
 * A string points to a descriptor with the count, length and capacity, and the descriptor points
 * to a separate character block; empty strings can share one static descriptor that is never
 * counted or freed. Methods that change the text first ask is_unique and otherwise build a new
 * descriptor and release the old one. Descriptors and character blocks both come from alloc_block,
 * which reuses small blocks from sharded free lists and passes other requests to
 * VIZ_Malloc_Allocator. manager_startup turns this reuse on; manager_shutdown turns it off and
 * empties the lists.
 */
#include "viz/viz_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include <sched.h>
#include <sys/stat.h>

#include "viz/viz_exception.h"

namespace {

constexpr size_t ALIGNMENT_MASK = 7;
constexpr size_t BIG_BLOCK = 320;
// Gives 40 lists, one per multiple of 8 bytes. Entry 0 stays empty because a block size is never
// 0, so sizes 8 to 312 use entries 1 to 39, and blocks from 320 bytes up are not cached.
constexpr size_t LIST_COUNT = BIG_BLOCK / 8;
// The allocator's header is 16 bytes so that blocks stay 16-aligned; the
// size word is its last 4 bytes, right in front of the block.
constexpr size_t HEADER = 16;
constexpr uint32_t GUARD = 0x78787878;
// Keeps a length within a positive int, the type in which vformatter reports its result, and
// within the 32-bit length and capacity fields.
constexpr size_t MAX_CAPACITY = 0x7FFFFFF0;

// The free lists are split into shards picked by the calling CPU, each under
// its own small spin lock, so that threads on different CPUs do not contend
// for one lock on every string operation. A block may be freed into another
// shard than the one it came from; every shard's lists are the same size
// classes. The counters live in the shards too and are summed when read.
constexpr unsigned SHARDS = 16;

// The alignment puts each shard on cache lines of its own, so that a lock taken on one CPU does
// not slow down the neighbouring shard.
struct alignas(64) Shard {
    std::atomic<bool> busy{false};
    void* free_lists[LIST_COUNT] = {};
    std::atomic<uint32_t> total{0};
    std::atomic<uint32_t> big{0};
    std::atomic<uint32_t> hits{0};

    void lock()
    {
        // The exchange is tried again only after a plain read has seen the lock free. Waiting on
        // reads leaves the cache line shared, while repeated exchanges would keep pulling it from
        // CPU to CPU.
        for (unsigned spins = 0; busy.exchange(true, std::memory_order_acquire); ++spins) {
            while (busy.load(std::memory_order_relaxed)) {
                // After 64 rounds the thread gives up its time slice, since the holder may itself
                // be waiting for a processor.
                if (++spins > 64) {
                    sched_yield();
                    spins = 0;
                } else {
                    __builtin_ia32_pause();
                }
            }
        }
    }
    void unlock() { busy.store(false, std::memory_order_release); }
};

struct Manager {
    std::atomic<bool> active{false};
    std::atomic<VIZ_String::Alloc_Hook> hook{nullptr};
    Shard shards[SHARDS];
};

// Constant-initialized and trivially destroyed: the manager is valid before
// any constructor of a static object runs and stays valid until the image is
// unmapped, so strings in static objects may be made and freed at any point
// of start-up and exit. It owns no heap memory of its own, so a library
// carrying the runtime leaves nothing behind when it is unloaded once the
// blocks on the free lists have gone back at the runtime's stop.
static_assert(std::is_trivially_destructible_v<Manager>);
constinit Manager the_manager;

inline Manager& manager() { return the_manager; }

// A failed CPU query falls back to shard 0, and CPU 18 maps to shard 2. The thread may move to
// another CPU right afterwards; that costs only some contention, because the shard's lock is still
// taken.
inline Shard& my_shard(Manager& m)
{
    int cpu = sched_getcpu();
    return m.shards[(unsigned)(cpu < 0 ? 0 : cpu) % SHARDS];
}

inline uint32_t& size_word(char* block) { return *reinterpret_cast<uint32_t*>(block - 4); }
inline uint32_t& guard_word(char* block, size_t size)
{
    return *reinterpret_cast<uint32_t*>(block + size);
}

// The codes are 0 for a block reused from a list, 1 for one put on a list, 2 for one newly
// allocated and 3 for one going back to the allocator. No shard lock is held at any of these
// calls, so a hook that itself uses strings does not block on one. Exceptions stop here because
// callers such as release_descriptor are noexcept.
void call_hook(Manager& m, int code, void* block, size_t size)
{
    VIZ_String::Alloc_Hook hook = m.hook.load(std::memory_order_acquire);
    if (!hook)
        return;
    try {
        hook(code, block, size);
    } catch (...) {
        VIZ_ASSERT(0);
    }
}

// For a size of 24 this allocates 44 bytes: the size word at offset 12, the block at 16 and the
// guard at 40. Both words survive while the block waits on a free list, so a reused block is not
// marked again.
char* new_raw_block(Manager& m, size_t size)
{
    char* base = static_cast<char*>(VIZ_Malloc_Allocator::alloc(size + HEADER + sizeof(uint32_t)));
    char* p = base + HEADER;
    size_word(p) = (uint32_t)size;
    guard_word(p, size) = GUARD;
    call_hook(m, 2, p, size);
    return p;
}

// Takes the address handed out by new_raw_block, not the start of the allocation.
void free_raw_block(char* p) { VIZ_Malloc_Allocator::free(p - HEADER); }

} // namespace

// Its text is a literal, so nothing may write through it. The count of 1 does not make it private:
// is_unique refuses it by address, and release_descriptor leaves it alone.
VIZ_String::Descriptor VIZ_String::null_string_descriptor_{const_cast<char*>(""), {1}, 0, 1};

// ---------------------------------------------------------------------------
// String manager

void VIZ_String::manager_startup()
{
    Manager& m = manager();
    bool string_manager_active_ = m.active.load();
    VIZ_ASSERT(!string_manager_active_);
    m.active.store(true);
}

void VIZ_String::manager_shutdown()
{
    Manager& m = manager();
    bool string_manager_active_ = m.active.load();
    VIZ_ASSERT(string_manager_active_);
    Statistics st = statistics();
    VIZ_OS_Debug_Print("String manager statistics:\n");
    VIZ_OS_Debug_Print(" total allocations: %u\n", st.total_allocations);
    VIZ_OS_Debug_Print(" big allocations:   %u\n", st.big_allocations);
    // The product is formed in 64 bits because hits times 100 passes 32 bits from about 43 million
    // hits on.
    VIZ_OS_Debug_Print(" cache hits:        %u (%u%%)\n", st.cache_hits,
                       st.total_allocations
                           ? (uint32_t)((uint64_t)st.cache_hits * 100 / st.total_allocations)
                           : 0u);
    // Inactive first: a block freed from here on goes straight back to the
    // allocator instead of onto a list that is no longer flushed.
    m.active.store(false);
    flush_cache();
}

bool VIZ_String::manager_active() noexcept { return manager().active.load(std::memory_order_relaxed); }

// Reads the counters without the shard locks, so while other threads allocate, the three sums need
// not belong to the same moment.
VIZ_String::Statistics VIZ_String::statistics() noexcept
{
    Manager& m = manager();
    Statistics st{0, 0, 0};
    for (Shard& sh : m.shards) {
        st.total_allocations += sh.total.load(std::memory_order_relaxed);
        st.big_allocations += sh.big.load(std::memory_order_relaxed);
        st.cache_hits += sh.hits.load(std::memory_order_relaxed);
    }
    return st;
}

// The size must be a non-zero multiple of 8, and free_block must later be given the same size. The
// contents are not cleared: a reused block still holds old bytes.
void* VIZ_String::alloc_block(size_t size)
{
    Manager& m = manager();
    VIZ_ASSERT(m.active.load(std::memory_order_relaxed));
    VIZ_ASSERT(size);
    VIZ_ASSERT(!(size & ALIGNMENT_MASK));
    Shard& sh = my_shard(m);
    sh.total.fetch_add(1, std::memory_order_relaxed);
    if (size >= BIG_BLOCK) {
        sh.big.fetch_add(1, std::memory_order_relaxed);
        return new_raw_block(m, size);
    }
    if (m.active.load(std::memory_order_relaxed)) {
        sh.lock();
        // A block on a list stores the pointer to the next one in its own first 8 bytes, which is
        // why no block may be smaller than that. A 64-byte request looks in list 8.
        void*& head = sh.free_lists[size / 8];
        char* p = static_cast<char*>(head);
        if (p)
            head = *reinterpret_cast<void**>(p);
        sh.unlock();
        if (p) {
            sh.hits.fetch_add(1, std::memory_order_relaxed);
            call_hook(m, 0, p, size);
            return p;
        }
    }
    // The shard lock has been released by now. It has to be, because a failing malloc makes the
    // allocator call flush_cache, which takes every shard's lock in turn.
    return new_raw_block(m, size);
}

void VIZ_String::free_block(void* block, size_t size)
{
    Manager& m = manager();
    char* p = static_cast<char*>(block);
    VIZ_ASSERT(m.active.load(std::memory_order_relaxed));
    VIZ_ASSERT(p && size && !(size & ALIGNMENT_MASK));
    if (!p)
        return;
    // The size word shows whether the caller passes the size the block was made with, and the
    // guard behind the block shows whether something wrote past its end.
    VIZ_ASSERT(*(VIZ_UINT32*)(p - sizeof(VIZ_UINT32)) == (VIZ_UINT32)size);
    VIZ_ASSERT(*(VIZ_UINT32*)(p + size) == 0x78787878);
    if (size >= BIG_BLOCK || !m.active.load(std::memory_order_relaxed)) {
        call_hook(m, 3, p, size);
        free_raw_block(p);
        return;
    }
    call_hook(m, 1, p, size);
    Shard& sh = my_shard(m);
    sh.lock();
    void*& head = sh.free_lists[size / 8];
    *reinterpret_cast<void**>(p) = head;
    head = p;
    sh.unlock();
}

void VIZ_String::flush_cache()
{
    Manager& m = manager();
    for (Shard& sh : m.shards) {
        void* lists[LIST_COUNT];
        // The lists are detached under the lock and freed after it, so other threads wait only for
        // the two short memory operations.
        sh.lock();
        memcpy(lists, sh.free_lists, sizeof lists);
        memset(sh.free_lists, 0, sizeof sh.free_lists);
        sh.unlock();
        for (size_t i = 1; i < LIST_COUNT; ++i) {
            while (void* head = lists[i]) {
                char* p = static_cast<char*>(head);
                // The link lies inside the block, so it must be read before the block is freed.
                lists[i] = *reinterpret_cast<void**>(p);
                call_hook(m, 3, p, i * 8);
                free_raw_block(p);
            }
        }
    }
}

VIZ_String::Alloc_Hook VIZ_String::set_alloc_hook(Alloc_Hook hook)
{
    // The previous hook is returned so that the caller can put it back.
    return manager().hook.exchange(hook, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Descriptors

VIZ_String::Descriptor* VIZ_String::new_descriptor(const char* bytes, size_t n, size_t capacity)
{
    // Rounds up to one less than a multiple of 8, so that the block with its terminating zero has
    // a size alloc_block accepts: 10 becomes 15, a block of 16 bytes. The limit is tested after
    // the rounding.
    capacity |= 7;
    if (capacity > MAX_CAPACITY)
        throw VIZ_Out_Of_Memory();
    void* mem = alloc_block(sizeof(Descriptor));
    char* chars;
    try {
        // If this second allocation throws, the descriptor's memory goes back first, so a failure
        // leaves nothing allocated.
        chars = static_cast<char*>(alloc_block(capacity + 1));
    } catch (...) {
        free_block(mem, sizeof(Descriptor));
        throw;
    }
    Descriptor* d = new (mem) Descriptor;
    d->chars_ = chars;
    d->ref_count_.store(1, std::memory_order_relaxed);
    d->length_ = (uint32_t)n;
    d->capacity_ = (uint32_t)capacity;
    if (n)
        memcpy(chars, bytes, n);
    chars[n] = 0;
    return d;
}

// The thread that takes the count from 1 to 0 frees both blocks. Acquire-release ordering makes
// the other owners' earlier accesses finish before that. The block size is rebuilt from capacity_,
// so capacity_ must always match the block.
void VIZ_String::release_descriptor(Descriptor* d) noexcept
{
    if (d == null_descriptor())
        return;
    if (d->ref_count_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    free_block(d->chars_, (size_t)d->capacity_ + 1);
    d->~Descriptor();
    free_block(d, sizeof(Descriptor));
}

bool VIZ_String::is_unique() const noexcept
{
    return data_ != null_descriptor() && data_->ref_count_.load(std::memory_order_acquire) == 1;
}

// Overwrites data_ without releasing it, so it suits only a string that still holds the null
// descriptor, as in the constructors below.
void VIZ_String::alloc_descriptor(const char* bytes, size_t n, size_t min_capacity)
{
    size_t capacity = min_capacity > n ? min_capacity : n;
    if (n == 0 && capacity == 0) {
        data_ = null_descriptor();
        return;
    }
    data_ = new_descriptor(bytes, n, capacity);
}

// Unlike alloc_descriptor this makes a private block even for capacity 0, which is rounded up to
// 7.
void VIZ_String::init_capacity(size_t capacity) { data_ = new_descriptor(nullptr, 0, capacity); }

VIZ_String::VIZ_String(const char* text, size_t min_capacity) : data_(null_descriptor())
{
    alloc_descriptor(text ? text : "", text ? strlen(text) : 0, min_capacity);
}

VIZ_String::VIZ_String(const char* bytes, size_t length, size_t min_capacity)
    : data_(null_descriptor())
{
    alloc_descriptor(bytes, bytes ? length : 0, min_capacity);
}

VIZ_String& VIZ_String::operator=(const VIZ_String& other) noexcept
{
    if (data_ != other.data_) {
        // The new reference is taken before the old one is dropped, because releasing the old text
        // could otherwise free the last owner of the new one.
        add_ref(other.data_);
        release_descriptor(data_);
        data_ = other.data_;
    }
    return *this;
}

VIZ_String& VIZ_String::operator=(VIZ_String&& other) noexcept
{
    if (this != &other) {
        release_descriptor(data_);
        data_ = other.data_;
        other.data_ = null_descriptor();
    }
    return *this;
}

// An empty text gives the block up, whereas clear keeps the capacity. A private block that is
// large enough is reused, with memmove because the bytes may be part of this very string.
void VIZ_String::set_text(const char* bytes, size_t n, bool exact_capacity)
{
    if (n == 0) {
        release();
        return;
    }
    if (is_unique() && data_->capacity_ >= n) {
        memmove(data_->chars_, bytes, n);
        data_->chars_[n] = 0;
        data_->length_ = (uint32_t)n;
        return;
    }
    if (n > MAX_CAPACITY)
        throw VIZ_Out_Of_Memory();
    (void)exact_capacity;
    // The bytes may live in the old block: copy before releasing it.
    Descriptor* d = new_descriptor(bytes, n, n);
    release_descriptor(data_);
    data_ = d;
}

VIZ_String& VIZ_String::operator=(const char* text)
{
    set_text(text, text ? strlen(text) : 0, false);
    return *this;
}

VIZ_String& VIZ_String::assign(const char* bytes, size_t n)
{
    set_text(bytes, bytes ? n : 0, true);
    return *this;
}

namespace {

// The capacity a growing string moves to. Small strings grow to the exact
// need (8k-1); from kGeometricFrom on the block grows by half at least, so
// that a text built by many appends is copied a bounded number of times per
// byte instead of once per append.
constexpr size_t kGeometricFrom = 255;

size_t grown_capacity(size_t capacity, size_t need)
{
    // Above two thirds of the maximum, growing by half would pass MAX_CAPACITY, so such strings
    // get just what they need.
    if (capacity < kGeometricFrom || capacity >= MAX_CAPACITY / 3 * 2)
        return need;
    // From capacity 255 with a need of 263, the target is 255 + 127 = 382, rounded up to 383; at
    // capacity 63 a need of 71 would have given just 71.
    const size_t target = (capacity + capacity / 2) | ALIGNMENT_MASK;
    return target > need ? target : need;
}

} // namespace

VIZ_String& VIZ_String::append(const char* bytes, size_t n)
{
    if (!n || !bytes)
        return *this;
    size_t len = data_->length_;
    // n is tested on its own first so that the sum cannot wrap around.
    if (n > MAX_CAPACITY || len + n > MAX_CAPACITY)
        throw VIZ_Out_Of_Memory();
    size_t need = (len + n) | 7;
    if (is_unique() && data_->capacity_ >= need) {
        memmove(data_->chars_ + len, bytes, n);
    } else if (is_unique()) {
        // A private descriptor keeps itself and changes only its block.
        need = grown_capacity(data_->capacity_, need);
        char* block = static_cast<char*>(alloc_block(need + 1));
        memcpy(block, data_->chars_, len);
        // The bytes may lie in the old block, so both copies must come before it is freed.
        memcpy(block + len, bytes, n);
        free_block(data_->chars_, (size_t)data_->capacity_ + 1);
        data_->chars_ = block;
        data_->capacity_ = (uint32_t)need;
    } else {
        // Keeps at least the capacity of the shared descriptor, so that space reserved earlier is
        // not lost by the copy.
        size_t capacity = need > data_->capacity_ ? need : data_->capacity_;
        Descriptor* d = new_descriptor(data_->chars_, len, capacity);
        memcpy(d->chars_ + len, bytes, n);
        release_descriptor(data_);
        data_ = d;
    }
    data_->length_ = (uint32_t)(len + n);
    data_->chars_[len + n] = 0;
    return *this;
}

VIZ_String& VIZ_String::operator+=(const char* text)
{
    return text ? append(text, strlen(text)) : *this;
}

VIZ_String& VIZ_String::operator+=(const VIZ_String& other)
{
    // Hold a reference: other may be *this and be released by the append.
    VIZ_String keep(other);
    return append(keep.data(), keep.length());
}

VIZ_String& VIZ_String::operator+=(char c) { return append(&c, 1); }

// Afterwards the string owns a private block, even if the shared one was already large enough.
// make_unique and load_file rely on this before they write to chars_ directly.
void VIZ_String::reserve(size_t n)
{
    if (n > MAX_CAPACITY)
        throw VIZ_Out_Of_Memory();
    n |= 7;
    if (is_unique()) {
        if (data_->capacity_ >= n)
            return;
        char* block = static_cast<char*>(alloc_block(n + 1));
        memcpy(block, data_->chars_, (size_t)data_->length_ + 1);
        free_block(data_->chars_, (size_t)data_->capacity_ + 1);
        data_->chars_ = block;
        data_->capacity_ = (uint32_t)n;
        return;
    }
    size_t capacity = n > data_->capacity_ ? n : data_->capacity_;
    Descriptor* d = new_descriptor(data_->chars_, data_->length_, capacity);
    release_descriptor(data_);
    data_ = d;
}

void VIZ_String::make_unique() { reserve(data_->capacity_); }

// Empties the text but keeps the capacity for refilling; a shared string gets a new empty block of
// the same capacity. Use release to give the memory back.
void VIZ_String::clear()
{
    if (data_ == null_descriptor())
        return;
    if (is_unique()) {
        data_->length_ = 0;
        data_->chars_[0] = 0;
        return;
    }
    Descriptor* d = new_descriptor(nullptr, 0, data_->capacity_);
    release_descriptor(data_);
    data_ = d;
}

void VIZ_String::release() noexcept
{
    release_descriptor(data_);
    data_ = null_descriptor();
}

int VIZ_String::compare(const char* text) const noexcept
{
    return strcmp(data_->chars_, text ? text : "");
}

// Comparing lengths first settles most unequal pairs cheaply. strcmp stops at a zero byte, so
// bytes behind an embedded zero do not count.
bool VIZ_String::operator==(const VIZ_String& other) const noexcept
{
    return data_->length_ == other.data_->length_ && strcmp(data_->chars_, other.data_->chars_) == 0;
}

bool VIZ_String::operator<(const VIZ_String& other) const noexcept
{
    return strcmp(data_->chars_, other.data_->chars_) < 0;
}

VIZ_String VIZ_String::substr(size_t start, size_t n) const
{
    size_t len = data_->length_;
    if (start >= len)
        return VIZ_String();
    // Comparing with the remaining length, not with start + n, lets a caller pass a huge n for "to
    // the end" without overflow.
    if (n > len - start)
        n = len - start;
    return VIZ_String(data_->chars_ + start, n, 0);
}

void VIZ_String::trim()
{
    const char* s = data_->chars_;
    size_t len = data_->length_;
    size_t b = 0, e = len;
    while (b < e && (signed char)s[b] <= 32)
        ++b;
    while (e > b && (signed char)s[e - 1] <= 32)
        --e;
    // With nothing to cut, a shared descriptor stays shared and no copy is made.
    if (b == 0 && e == len)
        return;
    size_t n = e - b;
    if (is_unique()) {
        memmove(data_->chars_, s + b, n);
        data_->chars_[n] = 0;
        data_->length_ = (uint32_t)n;
        return;
    }
    Descriptor* d = n ? new_descriptor(s + b, n, n) : null_descriptor();
    release_descriptor(data_);
    data_ = d;
}

void VIZ_String::truncate(size_t n)
{
    if (empty() || n >= data_->length_)
        return;
    make_unique();
    data_->length_ = (uint32_t)n;
    data_->chars_[n] = 0;
}

// Keeps the last n characters: right(3) turns "hello" into "llo". An n of 0 leaves the text
// unchanged, as does an n that covers it all.
void VIZ_String::right(size_t n)
{
    if (n == 0 || empty() || n >= data_->length_)
        return;
    make_unique();
    memmove(data_->chars_, data_->chars_ + data_->length_ - n, n);
    data_->length_ = (uint32_t)n;
    data_->chars_[n] = 0;
}

void VIZ_String::to_lower()
{
    if (empty())
        return;
    make_unique();
    // Changes ASCII letters only, whatever the locale, and ends at the first zero byte.
    for (char* p = data_->chars_; *p; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = (char)(*p + 32);
}

void VIZ_String::to_upper()
{
    if (empty())
        return;
    make_unique();
    for (char* p = data_->chars_; *p; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = (char)(*p - 32);
}

// ---------------------------------------------------------------------------
// Formatting

namespace {

// vb must stay the first member, because grow_format_block casts the buffer pointer back to the
// whole structure.
struct Format_Sink {
    VIZ_Vformatter_Buffer vb;
    VIZ_String::Descriptor* d;
};

// Runs when the block is full, so all old_capacity bytes are text and are copied. Capacity 63
// becomes 127. The block is one byte larger than endpos allows, which leaves room for the
// terminating zero. An exception from here passes through vformatter to the handler in vformat.
int grow_format_block(VIZ_Vformatter_Buffer* b)
{
    Format_Sink* s = reinterpret_cast<Format_Sink*>(b);
    VIZ_String::Descriptor* d = s->d;
    VIZ_ASSERT(d->ref_count_.load() == 1); // data->ref_count_ == 1
    size_t old_capacity = d->capacity_;
    size_t capacity = (old_capacity * 2) | 7;
    if (capacity > MAX_CAPACITY)
        throw VIZ_Out_Of_Memory();
    char* block = static_cast<char*>(VIZ_String::alloc_block(capacity + 1));
    memcpy(block, d->chars_, old_capacity);
    VIZ_String::free_block(d->chars_, old_capacity + 1);
    d->chars_ = block;
    d->capacity_ = (uint32_t)capacity;
    b->curpos = block + old_capacity;
    b->endpos = block + capacity;
    return 0;
}

} // namespace

void VIZ_String::format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    try {
        vformat(fmt, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
}

void VIZ_String::vformat(const char* format_string, va_list ap)
{
    VIZ_ASSERT(format_string);
    if (!format_string) {
        clear();
        return;
    }
    // The arguments may point into the current text, so the output goes to a
    // fresh descriptor and the old one is released only at the end.
    size_t capacity = data_ == null_descriptor() ? 63 : data_->capacity_;
    Descriptor* d = new_descriptor(nullptr, 0, capacity);
    Format_Sink sink{{d->chars_, d->chars_ + d->capacity_}, d};
    int f_length;
    try {
        f_length = vformatter(grow_format_block, &sink.vb, format_string, ap);
    } catch (...) {
        // Only the new descriptor is dropped, so after a failure the string still has its old
        // text.
        release_descriptor(d);
        throw;
    }
    {
        // Inside these braces data_ means the new descriptor, not the member, which still holds
        // the old text.
        Descriptor* data_ = d;
        VIZ_ASSERT(f_length >= 0);
        VIZ_ASSERT((size_t)f_length <= data_->capacity_);
    }
    int n = f_length < 0 ? 0 : f_length;
    d->length_ = (uint32_t)n;
    d->chars_[n] = 0;
    release_descriptor(data_);
    data_ = d;
}

// The text is cleared first, so a load that returns false leaves an empty string.
bool VIZ_String::load_file(const char* file_name)
{
    VIZ_ASSERT(file_name);
    clear();
    if (!file_name)
        return false;
    FILE* f = fopen(file_name, "rb");
    if (!f)
        return false;
    // A folder opens, but its size is meaningless (huge on some file
    // systems) and reading it fails; a file too large for a string is a
    // failure of the load, not a lack of memory.
    struct stat st;
    long size = -1;
    if (fstat(fileno(f), &st) == 0 && !S_ISDIR(st.st_mode) && fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size < 0 || (unsigned long)size > MAX_CAPACITY || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return false;
    }
    size_t got;
    // Some files, such as those under /proc, report size 0 and still have contents, so one read of
    // up to 4096 bytes is tried.
    if (size == 0) {
        char buf[4096];
        got = fread(buf, 1, sizeof buf, f);
        if (ferror(f)) {
            fclose(f);
            return false;
        }
        reserve(got);
        if (got)
            memcpy(data_->chars_, buf, got);
    } else {
        reserve((size_t)size);
        got = fread(data_->chars_, 1, (size_t)size, f);
        if (got != (size_t)size) {
            fclose(f);
            clear();
            return false;
        }
    }
    fclose(f);
    if (data_ == null_descriptor())
        return true;
    data_->chars_[got] = 0;
    // The length ends at the first zero byte, so a file with binary contents appears cut there.
    data_->length_ = (uint32_t)strlen(data_->chars_);
    return true;
}

// ---------------------------------------------------------------------------

VIZ_String operator+(const VIZ_String& a, const VIZ_String& b)
{
    // Room for both parts is reserved at once, so the append below works in place without a second
    // allocation.
    VIZ_String r(a.data(), a.length(), a.length() + b.length());
    r.append(b.data(), b.length());
    return r;
}

VIZ_String operator+(const VIZ_String& a, const char* b)
{
    size_t n = b ? strlen(b) : 0;
    VIZ_String r(a.data(), a.length(), a.length() + n);
    r.append(b, n);
    return r;
}

VIZ_String operator+(const char* a, const VIZ_String& b)
{
    size_t n = a ? strlen(a) : 0;
    VIZ_String r(a, n, n + b.length());
    r.append(b.data(), b.length());
    return r;
}

// The result is always terminated when n is not 0: "abcdef" with n = 4 gives "abc". strncpy fills
// the rest of the buffer with zeros after a shorter text.
char* viz_strncpy(char* buffer, const char* text, size_t n)
{
    if (n == 0)
        return buffer;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#endif
    strncpy(buffer, text, n);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    buffer[n - 1] = 0;
    return buffer;
}

// The source needs no terminating zero, but must not overlap the buffer. With length 10 and
// max_size 8, seven characters and a zero are written.
void viz_copy_chars(char* buffer, const char* bytes, size_t length, size_t max_size)
{
    VIZ_ASSERT(max_size);
    if (!max_size)
        return;
    size_t n = length < max_size - 1 ? length : max_size - 1;
    memcpy(buffer, bytes, n);
    buffer[n] = 0;
}

void* VIZ_Malloc_Allocator::alloc(size_t size)
{
    void* p = malloc(size);
    if (p)
        return p;
    // Cached blocks go back to the system before a second try, so the call fails only when that
    // does not help either. It never returns null but throws, and must not be called with a shard
    // lock held.
    VIZ_String::flush_cache();
    p = malloc(size);
    if (p)
        return p;
    VIZ_OS_Debug_Print("VIZ_Malloc_Allocator, allocation of %zu bytes failed\n", size);
    VIZ_Print_Debug_Info();
    throw VIZ_Out_Of_Memory();
}

void VIZ_Malloc_Allocator::free(void* p) noexcept
{
    // The global qualifier is needed, since a bare free would name this method and call itself.
    if (p)
        ::free(p);
}
