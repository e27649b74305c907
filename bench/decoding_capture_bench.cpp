// Call-recording decoding, capture file to audio file, as seconds of audio
// per CPU second (counter "audio_s_per_cpu_s"), beside sox and ffmpeg doing
// the plain conversion of the same audio from its extracted payload (their
// CPU time is the child's user+system time, start-up included).
//
// Inputs, built once in a private folder from the shared captures: each
// capture repeated kRepeat times in a row (times, sequence numbers and RTP
// timestamps shifted so that the copies form one long stream), and the
// payloads tshark extracts from it, repeated as often, for the tools.
// - pcmu: rtp_pcmu_recv.pcap, against sox converting raw mu-law to WAV;
// - g729: sip-rtp-g729a.pcap, against ffmpeg decoding raw G.729 to WAV;
// - mix: both long captures merged into one two-stream call;
// - pcmu to MP3 at the default settings (quality 3, at most 8 kbit/s);
// - ended streams: the long PCMU capture cut into streams of 1, 10 or 100
//   packets (each its own source port and SSRC, so every stream ends for
//   good), against the same audio as one stream: the decode time per second
//   of audio must not grow with the number of streams that have ended.
// - many streams: 500, 5,000 and 20,000 PCMU streams of 200 ms, one
//   starting every 20 ms (about a hundred live at once), decoded by the
//   decode_capture program beside this one, against tshark reading the
//   capture's RTP payloads plus sox converting them: each the child's CPU
//   time and largest resident size (counters "capture_MB", "max_rss_MB",
//   "capture_MB_per_cpu_s"); the decode's time should grow with the
//   capture's size, its memory not at all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_cpu_time.h"
#include "engine/decoding/call_recording_decoder.h"
#include "viz/lib_c_global.h"

namespace {

constexpr int kRepeat = 40;

std::string SharedDir()
{
    const char* env = getenv("QVA_SHARED_DIR");
    return env != nullptr && *env != '\0' ? env : QVA_SHARED_DIR;
}

struct Packet {
    uint64_t time_us;
    uint32_t wire;
    std::vector<uint8_t> bytes;
};

std::vector<Packet> ReadCapture(const std::string& path)
{
    std::vector<Packet> out;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), error);
    if (p == nullptr)
        return out;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) >= 1) {
        out.push_back({static_cast<uint64_t>(h->ts.tv_sec) * 1000000u + static_cast<uint64_t>(h->ts.tv_usec), h->len,
                       std::vector<uint8_t>(d, d + h->caplen)});
    }
    pcap_close(p);
    return out;
}

bool IsRtp(const std::vector<uint8_t>& b) { return b.size() >= 41 && b[0] == 0x45 && b[9] == 17 && (b[28] & 0xC0) == 0x80; }

uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
void SetBe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The capture's packets kRepeat times in a row, each copy shifted to follow
// the previous one.
std::vector<Packet> Repeat(const std::vector<Packet>& in)
{
    std::vector<Packet> out;
    if (in.empty())
        return out;
    uint32_t first_ts = 0, last_ts = 0, rtp_packets = 0;
    for (const Packet& p : in) {
        if (!IsRtp(p.bytes))
            continue;
        const uint32_t ts = Be32(&p.bytes[32]);
        if (rtp_packets++ == 0)
            first_ts = ts;
        last_ts = ts;
    }
    const uint64_t span_us = in.back().time_us - in.front().time_us + 20000;
    const uint32_t span_ts = last_ts - first_ts + 160;
    for (int r = 0; r < kRepeat; ++r) {
        for (const Packet& p : in) {
            Packet c = p;
            c.time_us += r * span_us;
            if (IsRtp(c.bytes)) {
                const uint16_t seq = static_cast<uint16_t>(((c.bytes[30] << 8) | c.bytes[31]) + r * rtp_packets);
                c.bytes[30] = static_cast<uint8_t>(seq >> 8);
                c.bytes[31] = static_cast<uint8_t>(seq);
                SetBe32(&c.bytes[32], Be32(&c.bytes[32]) + static_cast<uint32_t>(r) * span_ts);
            }
            out.push_back(std::move(c));
        }
    }
    return out;
}

void WriteCapture(const std::string& path, const std::vector<Packet>& packets)
{
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(262144);
    u32(101); // raw IP
    for (const Packet& p : packets) {
        u32(static_cast<uint32_t>(p.time_us / 1000000));
        u32(static_cast<uint32_t>(p.time_us % 1000000));
        u32(static_cast<uint32_t>(p.bytes.size()));
        u32(p.wire);
        f.write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
    }
}

std::vector<uint8_t> Payloads(const std::string& capture)
{
    std::vector<uint8_t> out;
    std::string cmd = "tshark -r '" + capture + "' -o rtp.heuristic_rtp:TRUE -Y rtp -T fields -e rtp.payload 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    std::vector<uint8_t> once;
    char line[8192];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::string hex;
        for (char* c = line; *c; ++c) {
            if (std::isxdigit(static_cast<unsigned char>(*c)))
                hex += *c;
        }
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            once.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    pclose(p);
    for (int r = 0; r < kRepeat; ++r)
        out.insert(out.end(), once.begin(), once.end());
    return out;
}

struct Inputs {
    std::string dir;
    std::string pcmu, g729, mix; // long captures
    std::vector<Packet> pcmu_packets;
    std::string ulaw_raw, g729_raw; // their payloads
    bool ok = false;

    Inputs()
    {
        LibCGlobalInit();
        const char* shm = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(shm) + "/qva_capture_bench_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            return;
        dir = buf.data();
        std::vector<Packet> u = Repeat(ReadCapture(SharedDir() + "/captures/rtp_pcmu_recv.pcap"));
        std::vector<Packet> g = Repeat(ReadCapture(SharedDir() + "/captures/sip-rtp-g729a.pcap"));
        if (u.empty() || g.empty())
            return;
        pcmu = dir + "/pcmu.pcap";
        g729 = dir + "/g729.pcap";
        mix = dir + "/mix.pcap";
        WriteCapture(pcmu, u);
        pcmu_packets = u;
        WriteCapture(g729, g);
        // The G.729 call moved onto the PCMU call's time line.
        const int64_t shift = static_cast<int64_t>(u.front().time_us) - static_cast<int64_t>(g.front().time_us);
        std::vector<Packet> m = u;
        for (Packet p : g) {
            p.time_us = static_cast<uint64_t>(static_cast<int64_t>(p.time_us) + shift);
            m.push_back(std::move(p));
        }
        std::stable_sort(m.begin(), m.end(), [](const Packet& a, const Packet& b) { return a.time_us < b.time_us; });
        WriteCapture(mix, m);

        std::vector<uint8_t> ul = Payloads(SharedDir() + "/captures/rtp_pcmu_recv.pcap");
        std::vector<uint8_t> gp = Payloads(SharedDir() + "/captures/sip-rtp-g729a.pcap");
        ulaw_raw = dir + "/in.ul";
        g729_raw = dir + "/in.g729";
        std::ofstream(ulaw_raw, std::ios::binary).write(reinterpret_cast<const char*>(ul.data()), static_cast<std::streamsize>(ul.size()));
        std::ofstream(g729_raw, std::ios::binary).write(reinterpret_cast<const char*>(gp.data()), static_cast<std::streamsize>(gp.size()));
        ok = !ul.empty() && !gp.empty();
    }
    ~Inputs()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

Inputs& Data()
{
    static Inputs inputs;
    return inputs;
}

double AudioSeconds(const std::string& wav)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(wav, ec);
    return ec || size < 46 ? 0.0 : (size - 46) / 8000.0;
}

void Decode(benchmark::State& state, const std::string& capture, bool mp3)
{
    Inputs& in = Data();
    if (capture.empty()) {
        state.SkipWithError("captures missing");
        return;
    }
    const std::string out = in.dir + (mp3 ? "/ours.mp3" : "/ours.wav");
    double audio = 0;
    if (mp3) {
        // Audio length from a WAV decode of the same capture.
        DecodeCallRecording(capture.c_str(), (in.dir + "/length.wav").c_str(), false, 3, 8);
        audio = AudioSeconds(in.dir + "/length.wav");
    }
    double total = 0;
    for (auto _ : state) {
        DecodeCallRecording(capture.c_str(), out.c_str(), mp3, 3, 8);
        if (!mp3)
            audio = AudioSeconds(out);
        total += audio;
    }
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}

void BM_CapturePcmuToWav(benchmark::State& state) { Decode(state, Data().pcmu, false); }
BENCHMARK(BM_CapturePcmuToWav)->Unit(benchmark::kMillisecond);

void BM_CaptureG729ToWav(benchmark::State& state) { Decode(state, Data().g729, false); }
BENCHMARK(BM_CaptureG729ToWav)->Unit(benchmark::kMillisecond);

void BM_CaptureTwoStreamMixToWav(benchmark::State& state) { Decode(state, Data().mix, false); }
BENCHMARK(BM_CaptureTwoStreamMixToWav)->Unit(benchmark::kMillisecond);

void BM_CapturePcmuToMp3(benchmark::State& state) { Decode(state, Data().pcmu, true); }
BENCHMARK(BM_CapturePcmuToMp3)->Unit(benchmark::kMillisecond);

// The first `count` packets of the long PCMU capture with a new stream
// (source port and SSRC) every `per_stream` RTP packets; 0 keeps the one
// stream.
std::string EndedStreamsCapture(int per_stream, size_t count)
{
    Inputs& in = Data();
    if (in.pcmu_packets.size() < count)
        return {};
    const std::string path = in.dir + "/streams_" + std::to_string(per_stream) + "_" + std::to_string(count) + ".pcap";
    if (std::filesystem::exists(path))
        return path;
    std::vector<Packet> packets(in.pcmu_packets.begin(), in.pcmu_packets.begin() + static_cast<std::ptrdiff_t>(count));
    uint32_t rtp = 0;
    for (Packet& p : packets) {
        if (!IsRtp(p.bytes) || per_stream == 0)
            continue;
        const uint32_t stream = rtp++ / static_cast<uint32_t>(per_stream);
        const uint16_t port = static_cast<uint16_t>(1024 + stream % 60000);
        p.bytes[20] = static_cast<uint8_t>(port >> 8);
        p.bytes[21] = static_cast<uint8_t>(port);
        SetBe32(&p.bytes[36], 0x10000000u + stream);
    }
    WriteCapture(path, packets);
    return path;
}

// Arguments: packets per stream (0: one stream) and packets in the capture.
void BM_CaptureEndedStreams(benchmark::State& state)
{
    const int per_stream = static_cast<int>(state.range(0));
    const size_t count = static_cast<size_t>(state.range(1));
    Decode(state, EndedStreamsCapture(per_stream, count), false);
    state.counters["streams"] = per_stream == 0 ? 1.0 : static_cast<double>((count + per_stream - 1) / per_stream);
}
BENCHMARK(BM_CaptureEndedStreams)
    ->ArgsProduct({{0, 100, 10, 1}, {2570, 20560}})
    ->Unit(benchmark::kMillisecond);

// A capture of `streams` PCMU streams of kManyStreamPackets packets each,
// one starting every 20 ms, and the streams' payloads one after another
// (what tshark extracts from it), built once per count.
constexpr int kManyStreamPackets = 10;

struct ManyStreams {
    std::string capture, raw;
};

ManyStreams ManyStreamsCapture(int streams)
{
    Inputs& in = Data();
    ManyStreams out{in.dir + "/many_" + std::to_string(streams) + ".pcap",
                    in.dir + "/many_" + std::to_string(streams) + ".ul"};
    if (in.dir.empty() || std::filesystem::exists(out.capture))
        return out;
    std::vector<Packet> packets;
    std::string raw;
    const uint64_t start_us = 1700000000ull * 1000000u;
    for (int s = 0; s < streams; ++s) {
        for (int i = 0; i < kManyStreamPackets; ++i) {
            std::vector<uint8_t> b(28 + 12 + 160, 0);
            b[0] = 0x45;
            b[2] = static_cast<uint8_t>(b.size() >> 8);
            b[3] = static_cast<uint8_t>(b.size());
            b[8] = 64;
            b[9] = 17;
            SetBe32(&b[12], 0x0A000000u + static_cast<uint32_t>(s));
            SetBe32(&b[16], 0x0AFF0001u);
            b[20] = 0x27;
            b[22] = 0x4E;
            b[24] = static_cast<uint8_t>((8 + 12 + 160) >> 8);
            b[25] = static_cast<uint8_t>(8 + 12 + 160);
            b[28] = 0x80;
            b[30] = static_cast<uint8_t>(i >> 8);
            b[31] = static_cast<uint8_t>(i);
            SetBe32(&b[32], static_cast<uint32_t>(160 * i));
            SetBe32(&b[36], 0x20000000u + static_cast<uint32_t>(s));
            for (int k = 0; k < 160; ++k)
                b[40 + k] = static_cast<uint8_t>(0x80 + ((s * 7 + i * 13 + k) & 0x3F));
            raw.append(reinterpret_cast<const char*>(&b[40]), 160);
            packets.push_back({start_us + static_cast<uint64_t>(s + i) * 20000u, static_cast<uint32_t>(b.size()), b});
        }
    }
    std::stable_sort(packets.begin(), packets.end(), [](const Packet& a, const Packet& b) { return a.time_us < b.time_us; });
    WriteCapture(out.capture, packets);
    std::ofstream(out.raw, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));
    return out;
}

// A child's CPU seconds (user + system) and largest resident size in MB;
// negative seconds when it could not start or did not exit with 0.
struct ChildUse {
    double cpu_s = -1;
    double max_rss_mb = 0;
};

// The command runs under /usr/bin/time, which forks it from its own small
// process: a child spawned from this benchmark would count this process's
// resident size as its own largest.
ChildUse RunChild(const std::vector<std::string>& command)
{
    const std::string report = Data().dir + "/time.txt";
    std::vector<std::string> args = {"/usr/bin/time", "-f", "%U %S %M", "-o", report};
    args.insert(args.end(), command.begin(), command.end());
    ChildUse use;
    if (ChildCpuSeconds(args) < 0)
        return use;
    double user = 0, system = 0, kb = 0;
    std::ifstream times(report);
    if (times >> user >> system >> kb) {
        use.cpu_s = user + system;
        use.max_rss_mb = kb / 1024.0;
    }
    return use;
}

// The decode_capture program built beside this benchmark.
std::string DecodeCaptureProgram()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (self.parent_path() / "decode_capture").string();
}

void ReportChildren(benchmark::State& state, const std::string& capture, const std::vector<std::vector<std::string>>& runs)
{
    double cpu = 0, rss = 0;
    for (auto _ : state) {
        cpu = 0;
        for (const auto& args : runs) {
            const ChildUse use = RunChild(args);
            if (use.cpu_s < 0) {
                state.SkipWithError(("failed or not installed: " + args[0]).c_str());
                return;
            }
            cpu += use.cpu_s;
            rss = std::max(rss, use.max_rss_mb);
        }
        state.SetIterationTime(cpu);
    }
    const double mb = static_cast<double>(std::filesystem::file_size(capture)) / 1e6;
    state.counters["capture_MB"] = mb;
    state.counters["max_rss_MB"] = rss;
    state.counters["capture_MB_per_cpu_s"] = cpu > 0 ? mb / cpu : 0;
}

// Argument: the number of streams.
void BM_ManyStreamsDecodeCapture(benchmark::State& state)
{
    const ManyStreams many = ManyStreamsCapture(static_cast<int>(state.range(0)));
    ReportChildren(state, many.capture, {{DecodeCaptureProgram(), many.capture, Data().dir + "/many.wav"}});
}
BENCHMARK(BM_ManyStreamsDecodeCapture)->Arg(500)->Arg(5000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ManyStreamsTsharkAndSox(benchmark::State& state)
{
    const ManyStreams many = ManyStreamsCapture(static_cast<int>(state.range(0)));
    ReportChildren(state, many.capture,
                   {{"tshark", "-r", many.capture, "-o", "rtp.heuristic_rtp:TRUE", "-Y", "rtp", "-T", "fields", "-e",
                     "rtp.payload"},
                    {"sox", "-t", "ul", "-r", "8000", "-c", "1", many.raw, "-t", "wav", "-e", "u-law",
                     Data().dir + "/many_sox.wav"}});
}
BENCHMARK(BM_ManyStreamsTsharkAndSox)->Arg(500)->Arg(5000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void RunTool(benchmark::State& state, const std::vector<std::string>& args, const std::string& wav)
{
    double total = 0;
    for (auto _ : state) {
        const double cpu = ChildCpuSeconds(args);
        if (cpu < 0) {
            state.SkipWithError("the tool failed or is not installed");
            return;
        }
        state.SetIterationTime(cpu);
        total += AudioSeconds(wav);
    }
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}

void BM_SoxUlawToWav(benchmark::State& state)
{
    Inputs& in = Data();
    RunTool(state, {"sox", "-t", "ul", "-r", "8000", "-c", "1", in.ulaw_raw, "-t", "wav", "-e", "u-law", in.dir + "/sox.wav"},
            in.dir + "/sox.wav");
}
BENCHMARK(BM_SoxUlawToWav)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FfmpegG729ToWav(benchmark::State& state)
{
    Inputs& in = Data();
    RunTool(state,
            {"ffmpeg", "-nostdin", "-v", "error", "-f", "g729", "-i", in.g729_raw, "-c:a", "pcm_mulaw", "-ar", "8000", "-ac",
             "1", "-y", in.dir + "/ffmpeg.wav"},
            in.dir + "/ffmpeg.wav");
}
BENCHMARK(BM_FfmpegG729ToWav)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
