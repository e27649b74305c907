// Call recordings made by the simulated QV system itself, so that nothing
// outside the project is needed to see calls archived and decoded.
//
// A recording is what the archive application serves for a recorded call:
// a packet capture in libpcap's file format whose packets begin with their
// IPv4 header (link type RAW), holding both directions of one call as RTP
// over UDP, 20 ms per packet, each direction its own SSRC; and a
// description of type "callrec" with the call's id and length.
//
// The signal is two steady tones, one per direction (the caller's
// kCallerHz, the callee's kCalleeHz), so a decoded call is never silence
// and each direction can be told apart. G.711 is encoded here by the
// standard's segment rules (independent of the engine's tables); G.729 by
// bcg729's encoder without voice-activity detection (two 10-byte frames per
// packet).
//
// The addresses in the captures are from the documentation range
// 192.0.2.0/24: the caller kCallerPort on .10, the callee kCalleePort on
// .20. Nothing is sent anywhere; the captures are bytes in memory.
//
// Failures: a capture that libpcap cannot write raises std::runtime_error.
// Threads: no shared state; any thread may call.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "peers/qv_system/qv_archive_app.h"

namespace qv_sim {

enum class Call_Codec {
    pcmu,
    pcma,
    g729,
};

struct Call_Codec_Info {
    Call_Codec codec;
    const char* name; // "pcmu", "pcma", "g729"
    int payload_type; // 0, 8, 18
};

// The codecs a simulated system records calls in, in serving order.
const std::vector<Call_Codec_Info>& call_codecs();

constexpr int kCallerHz = 440;
constexpr int kCalleeHz = 1000;
constexpr uint16_t kCallerPort = 40000;
constexpr uint16_t kCalleePort = 50000;
constexpr int kPacketMs = 20;

// The capture file of a call of `seconds` seconds (1..600) starting at
// `start`: seconds * 50 packets per direction. With g722_from (1 up to
// seconds - 1), both directions go on from that second as payload type 9
// (G.722, which the archiver does not decode): the payloads stay the
// codec's, the type alone refuses them.
std::string make_call_capture(Call_Codec codec, int seconds, std::time_t start, int g722_from = 0);

// The description of such a call: type "callrec", time `start`, from the
// user "Alice" (2000) to the external party "Bob" (+1 555 0100), the call
// id and the length in seconds.
std::string make_call_description(int seconds, std::time_t start, int64_t call_id);

// The archive application's record of a call (type 2) with this
// description and capture, the capture in blocks of at most 100000 bytes.
Qv_Archive_App::Record make_call_record(std::string description, const std::string& capture);

// One record of the archive application per codec of call_codecs(), each a
// call of `seconds` seconds starting at `start`, the capture in blocks of
// at most 100000 bytes.
std::vector<Qv_Archive_App::Record> make_call_records(int seconds, std::time_t start);

} // namespace qv_sim
