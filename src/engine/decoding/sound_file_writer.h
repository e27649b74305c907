// The abstract sink of encoded audio: the decoders hand it blocks of 160
// mu-law bytes (8000 samples per second, one channel).
//
// Failures are VIZ_Exception. A writer must be closed explicitly with
// close() on the success path: only then are late failures (a header that
// cannot be written, a full disk at the final flush, a tag that cannot be
// written) reported, so that a damaged file is never taken for a good one.
// Destroying a writer that was not closed closes it as well as it can and
// never throws; that is the clean-up path after an error, where the error
// already on its way is the one that counts.
//
// A writer belongs to one thread.
#pragma once

#include <cstdint>

class SoundFileWriter {
public:
    // Appends length bytes; returns the number of bytes taken.
    virtual int32_t write(const void* data, int32_t length) = 0;
    virtual ~SoundFileWriter() = default;
    // Finishes and closes the file; throws when it cannot be finished. Does
    // nothing when already closed.
    virtual void close() = 0;

protected:
    SoundFileWriter() = default;
    SoundFileWriter(const SoundFileWriter&) = delete;
    SoundFileWriter& operator=(const SoundFileWriter&) = delete;
};
