// Word search over a tree of record files: the query server's matcher
// (each file read once in blocks, each word looked for with memmem) beside
// `grep -F -l` over the same files in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/database/search_job.h"

namespace {

constexpr int kFiles = 200;
// One pass over the tree covers 200 * 256 KiB = 50 MiB.
constexpr size_t kFileSize = 256 * 1024;

struct Tree {
    std::filesystem::path root;
    std::vector<std::string> files;
    // The fixed seed gives the same contents on every run, and the process id in the folder name
    // keeps concurrent runs apart.
    Tree()
    {
        root = std::filesystem::temp_directory_path() / ("qva_search_bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        std::mt19937 rng(7);
        std::string data(kFileSize, ' ');
        for (int i = 0; i < kFiles; ++i) {
            for (char& c : data)
                c = char('a' + rng() % 26);
            // Files 0, 10, ... 190 get the word, 20 in all. The filler has no digits, so it cannot
            // form the word by chance. Eight characters replace eight, which keeps the file size.
            if (i % 10 == 0)
                data.replace(kFileSize / 2, 8, "needle01");
            files.push_back((root / (std::to_string(i) + ".wav")).string());
            std::ofstream(files.back(), std::ios::binary) << data;
        }
    }
    ~Tree() { std::filesystem::remove_all(root); }
};

Tree& tree()
{
    // Built on the first call, before either timed loop, then shared by both benchmarks and
    // deleted at program exit.
    static Tree t;
    return t;
}

void BM_WordMatcher(benchmark::State& state)
{
    Tree& t = tree();
    int found = 0;
    std::vector<unsigned char> block(SearchJob::kBlock);
    WordMatcher m({"needle01", "haystack"});
    for (auto _ : state) {
        found = 0;
        for (const std::string& f : t.files) {
            // A hit left over from the previous file would end the read loop below before its
            // first block.
            m.Reset();
            FILE* in = std::fopen(f.c_str(), "rb");
            size_t n;
            // Tested before the read, so a hit stops the file there, much as grep -l stops at its
            // first match.
            while (!m.AnyFound() && (n = std::fread(block.data(), 1, block.size(), in)) > 0)
                m.Feed(block.data(), n);
            std::fclose(in);
            found += m.AnyFound();
        }
    }
    state.counters["found"] = found;
    // Counts whole files, even those left early; BM_GrepFl counts the same way, so the two rates
    // compare.
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
}
BENCHMARK(BM_WordMatcher)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepFl(benchmark::State& state)
{
    Tree& t = tree();
    const std::string cmd = "grep -F -l -r -e needle01 -e haystack " + t.root.string() + " > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) == -1)
            state.SkipWithError("grep did not run");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
}
// Wall time, since grep's work happens in a child process; it includes starting the shell and
// grep.
BENCHMARK(BM_GrepFl)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
