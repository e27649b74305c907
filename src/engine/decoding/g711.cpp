/*
 * Turns 16-bit samples into G.711 codes and back, and writes tones directly as codes. Bit-level
 * converters feed the table build at load; after that, block conversion and gain only index
 * g_tables. Steady tones step a phase index through one second of sine, adding the frequency per
 * sample, and compress through G711_EncodeSample, which also clips. The law argument indexes the
 * tables unchecked, so it must be 0 or 1.
 */
#include "engine/decoding/g711.h"

#include <cmath>

namespace {

// Zero-initialised static storage, filled by the initialiser below before
// main (or before dlopen returns for the engine library).
G711Tables g_tables;

struct TablesBuilder {
    TablesBuilder() { g_tables.Build(); }
} g_tables_builder;

// The bias guarantees a set bit at position 7 or above, and the clip keeps the biased sum within
// 32635 + 132 = 32767, so TopBit8 gets 1..255.
constexpr int kUlawBias = 132;
constexpr int kUlawClip = 32635;

int ClampStep(int step)
{
    if (step < kG711MinGainStep)
        return kG711MinGainStep;
    if (step > kG711MaxGainStep)
        return kG711MaxGainStep;
    return step;
}

// Position of the highest set bit of a value in 1..255.
int TopBit8(int v)
{
    int bit = 0;
    while (v > 1) {
        v >>= 1;
        ++bit;
    }
    return bit;
}

// Codes are stored inverted. 0xCE inverts to 0x31: mantissa 1 gives 8 + 132 = 140, segment 3
// shifts that to 1120, and removing the bias leaves 988.
int16_t UlawToLinear(uint8_t code)
{
    int u = ~code & 0xFF;
    int t = ((u & 0x0F) << 3) + kUlawBias;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (kUlawBias - t) : (t - kUlawBias));
}

int16_t AlawToLinear(uint8_t code)
{
    int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    int segment = (a & 0x70) >> 4;
    if (segment == 0) {
        t += 8;
    } else {
        // 264 is the implied leading 256 plus half a step. Code 0xFA becomes 0xAF: 240 + 264 =
        // 504, doubled for segment 2, gives 1008.
        t += 264;
        t <<= segment - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

// Phase index f * n modulo 8000 for a tone of f hertz at start sample n.
int StartPhase(int frequency, int64_t start_sample)
{
    // Reducing the start sample first keeps the product small however long the tone has run. A
    // negative start is lifted below: 1000 hertz at sample -1 gives -1000, then 7000.
    int64_t p = (static_cast<int64_t>(frequency) * (start_sample % kG711SineSize)) % kG711SineSize;
    return static_cast<int>(p < 0 ? p + kG711SineSize : p);
}

int NormaliseFrequency(int f)
{
    f %= kG711SineSize;
    return f < 0 ? f + kG711SineSize : f;
}

// Both arguments must lie in 0..7999; then one subtraction is enough, as 7500 + 1000 = 8500 wraps
// to 500.
int Advance(int phase, int f)
{
    phase += f;
    if (phase >= kG711SineSize)
        phase -= kG711SineSize;
    return phase;
}

} // namespace

uint8_t G711_LinearToUlaw(int16_t sample)
{
    int magnitude = sample;
    int sign = 0;
    if (magnitude < 0) {
        magnitude = -magnitude;
        sign = 0x80;
    }
    if (magnitude > kUlawClip)
        magnitude = kUlawClip;
    magnitude += kUlawBias;
    // Sample 1000 is 1132 with the bias; 1132 >> 7 is 8, so the exponent is 3, the mantissa 1 and
    // the code 0xCE.
    int exponent = TopBit8(magnitude >> 7);
    int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

uint8_t G711_LinearToAlaw(int16_t sample)
{
    int magnitude = sample;
    int mask = 0xD5;
    if (magnitude < 0) {
        // Negative codes sit 8 below their positive mirror (0x55 expands to -8).
        magnitude = -magnitude - 8;
        mask = 0x55;
        if (magnitude < 0)
            magnitude = 0;
    }
    int code;
    if (magnitude < 256) {
        code = magnitude >> 4;
    } else {
        // For 1000, 1000 >> 8 is 3, so the segment is 2 and the mantissa 15; 0x2F ^ 0xD5 gives
        // 0xFA.
        int segment = TopBit8(magnitude >> 8) + 1;
        code = (segment << 4) | ((magnitude >> (segment + 3)) & 0x0F);
    }
    return static_cast<uint8_t>(code ^ mask);
}

void G711Tables::Build()
{
    for (int c = 0; c < 256; ++c) {
        decode[G711_ULAW][c] = UlawToLinear(static_cast<uint8_t>(c));
        decode[G711_ALAW][c] = AlawToLinear(static_cast<uint8_t>(c));
    }
    for (int j = 0; j < 16384; ++j) {
        auto s = static_cast<int16_t>(static_cast<uint16_t>(j * 4));
        encode[G711_ULAW][j] = G711_LinearToUlaw(s);
        encode[G711_ALAW][j] = G711_LinearToAlaw(s);
    }
    // The loop's last entry is -4, so -1 to -3 need an entry of their own to keep a negative code.
    encode[G711_ULAW][16384] = G711_LinearToUlaw(-1);
    encode[G711_ALAW][16384] = G711_LinearToAlaw(-1);

    for (int i = 0; i < kG711SineSize; ++i) {
        sine[i] = static_cast<int16_t>(std::lround(std::sin(2.0 * M_PI * i / kG711SineSize) * 16383.0));
    }
    for (int s = kG711MinGainStep; s <= kG711MaxGainStep; ++s) {
        gain_factor[s - kG711MinGainStep] = static_cast<int32_t>(std::pow(10.0, s / 20.0) * 4096.0);
    }
    // The gain and conversion tables read the encode tables, so they come last.
    for (int law = 0; law < 2; ++law) {
        for (int s = 0; s < kG711GainSteps; ++s) {
            for (int c = 0; c < 256; ++c) {
                // The largest product, 16306 * 32256, fits in 32 bits. The shifted value can still
                // exceed 16 bits and is clipped by G711_EncodeSample, which reads g_tables rather
                // than this object.
                int32_t v = (gain_factor[s] * decode[law][c]) >> 12;
                gain[law][s][c] = G711_EncodeSample(v, law);
            }
        }
    }
    for (int c = 0; c < 256; ++c) {
        alaw_to_ulaw[c] = G711_EncodeSample(decode[G711_ALAW][c], G711_ULAW);
        ulaw_to_alaw[c] = G711_EncodeSample(decode[G711_ULAW][c], G711_ALAW);
    }
}

const G711Tables& G711Tables::Instance() { return g_tables; }

uint8_t G711_EncodeSample(int32_t sample, int law)
{
    const uint8_t* table = g_tables.encode[law];
    if (sample >= 0)
        return table[sample > 32767 ? 8191 : sample >> 2];
    // Adding 65536 gives the bit pattern and the extra 3 rounds toward zero: -5 gives 65534 >> 2 =
    // 16383, the entry of -4.
    return table[sample < -32768 ? 8192 : (sample + 65539) >> 2];
}

void G711_Compress(const int16_t* samples, uint8_t* codes, int count, int law)
{
    for (int i = 0; i < count; ++i)
        codes[i] = G711_EncodeSample(samples[i], law);
}

void G711_Expand(const uint8_t* codes, int16_t* samples, int count, int law)
{
    const int16_t* table = g_tables.decode[law];
    for (int i = 0; i < count; ++i)
        samples[i] = table[codes[i]];
}

void G711_AlawToUlaw(uint8_t* destination, const uint8_t* source, int count)
{
    for (int i = 0; i < count; ++i)
        destination[i] = g_tables.alaw_to_ulaw[source[i]];
}

void G711_UlawToAlaw(uint8_t* destination, const uint8_t* source, int count)
{
    for (int i = 0; i < count; ++i)
        destination[i] = g_tables.ulaw_to_alaw[source[i]];
}

void G711_ApplyGain(const uint8_t* source, uint8_t* destination, int count, int gain_step, int law)
{
    const uint8_t* table = g_tables.gain[law][ClampStep(gain_step) - kG711MinGainStep];
    for (int i = 0; i < count; ++i)
        destination[i] = table[source[i]];
}

int G711_Tone(uint8_t* buffer, int frequency, int count, int gain_step, int law, int64_t start_sample)
{
    int f = NormaliseFrequency(frequency);
    int phase = StartPhase(f, start_sample);
    for (int i = 0; i < count; ++i) {
        buffer[i] = G711_EncodeSample(g_tables.sine[phase], law);
        phase = Advance(phase, f);
    }
    // Gain maps the finished codes in place, one by one, so the tone is compressed a second time;
    // step 0 avoids that.
    if (gain_step != 0)
        G711_ApplyGain(buffer, buffer, count, gain_step, law);
    return count;
}

int G711_ToneLinear(uint8_t* buffer, int frequency, int count, int amplitude, int law, int64_t start_sample)
{
    int f = NormaliseFrequency(frequency);
    int phase = StartPhase(f, start_sample);
    for (int i = 0; i < count; ++i) {
        // The sine table peaks at 16383, so the division makes amplitude the peak sample value.
        buffer[i] = G711_EncodeSample(static_cast<int32_t>(int64_t{amplitude} * g_tables.sine[phase] / 16383), law);
        phase = Advance(phase, f);
    }
    return count;
}

int G711_DualTone(uint8_t* buffer, int f1, int f2, int count, int step1, int step2, int law, int64_t start_sample)
{
    f1 = NormaliseFrequency(f1);
    f2 = NormaliseFrequency(f2);
    int g1 = g_tables.gain_factor[ClampStep(step1) - kG711MinGainStep];
    int g2 = g_tables.gain_factor[ClampStep(step2) - kG711MinGainStep];
    int p1 = StartPhase(f1, start_sample);
    int p2 = StartPhase(f2, start_sample);
    for (int i = 0; i < count; ++i) {
        // Shifting by 13 instead of 12 halves the sum: at step 0 each tone peaks at 4096 * 16383
        // >> 13 = 8191. High steps can still clip.
        buffer[i] = G711_EncodeSample((g1 * g_tables.sine[p1] + g2 * g_tables.sine[p2]) >> 13, law);
        p1 = Advance(p1, f1);
        p2 = Advance(p2, f2);
    }
    return p2;
}

int G711_DualToneLinear(uint8_t* buffer, int f1, int f2, int count, int amplitude1, int amplitude2, int law,
                        int64_t start_sample)
{
    f1 = NormaliseFrequency(f1);
    f2 = NormaliseFrequency(f2);
    int p1 = StartPhase(f1, start_sample);
    int p2 = StartPhase(f2, start_sample);
    for (int i = 0; i < count; ++i) {
        // Amplitudes add without halving: two of 20000 can reach 40000, which is clipped to 32767.
        int64_t v = int64_t{amplitude1} * g_tables.sine[p1] + int64_t{amplitude2} * g_tables.sine[p2];
        buffer[i] = G711_EncodeSample(static_cast<int32_t>(v / 16383), law);
        p1 = Advance(p1, f1);
        p2 = Advance(p2, f2);
    }
    return p1;
}

int G711_TripleTone(uint8_t* buffer, int f1, int f2, int f3, int count, int a1, int a2, int a3, int law,
                    int64_t start_sample)
{
    f1 = NormaliseFrequency(f1);
    f2 = NormaliseFrequency(f2);
    f3 = NormaliseFrequency(f3);
    int p1 = StartPhase(f1, start_sample);
    int p2 = StartPhase(f2, start_sample);
    int p3 = StartPhase(f3, start_sample);
    for (int i = 0; i < count; ++i) {
        int64_t v = int64_t{a1} * g_tables.sine[p1] + int64_t{a2} * g_tables.sine[p2] + int64_t{a3} * g_tables.sine[p3];
        buffer[i] = G711_EncodeSample(static_cast<int32_t>(v / 16383), law);
        p1 = Advance(p1, f1);
        p2 = Advance(p2, f2);
        p3 = Advance(p3, f3);
    }
    return p3;
}

int G711_Sweep(uint8_t* buffer, int f1, int f2, int count, int gain_step, int law)
{
    if (count <= 0)
        return count;
    // The frequencies stay unreduced, because 7000 to 9000 taken modulo 8000 would sweep down to
    // 1000. The midpoint m is 8000 there.
    int64_t m = f1 + (f2 - f1) / 2;
    for (int i = 0; i < count; ++i) {
        // The phase is i times the average frequency so far, which moves from f1 to m while the
        // momentary frequency reaches f2. From 1000 to 3000 over 8000 samples, i = 4000 averages
        // 1500: 6000000, index 0.
        int64_t phase = (int64_t{i} * (m * i + int64_t{f1} * (count - i)) / count) % kG711SineSize;
        if (phase < 0)
            phase += kG711SineSize;
        buffer[i] = G711_EncodeSample(g_tables.sine[phase], law);
    }
    if (gain_step != 0)
        G711_ApplyGain(buffer, buffer, count, gain_step, law);
    return count;
}
