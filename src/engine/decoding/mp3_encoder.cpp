/*
 * Turns mu-law blocks into an MP3 file by driving a LAME stream through function pointers looked
 * up at run time. The constructor binds them, creates the file and opens the stream; EncodeChunk
 * expands, encodes and appends; Close flushes the encoder, closes stream and file, then writes the
 * tag by path. Three flags link these steps: stream_open_ guards the encoder calls,
 * stream_created_ says a tag is still due, and closed_ makes Close run once.
 */
#include "engine/decoding/mp3_encoder.h"

#include <cstdarg>
#include <cstring>

#include "engine/decoding/decoding_log.h"
#include "engine/decoding/g711.h"
#include "viz/viz_exception.h"
#include "engine/storage/regular_file.h"

namespace {

const LameAdapter* LoadLibrary(const char* library)
{
    // A load that fails is tried once more before giving up.
    const LameAdapter* adapter = LameAdapter::Load(library);
    return adapter != nullptr ? adapter : LameAdapter::Load(library);
}

// The cast is unchecked, so T must be the alias declared for that name; a missing entry stays
// nullptr for the caller to test.
template <typename T>
T Entry(const LameAdapter* adapter, const char* name)
{
    return reinterpret_cast<T>(adapter->GetEntry(name));
}

} // namespace

void Mp3Encoder::Fail(const char* format, ...)
{
    VIZ_String text;
    va_list args;
    va_start(args, format);
    text.vformat(format, args);
    va_end(args);
    VIZ_Debug_Print(diruzid_group(), 0, "%s\n", text.c_str());
    // Passed through "%s" because the text may hold a path, whose percent signs must not be read
    // as conversions.
    throw VIZ_Exception("%s", text.c_str());
}

Mp3Encoder::Mp3Encoder(const VIZ_String& path, int quality, int bitrate, const char* library) : path_(path)
{
    const LameAdapter* adapter = LoadLibrary(library);
    if (adapter == nullptr)
        Fail("Error loading lame_enc.DLL");

    init_stream_ = Entry<BEINITSTREAM>(adapter, "beInitStream");
    encode_chunk_ = Entry<BEENCODECHUNK>(adapter, "beEncodeChunk");
    deinit_stream_ = Entry<BEDEINITSTREAM>(adapter, "beDeinitStream");
    close_stream_ = Entry<BECLOSESTREAM>(adapter, "beCloseStream");
    version_ = Entry<BEVERSION>(adapter, "beVersion");
    write_vbr_header_ = Entry<BEWRITEVBRHEADER>(adapter, "beWriteVBRHeader");
    write_info_tag_ = Entry<BEWRITEINFOTAG>(adapter, "beWriteInfoTag");
    // write_info_tag_ is left out of this test because Close can fall back on write_vbr_header_.
    if (init_stream_ == nullptr || encode_chunk_ == nullptr || deinit_stream_ == nullptr || close_stream_ == nullptr ||
        version_ == nullptr || write_vbr_header_ == nullptr) {
        Fail("Unable to get LAME interfaces");
    }

    BE_VERSION version;
    version_(&version);
    // Routine: information, on one line (each line of the log carries its
    // time and group).
    VIZ_Debug_Print(diruzid_group(), 2,
                    "lame_enc.dll version %u.%02u (%u/%u/%u), lame_enc Engine %u.%02u, homepage %s\n",
                    unsigned{version.dll_major}, unsigned{version.dll_minor}, unsigned{version.day},
                    unsigned{version.month}, unsigned{version.year}, unsigned{version.major}, unsigned{version.minor},
                    version.homepage);

    // Read and write: the information frame is written back into the
    // finished file.
    file_ = OpenRegularStream(path.c_str(), "wb+");
    // The file is created only after the library is bound, so a failed load leaves the path
    // untouched.
    if (file_ == nullptr)
        Fail("Error creating file %s", path.c_str());

    BE_CONFIG config;
    // Zeroing also leaves quality unapplied: its high byte 0x00 is not the complement of its low
    // byte 0x00, which would be 0xFF.
    std::memset(&config, 0, sizeof(config));
    config.config = BE_CONFIG_LAME;
    config.struct_version = CURRENT_STRUCT_VERSION;
    config.struct_size = sizeof(BE_CONFIG);
    config.sample_rate = 8000;
    config.resample_rate = 0;
    config.mode = BE_MP3_MODE_MONO;
    config.bitrate = 4;
    // With VBR on, bitrate is the floor and this the ceiling: 32 asks for 4 to 32 kbit/s, 0 sets
    // no limit.
    config.max_bitrate = static_cast<uint32_t>(bitrate);
    config.preset = LQP_LOW_QUALITY;
    config.mpeg_version = 1;
    config.crc = 1;
    config.original = 1;
    // Also keeps the stream alive after close_stream_, which Close relies on when it writes the
    // tag.
    config.write_vbr_header = 1;
    config.enable_vbr = 1;
    config.vbr_quality = quality;
    config.no_reservoir = 1;

    uint32_t buffer_size = 0;
    BE_ERR err = init_stream_(&config, &samples_per_chunk_, &buffer_size, &stream_);
    if (err != BE_ERR_SUCCESSFUL) {
        // The destructor does not run when a constructor throws, so the file is closed by hand
        // here.
        std::fclose(file_);
        file_ = nullptr;
        closed_ = true;
        Fail("Error opening encoding stream (%lu)", static_cast<unsigned long>(err));
    }
    stream_open_ = true;
    stream_created_ = true;
    try {
        output_.resize(buffer_size);
    } catch (const std::bad_alloc&) {
        try {
            Close(); // releases the stream and the file; nothing useful was written
        } catch (const VIZ_Exception&) {
        }
        Fail("Out of memory");
    }
}

Mp3Encoder::~Mp3Encoder()
{
    try {
        Close();
    } catch (const VIZ_Exception&) {
        // Already logged; on this clean-up path the error on its way counts.
    }
}

bool Mp3Encoder::WriteOutput(uint32_t bytes)
{
    return bytes == 0 || std::fwrite(output_.data(), 1, bytes, file_) == bytes;
}

void Mp3Encoder::EncodeChunk(const uint8_t* ulaw, int32_t count)
{
    if (closed_ || !stream_open_)
        Fail("beEncodeChunk() failed (%lu)", static_cast<unsigned long>(BE_ERR_INVALID_HANDLE));
    if (count <= 0)
        return;
    samples_.resize(static_cast<size_t>(count));
    G711_Expand(ulaw, samples_.data(), count, G711_ULAW);

    uint32_t produced = 0;
    BE_ERR err = encode_chunk_(stream_, static_cast<uint32_t>(count), samples_.data(), output_.data(), &produced);
    if (err != BE_ERR_SUCCESSFUL) {
        // closed_ stays false: a later EncodeChunk fails with BE_ERR_INVALID_HANDLE, while Close
        // skips the flush but still closes the file and writes the tag.
        close_stream_(stream_);
        stream_open_ = false;
        Fail("beEncodeChunk() failed (%lu)", static_cast<unsigned long>(err));
    }
    if (!WriteOutput(produced))
        Fail("Output file write error");
}

void Mp3Encoder::Close()
{
    if (closed_)
        return;
    // Set before the work, so that the destructor does not repeat it after this call throws.
    closed_ = true;
    // The first failure is the one reported; the close goes on regardless.
    VIZ_String failure;
    auto note = [&](const char* text) {
        VIZ_Debug_Print(diruzid_group(), 0, "%s\n", text);
        if (failure.empty())
            failure = text;
    };

    uint32_t produced = 0;
    if (stream_open_) {
        BE_ERR err = deinit_stream_(stream_, output_.data(), &produced);
        if (err != BE_ERR_SUCCESSFUL) {
            close_stream_(stream_);
            stream_open_ = false;
            VIZ_String text;
            text.format("beExitStream failed (%lu)", static_cast<unsigned long>(err));
            note(text.c_str());
            // Nothing from a failed flush may reach the file.
            produced = 0;
        }
    }
    if (file_ != nullptr && !WriteOutput(produced))
        note("Output file write error");
    if (stream_open_) {
        close_stream_(stream_);
        stream_open_ = false;
    }
    output_.clear();
    output_.shrink_to_fit();
    if (file_ != nullptr) {
        bool ok = std::fflush(file_) == 0;
        // fclose stands left of && so that it runs even when the flush failed.
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        if (!ok)
            note("Output file write error");
    }
    if (stream_created_) {
        stream_created_ = false;
        // Runs after fclose because the tag goes into the finished file, reopened by path. The
        // fallback takes no stream: it uses the one last closed on this thread.
        BE_ERR err = write_info_tag_ != nullptr ? write_info_tag_(stream_, path_.c_str())
                                                : write_vbr_header_(path_.c_str());
        if (err != BE_ERR_SUCCESSFUL) {
            VIZ_String text;
            text.format("Error writing VBR information (%lu)", static_cast<unsigned long>(err));
            note(text.c_str());
        }
    }
    if (!failure.empty())
        throw VIZ_Exception("%s", failure.c_str());
}
