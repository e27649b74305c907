#include "engine/storage/record_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/storage/file_lock.h"
#include "engine/storage/record_files.h"
#include "engine/storage/regular_file.h"

RecordClaim::RecordClaim(const VIZ_String& description)
{
    struct stat held;
    fd_ = OpenRegularFile(description.c_str(), held);
    if (fd_ < 0) {
        error_ = errno;
        if (error_ == ENOENT)
            result_ = Result::gone;
        else if (error_ == ELOOP || error_ == EINVAL)
            result_ = Result::not_regular;
        else
            result_ = Result::failed;
        return;
    }
    const int locked = ClaimWholeFile(fd_);
    if (locked == EAGAIN) {
        result_ = Result::taken;
    } else if (locked != 0 && !file_system_without_locks(locked)) {
        error_ = locked;
        result_ = Result::failed;
    } else {
        // Opened before another process moved it and locked after that
        // process let go: the description is no longer this record's. The
        // identity of the file held is the open's; its size is read with
        // the name's, after the lock.
        struct stat named;
        const bool same = ::stat(description.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino;
        result_ = same ? Result::claimed : Result::gone;
        if (same)
            size_ = named.st_size;
    }
    if (result_ != Result::claimed) {
        ::close(fd_);
        fd_ = -1;
    }
}

RecordClaim::~RecordClaim()
{
    if (fd_ >= 0)
        ::close(fd_);
}
