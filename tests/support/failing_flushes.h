// FailingFlushes: the storage env of a test that fails flushes. While it
// lives, every flush (fdatasync or fsync) of a descriptor for which fails(fd)
// is true fails with EIO without reaching the disk; every other storage
// call passes. fails runs on whichever thread of the road flushes, outside
// any lock of the env, so it may run another thread's step right there
// (the window between a flush and the call before it) or flush files
// itself.
//
// One at a time; made and destroyed while no storage call runs.
#pragma once

#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>

#include "engine/storage/storage_env.h"

class FailingFlushes : public StorageEnv {
public:
    explicit FailingFlushes(std::function<bool(int fd)> fails) : fails_(std::move(fails)) { SetStorageEnv(this); }
    ~FailingFlushes() override { SetStorageEnv(nullptr); }
    FailingFlushes(const FailingFlushes&) = delete;
    FailingFlushes& operator=(const FailingFlushes&) = delete;

    int FlushData(int fd) override { return fails_(fd) ? Fail() : StorageEnv::FlushData(fd); }
    int FlushFile(int fd) override { return fails_(fd) ? Fail() : StorageEnv::FlushFile(fd); }

private:
    static int Fail()
    {
        errno = EIO;
        return -1;
    }

    std::function<bool(int fd)> fails_;
};
