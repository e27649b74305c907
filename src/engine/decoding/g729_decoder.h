// G.729 Annex A/B channel pool over bcg729.
//
// A pool holds 16 decoder and 16 encoder states of the codec, numbered 1 to
// 16 (0 means none), and maps RTP G.729 payloads onto the codec's frames.
// A state is taken by a channel and given back when the channel ends; it is
// not re-initialised when it is taken again, so the next user continues from
// the codec state the previous one left.
//
// A pool belongs to one packet decoder and so to one thread; it is not
// synchronised. State numbers outside 1..16 make every frame operation do
// nothing and return 0.
#pragma once

#include <cstdint>

struct bcg729DecoderChannelContextStruct_struct;
struct bcg729EncoderChannelContextStruct_struct;

// Frame types of the word form exchanged with the codec: a type word, then
// the frame's bits as 16-bit words in network byte order (5 words for
// speech, 1 for a SID frame, none for a frame that was not transmitted).
enum : uint16_t {
    G729_FRAME_NONE = 0,
    G729_FRAME_SPEECH = 1,
    G729_FRAME_SID = 2,
};

class G729ChannelPool {
public:
    static constexpr int kStates = 16;
    static constexpr int kFrameSamples = 80;
    static constexpr int kSpeechBytes = 10;
    static constexpr int kSidBytes = 2;

    // Initialises no state: a decoder state is initialised when it first
    // decodes and an encoder state when first taken, which is
    // indistinguishable from initialising them all up front. Decoding throws
    // std::bad_alloc when a state cannot be initialised.
    G729ChannelPool() = default;
    ~G729ChannelPool();
    G729ChannelPool(const G729ChannelPool&) = delete;
    G729ChannelPool& operator=(const G729ChannelPool&) = delete;

    // Lowest-numbered free state, marked in use; 0 when all 16 are in use.
    int AllocDecoder();
    void FreeDecoder(int number);
    int AllocEncoder();
    void FreeEncoder(int number);

    // Decodes one frame in word form into 80 samples. The erasure flag (or a
    // type word of 0) marks a lost or untransmitted frame; the decoder then
    // conceals it or continues the comfort noise. Returns the number of
    // samples written (80), or 0 for a bad state number.
    int DecodeFrame(const uint16_t* frame, int16_t* samples, int number, bool erasure);

    // Decodes an RTP G.729 payload by its length: 0 a lost frame, 2 a SID
    // frame, 10 a speech frame, 12 speech then SID, 20 two speech frames
    // (80 or 160 samples written); any other length decodes nothing. Returns 1.
    int DecodePayload(const uint8_t* payload, int16_t* samples, int length, int number);

    // Encodes 80 samples with voice-activity detection on. Writes the type
    // word and the frame's words in network byte order (ready to be copied
    // into a payload) and returns the frame type; 0 for a bad state number.
    int EncodeFrame(const int16_t* samples, uint16_t* frame, int number);

private:
    struct DecoderState {
        bcg729DecoderChannelContextStruct_struct* context = nullptr;
        bool free = true;
    };
    struct EncoderState {
        bcg729EncoderChannelContextStruct_struct* context = nullptr;
        bool free = true;
    };

    void DecodeBytes(const uint8_t* bytes, int length, int16_t* samples, DecoderState& state, bool erasure);

    DecoderState decoders_[kStates];
    EncoderState encoders_[kStates];
};
