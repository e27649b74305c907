/*
 * Checks that mu-law WAV files come out byte-exact from the writer and that the reader takes or
 * refuses headers by fixed rules. Writer tests feed numbered blocks through WavWriter into a
 * temporary folder, then compare the raw bytes, and sox's view of them where it is installed.
 * Reader tests build small files in memory with WavFixture, change one or two fields per case, and
 * compare the exact error text that ErrorOf returns. OpenRead has to come before CheckFormat and
 * Read: it judges the chunk structure, while the format values are judged only by CheckFormat.
 */
#include "engine/decoding/wav_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoding/decoding_test_util.h"
#include "engine/decoding/g711.h"
#include "engine/decoding/wav_writer.h"
#include "viz/viz_exception.h"

using namespace decoding_test;

namespace {

// Reads a little-endian value with no bounds check, so at + 4 must not pass the end of b; callers
// assert the file size first. The top byte is widened to unsigned before its shift, because as a
// promoted int a value of 0x80 or more would land in the sign bit.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

void Add32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Add16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void AddId(std::vector<uint8_t>& b, const char* id) { b.insert(b.end(), id, id + 4); }

// A WAV file with a fmt chunk of the given size and fields, optional extra
// chunks before "data", and data bytes.
struct WavFixture {
    // The defaults describe a file that both OpenRead and CheckFormat(7, 8000, 1, 8) accept, so a
    // case that changes one field fails for that field alone.
    const char* riff = "RIFF";
    const char* fmt_id = "fmt ";
    uint32_t fmt_size = 18;
    uint16_t tag = 7, channels = 1, bits = 8;
    uint32_t rate = 8000;
    std::vector<std::pair<std::string, uint32_t>> extra_chunks;
    std::vector<uint8_t> data = std::vector<uint8_t>(10, 0x55);

    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> b;
        AddId(b, riff);
        // The RIFF size stays 0 even in the cases that must be accepted, so those cases also pin
        // that OpenRead does not refuse a wrong value here.
        Add32(b, 0);
        AddId(b, "WAVE");
        AddId(b, fmt_id);
        Add32(b, fmt_size);
        std::vector<uint8_t> f;
        Add16(f, tag);
        Add16(f, channels);
        Add32(f, rate);
        Add32(f, rate * channels * bits / 8);
        Add16(f, static_cast<uint16_t>(channels * bits / 8));
        Add16(f, bits);
        Add16(f, 0);
        // The fields above fill 18 bytes; the resize makes the body match the declared size. With
        // 16 the last two bytes are dropped, with 19 one zero is added, so the chunk after it
        // still starts where the size says.
        f.resize(fmt_size, 0);
        b.insert(b.end(), f.begin(), f.end());
        for (const auto& [id, size] : extra_chunks) {
            AddId(b, id.c_str());
            Add32(b, size);
            b.insert(b.end(), std::min<uint32_t>(size, 64), 0x11); // short on purpose when huge
        }
        AddId(b, "data");
        Add32(b, static_cast<uint32_t>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
};

// The pattern shifts by 7 from one block to the next and wraps at 256, so neighbouring blocks
// differ and a lost or swapped one shows in a comparison. Block(0) starts with 0, Block(1) with 7;
// Block(256) equals Block(0).
std::vector<uint8_t> Block(int i)
{
    std::vector<uint8_t> b(160);
    for (int j = 0; j < 160; ++j)
        b[j] = static_cast<uint8_t>(i * 7 + j);
    return b;
}

} // namespace

TEST(WavWriter, FileOf501BlocksHasTheExactLayoutAndSoxReadsIt)
{
    TempDir dir;
    std::string path = dir.File("rec.wav");
    std::vector<uint8_t> all;
    {
        WavWriter w(VIZ_String(path.c_str()));
        for (int i = 0; i < 501; ++i) {
            std::vector<uint8_t> b = Block(i);
            EXPECT_EQ(w.write(b.data(), 160), 160);
            all.insert(all.end(), b.begin(), b.end());
        }
        w.close();
        // The size is asked for after close and must still be there: 501 * 160 = 80160, without
        // the header.
        EXPECT_EQ(w.file().data_size(), 80160);
    }
    std::vector<uint8_t> bytes = ReadBytes(path);
    // Has to stop the test on a mismatch, as the checks below read fixed offsets: 46 header bytes
    // + 80160 data bytes = 80206.
    ASSERT_EQ(bytes.size(), 80206u);
    // The RIFF size leaves out its own 8 leading bytes: 80206 - 8 = 80198 = 0x00013946, stored low
    // byte first. The data size is 80160 = 0x00013920.
    const uint8_t header[46] = {'R', 'I', 'F', 'F', 0x46, 0x39, 0x01, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                18, 0, 0, 0, 7, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 0, 0,
                                'd', 'a', 't', 'a', 0x20, 0x39, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(bytes.data(), header, 46), 0);
    EXPECT_EQ(Le32(bytes, 4), 80198u);
    EXPECT_EQ(Le32(bytes, 42), 80160u);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), bytes.begin() + 46));

    // The byte layout is already checked by now, so a machine without sox loses only the
    // cross-check by an outside reader.
    if (!HaveTool("soxi"))
        GTEST_SKIP() << "sox is not installed";
    EXPECT_EQ(RunCommand("soxi -r '" + path + "'").output, "8000\n");
    EXPECT_EQ(RunCommand("soxi -c '" + path + "'").output, "1\n");
    EXPECT_EQ(RunCommand("soxi -e '" + path + "'").output, "u-law\n");
    EXPECT_EQ(RunCommand("soxi -s '" + path + "'").output, "80160\n");
    // sox decodes exactly the samples that were written.
    ASSERT_EQ(RunCommand("sox '" + path + "' -t s16 -e signed -L '" + dir.File("back.raw") + "'").status, 0);
    std::vector<int16_t> expected(all.size());
    G711_Expand(all.data(), expected.data(), static_cast<int>(all.size()), G711_ULAW);
    EXPECT_EQ(ReadSamples(dir.File("back.raw")), expected);
}

TEST(WavWriter, EmptyRecordingAndDestroyedWithoutClose)
{
    TempDir dir;
    {
        WavWriter w(VIZ_String(dir.File("empty.wav").c_str()));
    }
    std::vector<uint8_t> empty = ReadBytes(dir.File("empty.wav"));
    ASSERT_EQ(empty.size(), 46u);
    // With no data the header is still complete: 46 - 8 = 38.
    EXPECT_EQ(Le32(empty, 4), 38u);
    EXPECT_EQ(Le32(empty, 42), 0u);

    // Destruction alone still fixes the sizes up.
    {
        WavWriter w(VIZ_String(dir.File("three.wav").c_str()));
        for (int i = 0; i < 3; ++i)
            w.write(Block(i).data(), 160);
    }
    std::vector<uint8_t> three = ReadBytes(dir.File("three.wav"));
    ASSERT_EQ(three.size(), 46u + 480u);
    EXPECT_EQ(Le32(three, 4), 518u);
    EXPECT_EQ(Le32(three, 42), 480u);
}

// A full device accepts the open and refuses the data: the writer must
// fail, never leave a short file that looks finished.
TEST(WavWriter, FullDeviceFails)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full is not writable";
    // One block plus the header is 206 bytes, which fit in the stream's buffer, so the device's
    // refusal surfaces only at the flush. The 80206 bytes of 501 blocks overflow the buffer, so a
    // write already fails.
    struct Case {
        int blocks;
        const char* error;
        bool in_write;
    } cases[] = {{1, "fflush error (/dev/full): No space left on device", false},
                 {501, "fwrite error (/dev/full): No space left on device", true}};
    for (const Case& c : cases) {
        // Held by pointer so that the writer outlives the caught error and is destroyed at a
        // chosen point, outside ErrorOf.
        auto w = std::make_unique<WavWriter>(VIZ_String("/dev/full"));
        std::string error = ErrorOf([&] {
            for (int i = 0; i < c.blocks; ++i)
                w->write(Block(i).data(), 160);
            w->close();
        });
        EXPECT_EQ(error, c.error) << c.blocks << " blocks";
        w.reset(); // the clean-up path must not throw or leak the stream
    }
}

TEST(WavWriter, UncreatableFileFails)
{
    TempDir dir;
    // The folder "missing" is never created, so the constructor itself has to fail.
    std::string path = dir.File("missing/rec.wav");
    EXPECT_EQ(ErrorOf([&] { WavWriter w(VIZ_String(path.c_str())); }),
              "unable to open file '" + path + "' (No such file or directory)");
}

TEST(WavFileRead, ReadsBackWhatWasWritten)
{
    TempDir dir;
    VIZ_String path(dir.File("rec.wav").c_str());
    {
        WavWriter w(path);
        for (int i = 0; i < 4; ++i)
            w.write(Block(i).data(), 160);
        w.close();
    }
    WavFile f;
    f.OpenRead(path);
    f.CheckFormat(7, 8000, 1, 8);
    EXPECT_EQ(f.data_left(), 640);
    std::vector<uint8_t> buf(1000, 0);
    EXPECT_EQ(f.Read(buf.data(), 100), 100);
    // A request larger than the rest is cut to what the data chunk still holds: 640 - 100 = 540.
    EXPECT_EQ(f.Read(buf.data() + 100, 1000), 540);
    // The end of the data is a plain 0, not an error, and the start of buf must stay untouched,
    // since the loop below compares it with block 0.
    EXPECT_EQ(f.Read(buf.data(), 10), 0);
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> b = Block(i);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), buf.begin() + 160 * i));
    }
    f.Close();
    EXPECT_FALSE(f.is_open());
}

TEST(WavFileRead, HeaderRules)
{
    // A chunk of 1024 bytes passes the size limit and fails only because the fixture supplies 64
    // of them; 2000 is refused by its size before any read. Sizes are taken as signed, so
    // 0xFFFFFFF0 is reported as -16. A wrong id is reported as the little-endian number of its
    // four letters.
    struct Case {
        const char* name;
        std::function<void(WavFixture&)> change;
        std::string error; // empty: accepted
    } cases[] = {
        {"16-byte fmt", [](WavFixture& w) { w.fmt_size = 16; }, ""},
        {"skipped chunk", [](WavFixture& w) { w.extra_chunks = {{"LIST", 26}, {"fact", 4}}; }, ""},
        {"1024-byte chunk", [](WavFixture& w) { w.extra_chunks = {{"LIST", 1024}}; }, "fread cannot read 1024 bytes"},
        {"fmt 15", [](WavFixture& w) { w.fmt_size = 15; }, "format chunk too short [size 15]"},
        {"fmt 19", [](WavFixture& w) { w.fmt_size = 19; }, "format chunk too long [size 19]"},
        {"huge chunk", [](WavFixture& w) { w.extra_chunks = {{"junk", 2000}}; }, "chunk size 2000 too long"},
        {"unsigned chunk", [](WavFixture& w) { w.extra_chunks = {{"junk", 0xFFFFFFF0u}}; }, "chunk size -16 too long"},
        {"not RIFF", [](WavFixture& w) { w.riff = "RIFX"; },
         "RIFF header id " + std::to_string(int32_t('R' | 'I' << 8 | 'F' << 16 | 'X' << 24)) + " is wrong"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WavFixture fx;
        c.change(fx);
        std::vector<uint8_t> bytes = fx.Bytes();
        WriteBytes(dir.File("f.wav"), bytes.data(), bytes.size());
        WavFile f;
        std::string error = ErrorOf([&] { f.OpenRead(VIZ_String(dir.File("f.wav").c_str())); });
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.name;
        if (c.error.empty()) {
            // Only the 10 fixture bytes may count, which shows that skipped chunks are not taken
            // for data.
            EXPECT_EQ(f.data_left(), 10) << c.name;
            EXPECT_EQ(ErrorOf([&] { f.CheckFormat(7, 8000, 1, 8); }), "(no error)") << c.name;
        } else {
            // A failed OpenRead must not leave the file open.
            EXPECT_FALSE(f.is_open()) << c.name;
        }
    }

    // A file cut inside the header.
    TempDir dir;
    std::vector<uint8_t> bytes = WavFixture().Bytes();
    // 12 bytes of RIFF header and 8 of chunk header leave only 10 of the 18 fmt bytes, so reading
    // the fmt body is what fails.
    WriteBytes(dir.File("cut.wav"), bytes.data(), 30);
    WavFile f;
    EXPECT_EQ(ErrorOf([&] { f.OpenRead(VIZ_String(dir.File("cut.wav").c_str())); }), "fread cannot read 18 bytes");
}

TEST(WavFileRead, FormatChecks)
{
    // An object that never opened a file has no format to compare and must say so.
    EXPECT_EQ(ErrorOf([] { WavFile().CheckFormat(7, 8000, 1, 8); }), "format was not initialized");
    struct Case {
        std::function<void(WavFixture&)> change;
        std::string error;
    } cases[] = {
        {[](WavFixture& w) { w.fmt_id = "fmtX"; },
         "fmt header id " + std::to_string(int32_t('f' | 'm' << 8 | 't' << 16 | 'X' << 24)) + " is wrong"},
        {[](WavFixture& w) { w.tag = 1; }, "unable to use wav format tag 1"},
        {[](WavFixture& w) { w.rate = 16000; }, "unable to use samples rate 16000 Hz"},
        {[](WavFixture& w) { w.channels = 2; }, "unable to use stereo wav"},
        {[](WavFixture& w) { w.bits = 16; }, "unable to use 16 bits per sample"},
        // The checks come in a fixed order: the tag before the rate.
        {[](WavFixture& w) { w.tag = 6, w.rate = 44100; }, "unable to use wav format tag 6"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WavFixture fx;
        c.change(fx);
        std::vector<uint8_t> bytes = fx.Bytes();
        WriteBytes(dir.File("f.wav"), bytes.data(), bytes.size());
        WavFile f;
        // Called outside ErrorOf because each of these files has to open; even the wrong fmt id is
        // reported only by CheckFormat.
        f.OpenRead(VIZ_String(dir.File("f.wav").c_str()));
        EXPECT_EQ(ErrorOf([&] { f.CheckFormat(7, 8000, 1, 8); }), c.error);
    }
}
