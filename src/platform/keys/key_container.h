// Machine key containers: named RSA key pairs kept on this machine.
//
// A container is one unencrypted PKCS#8 PEM file "<name>.pem" in the key
// directory (KeyDirectory()). The directory is created 0700 and the file
// 0600; a key file that other accounts could read or replace is refused. A
// directory that others may read or search is tightened to 0700 when it is
// ours, refused otherwise; one that others may write is refused.
// The key pair is made on this machine the first time a container is
// created and is never built into the program. The file protects the
// settings against copies and against other accounts, not against root; it
// must be backed up together with whatever was encrypted with it.
//
// Threads: a KeyContainer object is used by one thread at a time; distinct
// objects (also on the same container name, also in several processes) may
// be used concurrently. Two processes creating one container at the same
// moment end with one key pair, which both of them then use.
//
// Failure: every operation returns false and fills a KeyError; no exception
// leaves this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace platform::keys {

// Environment variable that moves the key directory (tests, runs by
// accounts that cannot write the default folder).
inline constexpr const char* kKeyDirectoryEnv = "SORVALD_KEY_DIR";
inline constexpr const char* kDefaultKeyDirectory = "/var/lib/sorvald/keys";
// Length of the key pairs this layer creates.
inline constexpr unsigned kKeyBits = 3072;
// Bytes that PKCS#1 v1.5 padding takes from every block.
inline constexpr std::size_t kPkcs1Overhead = 11;

enum class KeyStatus {
    kOk,
    kNoContainer, // no key file under that name
    kBadName,     // the name is not a plain file-name word
    kUnsafe,      // the key file or its folder is open to other accounts
    kBadKey,      // the key file exists but holds no usable RSA key
    kSystem,      // a file-system call failed
    kCrypto,      // the cryptographic library failed
};

struct KeyError {
    KeyStatus status = KeyStatus::kOk;
    std::string text; // for people; never holds key material
};

// The key directory: $SORVALD_KEY_DIR when set and not empty, else
// /var/lib/sorvald/keys.
std::string KeyDirectory();

// True when `name` can name a container: 1 to 64 of [A-Za-z0-9_-].
bool IsValidContainerName(std::string_view name);

// The key file of a container (not checked for existence).
std::string KeyFilePath(std::string_view name);

// Reads the public key file `file_name` (a plain file name) of the key
// directory into `pem`. The folder passes the checks a container's does;
// the file must be a regular file, no link, ours or root's, and writable by
// nobody else (readable by all is fine). kNoContainer when it is missing,
// kUnsafe with the reason when a check fails.
bool ReadPublicKeyFile(std::string_view file_name, std::string* pem, KeyError* error);

// Deletes the temporary key files of container `name` that a creation
// killed before it finished left in the key directory (older than a
// minute, so that a creation running right now keeps its file).
void RemoveStaleKeyTemporaries(std::string_view name);

// Overwrites memory that held a secret in a way the compiler keeps.
void WipeMemory(void* data, std::size_t size);

class KeyContainer {
public:
    KeyContainer() = default;
    ~KeyContainer();
    KeyContainer(const KeyContainer&) = delete;
    KeyContainer& operator=(const KeyContainer&) = delete;

    // Opens an existing container. kNoContainer when it does not exist.
    bool Open(std::string_view name, KeyError* error);

    // Makes the container with a new key pair and opens it. When another
    // process or thread created it first, opens that one instead; the result
    // is then also true.
    bool Create(std::string_view name, KeyError* error);

    // Releases the key; harmless when closed.
    void Close();

    bool IsOpen() const { return key_ != nullptr; }

    // Size in bytes of one encrypted block (the modulus length); 0 when
    // closed.
    std::size_t CipherBlockSize() const;
    // Plain bytes that fit into one block: CipherBlockSize() - 11.
    std::size_t PlainBlockSize() const;

    // Encrypts `size` bytes (at most PlainBlockSize()) into exactly
    // CipherBlockSize() bytes at `out`, RSA with PKCS#1 v1.5 padding, the
    // block in big-endian byte order as `openssl pkeyutl` writes it.
    bool EncryptBlock(const std::uint8_t* plain, std::size_t size, std::uint8_t* out,
                      KeyError* error) const;

    // Decrypts one block of CipherBlockSize() bytes and appends its plain
    // bytes to `plain`. A block made with another key fails (bad padding);
    // `plain` is then unchanged.
    bool DecryptBlock(const std::uint8_t* cipher, std::vector<std::uint8_t>* plain,
                      KeyError* error) const;
    // Decrypts `count` consecutive blocks the same way with one prepared
    // context, so that a large file costs its RSA operations and no more.
    // On a failure `plain` keeps the blocks before the failing one.
    bool DecryptBlocks(const std::uint8_t* cipher, std::size_t count, std::vector<std::uint8_t>* plain,
                       KeyError* error) const;

    // Removes a container's key file. Needs no open container.
    static bool Delete(std::string_view name, KeyError* error);

private:
    bool Adopt(evp_pkey_st* key, KeyError* error);

    evp_pkey_st* key_ = nullptr;
};

} // namespace platform::keys
