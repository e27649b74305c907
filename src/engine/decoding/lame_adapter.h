// MP3 encoder entry points in the shape the MP3 writer binds by name
// (beInitStream, beEncodeChunk, beDeinitStream, beCloseStream, beVersion,
// beWriteVBRHeader, beWriteInfoTag), offered on top of LAME's own API.
//
// LAME is not linked: LameAdapter::Load opens it by name with dlopen (the
// name is a parameter so that callers can point it elsewhere) and looks up
// the LAME functions the entry points need. A loaded library is never
// unloaded. The first library loaded that provides every LAME function the
// entry points need binds them for the whole process, when it is loaded
// (GetEntry only hands the entry points out); later loads of the same
// library find the same functions.
//
// Streams are independent: several threads may each encode their own stream
// at once. Setting a stream up is serialised, because LAME fills some static
// tables the first time it is set up.
#pragma once

#include <cstdint>

using BE_ERR = uint32_t;
using HBE_STREAM = uintptr_t;

constexpr BE_ERR BE_ERR_SUCCESSFUL = 0;
constexpr BE_ERR BE_ERR_INVALID_FORMAT = 1;
constexpr BE_ERR BE_ERR_INVALID_FORMAT_PARAMETERS = 2;
constexpr BE_ERR BE_ERR_NO_MORE_HANDLES = 3;
constexpr BE_ERR BE_ERR_INVALID_HANDLE = 4;
constexpr BE_ERR BE_ERR_BUFFER_TOO_SMALL = 5;
// Ours: the information tag could not be written into the finished file.
constexpr BE_ERR BE_ERR_FILE_WRITE = 0x100;

constexpr uint32_t BE_CONFIG_LAME = 256;
constexpr uint32_t CURRENT_STRUCT_VERSION = 1;

enum : int32_t {
    BE_MP3_MODE_STEREO = 0,
    BE_MP3_MODE_JSTEREO = 1,
    BE_MP3_MODE_DUALCHANNEL = 2,
    BE_MP3_MODE_MONO = 3,
};

enum : int32_t {
    LQP_NOPRESET = -1,
    LQP_NORMAL_QUALITY = 0,
    LQP_LOW_QUALITY = 1,
    LQP_HIGH_QUALITY = 2,
};

// The encoder configuration record: 331 bytes, packed, little-endian.
#pragma pack(push, 1)
struct BE_CONFIG {
    uint32_t config;         // BE_CONFIG_LAME
    uint32_t struct_version; // CURRENT_STRUCT_VERSION
    uint32_t struct_size;    // sizeof(BE_CONFIG)
    uint32_t sample_rate;    // input samples per second
    uint32_t resample_rate;  // output samples per second, 0 = same as input
    int32_t mode;            // BE_MP3_MODE_*
    uint32_t bitrate;        // kbit/s; the lowest bitrate with VBR on
    uint32_t max_bitrate;    // kbit/s, VBR only; 0 = no limit
    int32_t preset;          // LQP_*
    uint32_t mpeg_version;   // chosen by LAME from the sample rate
    uint32_t psy_model;      // unused by LAME
    uint32_t emphasis;
    int32_t private_flag;
    int32_t crc;
    int32_t copyright;
    int32_t original;
    int32_t write_vbr_header; // reserve the information frame at the start
    int32_t enable_vbr;
    int32_t vbr_quality; // 0 best .. 9
    uint32_t vbr_abr_bitrate;
    int32_t vbr_method;
    int32_t no_reservoir;
    int32_t strict_iso;
    uint16_t quality; // applied only when its high byte is ~ its low byte
    uint8_t reserved[237];
};
#pragma pack(pop)
static_assert(sizeof(BE_CONFIG) == 331, "the configuration record is 331 bytes");

struct BE_VERSION {
    uint8_t dll_major; // this adapter
    uint8_t dll_minor;
    uint8_t major; // the LAME engine
    uint8_t minor;
    uint8_t day; // build date of this adapter
    uint8_t month;
    uint16_t year;
    char homepage[129];
};

using BEINITSTREAM = BE_ERR (*)(BE_CONFIG* config, uint32_t* samples_per_chunk, uint32_t* buffer_size,
                                HBE_STREAM* stream);
// Encodes count 16-bit mono samples; the output buffer must hold the size
// given by beInitStream.
using BEENCODECHUNK = BE_ERR (*)(HBE_STREAM stream, uint32_t count, const int16_t* samples, uint8_t* output,
                                 uint32_t* output_bytes);
// Flushes what the encoder still holds.
using BEDEINITSTREAM = BE_ERR (*)(HBE_STREAM stream, uint8_t* output, uint32_t* output_bytes);
// Ends the stream. A stream configured with write_vbr_header stays alive
// until beWriteInfoTag (or beWriteVBRHeader on the same thread) has written
// its tag, and exactly one of them must then be called.
using BECLOSESTREAM = BE_ERR (*)(HBE_STREAM stream);
using BEVERSION = void (*)(BE_VERSION* version);
// Writes the information tag of the stream most recently closed on the
// calling thread into the finished file at path.
using BEWRITEVBRHEADER = BE_ERR (*)(const char* path);
// Writes the stream's information tag into the finished file at path (opened
// by path for reading and writing) and releases the stream.
using BEWRITEINFOTAG = BE_ERR (*)(HBE_STREAM stream, const char* path);

struct LameFunctions;

class LameAdapter {
public:
    static constexpr const char* kDefaultLibrary = "libmp3lame.so.0";

    // Opens the library by name; nullptr when it cannot be loaded. The result
    // lives for the rest of the process.
    static const LameAdapter* Load(const char* library);

    // The address of the entry point of that name (one of the be* names
    // above), or nullptr when the name is unknown or the library lacks what
    // the entry point needs.
    void* GetEntry(const char* name) const;

private:
    explicit LameAdapter(const LameFunctions* functions) : functions_(functions) {}
    const LameFunctions* functions_;
};
