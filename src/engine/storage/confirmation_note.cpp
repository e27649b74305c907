#include "engine/storage/confirmation_note.h"

#include <cerrno>
#include <cstring>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/storage/record_files.h"
#include "engine/storage/regular_file.h"
#include "engine/storage/sha256_digest.h"
#include "engine/storage/storage_env.h"

namespace {

constexpr size_t kCheckDigits = 16;

// The first kCheckDigits hexadecimal digits of the text's SHA-256.
std::string check_of(Sha256Digest& digest, const std::string& text)
{
    return digest.Of(text.data(), text.size()).substr(0, kCheckDigits);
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
    const std::string check = check_of(digest_, text);
    const std::string line = text + " " + check + "\n";
    if (line.size() > kRecordSize || text.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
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
    // A note this object holds open is cleared through its descriptor
    // without looking at its name again: only its writer makes the note, so
    // a file removed under the name leaves no note that names a record.
    const char record[kRecordSize] = {};
    if ((fd_ >= 0 || Open()) && WriteRecord(record) && (!flush || flush_data(fd_) == 0))
        return true;
    // What the failed write left may still name the record: the name goes,
    // and a later Write makes the note again.
    const int error = errno;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (StorageFs().Unlink(path_.c_str()) == 0 || errno == ENOENT)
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
    Sha256Digest digest;
    return check == check_of(digest, text) ? text : std::string();
}
