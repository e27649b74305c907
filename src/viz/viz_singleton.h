// Lazily created, lock-protected single instances.
//
// VIZ_Singleton<T>::instance() creates the T on first use (double-checked
// under a per-type lock, so racing threads create it once) and queues its
// destruction with the object manager: singletons die in the reverse order
// of their creation when the runtime stops, and the next start creates them
// afresh. A singleton created while the runtime is down (or already
// stopping) is never destroyed; a message says so on the debugger output.
//
// T's constructor arguments come from VIZ_Singleton_Traits<T>::create,
// which a type may specialise; by default T is default-constructed. When
// the constructor throws, nothing is published and the exception passes to
// the caller of instance().
#pragma once

#include "viz/viz_critical_section.h"
#include "viz/viz_exception.h"
#include "viz/viz_object_manager.h"

#include <atomic>

template <class T>
struct VIZ_Singleton_Traits {
    static T* create() { return new T(); }
};

template <class T>
class VIZ_Singleton {
public:
    static T* instance()
    {
        T* p = instance_.load(std::memory_order_acquire);
        return p ? p : create_instance();
    }

    static T* create_instance()
    {
        VIZ_Guard g(lock_);
        T* p = instance_.load(std::memory_order_acquire);
        if (p)
            return p;
        p = VIZ_Singleton_Traits<T>::create();
        instance_.store(p, std::memory_order_release);
        if (VIZ_Object_Manager::active()) {
            VIZ_Object_Manager::instance()->at_exit(&VIZ_Singleton::destroy_instance);
        } else {
            VIZ_OS_Debug_Print("VIZ_Singleton<T>::create_instance(), Object manager is down, this "
                               "instance will leak :(\n");
            VIZ_Print_Debug_Info();
        }
        return p;
    }

    static void destroy_instance()
    {
        T* p = instance_.exchange(nullptr, std::memory_order_acq_rel);
        delete p;
    }

    // The instance if it exists, without creating it.
    static T* peek() noexcept { return instance_.load(std::memory_order_acquire); }

private:
    static inline std::atomic<T*> instance_{nullptr};
    static inline VIZ_Critical_Section lock_;
};
