#include "engine/decoding/scratch_buffer.h"

#include <atomic>

namespace {

// Room for the buffers of every decode worker, each with a capture and an
// audio file open.
constexpr size_t kCached = 8;

struct Cache {
    std::atomic<char*> slots[kCached] = {};
    ~Cache()
    {
        for (std::atomic<char*>& slot : slots)
            delete[] slot.exchange(nullptr);
    }
};

Cache& cache()
{
    static Cache buffers;
    return buffers;
}

} // namespace

ScratchBuffer::ScratchBuffer()
{
    for (std::atomic<char*>& slot : cache().slots)
        if (char* cached = slot.exchange(nullptr)) {
            data_ = cached;
            return;
        }
    data_ = new char[kSize];
}

ScratchBuffer::~ScratchBuffer()
{
    for (std::atomic<char*>& slot : cache().slots) {
        char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, data_))
            return;
    }
    delete[] data_;
}
