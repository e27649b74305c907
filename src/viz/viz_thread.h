// Worker threads and the thread manager.
//
// VIZ_Thread: a system thread created suspended by the constructor and run
// by start(); a subclass supplies execute(). The stop protocol has four
// states: waiting (created) -> running (start) -> stopping (stop) ->
// stopped (execute returned); stop() on a waiting thread lets it run with
// stop_requested() already true. Workers poll stop_requested() or wait on
// stop_event() with a time-out; the stop event is also the default cancel
// object of the calling thread's socket calls. The object is a kernel
// object whose handle becomes signalled when the thread has ended.
//
// Ownership: the creator owns the object and destroys it only after wait()
// or stop_and_wait() (or while it is still waiting: then execute never
// runs). stop_auto_delete() hands the object to the thread, which deletes it
// when execute returns; the runtime joins such threads when it stops, so
// none runs on after its library is unloaded. Failure: a thread that cannot
// be created throws VIZ_Win32_Error from the constructor; an exception
// escaping execute is reported on the debugger output and ends the thread
// with exit code 0xdeadbeef. Misuse is an assertion failure.
//
// Threads may only start while the runtime runs (VIZ_Thread_Manager exists).
// The runtime counts a thread from its start() on (on the starting thread,
// so its stop sees a thread that has not run yet); its stop waits a moment
// for threads still on their way out, such as one that hands itself over
// with stop_auto_delete from inside execute, and joins them.
#pragma once

#include "viz/viz_event.h"
#include "viz/viz_kernel_object.h"
#include "viz/viz_tss.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class VIZ_Thread;
class VIZ_Thread_Manager;

// What the runtime records about the calling thread.
struct __viz_tss_data {
    VIZ_Thread* thread = nullptr; // null on threads the runtime did not start
};

class VIZ_Thread : public VIZ_Win32_Kernel_Object {
public:
    enum State { ts_waiting = 0,
                 ts_running = 1,
                 ts_stopping = 2,
                 ts_stopped = 3 };

    static constexpr uint32_t exit_exception = 0xdeadbeef;
    static constexpr uint32_t exit_auto_deleted = 0xdeadface;

    // Priorities are Win32 values; they are kept and reported, not applied.
    VIZ_Thread(const char* name = "", int priority = 0, unsigned stack_size = 0);
    virtual ~VIZ_Thread();

    virtual void execute() = 0;
    // Runs inside stop() without the thread's lock held; wakes waits of
    // the subclass's own.
    virtual void on_stop() {}

    void start();
    void stop();
    bool stop_requested();
    VIZ_Event& stop_event() noexcept { return stop_event_; }

    void stop_and_wait();
    void wait();
    void stop_and_delete();
    void stop_auto_delete();
    bool finished();

    int get_priority();
    void set_priority(int priority);

    uint32_t id() const noexcept { return id_; }
    const char* name() const noexcept { return name_; }
    State state();
    // 0, or 0xdeadbeef when execute threw; valid after wait().
    uint32_t exit_code() const noexcept { return exit_code_.load(); }

    // The VIZ_Thread the caller runs on, or null (main thread, foreign
    // threads, runtime not running).
    static VIZ_Thread* current();

private:
    enum Gate { gate_closed,
                gate_open,
                gate_abandoned };

    static void* thread_proc(void* arg);
    // Lets the system thread run execute, counted by the runtime.
    void launch();
    void open_gate(Gate how);
    void join();
    void stop_locked(std::unique_lock<std::recursive_mutex>& g);

    std::recursive_mutex lock_; // guards state_, auto_delete_ and stoppers_
    // Calls of stop() between their start and end; a self-deleting thread
    // waits until none is left before it deletes the object under them.
    int stoppers_ = 0;
    std::condition_variable_any stoppers_done_;
    uint32_t id_ = 0;
    char name_[20];
    State state_ = ts_waiting;
    VIZ_Event stop_event_;
    bool auto_delete_ = false;
    bool handed_to_manager_ = false; // the runtime's stop joins this thread
    // The runtime that counted this thread at its start, if any; the thread
    // reads it after the gate has opened.
    VIZ_Thread_Manager* manager_ = nullptr;
    int priority_;

    pthread_t pthread_{};
    std::mutex gate_lock_;
    std::condition_variable gate_cv_;
    Gate gate_ = gate_closed;
    bool id_published_ = false;
    std::mutex join_lock_;
    bool joined_ = false;
    std::atomic<uint32_t> exit_code_{0};
};

class VIZ_Thread_Manager {
public:
    static void create_instance();
    static VIZ_Thread_Manager* instance();
    static bool exists() noexcept { return instance_.load() != nullptr; }
    static void destroy();

    // A thread is counted from its start (thread_started, on the starting
    // thread); add_thread and remove_thread run on the thread itself at the
    // beginning and the end of its life, and remove_thread ends the count.
    void thread_started();
    void add_thread(VIZ_Thread* p);
    void remove_thread(VIZ_Thread* p);
    // The calling thread's record, created on first use.
    __viz_tss_data* thread_data();
    // The object manager's stop notice; nothing to do.
    void on_stop() {}

    uint32_t main_thread_id() const noexcept { return main_thread_id_; }
    int32_t thread_count() const noexcept { return thread_count_.load(); }
    std::recursive_mutex& lock() noexcept { return lock_; }
    VIZ_TSS_Adaptor<__viz_tss_data>& tss() noexcept { return *tss_; }

    // Records the system thread of a thread handed to stop_auto_delete: the
    // runtime's stop joins it (ended ones are reaped on the way).
    void add_self_deleted(pthread_t t);

private:
    VIZ_Thread_Manager();
    ~VIZ_Thread_Manager() = default;
    void join_self_deleted(bool final_join);
    // Waits up to timeout_ms for the count of threads to drop to zero;
    // returns the count left.
    int32_t wait_for_threads(int timeout_ms);

    std::recursive_mutex lock_;
    VIZ_TSS_Adaptor<__viz_tss_data>* tss_ = nullptr;
    uint32_t main_thread_id_;
    std::atomic<int32_t> thread_count_{0}; // changed under count_lock_
    std::mutex count_lock_;
    std::condition_variable count_cv_;
    std::vector<pthread_t> self_deleted_;

    static std::atomic<VIZ_Thread_Manager*> instance_;
};
