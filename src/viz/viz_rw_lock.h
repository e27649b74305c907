// Reader-writer lock with writer preference and upgrades.
//
// Waiting or active writers and upgraders hold new readers back. A write
// hold is recursive for its thread (one release per acquire). A reader that
// wants to write calls upgrade(), which is served before waiting writers;
// a reader that calls acquire_write() waits for itself. When the last write
// hold ends, one upgrader is woken, else one writer, else all readers.
// Misuse (release without a hold, destroying a held lock) is an assertion
// failure. Any thread may use the lock; none of its waits has a time-out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class VIZ_RW_Lock {
public:
    VIZ_RW_Lock() = default;
    ~VIZ_RW_Lock();
    VIZ_RW_Lock(const VIZ_RW_Lock&) = delete;
    VIZ_RW_Lock& operator=(const VIZ_RW_Lock&) = delete;

    void acquire_read();
    void acquire_write();
    void upgrade();
    void release();

    // A snapshot of the counters, for tests and diagnostics.
    struct Counters {
        int32_t readers, readers_waiting, upgraders_waiting, writer, writer_reqursion,
            writers_waiting;
        // Holds granted since the lock was made (a recursive one once).
        uint64_t holds;
    };
    Counters counters() const;

private:
    mutable std::mutex lock_; // guards the counters (the old spin word)
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    std::condition_variable upgraders_cv_;
    int32_t readers_ = 0;
    int32_t readers_waiting_ = 0;
    int32_t upgraders_waiting_ = 0;
    int32_t writer_ = 0;
    int32_t writer_reqursion_ = 0;
    int32_t writers_waiting_ = 0;
    uint64_t holds_ = 0;
};
