#include "viz/viz_thread.h"

#include "viz/viz_exception.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

// The thread's own handle: an eventfd that the thread procedure signals as
// its last touch of the object, so VIZ_WaitFor(thread) works like a wait
// for a Win32 thread handle.
int create_end_event()
{
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        throw VIZ_Win32_Error("Failed to create VIZ_Thread end event");
    return fd;
}

void signal_fd(int fd)
{
    const uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

size_t effective_stack_size(unsigned stack_size)
{
    if (stack_size == 0)
        return 0;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t s = stack_size < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stack_size;
    return (s + page - 1) / page * page;
}

} // namespace

// ---------------------------------------------------------------------------
// VIZ_Thread

VIZ_Thread::VIZ_Thread(const char* name, int priority, unsigned stack_size)
    : VIZ_Win32_Kernel_Object(create_end_event(), wk_level), stop_event_(true), priority_(priority)
{
    name_[0] = 0;
    if (name) {
        std::strncpy(name_, name, sizeof name_ - 1);
        name_[sizeof name_ - 1] = 0;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const size_t ss = effective_stack_size(stack_size);
    if (ss)
        pthread_attr_setstacksize(&attr, ss);
    const int rc = pthread_create(&pthread_, &attr, &VIZ_Thread::thread_proc, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        VIZ_Win32_Error e("Failed to create VIZ_Thread, name = '%s', stack_size = %u, errno = %d\n",
                          name ? name : "", stack_size, rc);
        VIZ_OS_Debug_Print("%s", e.what());
        throw e;
    }
    // The system name helps ps, top -H and gdb; it holds 15 characters.
    char sys_name[16];
    std::strncpy(sys_name, name_, 15);
    sys_name[15] = 0;
    if (sys_name[0])
        pthread_setname_np(pthread_, sys_name);

    // id_ comes from the new thread itself (gettid), as thread creation
    // returns it on the original system.
    std::unique_lock<std::mutex> g(gate_lock_);
    gate_cv_.wait(g, [this] { return id_published_; });
}

VIZ_Thread::~VIZ_Thread()
{
    State s;
    bool auto_delete;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        s = state_;
        auto_delete = auto_delete_;
        VIZ_ASSERT(state_ == ts_waiting || state_ == ts_stopped);
    }
    if (s == ts_waiting) {
        // Never started: let the system thread go without running execute.
        open_gate(gate_abandoned);
        join();
    } else if (!auto_delete) {
        join();
    }
    // A self-deleting thread runs this destructor itself; the runtime joins
    // it when it stops.
}

namespace {

// Every runtime thread runs with an alternate signal stack of its own, so a
// fatal-signal handler (the service's crash dump) still runs after the
// thread overflowed its stack. Without one the overflow ends the process
// with no dump. Lives exactly as long as the thread procedure.
class Signal_Stack {
public:
    Signal_Stack()
    {
        void* m = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (m == MAP_FAILED)
            return;
        stack_t ss{};
        ss.ss_sp = m;
        ss.ss_size = kSize;
        if (::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(m, kSize);
            return;
        }
        memory_ = m;
    }
    ~Signal_Stack()
    {
        if (!memory_)
            return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        ::sigaltstack(&ss, nullptr);
        ::munmap(memory_, kSize);
    }
    Signal_Stack(const Signal_Stack&) = delete;
    Signal_Stack& operator=(const Signal_Stack&) = delete;

private:
    static constexpr size_t kSize = 64 * 1024;
    void* memory_ = nullptr;
};

} // namespace

void* VIZ_Thread::thread_proc(void* arg)
{
    Signal_Stack signal_stack;
    VIZ_Thread* t = static_cast<VIZ_Thread*>(arg);
    {
        std::unique_lock<std::mutex> g(t->gate_lock_);
        t->id_ = VIZ_OS::current_thread_id();
        t->id_published_ = true;
        t->gate_cv_.notify_all();
        t->gate_cv_.wait(g, [t] { return t->gate_ != gate_closed; });
        if (t->gate_ == gate_abandoned)
            return nullptr;
    }

    // Counted (or not, outside a runtime) by the start that opened the gate.
    VIZ_Thread_Manager* manager = t->manager_;
    if (manager)
        manager->add_thread(t);

    uint32_t exit_code = 0;
    try {
        t->execute();
    } catch (...) {
        VIZ_OS_Debug_Print("VIZ_Thread.0x%x (%s), unexpected exception in execute()\n", t->id_,
                           t->name_);
        exit_code = exit_exception;
    }

    // A runtime that stopped under a running thread (an assertion) is not
    // touched any more.
    if (manager && !VIZ_Thread_Manager::exists())
        manager = nullptr;

    bool auto_delete;
    {
        std::unique_lock<std::recursive_mutex> g(t->lock_);
        t->state_ = ts_stopped;
        auto_delete = t->auto_delete_;
        if (auto_delete)
            t->stoppers_done_.wait(g, [t] { return t->stoppers_ == 0; });
    }

    if (auto_delete) {
        // Nobody waits for this object; the runtime's stop joins the system
        // thread when the object was handed over while the runtime ran.
        const bool joined_by_manager = t->handed_to_manager_;
        if (manager)
            manager->remove_thread(t);
        delete t;
        if (!joined_by_manager)
            pthread_detach(pthread_self());
        if (exit_code == 0)
            exit_code = exit_auto_deleted;
    } else {
        if (manager)
            manager->remove_thread(t);
        t->exit_code_.store(exit_code);
        signal_fd(t->handle_); // the creator may destroy the object from here on
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(exit_code));
}

void VIZ_Thread::launch()
{
    // Called once, on the way out of ts_waiting. Threads belong inside a
    // running runtime; without one the thread still runs, uncounted, after
    // the assertion.
    manager_ = VIZ_Thread_Manager::instance();
    if (manager_)
        manager_->thread_started();
    open_gate(gate_open);
}

void VIZ_Thread::open_gate(Gate how)
{
    std::lock_guard<std::mutex> g(gate_lock_);
    if (gate_ == gate_closed) {
        gate_ = how;
        gate_cv_.notify_all();
    }
}

void VIZ_Thread::join()
{
    std::lock_guard<std::mutex> g(join_lock_);
    if (!joined_) {
        pthread_join(pthread_, nullptr);
        joined_ = true;
    }
}

void VIZ_Thread::start()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    VIZ_ASSERT(state_ == ts_waiting);
    if (state_ != ts_waiting)
        return;
    launch();
    state_ = ts_running;
}

void VIZ_Thread::stop()
{
    std::unique_lock<std::recursive_mutex> g(lock_);
    stop_locked(g);
}

void VIZ_Thread::stop_locked(std::unique_lock<std::recursive_mutex>& g)
{
    switch (state_) {
    case ts_waiting:
        launch();
        [[fallthrough]];
    case ts_running:
        state_ = ts_stopping;
        stop_event_.signal();
        ++stoppers_;
        g.unlock();
        on_stop();
        g.lock();
        if (--stoppers_ == 0)
            stoppers_done_.notify_all();
        break;
    case ts_stopping:
    case ts_stopped:
        break;
    default:
        VIZ_ASSERT(0);
    }
}

bool VIZ_Thread::stop_requested()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return state_ == ts_stopping;
}

VIZ_Thread::State VIZ_Thread::state()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return state_;
}

void VIZ_Thread::stop_and_wait()
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        VIZ_ASSERT(!auto_delete_ && (state_ != ts_waiting));
    }
    stop();
    const uint32_t res = VIZ_WaitFor(*this);
    VIZ_ASSERT(res == WAIT_OBJECT_0);
    join();
}

void VIZ_Thread::wait()
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        VIZ_ASSERT(!auto_delete_ && (state_ != ts_waiting));
    }
    const uint32_t res = VIZ_WaitFor(*this);
    VIZ_ASSERT(res == WAIT_OBJECT_0);
    join();
}

void VIZ_Thread::stop_and_delete()
{
    stop_and_wait();
    delete this;
}

void VIZ_Thread::stop_auto_delete()
{
    // The stop runs in the same hold of the lock that hands the object over,
    // so the thread cannot end and delete it in between; the object may be
    // gone as soon as the lock is left.
    std::unique_lock<std::recursive_mutex> g(lock_);
    VIZ_ASSERT(state_ == ts_running || VIZ_OS::current_thread_id() == id_);
    if (!auto_delete_ && VIZ_Thread_Manager::exists()) {
        // The runtime's stop joins the system thread, so it cannot run on
        // in a library that is being unloaded.
        VIZ_Thread_Manager::instance()->add_self_deleted(pthread_);
        handed_to_manager_ = true;
    }
    auto_delete_ = true;
    stop_locked(g);
}

bool VIZ_Thread::finished()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    VIZ_ASSERT(!auto_delete_);
    return state_ == ts_stopped;
}

int VIZ_Thread::get_priority()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return priority_;
}

void VIZ_Thread::set_priority(int priority)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    priority_ = priority;
}

VIZ_Thread* VIZ_Thread::current()
{
    if (!VIZ_Thread_Manager::exists())
        return nullptr;
    return VIZ_Thread_Manager::instance()->thread_data()->thread;
}

// ---------------------------------------------------------------------------
// VIZ_Thread_Manager

std::atomic<VIZ_Thread_Manager*> VIZ_Thread_Manager::instance_{nullptr};

namespace {
alignas(VIZ_Thread_Manager) unsigned char thread_manager_storage[sizeof(VIZ_Thread_Manager)];
}

VIZ_Thread_Manager::VIZ_Thread_Manager() : main_thread_id_(VIZ_OS::current_thread_id()) {}

void VIZ_Thread_Manager::create_instance()
{
    VIZ_ASSERT(!instance_);
    VIZ_Thread_Manager* m = new (thread_manager_storage) VIZ_Thread_Manager();
    instance_.store(m);
    m->tss_ = new VIZ_TSS_Adaptor<__viz_tss_data>();
    VIZ_OS_Debug_Print("VIZ_Thread_Manager has been started, main tid = 0x%x!\n", m->main_thread_id_);
}

VIZ_Thread_Manager* VIZ_Thread_Manager::instance()
{
    VIZ_Thread_Manager* m = instance_.load();
    VIZ_ASSERT(instance_);
    return m;
}

void VIZ_Thread_Manager::destroy()
{
    VIZ_Thread_Manager* m = instance_.load();
    VIZ_ASSERT(m);
    if (!m)
        return;
    VIZ_OS_Debug_Print("VIZ_Thread_Manager is stopping...\n");
    // Threads may still be on their way out: started just now and not run
    // yet, or about to hand themselves over with stop_auto_delete. Give them
    // a moment; one still running after it is the owner's fault (asserted
    // below).
    if (m->wait_for_threads(5000) != 0)
        VIZ_OS_Debug_Print("VIZ_Thread_Manager, %d thread(s) still running\n",
                           static_cast<int>(m->thread_count_.load()));
    // Self-deleting threads may still be ending, or returning through this
    // library's code after their count dropped: join them before the library
    // can be unloaded, while everything they may touch still exists.
    m->join_self_deleted(true);
    delete m->tss_;
    m->tss_ = nullptr;
    instance_.store(nullptr);
    const int32_t thread_count_ = m->thread_count_.load();
    VIZ_ASSERT(thread_count_ == 0);
    VIZ_OS_Debug_Print("VIZ_Thread_Manager has been shut down\n");
    m->~VIZ_Thread_Manager();
}

void VIZ_Thread_Manager::thread_started()
{
    std::lock_guard<std::mutex> g(count_lock_);
    thread_count_.fetch_add(1);
}

void VIZ_Thread_Manager::add_thread(VIZ_Thread* p)
{
    VIZ_ASSERT(p);
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (VIZ_TSS_Adaptor_Base* a = VIZ_TSS_Adaptor_Base::head(); a; a = a->next())
        a->on_thread_start();
    thread_data()->thread = p;
}

void VIZ_Thread_Manager::remove_thread(VIZ_Thread* /*p*/)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (VIZ_TSS_Adaptor_Base* a = VIZ_TSS_Adaptor_Base::head(); a; a = a->next())
        a->on_thread_exit();
    std::lock_guard<std::mutex> c(count_lock_);
    VIZ_ASSERT(thread_count_ > 0);
    if (thread_count_.fetch_sub(1) == 1)
        count_cv_.notify_all();
}

int32_t VIZ_Thread_Manager::wait_for_threads(int timeout_ms)
{
    std::unique_lock<std::mutex> c(count_lock_);
    count_cv_.wait_for(c, std::chrono::milliseconds(timeout_ms),
                       [this] { return thread_count_.load() <= 0; });
    return thread_count_.load();
}

__viz_tss_data* VIZ_Thread_Manager::thread_data()
{
    return tss_->get();
}

void VIZ_Thread_Manager::add_self_deleted(pthread_t t)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    join_self_deleted(false);
    self_deleted_.push_back(t);
}

void VIZ_Thread_Manager::join_self_deleted(bool final_join)
{
    std::vector<pthread_t> left;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        left.swap(self_deleted_);
    }
    std::vector<pthread_t> running;
    for (pthread_t t : left) {
        if (!final_join) {
            // Reap the ones that have ended; keep the rest for later.
            if (pthread_tryjoin_np(t, nullptr) != 0)
                running.push_back(t);
            continue;
        }
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        if (pthread_timedjoin_np(t, nullptr, &deadline) != 0) {
            VIZ_OS_Debug_Print("VIZ_Thread_Manager, a self-deleting thread did not end\n");
            pthread_detach(t);
        }
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    self_deleted_.insert(self_deleted_.end(), running.begin(), running.end());
}
