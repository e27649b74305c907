/*
 * Keeps one in-memory copy of the settings and moves values between it, the settings file and
 * callers that name each value by a text key. Reading and writing a key search the general
 * settings first, then the archive entries, then the CDR entries; an entry's keys are its address,
 * a colon and the key's name. Loading also compares the library's version with the engine's and
 * keeps the outcome as a flag. Load and save both pass through guard_, and edits stay in memory
 * until SaveParams.
 */
#include "api/api_context.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string_view>

#include "api/engine_version.h"
#include "viz/viz_build_info.h"
#include "viz/viz_file.h"

namespace {

// The flags map is small: one flag is ever set.
constexpr size_t kFlagsSizeHint = 100;

// True when `key` is exactly prefix + name.
bool Names(std::string_view key, std::string_view prefix, std::string_view name)
{
    // The length test comes first: it guarantees that key is at least as long as prefix, so the
    // last substr cannot throw. For example "host1:qv_url" has 12 characters, 6 from the prefix
    // "host1:" and 6 from the name.
    return key.size() == prefix.size() + name.size() && key.substr(0, prefix.size()) == prefix &&
        key.substr(prefix.size()) == name;
}

// Assigns `value` to the settable key of the table that prefix + its name
// makes `key`; every key of the table is visited. A value the engine would
// read differently matches but is not stored: `why` says why.
template <class Record>
bool SetParamAction(Record& record, std::span<const SettingsKey<Record>> keys, std::string_view prefix,
                    const std::string& key, const std::string& value, std::string& why)
{
    // A match and a stored value are two results: a refused value still returns true, with the
    // reason in why. Callers stop searching on true and report why.empty() as the success.
    bool matched = false;
    for (const auto& k : keys) {
        if ((k.flags & kSettingsKeyNotSettable) == 0 && Names(key, prefix, k.name)) {
            matched = true;
            const std::string problem = SettingValueProblem(k.name, k.flag != nullptr, value);
            if (!problem.empty())
                why = key + " " + problem;
            else
                k.Set(record, value);
        }
    }
    return matched;
}

// Reads the key of the table that prefix + its name makes `key`, whatever
// its flags.
template <class Record>
bool GetParamAction(const Record& record, std::span<const SettingsKey<Record>> keys, std::string_view prefix,
                    const std::string& key, std::string& value)
{
    bool found = false;
    for (const auto& k : keys) {
        if (Names(key, prefix, k.name)) {
            value = k.Get(record);
            found = true;
        }
    }
    return found;
}

// The result must end in '/', because the constructor appends file names directly. An override of
// "/opt/q" becomes "/opt/q/", and an empty variable counts as unset.
std::string ProgramDir()
{
    const char* override_dir = std::getenv(kQuilletProgramDirEnv);
    if (override_dir && *override_dir) {
        std::string dir = override_dir;
        if (dir.back() != '/')
            dir += '/';
        return dir;
    }
    const VIZ_String program = VIZ_Get_Module_File_Name();
    return VIZ_Get_File_Dir(program.c_str()).c_str();
}

} // namespace

// Members are initialised in the order of their declaration, so settings_path_ has to stay
// declared before guard_, which is built from it.
ApiContext::ApiContext()
    : settings_path_(ProgramDir() + kSettingsFileName), engine_path_(ProgramDir() + kQuilletEngineFileName),
      guard_(settings_path_), flags_(kFlagsSizeHint)
{
}

bool ApiContext::flag(const char* name) const
{
    const bool* value = flags_.find_value(VIZ_String(name));
    return value && *value;
}

void ApiContext::set_flag(const char* name, bool value) { flags_.insert_or_assign(VIZ_String(name), value); }

bool ApiContext::LoadParams(std::string& why)
{
    const std::string api_version = stamp_info_version();
    // The library's own version is the fallback, so an engine whose version cannot be read
    // compares as equal and "update-ui" stays false.
    const std::string engine_version = ReadEngineVersion(engine_path_, api_version);
    // Any difference counts: versions are not ordered here.
    set_flag("update-ui", api_version != engine_version);
    if (guard_.Load([this] { return settings_.Load(settings_path_, kSettingsContainerName); }))
        return true;
    // Tested before the missing-file case, so that a failed lock is never reported as a fresh
    // configuration.
    if (!guard_.lock_failure().empty()) {
        why = guard_.lock_failure() + "; nothing was loaded";
        return false;
    }
    // A missing file is a fresh configuration: the defaults stand.
    struct stat st {};
    // Only ENOENT counts as missing; a stat that fails otherwise, for lack of permission for
    // instance, falls through to the load error.
    if (::stat(settings_path_.c_str(), &st) != 0 && errno == ENOENT)
        return true;
    why = settings_.last_error();
    return false;
}

bool ApiContext::SaveParams(std::string& why)
{
    return guard_.Save(
        [this](std::string& failure) {
            if (settings_.Save(settings_path_, kSettingsContainerName))
                return true;
            failure = settings_.last_error();
            return false;
        },
        why);
}

bool ApiContext::SetParam(const std::string& key, const std::string& value, std::string& why)
{
    // Needed because why.empty() decides the result below: text left from an earlier call would
    // turn a success into a failure.
    why.clear();
    if (SetParamAction<ViviZuruvodSettings>(settings_, ViviZuruvodSettings::GeneralKeys(), "", key, value, why))
        return why.empty();
    auto& archives = settings_.GetArchives();
    for (size_t i = 0; i < archives.size(); ++i) {
        ViviZuruvodParams& entry = archives[i];
        // The prefix is copied: setting the entry's own qv_url renames it.
        const std::string prefix = entry.qv_url + ":";
        if (SetParamAction<ViviZuruvodParams>(entry, ViviZuruvodParams::Keys(), prefix, key, value, why)) {
            // The master fields mirror the first entry and are copied after the change. Setting
            // "host1:qv_url" to "host2" there makes the master address host2, and from then on the
            // entry's keys begin with "host2:".
            if (i == 0) {
                settings_.master_qv_url = entry.qv_url;
                settings_.master_qv_password = entry.qv_password;
            }
            return why.empty();
        }
    }
    for (CdrParams& entry : settings_.GetCdrs()) {
        const std::string prefix = entry.qv_cdr_url + ":";
        if (SetParamAction<CdrParams>(entry, CdrParams::Keys(), prefix, key, value, why))
            return why.empty();
    }
    why = "no settable key is named " + key + " (an entry's keys begin with its address and ':')";
    return false;
}

bool ApiContext::GetParam(const std::string& key, std::string& value) const
{
    value.clear();
    // A computed key that is in no table. Addresses a and b give "a;b;", and an empty list gives
    // an empty text with true, which differs from an unknown key.
    if (key == "qv_list") {
        for (const ViviZuruvodParams& entry : settings_.GetArchives())
            value += entry.qv_url + ";";
        return true;
    }
    if (GetParamAction<ViviZuruvodSettings>(settings_, ViviZuruvodSettings::GeneralKeys(), "", key, value))
        return true;
    for (const ViviZuruvodParams& entry : settings_.GetArchives()) {
        if (GetParamAction<ViviZuruvodParams>(entry, ViviZuruvodParams::Keys(), entry.qv_url + ":", key, value))
            return true;
    }
    for (const CdrParams& entry : settings_.GetCdrs()) {
        if (GetParamAction<CdrParams>(entry, CdrParams::Keys(), entry.qv_cdr_url + ":", key, value))
            return true;
    }
    return false;
}

bool ApiContext::AddArchive(const std::string& qv_url, std::string& why)
{
    // An empty text means the address is acceptable; otherwise it is a phrase that completes the
    // sentence begun by the quoted address.
    why = AddressProblem(qv_url);
    if (!why.empty()) {
        why = "\"" + qv_url + "\" " + why;
        return false;
    }
    auto& archives = settings_.GetArchives();
    // Adding a listed address succeeds without a second entry, since entries with equal addresses
    // would share their keys and only the first could be reached.
    if (std::any_of(archives.begin(), archives.end(), [&](const auto& e) { return e.qv_url == qv_url; }))
        return true;
    ViviZuruvodParams entry;
    entry.qv_url = qv_url;
    archives.push_back(std::move(entry));
    return true;
}

void ApiContext::DelArchive(const std::string& qv_url)
{
    auto& archives = settings_.GetArchives();
    // Removes the first match only; an address that is not listed is silently ignored.
    auto it = std::find_if(archives.begin(), archives.end(), [&](const auto& e) { return e.qv_url == qv_url; });
    if (it != archives.end())
        archives.erase(it);
}

bool ApiContext::AddCdr(const std::string& qv_cdr_url, std::string& why)
{
    why = AddressProblem(qv_cdr_url);
    if (!why.empty()) {
        why = "\"" + qv_cdr_url + "\" " + why;
        return false;
    }
    // Duplicates are checked among the CDR entries only. If an archive has the same address, a key
    // name found in both tables reaches the archive, which is searched first.
    auto& cdrs = settings_.GetCdrs();
    if (std::any_of(cdrs.begin(), cdrs.end(), [&](const auto& e) { return e.qv_cdr_url == qv_cdr_url; }))
        return true;
    CdrParams entry;
    entry.qv_cdr_url = qv_cdr_url;
    cdrs.push_back(std::move(entry));
    return true;
}

void ApiContext::DelCdr(const std::string& qv_cdr_url)
{
    auto& cdrs = settings_.GetCdrs();
    auto it = std::find_if(cdrs.begin(), cdrs.end(), [&](const auto& e) { return e.qv_cdr_url == qv_cdr_url; });
    if (it != cdrs.end())
        cdrs.erase(it);
}
