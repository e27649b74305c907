// A tiny busy-wait lock for a few instructions of work.
//
// Not recursive: a second lock by the holder never returns. The word is 0
// when free and 1 when taken; anything else means memory was overwritten
// and is an assertion failure. Waiters yield the processor between tries.
#pragma once

#include "viz/viz_exception.h"

#include <sched.h>

#include <atomic>
#include <cstdint>

class VIZ_Spin_Lock {
public:
    VIZ_Spin_Lock() = default;
    VIZ_Spin_Lock(const VIZ_Spin_Lock&) = delete;
    VIZ_Spin_Lock& operator=(const VIZ_Spin_Lock&) = delete;

    void lock()
    {
        const uint32_t __ = word_.load(std::memory_order_relaxed);
        VIZ_ASSERT(!__ || __ == 1);
        while (word_.exchange(1, std::memory_order_acquire) != 0)
            sched_yield();
    }
    void unlock() { word_.store(0, std::memory_order_release); }

private:
    std::atomic<uint32_t> word_{0};
};

class VIZ_Spin_Guard {
public:
    explicit VIZ_Spin_Guard(VIZ_Spin_Lock& l) : lock_(l) { lock_.lock(); }
    ~VIZ_Spin_Guard() { lock_.unlock(); }
    VIZ_Spin_Guard(const VIZ_Spin_Guard&) = delete;
    VIZ_Spin_Guard& operator=(const VIZ_Spin_Guard&) = delete;

private:
    VIZ_Spin_Lock& lock_;
};

class VIZ_Spin_Unguard {
public:
    explicit VIZ_Spin_Unguard(VIZ_Spin_Lock& l) : lock_(l) { lock_.unlock(); }
    ~VIZ_Spin_Unguard() { lock_.lock(); }
    VIZ_Spin_Unguard(const VIZ_Spin_Unguard&) = delete;
    VIZ_Spin_Unguard& operator=(const VIZ_Spin_Unguard&) = delete;

private:
    VIZ_Spin_Lock& lock_;
};
