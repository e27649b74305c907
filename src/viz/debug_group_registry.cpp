/*
 * Keeps named log groups in a list searched linearly, and reaches it through free functions on the
 * singleton. Public methods nest: print calls get, which calls find, each taking lock_ again, so
 * the lock must be re-entrant.
 */
#include "viz/debug_group_registry.h"

#include <cstring>

#include "viz/viz_object_manager.h"
#include "viz/viz_singleton.h"

// The group is given name's own buffer, so name must stay declared before group and never change
// afterwards.
Debug_Group_Registry::Entry::Entry(const char* n)
    : name(n), group(name.c_str(), true, 1, VIZ_Debug_Settings::default_flags) {}

Debug_Group_Registry::Debug_Group_Registry() { entries_.reserve(16); }

Debug_Group_Registry::~Debug_Group_Registry() = default;

Debug_Group_Registry::Entry* Debug_Group_Registry::find(const char* name)
{
    if (!name)
        name = "";
    VIZ_Guard g(lock_);
    for (const auto& e : entries_)
        if (e->name == name)
            return e.get();
    return nullptr;
}

Debug_Group_Registry::Entry* Debug_Group_Registry::get(const char* name)
{
    // Held across search and insertion, so two threads cannot both create the same name.
    VIZ_Guard g(lock_);
    if (Entry* e = find(name))
        return e;
    entries_.push_back(std::make_unique<Entry>(name ? name : ""));
    return entries_.back().get();
}

void Debug_Group_Registry::print(const char* name, int level, const char* text)
{
    VIZ_Guard g(lock_);
    VIZ_Debug_Print(get(name)->group, level, "%s\n", text ? text : "");
}

VIZ_Debug_Group* viz_get_debug_group(const char* name)
{
    return &VIZ_Singleton<Debug_Group_Registry>::instance()->get(name)->group;
}

void viz_debug_print_by_name(const char* name, int level, const char* text)
{
    VIZ_Singleton<Debug_Group_Registry>::instance()->print(name, level, text);
}

void viz_log_assertion(const char* text)
{
    // An assertion inside the logging path would come back here.
    static thread_local bool writing = false;
    if (writing || !VIZ_Object_Manager::active())
        return;
    writing = true;
    // Catching everything ensures the flag is reset; otherwise one exception would silence this
    // thread's later assertions.
    try {
        viz_debug_print_by_name("assert", 0, text);
    } catch (...) {
        // The assertion has already reached the debugger output.
    }
    writing = false;
}
