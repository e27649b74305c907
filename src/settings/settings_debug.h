// Where the settings store's messages go: the debugger output channel of
// the deliverable that links the store.
//
// The sink is one process-wide function pointer, set by the deliverable at
// start-up (normally to its runtime's debugger output). Until one is set,
// messages are dropped, as on a machine where nobody listens. The pointer
// is read and written atomically, so it may be changed at any time; the
// sink itself must be callable from any thread.
#pragma once

#include <string>

using SettingsDebugOutput = void (*)(const char* text);

// Installs `sink` (null: drop messages) and returns the previous one.
SettingsDebugOutput SetSettingsDebugOutput(SettingsDebugOutput sink);

// Sends one message to the sink.
void SettingsDebugPrint(const std::string& text);

// Test seam: called by ViviZuruvodSettings::SaveFile after the temporary
// file is written and flushed and before it is renamed into place, with the
// temporary file's path. Null (the default) does nothing.
using SettingsSaveHook = void (*)(const char* temp_path);
void SetSettingsSaveHookForTesting(SettingsSaveHook hook);
// The hook installed, or null.
SettingsSaveHook SettingsSaveHookForTesting();
