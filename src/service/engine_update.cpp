#include "service/engine_update.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keys/key_container.h"
#include "service/http_client.h"
#include "service/service_control_interface.h"
#include "viz/viz_build_info.h"
#include "viz/viz_exception.h"

#ifndef QVA_PROJECT_VERSION
#define QVA_PROJECT_VERSION "11.0.2"
#endif

namespace {

constexpr const char kUserAgent[] = "ViviZuruvodUpdate";

// The download: the descriptor it was written through stays open, so the
// check reads, and loads, exactly those bytes whatever happens to the name.
struct CheckedDownload {
    std::mutex lock;
    std::string path;
    int fd = -1;
    bool passed = false; // CheckDownloadedEngine passed it
    std::string digest;  // SHA-256 of the whole file as checked

    // Under the lock.
    void forget()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        path.clear();
        passed = false;
        digest.clear();
    }
};

CheckedDownload& checked()
{
    static CheckedDownload c;
    return c;
}

std::string engine_file(ServiceControlInterfaceEx* context)
{
    const char* v = context ? context->DoGetValue("engine", "filename") : nullptr;
    return v ? std::string(v) : std::string();
}

bool read_file(const std::string& path, std::vector<unsigned char>& data)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    data.clear();
    unsigned char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.insert(data.end(), block, block + n);
    }
    ::close(fd);
    return true;
}

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool pread_all(int fd, void* into, size_t size, off_t at)
{
    auto* p = static_cast<unsigned char*>(into);
    while (size) {
        const ssize_t n = ::pread(fd, p, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += n;
        size -= size_t(n);
    }
    return true;
}

// The length of the signed payload when the file of `size` bytes ends with
// a trailer that matches it; -1 otherwise. Reads the trailer only.
int64_t payload_length(int fd, uint64_t size, unsigned char* trailer, std::string* why)
{
    if (size < kUpdateTrailerSize) {
        *why = "no signature trailer";
        return -1;
    }
    if (!pread_all(fd, trailer, kUpdateTrailerSize, off_t(size - kUpdateTrailerSize))) {
        *why = "unreadable file";
        return -1;
    }
    if (std::memcmp(trailer + kUpdateSignatureSize, kUpdateSignatureMagic, 8) != 0) {
        *why = "no signature trailer";
        return -1;
    }
    if (le32(trailer + kUpdateSignatureSize + 8) != size - kUpdateTrailerSize) {
        *why = "signature trailer does not match the file length";
        return -1;
    }
    return int64_t(size - kUpdateTrailerSize);
}

// A read-only view of an open file, unmapped by the destructor.
class FileView {
public:
    FileView(int fd, size_t size)
        : size_(size), data_(size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr) {}
    ~FileView()
    {
        if (ok() && size_)
            ::munmap(data_, size_);
    }
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    bool ok() const { return data_ != MAP_FAILED; }
    const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }

private:
    size_t size_;
    void* data_;
};

std::string sha256(const unsigned char* data, size_t size)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data, size, md, &n, EVP_sha256(), nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<const char*>(md), n);
}

// SHA-256 of an open file, read in blocks.
std::string sha256_of(int fd)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    unsigned char block[65536];
    for (off_t at = 0; ok;) {
        const ssize_t n = ::pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = EVP_DigestUpdate(md, block, size_t(n)) == 1;
        at += n;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(md, out, &len) == 1;
    EVP_MD_CTX_free(md);
    return ok ? std::string(reinterpret_cast<const char*>(out), len) : std::string();
}

// Verifies the signed file behind fd, of at most max_size bytes: the
// trailer first, then the signature over the payload. Ed25519 signs the
// message in one piece, so the payload is verified from a read-only
// mapping of the descriptor (file pages, bounded by max_size), never
// copied. digest (optional) gets the SHA-256 of the whole file.
bool verify_fd(int fd, uint64_t max_size, const std::string& public_key_pem, std::string* why,
               std::string* digest)
{
    auto fail = [why](const char* text) {
        *why = text;
        return false;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail("unreadable file");
    if (uint64_t(st.st_size) > max_size)
        return fail("larger than the largest engine accepted");
    unsigned char trailer[kUpdateTrailerSize];
    const int64_t payload = payload_length(fd, uint64_t(st.st_size), trailer, why);
    if (payload < 0)
        return false;

    BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key)
        return fail("unreadable public key");
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return fail("the public key is not an Ed25519 key");
    }
    const FileView view(fd, size_t(st.st_size));
    bool ok = false;
    if (view.ok()) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        if (md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1)
            ok = EVP_DigestVerify(md, trailer, kUpdateSignatureSize, view.data(), size_t(payload)) == 1;
        EVP_MD_CTX_free(md);
        if (ok && digest)
            *digest = sha256(view.data(), size_t(st.st_size));
    }
    EVP_PKEY_free(key);
    if (!view.ok())
        return fail("unreadable file");
    return ok || fail("bad signature");
}

// The payload of a file: without its trailer when it carries one.
int64_t payload_or_whole(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    unsigned char trailer[kUpdateTrailerSize];
    std::string why;
    const int64_t payload = payload_length(fd, uint64_t(st.st_size), trailer, &why);
    return payload >= 0 ? payload : int64_t(st.st_size);
}

// Whether the payloads of two files (trailers left out) are the same
// bytes, compared block by block.
bool same_payload(int a, int b)
{
    const int64_t length = payload_or_whole(a);
    if (length < 0 || length != payload_or_whole(b))
        return false;
    unsigned char x[65536], y[65536];
    for (int64_t at = 0; at < length;) {
        const size_t n = size_t(std::min<int64_t>(sizeof x, length - at));
        if (!pread_all(a, x, n, off_t(at)) || !pread_all(b, y, n, off_t(at)) || std::memcmp(x, y, n) != 0)
            return false;
        at += int64_t(n);
    }
    return true;
}

void remove_download(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        VIZ_OS_Debug_Print("[CheckDownloadedEngine] can't delete %s: %s\n", path.c_str(),
                           std::strerror(errno));
}

// A copy of the file, used when a hard link cannot be made.
bool copy_file(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    bool ok = out >= 0;
    unsigned char block[65536];
    for (off_t at = 0; ok;) {
        const ssize_t n = ::pread(in, block, sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, block + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += std::max<ssize_t>(w, 0);
        }
        at += n;
    }
    ok = ok && ::fsync(out) == 0;
    ::close(in);
    return out >= 0 && ::close(out) == 0 && ok;
}

} // namespace

// ---------------------------------------------------------------------------

double VersionNumber(const char* text)
{
    double total = 0;
    double group = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '.') {
            total = total * 100000 + group;
            group = 0;
        } else if (*p >= '0' && *p <= '9') {
            group = group * 10 + (*p - '0');
        }
    }
    return total * 100000 + group;
}

const char* OwnEngineHostVersion()
{
    const char* v = stamp_info_version();
    if (!v || !*v || std::strcmp(v, "Unknown") == 0)
        return QVA_PROJECT_VERSION;
    return v;
}

bool VerifySignedFile(const std::string& path, const std::string& public_key_pem, std::string* why)
{
    std::string reason;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool ok = fd >= 0 ? verify_fd(fd, kMaxEngineBytes, public_key_pem, &reason, nullptr)
                            : (reason = "unreadable file", false);
    if (fd >= 0)
        ::close(fd);
    if (why)
        *why = reason;
    return ok;
}

namespace ViviZuruvodUpdate {

bool DownloadUpdate(ServiceControlInterfaceEx* context)
{
    return DownloadUpdateWith(context, UpdateOptions());
}

bool DownloadUpdateWith(ServiceControlInterfaceEx* context, const UpdateOptions& options)
{
    VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate]\n");
    if (!context)
        return false;
    const std::string master = context->DoGetValue("params", "master.url");
    const std::string engine = engine_file(context);
    if (engine.empty())
        return false;
    const size_t slash = engine.rfind('/');
    const std::string name = slash == std::string::npos ? engine : engine.substr(slash + 1);
    char port[8];
    std::snprintf(port, sizeof port, "%u", unsigned(options.port));
    const std::string url = "http://" + master + ":" + port + "/" + name;

    const std::string target = engine + kDownloadedSuffix;
    // The record's lock is not held through the download, which may take
    // minutes: a swap meanwhile finds nothing checked and refuses.
    {
        std::lock_guard<std::mutex> g(checked().lock);
        checked().forget();
    }
    // A new file of our own: never written through a planted link or into
    // a file that someone else holds open.
    ::unlink(target.c_str());
    const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    ZUV::HttpGetClient client;
    if (fd < 0 || client.Attach(fd) != ZUV::http_ok) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(target.c_str());
        }
        return false;
    }
    client.SetTimeouts(options.connect_timeout_ms, options.receive_timeout_ms);
    client.SetTimeLimit(options.time_limit_ms);
    client.SetMaxBodySize(options.max_engine_bytes);
    client.SetCancel(options.cancel);
    const ZUV::Http_Result r = client.Get(url.c_str(), kUserAgent);
    if (r.status != ZUV::http_class_success)
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] error: update not found\n");
    else
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] update found\n");
    if (r.error == ZUV::http_body_refused)
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] the download is larger than %llu bytes\n",
                           static_cast<unsigned long long>(options.max_engine_bytes));
    if (r.error != ZUV::http_ok)
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::Update] Error: can't download file\n");
    // Data that cannot be written out makes the download fail too.
    const bool closed = client.Close();
    if (r.status != ZUV::http_class_success || r.error != ZUV::http_ok || !closed) {
        ::close(fd);
        ::unlink(target.c_str());
        return false;
    }
    std::lock_guard<std::mutex> g(checked().lock);
    checked().forget();
    checked().path = target;
    checked().fd = fd;
    return true;
}

bool SwapInUpdate(ServiceControlInterfaceEx* context)
{
    const std::string engine = engine_file(context);
    if (engine.empty())
        return false;
    const std::string download = engine + kDownloadedSuffix;
    const std::string backup = engine + kBackupSuffix;

    std::lock_guard<std::mutex> g(checked().lock);
    // Installed only when the name still leads to the file that was checked
    // and its bytes are still the ones checked.
    bool ok = checked().passed && checked().path == download && checked().fd >= 0;
    struct stat held, named;
    ok = ok && ::fstat(checked().fd, &held) == 0 && ::lstat(download.c_str(), &named) == 0 &&
        S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
        sha256_of(checked().fd) == checked().digest;
    checked().forget();
    if (!ok) {
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::SwapInUpdate] no checked update in %s, "
                           "the engine stays\n",
                           download.c_str());
        ::unlink(download.c_str());
        return false;
    }
    // The engine stays in place until the rename replaces it in one step.
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::SwapInUpdate] can't delete %s: %s\n",
                           backup.c_str(), std::strerror(errno));
        return false;
    }
    if (::link(engine.c_str(), backup.c_str()) != 0 && errno != ENOENT &&
        !copy_file(engine, backup)) {
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::SwapInUpdate] can't keep %s: %s\n",
                           backup.c_str(), std::strerror(errno));
        return false;
    }
    if (::rename(download.c_str(), engine.c_str()) != 0) {
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::SwapInUpdate] can't rename %s: %s\n",
                           download.c_str(), std::strerror(errno));
        return false;
    }
    VIZ_OS_Debug_Print("[ViviZuruvodUpdate::SwapInUpdate] installed %s\n", engine.c_str());
    return true;
}

bool IsUpdateReady(ServiceControlInterfaceEx* context)
{
    const std::string download = engine_file(context) + kDownloadedSuffix;
    std::lock_guard<std::mutex> g(checked().lock);
    return checked().passed && checked().path == download;
}

void ForgetUpdate()
{
    std::lock_guard<std::mutex> g(checked().lock);
    checked().forget();
}

} // namespace ViviZuruvodUpdate

bool CheckDownloadedEngine(ServiceControlInterfaceEx* context)
{
    const std::string engine = engine_file(context);
    if (engine.empty())
        return false;
    const std::string path = engine + kDownloadedSuffix;
    std::lock_guard<std::mutex> g(checked().lock);
    checked().passed = false;
    auto refuse = [&](const std::string& why) {
        VIZ_OS_Debug_Print("[CheckDownloadedEngine] %s\n", why.c_str());
        checked().forget();
        remove_download(path);
        return false;
    };
    if (checked().fd < 0 || checked().path != path)
        return refuse(path + ": not downloaded by this program, deleted");
    const int fd = checked().fd;

    const std::string key_path = platform::keys::KeyDirectory() + "/" + kUpdateKeyFileName;
    std::vector<unsigned char> key;
    if (!read_file(key_path, key))
        return refuse("can't read the update key " + key_path);
    std::string why;
    std::string digest;
    if (!verify_fd(fd, kMaxEngineBytes, std::string(key.begin(), key.end()), &why, &digest))
        return refuse(path + ": " + why + ", deleted");
    const int running = ::open(engine.c_str(), O_RDONLY | O_CLOEXEC);
    const bool same = running >= 0 && same_payload(fd, running);
    if (running >= 0)
        ::close(running);
    if (same)
        return refuse(path + " is the running engine, not installed again");

    // Loaded through the descriptor that was verified: a file put under the
    // download's name meanwhile is never loaded.
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
    void* module = ::dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* e = ::dlerror();
        return refuse("can't load " + path + ": " + (e ? e : "unknown error"));
    }
    static const char* const kEntryPoints[] = {"InitEngineEx", "DoneEngineEx", "RunEngineEx",
                                               "GetEngineVersion"};
    bool ok = true;
    for (const char* name : kEntryPoints) {
        if (!::dlsym(module, name)) {
            VIZ_OS_Debug_Print("[CheckDownloadedEngine] %s lacks %s\n", path.c_str(), name);
            ok = false;
        }
    }
    if (ok) {
        using VersionProc = const char* (*)();
        auto version = reinterpret_cast<VersionProc>(::dlsym(module, "GetEngineVersion"));
        const char* text = version();
        const std::string theirs = text ? text : "";
        const char* own = OwnEngineHostVersion();
        if (VersionNumber(theirs.c_str()) < VersionNumber(own)) {
            VIZ_OS_Debug_Print("[CheckDownloadedEngine] %s has version %s, below %s\n", path.c_str(),
                               theirs.c_str(), own);
            ok = false;
        } else {
            VIZ_OS_Debug_Print("[CheckDownloadedEngine] %s has version %s\n", path.c_str(),
                               theirs.c_str());
        }
    }
    ::dlclose(module);
    if (!ok) {
        checked().forget();
        remove_download(path);
        return false;
    }
    checked().passed = true;
    checked().digest = digest;
    return true;
}
