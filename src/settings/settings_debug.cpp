/*
 * Holds the message sink and the save hook in process-wide atomics.
 */
#include "settings/settings_debug.h"

#include <atomic>

namespace {

std::atomic<SettingsDebugOutput> debug_output{nullptr};
std::atomic<SettingsSaveHook> save_hook{nullptr};

} // namespace

SettingsDebugOutput SetSettingsDebugOutput(SettingsDebugOutput sink) { return debug_output.exchange(sink); }

void SettingsDebugPrint(const std::string& text)
{
    // Loaded once, so the pointer tested is the one called, even if another thread installs null
    // in between.
    if (SettingsDebugOutput sink = debug_output.load())
        sink(text.c_str());
}

void SetSettingsSaveHookForTesting(SettingsSaveHook hook) { save_hook.store(hook); }

SettingsSaveHook SettingsSaveHookForTesting() { return save_hook.load(); }
