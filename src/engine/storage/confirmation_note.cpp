#include "engine/storage/confirmation_note.h"

#include <cerrno>
#include <cstring>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "engine/storage/record_files.h"
#include "engine/storage/regular_file.h"

namespace {

constexpr size_t kCheckDigits = 16;

// The first kCheckDigits hexadecimal digits of the text's SHA-256; empty
// when SHA-256 is not available.
std::string check_of(const std::string& text)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), value, &length, EVP_sha256(), nullptr) != 1 ||
        length < kCheckDigits / 2)
        return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < kCheckDigits / 2; ++i) {
        out += hex[value[i] >> 4];
        out += hex[value[i] & 15];
    }
    return out;
}

} // namespace

ConfirmationNote::ConfirmationNote(std::string path) : path_(std::move(path)) {}

ConfirmationNote::~ConfirmationNote()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool ConfirmationNote::Open()
{
    if (fd_ >= 0) {
        // A note removed or replaced under its name has no link left.
        struct stat st;
        if (::fstat(fd_, &st) == 0 && st.st_nlink > 0)
            return true;
        ::close(fd_);
        fd_ = -1;
    }
    fd_ = OpenRegularFile(path_.c_str(), O_RDWR | O_CREAT);
    return fd_ >= 0;
}

bool ConfirmationNote::WriteRecord(const char* record) { return pwrite_all(fd_, record, kRecordSize, 0); }

bool ConfirmationNote::Write(const std::string& text)
{
    const std::string check = check_of(text);
    const std::string line = text + " " + check + "\n";
    if (check.empty() || line.size() > kRecordSize || text.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    char record[kRecordSize] = {};
    std::memcpy(record, line.data(), line.size());
    return Open() && WriteRecord(record) && flush_data(fd_) == 0;
}

bool ConfirmationNote::Clear(bool flush)
{
    // Not written by this object: a note left by another run may name a
    // record all the same.
    if (fd_ < 0 && Read(path_).empty())
        return true;
    const char record[kRecordSize] = {};
    if (Open() && WriteRecord(record) && (!flush || flush_data(fd_) == 0))
        return true;
    // What the failed write left may still name the record: the name goes,
    // and a later Write makes the note again.
    const int error = errno;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT)
        return !flush || sync_parent_folder(path_.c_str());
    errno = error;
    return false;
}

std::string ConfirmationNote::Read(const std::string& path)
{
    const int fd = OpenRegularFile(path.c_str(), O_RDONLY);
    if (fd < 0)
        return std::string();
    char record[kRecordSize];
    ssize_t n;
    do
        n = ::pread(fd, record, sizeof record, 0);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return std::string();
    const char* end = static_cast<const char*>(std::memchr(record, '\n', size_t(n)));
    const char* space = end ? static_cast<const char*>(::memrchr(record, ' ', size_t(end - record))) : nullptr;
    if (!space || std::memchr(record, '\0', size_t(end - record)))
        return std::string();
    const std::string text(record, size_t(space - record));
    const std::string check(space + 1, size_t(end - space - 1));
    return check == check_of(text) ? text : std::string();
}
