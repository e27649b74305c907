// Counted strings and the string manager.
//
// VIZ_String holds one pointer to a shared descriptor {characters, reference
// count, length, capacity}. Copying shares the descriptor (one atomic
// increment); every mutating operation first makes the string unique (copy
// on write). The characters are always NUL-terminated; capacities have the
// form 8k-1. Appending grows a block below 255 bytes to the exact need and
// a larger one by half at least, so building a long text append by append
// costs linear time. An empty string that owns no block points at one static "null"
// descriptor and allocates nothing, so default-constructed strings may exist
// before the runtime starts and after it stops.
//
// Threads: copies of one string may be made, used and destroyed on any
// threads at once; a single VIZ_String object is not itself thread-safe.
//
// Memory: descriptors and character blocks come from the string manager,
// a cache of small blocks (below 320 bytes, by size class of 8) that runs
// from manager_startup to manager_shutdown (the first and last steps of the
// runtime). Every block carries a size word in front and a guard word
// 0x78787878 behind; a damaged guard is an assertion failure when the block
// is freed. Exhausted memory throws VIZ_Out_Of_Memory.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "viz/viz_printf.h"

typedef uint32_t VIZ_UINT32;

class VIZ_String {
public:
    struct Descriptor {
        char* chars_;
        std::atomic<int32_t> ref_count_;
        uint32_t length_;
        uint32_t capacity_;
    };

    // The empty string (the null descriptor); allocates nothing.
    VIZ_String() noexcept : data_(null_descriptor()) {}
    // A C string (NULL is ""), with at least min_capacity of room. Note: the
    // second argument is a capacity, not a length; see the next form.
    VIZ_String(const char* text, size_t min_capacity = 0);
    // length bytes (NULs allowed) with at least min_capacity of room.
    VIZ_String(const char* bytes, size_t length, size_t min_capacity);
    // An empty string with its own block of capacity n|7 (also for 0).
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
    explicit VIZ_String(I capacity) : data_(null_descriptor())
    {
        init_capacity((size_t)capacity);
    }
    VIZ_String(const VIZ_String& other) noexcept : data_(other.data_) { add_ref(data_); }
    VIZ_String(VIZ_String&& other) noexcept : data_(other.data_)
    {
        other.data_ = null_descriptor();
    }
    ~VIZ_String() { release_descriptor(data_); }

    VIZ_String& operator=(const VIZ_String& other) noexcept;
    VIZ_String& operator=(VIZ_String&& other) noexcept;
    VIZ_String& operator=(const char* text);

    const char* c_str() const noexcept { return data_->chars_; }
    const char* data() const noexcept { return data_->chars_; }
    size_t length() const noexcept { return data_->length_; }
    size_t size() const noexcept { return data_->length_; }
    size_t capacity() const noexcept { return data_->capacity_; }
    bool empty() const noexcept { return data_->length_ == 0; }
    char operator[](size_t i) const noexcept { return data_->chars_[i]; }
    // True when this string shares no descriptor (and is not the null one).
    bool is_unique() const noexcept;
    bool is_null_descriptor() const noexcept { return data_ == null_descriptor(); }

    VIZ_String& assign(const char* bytes, size_t n);
    VIZ_String& append(const char* bytes, size_t n);
    VIZ_String& operator+=(const char* text);
    VIZ_String& operator+=(const VIZ_String& other);
    VIZ_String& operator+=(char c);

    void reserve(size_t n);
    void make_unique();
    void clear();
    void release() noexcept;

    int compare(const char* text) const noexcept;
    bool operator==(const char* text) const noexcept { return compare(text) == 0; }
    bool operator!=(const char* text) const noexcept { return compare(text) != 0; }
    bool operator==(const VIZ_String& other) const noexcept;
    bool operator!=(const VIZ_String& other) const noexcept { return !(*this == other); }
    bool operator<(const VIZ_String& other) const noexcept;

    // The part from start, at most n bytes (clamped to the text).
    VIZ_String substr(size_t start, size_t n = (size_t)-1) const;

    void trim();
    void truncate(size_t n);
    void right(size_t n);
    void to_lower();
    void to_upper();
    // No code pages on this system: both leave the text as it is.
    void to_oem() {}
    void from_oem() {}

    // Replace the text with formatted output. Arguments may point into this
    // string's own text.
    void format(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
    void vformat(const char* format, va_list args) VIZ_PRINTF_FORMAT(2, 0);

    // Replaces the text with a file's contents, up to its first NUL. False
    // (and the string empty) when the file cannot be opened or read whole.
    bool load_file(const char* file_name);

    // ------------------------------------------------------------------
    // The string manager.
    static void manager_startup();
    static void manager_shutdown();
    static bool manager_active() noexcept;
    static void* alloc_block(size_t size);
    static void free_block(void* block, size_t size);
    static void flush_cache();

    // Hook codes: 0 taken from a free list, 1 put back into a free list,
    // 2 new block from the allocator, 3 block returned to the allocator.
    typedef void (*Alloc_Hook)(int code, void* block, size_t size);
    static Alloc_Hook set_alloc_hook(Alloc_Hook hook);

    struct Statistics {
        uint32_t total_allocations;
        uint32_t big_allocations;
        uint32_t cache_hits;
    };
    static Statistics statistics() noexcept;

private:
    static Descriptor* null_descriptor() noexcept { return &null_string_descriptor_; }
    static void add_ref(Descriptor* d) noexcept
    {
        if (d != null_descriptor())
            d->ref_count_.fetch_add(1, std::memory_order_relaxed);
    }
    static void release_descriptor(Descriptor* d) noexcept;
    static Descriptor* new_descriptor(const char* bytes, size_t n, size_t capacity);
    void alloc_descriptor(const char* bytes, size_t n, size_t min_capacity);
    void init_capacity(size_t capacity);
    void set_text(const char* bytes, size_t n, bool exact_capacity);

    static Descriptor null_string_descriptor_;
    Descriptor* data_;
};

VIZ_String operator+(const VIZ_String& a, const VIZ_String& b);
VIZ_String operator+(const VIZ_String& a, const char* b);
VIZ_String operator+(const char* a, const VIZ_String& b);

// strncpy that always terminates (for n > 0).
char* viz_strncpy(char* buffer, const char* text, size_t n);
// Copies min(length, max_size-1) bytes and a NUL.
void viz_copy_chars(char* buffer, const char* bytes, size_t length, size_t max_size);

// The one road from the runtime to the C heap: never returns NULL. When
// malloc fails it flushes the string cache and tries once more, then reports
// and throws VIZ_Out_Of_Memory.
struct VIZ_Malloc_Allocator {
    static void* alloc(size_t size);
    static void free(void* p) noexcept;
};
