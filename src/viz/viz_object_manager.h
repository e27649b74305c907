// The start and stop sequence of the foundation runtime in one deliverable.
//
// VIZ_Start brings the runtime up on the first (counted) call: string
// manager, thread manager, log manager, in that order. While it runs, code
// queues exit functions with at_exit (singletons queue their own
// destruction). VIZ_Stop takes it down on the last call: the log device gets
// its shutdown notice, the exit queue runs from the last entry to the first
// (an exception escaping one is reported on the debugger output and the
// next one runs), then the log manager, the thread manager and the string
// manager go down. Every message goes to the debugger output.
//
// Threads: VIZ_Start and VIZ_Stop are counted atomically, but the sequences
// themselves belong to one thread (a library's init and done entry points);
// at_exit and active() may be called from any thread. Queueing while the
// runtime is not active is an assertion failure and queues nothing.
#pragma once

#include "viz/viz_critical_section.h"

#include <cstddef>
#include <vector>

typedef void (*VIZ_Exit_Func)();

void VIZ_Start();
void VIZ_Stop();

class VIZ_Object_Manager {
public:
    static void create_instance();
    // The stop sequence; VIZ_Stop runs it when the start count reaches 0.
    static void destroy_instance();

    static bool active() noexcept;
    static VIZ_Object_Manager* instance();

    void at_exit(VIZ_Exit_Func f);
    size_t exit_queue_size();

    // How many VIZ_Start calls are not matched by VIZ_Stop yet.
    static int start_count() noexcept;

private:
    VIZ_Object_Manager() = default;

    VIZ_Critical_Section* lock_ = nullptr;
    std::vector<VIZ_Exit_Func>* exit_queue_ = nullptr;
};
