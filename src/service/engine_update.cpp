#include "service/engine_update.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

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

// The download that CheckDownloadedEngine passed, for SwapInUpdate.
struct Checked_Download {
    std::mutex lock;
    std::string path;
    std::string digest; // SHA-256 of the whole file as checked
};

Checked_Download& checked()
{
    static Checked_Download c;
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

std::string sha256(const std::vector<unsigned char>& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<const char*>(md), n);
}

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool verify_bytes(const std::vector<unsigned char>& data, const std::string& public_key_pem,
                  std::string* why)
{
    auto fail = [why](const char* text) {
        if (why)
            *why = text;
        return false;
    };
    if (data.size() < kUpdateTrailerSize)
        return fail("no signature trailer");
    const unsigned char* trailer = data.data() + data.size() - kUpdateTrailerSize;
    if (std::memcmp(trailer + kUpdateSignatureSize, kUpdateSignatureMagic, 8) != 0)
        return fail("no signature trailer");
    const size_t payload = data.size() - kUpdateTrailerSize;
    if (le32(trailer + kUpdateSignatureSize + 8) != payload)
        return fail("signature trailer does not match the file length");

    BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key)
        return fail("unreadable public key");
    bool ok = false;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return fail("the public key is not an Ed25519 key");
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1)
        ok = EVP_DigestVerify(md, trailer, kUpdateSignatureSize, data.data(), payload) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok || fail("bad signature");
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
    std::vector<unsigned char> data;
    if (!read_file(from, data))
        return false;
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0)
        return false;
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += size_t(n);
    }
    const bool ok = at == data.size() && ::fsync(fd) == 0;
    return (::close(fd) == 0) && ok;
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
    std::vector<unsigned char> data;
    if (!read_file(path, data)) {
        if (why)
            *why = "unreadable file";
        return false;
    }
    return verify_bytes(data, public_key_pem, why);
}

namespace ViviZuruvodUpdate {

bool DownloadUpdate(ServiceControlInterfaceEx* context)
{
    return DownloadUpdateWith(context, Update_Options());
}

bool DownloadUpdateWith(ServiceControlInterfaceEx* context, const Update_Options& options)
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
    {
        std::lock_guard<std::mutex> g(checked().lock);
        if (checked().path == target) {
            checked().path.clear();
            checked().digest.clear();
        }
    }
    ::unlink(target.c_str());
    ZUV::HttpGetClient client;
    if (client.Open(target.c_str(), "w+b") != ZUV::http_ok)
        return false;
    client.SetTimeouts(options.connect_timeout_ms, options.receive_timeout_ms);
    client.SetCancel(options.cancel);
    const ZUV::Http_Result r = client.Get(url.c_str(), kUserAgent);
    if (r.status != ZUV::http_class_success)
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] error: update not found\n");
    else
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::DownloadUpdate] update found\n");
    if (r.error != ZUV::http_ok)
        VIZ_OS_Debug_Print("[ViviZuruvodUpdate::Update] Error: can't download file\n");
    // Data that cannot be written out makes the download fail too.
    const bool closed = client.Close();
    return r.status == ZUV::http_class_success && r.error == ZUV::http_ok && closed;
}

bool SwapInUpdate(ServiceControlInterfaceEx* context)
{
    const std::string engine = engine_file(context);
    if (engine.empty())
        return false;
    const std::string download = engine + kDownloadedSuffix;
    const std::string backup = engine + kBackupSuffix;

    std::lock_guard<std::mutex> g(checked().lock);
    std::string expected;
    if (checked().path == download)
        expected = checked().digest;
    checked().path.clear();
    checked().digest.clear();
    std::vector<unsigned char> data;
    if (expected.empty() || !read_file(download, data) || sha256(data) != expected) {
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
    return !checked().path.empty() && checked().path == download;
}

void ForgetUpdate()
{
    std::lock_guard<std::mutex> g(checked().lock);
    checked().path.clear();
    checked().digest.clear();
}

} // namespace ViviZuruvodUpdate

bool CheckDownloadedEngine(ServiceControlInterfaceEx* context)
{
    const std::string engine = engine_file(context);
    if (engine.empty())
        return false;
    const std::string path = engine + kDownloadedSuffix;
    ViviZuruvodUpdate::ForgetUpdate();

    const std::string key_path = platform::keys::KeyDirectory() + "/" + kUpdateKeyFileName;
    std::vector<unsigned char> key;
    if (!read_file(key_path, key)) {
        VIZ_OS_Debug_Print("[CheckDownloadedEngine] can't read the update key %s\n",
                           key_path.c_str());
        remove_download(path);
        return false;
    }
    std::vector<unsigned char> data;
    std::string why;
    if (!read_file(path, data)) {
        why = "unreadable file";
    } else if (verify_bytes(data, std::string(key.begin(), key.end()), &why)) {
        why.clear();
    }
    if (!why.empty()) {
        VIZ_OS_Debug_Print("[CheckDownloadedEngine] %s: %s, deleted\n", path.c_str(), why.c_str());
        remove_download(path);
        return false;
    }
    std::vector<unsigned char> running;
    if (read_file(engine, running) && running == data) {
        VIZ_OS_Debug_Print("[CheckDownloadedEngine] %s is the running engine, not installed again\n",
                           path.c_str());
        remove_download(path);
        return false;
    }
    const std::string digest = sha256(data);
    data.clear();
    data.shrink_to_fit();

    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* e = ::dlerror();
        VIZ_OS_Debug_Print("[CheckDownloadedEngine] can't load %s: %s\n", path.c_str(),
                           e ? e : "unknown error");
        remove_download(path);
        return false;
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
        using Version_Proc = const char* (*)();
        auto version = reinterpret_cast<Version_Proc>(::dlsym(module, "GetEngineVersion"));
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
        remove_download(path);
        return false;
    }
    std::lock_guard<std::mutex> g(checked().lock);
    checked().path = path;
    checked().digest = digest;
    return true;
}
