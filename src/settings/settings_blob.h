// The settings blob: the plain content of the settings file.
//
// A blob is a sequence of pairs, each a key and a value, both followed by
// one zero byte; nothing precedes or follows the pairs. Keys of entry i of a
// list carry the prefix "i." (decimal index from 0); general keys and the
// counts have none.
//
// SettingsBlobWriter appends pairs to a byte vector it does not own.
// SettingsPairs indexes a blob once so that every lookup is cheap;
// SettingsBlob reads through such an index with a prefix. None of these
// classes owns the blob; the blob must outlive them and stay unchanged while
// they are used. Not thread-safe; no exceptions besides std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Bits of a key's flags.
enum SettingsKeyFlag : unsigned {
    // The configuration library's value setter cannot change the key.
    kSettingsKeyNotSettable = 1,
    // The key is read from a file but never written to one.
    kSettingsKeyNotSaved = 2,
    // An older key: both of the above.
    kSettingsKeyReadOnly = 3,
    // A password or an account word: its value is never printed.
    kSettingsKeySecret = 4,
};

class SettingsBlobWriter {
public:
    SettingsBlobWriter(std::vector<std::uint8_t>& blob, std::string prefix)
        : blob_(blob), prefix_(std::move(prefix)) {}

    // Appends prefix + key, a zero byte, the value, a zero byte; does nothing
    // when `flags` has kSettingsKeyNotSaved. A value holding a zero byte is
    // cut there: the blob has no way to carry it.
    void Write(std::string_view key, std::string_view value, unsigned flags);
    // Writes "true" or "false" the same way.
    void WriteBool(std::string_view key, bool value, unsigned flags);

private:
    std::vector<std::uint8_t>& blob_;
    std::string prefix_;
};

class SettingsPairs {
public:
    // Indexes `blob`, which must outlive this object. Of several pairs with
    // one key the first counts. A tail that is not a complete pair is left
    // out and makes the blob not well formed.
    explicit SettingsPairs(const std::vector<std::uint8_t>& blob);

    // True when the blob is nothing but complete pairs.
    bool well_formed() const { return well_formed_; }
    // Complete pairs in the blob, duplicates included.
    std::size_t count() const { return count_; }
    // The value of the first pair whose key is `key`, or null.
    const std::string_view* Find(std::string_view key) const;

private:
    std::unordered_map<std::string_view, std::string_view> first_;
    std::size_t count_ = 0;
    bool well_formed_ = true;
};

class SettingsBlob {
public:
    SettingsBlob(const SettingsPairs& pairs, std::string prefix) : pairs_(pairs), prefix_(std::move(prefix)) {}

    // Copies the value of the pair whose key is prefix + `key` into `target`
    // and returns true; false, with `target` unchanged, when there is none.
    // Only keys are compared, so a value that spells a key is never taken
    // for one. `flags` is not used.
    bool Read(std::string_view key, std::string& target, unsigned flags) const;
    // Stores whether the value is exactly "true"; false and `target`
    // unchanged when the key is absent.
    bool ReadBool(std::string_view key, bool& target, unsigned flags) const;

private:
    const SettingsPairs& pairs_;
    std::string prefix_;
};

// The prefix of the keys of list entry `index`: "index.".
std::string SettingsEntryPrefix(std::size_t index);
