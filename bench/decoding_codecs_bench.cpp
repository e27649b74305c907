// G.729 decoding and MP3 encoding, as seconds of audio per CPU second
// (counter "audio_s_per_cpu_s"), each beside ffmpeg doing the same work on
// the same data (ffmpeg's CPU time is the child's user+system time, start-up
// included, on an input long enough that start-up hardly counts).
//
// Inputs: the G.729 payloads of sip-rtp-g729a.pcap and the PCMU payloads of
// rtp_pcmu_recv.pcap from the shared captures (extracted with tshark).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_cpu_time.h"
#include "engine/decoding/g729_decoder.h"
#include "engine/decoding/mp3_writer.h"

namespace {

// Raises the measured work so that ffmpeg's start-up, which is part of its CPU time, weighs
// little; a lower value would make ffmpeg look slower than it is.
constexpr int kRepeat = 40; // copies of each capture's stream in the input files

std::string SharedDir()
{
    // The environment wins over the folder compiled in as QVA_SHARED_DIR, and a variable set to an
    // empty string counts as not set.
    const char* env = getenv("QVA_SHARED_DIR");
    return env != nullptr && *env != '\0' ? env : QVA_SHARED_DIR;
}

// Gives one element per RTP packet, in capture order, from the line of hex digits tshark prints
// for it. A missing capture or tshark prints nothing here, since the shell's errors are discarded,
// so the result is empty and the benchmarks skip themselves on that.
std::vector<std::vector<uint8_t>> Payloads(const std::string& capture)
{
    std::vector<std::vector<uint8_t>> out;
    // The heuristic lets tshark recognise RTP in a capture whose signalling does not announce the
    // stream; without it such packets could fail the "rtp" filter.
    std::string cmd = "tshark -r '" + capture + "' -o rtp.heuristic_rtp:TRUE -Y rtp -T fields -e rtp.payload 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    // fgets takes up to 8191 characters, which holds a payload of 4095 bytes as 8190 digits and
    // the newline; a longer line would arrive as several payloads.
    char line[8192];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::vector<uint8_t> payload;
        std::string hex;
        for (char* c = line; *c; ++c) {
            // Keeps only the digits, so the newline and any separators between bytes drop out. The
            // cast is needed because isxdigit is undefined for negative char values.
            if (std::isxdigit(static_cast<unsigned char>(*c)))
                hex += *c;
        }
        // Two digits make a byte, "7f80" giving 0x7f and 0x80; an odd last digit is ignored.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            payload.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        if (!payload.empty())
            out.push_back(std::move(payload));
    }
    pclose(p);
    return out;
}

// Input files in a private folder, removed at exit.
struct Inputs {
    std::string dir;
    std::vector<std::vector<uint8_t>> g729; // one stream, repeated
    std::string g729_file;
    double g729_seconds = 0;
    std::vector<uint8_t> ulaw; // PCMU samples, repeated
    std::string ulaw_file;
    double ulaw_seconds = 0;

    Inputs()
    {
        // A writable array, because mkdtemp puts the final name in place of the X characters.
        char tmpl[] = "/tmp/qva_decoding_bench_XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            dir = tmpl;
        auto g = Payloads(SharedDir() + "/captures/sip-rtp-g729a.pcap");
        auto u = Payloads(SharedDir() + "/captures/rtp_pcmu_recv.pcap");
        std::ofstream gf(dir + "/in.g729", std::ios::binary), uf(dir + "/in.ul", std::ios::binary);
        for (int r = 0; r < kRepeat; ++r) {
            for (const auto& p : g) {
                // The decoder gets the stream packet by packet, ffmpeg gets the same bytes joined
                // in a file, so both work on equal data.
                g729.push_back(p);
                gf.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
                // A G.729 frame is 10 bytes for 10 ms. The integer division counts whole frames
                // only: 20 bytes add 0.02 s, and 22 bytes add 0.02 s as well.
                g729_seconds += p.size() / 10 * 0.010;
            }
            for (const auto& p : u)
                ulaw.insert(ulaw.end(), p.begin(), p.end());
        }
        uf.write(reinterpret_cast<const char*>(ulaw.data()), static_cast<std::streamsize>(ulaw.size()));
        g729_file = dir + "/in.g729";
        ulaw_file = dir + "/in.ul";
        // PCMU is one byte per sample at 8000 samples a second, so 160 bytes are 0.02 s.
        ulaw_seconds = ulaw.size() / 8000.0;
    }
    ~Inputs()
    {
        // The error_code overload reports a failure instead of throwing, which in a destructor
        // would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Inputs& Data()
{
    // Built on the first call and shared by the benchmarks after that, so tshark runs once per
    // capture. Callers fetch it before their timed loop to keep that work out of the figures.
    static Inputs inputs;
    return inputs;
}

void RunFfmpeg(benchmark::State& state, const std::vector<std::string>& args, double audio_seconds)
{
    double total_audio = 0;
    for (auto _ : state) {
        double cpu = ChildCpuSeconds(args);
        if (cpu < 0) {
            state.SkipWithError("ffmpeg failed or is not installed");
            return;
        }
        // The child's CPU time replaces the library's own clock, which would not see work done in
        // another process. This takes effect only with UseManualTime at the registration.
        state.SetIterationTime(cpu);
        total_audio += audio_seconds;
    }
    // kIsRate divides by the benchmark's measured time, here the sum of the child's CPU seconds:
    // 40 s of audio in 0.5 s gives 80.
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(total_audio, benchmark::Counter::kIsRate);
}

void BM_G729Decode(benchmark::State& state)
{
    Inputs& in = Data();
    if (in.g729.empty()) {
        state.SkipWithError("no G.729 payloads (capture or tshark missing)");
        return;
    }
    G729ChannelPool pool;
    // One decoder channel serves the whole run, so decoding carries on from packet to packet and
    // the allocation is not timed.
    int n = pool.AllocDecoder();
    // 160 samples are 20 ms at 8 kHz, the output of two 10-byte frames.
    int16_t out[160];
    double total_audio = 0;
    for (auto _ : state) {
        for (const auto& p : in.g729) {
            pool.DecodePayload(p.data(), out, static_cast<int>(p.size()), n);
            benchmark::DoNotOptimize(out);
        }
        total_audio += in.g729_seconds;
    }
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(total_audio, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_G729Decode)->Unit(benchmark::kMillisecond);

void BM_G729DecodeFfmpeg(benchmark::State& state)
{
    Inputs& in = Data();
    RunFfmpeg(state,
              {"ffmpeg", "-nostdin", "-v", "error", "-f", "g729", "-i", in.g729_file, "-f", "s16le", "-ac", "1", "-ar",
               "8000", "-y", "/dev/null"},
              in.g729_seconds);
}
BENCHMARK(BM_G729DecodeFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The default settings: VBR quality 3, at most 8 kbit/s, blocks of 160.
void BM_Mp3Encode(benchmark::State& state)
{
    Inputs& in = Data();
    if (in.ulaw.empty()) {
        state.SkipWithError("no PCMU payloads (capture or tshark missing)");
        return;
    }
    std::string path = in.dir + "/ours.mp3";
    double total_audio = 0;
    for (auto _ : state) {
        // A new writer for each pass puts opening and closing the file in the measured time, as
        // they are in ffmpeg's.
        Mp3Writer w(VIZ_String(path.c_str()), 3, 8);
        // Only whole blocks are written; a rest of up to 159 bytes, less than 20 ms, is left out.
        for (size_t i = 0; i + 160 <= in.ulaw.size(); i += 160)
            w.write(in.ulaw.data() + i, 160);
        w.close();
        total_audio += in.ulaw_seconds;
    }
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(total_audio, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mp3Encode)->Unit(benchmark::kMillisecond);

// ffmpeg with LAME at the same bitrate and the same algorithm quality.
void BM_Mp3EncodeFfmpeg(benchmark::State& state)
{
    Inputs& in = Data();
    // Raw mu-law has no header, so rate and channel count must be given before the input. The -y
    // matters from the second iteration on, when the output file already exists and ffmpeg would
    // otherwise refuse to write it.
    RunFfmpeg(state,
              {"ffmpeg", "-nostdin", "-v", "error", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", in.ulaw_file, "-c:a",
               "libmp3lame", "-b:a", "8k", "-compression_level", "9", "-y", in.dir + "/ffmpeg.mp3"},
              in.ulaw_seconds);
}
BENCHMARK(BM_Mp3EncodeFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
