// The size bound of a file log device: the current file is set aside as
// "<file>.1" at two fifths of the bound, the oldest files of the name pattern go
// first, and two writers of one file (two programs) follow each other's
// new file; all files of the pattern together stay within the bound.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/temp_dir.h"
#include "viz/viz_log_device.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) { return file_text(path); }

void Plant(const std::string& path, size_t size, time_t when)
{
    std::ofstream(path) << std::string(size, 'o');
    const timeval times[2] = {{when, 0}, {when, 0}};
    ::utimes(path.c_str(), times);
}

// Writes one line the way the log manager does.
void Line(VIZ_File_Debug_Device& device, int number)
{
    device.lock(2);
    device.printf("line %06d %s\n", number, std::string(80, '.').c_str());
    device.unlock();
}

TEST(LogSizeBound, FilesOfThePatternStayWithinTheBound)
{
    constexpr uint64_t kBound = 16 * 1024;
    const struct Row {
        const char* name;
        const char* pattern;              // as in the settings; "" for the name itself
        const char* current;              // the expanded name
        std::vector<const char*> planted; // oldest first, 6000 bytes each
        std::vector<const char*> kept;    // of the planted
        uint64_t outside;                 // bytes kept that are not the pattern's
        int writers;
    } rows[] = {
        {"daily pattern", "x-%Y%m%d.log", "x-20261215.log", {"x-20200101.log", "x-20200102.log.1", "x-20200103.log"}, {}, 0, 1},
        // Files of the folder that the pattern does not give stay, however
        // old: programs, an index, a dump, a hand-kept log, names of the
        // pattern's outline without its digits.
        {"daily pattern beside foreign files",
         "sorvald-%Y%m%d.log",
         "sorvald-20261215.log",
         {"Sorvald", "libVelmora.so", "archive.db", "core.Sorvald.1234.dmp", "sorvald-before-upgrade.log",
          "sorvald-2020010x.log", "sorvald-202001011.log", "sorvald-20200101.log.2", "sorvald-20200101.log",
          "sorvald-20200102.log.1"},
         {"Sorvald", "libVelmora.so", "archive.db", "core.Sorvald.1234.dmp", "sorvald-before-upgrade.log",
          "sorvald-2020010x.log", "sorvald-202001011.log", "sorvald-20200101.log.2"},
         8 * 6000,
         1},
        {"pattern with text after its date only",
         "%Y%m%d_%H%M%S.log",
         "20261215_101500.log",
         {"20200101", "20200101.log", "notes.log", "20200101_000000.log", "20200101_000001.log"},
         {"20200101", "20200101.log", "notes.log"},
         3 * 6000,
         1},
        {"plain name", "plain.log", "plain.log", {"other.log"}, {"other.log"}, 6000, 1},
        {"two writers of one file", "two.log", "two.log", {}, {}, 0, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Temp_Folder dir("log_bound");
        time_t when = 1577836800;
        for (const char* p : row.planted)
            Plant(dir.path() + "/" + p, 6000, when += 86400);
        const std::string current = dir.path() + "/" + row.current;
        std::vector<std::unique_ptr<VIZ_File_Debug_Device>> writers;
        for (int w = 0; w < row.writers; ++w) {
            writers.push_back(std::make_unique<VIZ_File_Debug_Device>(current.c_str()));
            writers.back()->set_size_bound(kBound, (dir.path() + "/" + row.pattern).c_str());
        }
        for (int i = 0; i < 2000; ++i)
            Line(*writers[static_cast<size_t>(i) % writers.size()], i);
        writers.clear();

        uint64_t total = 0;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            names.push_back(e.path().filename());
            total += e.file_size();
        }
        EXPECT_LE(total - row.outside, kBound + 200) << ::testing::PrintToString(names);
        for (const char* p : row.planted) {
            const bool kept = std::find(row.kept.begin(), row.kept.end(), std::string(p)) != row.kept.end();
            EXPECT_EQ(fs::exists(dir.path() + "/" + p), kept) << p;
        }
        EXPECT_TRUE(fs::exists(current + ".1"));
        // The newest lines are in the current file, each whole.
        const std::string text = Slurp(current);
        EXPECT_NE(text.find("line 001999 "), std::string::npos);
        EXPECT_EQ(text.size() % 93, 0u) << "a line cut";
    }
}

// A pattern whose names could be any dated file of its folder is refused
// with its reason: nothing is removed and nothing set aside.
TEST(LogSizeBound, APatternThatCannotTellItsFilesIsRefused)
{
    const struct Row {
        const char* pattern;
        const char* current;
        const char* reason;
    } rows[] = {
        {"%Y%m%d", "20261215", "no fixed text before or after"},
        {"%Y-%m-%d", "2026-12-15", "no fixed text before or after"},
        {"%F", "2026-12-15", "no fixed text before or after"},
        {"x-%a.log", "x-Tue.log", "%a is not a fixed count of digits"},
        {"x-%s.log", "x-1796000000.log", "%s is not a fixed count of digits"},
        {"d%Y/x.log", "x.log", "conversion in its folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern);
        Temp_Folder dir("log_bound_refused");
        const std::vector<std::string> planted = {"20200101", "2020-01-01", "x-Mon.log", "x-1577836800.log"};
        for (const std::string& p : planted)
            Plant(dir.path() + "/" + p, 6000, 1577836800);
        const std::string current = dir.path() + "/" + row.current;
        {
            VIZ_File_Debug_Device device(current.c_str());
            const std::string reason = device.set_size_bound(16 * 1024, (dir.path() + "/" + row.pattern).c_str());
            EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
            EXPECT_NE(reason.find("nothing is removed"), std::string::npos) << reason;
            for (int i = 0; i < 400; ++i)
                Line(device, i);
        }
        for (const std::string& p : planted)
            EXPECT_TRUE(fs::exists(dir.path() + "/" + p)) << p;
        EXPECT_FALSE(fs::exists(current + ".1"));
        EXPECT_NE(Slurp(current).find("line 000399 "), std::string::npos);
    }
}

} // namespace
