// Helpers of the settings tests: private key folders, blobs and settings
// files made without ViviZuruvodSettings::Save, a readable dump of a record
// and a capture of the debugger output.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/settings_debug.h"
#include "platform/keys/key_container.h"

namespace settings_test {

using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A folder of its own under the system's temporary folder, removed with
// everything in it at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qva-settings-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points the key directory at a private folder for the life of the object.
class KeyDirScope {
public:
    explicit KeyDirScope(const TempDir& root) : dir_(root / "keys")
    {
        const char* old = std::getenv(platform::keys::kKeyDirectoryEnv);
        if (old)
            old_ = old, had_old_ = true;
        ::setenv(platform::keys::kKeyDirectoryEnv, dir_.c_str(), 1);
    }
    ~KeyDirScope()
    {
        if (had_old_)
            ::setenv(platform::keys::kKeyDirectoryEnv, old_.c_str(), 1);
        else
            ::unsetenv(platform::keys::kKeyDirectoryEnv);
    }
    const std::string& dir() const { return dir_; }
    std::string key_file(const std::string& container = kSettingsContainerName) const
    {
        return dir_ + "/" + container + ".pem";
    }

    // Installs a freshly generated key of `bits` bits as `container`, the way
    // an administrator restoring a backup would (a 1024-bit key keeps the
    // tests quick; the store accepts any RSA key from 1024 bits).
    void InstallKey(unsigned bits = 1024, const std::string& container = kSettingsContainerName) const
    {
        ::mkdir(dir_.c_str(), 0700);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
        ASSERT_NE(key, nullptr);
        std::string path = key_file(container);
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ::fchmod(::fileno(f), 0600);
        ASSERT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
        std::fclose(f);
        EVP_PKEY_free(key);
    }

private:
    std::string dir_;
    std::string old_;
    bool had_old_ = false;
};

inline Bytes MakeBlob(const Pairs& pairs)
{
    Bytes blob;
    for (const auto& [key, value] : pairs) {
        blob.insert(blob.end(), key.begin(), key.end());
        blob.push_back(0);
        blob.insert(blob.end(), value.begin(), value.end());
        blob.push_back(0);
    }
    return blob;
}

inline bool Contains(const Bytes& haystack, const std::string& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

inline Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void PutU32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The file image of `blob`, encrypted block by block with the key of
// `container` straight through the key container layer.
inline Bytes EncryptImage(const Bytes& blob, const std::string& container = kSettingsContainerName,
                          std::uint32_t header_size = 16)
{
    platform::keys::KeyContainer key;
    platform::keys::KeyError error;
    if (!key.Open(container, &error)) {
        ADD_FAILURE() << error.text;
        return {};
    }
    const std::size_t c = key.CipherBlockSize();
    const std::size_t p = key.PlainBlockSize();
    Bytes image;
    PutU32(image, 0x00010203);
    PutU32(image, header_size);
    PutU32(image, 0);
    PutU32(image, static_cast<std::uint32_t>(c));
    image.resize(header_size, 0xEE);
    for (std::size_t at = 0; at < blob.size(); at += p) {
        std::size_t n = std::min(p, blob.size() - at);
        std::size_t base = image.size();
        image.resize(base + c);
        if (!key.EncryptBlock(blob.data() + at, n, image.data() + base, &error))
            ADD_FAILURE() << error.text;
    }
    return image;
}

inline void WriteSettingsFile(const std::string& path, const Pairs& pairs)
{
    WriteBytes(path, EncryptImage(MakeBlob(pairs)));
}

// Every member of a record, one per line, for readable comparisons.
inline std::string Describe(const ViviZuruvodSettings& s)
{
    std::ostringstream out;
    for (const auto& key : ViviZuruvodSettings::GeneralKeys())
        out << key.name << "=" << key.Get(s) << "\n";
    for (std::size_t i = 0; i < s.GetArchives().size(); ++i)
        for (const auto& key : ViviZuruvodParams::Keys())
            out << "archive" << i << "." << key.name << "=" << key.Get(s.GetArchives()[i]) << "\n";
    for (std::size_t j = 0; j < s.GetCdrs().size(); ++j)
        for (const auto& key : CdrParams::Keys())
            if (!(key.flags & kSettingsKeyNotSaved))
                out << "cdr" << j << "." << key.name << "=" << key.Get(s.GetCdrs()[j]) << "\n";
    return out.str();
}

// Collects the store's debugger output while alive.
class DebugCapture {
public:
    DebugCapture()
    {
        previous_ = SetSettingsDebugOutput(&Sink);
        Text().clear();
    }
    ~DebugCapture() { SetSettingsDebugOutput(previous_); }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return Text();
    }

private:
    static void Sink(const char* text)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Text() += text;
    }
    static std::string& Text()
    {
        static std::string text;
        return text;
    }
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    SettingsDebugOutput previous_;
};

// Runs a shell command; returns its exit status and its standard output.
inline std::pair<int, std::string> RunShell(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace settings_test
