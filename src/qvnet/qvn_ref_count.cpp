/*
 * Takes and gives back references with atomic updates alone; both compare-exchange loops turn away
 * a count that is already 0 or below.
 */
#include "qvnet/qvn_ref_count.h"

#include "viz/viz_exception.h"

void QVN_ref_count_base::add_ref() { ref_count_.fetch_add(1, std::memory_order_relaxed); }

void QVN_ref_count_base::release()
{
    int32_t n = ref_count_.load(std::memory_order_relaxed);
    do {
        if (n <= 0) {
            const int32_t ref_count_ = 0;
            VIZ_ASSERT(ref_count_);
            return;
        }
    } while (!ref_count_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
    // n still holds the count before the decrement, so 1 means this call took the last reference.
    if (n == 1)
        delete this;
}

bool QVN_ref_count_base::try_add_ref() noexcept
{
    int32_t n = ref_count_.load(std::memory_order_relaxed);
    do {
        if (n <= 0)
            return false;
    } while (!ref_count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return true;
}
