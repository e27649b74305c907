// Log groups created by name at run time.
//
// Debug_Group_Registry is a singleton: get(name) returns the group of that
// name, creating it (enabled, maximum level 1, default flags) on first use,
// so a host can log under names it learns at run time. The registry keeps
// its own copy of each name, which the group points at; groups live until
// the registry is destroyed at runtime stop.
//
// Threads: every operation takes the registry's lock; print holds it for the
// whole line.
#pragma once

#include <memory>
#include <vector>

#include "viz/viz_critical_section.h"
#include "viz/viz_debug.h"
#include "viz/viz_string.h"

class Debug_Group_Registry {
public:
    struct Entry {
        explicit Entry(const char* n);
        VIZ_String name;
        VIZ_Debug_Group group;
    };

    Debug_Group_Registry();
    ~Debug_Group_Registry();

    // The entry of that name, or NULL.
    Entry* find(const char* name);
    // The entry of that name, created when missing.
    Entry* get(const char* name);
    // Writes text and "\n" to the group of that name at that level.
    void print(const char* name, int level, const char* text);

private:
    VIZ_Critical_Section lock_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// The registry singleton's group of that name (created when missing).
VIZ_Debug_Group* viz_get_debug_group(const char* name);
// Writes text as one line to the named group.
void viz_debug_print_by_name(const char* name, int level, const char* text);

// The assertion log hook of the runtime: writes the text of a failed
// assertion at level 0 to the group "assert". The runtime's start installs
// it and its stop removes it. It writes nothing while the runtime is not
// running, nor for an assertion that fails while it is writing on the same
// thread.
void viz_log_assertion(const char* text);
