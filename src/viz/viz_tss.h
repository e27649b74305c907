// Thread-specific storage adaptors.
//
// A VIZ_TSS_Adaptor<T> gives each thread its own T, created (default
// constructed) on the thread's first get(). The adaptor owns every value it
// ever created: a VIZ thread's value is freed when that thread ends (the
// thread manager calls on_thread_exit on the ending thread), and values of
// threads the runtime did not start are freed with the adaptor.
//
// Adaptors link themselves into one process-wide list under the thread
// manager's lock, so they can only be created and destroyed while the
// thread manager runs (between VIZ_Start and VIZ_Stop); thread start and end
// hold that lock while they notify the adaptors. An adaptor joins the list
// only once it is whole (last step of its constructor) and leaves it before
// anything of it is destroyed (first step of its destructor): one made or
// destroyed on a running thread while other threads start or end is never
// seen half-built. For that, VIZ_TSS_Adaptor is final; a new kind of
// adaptor calls link() and unlink() the same way. Values live in POSIX
// thread keys, never in C++ thread_local objects, so that a shared library
// holding adaptors can be unloaded.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <vector>

class VIZ_TSS_Adaptor_Base {
public:
    // Throws VIZ_Exception "Cannot allocate TSS key" when no key is left.
    VIZ_TSS_Adaptor_Base();
    // Unlinks an adaptor that is still linked (a misuse: by now the derived
    // part is gone) and frees the key.
    virtual ~VIZ_TSS_Adaptor_Base();

    VIZ_TSS_Adaptor_Base(const VIZ_TSS_Adaptor_Base&) = delete;
    VIZ_TSS_Adaptor_Base& operator=(const VIZ_TSS_Adaptor_Base&) = delete;

    virtual void on_thread_start() {}
    virtual void on_thread_exit() {}

    // The list of adaptors; read it only under the thread manager's lock.
    static VIZ_TSS_Adaptor_Base* head() noexcept { return head_; }
    VIZ_TSS_Adaptor_Base* next() const noexcept { return next_; }

    // The calling thread's raw slot (null when it has no value).
    void* slot_value() const noexcept { return pthread_getspecific(tss_key_); }

protected:
    bool set_slot_value(void* p) noexcept { return pthread_setspecific(tss_key_, p) == 0; }

    // Joins and leaves the list that thread start and end walk; called by
    // the most-derived class at the end of its constructor and at the start
    // of its destructor. unlink() of an unlinked adaptor does nothing.
    void link();
    void unlink();

    pthread_key_t tss_key_;

private:
    bool linked_ = false; // guarded by the thread manager's lock
    VIZ_TSS_Adaptor_Base* prev_ = nullptr;
    VIZ_TSS_Adaptor_Base* next_ = nullptr;
    static VIZ_TSS_Adaptor_Base* head_;
};

void viz_tss_assert(bool ok, const char* text, const char* file, int line);

template <class T>
class VIZ_TSS_Adaptor final : public VIZ_TSS_Adaptor_Base {
public:
    VIZ_TSS_Adaptor() { link(); }

    ~VIZ_TSS_Adaptor() override
    {
        unlink();
        std::lock_guard<std::mutex> g(lock_);
        for (T* p : values_)
            delete p;
        values_.clear();
        // Leave no dangling pointer in the destroying thread's slot.
        set_slot_value(nullptr);
    }

    // The calling thread's value, created on first use.
    T* get()
    {
        T* p = static_cast<T*>(slot_value());
        if (p)
            return p;
        p = new T();
        viz_tss_assert(set_slot_value(p), "VIZ_OS::set_tss_value(tss_key_, p)", __FILE__, __LINE__);
        std::lock_guard<std::mutex> g(lock_);
        values_.push_back(p);
        return p;
    }

    // Frees the calling thread's value; its place in the vector becomes null.
    void on_thread_exit() override
    {
        T* p = static_cast<T*>(slot_value());
        if (!p)
            return;
        viz_tss_assert(set_slot_value(nullptr), "VIZ_OS::set_tss_value(tss_key_, 0)", __FILE__,
                       __LINE__);
        {
            std::lock_guard<std::mutex> g(lock_);
            for (T*& q : values_) {
                if (q == p) {
                    q = nullptr;
                    break;
                }
            }
        }
        delete p;
    }

    // For tests and statistics: places in the vector and values still held.
    size_t value_slots() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return values_.size();
    }
    size_t live_values() const
    {
        std::lock_guard<std::mutex> g(lock_);
        size_t n = 0;
        for (T* p : values_)
            n += p != nullptr;
        return n;
    }

private:
    mutable std::mutex lock_;
    std::vector<T*> values_;
};
