/*
 * Turns settings into zero-terminated key and value pairs and finds them again. Writing appends to
 * the caller's vector; reading goes through an index whose views point into the blob's own bytes.
 * An absent key is reported by the result alone, so a member keeps the default it had.
 */
#include "settings/settings_blob.h"

#include <cstring>

void SettingsBlobWriter::Write(std::string_view key, std::string_view value, unsigned flags)
{
    if (flags & kSettingsKeyNotSaved)
        return;
    // A zero left inside would end the value early, and its remainder would be parsed as the next
    // key, putting later pairs out of step.
    std::size_t nul = value.find('\0');
    if (nul != std::string_view::npos)
        value = value.substr(0, nul);
    blob_.insert(blob_.end(), prefix_.begin(), prefix_.end());
    blob_.insert(blob_.end(), key.begin(), key.end());
    blob_.push_back(0);
    blob_.insert(blob_.end(), value.begin(), value.end());
    blob_.push_back(0);
}

void SettingsBlobWriter::WriteBool(std::string_view key, bool value, unsigned flags)
{
    Write(key, value ? "true" : "false", flags);
}

SettingsPairs::SettingsPairs(const std::vector<std::uint8_t>& blob)
{
    const char* p = reinterpret_cast<const char*>(blob.data());
    const char* end = p + blob.size();
    while (p < end) {
        const char* key_end = static_cast<const char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (!key_end) {
            well_formed_ = false;
            break;
        }
        const char* value = key_end + 1;
        // A blob ending right after a key's zero has value == end: an incomplete pair, not an
        // empty value.
        const char* value_end =
            value < end ? static_cast<const char*>(std::memchr(value, 0, static_cast<std::size_t>(end - value)))
                        : nullptr;
        if (!value_end) {
            well_formed_ = false;
            break;
        }
        // emplace keeps an existing entry, so "a=1" then "a=2" finds "1" while count_ reaches 2.
        first_.emplace(std::string_view(p, static_cast<std::size_t>(key_end - p)),
                       std::string_view(value, static_cast<std::size_t>(value_end - value)));
        ++count_;
        p = value_end + 1;
    }
}

const std::string_view* SettingsPairs::Find(std::string_view key) const
{
    auto it = first_.find(key);
    return it == first_.end() ? nullptr : &it->second;
}

bool SettingsBlob::Read(std::string_view key, std::string& target, unsigned /*flags*/) const
{
    std::string full = prefix_;
    full.append(key);
    const std::string_view* value = pairs_.Find(full);
    if (!value)
        return false;
    target.assign(*value);
    return true;
}

bool SettingsBlob::ReadBool(std::string_view key, bool& target, unsigned flags) const
{
    std::string text;
    if (!Read(key, text, flags))
        return false;
    // Exact match: "TRUE", "1" and an empty value all store false.
    target = text == "true";
    return true;
}

std::string SettingsEntryPrefix(std::size_t index) { return std::to_string(index) + "."; }
