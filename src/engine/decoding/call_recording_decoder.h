// Call-recording decoding: one packet capture (the RTP streams of a call,
// each packet beginning with its IP header) in, one audio file out: 8000
// samples per second, one channel, every stream of the capture mixed.
//
// DecodeCallRecording is the body of DataEncodingThread::DecodeCallRecording
// (the encoding thread forwards to it). It streams the capture one packet
// at a time through a PacketDecoder into a WavWriter or an Mp3Writer and
// closes the writer explicitly, so a file that could not be finished is
// reported, never taken for a good one. Packets the decoder still holds
// after the last one are not written (there is no final flush).
//
// Failures: an unreadable capture raises DecodeError before any output file
// exists (of kind read_error when the system refused it: an I/O error, no
// memory or descriptors); a writer's failures pass through as VIZ_Exception; output that
// would outgrow the 32-bit sizes of a WAV file raises DecodeError. A capture
// that cannot be read to its end (cut inside a record, a damaged record
// header) is never reported as decoded: the libpcap error is logged on
// "diruzid" at level 0, the audio decoded so far is written and the file
// closed normally, and then a DecodeError whose partial() is true is raised,
// so that the caller keeps the capture; its kind is read_error when the
// stream's read itself failed (ferror), damaged for a format error. The
// calling thread's stop request is looked at every kStopCheckPackets
// packets: a stopped decode ends the same way with kind stopped. On every path out the capture is
// closed and the writer released, which closes its file as well as it can
// (the partial file is the caller's to keep or remove).
//
// A capture that has packets of which none passed the packet checks (an
// Ethernet-framed capture, say) raises DecodeError (not partial) after the
// file is closed, so that the caller keeps the capture; so do a capture
// with no packet at all, one that dropped more than one in
// PacketDecoder::kMaxDropShare of its accepted packets, and one that gave
// kMaxRejectedRun garbage packets (no IP packet at all) before any
// accepted, which is read no further (IP packets of other protocols, IPv6
// among them, are read on: a call may follow them). A capture the packet decoder gives up on (its failure(), such
// as more live G.729 streams than decoder states) is read no further and
// raises DecodeError (not partial) with that reason after the file is
// closed. The per-packet rejection lines are limited per capture (see
// rtp_packet_decoder.h). A decoded capture of which most of a stream's RTP
// was refused (an unknown codec, an IPv6 leg, fragments that never made a
// datagram: PacketDecoder::mostly_refused) is decoded as far as it goes and
// says so in its result; it is not taken for a capture wholly decoded.
//
// Threads: each call is independent; several decode workers may run one at
// a time each. A line per packet ("ptime", "diruzid" level 5) and the
// capture's packet and byte count ("packets_number", level 2) are off by
// default; a suppressed line costs no formatting.
#pragma once

#include <cstdint>

#include "engine/decoding/lame_adapter.h"
#include "engine/decoding/wav_file.h"
#include "viz/viz_printf.h"
#include "viz/viz_string.h"

// The error of a capture that cannot be decoded. A class of its own (not a
// VIZ_Exception): the record's caller tells it apart from writer failures.
// Copyable, thrown by value.
class DecodeError {
public:
    // What the caller may do about it: a damaged capture (or one that
    // cannot be decoded as it is) stays as it is; a capture the system
    // could not read (an I/O error, no memory or descriptors) may read well
    // later; a decode cut short by its thread's stop request is done again
    // after the restart.
    enum class Kind { damaged,
                      read_error,
                      stopped };

    explicit DecodeError(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);

    // The capture broke off after `packets` packets; the output holds what
    // was decoded up to there and is a complete, closed file.
    static DecodeError Partial(uint32_t packets, const char* reason, Kind kind = Kind::damaged);
    // The system refused to open or read the capture.
    static DecodeError Unreadable(const char* reason);

    const VIZ_String& text() const { return text_; }
    const char* what() const noexcept { return text_.c_str(); }
    bool partial() const { return partial_; }
    Kind kind() const { return kind_; }

private:
    DecodeError() = default;

    VIZ_String text_;
    bool partial_ = false;
    Kind kind_ = Kind::damaged;
};

// A capture whose first this many garbage packets came before any accepted
// is given up.
constexpr uint32_t kMaxRejectedRun = 20000;

// The decode looks at its thread's stop request this often (in packets).
constexpr uint32_t kStopCheckPackets = 1024;

// The most sample bytes one decode writes: whole 20 ms blocks that keep a
// WAV file's 32-bit sizes valid.
constexpr uint32_t kMaxDecodedBytes = (INT32_MAX - WavFile::kHeaderOverhead) / 160 * 160;

struct CallRecordingOptions {
    // The MP3 encoder library to load (use_mp3 only).
    const char* lame_library = LameAdapter::kDefaultLibrary;
    // Output beyond this many sample bytes raises DecodeError.
    uint32_t max_output_bytes = kMaxDecodedBytes;
};

// What a decode that raised nothing says of its capture.
struct CallRecordingResult {
    // Why most of a stream's RTP was refused (PacketDecoder::mostly_refused,
    // logged on "diruzid" at level 0), empty when it was not: the audio
    // file holds what decoded, and the capture is worth keeping beside it.
    VIZ_String refused;
};

// Decodes source into destination: a WAV file, or with use_mp3 an MP3 file
// of that VBR quality (0..9) and maximum bitrate (kbit/s).
CallRecordingResult DecodeCallRecording(const VIZ_String& source, const VIZ_String& destination, bool use_mp3,
                                        int mp3_quality, int mp3_bitrate,
                                        const CallRecordingOptions& options = CallRecordingOptions());

// The developer's test decode: the capture named by the environment
// variable QVA_TEST_CAPTURE (else kDefaultTestCapture) into a WAV file at
// that path with ".wav" appended. Errors leave as DecodeError or
// VIZ_Exception; a capture that breaks off leaves a closed WAV file of what
// was decoded and a partial DecodeError.
constexpr const char* kDefaultTestCapture = "/var/tmp/qva_test_capture.pcap";
VIZ_String TestCapturePath();
void DecodeTestCapture();
