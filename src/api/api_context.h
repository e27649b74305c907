// The configuration library's state: one copy of the settings, the paths of
// the settings file and of the engine library beside the host program, and
// the flags the library reports ("update-ui").
//
// One ApiContext per process, a VIZ_Singleton created by the first call that
// needs it and destroyed when the runtime stops (DoneApi).
//
// Threads: none of its own; the caller uses it from one thread at a time.
// Failures: a call that refuses or fails says why in `why` (words for
// people, never a value), besides the settings store's debugger-output
// lines; nothing throws except std::bad_alloc.
#pragma once

#include <string>

#include "settings/settings_file_guard.h"
#include "settings/settings.h"
#include "viz/viz_hash_map.h"
#include "viz/viz_string.h"

// The engine library's file name beside the host program.
inline constexpr const char kQuilletEngineFileName[] = "libVelmora.so";
// Replaces the host program's folder when set: an interpreter that loads the
// library (python, for instance) lives in a system folder, and tests run
// side by side.
inline constexpr const char kQuilletProgramDirEnv[] = "QUILLET_PROGRAM_DIR";

class ApiContext {
public:
    ApiContext();
    ApiContext(const ApiContext&) = delete;
    ApiContext& operator=(const ApiContext&) = delete;

    ViviZuruvodSettings& settings() { return settings_; }
    const std::string& settings_path() const { return settings_path_; }
    const std::string& engine_path() const { return engine_path_; }

    // False for a name never set.
    bool flag(const char* name) const;
    void set_flag(const char* name, bool value);

    // Version check against the engine beside the host program, then the
    // settings file. False when the file exists but cannot be loaded (a
    // missing file leaves the defaults and is no failure).
    bool LoadParams(std::string& why);
    // False when the store refused or failed to write the file, or when
    // another program saved it since this one loaded it (SettingsFileGuard).
    bool SaveParams(std::string& why);

    // Sets the settable key named `key` (general, then the archive entries,
    // then the CDR entries); false when none matched or when the engine
    // would read the value differently (SettingValueProblem). Setting a key
    // of the first archive entry copies its address and password into the
    // master fields.
    bool SetParam(const std::string& key, const std::string& value, std::string& why);
    // The value of the key named `key`, read-only keys included; false when
    // no key has that name. "qv_list" gives every archive address followed
    // by ';'.
    bool GetParam(const std::string& key, std::string& value) const;

    // Add refuses an address that is not an IPv4 address or a host name.
    bool AddArchive(const std::string& qv_url, std::string& why);
    void DelArchive(const std::string& qv_url);
    bool AddCdr(const std::string& qv_cdr_url, std::string& why);
    void DelCdr(const std::string& qv_cdr_url);

private:
    ViviZuruvodSettings settings_;
    std::string settings_path_;
    std::string engine_path_;
    SettingsFileGuard guard_;
    VIZ_Hash_Map<VIZ_String, bool> flags_;
};
