// A vector of values constructed and destroyed in place.
//
// Items are copy-constructed into storage from VIZ_Malloc_Allocator; growing
// copies them into a new array and destroys the old ones. Indexing outside
// the size is an assertion failure followed by a VIZ_Exception.
//
// Threads: none of its own; the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "viz/viz_exception.h"
#include "viz/viz_string.h"

namespace viz_detail {

template <class T>
void construct_n(T* p, size_t n, const T& value)
{
    VIZ_ASSERT(p || !n);
    size_t i = 0;
    try {
        for (; i < n; ++i)
            new (p + i) T(value);
    } catch (...) {
        while (i)
            p[--i].~T();
        throw;
    }
}

template <class T>
void destroy_n(T* first, size_t n)
{
    VIZ_ASSERT(first || !n);
    for (size_t i = 0; i < n; ++i)
        first[i].~T();
}

template <class T>
void copy_construct(T* dest, const T* first, const T* last)
{
    VIZ_ASSERT(first <= last);
    size_t n = (size_t)(last - first);
    VIZ_ASSERT(dest + n <= first || first + n <= dest);
    size_t i = 0;
    try {
        for (; i < n; ++i)
            new (dest + i) T(first[i]);
    } catch (...) {
        while (i)
            dest[--i].~T();
        throw;
    }
}

} // namespace viz_detail

template <class T>
class VIZ_Value_Vector {
public:
    VIZ_Value_Vector() = default;
    VIZ_Value_Vector(const VIZ_Value_Vector& other)
    {
        if (!other.size_)
            return;
        items_ = allocate(other.size_);
        try {
            viz_detail::copy_construct(items_, other.items_, other.items_ + other.size_);
        } catch (...) {
            VIZ_Malloc_Allocator::free(items_);
            items_ = nullptr;
            throw;
        }
        capacity_ = size_ = other.size_;
    }
    VIZ_Value_Vector& operator=(const VIZ_Value_Vector& other)
    {
        if (this != &other) {
            VIZ_Value_Vector copy(other);
            swap(copy);
        }
        return *this;
    }
    ~VIZ_Value_Vector()
    {
        viz_detail::destroy_n(items_, size_);
        VIZ_Malloc_Allocator::free(items_);
    }

    void swap(VIZ_Value_Vector& other) noexcept
    {
        std::swap(items_, other.items_);
        std::swap(capacity_, other.capacity_);
        std::swap(size_, other.size_);
        std::swap(step_, other.step_);
    }

    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    // An index outside the size is an assertion failure; when execution goes
    // on after it, VIZ_Exception is thrown, since there is no item to return.
    T& at(uint32_t idx)
    {
        check_index(idx);
        return items_[idx];
    }
    const T& at(uint32_t idx) const
    {
        check_index(idx);
        return items_[idx];
    }
    T& operator[](uint32_t idx) { return at(idx); }
    const T& operator[](uint32_t idx) const { return at(idx); }

    T* begin() { return items_; }
    T* end() { return items_ + size_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }

    // When the capacity is below n, moves the items to a new array of n.
    void reserve(uint32_t n)
    {
        if (capacity_ >= n)
            return;
        T* fresh = allocate(n);
        try {
            viz_detail::copy_construct(fresh, items_, items_ + size_);
        } catch (...) {
            VIZ_Malloc_Allocator::free(fresh);
            throw;
        }
        viz_detail::destroy_n(items_, size_);
        VIZ_Malloc_Allocator::free(items_);
        items_ = fresh;
        capacity_ = n;
    }
    // Growing constructs copies of fill; shrinking destroys from n on.
    void resize(uint32_t n, const T& fill = T())
    {
        if (n > size_) {
            if (n > capacity_) {
                // fill may live in this vector: copy it before the move.
                T keep(fill);
                reserve(n);
                viz_detail::construct_n(items_ + size_, n - size_, keep);
            } else {
                viz_detail::construct_n(items_ + size_, n - size_, fill);
            }
        } else {
            viz_detail::destroy_n(items_ + n, size_ - n);
        }
        size_ = n;
    }
    void push_back(const T& value)
    {
        if (size_ == capacity_) {
            T keep(value);
            grow();
            new (items_ + size_) T(keep);
        } else {
            new (items_ + size_) T(value);
        }
        ++size_;
    }
    // Removes the item at idx; later items move down by one.
    void erase(uint32_t idx)
    {
        VIZ_ASSERT(idx < size_);
        if (idx >= size_)
            return;
        for (uint32_t i = idx; i + 1 < size_; ++i)
            items_[i] = items_[i + 1];
        items_[--size_].~T();
    }
    void clear()
    {
        viz_detail::destroy_n(items_, size_);
        size_ = 0;
    }

private:
    void check_index(uint32_t idx) const
    {
        if (idx < size_)
            return;
        VIZ_ASSERT(idx < size_);
        throw VIZ_Exception("VIZ_Value_Vector index %u outside size %u", idx, size_);
    }
    static T* allocate(uint32_t n)
    {
        return static_cast<T*>(VIZ_Malloc_Allocator::alloc((size_t)n * sizeof(T)));
    }
    void grow()
    {
        uint32_t capacity = capacity_ + step_;
        if (step_ < 0x40000)
            step_ *= 2;
        reserve(capacity);
    }

    T* items_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t size_ = 0;
    uint32_t step_ = 16;
};
