// Counts of this process's open descriptors and threads, read from
// /proc/self, so tests can check that a start/stop cycle gives back what
// it took.
#pragma once

#include <string>
#include <vector>

// Open descriptors of this process (entries of /proc/self/fd, without the
// one used to read the folder).
int proc_open_fds();
// Live threads of this process: entries of /proc/self/task that have not
// begun to exit. A joined thread can still be listed for a moment after
// pthread_join returned (the kernel wakes the joiner on its way out, before
// it removes the thread), but it is marked as exiting before that wake-up,
// so a thread that was joined is never counted.
int proc_threads();
// The thread count to compare against later: starts and joins one thread
// first, so helper threads that a sanitizer runtime starts with the first
// thread creation are already counted.
int proc_threads_baseline();
// What each open descriptor points at ("anon_inode:[eventfd]", a path...),
// for a readable failure message.
std::vector<std::string> proc_fd_targets();

// Waits up to timeout_ms for the thread count to drop to at most want, for
// threads that end on their own without being joined; returns the last count.
int proc_threads_settle(int want, int timeout_ms = 20000);
