// decode_capture: decodes one call-recording capture (packets beginning
// with their IPv4 header) into one WAV or MP3 file, as the archive does.
//
//   decode_capture [-v LEVEL] CAPTURE OUTPUT [--mp3 QUALITY MAX_KBITS]
//
// -v shows the decoder's log lines ("rtpdec" up to LEVEL: 1 skipped
// packets, 2 streams, 5 every piece) and the per-packet lines on standard
// error. Exit status: 0 done, 1 the capture cannot be decoded, 2 the audio
// file cannot be written, 3 decoded in part (most of a stream's RTP was
// refused: the reason on standard error, the audio file holds what
// decoded), 64 bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/decoding/call_recording_decoder.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"
#include "viz/viz_exception.h"

namespace {

void ToStderr(void*, const char* text, size_t length) { fwrite(text, 1, length, stderr); }

int Usage()
{
    fprintf(stderr, "usage: decode_capture [-v LEVEL] CAPTURE OUTPUT [--mp3 QUALITY MAX_KBITS]\n");
    return 64;
}

bool ParseInt(const char* text, int* value)
{
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < -1000000 || v > 1000000)
        return false;
    *value = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int level = -1;
    bool mp3 = false;
    int quality = 3, bitrate = 8;
    std::string paths[2];
    int npaths = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-v") == 0 && i + 1 < argc) {
            if (!ParseInt(argv[++i], &level))
                return Usage();
        } else if (strcmp(argv[i], "--mp3") == 0 && i + 2 < argc) {
            mp3 = true;
            if (!ParseInt(argv[i + 1], &quality) || !ParseInt(argv[i + 2], &bitrate))
                return Usage();
            i += 2;
        } else if (argv[i][0] != '-' && npaths < 2) {
            paths[npaths++] = argv[i];
        } else {
            return Usage();
        }
    }
    if (npaths != 2)
        return Usage();

    LibCGlobalInit();
    static const VIZ_Debug_Output sink = {&ToStderr, nullptr};
    if (level >= 0) {
        VIZ_Set_Debug_Output(&sink);
        VIZ_Debug_Settings s;
        s.max_level = level;
        VIZ_Debug_Manager::instance()->set_group_settings("rtpdec", s, true);
    }
    int status = 0;
    try {
        const CallRecordingResult result = DecodeCallRecording(paths[0].c_str(), paths[1].c_str(), mp3, quality, bitrate);
        if (!result.refused.empty()) {
            fprintf(stderr, "decode_capture: decoded in part: %s\n", result.refused.c_str());
            status = 3;
        }
    } catch (const DecodeError& e) {
        fprintf(stderr, "decode_capture: %s", e.what());
        status = 1;
    } catch (const VIZ_Exception& e) {
        fprintf(stderr, "decode_capture: %s\n", e.what());
        status = 2;
    }
    LibCGlobalDone();
    return status;
}
