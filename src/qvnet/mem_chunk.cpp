/*
 * Keeps a byte stream in a linked list of chunks of one size and reports the size of each chunk to
 * a monitor shared through one static pointer. Writing fills the tail chunk and appends a new one
 * as soon as it is full; reading drains the head chunk and frees it once a successor exists. A
 * chunk is counted with the monitor before it is allocated, and uncounted if the allocation fails.
 * The monitor's total is guarded by its own lock, but the chain's functions take none for the
 * chain's own fields.
 */
#include "qvnet/mem_chunk.h"

#include "qvnet/qvn_log.h"
#include "viz/viz_socket_error.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#define MC_LOG(level, ...) VIZ_Debug_Print(memchunk_group(), level, __VA_ARGS__)

std::atomic<t_mem_chunk_monitor*> t_mem_chunk_monitor::instance_{nullptr};

namespace {
// Serialises acquire against the publication of a new monitor.
std::mutex& monitor_lock()
{
    static std::mutex m;
    return m;
}
} // namespace

t_mem_chunk_monitor::t_mem_chunk_monitor() { instance_.store(this, std::memory_order_release); }

t_mem_chunk_monitor::~t_mem_chunk_monitor()
{
    // The exchange clears the pointer only while it still names this monitor, so a replacement
    // already published by acquire stays. It needs a local variable because a failed exchange
    // overwrites the expected value.
    t_mem_chunk_monitor* self = this;
    instance_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

t_mem_chunk_monitor* t_mem_chunk_monitor::instance()
{
    t_mem_chunk_monitor* instance_ = t_mem_chunk_monitor::instance_.load(std::memory_order_acquire);
    VIZ_ASSERT(instance_);
    return instance_;
}

t_mem_chunk_monitor* t_mem_chunk_monitor::acquire()
{
    std::lock_guard<std::mutex> g(monitor_lock());
    t_mem_chunk_monitor* p = instance_.load(std::memory_order_acquire);
    // A monitor whose last reference is being released is replaced.
    if (p && p->try_add_ref())
        return p;
    // The base constructor publishes the new monitor in instance_ while the lock is still held, so
    // the next caller finds it instead of creating a second one.
    return new t_mem_chunk_monitor_impl();
}

bool t_mem_chunk_monitor_impl::reg_alloc(mem_chunk_chain* owner, size_t n)
{
    VIZ_Guard g(lock_);
    MC_LOG(2, "reg_alloc(0x%pp, +%zu) -> %zu (common:%zu)\n", (void*)owner, n, owner->allocated() + n,
           common_ + n);
    common_ += n;
    return true;
}

// Like reg_alloc, this implementation grants every request; the chain still has to handle a false
// result.
bool t_mem_chunk_monitor_impl::record_alloc(mem_chunk_chain* owner, size_t n)
{
    VIZ_Guard g(lock_);
    common_ += n;
    MC_LOG(2, "record_alloc(0x%pp, +%zu) -> %zu (common:%zu)\n", (void*)owner, n, owner->allocated() + n,
           common_);
    return true;
}

void t_mem_chunk_monitor_impl::reg_free(mem_chunk_chain* owner, size_t n)
{
    VIZ_Guard g(lock_);
    // The total is unsigned, so releasing 8192 from 4096 would wrap to a huge number; it is set to
    // 0 instead.
    if (common_ < n) {
        MC_LOG(0, "\n\n*********\n\n\n******* COMMON LIMIT RELEASE PROBLEM ******\n\n\n\n*******\n\n");
        MC_LOG(0, "reg_free (0x%pp, -%zu) -> %zu (common:%zu)\n", (void*)owner, n, owner->allocated(), common_);
        common_ = 0;
    } else {
        common_ -= n;
    }
    MC_LOG(2, "reg_free (0x%pp, -%zu) -> %zu (common:%zu)\n", (void*)owner, n, owner->allocated(), common_);
}

size_t t_mem_chunk_monitor_impl::common()
{
    VIZ_Guard g(lock_);
    return common_;
}

mem_chunk* mem_chunk_chain::new_chunk(size_t size) noexcept
{
    // The chunk and its block in one allocation.
    void* mem = std::malloc(sizeof(mem_chunk) + size);
    if (!mem)
        return nullptr;
    mem_chunk* c = new (mem) mem_chunk;
    // c + 1 is the first byte after the header, so freeing the header frees the block too.
    c->block = reinterpret_cast<char*>(c + 1);
    c->size = size;
    c->read = c->write = c->block;
    return c;
}

void mem_chunk_chain::free_chunk(mem_chunk* c) noexcept
{
    c->~mem_chunk();
    std::free(c);
}

mem_chunk_chain::mem_chunk_chain(size_t chunk_size) : chunk_size_(chunk_size)
{
    // The chain holds a reference of its own, so a chain that outlives the
    // last node still reports to a live monitor.
    monitor_ = t_mem_chunk_monitor::instance();
    monitor_->add_ref();
    monitor_->reg_owner(this);
    // The destructor does not run when a constructor throws, so each failure below undoes the
    // earlier steps itself, releasing the reference last.
    if (!monitor_->reg_alloc(this, chunk_size)) {
        monitor_->unreg_owner(this);
        monitor_->release();
        throw Socket_Error(WSAENOTCONN, "Declined to allocate mem_chunk(%zu)", chunk_size);
    }
    head_ = tail_ = new_chunk(chunk_size);
    if (!head_) {
        monitor_->reg_free(this, chunk_size);
        monitor_->unreg_owner(this);
        monitor_->release();
        throw Socket_Error(WSAENOTCONN, "Failed to allocate mem_chunk(%zu)", chunk_size);
    }
    allocated_ = chunk_size;
}

mem_chunk_chain::~mem_chunk_chain()
{
    while (head_) {
        mem_chunk* next = head_->next_;
        free_chunk(head_);
        head_ = next;
        allocated_ -= chunk_size_;
        monitor_->reg_free(this, chunk_size_);
    }
    monitor_->unreg_owner(this);
    monitor_->release();
}

// Returns length, or -1 when the chain could not be extended; bytes copied before that stay in the
// chain and in count_. With chunks of 8, writing 20 bytes to an empty chain fills two and puts 4
// in a third, so allocated_ is 24.
int mem_chunk_chain::write(const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    int result = (int)length;
    size_t left = length;
    while (left > 0 && result >= 0) {
        // After a failed extension the tail is full, so n is 0 here and the next write simply
        // tries the extension again.
        size_t n = tail_->free_space() < left ? tail_->free_space() : left;
        std::memcpy(tail_->write, p, n);
        tail_->write += n;
        count_ += n;
        p += n;
        left -= n;
        if (tail_->free_space() == 0) {
            // The tail always keeps free space: extend at once, even when
            // nothing is left to write. A refusal stops before allocating.
            if (!monitor_->record_alloc(this, chunk_size_)) {
                result = -1;
                break;
            }
            VIZ_ASSERT(!tail_->next_);
            mem_chunk* c = new_chunk(chunk_size_);
            if (!c) {
                // The monitor counted a chunk that never came.
                monitor_->reg_free(this, chunk_size_);
                MC_LOG(0, "failed to allocated next chunk.\n");
                result = -1;
                break;
            }
            tail_->next_ = c;
            allocated_ += chunk_size_;
            tail_ = c;
        }
    }
    return result;
}

size_t mem_chunk_chain::take(void* buffer, size_t maximum)
{
    char* out = static_cast<char*>(buffer);
    size_t taken = 0;
    // Checking the head is enough: a drained head is dropped or rewound at once, so an empty head
    // means an empty chain.
    while (taken < maximum && head_->unread() > 0) {
        size_t n = head_->unread() < maximum - taken ? head_->unread() : maximum - taken;
        if (out) {
            std::memcpy(out, head_->read, n);
            out += n;
        }
        head_->read += n;
        count_ -= n;
        taken += n;
        if (head_->unread() == 0) {
            if (head_->next_) {
                mem_chunk* old = head_;
                head_ = head_->next_;
                // Lowered before reg_free, which logs the owner's allocated().
                allocated_ -= chunk_size_;
                monitor_->reg_free(this, chunk_size_);
                free_chunk(old);
            } else {
                // The last chunk is rewound, not freed, so head_ and tail_ stay valid and its
                // whole block is writable again.
                head_->read = head_->write = head_->block;
            }
        }
    }
    return taken;
}

size_t mem_chunk_chain::read(void* buffer, size_t maximum) { return take(buffer, maximum); }

size_t mem_chunk_chain::skip(size_t n) { return take(nullptr, n); }

// Shows only the unread bytes of the head chunk, which may be fewer than the chain holds. Draining
// that chunk with read or skip ends the pointer's use.
size_t mem_chunk_chain::peek(const char** data) const
{
    *data = head_->read;
    return head_->unread();
}

size_t mem_chunk_chain::chunks() const
{
    size_t n = 0;
    for (const mem_chunk* c = head_; c; c = c->next_)
        ++n;
    return n;
}
