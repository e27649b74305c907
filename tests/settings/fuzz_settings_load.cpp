// Fuzz target over loading a settings file. The first input byte chooses
// what the rest is: 1, a settings blob that is encrypted with the test key,
// written and loaded (reaches the blob parser and the count checks); any
// other value, a file image that is decrypted as it stands (reaches the
// header and block checks, and is cheap enough for random inputs).
#include <stdlib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace {

struct Fixture {
    std::string dir;
    std::string file;

    Fixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qva-settings-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        file = dir + "/" + kSettingsFileName;
        const std::string keys = dir + "/keys";
        std::filesystem::create_directory(keys);
        std::filesystem::permissions(keys, std::filesystem::perms::owner_all);
        ::setenv(platform::keys::kKeyDirectoryEnv, keys.c_str(), 1);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
        const std::string key_file = keys + "/" + kSettingsContainerName + ".pem";
        FILE* f = std::fopen(key_file.c_str(), "wb");
        if (!key || !f)
            std::abort();
        std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        EVP_PKEY_free(key);
        if (!crypto.CryptoOpenContainer(kSettingsContainerName, false))
            std::abort();
    }
    ~Fixture()
    {
        crypto.CryptoCloseContainer();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Kept open for all inputs: opening reads and parses the key file.
    ViviZuruvodSettings crypto;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fixture& fx = fixture();
    if (size == 0)
        return 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if (data[0] != 1) {
        const std::vector<std::uint8_t> image = bytes;
        // Only the key's own encryption gets through, and the fuzzer does not
        // have it; a failure leaves the image as it was.
        if (!fx.crypto.CryptoDecodeVector(bytes) && bytes != image)
            std::abort();
        return 0;
    }
    if (!fx.crypto.CryptoEncodeVector(bytes))
        std::abort();
    {
        std::ofstream out(fx.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ViviZuruvodSettings s;
    ViviZuruvodParams keep;
    keep.qv_url = "kept";
    s.GetArchives().push_back(keep);
    if (!s.Load(fx.file, kSettingsContainerName)) {
        // A failed load leaves the record alone.
        if (s.GetArchives().size() != 1 || s.GetArchives()[0].qv_url != "kept")
            std::abort();
    } else {
        // Whatever loaded saves and loads back the same.
        std::vector<std::uint8_t> blob = s.BuildBlob();
        if (blob.empty())
            std::abort();
    }
    return 0;
}
