// MP3 encoding of a recording's mu-law samples into a file, through the
// encoder entry points bound by name from the LAME adapter (lame_adapter.h).
//
// The stream is MPEG-2.5 layer III, 8000 samples per second, mono, with CRC
// protection and a variable bitrate between 4 kbit/s (raised by LAME to the
// lowest rate it can code) and the given maximum, at the given VBR quality;
// the VBR information frame is reserved at the start and filled in when the
// file is closed.
//
// Failures are logged on the "diruzid" group at level 0 and raised as
// VIZ_Exception with the same text: a library that cannot be loaded ("Error
// loading lame_enc.DLL"), a library without the entry points ("Unable to get
// LAME interfaces"), an output file that cannot be created, a stream the
// encoder refuses, a failed encoding step and a short write. Close reports
// a short final write or a tag that cannot be written as well, so that a
// truncated file is never taken for a finished one. The destructor closes
// what is still open and never throws.
//
// One encoder belongs to one thread; encoders in different threads are
// independent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/decoding/lame_adapter.h"
#include "viz/viz_string.h"

class Mp3Encoder {
public:
    // quality: VBR quality 0 (best) to 9; bitrate: maximum kbit/s, 0 for no
    // limit. library: the encoder library to load by name.
    Mp3Encoder(const VIZ_String& path, int quality, int bitrate,
               const char* library = LameAdapter::kDefaultLibrary);
    virtual ~Mp3Encoder();
    Mp3Encoder(const Mp3Encoder&) = delete;
    Mp3Encoder& operator=(const Mp3Encoder&) = delete;

    // Encodes count mu-law bytes and appends what the encoder produced.
    void EncodeChunk(const uint8_t* ulaw, int32_t count);
    // Flushes the encoder, closes the file and writes the VBR information
    // into it. Does nothing the second time.
    void Close();

    const VIZ_String& path() const { return path_; }

private:
    [[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool WriteOutput(uint32_t bytes);

    VIZ_String path_;
    FILE* file_ = nullptr;
    HBE_STREAM stream_ = 0;
    bool stream_open_ = false;    // the stream exists and is not closed
    bool stream_created_ = false; // the stream exists (its tag is due at close)
    bool closed_ = false;
    std::vector<uint8_t> output_;
    std::vector<int16_t> samples_;
    uint32_t samples_per_chunk_ = 0;

    BEINITSTREAM init_stream_ = nullptr;
    BEENCODECHUNK encode_chunk_ = nullptr;
    BEDEINITSTREAM deinit_stream_ = nullptr;
    BECLOSESTREAM close_stream_ = nullptr;
    BEVERSION version_ = nullptr;
    BEWRITEVBRHEADER write_vbr_header_ = nullptr;
    BEWRITEINFOTAG write_info_tag_ = nullptr; // may be absent
};
