/*
 * Keeps the number of readers, the id and recursion depth of the writer and the numbers of waiting
 * threads under one mutex, which is held only while these change and not for the length of a hold.
 * The acquiring methods and upgrade block on one of three condition variables until their own
 * condition is true, and release is the one place that signals them.
 */
#include "viz/viz_rw_lock.h"

#include "viz/viz_exception.h"
#include "viz/viz_kernel_object.h"

// Every waiter re-tests its condition under the lock after each wake-up, so
// a wake-up that a newcomer made useless only sends the waiter back to wait;
// the holder that took its place wakes the next one when it releases.

namespace {
// The result is stored in writer_, where 0 stands for no writer, so a thread id must never be 0.
int32_t self_id()
{
    return static_cast<int32_t>(VIZ_OS::current_thread_id());
}
} // namespace

VIZ_RW_Lock::~VIZ_RW_Lock()
{
    std::lock_guard<std::mutex> g(lock_);
    VIZ_ASSERT(readers_ == 0);
    VIZ_ASSERT(readers_waiting_ == 0);
    VIZ_ASSERT(upgraders_waiting_ == 0);
    VIZ_ASSERT(writer_ == 0);
    VIZ_ASSERT(writer_reqursion_ == 0);
    VIZ_ASSERT(writers_waiting_ == 0);
}

void VIZ_RW_Lock::acquire_read()
{
    std::unique_lock<std::mutex> g(lock_);
    VIZ_ASSERT(writer_ != self_id());
    ++readers_waiting_;
    readers_cv_.wait(g, [this] { return !writers_waiting_ && !upgraders_waiting_ && !writer_; });
    --readers_waiting_;
    ++readers_;
    ++holds_;
}

void VIZ_RW_Lock::acquire_write()
{
    std::unique_lock<std::mutex> g(lock_);
    const int32_t me = self_id();
    if (writer_ != me) {
        ++writers_waiting_;
        writers_cv_.wait(g, [this] { return !readers_ && !upgraders_waiting_ && !writer_; });
        --writers_waiting_;
        writer_ = me;
        ++holds_;
    }
    ++writer_reqursion_;
}

void VIZ_RW_Lock::upgrade()
{
    std::unique_lock<std::mutex> g(lock_);
    const int32_t me = self_id();
    if (writer_ == me)
        return;
    VIZ_ASSERT(readers_ > 0);
    // The read hold is given up before the wait, otherwise two upgrading readers would wait for
    // each other. With two of them, the second brings readers_ to 0 and writes first, so after
    // upgrade a caller must test again whatever it read before.
    --readers_;
    ++upgraders_waiting_;
    upgraders_cv_.wait(g, [this] { return !readers_ && !writer_; });
    --upgraders_waiting_;
    writer_ = me;
    ++writer_reqursion_;
}

void VIZ_RW_Lock::release()
{
    std::lock_guard<std::mutex> g(lock_);
    // Readers and a writer never hold the lock together, so writer_ alone tells which kind of hold
    // ends here.
    if (writer_) {
        VIZ_ASSERT(writer_ == self_id());
        VIZ_ASSERT(writer_reqursion_ > 0);
        if (--writer_reqursion_ == 0) {
            writer_ = 0;
            if (upgraders_waiting_)
                upgraders_cv_.notify_one();
            else if (writers_waiting_)
                writers_cv_.notify_one();
            else if (readers_waiting_)
                readers_cv_.notify_all();
        }
    } else {
        VIZ_ASSERT(readers_ > 0);
        if (--readers_ == 0) {
            if (upgraders_waiting_)
                upgraders_cv_.notify_one();
            else if (writers_waiting_)
                writers_cv_.notify_one();
        }
    }
}

VIZ_RW_Lock::Counters VIZ_RW_Lock::counters() const
{
    std::lock_guard<std::mutex> g(lock_);
    return Counters{readers_, readers_waiting_, upgraders_waiting_, writer_, writer_reqursion_,
                    writers_waiting_, holds_};
}
