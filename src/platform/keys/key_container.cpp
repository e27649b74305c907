#include "platform/keys/key_container.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "viz/viz_errno_text.h"
#include "viz/viz_fd.h"

namespace platform::keys {
namespace {

// A key file larger than this is not one of ours (a 16384-bit key in PEM
// is about 13 KiB).
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;
// Smallest modulus we accept from a key file, in bytes (1024 bits).
constexpr std::size_t kMinModulusBytes = 128;
// A temporary key file older than this was left by a creation that died.
constexpr time_t kStaleTemporarySeconds = 60;

bool Fail(KeyError* error, KeyStatus status, std::string text)
{
    if (error) {
        error->status = status;
        error->text = std::move(text);
    }
    return false;
}

bool FailErrno(KeyError* error, const std::string& what, int err)
{
    return Fail(error, KeyStatus::kSystem, what + ": " + ErrnoText(err));
}

// Takes the oldest error of this thread's OpenSSL queue as text and empties
// the queue, so that nothing of ours is left for the next OpenSSL user.
bool FailCrypto(KeyError* error, const std::string& what)
{
    unsigned long code = ERR_get_error();
    std::string text = what;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return Fail(error, KeyStatus::kCrypto, std::move(text));
}

struct PkeyCtx {
    EVP_PKEY_CTX* ctx;
    explicit PkeyCtx(EVP_PKEY_CTX* c) : ctx(c) {}
    ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
    PkeyCtx(const PkeyCtx&) = delete;
    PkeyCtx& operator=(const PkeyCtx&) = delete;
};

// A PEM with a passphrase is not ours; refuse it instead of prompting on a
// terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

bool OwnedByUsOrRoot(const struct stat& st)
{
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// The folder must not let other accounts put a key of their own in place.
bool CheckDirectory(int dirfd, const std::string& dir, KeyError* error)
{
    struct stat st;
    if (::fstat(dirfd, &st) != 0)
        return FailErrno(error, "Cannot examine key directory " + dir, errno);
    if (!OwnedByUsOrRoot(st))
        return Fail(error, KeyStatus::kUnsafe,
                    "Key directory " + dir + " belongs to another account (uid " +
                        std::to_string(st.st_uid) + "); refusing it");
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        return Fail(error, KeyStatus::kUnsafe,
                    "Key directory " + dir + " is writable by other accounts (mode " + mode +
                        "); refusing it");
    }
    // The folder's group may read it (a group of the administrators and the
    // service's account, set up on purpose); others could list it: ours is
    // tightened, anyone else's refused.
    if (st.st_mode & 007) {
        if (st.st_uid != ::geteuid())
            return Fail(error, KeyStatus::kUnsafe,
                        "Key directory " + dir + " is open to other accounts (mode " + mode +
                            "); refusing it: make it 0700 (or 0750 for its group)");
        if (::fchmod(dirfd, st.st_mode & 0750) != 0)
            return FailErrno(error, "Cannot close key directory " + dir + " to other accounts", errno);
    }
    return true;
}

bool OpenDirectory(const std::string& dir, int* out, KeyError* error)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT)
            return Fail(error, KeyStatus::kNoContainer, "Key directory " + dir + " does not exist");
        return FailErrno(error, "Cannot open key directory " + dir, err);
    }
    *out = fd;
    return true;
}

// The key directory, open and checked; -1 with the reason in `error`.
int OpenCheckedDirectory(KeyError* error)
{
    const std::string dir = KeyDirectory();
    int raw = -1;
    if (!OpenDirectory(dir, &raw, error))
        return -1;
    if (!CheckDirectory(raw, dir, error)) {
        ::close(raw);
        return -1;
    }
    return raw;
}

// A file of the key directory by its name.
std::string KeyDirectoryFile(std::string_view file_name)
{
    std::string dir = KeyDirectory();
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + std::string(file_name);
}

// Creates the key directory (0700) and any missing parent (0755).
bool MakeDirectory(const std::string& dir, KeyError* error)
{
    std::string path;
    std::size_t pos = 0;
    while (pos <= dir.size()) {
        std::size_t next = dir.find('/', pos);
        if (next == std::string::npos)
            next = dir.size();
        path = dir.substr(0, next);
        pos = next + 1;
        if (path.empty())
            continue;
        bool last = next >= dir.size() || dir.find_first_not_of('/', next) == std::string::npos;
        if (::mkdir(path.c_str(), last ? 0700 : 0755) == 0) {
            // The umask may have taken bits away or, with an odd umask, not;
            // the key folder gets exactly 0700.
            if (last && ::chmod(path.c_str(), 0700) != 0)
                return FailErrno(error, "Cannot set mode of key directory " + path, errno);
        } else if (errno != EEXIST) {
            return FailErrno(error, "Cannot create key directory " + path, errno);
        }
        if (last)
            break;
    }
    return true;
}

// Opens `file` of an open key directory and reads it whole, refusing a
// link, anything but a regular file, a file of another account (root's and
// ours are accepted) and a file with any of the mode bits `forbidden`.
// `advice` tells how to mend a refused mode. The bytes read are the
// caller's to wipe.
bool ReadCheckedFile(int dirfd, const std::string& file, const std::string& path, mode_t forbidden,
                     const char* refused_as, const char* advice, std::vector<unsigned char>* data,
                     KeyError* error)
{
    int raw = ::openat(dirfd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) {
        int err = errno;
        if (err == ENOENT)
            return Fail(error, KeyStatus::kNoContainer, "Key file " + path + " does not exist");
        if (err == ELOOP)
            return Fail(error, KeyStatus::kUnsafe, "Key file " + path + " is a symbolic link; refusing it");
        return FailErrno(error, "Cannot open key file " + path, err);
    }
    Fd fd(raw);
    struct stat st;
    if (::fstat(fd.fd, &st) != 0)
        return FailErrno(error, "Cannot examine key file " + path, errno);
    if (!S_ISREG(st.st_mode))
        return Fail(error, KeyStatus::kUnsafe, "Key file " + path + " is not a regular file; refusing it");
    if (!OwnedByUsOrRoot(st))
        return Fail(error, KeyStatus::kUnsafe,
                    "Key file " + path + " belongs to another account (uid " + std::to_string(st.st_uid) +
                        "); refusing it");
    if (st.st_mode & forbidden) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Fail(error, KeyStatus::kUnsafe,
                    "Key file " + path + " is " + refused_as + " other accounts (mode " + mode + "); refusing it: " +
                        advice);
    }
    if (st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > kMaxKeyFileSize)
        return Fail(error, KeyStatus::kBadKey, "Key file " + path + " has an implausible size");

    data->assign(static_cast<std::size_t>(st.st_size), 0);
    std::size_t got = 0;
    while (got < data->size()) {
        ssize_t n = ::read(fd.fd, data->data() + got, data->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            OPENSSL_cleanse(data->data(), data->size());
            data->clear();
            return FailErrno(error, "Cannot read key file " + path, err);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    data->resize(got);
    return true;
}

// Reads and checks the key file of a container in an open key directory.
bool ReadKeyFile(int dirfd, std::string_view name, EVP_PKEY** out, KeyError* error)
{
    const std::string path = KeyFilePath(name);
    std::vector<unsigned char> pem;
    // Readable by the file's group at most (see CheckDirectory).
    if (!ReadCheckedFile(dirfd, std::string(name) + ".pem", path, 037, "accessible to",
                         "make it 0600 (or 0640 for its group)", &pem, error)) {
        if (error && error->status == KeyStatus::kNoContainer)
            error->text = "Key container " + path + " does not exist";
        return false;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key) {
        ERR_clear_error();
        return Fail(error, KeyStatus::kBadKey, "Key file " + path + " holds no readable private key");
    }
    if (!EVP_PKEY_is_a(key, "RSA") || static_cast<std::size_t>(EVP_PKEY_get_size(key)) < kMinModulusBytes) {
        EVP_PKEY_free(key);
        return Fail(error, KeyStatus::kBadKey, "Key file " + path + " holds no RSA key of at least 1024 bits");
    }
    *out = key;
    return true;
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::atomic<unsigned> temp_counter{0};

} // namespace

std::string KeyDirectory()
{
    const char* env = std::getenv(kKeyDirectoryEnv);
    if (env && *env)
        return env;
    return kDefaultKeyDirectory;
}

bool IsValidContainerName(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::string KeyFilePath(std::string_view name)
{
    return KeyDirectoryFile(std::string(name) + ".pem");
}

bool ReadPublicKeyFile(std::string_view file_name, std::string* pem, KeyError* error)
{
    if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name[0] == '.')
        return Fail(error, KeyStatus::kBadName, "Invalid key file name '" + std::string(file_name) + "'");
    Fd dirfd(OpenCheckedDirectory(error));
    if (dirfd.fd < 0)
        return false;
    const std::string path = KeyDirectoryFile(file_name);
    std::vector<unsigned char> data;
    // A public key may be read by anyone; whoever may change it decides
    // what is trusted.
    if (!ReadCheckedFile(dirfd.fd, std::string(file_name), path, S_IWGRP | S_IWOTH, "writable by",
                         "make it 0644 and root's", &data, error))
        return false;
    pem->assign(data.begin(), data.end());
    if (error)
        *error = KeyError{};
    return true;
}

void WipeMemory(void* data, std::size_t size)
{
    if (data && size)
        OPENSSL_cleanse(data, size);
}

void RemoveStaleKeyTemporaries(std::string_view name)
{
    if (!IsValidContainerName(name))
        return;
    // The names Create gives its temporaries: "." + name + ".pem.tmp." and
    // a suffix of its own.
    const std::string prefix = "." + std::string(name) + ".pem.tmp.";
    DIR* d = ::opendir(KeyDirectory().c_str());
    if (d == nullptr)
        return;
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            now - st.st_mtime >= kStaleTemporarySeconds) {
            ::unlinkat(::dirfd(d), e->d_name, 0);
        }
    }
    ::closedir(d);
}

KeyContainer::~KeyContainer() { Close(); }

void KeyContainer::Close()
{
    EVP_PKEY_free(key_);
    key_ = nullptr;
}

bool KeyContainer::Adopt(evp_pkey_st* key, KeyError* error)
{
    Close();
    key_ = key;
    if (error)
        *error = KeyError{};
    return true;
}

bool KeyContainer::Open(std::string_view name, KeyError* error)
{
    Close();
    if (!IsValidContainerName(name))
        return Fail(error, KeyStatus::kBadName, "Invalid key container name '" + std::string(name) + "'");
    Fd dirfd(OpenCheckedDirectory(error));
    if (dirfd.fd < 0)
        return false;
    EVP_PKEY* key = nullptr;
    if (!ReadKeyFile(dirfd.fd, name, &key, error))
        return false;
    return Adopt(key, error);
}

bool KeyContainer::Create(std::string_view name, KeyError* error)
{
    Close();
    if (!IsValidContainerName(name))
        return Fail(error, KeyStatus::kBadName, "Invalid key container name '" + std::string(name) + "'");
    const std::string dir = KeyDirectory();
    if (!MakeDirectory(dir, error))
        return false;
    int raw = -1;
    if (!OpenDirectory(dir, &raw, error))
        return false;
    Fd dirfd(raw);
    if (!CheckDirectory(dirfd.fd, dir, error))
        return false;

    EVP_PKEY* existing = nullptr;
    KeyError probe;
    if (ReadKeyFile(dirfd.fd, name, &existing, &probe))
        return Adopt(existing, error);
    if (probe.status != KeyStatus::kNoContainer) {
        if (error)
            *error = probe;
        return false;
    }

    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kKeyBits));
    if (!key)
        return FailCrypto(error, "Cannot generate an RSA key pair");

    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)) {
        BIO_free(bio);
        EVP_PKEY_free(key);
        return FailCrypto(error, "Cannot encode the new key pair");
    }
    char* pem = nullptr;
    long pem_size = BIO_get_mem_data(bio, &pem);

    // The key reaches its name only complete and on disk: written under a
    // temporary name, flushed, then linked. link() fails when the name
    // exists, so of two processes creating the container at once exactly one
    // wins and the other takes the winner's key.
    const std::string final_name = std::string(name) + ".pem";
    std::string temp_name;
    int tfd = -1;
    for (int attempt = 0; attempt < 100 && tfd < 0; ++attempt) {
        unsigned char rnd[4] = {0, 0, 0, 0};
        RAND_bytes(rnd, sizeof rnd);
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%u.%02x%02x%02x%02x", static_cast<long>(::getpid()),
                      temp_counter.fetch_add(1), rnd[0], rnd[1], rnd[2], rnd[3]);
        temp_name = "." + final_name + suffix;
        tfd = ::openat(dirfd.fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (tfd < 0 && errno != EEXIST)
            break;
    }
    if (tfd < 0) {
        int err = errno;
        BIO_free(bio);
        EVP_PKEY_free(key);
        ERR_clear_error();
        return FailErrno(error, "Cannot create a key file in " + dir, err);
    }
    bool written = ::fchmod(tfd, 0600) == 0 && WriteAll(tfd, pem, static_cast<std::size_t>(pem_size)) &&
        ::fsync(tfd) == 0;
    int write_err = errno;
    OPENSSL_cleanse(pem, static_cast<std::size_t>(pem_size));
    BIO_free(bio);
    ::close(tfd);
    if (!written) {
        ::unlinkat(dirfd.fd, temp_name.c_str(), 0);
        EVP_PKEY_free(key);
        return FailErrno(error, "Cannot write a key file in " + dir, write_err);
    }
    int link_result = ::linkat(dirfd.fd, temp_name.c_str(), dirfd.fd, final_name.c_str(), 0);
    int link_err = errno;
    ::unlinkat(dirfd.fd, temp_name.c_str(), 0);
    if (link_result != 0) {
        EVP_PKEY_free(key);
        if (link_err != EEXIST)
            return FailErrno(error, "Cannot store key file " + KeyFilePath(name), link_err);
        // Someone else created it first: use theirs.
        EVP_PKEY* theirs = nullptr;
        if (!ReadKeyFile(dirfd.fd, name, &theirs, error))
            return false;
        return Adopt(theirs, error);
    }
    ::fsync(dirfd.fd);
    return Adopt(key, error);
}

std::size_t KeyContainer::CipherBlockSize() const
{
    if (!key_)
        return 0;
    int size = EVP_PKEY_get_size(key_);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

std::size_t KeyContainer::PlainBlockSize() const
{
    std::size_t c = CipherBlockSize();
    return c > kPkcs1Overhead ? c - kPkcs1Overhead : 0;
}

bool KeyContainer::EncryptBlock(const std::uint8_t* plain, std::size_t size, std::uint8_t* out,
                                KeyError* error) const
{
    if (!key_)
        return Fail(error, KeyStatus::kCrypto, "Key container is not open");
    const std::size_t c = CipherBlockSize();
    if (size > PlainBlockSize())
        return Fail(error, KeyStatus::kCrypto, "Block too long for the key");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    if (!ctx.ctx || EVP_PKEY_encrypt_init(ctx.ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.ctx, RSA_PKCS1_PADDING) <= 0)
        return FailCrypto(error, "Cannot prepare RSA encryption");
    std::size_t out_size = c;
    if (EVP_PKEY_encrypt(ctx.ctx, out, &out_size, plain, size) <= 0)
        return FailCrypto(error, "RSA encryption failed");
    if (out_size != c)
        return Fail(error, KeyStatus::kCrypto, "RSA encryption gave a block of unexpected size");
    return true;
}

bool KeyContainer::DecryptBlock(const std::uint8_t* cipher, std::vector<std::uint8_t>* plain,
                                KeyError* error) const
{
    return DecryptBlocks(cipher, 1, plain, error);
}

bool KeyContainer::DecryptBlocks(const std::uint8_t* cipher, std::size_t count, std::vector<std::uint8_t>* plain,
                                 KeyError* error) const
{
    if (!key_)
        return Fail(error, KeyStatus::kCrypto, "Key container is not open");
    const std::size_t c = CipherBlockSize();
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    if (!ctx.ctx || EVP_PKEY_decrypt_init(ctx.ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.ctx, RSA_PKCS1_PADDING) <= 0)
        return FailCrypto(error, "Cannot prepare RSA decryption");
    // OpenSSL releases from 3.2 on answer bad padding with random bytes
    // instead of an error ("implicit rejection"); a wrong key must fail.
    // Older releases do not know the parameter and ignore it.
    unsigned int implicit_rejection = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicit_rejection),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx.ctx, params);
    std::vector<std::uint8_t> out(c);
    for (std::size_t i = 0; i < count; ++i) {
        ERR_clear_error();
        std::size_t out_size = out.size();
        if (EVP_PKEY_decrypt(ctx.ctx, out.data(), &out_size, cipher + i * c, c) <= 0) {
            OPENSSL_cleanse(out.data(), out.size());
            return FailCrypto(error, "RSA decryption failed");
        }
        plain->insert(plain->end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_size));
    }
    OPENSSL_cleanse(out.data(), out.size());
    return true;
}

bool KeyContainer::Delete(std::string_view name, KeyError* error)
{
    if (!IsValidContainerName(name))
        return Fail(error, KeyStatus::kBadName, "Invalid key container name '" + std::string(name) + "'");
    const std::string path = KeyFilePath(name);
    if (::unlink(path.c_str()) != 0) {
        int err = errno;
        if (err == ENOENT)
            return Fail(error, KeyStatus::kNoContainer, "Key container " + path + " does not exist");
        return FailErrno(error, "Cannot delete key file " + path, err);
    }
    if (error)
        *error = KeyError{};
    return true;
}

} // namespace platform::keys
