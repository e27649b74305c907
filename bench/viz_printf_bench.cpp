// VIZ_snprintf against glibc's snprintf on the shapes of the system's log
// lines. glibc has no %pa, so its side prints the address as four %u.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "viz/viz_printf.h"

namespace {

// The first octet sits in the top byte: 0xC0, 0xA8, 0x01 and 0x0A print as 192, 168, 1 and 10 on
// the libc side.
const uint32_t addr = 0xC0A8010A;

// Each viz_ function has a libc_ twin that must keep the same values and produce the same text, or
// the two timings no longer compare. Here 0x1a4 and 678 already fill their three digits, so no
// padding is written and the line is 28 characters long.
void viz_prefix(benchmark::State& st)
{
    char buf[256];
    for (auto _ : st) {
        int n = VIZ_snprintf(buf, sizeof buf, "{0x%03x} [%u.%03u] [%s] ", 0x1a4u, 12345u, 678u, "wsock");
        // The returned length is marked as used, so the compiler cannot treat the result of the
        // call as unneeded.
        benchmark::DoNotOptimize(n);
    }
}
void libc_prefix(benchmark::State& st)
{
    char buf[256];
    for (auto _ : st) {
        int n = snprintf(buf, sizeof buf, "{0x%03x} [%u.%03u] [%s] ", 0x1a4u, 12345u, 678u, "wsock");
        benchmark::DoNotOptimize(n);
    }
}

void viz_tcp_open(benchmark::State& st)
{
    char buf[256];
    for (auto _ : st) {
        int n = VIZ_snprintf(buf, sizeof buf, "TCP.0x%x, open(%pa:%d, %u, 0x%x)\n", 0x5d8e40u,
                             VIZ_IP4(addr), 7100, 10000u, 0x33u);
        benchmark::DoNotOptimize(n);
    }
}
void libc_tcp_open(benchmark::State& st)
{
    char buf[256];
    for (auto _ : st) {
        // The mask drops the octets above the wanted one: addr >> 16 is 0xC0A8, and & 255 leaves
        // 0xA8, 168. The top octet needs none, since the value is 32 bits wide and unsigned.
        int n = snprintf(buf, sizeof buf, "TCP.0x%x, open(%u.%u.%u.%u:%d, %u, 0x%x)\n", 0x5d8e40u,
                         addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255, 7100, 10000u,
                         0x33u);
        benchmark::DoNotOptimize(n);
    }
}

// Mostly string copying: two %s arguments around one five-digit number.
void viz_error(benchmark::State& st)
{
    char buf[256];
    for (auto _ : st) {
        int n = VIZ_snprintf(buf, sizeof buf, "%s, error %u (%s)", "TCP, open timed out", 10060u,
                             "WSAETIMEDOUT");
        benchmark::DoNotOptimize(n);
    }
}
void libc_error(benchmark::State& st)
{
    char buf[256];
    for (auto _ : st) {
        int n = snprintf(buf, sizeof buf, "%s, error %u (%s)", "TCP, open timed out", 10060u,
                         "WSAETIMEDOUT");
        benchmark::DoNotOptimize(n);
    }
}

// Zero padding is the point here: 6 becomes 06 and 123456789 becomes 000123456789. The ULL suffix
// is required, because %llu reads an unsigned long long from the variable arguments.
void viz_record(benchmark::State& st)
{
    char buf[256];
    for (auto _ : st) {
        int n = VIZ_snprintf(buf, sizeof buf, "%s/%04u/%02u/%02u/%012llu.descr", "/srv/archive/rec",
                             2024u, 6u, 11u, 123456789ULL);
        benchmark::DoNotOptimize(n);
    }
}
void libc_record(benchmark::State& st)
{
    char buf[256];
    for (auto _ : st) {
        int n = snprintf(buf, sizeof buf, "%s/%04u/%02u/%02u/%012llu.descr", "/srv/archive/rec",
                         2024u, 6u, 11u, 123456789ULL);
        benchmark::DoNotOptimize(n);
    }
}

// The one shape with a double: %.3f has to round, so 12.3456 prints as 12.346.
void viz_float(benchmark::State& st)
{
    char buf[256];
    for (auto _ : st) {
        int n = VIZ_snprintf(buf, sizeof buf, "scan took %.3f s, %d records", 12.3456, 42);
        benchmark::DoNotOptimize(n);
    }
}
void libc_float(benchmark::State& st)
{
    char buf[256];
    for (auto _ : st) {
        int n = snprintf(buf, sizeof buf, "scan took %.3f s, %d records", 12.3456, 42);
        benchmark::DoNotOptimize(n);
    }
}

} // namespace

BENCHMARK(viz_prefix);
BENCHMARK(libc_prefix);
BENCHMARK(viz_tcp_open);
BENCHMARK(libc_tcp_open);
BENCHMARK(viz_error);
BENCHMARK(libc_error);
BENCHMARK(viz_record);
BENCHMARK(libc_record);
BENCHMARK(viz_float);
BENCHMARK(libc_float);
