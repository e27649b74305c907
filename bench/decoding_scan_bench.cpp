// The encoding thread's rebuild scan over a storage tree of 100000 records
// (100 dated folders of 1000 records, a data file and a description each),
// first listing every folder and writing its ".index", then reading the
// ".index" files, beside find(1) over the same tree in the same run. The
// figure is files per second; queueing goes to a sink that only counts.
//
// Large mark files: an ".index" of 4 and 16 MB read as a mark file beside a
// plain read of the same file into a std::string, and the
// ".index" text of one folder of 100000 records composed; bytes per second.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/archiving/vivizuruvod_client.h"
#include "engine/database/database_manager.h"
#include "engine/decoding/data_encoding_thread.h"
#include "viz/lib_c_global.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kPerFolder = 1000;
// 100 folders of 1000 records with two files each make 200000; the ".counter" and ".index" files
// are not counted.
constexpr int64_t kFiles = int64_t(kFolders) * kPerFolder * 2;

// Stands in for the database so that the scan's own cost is measured. It reports a rebuild in
// progress, accepts its start and end, and says of each record that it has no row yet, so none is
// passed over as already indexed.
class NullIndex : public EncodingIndex {
public:
    int state = kDbRebuilding;
    int GetState() override { return state; }
    void Init(const ViviZuruvodSettings&) override {}
    bool RebuildMarked() override { return false; }
    void RepairMp3Names() override {}
    uint64_t BeginRebuild(bool, bool& rows_kept) override
    {
        rows_kept = true;
        return 1;
    }
    bool EndRebuild(uint64_t&) override { return true; }
    // A new index: every thread walks the dated folders.
    uint64_t Generation() override { return 1; }
    // Differs from Generation(), which marks the index as not yet filled.
    uint64_t FilledGeneration() override { return 0; }
    void AddFile(const VIZ_String&, DescriptionParser&) override {}
    void SetStatus(const VIZ_String&) override {}
    void NoteProblem(const VIZ_String&) override {}
    bool HasRecord(const VIZ_String&) override { return false; }
};

// Builds the tree on the first call and returns the same path afterwards. The name holds no
// process id, so leftovers of an earlier run are cleared first.
const std::string& Tree()
{
    static const std::string root = [] {
        static bool runtime = (LibCGlobalInit(), true);
        (void)runtime;
        const char* base = std::getenv("TMPDIR");
        const std::string top = std::string(base && *base ? base : "/tmp") + "/qva_scan_bench";
        fs::remove_all(top);
        for (int f = 0; f < kFolders; ++f) {
            char folder[64];
            // Counting 28 days to a month keeps each date valid: folder 0 is 01/01, folder 27 is
            // 01/28, folder 28 is 02/01 and folder 99 is 04/16.
            std::snprintf(folder, sizeof folder, "%s/st/callrec/2015/%02d/%02d/", top.c_str(), 1 + f / 28, 1 + f % 28);
            fs::create_directories(folder);
            for (int n = 1; n <= kPerFolder; ++n) {
                char name[128];
                std::snprintf(name, sizeof name, "%s%012d", folder, n);
                std::ofstream(std::string(name) + ".wav") << 'a';
                std::ofstream(std::string(name) + ".descr") << 'd';
            }
            // The highest record number in the folder as four bytes, lowest first: 1000 is e8 03
            // 00 00. Only two bytes are filled from kPerFolder, so it must stay below 65536.
            const unsigned char counter[4] = {kPerFolder & 0xff, kPerFolder >> 8, 0, 0};
            std::ofstream(std::string(folder) + ".counter", std::ios::binary)
                .write(reinterpret_cast<const char*>(counter), 4);
        }
        fs::create_directories(top + "/st/Download");
        return top;
    }();
    return root;
}

// Takes away what an earlier scan wrote, so that the next one has to list the folders again.
void RemoveIndexes(const std::string& top)
{
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (entry.path().filename() == ".index")
            fs::remove(entry.path());
}

// The common body of both scan benchmarks. Without with_index the ".index" files are deleted
// before each pass; with it one untimed scan writes them first and the timed passes find them in
// place.
void Scan(benchmark::State& state, bool with_index)
{
    const std::string top = Tree();
    ViviZuruvodSettings settings;
    ViviZuruvodParams entry;
    entry.storage_root = top;
    entry.storage_path = "/st/";
    settings.GetArchives().push_back(entry);
    int64_t queued = 0;
    EncodingThreadOptions options;
    // The sink takes over each task, so it must delete it, and returns true to report it as
    // accepted.
    options.push = [&queued](DecodeTask* task) {
        ++queued;
        delete task;
        return true;
    };
    if (with_index) {
        NullIndex index;
        // Makes the benchmark independent of the listing one, which may not have run when a filter
        // selects only this one.
        DataEncodingThread(&settings, index, options).Scan();
    }
    for (auto _ : state) {
        if (!with_index) {
            // Deleting the ".index" files walks the whole tree, so the clock stops for it.
            state.PauseTiming();
            RemoveIndexes(top);
            state.ResumeTiming();
        }
        // A fresh index and thread for each pass, so nothing held in memory by one scan helps the
        // next.
        NullIndex index;
        DataEncodingThread thread(&settings, index, options);
        thread.Scan();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    // Tasks per scan, a check that both variants queue the same work. The untimed scan pushed into
    // the same counter, hence the added one: five iterations with the index are divided by six.
    state.counters["queued"] = double(queued) / double(state.iterations() + (with_index ? 1 : 0));
}

void BM_RebuildScanListing(benchmark::State& state) { Scan(state, false); }
void BM_RebuildScanFromIndex(benchmark::State& state) { Scan(state, true); }

void BM_FindSameTree(benchmark::State& state)
{
    // Tree() is called before the loop, so building the files is not timed even if this benchmark
    // runs first.
    const std::string command = "find " + Tree() + "/st -type f >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("find failed");
    state.SetItemsProcessed(state.iterations() * kFiles);
}

// An ".index" of about `megabytes` MB: "%012u,1," per record.
std::string LargeIndex(int megabytes)
{
    static bool runtime = (LibCGlobalInit(), true);
    (void)runtime;
    const char* base = std::getenv("TMPDIR");
    const std::string path =
        std::string(base && *base ? base : "/tmp") + "/qva_scan_bench_" + std::to_string(megabytes) + ".index";
    std::ofstream out(path);
    char entry[32];
    // An entry is 15 characters, 12 digits and ",1,", so 4 MB gives 279620 entries or 4194300
    // bytes. The stream is closed on return, before a caller reads the file.
    for (unsigned i = 0; i < unsigned(megabytes) * 1024u * 1024u / 15u; ++i) {
        std::snprintf(entry, sizeof entry, "%012u,1,", i);
        out << entry;
    }
    return path;
}

void BM_ReadLargeIndex(benchmark::State& state)
{
    const std::string path = LargeIndex(int(state.range(0)));
    const VIZ_String name(path.c_str());
    size_t bytes = 0;
    for (auto _ : state)
        bytes = ViviZuruvodClient::ReadMarkFile(name).length();
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    // The plain read uses the same path and writes the file anew, so each benchmark can remove its
    // own.
    fs::remove(path);
}

void BM_PlainReadSameFile(benchmark::State& state)
{
    const std::string path = LargeIndex(int(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    fs::remove(path);
}

void BM_ComposeIndexOf100000Records(benchmark::State& state)
{
    static bool runtime = (LibCGlobalInit(), true);
    (void)runtime;
    DataEncodingThread::FileItems items;
    // The records are filled in once, before the loop, so only composing the text is timed.
    for (uint64_t n = 0; n < 100000; ++n) {
        DataEncodingThread::FileItem& item = items[n];
        item.has_file = item.has_descriptor = true;
        item.file_digits = item.descriptor_digits = 12;
        item.kind = 1;
    }
    size_t bytes = 0;
    for (auto _ : state)
        bytes = DataEncodingThread::ComposeIndex(items).length();
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

} // namespace

BENCHMARK(BM_ReadLargeIndex)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadSameFile)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComposeIndexOf100000Records)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time, since waiting for the disk belongs to a scan. The fixed count bounds the run, as each
// pass here also needs the untimed deletion.
BENCHMARK(BM_RebuildScanListing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RebuildScanFromIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Wall time is essential here: find runs in a child process, whose work does not show in this
// thread's CPU time.
BENCHMARK(BM_FindSameTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
