// The WAV file of a decoded recording: 8-bit G.711 mu-law, 8000 samples per
// second, one channel, laid out as
//
//   0 "RIFF", data size + 38 | 8 "WAVE" | 12 "fmt ", 18 | 20 the 18-byte
//   format (tag 7, 1 channel, 8000 Hz, 8000 bytes/s, align 1, 8 bits,
//   extra size 0) | 38 "data", data size | 46 the samples
//
// all numbers little-endian, no pad byte and no other chunk (the download
// conversion of the archive database relies on "data" following "fmt ").
//
// Writing: Create writes the header with both sizes 0, Write appends
// samples, Close writes the two sizes and closes the file. Reading: OpenRead
// positions at the samples, Read takes them, CheckFormat compares the fmt
// chunk with what the caller can use.
//
// Every failure is a VIZ_Exception: opening, any header item not written or
// read whole ("fwrite error", "fread cannot read %d bytes"), a sample write
// that falls short ("fwrite error"), flush and seek failures at close. The
// file is closed on every path out of Close. The destructor closes a file
// still open for writing without throwing (its error is lost), so callers
// on the success path call Close themselves.
//
// One object belongs to one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "engine/decoding/scratch_buffer.h"
#include "viz/viz_file.h"
#include "viz/viz_string.h"

// The 18-byte format block of the fmt chunk (WAVEFORMATEX), host form.
struct WavFormat {
    uint16_t format_tag = 0;
    uint16_t channels = 0;
    uint32_t samples_per_second = 0;
    uint32_t average_bytes_per_second = 0;
    uint16_t block_align = 0;
    uint16_t bits_per_sample = 0;
    uint16_t extra_size = 0;

    static constexpr uint16_t kMuLawTag = 7;
    static constexpr int kSize = 18;

    // Tag 7 with the derived byte rate and block align, extra size 0.
    static WavFormat Make(uint32_t samples_per_second, uint16_t channels, uint16_t bits_per_sample);
};

class WavFile {
public:
    // Header bytes after the RIFF size field and before the samples.
    static constexpr int32_t kHeaderOverhead = 38;
    static constexpr int32_t kHeaderSize = 46;

    WavFile() = default;
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Creates or truncates the file and writes the header with zero sizes.
    void Create(const VIZ_String& path);
    // Appends count bytes; returns count. Throws when they were not all
    // written or the data would outgrow the 32-bit size fields.
    int32_t Write(const void* bytes, int32_t count);
    // Writes the sizes and closes the file (writing), or just closes it
    // (reading). Does nothing when no file is open.
    void Close();

    void OpenRead(const VIZ_String& path);
    // Reads up to count sample bytes; returns the number read.
    int32_t Read(void* buffer, int32_t count);
    // Throws unless the fmt chunk read by OpenRead has this tag, rate,
    // channel count and sample size.
    void CheckFormat(int format_tag, int samples_per_second, int channels, int bits_per_sample) const;

    bool is_open() const { return file_.is_open(); }
    const VIZ_String& path() const { return path_; }
    // Sample bytes written so far.
    int32_t data_size() const { return data_size_; }
    // Sample bytes still to read.
    int32_t data_left() const { return data_left_; }
    const WavFormat& format() const { return format_; }

private:
    void Open(const VIZ_String& path, const char* mode);
    void WriteItem(const void* item, size_t size);
    // The header for data_size sample bytes.
    static void ComposeHeader(uint8_t (&header)[kHeaderSize], int32_t data_size);
    void ReadItem(void* item, size_t size);
    void CloseStream();
    void Abandon() noexcept;

    // The written stream's buffer (declared first: it outlives the stream);
    // a call of some seconds goes out in one write.
    std::optional<ScratchBuffer> buffer_;
    Stdio_File file_;
    VIZ_String path_;
    bool writing_ = false;
    int32_t data_size_ = 0;
    bool format_read_ = false;
    uint32_t format_chunk_id_ = 0;
    WavFormat format_;
    int32_t data_left_ = 0;
};
