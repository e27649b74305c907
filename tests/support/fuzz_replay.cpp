// Replay driver for fuzz targets in builds without libFuzzer: feeds the
// target every file named on the command line (or found in a named folder),
// then a fixed number of pseudo-random inputs, some of them mutations of the
// seeds. Deterministic, bounded, and useful under the sanitizers. It is a
// smoke test that every seed and its near neighbours still run clean, sized
// to take seconds on a loaded machine; the volume belongs to the libFuzzer
// build (the fuzz preset), which searches for new inputs for as long as it
// is given.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> read_all(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::vector<uint8_t>& input)
{
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file())
                    seeds.push_back(read_all(e.path()));
        } else if (std::filesystem::is_regular_file(p)) {
            seeds.push_back(read_all(p));
        }
    }
    for (const auto& s : seeds)
        run(s);

    std::mt19937_64 rng(0x5eed);
    const int rounds = 2000;
    for (int r = 0; r < rounds; ++r) {
        std::vector<uint8_t> input;
        if (!seeds.empty() && (r & 1)) {
            input = seeds[rng() % seeds.size()];
            const size_t flips = 1 + rng() % 8;
            for (size_t f = 0; f < flips && !input.empty(); ++f) {
                switch (rng() % 4) {
                case 0: input[rng() % input.size()] ^= uint8_t(1u << (rng() % 8)); break;
                case 1: input[rng() % input.size()] = uint8_t(rng()); break;
                case 2: input.resize(rng() % (input.size() + 1)); break;
                default: input.insert(input.begin() + rng() % (input.size() + 1), uint8_t(rng())); break;
                }
            }
        } else {
            input.resize(rng() % 512);
            for (auto& b : input)
                b = uint8_t(rng());
        }
        run(input);
    }
    std::printf("%zu seeds and %d generated inputs ran clean\n", seeds.size(), rounds);
    return 0;
}
