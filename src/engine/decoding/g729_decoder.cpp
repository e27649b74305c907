#include "engine/decoding/g729_decoder.h"

#include <cstring>
#include <new>

// The codec's headers carry no C++ linkage guard.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace {

bool ValidNumber(int number) { return number >= 1 && number <= G729ChannelPool::kStates; }

} // namespace

G729ChannelPool::~G729ChannelPool()
{
    for (auto& d : decoders_) {
        if (d.context != nullptr)
            closeBcg729DecoderChannel(d.context);
    }
    for (auto& e : encoders_) {
        if (e.context != nullptr)
            closeBcg729EncoderChannel(e.context);
    }
}

int G729ChannelPool::AllocDecoder()
{
    for (int i = 0; i < kStates; ++i) {
        if (decoders_[i].free) {
            decoders_[i].free = false;
            return i + 1;
        }
    }
    return 0;
}

void G729ChannelPool::FreeDecoder(int number)
{
    if (ValidNumber(number))
        decoders_[number - 1].free = true;
}

int G729ChannelPool::AllocEncoder()
{
    for (int i = 0; i < kStates; ++i) {
        EncoderState& e = encoders_[i];
        if (!e.free)
            continue;
        if (e.context == nullptr) {
            e.context = initBcg729EncoderChannel(1);
            if (e.context == nullptr)
                return 0;
        }
        e.free = false;
        return i + 1;
    }
    return 0;
}

void G729ChannelPool::FreeEncoder(int number)
{
    if (ValidNumber(number))
        encoders_[number - 1].free = true;
}

void G729ChannelPool::DecodeBytes(const uint8_t* bytes, int length, int16_t* samples, DecoderState& state,
                                  bool erasure)
{
    if (state.context == nullptr) {
        // A state is initialised when it first decodes: a call in another
        // codec never pays for the codec's states.
        state.context = initBcg729DecoderChannel();
        if (state.context == nullptr)
            throw std::bad_alloc();
    }
    if (erasure || length == 0) {
        // After a SID frame the codec treats a missing frame as untransmitted and
        // continues the comfort noise; after speech it conceals a lost frame.
        bcg729Decoder(state.context, nullptr, 0, 1, 0, 0, samples);
    } else {
        bcg729Decoder(state.context, bytes, static_cast<uint8_t>(length), 0, length == kSidBytes ? 1 : 0, 0, samples);
    }
}

int G729ChannelPool::DecodeFrame(const uint16_t* frame, int16_t* samples, int number, bool erasure)
{
    if (!ValidNumber(number))
        return 0;
    // The words after the type word are in network byte order, so their bytes
    // in memory are the payload bytes the codec takes.
    uint8_t bytes[kSpeechBytes];
    int length = 0;
    if (frame != nullptr && frame[0] == G729_FRAME_SPEECH) {
        length = kSpeechBytes;
    } else if (frame != nullptr && frame[0] == G729_FRAME_SID) {
        length = kSidBytes;
    }
    if (length != 0)
        std::memcpy(bytes, frame + 1, length);
    DecodeBytes(bytes, length, samples, decoders_[number - 1], erasure);
    return kFrameSamples;
}

int G729ChannelPool::DecodePayload(const uint8_t* payload, int16_t* samples, int length, int number)
{
    if (!ValidNumber(number))
        return 1;
    DecoderState& state = decoders_[number - 1];
    switch (length) {
    case 0:
        DecodeBytes(nullptr, 0, samples, state, true);
        break;
    case kSidBytes:
    case kSpeechBytes:
        DecodeBytes(payload, length, samples, state, false);
        break;
    case kSpeechBytes + kSidBytes:
        DecodeBytes(payload, kSpeechBytes, samples, state, false);
        DecodeBytes(payload + kSpeechBytes, kSidBytes, samples + kFrameSamples, state, false);
        break;
    case 2 * kSpeechBytes:
        DecodeBytes(payload, kSpeechBytes, samples, state, false);
        DecodeBytes(payload + kSpeechBytes, kSpeechBytes, samples + kFrameSamples, state, false);
        break;
    default:
        break;
    }
    return 1;
}

int G729ChannelPool::EncodeFrame(const int16_t* samples, uint16_t* frame, int number)
{
    if (!ValidNumber(number))
        return 0;
    EncoderState& state = encoders_[number - 1];
    if (state.context == nullptr) {
        // Encoding with a state that was never taken still works, as it did when
        // every state was initialised up front.
        state.context = initBcg729EncoderChannel(1);
        if (state.context == nullptr)
            return 0;
    }
    uint8_t bytes[kSpeechBytes] = {};
    uint8_t length = 0;
    bcg729Encoder(state.context, samples, bytes, &length);
    uint16_t type = length == kSpeechBytes ? G729_FRAME_SPEECH : length == kSidBytes ? G729_FRAME_SID
                                                                                     : G729_FRAME_NONE;
    frame[0] = type;
    // Speech and SID frames leave their bytes in network order; the untransmitted
    // frame still carries one (empty) word.
    std::memcpy(frame + 1, bytes, type == G729_FRAME_SPEECH ? kSpeechBytes : kSidBytes);
    return type;
}
