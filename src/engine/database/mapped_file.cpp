/*
 * Offers a file's contents as one block of read-only bytes. Open reads a file of up to kReadLimit
 * bytes into a heap buffer and maps a larger one; Close undoes either, and mapped_ records which
 * it was.
 */
#include "engine/database/mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/storage/regular_file.h"
#include "viz/viz_exception.h"

void MappedFile::Open(const char* path, size_t max_size)
{
    // Lets one object be opened again without leaking the previous file.
    Close();
    fd_ = OpenRegularFile(path);
    if (fd_ < 0)
        throw VIZ_Win32_Error("Cannot open %s", path);
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        // Built before Close, whose system calls may change errno.
        VIZ_Win32_Error e("Cannot read the size of %s", path);
        Close();
        throw e;
    }
    // An empty file is refused here because a mapping of length zero is invalid.
    if (st.st_size == 0 || static_cast<unsigned long long>(st.st_size) > max_size) {
        const int error = st.st_size == 0 ? EINVAL : EFBIG;
        Close();
        throw VIZ_Win32_Error(VIZ_Win32_Error::With_Code{}, error, "Cannot map %s", path);
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (size <= kReadLimit) {
        buffer_ = std::make_unique<char[]>(size);
        size_t done = 0;
        while (done < size) {
            // pread may return less than asked, so each round continues at done.
            const ssize_t n = ::pread(fd_, buffer_.get() + done, size - done, off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A file cut short while it is read is read as far as it goes.
                if (n < 0) {
                    VIZ_Win32_Error e("Cannot read %s", path);
                    Close();
                    throw e;
                }
                break;
            }
            done += size_t(n);
        }
        ::close(fd_);
        // The buffer needs no descriptor, and -1 keeps Close from closing it twice.
        fd_ = -1;
        if (done == 0) {
            Close();
            throw VIZ_Win32_Error(VIZ_Win32_Error::With_Code{}, EINVAL, "Cannot map %s", path);
        }
        data_ = buffer_.get();
        size_ = done;
        return;
    }
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (view == MAP_FAILED) {
        VIZ_Win32_Error e("Cannot map %s", path);
        Close();
        throw e;
    }
    data_ = static_cast<const char*>(view);
    size_ = size;
    mapped_ = true;
}

void MappedFile::Close()
{
    // Buffered data belongs to buffer_ and must not reach munmap.
    if (data_ && mapped_)
        ::munmap(const_cast<char*>(data_), size_);
    mapped_ = false;
    buffer_.reset();
    data_ = nullptr;
    size_ = 0;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}
