// MappedFile: a whole file in memory for reading, so that a reader can hand
// it to Expat in one piece. A file of up to kReadLimit bytes (a record's
// description, as a rule) is read into a buffer of its own; a larger one is
// mapped. Unmapping costs every processor that ran the process a flush of
// its address translations, which for a small file is more than the read.
//
// The file is opened and mapped read-only: a description on a read-only
// share must still be readable. Only a regular file is mapped: a symbolic
// link is not followed and a FIFO is not waited on. An empty file cannot be
// mapped. Failures
// raise VIZ_Win32_Error naming the path. Ownership: the mapping lives until
// Close or destruction. One thread at a time.
#pragma once

#include <cstddef>
#include <memory>

class MappedFile {
public:
    static constexpr size_t kReadLimit = 64 * 1024;

    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the file; a file larger than max_size is refused before mapping.
    void Open(const char* path, size_t max_size);
    size_t Size() const { return size_; }
    const char* Data() const { return data_; }
    void Close();

private:
    int fd_ = -1; // open while mapped
    size_t size_ = 0;
    const char* data_ = nullptr;
    bool mapped_ = false;
    std::unique_ptr<char[]> buffer_;
};
