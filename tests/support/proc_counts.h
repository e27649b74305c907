// Counts of this process's open descriptors and threads, read from
// /proc/self, so tests can check that a start/stop cycle gives back what
// it took.
#pragma once

#include <string>
#include <vector>

// Open descriptors of this process (entries of /proc/self/fd, without the
// one used to read the folder).
int proc_open_fds();
// Threads of this process (entries of /proc/self/task).
int proc_threads();
// The thread count to compare against later: starts and joins one thread
// first, so helper threads that a sanitizer runtime starts with the first
// thread creation are already counted.
int proc_threads_baseline();
// What each open descriptor points at ("anon_inode:[eventfd]", a path...),
// for a readable failure message.
std::vector<std::string> proc_fd_targets();

// Waits up to timeout_ms for the thread count to drop to at most want (a
// joined thread can still show in /proc for a moment); returns the last count.
int proc_threads_settle(int want, int timeout_ms = 2000);
