// ServiceControlInterfaceEx: the host callback interface that Sorvald hands
// to every entry point of the engine library, and through which the engine
// reaches the host's values, flags and VURO server.
//
// The object crosses the boundary between the two deliverables as a table
// of virtual functions that both sides share, so the slot order below is
// fixed and both are built with one compiler and one standard library.
// There is deliberately no virtual destructor (it would shift the slots):
// the destructor is protected and non-virtual, so nobody deletes the host
// through this interface.
//
// Threads: every operation may be called from any thread at any time; the
// implementation locks its own state.
//
// The engine's start: once its threads run and its first pass has begun,
// the engine sets the flag kEngineStartedFlag (slot 2), whatever its status
// text reads then (a progress text, or a problem with what it archives to).
// The host clears the flag before each run; it is the only sign by which
// the host tells an engine that started from one still starting. An engine
// that never sets it counts as one that never completes its start.
#pragma once

#include <string>

struct vuro_module_def;

inline constexpr const char kEngineStartedFlag[] = "engine.started";

class ServiceControlInterfaceEx {
public:
    // Slot 0: hands the module to the running VURO server (connections
    // accepted afterwards serve it); false when no server runs.
    virtual bool DoRegisterModule(const vuro_module_def* def) = 0;
    // Slot 1: the flag's value; false when it was never set.
    virtual bool DoGetFlag(const std::string& name) = 0;
    // Slot 2: sets or overwrites a flag.
    virtual void DoSetFlag(const std::string& name, bool value) = 0;
    // Slot 3: stores a copy of value under section "." key.
    virtual void DoSetValue(const std::string& section, const std::string& key,
                            const std::string& value) = 0;
    // Slot 4: the value of section "." key, "" when never set. The text
    // stays valid at least until the calling thread's next few calls; the
    // caller copies it at once.
    virtual const char* DoGetValue(const std::string& section, const std::string& key) = 0;

protected:
    ServiceControlInterfaceEx() = default;
    ~ServiceControlInterfaceEx() = default;
    ServiceControlInterfaceEx(const ServiceControlInterfaceEx&) = default;
    ServiceControlInterfaceEx& operator=(const ServiceControlInterfaceEx&) = default;
};
