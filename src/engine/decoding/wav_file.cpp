#include "engine/decoding/wav_file.h"

#include <climits>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "engine/decoding/decoding_log.h"
#include "engine/storage/regular_file.h"
#include "viz/viz_errno_text.h"
#include "viz/viz_exception.h"

namespace {

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t Id(const char* id) { return Get32(reinterpret_cast<const uint8_t*>(id)); }

} // namespace

WavFormat WavFormat::Make(uint32_t samples_per_second, uint16_t channels, uint16_t bits_per_sample)
{
    WavFormat f;
    f.format_tag = kMuLawTag;
    f.channels = channels;
    f.samples_per_second = samples_per_second;
    f.average_bytes_per_second = channels * samples_per_second * bits_per_sample / 8;
    f.block_align = static_cast<uint16_t>(channels * bits_per_sample / 8);
    f.bits_per_sample = bits_per_sample;
    f.extra_size = 0;
    return f;
}

WavFile::~WavFile()
{
    try {
        Close();
    } catch (const VIZ_Exception&) {
        // Clean-up after an error: the error already on its way is the one that
        // counts, and Close has closed the stream whatever happened.
    }
}

void WavFile::Open(const VIZ_String& path, const char* mode)
{
    if (file_.is_open())
        throw VIZ_Exception("file '%s' is already open", path_.c_str());
    FILE* stream = OpenRegularStream(path.c_str(), mode);
    if (!stream)
        throw VIZ_Exception("unable to open file '%s' (%s)", path.c_str(), ErrnoText(errno).c_str());
    file_.adopt(stream, path.c_str());
    path_ = path;
}

void WavFile::CloseStream()
{
    writing_ = false;
    // A failed close is logged by the file; the data it held may be lost.
    if (!file_.close())
        throw VIZ_Exception("fclose error (%s): %s", path_.c_str(), ErrnoText(errno).c_str());
}

void WavFile::Abandon() noexcept
{
    writing_ = false;
    file_.close();
}

void WavFile::WriteItem(const void* item, size_t size)
{
    if (file_.write(item, size, 1) != 1)
        throw VIZ_Exception("fwrite error (%s): %s", path_.c_str(), ErrnoText(errno).c_str());
}

void WavFile::ComposeHeader(uint8_t (&header)[kHeaderSize], int32_t data_size)
{
    const WavFormat f = WavFormat::Make(8000, 1, 8);
    std::memcpy(header, "RIFF", 4);
    Put32(header + 4, static_cast<uint32_t>(data_size) + kHeaderOverhead);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    Put32(header + 16, WavFormat::kSize);
    uint8_t* block = header + 20;
    Put16(block + 0, f.format_tag);
    Put16(block + 2, f.channels);
    Put32(block + 4, f.samples_per_second);
    Put32(block + 8, f.average_bytes_per_second);
    Put16(block + 12, f.block_align);
    Put16(block + 14, f.bits_per_sample);
    Put16(block + 16, f.extra_size);
    std::memcpy(header + 20 + WavFormat::kSize, "data", 4);
    Put32(header + 24 + WavFormat::kSize, static_cast<uint32_t>(data_size));
}

void WavFile::Create(const VIZ_String& path)
{
    Open(path, "wb");
    VIZ_Debug_Print(wav_group(), 2, "Open Wav file %s\n", path.c_str());
    writing_ = true;
    data_size_ = 0;
    try {
        if (!buffer_)
            buffer_.emplace();
        if (std::setvbuf(file_.stream(), buffer_->data(), _IOFBF, ScratchBuffer::kSize) != 0)
            throw VIZ_Exception("setvbuf error (%s)", path_.c_str());
        uint8_t header[kHeaderSize];
        ComposeHeader(header, 0);
        WriteItem(header, sizeof(header));
    } catch (const VIZ_Exception&) {
        Abandon();
        throw;
    }
}

int32_t WavFile::Write(const void* bytes, int32_t count)
{
    if (!file_.is_open() || !writing_)
        throw VIZ_Exception("file is not opened");
    if (count <= 0)
        return 0;
    if (count > INT32_MAX - kHeaderOverhead - data_size_)
        throw VIZ_Exception("fwrite error (%s): %s", path_.c_str(), ErrnoText(EFBIG).c_str());
    size_t written = file_.write(bytes, 1, static_cast<size_t>(count));
    data_size_ += static_cast<int32_t>(written);
    if (written != static_cast<size_t>(count))
        throw VIZ_Exception("fwrite error (%s): %s", path_.c_str(), ErrnoText(errno).c_str());
    return count;
}

void WavFile::Close()
{
    if (!file_.is_open())
        return;
    if (!writing_) {
        CloseStream();
        return;
    }
    VIZ_Debug_Print(wav_group(), 2, "Close Wav file %s, %ld bytes\n", path_.c_str(), static_cast<long>(data_size_));
    try {
        if (std::fflush(file_.stream()) != 0)
            throw VIZ_Exception("fflush error (%s): %s", path_.c_str(), ErrnoText(errno).c_str());
        // The sizes, now known, in place: the whole header in one write at
        // the start, the stream's position left alone.
        uint8_t header[kHeaderSize];
        ComposeHeader(header, data_size_);
        if (::pwrite(::fileno(file_.stream()), header, sizeof header, 0) != ssize_t(sizeof header))
            throw VIZ_Exception("fwrite error (%s): %s", path_.c_str(), ErrnoText(errno).c_str());
    } catch (const VIZ_Exception&) {
        Abandon();
        throw;
    }
    CloseStream();
}

void WavFile::ReadItem(void* item, size_t size)
{
    if (file_.read(item, size, 1) != 1)
        throw VIZ_Exception("fread cannot read %d bytes", static_cast<int>(size));
}

void WavFile::OpenRead(const VIZ_String& path)
{
    Open(path, "rb");
    writing_ = false;
    format_read_ = false;
    data_left_ = 0;
    format_ = WavFormat();
    try {
        uint8_t header[8];
        ReadItem(header, sizeof(header));
        if (Get32(header) != Id("RIFF")) {
            throw VIZ_Exception("RIFF header id %d is wrong", static_cast<int32_t>(Get32(header)));
        }
        uint8_t form[4];
        ReadItem(form, sizeof(form));

        ReadItem(header, sizeof(header));
        format_chunk_id_ = Get32(header);
        auto size = static_cast<int32_t>(Get32(header + 4));
        if (size < 16)
            throw VIZ_Exception("format chunk too short [size %d]", size);
        if (size > WavFormat::kSize)
            throw VIZ_Exception("format chunk too long [size %d]", size);
        uint8_t block[WavFormat::kSize] = {};
        ReadItem(block, static_cast<size_t>(size));
        format_.format_tag = Get16(block + 0);
        format_.channels = Get16(block + 2);
        format_.samples_per_second = Get32(block + 4);
        format_.average_bytes_per_second = Get32(block + 8);
        format_.block_align = Get16(block + 12);
        format_.bits_per_sample = Get16(block + 14);
        format_.extra_size = Get16(block + 16);
        format_read_ = true;

        for (;;) {
            ReadItem(header, sizeof(header));
            uint32_t chunk_size = Get32(header + 4);
            if (Get32(header) == Id("data")) {
                // A size beyond what a signed count holds reads as "all there is".
                data_left_ = chunk_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(chunk_size);
                break;
            }
            if (chunk_size > 1024)
                throw VIZ_Exception("chunk size %d too long", static_cast<int32_t>(chunk_size));
            uint8_t skipped[1024];
            if (chunk_size > 0)
                ReadItem(skipped, chunk_size);
        }
    } catch (const VIZ_Exception&) {
        Abandon();
        throw;
    }
}

int32_t WavFile::Read(void* buffer, int32_t count)
{
    if (!file_.is_open() || writing_)
        throw VIZ_Exception("file is not opened");
    if (count <= 0)
        return 0;
    if (count > data_left_)
        count = data_left_;
    auto n = static_cast<int32_t>(file_.read(buffer, 1, static_cast<size_t>(count)));
    data_left_ -= n;
    return n;
}

void WavFile::CheckFormat(int format_tag, int samples_per_second, int channels, int bits_per_sample) const
{
    if (!format_read_)
        throw VIZ_Exception("format was not initialized");
    if (format_chunk_id_ != Id("fmt ")) {
        throw VIZ_Exception("fmt header id %d is wrong", static_cast<int32_t>(format_chunk_id_));
    }
    if (format_.format_tag != format_tag)
        throw VIZ_Exception("unable to use wav format tag %d", format_.format_tag);
    if (static_cast<int64_t>(format_.samples_per_second) != samples_per_second) {
        throw VIZ_Exception("unable to use samples rate %d Hz", static_cast<int32_t>(format_.samples_per_second));
    }
    if (format_.channels != channels)
        throw VIZ_Exception("unable to use stereo wav");
    if (format_.bits_per_sample != bits_per_sample) {
        throw VIZ_Exception("unable to use %d bits per sample", format_.bits_per_sample);
    }
}
