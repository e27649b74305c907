// Opening the storage tree's files as regular files only: no symbolic link
// on the way is followed (storage_env.h) and a FIFO's writer is not waited
// on, so that a name planted in a shared folder cannot send a reader or a
// writer elsewhere or block it.
//
// Threads: any. Failures: -1 with errno set (ELOOP for a link, EINVAL for
// anything else that is no regular file); nothing throws.
#pragma once

#include <sys/stat.h>

#include <cstdio>

// Opens path with flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added;
// mode is used when flags hold O_CREAT) and checks that it is a regular
// file: the descriptor, or -1 with errno set.
int OpenRegularFile(const char* path, int flags, int mode = 0644);
// The same for reading.
int OpenRegularFile(const char* path);
// The same for reading, with the file's status as the check saw it in st.
int OpenRegularFile(const char* path, struct stat& st);
// Whether path names a regular file (no link on the way followed),
// without opening it for reading: errno ENOENT, EINVAL or the lstat failure
// when not.
bool IsRegularFile(const char* path);
// A C stream over path opened with OpenRegularFile for fopen's mode ("r",
// "w", "a", each with "+"; "b" and "e" are taken as given): a mode that
// empties the file does so only once it is known to be a regular file of
// one name, so that a second name of another file is never emptied (EMLINK);
// a character device (which only root can make) is taken as it is.
// Null with errno set when it cannot be opened.
FILE* OpenRegularStream(const char* path, const char* mode);
