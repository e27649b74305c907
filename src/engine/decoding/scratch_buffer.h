// ScratchBuffer: a buffer of kSize bytes for one stream's reads or writes
// (a capture read, an audio file written), taken from a small cache of the
// process and given back to it when the buffer ends, so that the decode
// workers do not allocate and free one for every call they decode.
//
// Threads: any; the cache is lock-free. Ownership: the buffer is the
// object's until it ends; what the cache holds is freed when the engine is
// unloaded. Failures: std::bad_alloc from the constructor only.
#pragma once

#include <cstddef>

class ScratchBuffer {
public:
    static constexpr size_t kSize = 64 * 1024;

    ScratchBuffer();
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    char* data() const { return data_; }

private:
    char* data_;
};
