// G.711 toolkit: mu-law and A-law expansion and compression, law
// conversion, gain steps and tone generation, all by table lookup.
//
// The tables are built once by a static initialiser of the library (before
// any entry point runs) and only read afterwards, so every function here may
// be called from any number of threads at once. They must not be called from
// another translation unit's static initialiser.
//
// Law index 0 is mu-law, 1 is A-law; codes are bytes, samples 16-bit signed.
#pragma once

#include <cstdint>

enum : int {
    G711_ULAW = 0,
    G711_ALAW = 1,
};

// Gain steps in decibels; a step outside the range is limited to it.
constexpr int kG711MinGainStep = -10;
constexpr int kG711MaxGainStep = 12;
constexpr int kG711GainSteps = kG711MaxGainStep - kG711MinGainStep + 1;

// Samples per second of the sine table and of every generated tone.
constexpr int kG711SineSize = 8000;

struct G711Tables {
    // ITU-T G.711 expansion of each code (16-bit scaling).
    int16_t decode[2][256];
    // Entry j (0..16383) is the compression of the sample with the bit
    // pattern j * 4 (8192 and up are the negative samples); entry 16384 is the
    // compression of -1.
    uint8_t encode[2][16385];
    // sin(2*pi*i/8000) * 16383, rounded half away from zero.
    int16_t sine[kG711SineSize];
    // 10^(s/20) * 4096 truncated, for s = -10..+12 (index s + 10).
    int32_t gain_factor[kG711GainSteps];
    // Compression of (gain factor * expansion of the code) >> 12.
    uint8_t gain[2][kG711GainSteps][256];
    uint8_t alaw_to_ulaw[256];
    uint8_t ulaw_to_alaw[256];

    // Fills every table. Runs once at library load; idempotent.
    void Build();

    // The process-wide tables, built before main.
    static const G711Tables& Instance();
};

// The compression algorithms the encode tables are built from, on a whole
// 16-bit sample. Exposed for the table build and for tests.
uint8_t G711_LinearToUlaw(int16_t sample);
uint8_t G711_LinearToAlaw(int16_t sample);

// Table compression of one sample. Samples above 32767 use the code of
// 32767, samples below -32768 the code of -32768; -1, -2 and -3 give the code
// of -1.
uint8_t G711_EncodeSample(int32_t sample, int law);

void G711_Compress(const int16_t* samples, uint8_t* codes, int count, int law);
void G711_Expand(const uint8_t* codes, int16_t* samples, int count, int law);

// Destination and source may be the same buffer.
void G711_AlawToUlaw(uint8_t* destination, const uint8_t* source, int count);
void G711_UlawToAlaw(uint8_t* destination, const uint8_t* source, int count);

// Replaces each code through the gain table of the law and step (limited to
// -10..+12). Source and destination may be the same buffer.
void G711_ApplyGain(const uint8_t* source, uint8_t* destination, int count, int gain_step, int law);

// Tone generators. Each writes count codes of one law. Frequencies are in
// hertz and taken modulo 8000; a start sample n starts the tone at phase
// index f * n modulo 8000, so consecutive calls continue one tone.
int G711_Tone(uint8_t* buffer, int frequency, int count, int gain_step, int law, int64_t start_sample);
int G711_ToneLinear(uint8_t* buffer, int frequency, int count, int amplitude, int law, int64_t start_sample);
// Two tones at the gain factors of their steps, each at half amplitude for
// 0 dB. Returns the phase index of the second tone after the last sample.
int G711_DualTone(uint8_t* buffer, int f1, int f2, int count, int step1, int step2, int law, int64_t start_sample);
// Returns the phase index of the first tone after the last sample.
int G711_DualToneLinear(uint8_t* buffer, int f1, int f2, int count, int amplitude1, int amplitude2, int law,
                        int64_t start_sample);
// Returns the phase index of the third tone after the last sample.
int G711_TripleTone(uint8_t* buffer, int f1, int f2, int f3, int count, int a1, int a2, int a3, int law,
                    int64_t start_sample);
// A linear sweep from f1 to f2 over count samples.
int G711_Sweep(uint8_t* buffer, int f1, int f2, int count, int gain_step, int law);
