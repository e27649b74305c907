// The reference count of every object the QVN node shares between threads
// (handles, the chunk monitor).
//
// A new object holds one reference. add_ref and release are atomic and may
// be called from any thread; the release that drops the count to 0 deletes
// the object through its virtual destructor. Releasing an object whose count
// is already 0 is a programming error (assertion "ref_count_").
#pragma once

#include <atomic>
#include <cstdint>

class QVN_ref_count_base {
public:
    QVN_ref_count_base() = default;
    virtual ~QVN_ref_count_base() = default;
    QVN_ref_count_base(const QVN_ref_count_base&) = delete;
    QVN_ref_count_base& operator=(const QVN_ref_count_base&) = delete;

    virtual void add_ref();
    virtual void release();

    int32_t ref_count() const noexcept { return ref_count_.load(); }

protected:
    // One more reference unless the count has already reached 0 (the object
    // is on its way out); for lookups that race with the last release.
    bool try_add_ref() noexcept;

private:
    std::atomic<int32_t> ref_count_{1};
};
