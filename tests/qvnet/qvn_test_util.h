// Helpers of the QVN tests: the nodes' port, waiting with a deadline, bytes
// from hex text and a log group raised to a level for a while, and a SHA-256
// as hex.
#pragma once

#include "viz/viz_debug.h"
#include "viz/viz_time.h"

#include "support/wait_until.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The port QVN nodes accept tunnels on.
constexpr uint16_t qvn_port = 7505;

// The shared wait (a generous deadline by default), and one given in ms.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    return wait_until(done, std::chrono::milliseconds(timeout_ms));
}

// Runs body(i) for i below n on n threads that begin together (each waits
// until all have started, so their calls meet), and joins them.
inline void run_at_once(int n, const std::function<void(int)>& body)
{
    std::atomic<int> waiting{n};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            body(i);
        });
    for (std::thread& t : threads)
        t.join();
}

// The SHA-256 of the bytes as lower-case hex.
inline std::string sha256_hex(const void* data, size_t size)
{
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

// "00 14 0000": pairs of hex digits, spaces ignored.
inline std::vector<unsigned char> hex(const char* text)
{
    std::vector<unsigned char> out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back((unsigned char)std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

// Raises a log group's maximum level for the object's lifetime.
struct Log_Level {
    VIZ_Debug_Group* group;
    VIZ_Debug_Settings saved;
    Log_Level(VIZ_Debug_Group* g, int level) : group(g), saved(g->settings())
    {
        VIZ_Debug_Settings s = saved;
        s.max_level = level;
        group->set_settings(s);
    }
    ~Log_Level() { group->set_settings(saved); }
};
