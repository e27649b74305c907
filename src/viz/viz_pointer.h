// Holders of single objects.
//
// VIZ_Pointer<T> owns one object (or none) and deletes it. It is neither
// copyable nor thread-safe.
//
// VIZ_Smart_Pointer<T> shares one object through a reference-counted rep;
// the object is deleted (through its virtual destructor) when the last
// holder lets it go. The count is atomic, so holders of one object may live
// on different threads; a single holder is not itself thread-safe. Every
// empty holder shares one static rep, which is never freed.
#pragma once

#include <atomic>
#include <cstdint>

#include "viz/viz_exception.h"

template <class T>
class VIZ_Pointer {
public:
    explicit VIZ_Pointer(T* p = nullptr) : p_(p) {}
    ~VIZ_Pointer() { delete p_; }
    VIZ_Pointer(const VIZ_Pointer&) = delete;
    VIZ_Pointer& operator=(const VIZ_Pointer&) = delete;

    T* get() const { return p_; }
    T* operator->() const
    {
        VIZ_ASSERT(get());
        return p_;
    }
    T& operator*() const
    {
        VIZ_ASSERT(get());
        return *p_;
    }
    // Deletes the old object and takes p.
    void reset(T* p = nullptr)
    {
        if (p == p_)
            return;
        T* old = p_;
        p_ = p;
        delete old;
    }
    // Gives the object up without deleting it.
    T* release()
    {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_;
};

struct VIZ_Smart_Pointer_Rep {
    void* pointer;
    std::atomic<int32_t> count;
    void (*destroy_object)(void*);

    static VIZ_Smart_Pointer_Rep null_rep;

    template <class T>
    static VIZ_Smart_Pointer_Rep* create(T* p)
    {
        if (!p)
            return &null_rep;
        return new VIZ_Smart_Pointer_Rep{p, {1}, [](void* o) { delete static_cast<T*>(o); }};
    }
    void add_ref()
    {
        if (this != &null_rep)
            count.fetch_add(1, std::memory_order_relaxed);
    }
    // Drops one reference; the last one deletes the object and the rep.
    void release()
    {
        if (this == &null_rep)
            return;
        if (count.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        destroy_object(pointer);
        delete this;
    }
};

inline VIZ_Smart_Pointer_Rep VIZ_Smart_Pointer_Rep::null_rep{nullptr, {1}, nullptr};

template <class T>
class VIZ_Smart_Pointer {
public:
    VIZ_Smart_Pointer() : rep_(&VIZ_Smart_Pointer_Rep::null_rep) {}
    explicit VIZ_Smart_Pointer(T* p) : rep_(VIZ_Smart_Pointer_Rep::create(p)) {}
    VIZ_Smart_Pointer(const VIZ_Smart_Pointer& other) : rep_(other.rep_) { rep_->add_ref(); }
    VIZ_Smart_Pointer& operator=(const VIZ_Smart_Pointer& other)
    {
        if (rep_ != other.rep_) {
            other.rep_->add_ref();
            rep_->release();
            rep_ = other.rep_;
        }
        return *this;
    }
    ~VIZ_Smart_Pointer() { rep_->release(); }

    T* get() const { return static_cast<T*>(rep_->pointer); }
    T* operator->() const
    {
        VIZ_ASSERT(get());
        return get();
    }
    T& operator*() const { return *operator->(); }
    explicit operator bool() const { return get() != nullptr; }

    // Lets the object go (deleting it when this was the last holder).
    void release()
    {
        rep_->release();
        rep_ = &VIZ_Smart_Pointer_Rep::null_rep;
    }
    // Takes a new object; an object this holder already holds may not be set again.
    void reset(T* p = nullptr)
    {
        VIZ_ASSERT(!p || (get() != p));
        if (p && get() == p)
            return;
        rep_->release();
        rep_ = VIZ_Smart_Pointer_Rep::create(p);
    }
    template <class U>
    void check_cast(U* pu) const
    {
        VIZ_ASSERT(!get() || (dynamic_cast<T*>(pu) == get()));
    }
    // Holders of this object (0 for the empty holder).
    int32_t use_count() const { return rep_ == &VIZ_Smart_Pointer_Rep::null_rep ? 0 : rep_->count.load(); }

private:
    VIZ_Smart_Pointer_Rep* rep_;
};
