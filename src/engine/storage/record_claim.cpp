#include "engine/storage/record_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/storage/regular_file.h"

RecordClaim::RecordClaim(const VIZ_String& description)
{
    fd_ = OpenRegularFile(description.c_str());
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
    int locked;
    do
        locked = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
        result_ = Result::taken;
    } else if (locked != 0 && errno != ENOLCK && errno != EINVAL && errno != EOPNOTSUPP) {
        error_ = errno;
        result_ = Result::failed;
    } else {
        // Opened before another process moved it and locked after that
        // process let go: the description is no longer this record's.
        struct stat held, named;
        const bool same = ::fstat(fd_, &held) == 0 && ::stat(description.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        result_ = same ? Result::claimed : Result::gone;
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
