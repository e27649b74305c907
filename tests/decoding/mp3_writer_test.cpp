/*
 * Feeds generated mu-law tones to Mp3Writer and judges the finished files from outside, with
 * ffprobe, ffmpeg and, where it reads MP3, sox. WriteTone supplies the input, Probe and FrameSizes
 * read the stream's properties, and CheckTone decodes the file again and looks for the tone.
 * Writers whose output is inspected live in an inner scope or lambda, so they are destroyed before
 * the file is read. Set-up failures and a full device are checked by the error text that ErrorOf
 * returns.
 */
#include "engine/decoding/mp3_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoding/decoding_test_util.h"
#include "engine/decoding/g711.h"
#include "viz/viz_exception.h"

using namespace decoding_test;

namespace {

// Any stat failure counts as absent, including a missing parent folder, which the last set-up
// failure case relies on.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes seconds of a 440 Hz mu-law tone in blocks of 160 bytes, as the
// decoders do; close() unless the writer is to be finished by destruction.
void WriteTone(SoundFileWriter& w, int seconds)
{
    uint8_t block[160];
    // 50 blocks of 160 one-byte samples make 8000 samples, one second at 8000 Hz. The last
    // argument, i * 160, is the block's offset in samples, so block 3 starts at 480 and the tone
    // runs on across blocks.
    for (int i = 0; i < seconds * 50; ++i) {
        G711_Tone(block, 440, 160, 0, G711_ULAW, int64_t{i} * 160);
        EXPECT_EQ(w.write(block, 160), 160);
    }
}

std::string Probe(const std::string& path, const char* entries)
{
    // Error output is merged in, so a failed probe shows its reason in the caller's comparison.
    return RunCommand("ffprobe -v error -show_entries " + std::string(entries) + " -of default=nw=1 '" + path + "' 2>&1")
        .output;
}

// Sizes of the audio frames ffmpeg finds (the information frame is not one).
std::vector<int> FrameSizes(const std::string& path)
{
    std::vector<int> sizes;
    // csv=p=0 leaves a bare number on each line. Errors are not merged in here as in Probe,
    // because stoi throws on text that is not a number.
    std::string out = RunCommand("ffprobe -v error -show_entries packet=size -of csv=p=0 '" + path + "'").output;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        if (end > pos)
            sizes.push_back(std::stoi(out.substr(pos, end - pos)));
        // After a last line without a newline, end is out.size(), so pos passes the end and the
        // loop stops.
        pos = end + 1;
    }
    return sizes;
}

void CheckTone(const std::string& path, const TempDir& dir, double seconds)
{
    std::string raw = dir.File("decoded.raw");
    CommandResult r = RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f s16le -ac 1 -ar 8000 '" + raw + "' 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<int16_t> pcm = ReadSamples(raw);
    // Encoder delay and padding lengthen the audio: 0.15 s is 1200 samples, about two frames of
    // 576.
    EXPECT_NEAR(pcm.size() / 8000.0, seconds, 0.15);
    // The second quarter, samples 20000 to 40000 of a 10 s tone, keeps clear of the padding at
    // both ends.
    std::vector<int16_t> middle(pcm.begin() + pcm.size() / 4, pcm.begin() + pcm.size() / 2);
    EXPECT_GT(ToneShare(middle, 440), 0.8);
}

} // namespace

TEST(Mp3Writer, ToneBecomesMpeg25MonoWithCrcAndInformationFrame)
{
    if (!HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    std::string path = dir.File("tone.mp3");
    {
        Mp3Writer w(VIZ_String(path.c_str()), 3, 8);
        WriteTone(w, 10);
        w.close();
    }
    EXPECT_EQ(Probe(path, "stream=codec_name,sample_rate,channels"), "codec_name=mp3\nsample_rate=8000\nchannels=1\n");

    std::vector<uint8_t> bytes = ReadBytes(path);
    // The tag can start no later than byte 68 of the 72 searched, so the reads below reach byte 79
    // at most.
    ASSERT_GT(bytes.size(), 200u);
    // Frame sync, MPEG-2.5 (version bits 00), layer III, protection bit 0 (CRC on).
    EXPECT_EQ(bytes[0], 0xFF);
    // 0xE2 is 111 00 01 0: the last three sync bits, the version, the layer and the protection
    // bit.
    EXPECT_EQ(bytes[1], 0xE2);
    std::string head(bytes.begin(), bytes.begin() + 72);
    EXPECT_TRUE(head.find("Xing") != std::string::npos || head.find("Info") != std::string::npos);
    // The information frame counts the frames that follow it.
    size_t tag = head.find("Xing") != std::string::npos ? head.find("Xing") : head.find("Info");
    uint32_t flags = (bytes[tag + 4] << 24) | (bytes[tag + 5] << 16) | (bytes[tag + 6] << 8) | bytes[tag + 7];
    // Bit 0 says that a frame count is present; without it the four bytes at tag + 8 would mean
    // something else.
    ASSERT_TRUE(flags & 1);
    uint32_t frames = (bytes[tag + 8] << 24) | (bytes[tag + 9] << 16) | (bytes[tag + 10] << 8) | bytes[tag + 11];
    std::vector<int> sizes = FrameSizes(path);
    EXPECT_EQ(frames, sizes.size());
    CheckTone(path, dir, 10.0);

    // Not every sox build reads MP3, so its help text is asked first.
    if (HaveTool("sox") && RunCommand("sox -h 2>&1 | grep -q 'mp3'").status == 0) {
        EXPECT_EQ(RunCommand("sox '" + path + "' -n stat 2>/dev/null").status, 0);
    }
}

// The maximum bitrate bounds every frame: 8 kbit/s at 8000 Hz is a 72-byte
// frame (576 samples), so the default settings give fixed-size frames.
TEST(Mp3Writer, MaximumBitrateBoundsTheFrames)
{
    if (!HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        int bitrate;
        int max_frame;
    } cases[] = {{8, 72}, {7, 72}, {16, 144}, {32, 288}};
    // 8 kbit/s is the lowest MPEG-2.5 layer III rate, so 7 has the same bound as 8.
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.File("tone.mp3");
        {
            Mp3Writer w(VIZ_String(path.c_str()), 3, c.bitrate);
            WriteTone(w, 3);
            w.close();
        }
        std::vector<int> sizes = FrameSizes(path);
        // Without this an unreadable file would pass, as the loop below would check nothing.
        ASSERT_FALSE(sizes.empty()) << c.bitrate;
        // The extra byte allows for a frame's padding slot.
        for (int s : sizes)
            EXPECT_LE(s, c.max_frame + 1) << "maximum " << c.bitrate << " kbit/s";
    }
}

TEST(Mp3Writer, DestructionAloneFinishesTheFile)
{
    if (!HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    std::string path = dir.File("tone.mp3");
    {
        Mp3Writer w(VIZ_String(path.c_str()), 3, 8);
        WriteTone(w, 2);
    }
    std::vector<uint8_t> bytes = ReadBytes(path);
    // No size is asserted before this, so the range is cut to what the file holds.
    std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 72));
    EXPECT_TRUE(head.find("Xing") != std::string::npos || head.find("Info") != std::string::npos);
    CheckTone(path, dir, 2.0);
}

TEST(Mp3Writer, SetUpFailuresCreateNoFile)
{
    TempDir dir;
    std::string path = dir.File("out.mp3");
    struct Case {
        const char* library;
        std::string target;
        std::string error;
    } cases[] = {
        {"libqva-no-such-encoder.so.0", path, "Error loading lame_enc.DLL"},
        {"libz.so.1", path, "Unable to get LAME interfaces"},
        {LameAdapter::kDefaultLibrary, dir.File("missing/out.mp3"), "Error creating file " + dir.File("missing/out.mp3")},
    };
    // The cases fail at successive stages: no library, a library without the LAME functions, then
    // a folder that does not exist. A throwing constructor runs no destructor of its own class, so
    // it must itself leave no file behind.
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { Mp3Writer w(VIZ_String(c.target.c_str()), 3, 8, c.library); }), c.error);
        EXPECT_FALSE(Exists(c.target)) << c.library;
    }
}

TEST(Mp3Writer, FullDeviceFails)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full is not writable";
    // With 0 seconds nothing is written, so close() alone has to report the error.
    for (int seconds : {0, 1, 60}) {
        // Built outside ErrorOf, so opening the device must succeed and the writer outlives the
        // failure; reset() then shows that destroying it afterwards does not throw.
        auto w = std::make_unique<Mp3Writer>(VIZ_String("/dev/full"), 3, 8);
        std::string error = ErrorOf([&] {
            WriteTone(*w, seconds);
            w->close();
        });
        EXPECT_EQ(error, "Output file write error") << seconds << " s";
        w.reset();
    }
}

// Encoders in different threads are independent: each file decodes to its
// own tone.
TEST(Mp3Writer, ParallelEncodersProduceIndependentFiles)
{
    if (!HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes only its own element, so no lock is needed, and
    // the elements are read after the joins.
    std::vector<std::string> errors(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // An exception leaving a thread's function would end the whole process, so it is
            // turned into text here.
            errors[t] = ErrorOf([&] {
                Mp3Writer w(VIZ_String(dir.File("t" + std::to_string(t) + ".mp3").c_str()), 3, 16);
                uint8_t block[160];
                for (int i = 0; i < 100; ++i) {
                    G711_Tone(block, 300 + 200 * t, 160, 0, G711_ULAW, int64_t{i} * 160);
                    w.write(block, 160);
                }
                w.close();
            });
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(errors[t], "(no error)");
        std::string raw = dir.File("t.raw");
        ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i '" + dir.File("t" + std::to_string(t) + ".mp3") +
                             "' -f s16le -ac 1 -ar 8000 '" + raw + "'")
                      .status,
                  0);
        std::vector<int16_t> pcm = ReadSamples(raw);
        ASSERT_GT(pcm.size(), 8000u);
        // From 0.5 s to 1.5 s of the 2 s written (100 blocks of 160); the threads' tones are 300,
        // 500, 700 and 900 Hz.
        std::vector<int16_t> middle(pcm.begin() + 4000, pcm.begin() + 12000);
        EXPECT_GT(ToneShare(middle, 300 + 200 * t), 0.8) << t;
    }
}
