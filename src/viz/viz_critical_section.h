// The lock of every shared object, with its scoped guards.
//
// VIZ_Critical_Section is recursive for its owner: the thread that holds it
// may enter it again and must leave it as often. It is not copyable. It
// satisfies the standard Lockable requirements, so std::unique_lock and
// std::condition_variable_any work with it too.
//
// VIZ_Guard (and its other name VIZ_Critical_Section_Guard) holds the section
// for a scope of one thread; VIZ_Reverse_Guard leaves a section that the
// caller holds (once) for its scope and enters it again at the end.
#pragma once

#include <mutex>

class VIZ_Critical_Section {
public:
    VIZ_Critical_Section() = default;
    VIZ_Critical_Section(const VIZ_Critical_Section&) = delete;
    VIZ_Critical_Section& operator=(const VIZ_Critical_Section&) = delete;

    void lock() { mutex_.lock(); }
    void acquire() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }
    void release() { mutex_.unlock(); }

    // The deleting form, for sections created with new.
    void destroy() { delete this; }

private:
    std::recursive_mutex mutex_;
};

class VIZ_Guard {
public:
    explicit VIZ_Guard(VIZ_Critical_Section& section) : section_(section) { section_.lock(); }
    ~VIZ_Guard() { section_.unlock(); }
    VIZ_Guard(const VIZ_Guard&) = delete;
    VIZ_Guard& operator=(const VIZ_Guard&) = delete;

private:
    VIZ_Critical_Section& section_;
};

typedef VIZ_Guard VIZ_Critical_Section_Guard;

class VIZ_Reverse_Guard {
public:
    explicit VIZ_Reverse_Guard(VIZ_Critical_Section& section) : section_(section)
    {
        section_.unlock();
    }
    ~VIZ_Reverse_Guard() { section_.lock(); }
    VIZ_Reverse_Guard(const VIZ_Reverse_Guard&) = delete;
    VIZ_Reverse_Guard& operator=(const VIZ_Reverse_Guard&) = delete;

private:
    VIZ_Critical_Section& section_;
};
