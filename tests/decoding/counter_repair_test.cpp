// The counter repair of a dated folder: after it, the folder's counter hands
// out a number above every record number named in the folder, never one
// handed out before; a counter that cannot be opened is reported as such.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoding_test_util.h"
#include "engine/storage/da_client_errors.h"
#include "engine/storage/record_files.h"
#include "engine/storage/storage_path.h"
#include "engine/decoding/data_encoding_thread.h"
#include "support/debug_capture.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"

namespace {

namespace fs = std::filesystem;
using namespace decoding_test;

// Stores the value as four bytes, lowest first, so 50 becomes 32 00 00 00 in hex. The shifts fix
// that order whatever the byte order of the host.
void WriteRepairCounter(const std::string& path, uint32_t value)
{
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    WriteBytes(path, b, 4);
}

// Asks the engine for the folder's next record name, so a row sees the number a new record would
// get rather than the raw counter bytes. The text is copied into the std::string before the
// temporary it comes from is gone.
std::string NextRecordName(const std::string& dir)
{
    StoragePath folder(VIZ_String(dir.c_str()), VIZ_String(), VIZ_String());
    return GetRecordFileName(folder).c_str();
}

class CounterRepairTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The log groups need a running runtime, so this comes before the settings below.
        LibCGlobalInit();
        VIZ_Debug_Settings s;
        s.max_level = 5;
        s.flags = 0;
        VIZ_Debug_Manager::instance()->set_group_settings("da_client", s, true);
        // The trailing slash is needed: the tests append names such as ".counter" directly.
        dir = temp.path() + "/callrec/2015/10/23/";
        fs::create_directories(dir);
    }
    void TearDown() override { LibCGlobalDone(); }

    TempDir temp;
    std::string dir;
    Debug_Capture log;
};

TEST_F(CounterRepairTest, NextNumberIsAboveEveryRecordNumberOfTheFolder)
{
    struct Row {
        const char* name;
        std::vector<std::string> entries; // files; a trailing '/' makes a folder
        // Signed and 64 bits wide, so -1 lies outside the values a 32-bit counter can hold.
        int64_t counter;                  // before the repair; -1: no counter file
        const char* next;
    };
    // The expected number is one above the larger of the counter and the highest name that counts:
    // files 5 and 7 with counter 4 give 8. The value sets the limit, not the length of the name:
    // 99999999999 exceeds 4294967295 and is passed over, while the longer 000000000000000005
    // counts as 5.
    const Row rows[] = {
        {"empty folder", {}, -1, "000000000001"},
        {"twelve digits", {"000000000012"}, -1, "000000000013"},
        {"short name", {"12"}, -1, "000000000013"},
        {"with an extension", {"12.wav"}, -1, "000000000013"},
        {"leading zeros", {"007.txt"}, -1, "000000000008"},
        {"digits then a letter", {"12a"}, -1, "000000000001"},
        {"a letter first", {"x12"}, -1, "000000000001"},
        {"hidden names", {".index", ".12", ".arcWav1234"}, -1, "000000000001"},
        {"above 2^31", {"3000000000.wav", "12"}, -1, "003000000001"},
        {"more than 32 bits", {"99999999999.wav", "000000000000000005.descr"}, -1, "000000000006"},
        {"highest of a mix", {"000000000004.wav", "000000000009.descr", "10a", "8", "7.mp3"}, -1, "000000000010"},
        {"a folder named by digits", {"40/", "3"}, -1, "000000000041"},
        {"lagging counter", {"000000000005.wav", "000000000007.descr"}, 4, "000000000008"},
        {"counter ahead of the files stays", {"000000000012.wav"}, 50, "000000000051"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without a fresh folder the counter of the row before would carry over and raise the next
        // result.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const std::string& entry : row.entries) {
            // back() needs at least one character, so an entry must not be an empty string.
            if (entry.back() == '/')
                fs::create_directories(dir + entry);
            else
                WriteBytes(dir + entry, "x", 1);
        }
        if (row.counter >= 0)
            WriteRepairCounter(dir + ".counter", uint32_t(row.counter));
        // Otherwise the line logged for an earlier row would satisfy the check below.
        log.clear();
        DataEncodingThread::repairCounterFile(dir.c_str());
        EXPECT_EQ(NextRecordName(dir), row.next);
        EXPECT_TRUE(log.contains("[DataEncodingThread::repairCounterFile] >>FindFirstFileEx good\n")) << log.text();
        // Nothing of the repair is left beside the counter.
        std::vector<std::string> hidden;
        // rfind at position 0 is a prefix test, so a leftover with a longer name beginning with
        // ".counter" is caught too.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(".counter", 0) == 0)
                hidden.push_back(e.path().filename().string());
        EXPECT_EQ(hidden, std::vector<std::string>{".counter"});
    }
}

// Its lines go to "da_client", not to the decoding group.
TEST_F(CounterRepairTest, ListingLinesGoToTheDownloadGroup)
{
    // With this group silenced the line must still appear; with "da_client" silenced below it must
    // vanish. Only both halves together pin the group.
    VIZ_Debug_Settings quiet;
    quiet.max_level = 0;
    quiet.flags = 0;
    VIZ_Debug_Manager::instance()->set_group_settings("diruzid", quiet, true);
    DataEncodingThread::repairCounterFile(dir.c_str());
    EXPECT_TRUE(log.contains("[DataEncodingThread::repairCounterFile] >>FindFirstFileEx good\n"));
    VIZ_Debug_Settings none;
    none.max_level = 0;
    none.flags = 0;
    VIZ_Debug_Manager::instance()->set_group_settings("da_client", none, true);
    // The line from the first half is still captured and would make the last check fail.
    log.clear();
    DataEncodingThread::repairCounterFile(dir.c_str());
    EXPECT_FALSE(log.contains(">>FindFirstFileEx good"));
}

TEST_F(CounterRepairTest, CounterThatCannotBeOpenedIsReported)
{
    struct Row {
        const char* name;
        std::string folder;
        bool counter_is_a_folder;
    };
    const Row rows[] = {
        {"missing folder", temp.path() + "/callrec/2015/10/24/", false},
        {"counter is a folder", dir, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder cannot be opened for writing whatever the permissions, so this row also works
        // for root.
        if (row.counter_is_a_folder)
            fs::create_directories(row.folder + ".counter");
        // Stays in place when nothing is thrown, so the comparison then fails with a readable
        // text.
        std::string text = "no error";
        try {
            DataEncodingThread::repairCounterFile(row.folder.c_str());
        } catch (const DARecordCreationFailed& e) {
            text = e.what();
        }
        const std::string expected = "Failed to open counter file (" + row.folder + ".counter)";
        // Only the beginning is compared, which leaves the message free to go on after the path. A
        // shorter text is compared whole.
        EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
    }
    // A failed repair must not create the missing folder.
    EXPECT_FALSE(fs::exists(temp.path() + "/callrec/2015/10/24"));
}

} // namespace
