// Small helpers shared by the decoding tests: a private temporary folder,
// whole-file reads and writes, and running the independent command-line
// tools (sox, ffmpeg, tshark) that check what the code produces.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/test_paths.h"
#include "support/thrown_text.h"
#include "viz/viz_exception.h"

namespace decoding_test {

// The text of the VIZ_Exception f throws, or "(no error)".
inline std::string ErrorOf(const std::function<void()>& f)
{
    return thrown_text<VIZ_Exception>(f, "(no error)");
}

// A folder of its own for one test, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qva_decoding_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        path_ = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close(); // a write the buffer held fails here
    ASSERT_TRUE(out.good()) << path;
}

inline std::vector<int16_t> ReadSamples(const std::string& path)
{
    std::vector<uint8_t> bytes = ReadBytes(path);
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return samples;
}

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a shell command and returns its exit status and standard output.
inline CommandResult RunCommand(const std::string& command)
{
    CommandResult r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline bool HaveTool(const char* name) { return RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0; }

// A capture of the shared folder ($QVA_SHARED_DIR, else the one the build
// was configured with); empty when it is absent, and the test then skips
// saying so.
inline std::string SharedCapture(const std::string& name)
{
    const char* dir = getenv("QVA_SHARED_DIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : test_paths::shared_dir()) + "/captures/" + name;
    return std::filesystem::exists(path) ? path : std::string();
}

// What a test lacks of the shared captures and the tools it names, as a
// skip reason ("shared capture x.pcap missing, tshark not installed"); empty
// when nothing is missing.
inline std::string MissingForTest(std::initializer_list<const char*> captures,
                                  std::initializer_list<const char*> tools = {})
{
    std::string missing;
    for (const char* capture : captures)
        if (SharedCapture(capture).empty())
            missing += std::string(missing.empty() ? "" : ", ") + "shared capture " + capture + " missing";
    for (const char* tool : tools)
        if (!HaveTool(tool))
            missing += std::string(missing.empty() ? "" : ", ") + tool + " not installed";
    return missing;
}

// Payloads of the RTP packets of a capture, in capture order, by tshark;
// `select` are the tshark options that find and pick the packets.
inline std::vector<std::vector<uint8_t>> RtpPayloads(const std::string& capture,
                                                     const std::string& select = "-o rtp.heuristic_rtp:TRUE -Y rtp")
{
    std::vector<std::vector<uint8_t>> payloads;
    CommandResult r = RunCommand("tshark -r '" + capture + "' " + select + " -T fields -e rtp.payload 2>/dev/null");
    if (r.status != 0)
        return payloads;
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos)
            end = r.output.size();
        std::string hex;
        for (size_t i = start; i < end; ++i) {
            if (std::isxdigit(static_cast<unsigned char>(r.output[i])))
                hex += r.output[i];
        }
        if (!hex.empty()) {
            std::vector<uint8_t> p;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                p.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            payloads.push_back(std::move(p));
        }
        start = end + 1;
    }
    return payloads;
}

// Normalised cross-correlation of two signals at a lag of b against a.
inline double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int lag = 0)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(b.size()))
            continue;
        ab += double(a[i]) * b[j];
        aa += double(a[i]) * a[i];
        bb += double(b[j]) * b[j];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Power of one frequency in a block of samples (Goertzel), relative to the
// block's total power.
inline double ToneShare(const std::vector<int16_t>& x, double frequency, double rate = 8000.0)
{
    double w = 2 * M_PI * frequency / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0, total = 0;
    for (int16_t v : x) {
        double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += double(v) * v;
    }
    double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return total > 0 ? 2 * power / (x.size() * total) : 0.0;
}

} // namespace decoding_test
