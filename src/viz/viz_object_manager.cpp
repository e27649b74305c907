/*
 * Brings the runtime up on the first start and takes it down on the last stop, with a shared count
 * deciding which call does the work. Creation builds the exit queue and its lock, then strings,
 * threads and the log, and only then publishes the manager as active. Destruction clears the
 * active word, runs the registered exit functions and tears the parts down in reverse order. The
 * manager, its lock and its queue live in static storage, so a later start builds them again in
 * the same place.
 */
#include "viz/viz_object_manager.h"

#include "viz/debug_group_registry.h"
#include "viz/viz_debug.h"
#include "viz/viz_exception.h"
#include "viz/viz_string.h"
#include "viz/viz_thread.h"

#include <atomic>
#include <new>

namespace {

std::atomic<int> start_count_{0};
std::atomic<int> active_{0};
std::atomic<VIZ_Object_Manager*> object_manager_instance{nullptr};

// Raw bytes have no constructor or destructor of their own: the objects exist only between the
// placement new in create_instance and the explicit destructor calls in destroy_instance.
alignas(VIZ_Object_Manager) unsigned char manager_storage[sizeof(VIZ_Object_Manager)];
alignas(VIZ_Critical_Section) unsigned char lock_storage[sizeof(VIZ_Critical_Section)];
alignas(std::vector<VIZ_Exit_Func>) unsigned char queue_storage[sizeof(std::vector<VIZ_Exit_Func>)];

// The log manager's part of the sequences. It comes up after the thread
// manager (it may log from any thread) and goes down before it.
void start_log_manager() { VIZ_Debug_Manager::create_instance(); }
void notify_log_device_shutdown()
{
    if (VIZ_Debug_Manager* m = VIZ_Debug_Manager::peek())
        m->shutdown_device();
}
void stop_log_manager()
{
    if (VIZ_Debug_Manager::peek())
        VIZ_Debug_Manager::destroy_instance();
}

} // namespace

void VIZ_Start()
{
    if (start_count_.fetch_add(1) + 1 == 1)
        VIZ_Object_Manager::create_instance();
}

void VIZ_Stop()
{
    const int n = start_count_.fetch_sub(1) - 1;
    VIZ_ASSERT(n >= 0);
    // A stop without a start takes the count from 0 to -1; adding the one back lets the next start
    // see 1 and create the manager.
    if (n < 0) {
        start_count_.fetch_add(1);
        return;
    }
    if (n == 0)
        VIZ_Object_Manager::destroy_instance();
}

int VIZ_Object_Manager::start_count() noexcept
{
    return start_count_.load();
}

bool VIZ_Object_Manager::active() noexcept
{
    return active_.load() != 0;
}

VIZ_Object_Manager* VIZ_Object_Manager::instance()
{
    VIZ_ASSERT(object_manager_instance);
    VIZ_ASSERT(active());
    return object_manager_instance.load();
}

void VIZ_Object_Manager::create_instance()
{
    VIZ_Object_Manager* m = new (manager_storage) VIZ_Object_Manager();
    // Only addresses are stored here; the queue and the lock are constructed further down, and
    // neither may be used before that.
    m->lock_ = reinterpret_cast<VIZ_Critical_Section*>(lock_storage);
    m->exit_queue_ = reinterpret_cast<std::vector<VIZ_Exit_Func>*>(queue_storage);
    VIZ_ASSERT(!active());
    VIZ_ASSERT(!object_manager_instance);

    VIZ_OS_Debug_Print("VIZ_Object_Manager is starting...\n");
    new (queue_storage) std::vector<VIZ_Exit_Func>();
    m->exit_queue_->reserve(16);
    new (lock_storage) VIZ_Critical_Section();

    VIZ_String::manager_startup();
    VIZ_Thread_Manager::create_instance();
    start_log_manager();

    // Set last, once strings, threads and the log are up, since instance() and at_exit() take this
    // word as leave to proceed.
    active_.exchange(1);
    object_manager_instance.store(m);
    // A failed assertion reaches the log from here on, not only the
    // debugger output, which is silent by default.
    VIZ_Set_Assert_Log_Hook(&viz_log_assertion);
    VIZ_OS_Debug_Print("VIZ_Object_Manager has been started!\n");
}

void VIZ_Object_Manager::destroy_instance()
{
    VIZ_Object_Manager* m = reinterpret_cast<VIZ_Object_Manager*>(manager_storage);

    VIZ_Set_Assert_Log_Hook(nullptr);
    notify_log_device_shutdown();
    active_.exchange(0);

    // at_exit checks the active word under the lock, so after this snapshot
    // nothing can join the queue any more.
    std::vector<VIZ_Exit_Func> queue;
    {
        VIZ_Guard g(*m->lock_);
        // Swapping the queue out means the exit functions run without the lock held.
        queue.swap(*m->exit_queue_);
    }
    VIZ_OS_Debug_Print("VIZ_Object_Manager is stopping, (exit queue: %d items) ...\n",
                       static_cast<int>(queue.size()));
    // Last registered runs first: A, B, C run as C, B, A. Each call has its own try block, so one
    // that throws does not keep the rest from running.
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        try {
            (*it)();
        } catch (const VIZ_Exception& e) {
            VIZ_OS_Debug_Print("VIZ_Exception during at_exit_func: '%s'\n", e.what());
        } catch (...) {
            VIZ_OS_Debug_Print("Unknown exception during at_exit_func\n");
        }
    }

    object_manager_instance.store(nullptr);
    m->lock_->~VIZ_Critical_Section();
    m->exit_queue_->~vector();
    m->lock_ = nullptr;
    m->exit_queue_ = nullptr;

    // The thread manager is told of the stop while the log manager still exists, and is destroyed
    // only after it, because threads may log until then.
    if (VIZ_Thread_Manager::exists())
        VIZ_Thread_Manager::instance()->on_stop();
    stop_log_manager();
    VIZ_Thread_Manager::destroy();
    VIZ_String::manager_shutdown();
    m->~VIZ_Object_Manager();
    VIZ_OS_Debug_Print("VIZ_Object_Manager has been shut down\n");
}

void VIZ_Object_Manager::at_exit(VIZ_Exit_Func f)
{
    if (!lock_) { // a manager kept from a run that has stopped
        VIZ_ASSERT(active());
        return;
    }
    VIZ_Guard g(*lock_);
    VIZ_ASSERT(active());
    // Tested under the lock that destroy_instance takes for its swap: a function is either in the
    // queue before the swap and gets run, or is not added.
    if (active())
        exit_queue_->push_back(f);
}

size_t VIZ_Object_Manager::exit_queue_size()
{
    if (!lock_)
        return 0;
    VIZ_Guard g(*lock_);
    return exit_queue_->size();
}
