// A growable array of pointers in which a NULL place marks a free slot.
//
// VIZ_Pointer_Vector<T> may own its items (the owning flag): it then deletes
// every non-NULL item when destroyed or on delete_all, through T's virtual
// destructor where T has one. The capacity grows by a step that starts at the
// given value and doubles while it is below 0x40000 (16, 48, 112, 240, ...
// with step 16). Storage comes from VIZ_Malloc_Allocator.
//
// Threads: none of its own; the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "viz/viz_exception.h"
#include "viz/viz_string.h"

class VIZ_Pointer_Vector_Base {
public:
    explicit VIZ_Pointer_Vector_Base(uint32_t growth_step = 16) : step_(growth_step ? growth_step : 16) {}
    ~VIZ_Pointer_Vector_Base() { VIZ_Malloc_Allocator::free(items_); }
    VIZ_Pointer_Vector_Base(const VIZ_Pointer_Vector_Base&) = delete;
    VIZ_Pointer_Vector_Base& operator=(const VIZ_Pointer_Vector_Base&) = delete;

    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    // Appends; returns the index.
    uint32_t push_back(void* item)
    {
        if (size_ == capacity_) {
            uint32_t capacity = capacity_ + step_;
            if (step_ < 0x40000)
                step_ *= 2;
            realloc_items(capacity);
        }
        items_[size_] = item;
        return size_++;
    }
    void reserve(uint32_t n)
    {
        if (capacity_ < n)
            realloc_items(n);
    }
    // Fills the first NULL place, else appends; returns the index.
    uint32_t insert_in_free_slot(void* item)
    {
        for (uint32_t i = 0; i < size_; ++i) {
            if (!items_[i]) {
                items_[i] = item;
                return i;
            }
        }
        return push_back(item);
    }
    // The first place holding item becomes NULL; the item is not deleted.
    void remove(void* item)
    {
        for (uint32_t i = 0; i < size_; ++i) {
            if (items_[i] == item) {
                items_[i] = nullptr;
                return;
            }
        }
        VIZ_ASSERT(0);
    }
    // Index of item, or -1.
    int64_t find(const void* item) const
    {
        for (uint32_t i = 0; i < size_; ++i)
            if (items_[i] == item)
                return i;
        return -1;
    }
    // Drops the NULL places, keeping the order of the others.
    void compact()
    {
        uint32_t k = 0;
        for (uint32_t i = 0; i < size_; ++i)
            if (items_[i])
                items_[k++] = items_[i];
        size_ = k;
    }
    // Removes the place at index; later items move down by one.
    void erase(uint32_t index)
    {
        VIZ_ASSERT(index < size_);
        if (index >= size_)
            return;
        memmove(items_ + index, items_ + index + 1, (size_ - index - 1) * sizeof(void*));
        --size_;
    }
    // Size 0; the storage is kept and the items are not deleted.
    void clear() { size_ = 0; }

protected:
    // nullptr for an index outside the size: slots behind the size still
    // hold the pointers of erased items, which must never be handed out.
    void* item(uint32_t index) const
    {
        VIZ_ASSERT(index < size_);
        return index < size_ ? items_[index] : nullptr;
    }
    bool set_item(uint32_t index, void* p)
    {
        VIZ_ASSERT(index < size_);
        if (index >= size_)
            return false;
        items_[index] = p;
        return true;
    }
    void** items() const { return items_; }

private:
    void realloc_items(uint32_t capacity)
    {
        void** fresh = static_cast<void**>(VIZ_Malloc_Allocator::alloc(capacity * sizeof(void*)));
        if (size_)
            memcpy(fresh, items_, size_ * sizeof(void*));
        VIZ_Malloc_Allocator::free(items_);
        items_ = fresh;
        capacity_ = capacity;
    }

    void** items_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t size_ = 0;
    uint32_t step_;
};

template <class T>
class VIZ_Pointer_Vector : public VIZ_Pointer_Vector_Base {
public:
    explicit VIZ_Pointer_Vector(bool owning = false, uint32_t growth_step = 16)
        : VIZ_Pointer_Vector_Base(growth_step), owning_(owning) {}
    ~VIZ_Pointer_Vector() { delete_items(); }

    bool owning() const { return owning_; }
    uint32_t push_back(T* item) { return VIZ_Pointer_Vector_Base::push_back(item); }
    uint32_t insert_in_free_slot(T* item) { return VIZ_Pointer_Vector_Base::insert_in_free_slot(item); }
    void remove(T* item) { VIZ_Pointer_Vector_Base::remove(item); }
    T* operator[](uint32_t index) const { return static_cast<T*>(item(index)); }
    T* at(uint32_t index) const { return static_cast<T*>(item(index)); }
    // Stores item at index; an owning vector deletes what was there. An
    // index outside the size changes nothing (p stays the caller's).
    void set(uint32_t index, T* p)
    {
        T* old = at(index);
        if (set_item(index, p) && owning_ && old != p)
            delete old;
    }
    // Removes the place at index; an owning vector deletes its item. An
    // index outside the size changes nothing.
    void erase(uint32_t index)
    {
        if (index >= size()) {
            VIZ_ASSERT(index < size());
            return;
        }
        T* old = at(index);
        VIZ_Pointer_Vector_Base::erase(index);
        if (owning_)
            delete old;
    }
    // An owning vector deletes every non-NULL item; the size becomes 0.
    void delete_all()
    {
        delete_items();
        clear();
    }

    T* const* begin() const { return reinterpret_cast<T* const*>(items()); }
    T* const* end() const { return begin() + size(); }

private:
    void delete_items()
    {
        if (!owning_)
            return;
        for (uint32_t i = 0; i < size(); ++i)
            delete static_cast<T*>(items()[i]);
    }

    bool owning_;
};
