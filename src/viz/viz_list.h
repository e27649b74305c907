// An intrusive doubly linked list.
//
// Items derive from VIZ_List_Node; a node that is in no list links to
// itself. The list's head is a node too, so an empty list links to itself.
// An owning list deletes its items when clear() unlinks them (as T). Stack
// objects may be listed (the condition's waiters are); unlink them before
// they go out of scope.
//
// Threads: none of its own; the owner guards it.
#pragma once

#include "viz/viz_exception.h"

struct VIZ_List_Node {
    VIZ_List_Node* prev;
    VIZ_List_Node* next;

    VIZ_List_Node() : prev(this), next(this) {}
    VIZ_List_Node(const VIZ_List_Node&) : prev(this), next(this) {}
    VIZ_List_Node& operator=(const VIZ_List_Node&) { return *this; }
    bool is_linked() const { return next != this; }
};

template <class T>
class VIZ_List {
public:
    class iterator {
    public:
        iterator(VIZ_List_Node* current, VIZ_List_Node* end)
            : current_(current), next_(current->next), end_(end) {}
        bool valid() const { return current_ != end_; }
        T* get() const
        {
            VIZ_ASSERT(valid());
            return static_cast<T*>(current_);
        }
        T* operator->() const { return get(); }
        T& operator*() const { return *get(); }
        // The successor is taken before the current node is handled, so
        // erasing the current node while walking is safe.
        iterator& operator++()
        {
            VIZ_ASSERT(valid());
            current_ = next_;
            next_ = current_->next;
            return *this;
        }

    private:
        friend class VIZ_List;
        VIZ_List_Node* current_;
        VIZ_List_Node* next_;
        VIZ_List_Node* end_;
    };

    explicit VIZ_List(bool owns_items = false) : owns_(owns_items) {}
    ~VIZ_List() { clear(); }
    VIZ_List(const VIZ_List&) = delete;
    VIZ_List& operator=(const VIZ_List&) = delete;

    bool empty() const { return head_.next == &head_; }
    VIZ_List_Node* end() { return &head_; }
    T* first() { return empty() ? nullptr : static_cast<T*>(head_.next); }
    T* last() { return empty() ? nullptr : static_cast<T*>(head_.prev); }
    iterator begin_iteration() { return iterator(head_.next, &head_); }

    void push_back(T* item) { insert_before(item, &head_); }
    void push_front(T* item) { insert_before(item, head_.next); }
    void insert_before(T* item, VIZ_List_Node* position)
    {
        VIZ_List_Node* n = item;
        VIZ_ASSERT(!n->is_linked());
        n->next = position;
        n->prev = position->prev;
        position->prev->next = n;
        position->prev = n;
    }
    static void unlink(VIZ_List_Node* n)
    {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        n->prev = n->next = n;
    }
    void erase(iterator& it)
    {
        VIZ_ASSERT(it.valid());
        unlink(it.current_);
    }
    size_t count() const
    {
        size_t n = 0;
        for (const VIZ_List_Node* p = head_.next; p != &head_; p = p->next)
            ++n;
        return n;
    }
    // Unlinks every item from the front, deleting each in an owning list.
    void clear()
    {
        while (!empty()) {
            VIZ_List_Node* n = head_.next;
            unlink(n);
            if (owns_)
                delete static_cast<T*>(n);
        }
    }

private:
    VIZ_List_Node head_;
    bool owns_;
};
