// Record names: one rule for every reader of them (the folder scan, the
// folder's index, the counter repair): one to twelve digits, then the end
// of the name or a '.', and a number no larger than a four-byte counter
// hands out. Each row is checked against the parser and against the readers
// that use it, so a reader with a rule of its own shows.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "decoding_test_util.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/storage/record_files.h"
#include "viz/lib_c_global.h"

namespace {

namespace fs = std::filesystem;
using namespace decoding_test;

struct RecordNameRow {
    const char* name;
    const char* file;
    bool record;
    uint32_t number;
    size_t digits;
};

const RecordNameRow kRecordNameRows[] = {
    {"twelve zeros", "000000000000", true, 0, 12},
    {"one digit", "7", true, 7, 1},
    {"an extension", "000000000012.descr", true, 12, 12},
    {"a dot and nothing after it", "12.", true, 12, 2},
    {"two extensions", "000000000012.wav.tmp", true, 12, 12},
    {"the largest number in ten digits", "4294967295.txt", true, 4294967295u, 10},
    {"the largest number in twelve digits", "004294967295", true, 4294967295u, 12},
    {"one above the largest", "4294967296.txt", false, 0, 0},
    {"twelve nines", "999999999999", false, 0, 0},
    {"thirteen digits of a small number", "0000000000001.txt", false, 0, 0},
    {"digits then a letter", "12a", false, 0, 0},
    {"a letter first", "x12", false, 0, 0},
    {"no digits", ".txt", false, 0, 0},
};

bool AllDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

uint32_t CounterValue(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    EXPECT_EQ(in.gcount(), 4) << path;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

class RecordNamesTest : public ::testing::Test {
public:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }

    TempDir temp;
};

TEST_F(RecordNamesTest, TheParserTakesRecordNamesOnlyUpToTheLargestNumber)
{
    for (const RecordNameRow& row : kRecordNameRows) {
        SCOPED_TRACE(row.name);
        uint32_t number = 123;
        size_t digits = 99;
        ASSERT_EQ(ParseRecordName(row.file, number, digits), row.record);
        if (row.record) {
            EXPECT_EQ(number, row.number);
            EXPECT_EQ(digits, row.digits);
        }
    }
    uint32_t number;
    size_t digits;
    EXPECT_FALSE(ParseRecordName("", number, digits));
}

// A folder holding record 5 and the row's name: the repair sets the counter
// to the row's number only when the name is a record name above 5, and an
// index naming the number is read only when it is a record name.
TEST_F(RecordNamesTest, TheCounterRepairAndTheIndexTakeTheSameNames)
{
    const std::string dir = temp.path() + "/callrec/2015/10/23/";
    for (const RecordNameRow& row : kRecordNameRows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        WriteBytes(dir + "000000000005", "x", 1);
        WriteBytes(dir + row.file, "x", 1);
        RepairCounterFile(dir.c_str(), "[record names] ");
        const uint32_t expected = row.record && row.number > 5 ? row.number : 5;
        EXPECT_EQ(CounterValue(dir + ".counter"), expected);

        const std::string file = row.file;
        if (AllDigits(file)) {
            DataEncodingThread::FileItems items;
            const VIZ_String index((file + ",1,").c_str());
            EXPECT_EQ(DataEncodingThread::ReadIndex(index, kLargestRecordNumber, items), row.record);
            EXPECT_EQ(items.count(row.number), row.record ? 1u : 0u);
        }
    }
}

} // namespace
