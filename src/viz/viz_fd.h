// Fd: a file descriptor closed on every path out of its scope (-1: none).
// Ownership: the object owns the descriptor; it is neither copied nor
// moved. Threads: one object belongs to one thread.
#pragma once

#include <unistd.h>

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};
