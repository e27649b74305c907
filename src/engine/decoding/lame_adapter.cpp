/*
 * Loads a LAME shared library at run time and serves MP3 encoder entry points, looked up by name,
 * on top of it. Load resolves the library's functions into a table and wraps it in an adapter, and
 * GetEntry then hands out the entry points, which call LAME through the one process-wide table in
 * g_bound. A stream goes through InitStream, EncodeChunk as often as needed, DeinitStream for the
 * remaining bytes and CloseStream. When a VBR header was asked for, CloseStream only parks the
 * stream, and a tag writer later patches the finished file and frees it.
 */
#include "engine/decoding/lame_adapter.h"
#include "engine/storage/regular_file.h"

#include <dlfcn.h>
#include <lame/lame.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

// Function pointers filled by Resolve through dlsym, which checks no types, so each signature here
// has to match the declaration in lame.h exactly.
struct LameFunctions {
    lame_global_flags* (*init)();
    int (*close)(lame_global_flags*);
    int (*set_in_samplerate)(lame_global_flags*, int);
    int (*set_out_samplerate)(lame_global_flags*, int);
    int (*set_num_channels)(lame_global_flags*, int);
    int (*set_mode)(lame_global_flags*, MPEG_mode);
    int (*set_brate)(lame_global_flags*, int);
    int (*set_quality)(lame_global_flags*, int);
    int (*set_copyright)(lame_global_flags*, int);
    int (*set_original)(lame_global_flags*, int);
    int (*set_error_protection)(lame_global_flags*, int);
    int (*set_extension)(lame_global_flags*, int);
    int (*set_strict_ISO)(lame_global_flags*, int);
    int (*set_emphasis)(lame_global_flags*, int);
    int (*set_VBR)(lame_global_flags*, vbr_mode);
    int (*set_VBR_q)(lame_global_flags*, int);
    int (*set_VBR_min_bitrate_kbps)(lame_global_flags*, int);
    int (*set_VBR_max_bitrate_kbps)(lame_global_flags*, int);
    int (*set_VBR_mean_bitrate_kbps)(lame_global_flags*, int);
    int (*set_disable_reservoir)(lame_global_flags*, int);
    int (*set_bWriteVbrTag)(lame_global_flags*, int);
    void (*set_write_id3tag_automatic)(lame_global_flags*, int);
    int (*init_params)(lame_global_flags*);
    int (*get_framesize)(const lame_global_flags*);
    int (*encode_buffer)(lame_global_flags*, const short*, const short*, int, unsigned char*, int);
    int (*encode_flush)(lame_global_flags*, unsigned char*, int);
    void (*get_version_numerical)(lame_version_t*);
    const char* (*get_url)();
    // Needed by the tag writers only.
    size_t (*get_lametag_frame)(const lame_global_flags*, unsigned char*, size_t);

    bool core = false; // everything but get_lametag_frame was found
};

namespace {

// State behind one stream handle. buffer_size is the output capacity reported by InitStream and
// passed to LAME as the limit on each encode and flush. tag_pending decides whether CloseStream
// frees the stream or leaves that to a tag writer.
struct LameStream {
    lame_global_flags* flags = nullptr;
    int buffer_size = 0;
    bool tag_pending = false;
};

// The functions every entry point uses; set by the first complete library.
std::atomic<const LameFunctions*> g_bound{nullptr};

// Setting a stream up fills static tables inside LAME on first use.
std::mutex g_setup_mutex;

// The stream closed last on this thread whose tag is still to be written,
// for the path-only tag writer. A plain pointer: nothing to destroy.
thread_local LameStream* t_last_closed = nullptr;

// Dereferences without a null check. This holds because GetEntry gives out entry points only for a
// complete library, and Load has set g_bound before such an adapter exists. The acquire load makes
// the table's contents visible along with the pointer.
const LameFunctions& Bound() { return *g_bound.load(std::memory_order_acquire); }

LameStream* StreamOf(HBE_STREAM handle) { return reinterpret_cast<LameStream*>(handle); }

void Release(LameStream* stream)
{
    // Empties this thread's slot first, so that a later WriteVBRHeader here reports an invalid
    // handle instead of using the freed stream.
    if (t_last_closed == stream)
        t_last_closed = nullptr;
    Bound().close(stream->flags);
    delete stream;
}

// Turns the configuration into LAME settings and creates the stream. The three outputs are written
// only on success, and each failure after init closes the LAME state again.
BE_ERR InitStream(BE_CONFIG* config, uint32_t* samples_per_chunk, uint32_t* buffer_size, HBE_STREAM* handle)
{
    if (config == nullptr || samples_per_chunk == nullptr || buffer_size == nullptr || handle == nullptr) {
        return BE_ERR_INVALID_FORMAT_PARAMETERS;
    }
    if (config->config != BE_CONFIG_LAME)
        return BE_ERR_INVALID_FORMAT;
    const LameFunctions& f = Bound();

    // Held until return, so it covers init as well as init_params.
    std::lock_guard<std::mutex> lock(g_setup_mutex);
    lame_global_flags* gf = f.init();
    if (gf == nullptr)
        return BE_ERR_NO_MORE_HANDLES;

    f.set_in_samplerate(gf, static_cast<int>(config->sample_rate));
    // Zero leaves the output rate for LAME to choose.
    if (config->resample_rate != 0)
        f.set_out_samplerate(gf, static_cast<int>(config->resample_rate));
    bool mono = config->mode == BE_MP3_MODE_MONO;
    f.set_num_channels(gf, mono ? 1 : 2);
    switch (config->mode) {
    case BE_MP3_MODE_STEREO: f.set_mode(gf, STEREO); break;
    case BE_MP3_MODE_JSTEREO: f.set_mode(gf, JOINT_STEREO); break;
    case BE_MP3_MODE_DUALCHANNEL: f.set_mode(gf, DUAL_CHANNEL); break;
    default: f.set_mode(gf, MONO); break;
    }
    f.set_brate(gf, static_cast<int>(config->bitrate));
    // LAME's scale runs from 0, best and slowest, to 9, worst and fastest. A preset not listed
    // here keeps LAME's own default.
    switch (config->preset) {
    case LQP_NORMAL_QUALITY: f.set_quality(gf, 5); break;
    case LQP_LOW_QUALITY: f.set_quality(gf, 9); break;
    case LQP_HIGH_QUALITY: f.set_quality(gf, 2); break;
    default: break;
    }
    f.set_copyright(gf, config->copyright != 0);
    f.set_original(gf, config->original != 0);
    f.set_error_protection(gf, config->crc != 0);
    f.set_extension(gf, config->private_flag != 0);
    f.set_strict_ISO(gf, config->strict_iso != 0);
    f.set_emphasis(gf, static_cast<int>(config->emphasis));
    if (config->enable_vbr != 0) {
        // A nonzero average bitrate selects ABR. It is given in bits per second while LAME takes
        // kbps, so 128000 becomes 128.
        if (config->vbr_abr_bitrate != 0) {
            f.set_VBR(gf, vbr_abr);
            f.set_VBR_mean_bitrate_kbps(gf, static_cast<int>(config->vbr_abr_bitrate / 1000));
        } else {
            f.set_VBR(gf, vbr_default);
        }
        f.set_VBR_q(gf, config->vbr_quality);
        // With VBR on, the bitrate field also acts as the lower bound; the upper bound is set only
        // when max_bitrate is nonzero.
        f.set_VBR_min_bitrate_kbps(gf, static_cast<int>(config->bitrate));
        if (config->max_bitrate != 0)
            f.set_VBR_max_bitrate_kbps(gf, static_cast<int>(config->max_bitrate));
    }
    f.set_bWriteVbrTag(gf, config->write_vbr_header != 0);
    f.set_disable_reservoir(gf, config->no_reservoir != 0);
    // The information frame goes at offset 0 of the file; no ID3 tag may
    // precede it.
    f.set_write_id3tag_automatic(gf, 0);
    // An explicit quality counts only when the high byte is the complement of the low byte: 0xFD02
    // passes, since ~0x02 & 0xFF is 0xFD, and sets quality 2. A zeroed field fails the test, as
    // 0x00 is not 0xFF. Coming after the preset, a valid value overrides it.
    uint16_t q = config->quality;
    if ((q >> 8) == (~q & 0xFF))
        f.set_quality(gf, q & 0xFF);

    // LAME checks the combined settings here, so this call must follow the setters and precede
    // get_framesize and encoding.
    if (f.init_params(gf) < 0) {
        f.close(gf);
        return BE_ERR_INVALID_FORMAT_PARAMETERS;
    }
    auto* stream = new (std::nothrow) LameStream;
    if (stream == nullptr) {
        f.close(gf);
        return BE_ERR_NO_MORE_HANDLES;
    }
    // Samples per channel in one frame. With 1152, buffer_size becomes 1152 * 5 / 4 + 7200 = 8640
    // bytes, and samples_per_chunk is 1152 for mono or 2304 otherwise.
    int frame = f.get_framesize(gf);
    stream->flags = gf;
    // LAME's worst case for one frame of input, plus the flush reserve.
    stream->buffer_size = frame * 5 / 4 + 7200;
    // Must follow the same setting as set_bWriteVbrTag above, because a tag can be fetched later
    // only if LAME was told to reserve its frame.
    stream->tag_pending = config->write_vbr_header != 0;
    *samples_per_chunk = static_cast<uint32_t>(frame * (mono ? 1 : 2));
    *buffer_size = static_cast<uint32_t>(stream->buffer_size);
    *handle = reinterpret_cast<HBE_STREAM>(stream);
    return BE_ERR_SUCCESSFUL;
}

// The output must have room for the buffer_size that InitStream returned. Success with zero output
// bytes is normal, since LAME holds samples back until it can finish a frame.
BE_ERR EncodeChunk(HBE_STREAM handle, uint32_t count, const int16_t* samples, uint8_t* output,
                   uint32_t* output_bytes)
{
    LameStream* stream = StreamOf(handle);
    if (stream == nullptr)
        return BE_ERR_INVALID_HANDLE;
    *output_bytes = 0;
    int n = Bound().encode_buffer(stream->flags, samples, samples, static_cast<int>(count), output,
                                  stream->buffer_size);
    // LAME reserves -1 for an output buffer that is too small; its other negative codes are folded
    // into one error.
    if (n == -1)
        return BE_ERR_BUFFER_TOO_SMALL;
    if (n < 0)
        return BE_ERR_INVALID_FORMAT_PARAMETERS;
    *output_bytes = static_cast<uint32_t>(n);
    return BE_ERR_SUCCESSFUL;
}

// Flushes the samples and bits LAME still holds. The stream stays allocated, so CloseStream must
// still follow, and the returned bytes belong at the end of the file before any tag is written.
BE_ERR DeinitStream(HBE_STREAM handle, uint8_t* output, uint32_t* output_bytes)
{
    LameStream* stream = StreamOf(handle);
    if (stream == nullptr)
        return BE_ERR_INVALID_HANDLE;
    *output_bytes = 0;
    int n = Bound().encode_flush(stream->flags, output, stream->buffer_size);
    if (n < 0)
        return BE_ERR_BUFFER_TOO_SMALL;
    *output_bytes = static_cast<uint32_t>(n);
    return BE_ERR_SUCCESSFUL;
}

BE_ERR CloseStream(HBE_STREAM handle)
{
    LameStream* stream = StreamOf(handle);
    if (stream == nullptr)
        return BE_ERR_INVALID_HANDLE;
    // The tag is built from statistics inside the LAME state, so that state has to outlive the
    // close. The handle stays usable for WriteInfoTag, and WriteVBRHeader finds the stream through
    // the slot of the closing thread.
    if (stream->tag_pending) {
        t_last_closed = stream;
    } else {
        Release(stream);
    }
    return BE_ERR_SUCCESSFUL;
}

// Reports a fixed interface version of 1.0, LAME's own version numbers, the build date and LAME's
// URL. The structure is zeroed first, so fields not set below read as zero.
void Version(BE_VERSION* version)
{
    if (version == nullptr)
        return;
    std::memset(version, 0, sizeof(*version));
    const LameFunctions& f = Bound();
    lame_version_t lv{};
    f.get_version_numerical(&lv);
    version->dll_major = 1;
    version->dll_minor = 0;
    version->major = static_cast<uint8_t>(lv.major);
    version->minor = static_cast<uint8_t>(lv.minor);
    // The adapter's build date, from the compiler's "Mmm dd yyyy".
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    // Each month name takes three characters, so "Mar" matches at offset 6, where m is 2, and
    // gives month 3.
    for (int m = 0; m < 12; ++m) {
        if (std::strncmp(date, kMonths + 3 * m, 3) == 0)
            version->month = static_cast<uint8_t>(m + 1);
    }
    int day = 0;
    int year = 0;
    // A one-digit day is padded with an extra space in __DATE__; %d skips leading blanks, so both
    // forms parse.
    std::sscanf(date + 3, "%d %d", &day, &year);
    version->day = static_cast<uint8_t>(day);
    version->year = static_cast<uint16_t>(year);
    const char* url = f.get_url();
    // Cuts a URL that is too long for the field and still terminates it; a null URL becomes an
    // empty string.
    std::snprintf(version->homepage, sizeof(version->homepage), "%s", url != nullptr ? url : "");
}

// Shared end of both tag writers. It releases the stream on failure as well as on success, so the
// handle is dead afterwards and a failed write cannot be retried.
BE_ERR WriteTag(LameStream* stream, const char* path)
{
    // The tag frame replaces the empty frame LAME reserved at the start.
    unsigned char frame[2880];
    const LameFunctions& f = Bound();
    // The pointer is tested again because GetEntry looks at its own adapter's table, while this is
    // the bound one, which may come from another library.
    size_t n = f.get_lametag_frame != nullptr ? f.get_lametag_frame(stream->flags, frame, sizeof(frame)) : 0;
    BE_ERR result = BE_ERR_SUCCESSFUL;
    // LAME returns 0 when there is no tag to write, and the size it needs, with nothing copied,
    // when the buffer is too small.
    if (n == 0 || n > sizeof(frame)) {
        result = BE_ERR_INVALID_FORMAT_PARAMETERS;
    } else {
        // The mode "rb+" needs an existing file and does not truncate it. Writing starts at offset
        // 0, so only the first n bytes change and the audio after them stays.
        FILE* file = path != nullptr ? OpenRegularStream(path, "rb+") : nullptr;
        if (file == nullptr) {
            result = BE_ERR_FILE_WRITE;
        } else {
            bool ok = std::fwrite(frame, 1, n, file) == n;
            // The call stands left of && so that it runs even after an earlier failure; otherwise
            // fclose could be skipped and the file left open. Buffered write errors may show up
            // only at these two steps.
            ok = std::fflush(file) == 0 && ok;
            ok = std::fclose(file) == 0 && ok;
            if (!ok)
                result = BE_ERR_FILE_WRITE;
        }
    }
    Release(stream);
    return result;
}

// Picks the stream by handle, so unlike WriteVBRHeader it does not depend on which thread closed
// it.
BE_ERR WriteInfoTag(HBE_STREAM handle, const char* path)
{
    LameStream* stream = StreamOf(handle);
    if (stream == nullptr || !stream->tag_pending)
        return BE_ERR_INVALID_HANDLE;
    return WriteTag(stream, path);
}

// Has no handle to go by, so it must run on the thread that called CloseStream. It serves the
// stream most recently parked there.
BE_ERR WriteVBRHeader(const char* path)
{
    LameStream* stream = t_last_closed;
    if (stream == nullptr)
        return BE_ERR_INVALID_HANDLE;
    return WriteTag(stream, path);
}

// The pointer type is deduced from the table field, so the cast follows the field's declaration. A
// missing symbol leaves the field null.
template <typename T>
bool Find(void* handle, const char* name, T& target)
{
    target = reinterpret_cast<T>(dlsym(handle, name));
    return target != nullptr;
}

// Returns a table even when symbols are missing, with core left false, so the caller has to check
// core before using it.
const LameFunctions* Resolve(void* handle)
{
    auto* f = new LameFunctions{};
    bool ok = true;
    // The &= does not short-circuit, so the lookups go on after a miss and one missing symbol is
    // enough to leave ok false.
    ok &= Find(handle, "lame_init", f->init);
    ok &= Find(handle, "lame_close", f->close);
    ok &= Find(handle, "lame_set_in_samplerate", f->set_in_samplerate);
    ok &= Find(handle, "lame_set_out_samplerate", f->set_out_samplerate);
    ok &= Find(handle, "lame_set_num_channels", f->set_num_channels);
    ok &= Find(handle, "lame_set_mode", f->set_mode);
    ok &= Find(handle, "lame_set_brate", f->set_brate);
    ok &= Find(handle, "lame_set_quality", f->set_quality);
    ok &= Find(handle, "lame_set_copyright", f->set_copyright);
    ok &= Find(handle, "lame_set_original", f->set_original);
    ok &= Find(handle, "lame_set_error_protection", f->set_error_protection);
    ok &= Find(handle, "lame_set_extension", f->set_extension);
    ok &= Find(handle, "lame_set_strict_ISO", f->set_strict_ISO);
    ok &= Find(handle, "lame_set_emphasis", f->set_emphasis);
    ok &= Find(handle, "lame_set_VBR", f->set_VBR);
    ok &= Find(handle, "lame_set_VBR_q", f->set_VBR_q);
    ok &= Find(handle, "lame_set_VBR_min_bitrate_kbps", f->set_VBR_min_bitrate_kbps);
    ok &= Find(handle, "lame_set_VBR_max_bitrate_kbps", f->set_VBR_max_bitrate_kbps);
    ok &= Find(handle, "lame_set_VBR_mean_bitrate_kbps", f->set_VBR_mean_bitrate_kbps);
    ok &= Find(handle, "lame_set_disable_reservoir", f->set_disable_reservoir);
    ok &= Find(handle, "lame_set_bWriteVbrTag", f->set_bWriteVbrTag);
    ok &= Find(handle, "lame_set_write_id3tag_automatic", f->set_write_id3tag_automatic);
    ok &= Find(handle, "lame_init_params", f->init_params);
    ok &= Find(handle, "lame_get_framesize", f->get_framesize);
    ok &= Find(handle, "lame_encode_buffer", f->encode_buffer);
    ok &= Find(handle, "lame_encode_flush", f->encode_flush);
    ok &= Find(handle, "get_lame_version_numerical", f->get_version_numerical);
    ok &= Find(handle, "get_lame_url", f->get_url);
    f->core = ok;
    // Left out of ok on purpose: a library without this function can still encode, and GetEntry
    // merely withholds the two tag writers.
    Find(handle, "lame_get_lametag_frame", f->get_lametag_frame);
    return f;
}

struct Loaded {
    void* handle;
    const LameAdapter* adapter;
};

// Guards the list of loaded libraries. Search and insertion happen under one lock, so two threads
// loading the same library get the same adapter.
std::mutex g_load_mutex;

} // namespace

// Returns null only when the library cannot be opened. A library lacking required functions still
// gets an adapter, whose GetEntry returns null for every name.
const LameAdapter* LameAdapter::Load(const char* library)
{
    // Opening a library that is already loaded yields the same handle, which is what the search
    // below relies on to recognise it, even under a different path.
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    // Kept for the rest of the process, like the library itself: one entry
    // per distinct library.
    static std::vector<Loaded>* loaded = new std::vector<Loaded>;
    std::lock_guard<std::mutex> lock(g_load_mutex);
    for (const Loaded& l : *loaded) {
        if (l.handle == handle)
            return l.adapter;
    }
    const LameFunctions* functions = Resolve(handle);
    // The first complete library serves the entry points of the process.
    if (functions->core) {
        const LameFunctions* expected = nullptr;
        // Succeeds only while g_bound is still null. Later libraries leave it alone, so running
        // streams keep the LAME functions that created them.
        g_bound.compare_exchange_strong(expected, functions, std::memory_order_acq_rel);
    }
    const LameAdapter* adapter = new LameAdapter(functions);
    loaded->push_back({handle, adapter});
    return adapter;
}

// Looks an entry point up by its exact, case-sensitive name; an unknown name gives null. The
// caller must cast the result back to the matching function type.
void* LameAdapter::GetEntry(const char* name) const
{
    if (!functions_->core)
        return nullptr;
    void* entry = nullptr;
    if (std::strcmp(name, "beInitStream") == 0) {
        entry = reinterpret_cast<void*>(&InitStream);
    } else if (std::strcmp(name, "beEncodeChunk") == 0) {
        entry = reinterpret_cast<void*>(&EncodeChunk);
    } else if (std::strcmp(name, "beDeinitStream") == 0) {
        entry = reinterpret_cast<void*>(&DeinitStream);
    } else if (std::strcmp(name, "beCloseStream") == 0) {
        entry = reinterpret_cast<void*>(&CloseStream);
    } else if (std::strcmp(name, "beVersion") == 0) {
        entry = reinterpret_cast<void*>(&Version);
    } else if (functions_->get_lametag_frame != nullptr && std::strcmp(name, "beWriteVBRHeader") == 0) {
        entry = reinterpret_cast<void*>(&WriteVBRHeader);
    } else if (functions_->get_lametag_frame != nullptr && std::strcmp(name, "beWriteInfoTag") == 0) {
        entry = reinterpret_cast<void*>(&WriteInfoTag);
    }
    return entry;
}
