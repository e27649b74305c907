// The encrypted settings file: key container handling, block encryption
// and the file itself.
//
// Layout (integers unsigned 32-bit little-endian): format tag 0x00010203,
// header size (16), reserved (0), cipher block size c; then the blocks, each
// exactly c bytes, block i the RSA PKCS#1 v1.5 encryption of plain bytes
// i*p up to (i+1)*p, p = c - 11, the last block taking what is left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>

#include "settings/settings.h"
#include "settings/settings_debug.h"
#include "viz/viz_errno_text.h"

namespace {

using platform::keys::KeyError;
using platform::keys::KeyStatus;

constexpr std::uint32_t kFormatTag = 0x00010203;
constexpr std::uint32_t kHeaderSize = 16;
// Far beyond any real settings file; a larger file is not one of ours.
constexpr std::size_t kMaxSettingsFileSize = 16u * 1024 * 1024;

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t GetU32(const std::vector<std::uint8_t>& in, std::size_t at)
{
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
        static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

// A temporary file older than this was left by a save that was killed or
// lost its machine; a younger one may belong to a save running right now.
constexpr time_t kStaleTemporarySeconds = 60;

std::string DirectoryOf(const std::string& file_name)
{
    std::size_t slash = file_name.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return file_name.substr(0, slash);
}

} // namespace

void ViviZuruvodSettings::LogSystemError(const char* prefix) const
{
    SettingsDebugPrint(std::string(prefix) + last_error_ + "\n");
}

bool ViviZuruvodSettings::CryptoOpenContainer(const std::string& container, bool create)
{
    CryptoCloseContainer();
    KeyError error;
    if (!container_.key.Open(container, &error)) {
        if (error.status == KeyStatus::kNoContainer && create) {
            if (!CryptoCreateContainer(container)) {
                LogSystemError("[ViviZuruvodParams::CryptoOpenContainer]Can't CryptoCreateContainer: ");
                return false;
            }
        } else if (error.status == KeyStatus::kBadKey) {
            last_error_ = error.text;
            LogSystemError("[ViviZuruvodParams::CryptoOpenContainer]Can't CryptGetUserKey: ");
            return false;
        } else {
            last_error_ = error.text;
            LogSystemError("[ViviZuruvodParams::CryptoOpenContainer]Can't CryptAcquireContext:");
            return false;
        }
    }
    const std::size_t c = container_.key.CipherBlockSize();
    if (c <= platform::keys::kPkcs1Overhead || c > std::numeric_limits<std::uint32_t>::max()) {
        last_error_ = "the key's block length is unusable";
        LogSystemError("[ViviZuruvodParams::CryptoOpenContainer]Can't CryptGetKeyParam: ");
        return false;
    }
    container_.plain_block_size = static_cast<std::uint32_t>(c - platform::keys::kPkcs1Overhead);
    return true;
}

bool ViviZuruvodSettings::CryptoCreateContainer(const std::string& container)
{
    KeyError error;
    if (container_.key.Create(container, &error))
        return true;
    last_error_ = error.text;
    if (error.status == KeyStatus::kCrypto)
        LogSystemError("[ViviZuruvodParams::CryptoCreateContainer]Can't CryptGenKey: ");
    else
        LogSystemError("[ViviZuruvodParams::CryptoCreateContainer]Can't CryptAcquireContext: ");
    return false;
}

bool ViviZuruvodSettings::CryptoCloseContainer()
{
    container_.key.Close();
    container_.plain_block_size = 0;
    return true;
}

bool ViviZuruvodSettings::CryptoEncodeVector(std::vector<std::uint8_t>& blob)
{
    const std::size_t c = container_.key.CipherBlockSize();
    const std::size_t p = container_.plain_block_size;
    if (c == 0 || p == 0 || p >= c) {
        last_error_ = "the key container is not open";
        LogSystemError("[ViviZuruvodParams::CryptoEncodeVector] Can't CryptEncrypt(1): ");
        return false;
    }
    const std::size_t n = blob.size();
    const std::size_t full = n / p;
    const std::size_t rest = n % p;
    const std::size_t blocks = full + (rest ? 1 : 0);
    // A file that Load would refuse as too large would lock every later
    // load and save out: such settings are refused before anything is
    // written.
    if (blocks > (kMaxSettingsFileSize - kHeaderSize) / c) {
        last_error_ = "the settings are too large: they would make a file of more than " +
            std::to_string(kMaxSettingsFileSize / (1024 * 1024)) + " MiB, which cannot be loaded";
        LogSystemError("[ViviZuruvodParams::CryptoEncodeVector] Can't CryptEncrypt(1): ");
        return false;
    }
    std::vector<std::uint8_t> image;
    image.reserve(kHeaderSize + blocks * c);
    PutU32(image, kFormatTag);
    PutU32(image, kHeaderSize);
    PutU32(image, 0);
    PutU32(image, static_cast<std::uint32_t>(c));
    image.resize(kHeaderSize + blocks * c);
    KeyError error;
    for (std::size_t i = 0; i < full; ++i) {
        if (!container_.key.EncryptBlock(blob.data() + i * p, p, image.data() + kHeaderSize + i * c, &error)) {
            last_error_ = error.text;
            LogSystemError("[ViviZuruvodParams::CryptoEncodeVector] Can't CryptEncrypt(2): ");
            return false;
        }
    }
    if (rest) {
        if (!container_.key.EncryptBlock(blob.data() + full * p, rest, image.data() + kHeaderSize + full * c, &error)) {
            last_error_ = error.text;
            LogSystemError("[ViviZuruvodParams::CryptoEncodeVector] Can't CryptEncrypt(3): ");
            return false;
        }
    }
    platform::keys::WipeMemory(blob.data(), blob.size());
    blob.swap(image);
    return true;
}

bool ViviZuruvodSettings::CryptoDecodeVector(std::vector<std::uint8_t>& image)
{
    auto fail = [this](std::string why) {
        last_error_ = std::move(why);
        LogSystemError("[ViviZuruvodParams::CryptoDecodeVector] Can't CryptDecrypt: ");
        return false;
    };
    const std::size_t key_block = container_.key.CipherBlockSize();
    if (key_block == 0)
        return fail("the key container is not open");
    if (image.size() < kHeaderSize)
        return fail("the file is shorter than its header");
    // The format tag and the reserved word are not examined; the header size
    // is honoured, so a longer header of a later writer can be skipped.
    const std::size_t header = GetU32(image, 4);
    const std::size_t c = GetU32(image, 12);
    if (header < kHeaderSize || header > image.size())
        return fail("the file's header size is invalid");
    if (c != key_block)
        return fail("the file's block size does not match the key");
    const std::size_t area = image.size() - header;
    if (area == 0)
        return fail("the file holds no settings");
    if (area % c != 0)
        return fail("the file is truncated inside a block");

    std::vector<std::uint8_t> plain;
    plain.reserve(area);
    KeyError error;
    if (!container_.key.DecryptBlocks(image.data() + header, area / c, &plain, &error)) {
        platform::keys::WipeMemory(plain.data(), plain.size());
        return fail(error.text);
    }
    image.swap(plain);
    return true;
}

std::string SettingsFileInPlace(const std::string& file_name)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(file_name.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return file_name;
    const std::string named(target, static_cast<std::size_t>(n));
    if (named[0] == '/')
        return named;
    const std::size_t slash = file_name.find_last_of('/');
    return slash == std::string::npos ? named : file_name.substr(0, slash + 1) + named;
}

bool ViviZuruvodSettings::SaveFile(const std::string& file_name, const std::vector<std::uint8_t>& bytes)
{
    auto fail = [this](const std::string& what, int err) {
        last_error_ = what + ": " + ErrnoText(err);
        LogSystemError("[ViviZuruvodParams::SaveFile]");
        return false;
    };
    // Written beside the target under a unique name, flushed, then renamed
    // over it: a crash or a full disk leaves either the old file or the new
    // one, never a part of either.
    std::string temp = file_name + ".tmp.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("Cannot create " + file_name + ".tmp", errno);
    // The new file keeps what the old one's group was given (read and
    // write at most: the group of a service account and its
    // administrators), and its group where this account may give it.
    struct stat old_file {};
    if (::stat(file_name.c_str(), &old_file) == 0 && (old_file.st_mode & 0060) != 0) {
        ::fchmod(fd, 0600 | (old_file.st_mode & 0060));
        if (::fchown(fd, static_cast<uid_t>(-1), old_file.st_gid) != 0) {
            // Not a member of that group: the file stays with this
            // account's group.
        }
    }
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail("Cannot write " + temp, err);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail("Cannot flush " + temp, err);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail("Cannot close " + temp, err);
    }
    if (SettingsSaveHook hook = SettingsSaveHookForTesting())
        hook(temp.c_str());
    if (::rename(temp.c_str(), file_name.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail("Cannot rename " + temp + " to " + file_name, err);
    }
    // Makes the rename itself durable; until then a power loss may bring
    // back the old file, so a failed flush is a failed save.
    const std::string dir = DirectoryOf(file_name);
    int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return fail("Cannot open the folder " + dir + " to flush it", errno);
    if (::fsync(dirfd) != 0) {
        int err = errno;
        ::close(dirfd);
        return fail("Cannot flush the folder " + dir + " after the new " + file_name + " was put in place", err);
    }
    ::close(dirfd);
    return true;
}

void ViviZuruvodSettings::RemoveStaleTemporaries(const std::string& file_name)
{
    const std::string dir = DirectoryOf(file_name);
    const std::size_t slash = file_name.find_last_of('/');
    // The names SaveFile gives its temporaries: the file's name, ".tmp." and
    // the six characters mkostemp chose.
    const std::string prefix = (slash == std::string::npos ? file_name : file_name.substr(slash + 1)) + ".tmp.";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat st;
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            now - st.st_mtime < kStaleTemporarySeconds) {
            continue;
        }
        if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0)
            SettingsDebugPrint("[ViviZuruvodParams::SaveFile] removed the stale temporary file " + dir + "/" + name + "\n");
    }
    ::closedir(d);
}

bool ViviZuruvodSettings::LoadFile(const std::string& file_name, std::vector<std::uint8_t>& bytes)
{
    int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        last_error_ = "Cannot open " + file_name + ": " + ErrnoText(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        last_error_ = file_name + " is not a regular file";
        ::close(fd);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileSize) {
        last_error_ = file_name + " is too large to be a settings file";
        ::close(fd);
        return false;
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            last_error_ = "Cannot read " + file_name + ": " + ErrnoText(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != data.size()) {
        last_error_ = file_name + " became shorter while it was read";
        return false;
    }
    bytes.swap(data);
    return true;
}

bool ViviZuruvodSettings::DeleteContainer(const std::string& container)
{
    KeyError error;
    if (platform::keys::KeyContainer::Delete(container, &error))
        return true;
    last_error_ = error.text;
    LogSystemError("[ViviZuruvodParams::DeleteContainer] Can't CryptAcquireContext: ");
    return false;
}

bool ViviZuruvodSettings::CryptoSetContainerAccess(const std::string& /*container*/,
                                                   const std::string& /*account*/)
{
    last_error_ = "granting another account access to a key container is not supported on this system";
    LogSystemError("[ViviZuruvodParams::CryptoSetContainerAccess]");
    return false;
}
