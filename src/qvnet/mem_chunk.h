// Byte queues in chains of fixed-size chunks, and the process-wide monitor
// that accounts for every chunk.
//
// mem_chunk_chain grows one chunk at a time at its tail and frees chunks as
// its head is consumed, so a burst never needs one large buffer and memory
// goes back as soon as it has been read. It always holds at least one chunk.
// peek() hands out the head chunk's unread bytes for sending without a copy;
// the sender then skip()s what went out.
//
// Every chunk taken or given back is reported to the current monitor
// (t_mem_chunk_monitor::instance), which must exist for the chain's whole
// life: the QVN nodes hold it (acquire/release). The monitor may refuse
// memory: a refused first chunk throws Socket_Error 10057 from the
// constructor; a refused further chunk makes write() return -1 with the
// bytes that fitted kept.
//
// Threads: a chain has no lock; its owner serialises every call. The monitor
// is shared by all threads; its counters change under its own lock.
#pragma once

#include "qvnet/qvn_ref_count.h"
#include "viz/viz_critical_section.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class mem_chunk_chain;

class t_mem_chunk_monitor : public QVN_ref_count_base {
public:
    t_mem_chunk_monitor();
    ~t_mem_chunk_monitor() override;

    // May the owner take its first chunk of n bytes?
    virtual bool reg_alloc(mem_chunk_chain* owner, size_t n) = 0;
    // The owner gave back a chunk of n bytes.
    virtual void reg_free(mem_chunk_chain* owner, size_t n) = 0;
    // May the owner take a further chunk? False asks the writer to stop.
    virtual bool record_alloc(mem_chunk_chain* owner, size_t n) = 0;
    virtual void reg_owner(mem_chunk_chain* owner) = 0;
    virtual void unreg_owner(mem_chunk_chain* owner) = 0;

    // The current monitor; none is a programming error (assertion
    // "instance_").
    static t_mem_chunk_monitor* instance();
    // One more reference to the current monitor, or a new
    // t_mem_chunk_monitor_impl when there is none.
    static t_mem_chunk_monitor* acquire();

private:
    static std::atomic<t_mem_chunk_monitor*> instance_;
};

// The node's monitor: accepts every allocation and keeps the total of chunk
// bytes in use by all chains.
class t_mem_chunk_monitor_impl : public t_mem_chunk_monitor {
public:
    bool reg_alloc(mem_chunk_chain* owner, size_t n) override;
    void reg_free(mem_chunk_chain* owner, size_t n) override;
    bool record_alloc(mem_chunk_chain* owner, size_t n) override;
    void reg_owner(mem_chunk_chain*) override {}
    void unreg_owner(mem_chunk_chain*) override {}

    size_t common();

private:
    VIZ_Critical_Section lock_;
    size_t common_ = 0;
};

struct mem_chunk {
    mem_chunk* next_ = nullptr;
    char* block;
    size_t size;
    char* read;
    char* write;

    size_t unread() const { return (size_t)(write - read); }
    size_t free_space() const { return (size_t)(block + size - write); }
};

class mem_chunk_chain {
public:
    explicit mem_chunk_chain(size_t chunk_size);
    ~mem_chunk_chain();
    mem_chunk_chain(const mem_chunk_chain&) = delete;
    mem_chunk_chain& operator=(const mem_chunk_chain&) = delete;

    // Appends; the length, or -1 when the monitor or the allocator refused a
    // chunk (what fitted before that stays queued).
    int write(const void* data, size_t length);
    // Takes up to maximum bytes from the head; the count taken.
    size_t read(void* buffer, size_t maximum);
    // Drops up to n bytes from the head; the count dropped.
    size_t skip(size_t n);
    // The head chunk's unread bytes (pointer and count); the count is also
    // the result.
    size_t peek(const char** data) const;

    size_t count() const noexcept { return count_; }
    size_t allocated() const noexcept { return allocated_; }
    size_t chunk_size() const noexcept { return chunk_size_; }
    size_t chunks() const;

private:
    static mem_chunk* new_chunk(size_t size) noexcept;
    static void free_chunk(mem_chunk* c) noexcept;
    size_t take(void* buffer, size_t maximum);

    mem_chunk* head_;
    mem_chunk* tail_;
    size_t chunk_size_;
    size_t count_ = 0;
    size_t allocated_ = 0;
    t_mem_chunk_monitor* monitor_;
};
