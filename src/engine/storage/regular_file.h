// Opening the storage tree's files as regular files only: a symbolic link
// in the last component is not followed and a FIFO's writer is not waited
// on, so that a name planted in a shared folder cannot send a reader or a
// writer elsewhere or block it.
//
// Threads: any. Failures: -1 with errno set (ELOOP for a link, EINVAL for
// anything else that is no regular file); nothing throws.
#pragma once

// Opens path with flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added;
// mode is used when flags hold O_CREAT) and checks that it is a regular
// file: the descriptor, or -1 with errno set.
int OpenRegularFile(const char* path, int flags, int mode = 0644);
// The same for reading.
int OpenRegularFile(const char* path);
