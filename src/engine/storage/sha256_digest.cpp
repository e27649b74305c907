#include "engine/storage/sha256_digest.h"

#include <openssl/evp.h>

#include "viz/viz_exception.h"

namespace {

// The algorithm, looked up once: a lookup by name on each start would cost
// a search of the library's providers for every record. The fetched
// algorithm is given back when the engine is unloaded, so that a host that
// loads and unloads the engine keeps nothing of it.
class Sha256Algorithm {
public:
    Sha256Algorithm() : fetched_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}
    ~Sha256Algorithm() { EVP_MD_free(fetched_); }
    Sha256Algorithm(const Sha256Algorithm&) = delete;
    Sha256Algorithm& operator=(const Sha256Algorithm&) = delete;

    const EVP_MD* get() const { return fetched_ ? fetched_ : EVP_sha256(); }

private:
    EVP_MD* fetched_;
};

const EVP_MD* sha256()
{
    static const Sha256Algorithm algorithm;
    return algorithm.get();
}

} // namespace

Sha256Digest::Sha256Digest() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free)
{
    if (!context_ || !sha256())
        throw VIZ_Exception("SHA-256 is not available");
    Start();
}

void Sha256Digest::Start()
{
    if (EVP_DigestInit_ex(context_.get(), sha256(), nullptr) != 1)
        throw VIZ_Exception("SHA-256 is not available");
}

void Sha256Digest::Add(const void* bytes, size_t length) { EVP_DigestUpdate(context_.get(), bytes, length); }

std::string Sha256Digest::Hex()
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), value, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string text(size_t(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = kHex[value[i] >> 4];
        text[2 * i + 1] = kHex[value[i] & 15];
    }
    return text;
}

std::string Sha256Digest::Of(const void* bytes, size_t length)
{
    Start();
    Add(bytes, length);
    return Hex();
}
