// The query server's proof of the service password: a random challenge and
// the check of the client's digest of password and challenge.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "engine/database/database_manager.h"
#include "viz/viz_exception.h"

namespace {

void Hex(const unsigned char* bytes, size_t n, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = 0;
}

} // namespace

VIZ_String DataBaseManager::MakeToken()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw VIZ_Exception("No random token");
    char text[33];
    Hex(bytes, sizeof bytes, text);
    return VIZ_String(text);
}

bool DataBaseManager::HasServicePassword()
{
    VIZ_Guard g(state_lock_);
    return !service_password_.empty();
}

bool DataBaseManager::CheckDigest(const char* token, const char* digest)
{
    if (!token || !digest)
        return false;
    // The password is rewritten by every (re)initialisation: take a copy.
    std::string text;
    {
        VIZ_Guard g(state_lock_);
        text = service_password_;
    }
    if (text.empty())
        return false;
    text += token;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    bool ok = EVP_Digest(text.data(), text.size(), md, &md_len, EVP_sha1(), nullptr) == 1;
    OPENSSL_cleanse(text.data(), text.size());
    if (!ok || md_len != 20)
        return false;
    char expected[41];
    Hex(md, 20, expected);
    bool match = strlen(digest) == 40 && CRYPTO_memcmp(expected, digest, 40) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    OPENSSL_cleanse(md, sizeof md);
    return match;
}
