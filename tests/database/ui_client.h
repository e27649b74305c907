// The query server's independent peers: the python user-interface client
// (tests/peers/ui_db_client.py) run to its end, the mu-law WAV as the
// archiver writes it, and Python's own mu-law expansion to check a
// download against. A test's client runs share one python process that
// serves them one after the other (ui_db_client.py --serve); a run asked
// for while another thread's runs gets a process of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dialog_process.h"
#include "support/piped_process.h"
#include "support/test_paths.h"

namespace db_test {

using Lines = std::vector<std::string>;

// Runs a peer to its end; its exit code (-1 killed after the deadline) and
// everything it printed.
inline int run_peer(const std::vector<std::string>& args, std::string* output, int deadline_seconds = 30)
{
    Piped_Process peer(args);
    const int rc = peer.wait(deadline_seconds * 1000);
    *output = peer.read_until("", 0);
    return rc;
}

// The client's command line for the commands, run on one connection.
inline std::vector<std::string> UiClientArgs(const std::string& host, int port, const std::string& password,
                                             const std::vector<std::string>& commands)
{
    std::vector<std::string> args{test_paths::python(), test_paths::source("tests/peers/ui_db_client.py"), host,
                                  std::to_string(port), password};
    args.insert(args.end(), commands.begin(), commands.end());
    return args;
}

// The command line of the load client (tests/peers/db_load_client.py),
// connecting from `source`, for the commands, run on one connection.
inline std::vector<std::string> LoadClientArgs(const std::string& source, const std::string& host, int port,
                                               const std::string& password, const std::vector<std::string>& commands)
{
    std::vector<std::string> args{test_paths::python(), test_paths::source("tests/peers/db_load_client.py"), source, host,
                                  std::to_string(port), password};
    args.insert(args.end(), commands.begin(), commands.end());
    return args;
}

// A JSON string of `text` (bytes of 0x80 and above pass as they are).
inline std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Runs the client's commands as UiClientArgs would, in the test's long-lived
// client process; its exit code (-1 when that process failed) and
// everything it printed. False when another thread's runs use the process.
inline bool UiClientServed(const std::string& host, int port, const std::string& password,
                           const std::vector<std::string>& commands, std::string* output, int* rc)
{
    static std::mutex busy;
    std::unique_lock<std::mutex> lock(busy, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    static Dialog_Process peer({test_paths::python(), test_paths::source("tests/peers/ui_db_client.py"), "--serve"}, true);
    std::string line = "[" + JsonString(host) + ", " + std::to_string(port) + ", " + JsonString(password);
    for (const std::string& c : commands)
        line += ", " + JsonString(c);
    line += "]\n";
    const std::string end = "ui_db_client: end ";
    std::string end_line, err;
    *rc = peer.Exchange(line, end, output, &end_line, &err, 300000) ? std::atoi(end_line.c_str() + end.size()) : -1;
    *output += err;
    return true;
}

// The lines the client printed; a client that failed is a test failure,
// one whose last proof failed (exit 3) is not: its lines say so.
inline Lines UiClient(const std::string& host, int port, const std::string& password,
                      const std::vector<std::string>& commands)
{
    std::string output;
    int rc = -1;
    if (!UiClientServed(host, port, password, commands, &output, &rc))
        rc = run_peer(UiClientArgs(host, port, password, commands), &output, 300);
    EXPECT_TRUE(rc == 0 || (rc == 3 && output.find("auth failed: ") != std::string::npos)) << rc << " " << output;
    Lines lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The mu-law WAV as the archiver writes it: an 18-byte fmt chunk.
inline std::string MuLawWav(const std::string& samples)
{
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    std::string fmt = std::string{7, 0, 1, 0} + le32(8000) + le32(8000) + std::string{1, 0, 8, 0, 0, 0};
    return "RIFF" + le32(uint32_t(4 + 8 + fmt.size() + 8 + samples.size())) + "WAVE" + "fmt " +
        le32(uint32_t(fmt.size())) + fmt + "data" + le32(uint32_t(samples.size())) + samples;
}

// Empty when `pcm` is, byte for byte, the 16-bit PCM WAV that Python's
// audioop.ulaw2lin makes of the mu-law WAV `wav` (as MuLawWav writes it);
// else what the check printed.
inline std::string PcmDiffersFromMuLawExpansion(const std::string& wav, const std::string& pcm)
{
    std::string check;
    const int rc =
        run_peer({test_paths::python(), "-W", "ignore", "-c",
                  "import audioop,sys\n"
                  "src=open(sys.argv[1],'rb').read(); got=open(sys.argv[2],'rb').read()\n"
                  "n=len(src)-46\n"
                  "want=b'RIFF'+(36+2*n).to_bytes(4,'little')+b'WAVEfmt '+(16).to_bytes(4,'little')\n"
                  "want+=bytes([1,0,1,0])+(8000).to_bytes(4,'little')+(16000).to_bytes(4,'little')+bytes([2,0,16,0])\n"
                  "want+=b'data'+(2*n).to_bytes(4,'little')+audioop.ulaw2lin(src[46:],2)\n"
                  "sys.exit(0 if got==want else 1)",
                  wav, pcm},
                 &check);
    return rc == 0 ? "" : "mu-law check exit " + std::to_string(rc) + ": " + check;
}

} // namespace db_test
