// Opening the storage tree's files as regular files only: a symbolic link
// in the last component is not followed and a FIFO's writer is not waited
// on, so that a name planted in a shared folder cannot send a reader or a
// writer elsewhere or block it.
//
// Threads: any. Failures: -1 with errno set (ELOOP for a link, EINVAL for
// anything else that is no regular file); nothing throws.
#pragma once

#include <sys/stat.h>

// Opens path with flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added;
// mode is used when flags hold O_CREAT) and checks that it is a regular
// file: the descriptor, or -1 with errno set.
int OpenRegularFile(const char* path, int flags, int mode = 0644);
// The same for reading.
int OpenRegularFile(const char* path);
// The same for reading, with the file's status as the check saw it in st.
int OpenRegularFile(const char* path, struct stat& st);
// Whether path names a regular file (a link in the last component is not
// followed), without opening it: errno ENOENT, EINVAL or the lstat failure
// when not.
bool IsRegularFile(const char* path);
