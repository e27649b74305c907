// Sha256Digest: a SHA-256 computation that keeps its context for reuse, so
// that a digest made for every record costs no allocation and no lookup of
// the algorithm once the first one is made.
//
// Ownership: each object owns its context. Threads: one object per thread
// at a time; objects on different threads are independent (the algorithm
// is looked up once per process). Failures: the constructor throws
// VIZ_Exception "SHA-256 is not available" when the library has none.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/types.h>

class Sha256Digest {
public:
    static constexpr size_t kHexDigits = 64;

    Sha256Digest();

    // Starts a new digest.
    void Start();
    void Add(const void* bytes, size_t length);
    // Ends the digest and gives its value in lowercase hexadecimal
    // (kHexDigits characters).
    std::string Hex();
    // Start, Add and Hex of one piece of bytes.
    std::string Of(const void* bytes, size_t length);

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};
