// Record post-processing on real folders: downloaded records (real captures,
// descriptions in the archive's format) end in the dated tree, as ".bad", or
// unchanged, and the index gets what a recording stand-in of AddFile sees.
// The WAV files are checked with soxi.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/sqlite_cli.h"
#include "decoding/capture_builder.h"
#include "decoding_test_util.h"
#include "engine/context/engine_context.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/sqlite_adapter.h"
#include "engine/database/sqlite_exception.h"
#include "engine/database/description_parser.h"
#include "support/record_description.h"
#include "engine/decoding/record_post_processing.h"
#include "engine/storage/storage_log.h"
#include "engine/storage/record_files.h"
#include "engine/storage/spare_files.h"
#include "support/debug_capture.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"
#include "viz/viz_thread.h"

namespace {

namespace fs = std::filesystem;
using namespace decoding_test;

std::string Description(const std::string& type, int year, int month, int day, const std::string& info = "")
{
    return RecordDescription(type, year, month, day, info);
}

void WriteText(const std::string& path, const std::string& text) { WriteBytes(path, text.data(), text.size()); }
std::string ReadText(const std::string& path)
{
    const auto bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteCounter(const std::string& path, uint32_t value)
{
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    WriteBytes(path, b, 4);
}
int64_t ReadCounter(const std::string& path)
{
    const auto b = ReadBytes(path);
    if (b.size() != 4)
        return -1;
    return int64_t(b[0]) | int64_t(b[1]) << 8 | int64_t(b[2]) << 16 | int64_t(b[3]) << 24;
}

// Every file below folder, relative, sorted, one a line.
std::string Tree(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            names.push_back(fs::relative(e.path(), folder).string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names)
        out += n + "\n";
    return out;
}

// A 16 KiB tmpfs on a folder for a test's length. Unmount lets go of the
// counters the engine holds open first; a mount still busy fails the test
// (and is detached, as it is at the end when the test ended early), so
// nothing stays mounted.
class Small_Tmpfs {
public:
    explicit Small_Tmpfs(const std::string& folder)
        : folder_(folder), mounted_(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") == 0)
    {
    }
    ~Small_Tmpfs()
    {
        if (mounted_ && !Unmount())
            ADD_FAILURE() << "the tmpfs on " << folder_ << " was busy";
    }
    Small_Tmpfs(const Small_Tmpfs&) = delete;
    Small_Tmpfs& operator=(const Small_Tmpfs&) = delete;

    bool mounted() const { return mounted_; }
    bool Unmount()
    {
        mounted_ = false;
        ReleaseHeldCounters();
        if (::umount2(folder_.c_str(), 0) == 0)
            return true;
        ::umount2(folder_.c_str(), MNT_DETACH);
        return false;
    }

private:
    std::string folder_;
    bool mounted_;
};

class RecordPostProcessingTest : public ::testing::Test {
public:
    void SetUp() override
    {
        LibCGlobalInit();
        VIZ_Debug_Settings s;
        s.max_level = 5;
        s.flags = 0;
        VIZ_Debug_Manager::instance()->set_group_settings("diruzid", s, true);
        // The group may exist already, made by an earlier test of this
        // process outside the runtime, where no manager knew of it.
        diruzid_group()->set_settings(s);
        root = temp.path() + "/QV1/";
        download = root + "Download/";
        fs::create_directories(download);
        options.add_file = [this](const VIZ_String& path, DescriptionParser& d) {
            if (add_file_failure)
                add_file_failure();
            indexed.push_back(std::string(path.c_str()) + " " + d.GetType().c_str());
        };
        options.move_retry_ms = 10;
        capture = SharedCapture("rtp_pcmu_recv.pcap");
    }
    void TearDown() override { LibCGlobalDone(); }

    // A downloaded record: its data (unless empty) and its ".tmpdescr".
    std::string Record(const std::string& number, const std::string& data, const std::string& descr)
    {
        const std::string file = download + number;
        if (!data.empty())
            WriteText(file, data);
        WriteText(file + ".tmpdescr", descr);
        return file;
    }
    std::string CallRecord(const std::string& number, int day = 23)
    {
        const std::string file = Record(number, "", Description("callrec", 2015, 10, day));
        fs::copy_file(capture, file);
        return file;
    }
    void Run(const std::string& file, bool use_mp3 = false, bool tmpdescr = true, bool relocate = true)
    {
        DecodeTask task;
        task.root = root.c_str();
        task.file = file.c_str();
        task.tmpdescr = tmpdescr;
        task.relocate = relocate;
        task.use_mp3 = use_mp3;
        task.mp3_quality = 3;
        task.mp3_bitrate = 8;
        DecodeRecord(task, options);
        // What a decode worker does once idle: no spare save descriptor stays.
        SpareFiles::Release();
    }
    void ExpectWav(const std::string& path, const std::string& seconds_prefix)
    {
        if (!HaveTool("soxi"))
            GTEST_SKIP() << "soxi is not installed";
        EXPECT_EQ(RunCommand("soxi -r '" + path + "'").output, "8000\n") << path;
        EXPECT_EQ(RunCommand("soxi -c '" + path + "'").output, "1\n") << path;
        EXPECT_EQ(RunCommand("soxi -e '" + path + "'").output, "u-law\n") << path;
        EXPECT_EQ(RunCommand("soxi -D '" + path + "'").output.rfind(seconds_prefix, 0), 0u) << path;
    }
    bool NoTemporaryLeft() const
    {
        for (const auto& e : fs::recursive_directory_iterator(temp.path()))
            if (e.path().filename().string().rfind(".arcWav", 0) == 0)
                return false;
        return true;
    }

    TempDir temp;
    std::string root, download, capture;
    Debug_Capture log;
    DecodeRecordOptions options;
    std::vector<std::string> indexed;
    std::function<void()> add_file_failure;
};

TEST_F(RecordPostProcessingTest, WorkedExampleTreeEndsInItsDatedFolders)
{
    if (capture.empty())
        GTEST_SKIP() << "capture rtp_pcmu_recv.pcap is missing from the shared folder";
    if (!HaveTool("sox"))
        GTEST_SKIP() << "sox is not installed";
    fs::create_directories(root + "callrec/2015/10/23");
    WriteCounter(root + "callrec/2015/10/23/.counter", 4);
    WriteText(root + "callrec/2015/10/23/.index", "000000000004,1,");
    const std::string vm_wav = temp.File("vm.wav");
    ASSERT_EQ(RunCommand("sox -n -r 8000 -c 1 -e u-law '" + vm_wav + "' synth 1.5 sine 440").status, 0);

    const std::string call = CallRecord("000000000012");
    const std::string vm = Record("000000000013", ReadText(vm_wav), Description("vm", 2015, 10, 23));
    const std::string fax = Record("000000000014", "%PDF-1.4 fax",
                                   Description("fax", 2016, 2, 29, "\t\t<info id=\"1\" duration=\"0\" format=\"pdf\"/>\n"));
    const std::string im = Record("000000000015", "hello", Description("im", 2015, 1, 2));
    const std::string broken = Record("000000000016", "data of a broken record", "");
    for (const auto& f : {call, vm, fax, im, broken})
        Run(f);

    EXPECT_EQ(Tree(root), "Download/000000000016\n"
                          "Download/000000000016.bad\n"
                          "callrec/2015/10/23/.counter\n"
                          "callrec/2015/10/23/000000000005.descr\n"
                          "callrec/2015/10/23/000000000005.wav\n"
                          "fax/2016/02/29/.counter\n"
                          "fax/2016/02/29/000000000000.descr\n"
                          "fax/2016/02/29/000000000000.pdf\n"
                          "im/2015/01/02/.counter\n"
                          "im/2015/01/02/000000000000.descr\n"
                          "im/2015/01/02/000000000000.txt\n"
                          "vm/2015/10/23/.counter\n"
                          "vm/2015/10/23/000000000000.descr\n"
                          "vm/2015/10/23/000000000000.wav\n");
    EXPECT_EQ(ReadCounter(root + "callrec/2015/10/23/.counter"), 5);
    EXPECT_EQ(ReadCounter(root + "vm/2015/10/23/.counter"), 0);
    EXPECT_EQ(ReadCounter(root + "fax/2016/02/29/.counter"), 0);
    EXPECT_EQ(ReadCounter(root + "im/2015/01/02/.counter"), 0);
    // The capture's 10.26 s of audio; the voice mail moved byte for byte.
    ExpectWav(root + "callrec/2015/10/23/000000000005.wav", "10.2");
    ExpectWav(root + "vm/2015/10/23/000000000000.wav", "1.5");
    EXPECT_EQ(ReadBytes(root + "vm/2015/10/23/000000000000.wav"), ReadBytes(vm_wav));
    EXPECT_EQ(ReadText(root + "im/2015/01/02/000000000000.txt"), "hello");
    // The decoded audio is as readable as the records that were moved.
    struct stat decoded {
    }, moved{};
    ASSERT_EQ(::stat((root + "callrec/2015/10/23/000000000005.wav").c_str(), &decoded), 0);
    ASSERT_EQ(::stat((root + "im/2015/01/02/000000000000.txt").c_str(), &moved), 0);
    EXPECT_EQ(decoded.st_mode & 07777, moved.st_mode & 07777);
    EXPECT_EQ(ReadText(root + "callrec/2015/10/23/000000000005.descr"), Description("callrec", 2015, 10, 23));
    EXPECT_EQ(indexed, (std::vector<std::string>{root + "callrec/2015/10/23/000000000005.wav callrec", root + "vm/2015/10/23/000000000000.wav vm", root + "fax/2016/02/29/000000000000.pdf fax", root + "im/2015/01/02/000000000000.txt im"}));
    EXPECT_TRUE(log.contains("[DataEncodingThread::DecodeRecord] descriptor zero size " + broken + ".tmpdescr\n"));
    EXPECT_TRUE(log.contains("[DataEncodingThread::DecodeRecord] Removed file " + call + "\n"));
    EXPECT_TRUE(NoTemporaryLeft());
}

// The dated folder's counter lagging at 4 behind another record's audio and
// description under number 5.
void PutAnotherRecordAtFive(const std::string& folder)
{
    fs::create_directories(folder);
    WriteCounter(folder + ".counter", 4);
    WriteText(folder + "000000000005.wav", "someone else's audio");
    WriteText(folder + "000000000005.descr", "someone else's description");
}

// One case of the outcome table: what is set up, how the record is run, and
// the tree and index that result.
struct PostProcessingOutcome {
    const char* name;
    std::function<std::string(RecordPostProcessingTest&)> setup; // returns the record's file
    bool use_mp3, tmpdescr;
    std::string tree;
    std::vector<std::string> indexed;
    std::string log_line;
};

// Runs one case on a fresh tree and checks the tree, the index and the log.
void RunPostProcessingOutcome(RecordPostProcessingTest& t, const PostProcessingOutcome& c)
{
    fs::remove_all(t.root);
    fs::create_directories(t.download);
    t.indexed.clear();
    t.add_file_failure = nullptr;
    t.log.clear();
    const std::string file = c.setup(t);
    t.Run(file, c.use_mp3, c.tmpdescr, c.tmpdescr);
    EXPECT_EQ(Tree(t.root), c.tree);
    std::vector<std::string> expected;
    for (const auto& i : c.indexed)
        expected.push_back(t.root + i);
    EXPECT_EQ(t.indexed, expected);
    EXPECT_TRUE(t.log.contains(c.log_line)) << t.log.text();
}

TEST_F(RecordPostProcessingTest, OutcomeTable)
{
    if (capture.empty())
        GTEST_SKIP() << "capture rtp_pcmu_recv.pcap is missing from the shared folder";
    const std::string dated = "callrec/2015/10/23/";
    const std::vector<PostProcessingOutcome> cases = {
        {"description missing (taken by another process)", [](auto& t) { WriteText(t.download + "000000000001", "x"); return t.download + "000000000001"; }, false, true, "Download/000000000001\n", {}, "passed over"},
        {"data file missing", [](auto& t) { return t.Record("000000000001", "", Description("im", 2015, 1, 2)); }, false, true, "Download/000000000001.bad\n", {}, "failed to open file "},
        {"description cannot be parsed", [](auto& t) { return t.Record("000000000001", "x", "<description><data"); }, false, true, "Download/000000000001\nDownload/000000000001.tmpdescr\n", {}, "Parser Failed for file "},
        {"hostile type", [](auto& t) { return t.Record("000000000001", "x", Description("../../x", 2015, 1, 2)); }, false, true, "Download/000000000001\nDownload/000000000001.bad\n", {}, "record type \"../../x\" refused"},
        {"upper-case type", [](auto& t) { return t.Record("000000000001", "x", Description("Im", 2015, 1, 2)); }, false, true, "Download/000000000001\nDownload/000000000001.bad\n", {}, "record type \"Im\" refused"},
        {"capture cannot be decoded",
         [](auto& t) { return t.Record("000000000001", "not a capture", Description("callrec", 2015, 10, 23)); },
         false,
         true,
         "Download/000000000001\nDownload/000000000001.bad\n" + dated + ".counter\n",
         {},
         "Error to decode "},
        {"capture breaks off",
         [](auto& t) {
             const std::string f = t.Record("000000000001", "", Description("callrec", 2015, 10, 23));
             auto bytes = ReadBytes(t.capture);
             WriteBytes(f, bytes.data(), bytes.size() / 2 + 7);
             return f;
         },
         false,
         true,
         "Download/000000000001\nDownload/000000000001.bad\n" + dated + ".counter\n",
         {},
         "capture unreadable after"},
        {"lagging counter",
         [&](auto& t) {
             PutAnotherRecordAtFive(t.root + dated);
             return t.CallRecord("000000000001");
         },
         false,
         true,
         dated + ".counter\n" + dated + "000000000005.descr\n" + dated + "000000000005.wav\n" + dated +
             "000000000006.descr\n" + dated + "000000000006.wav\n",
         {"callrec/2015/10/23/000000000006.wav callrec"},
         "errno 17\n"},
        {"index insert fails",
         [](auto& t) {
             t.add_file_failure = [] { throw DB_Exception(1, "Database is not connected"); };
             return t.Record("000000000001", "hi", Description("im", 2015, 1, 2));
         },
         false,
         true,
         "Download/000000000001.savedescr\nim/2015/01/02/.counter\nim/2015/01/02/000000000000.descr\nim/2015/01/02/000000000000.txt\n",
         {},
         "Add file Failed for file "},
        {"index insert fails with a SQLite error",
         [](auto& t) {
             t.add_file_failure = [] { throw SQLiteException(5, "Error during step: %s", "database is locked"); };
             return t.Record("000000000001", "hi", Description("im", 2015, 1, 2));
         },
         false,
         true,
         "Download/000000000001.savedescr\nim/2015/01/02/.counter\nim/2015/01/02/000000000000.descr\nim/2015/01/02/000000000000.txt\n",
         {},
         "Add file Failed for file "},
        {"vm with mp3", [](auto& t) { return t.Record("000000000001", "vm bytes", Description("vm", 2015, 1, 2)); }, true, true, "vm/2015/01/02/.counter\nvm/2015/01/02/000000000000.descr\nvm/2015/01/02/000000000000.mp3\n", {"vm/2015/01/02/000000000000.mp3 vm"}, "new extension .mp3"},
        {"unknown type", [](auto& t) { return t.Record("000000000001", "z", Description("xyz", 2015, 1, 2)); }, false, true, "xyz/2015/01/02/.counter\nxyz/2015/01/02/000000000000\nxyz/2015/01/02/000000000000.descr\n", {"xyz/2015/01/02/000000000000 xyz"}, "new filename "},
        {"final description with mp3 only",
         [&](auto& t) {
             fs::create_directories(t.root + dated);
             WriteText(t.root + dated + "000000000003.mp3", "mp3");
             WriteText(t.root + dated + "000000000003.descr", Description("callrec", 2015, 10, 23));
             return t.root + dated + "000000000003";
         },
         false,
         false,
         dated + "000000000003.descr\n" + dated + "000000000003.mp3\n",
         {"callrec/2015/10/23/000000000003.mp3 callrec"},
         "new extension .mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunPostProcessingOutcome(*this, c);
        EXPECT_TRUE(NoTemporaryLeft());
    }
}

// A record whose description another holder has claimed (its exclusive
// flock, taken by another process or through another open file of this
// one) is passed over: nothing moved, nothing indexed. Once the holder
// lets go, the same call post-processes it.
TEST_F(RecordPostProcessingTest, ARecordClaimedElsewhereIsPassedOverUntilReleased)
{
    // Each holder takes the lock on the description and gives a function
    // that releases it.
    struct Holder {
        const char* name;
        std::function<std::function<void()>(const std::string& descr)> hold;
    };
    const Holder holders[] = {
        {"another process",
         [](const std::string& descr) -> std::function<void()> {
             int ready[2], hold[2];
             if (::pipe(ready) != 0 || ::pipe(hold) != 0)
                 return nullptr;
             const pid_t pid = ::fork();
             if (pid == 0) {
                 ::close(ready[0]);
                 ::close(hold[1]);
                 const int fd = ::open(descr.c_str(), O_RDONLY | O_CLOEXEC);
                 char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
                 if (::write(ready[1], &byte, 1) != 1 || byte == 0)
                     ::_exit(1);
                 while (::read(hold[0], &byte, 1) > 0) {
                 }
                 ::_exit(0);
             }
             ::close(ready[1]);
             ::close(hold[0]);
             char byte = 0;
             const bool held = pid > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 1;
             ::close(ready[0]);
             EXPECT_TRUE(held) << "the other process did not take the lock";
             const int release = hold[1];
             return [pid, release] {
                 ::close(release);
                 int status = 0;
                 EXPECT_EQ(::waitpid(pid, &status, 0), pid);
                 EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
             };
         }},
        {"another open file of this process",
         [](const std::string& descr) -> std::function<void()> {
             const int fd = ::open(descr.c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_GE(fd, 0);
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             return [fd] { ::close(fd); };
         }},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.name);
        fs::remove_all(root);
        fs::create_directories(download);
        indexed.clear();
        log.clear();
        const std::string file = Record("000000000001", "hi", Description("im", 2015, 1, 2));
        const std::function<void()> release = h.hold(file + ".tmpdescr");
        ASSERT_TRUE(release);
        Run(file);
        EXPECT_EQ(Tree(root), "Download/000000000001\nDownload/000000000001.tmpdescr\n");
        EXPECT_EQ(indexed, std::vector<std::string>{});
        EXPECT_TRUE(log.contains(file + ".tmpdescr is taken by another process, passed over\n")) << log.text();
        release();

        Run(file);
        EXPECT_EQ(Tree(root), "im/2015/01/02/.counter\nim/2015/01/02/000000000000.descr\nim/2015/01/02/000000000000.txt\n");
        EXPECT_EQ(indexed, std::vector<std::string>{root + "im/2015/01/02/000000000000.txt im"});
    }
}

// A record a crash left half-way, with its save descriptor naming where it
// was going: tried again, it finishes there (no second number, no second
// decoding), is indexed once and leaves nothing in Download. A first record
// in a dated folder also removes what a killed run left there.
TEST_F(RecordPostProcessingTest, RecordLeftByACrashIsFinishedWhereItWasGoing)
{
    if (capture.empty())
        GTEST_SKIP() << "capture rtp_pcmu_recv.pcap is missing from the shared folder";
    const std::string im = "im/2015/01/02/";
    const std::string call = "callrec/2015/10/23/";
    const std::vector<PostProcessingOutcome> cases = {
        {"save descriptor written, nothing moved",
         [&](auto& t) {
             fs::create_directories(t.root + im);
             WriteCounter(t.root + im + ".counter", 4);
             const std::string f = t.Record("000000000009", "hi", Description("im", 2015, 1, 2));
             WriteText(f + ".savedescr", t.root + im + "000000000004");
             return f;
         },
         false,
         true,
         im + ".counter\n" + im + "000000000004.descr\n" + im + "000000000004.txt\n",
         {im + "000000000004.txt im"},
         "finishing "},
        {"data moved, description not",
         [&](auto& t) {
             fs::create_directories(t.root + im);
             WriteCounter(t.root + im + ".counter", 4);
             WriteText(t.root + im + "000000000004.txt", "hi");
             const std::string f = t.Record("000000000009", "", Description("im", 2015, 1, 2));
             WriteText(f + ".savedescr", t.root + im + "000000000004");
             return f;
         },
         false,
         true,
         im + ".counter\n" + im + "000000000004.descr\n" + im + "000000000004.txt\n",
         {im + "000000000004.txt im"},
         "finishing "},
        {"audio in place, description and capture not",
         [&](auto& t) {
             fs::create_directories(t.root + call);
             WriteCounter(t.root + call + ".counter", 2);
             WriteText(t.root + call + "000000000002.wav", "decoded before the crash");
             const std::string f = t.CallRecord("000000000001");
             WriteText(f + ".savedescr", t.root + call + "000000000002");
             return f;
         },
         false,
         true,
         call + ".counter\n" + call + "000000000002.descr\n" + call + "000000000002.wav\n",
         {call + "000000000002.wav callrec"},
         "finishing "},
        {"save descriptor naming another folder is not followed",
         [&](auto& t) {
             const std::string f = t.Record("000000000009", "hi", Description("im", 2015, 1, 2));
             WriteText(f + ".savedescr", t.root + "im/2015/01/03/000000000004");
             return f;
         },
         false,
         true,
         im + ".counter\n" + im + "000000000000.descr\n" + im + "000000000000.txt\n",
         {im + "000000000000.txt im"},
         "new filename "},
        {"temporaries of a killed run",
         [&](auto& t) {
             const std::string folder = t.root + "callrec/2015/10/24/";
             fs::create_directories(folder);
             WriteText(folder + ".arcWavAbC123", "half an audio file");
             WriteText(folder + ".counter.tmp", "12");
             // Those of a replacement under a unique name.
             WriteText(folder + ".counter.tmpQ7xK2p", "13");
             WriteText(folder + ".index.tmp0aZ9bY", "000000000000");
             return t.CallRecord("000000000001", 24);
         },
         false,
         true,
         "callrec/2015/10/24/.counter\ncallrec/2015/10/24/000000000000.descr\ncallrec/2015/10/24/000000000000.wav\n",
         {"callrec/2015/10/24/000000000000.wav callrec"},
         "removing stale temporary "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunPostProcessingOutcome(*this, c);
        // Audio placed before the crash is kept, not decoded again.
        if (fs::exists(root + call + "000000000002.wav")) {
            EXPECT_EQ(ReadText(root + call + "000000000002.wav"), "decoded before the crash");
        }
    }
}

// A call of which most RTP did not decode (PCMU, then G.722 from 3 s on) is
// stored with the audio that did, its capture beside it under the record's
// number ("<number>.pcap", the same file), the reason logged at level 0; no
// name of it stays in Download to be decoded again, whichever step a crash
// stopped, and a number some other file holds moves it on.
TEST_F(RecordPostProcessingTest, ACaptureMostlyRefusedIsKeptBesideItsRecord)
{
    if (capture.empty())
        GTEST_SKIP() << "capture rtp_pcmu_recv.pcap is missing from the shared folder";
    CaptureFile switched = CaptureFile::Read(capture);
    ASSERT_EQ(switched.size(), 514u);
    const uint64_t start = switched.records().front().time_us;
    for (auto& r : switched.records())
        if (r.time_us - start >= 3000000)
            r.bytes[29] = 9;
    const std::string g722 = temp.File("g722.pcap");
    switched.Save(g722);
    const std::string call = "callrec/2015/10/23/";
    auto record = [&](RecordPostProcessingTest& t) {
        const std::string f = t.Record("000000000001", "", Description("callrec", 2015, 10, 23));
        fs::copy_file(g722, f);
        return f;
    };
    // The state a crash left: a save descriptor naming number 2, and what
    // was in place already.
    auto crashed = [&](RecordPostProcessingTest& t, bool audio) {
        fs::create_directories(t.root + call);
        WriteCounter(t.root + call + ".counter", 2);
        const std::string f = record(t);
        WriteText(f + ".savedescr", t.root + call + "000000000002");
        fs::create_hard_link(f, t.root + call + "000000000002.pcap");
        if (audio)
            WriteText(t.root + call + "000000000002.wav", "decoded before the crash");
        return f;
    };
    auto stored = [&](const std::string& number) {
        return call + number + ".descr\n" + call + number + ".pcap\n" + call + number + ".wav\n";
    };
    const std::vector<PostProcessingOutcome> cases = {
        {"decoded in part", record, false, true, call + ".counter\n" + stored("000000000000"), {call + "000000000000.wav callrec"}, "its capture kept as " + root + call + "000000000000.pcap: 363 of the 514 RTP packets of the stream over "
                                                                                                                                                                           "IPv4 with ssrc 22BA78DE from port 24812 to 40904 refused (\"rtp payload\")\n"},
        {"capture kept, audio not in place", [&](auto& t) { return crashed(t, false); }, false, true, call + ".counter\n" + stored("000000000002"), {call + "000000000002.wav callrec"}, "its capture kept as " + root + call + "000000000002.pcap"},
        {"capture and audio in place, description not", [&](auto& t) { return crashed(t, true); }, false, true, call + ".counter\n" + stored("000000000002"), {call + "000000000002.wav callrec"}, "finishing "},
        {"the number's capture name taken",
         [&](auto& t) {
             fs::create_directories(t.root + call);
             WriteCounter(t.root + call + ".counter", 4);
             WriteText(t.root + call + "000000000005.pcap", "another record's capture");
             return record(t);
         },
         false,
         true,
         call + ".counter\n" + call + "000000000005.pcap\n" + stored("000000000006"),
         {call + "000000000006.wav callrec"},
         "its capture kept as " + root + call + "000000000006.pcap"},
        {"the number's audio name taken",
         [&](auto& t) {
             PutAnotherRecordAtFive(t.root + call);
             return record(t);
         },
         false,
         true,
         call + ".counter\n" + call + "000000000005.descr\n" + call + "000000000005.wav\n" + stored("000000000006"),
         {call + "000000000006.wav callrec"},
         "its capture kept as " + root + call + "000000000006.pcap"},
        // The same capture delivered for another record that took number 5.
        {"the number taken by another record of the same capture",
         [&](auto& t) {
             PutAnotherRecordAtFive(t.root + call);
             fs::copy_file(g722, t.root + call + "000000000005.pcap");
             return record(t);
         },
         false,
         true,
         call + ".counter\n" + stored("000000000005") + stored("000000000006"),
         {call + "000000000006.wav callrec"},
         "its capture kept as " + root + call + "000000000006.pcap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunPostProcessingOutcome(*this, c);
        EXPECT_TRUE(NoTemporaryLeft());
        // Number 5's capture is another record's: other bytes, or the same.
        const bool same_at_five = std::string(c.name).find("same capture") != std::string::npos;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::string name = e.path().string();
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".pcap") == 0 &&
                (name.find("000000000005.pcap") == std::string::npos || same_at_five)) {
                EXPECT_EQ(ReadBytes(name), ReadBytes(g722)) << name;
            }
        }
        if (!same_at_five && fs::exists(root + call + "000000000005.pcap")) {
            EXPECT_EQ(ReadText(root + call + "000000000005.pcap"), "another record's capture");
        }
    }
    // What decoded is the first 3 s.
    fs::remove_all(root);
    fs::create_directories(download);
    Run(record(*this));
    ExpectWav(root + call + "000000000000.wav", "3.0");
}

TEST_F(RecordPostProcessingTest, LaggingCounterOverwritesNothing)
{
    if (capture.empty())
        GTEST_SKIP() << "capture rtp_pcmu_recv.pcap is missing from the shared folder";
    const std::string dated = root + "callrec/2015/10/23/";
    fs::create_directories(dated);
    WriteCounter(dated + ".counter", 4);
    WriteText(dated + "000000000005.wav", "someone else's audio");
    WriteText(dated + "000000000007.descr", "someone else's description");
    const std::string file = CallRecord("000000000001");
    Run(file);
    EXPECT_EQ(ReadText(dated + "000000000005.wav"), "someone else's audio");
    EXPECT_EQ(ReadText(dated + "000000000007.descr"), "someone else's description");
    EXPECT_TRUE(fs::exists(dated + "000000000008.wav"));
    EXPECT_TRUE(fs::exists(dated + "000000000008.descr"));
    EXPECT_EQ(ReadCounter(dated + ".counter"), 8);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(log.contains("Error moving file "));
    EXPECT_TRUE(NoTemporaryLeft());
}

TEST_F(RecordPostProcessingTest, IndexFailureKeepsTheFinalPathForARetry)
{
    add_file_failure = [] { throw DB_Exception(1, "Database is not connected"); };
    const std::string file = Record("000000000009", "hi", Description("im", 2015, 1, 2));
    Run(file);
    EXPECT_EQ(ReadText(file + ".savedescr"), root + "im/2015/01/02/000000000000");
    EXPECT_TRUE(log.contains("Add file Failed for file " + file + " -- Database is not connected\n"));
    // The failure is the record's; the overall status is not replaced by
    // it (the index's owner names a problem of the index there, and clears
    // it once a record is indexed again).
    EXPECT_EQ(log.count("Database is not connected"), 1u) << log.text();
}

// A call recording whose capture has speech in a framing the decoder does
// not read (Ethernet): not one packet is accepted. The record stays as
// ".bad" with its capture byte for byte, and nothing is indexed.
TEST_F(RecordPostProcessingTest, CaptureWithNoAcceptedPacketIsKeptAsBad)
{
    const std::string ethernet = SharedCapture("rtp_pcmu_recv.ethernet.pcap");
    if (ethernet.empty())
        GTEST_SKIP() << "capture rtp_pcmu_recv.ethernet.pcap is missing from the shared folder";
    const std::string file = Record("000000000003", "", Description("callrec", 2015, 10, 23));
    fs::copy_file(ethernet, file);
    Run(file);
    EXPECT_EQ(Tree(root), "Download/000000000003\n"
                          "Download/000000000003.bad\n"
                          "callrec/2015/10/23/.counter\n");
    EXPECT_EQ(ReadBytes(file), ReadBytes(ethernet));
    EXPECT_EQ(ReadText(file + ".bad"), Description("callrec", 2015, 10, 23));
    EXPECT_TRUE(indexed.empty());
    EXPECT_TRUE(log.contains("Error to decode " + file + " none of the capture's 514 packets was accepted\n"))
        << log.text();
    EXPECT_TRUE(NoTemporaryLeft());
}

// A full file system: the audio cannot be written. The record stays for a
// later scan and no temporary file is left behind.
TEST_F(RecordPostProcessingTest, FullDiskLeavesTheRecordAndNoTemporaryFile)
{
    if (capture.empty())
        GTEST_SKIP() << "capture rtp_pcmu_recv.pcap is missing from the shared folder";
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string dated = root + "callrec/2015/10/23/";
    fs::create_directories(dated);
    Small_Tmpfs tmpfs(dated);
    if (!tmpfs.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string file = CallRecord("000000000001");
    Run(file);
    const std::string listing = Tree(dated);
    const bool had_temp = !NoTemporaryLeft();
    EXPECT_TRUE(tmpfs.Unmount()) << "the tmpfs stayed busy";
    EXPECT_EQ(listing, ".counter\n");
    EXPECT_FALSE(had_temp);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file + ".tmpdescr"));
    // The WAV writer's failure on ENOSPC names the file and the reason.
    EXPECT_TRUE(log.contains("[DataEncodingThread::DecodeRecord] Exception fwrite error (" + dated)) << log.text();
    EXPECT_TRUE(log.contains("): No space left on device\n")) << log.text();
}

// A move across file systems onto a full one fails every time: it is tried a
// bounded number of times (fewer once a stop is requested) and the record is
// left whole for a later scan.
TEST_F(RecordPostProcessingTest, MoveThatKeepsFailingIsBoundedAndLeftForALaterScan)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string dated = root + "vm/2015/10/23/";
    fs::create_directories(dated);
    Small_Tmpfs tmpfs(dated);
    if (!tmpfs.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string big(256 * 1024, 'v');
    struct Row {
        bool stop;
        size_t attempts;
    };
    for (const Row row : {Row{false, 5}, Row{true, 1}}) {
        SCOPED_TRACE(row.stop ? "stop requested" : "no stop");
        log.clear();
        options.move_retry_ms = row.stop ? 60000 : 10;
        if (row.stop)
            EngineContext::instance()->Stop();
        const std::string file = Record("000000000001", big, Description("vm", 2015, 10, 23));
        const auto start = std::chrono::steady_clock::now();
        Run(file);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(log.count("Error moving file " + file + " to "), row.attempts) << log.text();
        EXPECT_TRUE(log.contains("file " + file + " left for a later scan"));
        EXPECT_EQ(ReadText(file), big);
        EXPECT_TRUE(fs::exists(file + ".tmpdescr"));
        EXPECT_TRUE(indexed.empty());
    }
    const std::string listing = Tree(dated);
    EXPECT_TRUE(tmpfs.Unmount()) << "the tmpfs stayed busy";
    // The numbers taken stay taken; no partial copy is left.
    EXPECT_EQ(listing, ".counter\n");
}

// Records of one day run by the queue's four workers at once get distinct,
// consecutive numbers.
TEST_F(RecordPostProcessingTest, WorkersOnOneDayGetConsecutiveNumbers)
{
    constexpr int kRecords = 16;
    std::mutex indexed_lock;
    options.add_file = [&](const VIZ_String& path, DescriptionParser&) {
        std::lock_guard<std::mutex> g(indexed_lock);
        indexed.push_back(path.c_str());
    };
    auto queue = std::make_unique<DecodeQueue>(RecordPostProcessingJob(options));
    for (int i = 0; i < kRecords; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%012d", 100 + i);
        const std::string file = Record(number, "im " + std::to_string(i), Description("im", 2015, 1, 2));
        auto* task = new DecodeTask;
        task->root = root.c_str();
        task->file = file.c_str();
        task->tmpdescr = task->relocate = true;
        ASSERT_TRUE(queue->Push(task));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(indexed_lock);
            if (indexed.size() == size_t(kRecords) || std::chrono::steady_clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    queue->Stop();
    std::string expected = "im/2015/01/02/.counter\n";
    for (int i = 0; i < kRecords; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%012d", i);
        expected += std::string("im/2015/01/02/") + number + ".descr\n" + "im/2015/01/02/" + number + ".txt\n";
    }
    EXPECT_EQ(Tree(root), expected);
    EXPECT_EQ(ReadCounter(root + "im/2015/01/02/.counter"), kRecords - 1);
    EXPECT_EQ(indexed.size(), size_t(kRecords));
}

// Two archivers sharing one storage root post-process its one Download
// folder at once (two forked processes, each trying every record twice):
// each record ends once in its dated folder and is indexed by one of them,
// and neither logs a failure for the records the other took.
TEST_F(RecordPostProcessingTest, TwoProcessesOnOneDownloadFolderTakeEachRecordOnce)
{
    if (capture.empty())
        GTEST_SKIP() << "capture rtp_pcmu_recv.pcap is missing from the shared folder";
    constexpr int kImRecords = 40;
    constexpr int kCallRecords = 4;
    std::vector<std::string> files;
    for (int i = 0; i < kImRecords + kCallRecords; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%012d", 200 + i);
        files.push_back(i < kImRecords ? Record(number, "im " + std::to_string(i), Description("im", 2015, 1, 2))
                                       : CallRecord(number));
    }
    const std::string results = temp.path() + "/results/";
    fs::create_directories(results);
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            log.clear();
            std::string taken;
            options.add_file = [&](const VIZ_String& path, DescriptionParser&) { taken += std::string(path.c_str()) + "\n"; };
            for (int pass = 0; pass < 2; ++pass)
                for (const std::string& file : files)
                    Run(file);
            const std::string tag = results + std::to_string(child);
            WriteText(tag + ".indexed", taken);
            WriteText(tag + ".log", log.text());
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::string> indexed_by_both;
    for (int child = 0; child < 2; ++child) {
        const std::string tag = results + std::to_string(child);
        const std::string text = ReadText(tag + ".log");
        for (const char* failure : {"rror", "ailed", "errno", "xception", "refused"})
            EXPECT_EQ(text.find(failure), std::string::npos) << "child " << child << " logged: " << text;
        std::istringstream lines(ReadText(tag + ".indexed"));
        for (std::string line; std::getline(lines, line);)
            indexed_by_both.push_back(line);
    }
    std::sort(indexed_by_both.begin(), indexed_by_both.end());
    EXPECT_EQ(indexed_by_both.size(), size_t(kImRecords + kCallRecords));
    EXPECT_EQ(std::adjacent_find(indexed_by_both.begin(), indexed_by_both.end()), indexed_by_both.end());
    std::string expected = "im/2015/01/02/.counter\n";
    for (int i = 0; i < kImRecords; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%012d", i);
        expected += std::string("im/2015/01/02/") + number + ".descr\n" + "im/2015/01/02/" + number + ".txt\n";
    }
    const std::string tree = Tree(root);
    ASSERT_NE(tree.find("im/"), std::string::npos) << tree;
    EXPECT_EQ(tree.substr(tree.find("im/")), expected);
    EXPECT_EQ(tree.find("Download/"), std::string::npos) << tree;
    size_t wavs = 0;
    for (size_t at = tree.find(".wav\n"); at != std::string::npos; at = tree.find(".wav\n", at + 1))
        ++wavs;
    EXPECT_EQ(wavs, size_t(kCallRecords)) << tree;
    EXPECT_TRUE(NoTemporaryLeft());
}

} // namespace

namespace {

// Runs one record's post-processing on a thread; a worker held by a FIFO is
// released by opening the FIFO's other end, and the test fails.
void RunWithoutHanging(RecordPostProcessingTest& t, const std::string& file, const std::string& fifo)
{
    auto done = std::async(std::launch::async, [&] { t.Run(file); });
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
        return;
    ADD_FAILURE() << "post-processing waits on " << fifo;
    const int release = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    done.wait();
    if (release >= 0)
        ::close(release);
}

} // namespace

// Only regular files are records: a link in Download is neither archived
// nor read through, a FIFO holds no worker; the description goes to ".bad"
// and the index gets no row.
TEST_F(RecordPostProcessingTest, LinksAndFifosInDownloadAreBad)
{
    const std::string outside = temp.path() + "/OUTSIDE/";
    fs::create_directories(outside);
    WriteText(outside + "secret.txt", "secret");
    WriteText(outside + "descr", Description("im", 2015, 10, 23));
    const struct {
        const char* name;
        const char* type;
        bool data_link, data_fifo, descr_link, descr_fifo;
    } cases[] = {
        {"data is a link to a file outside", "im", true, false, false, false},
        {"call recording is a link", "callrec", true, false, false, false},
        {"data is a FIFO", "im", false, true, false, false},
        {"call recording is a FIFO", "callrec", false, true, false, false},
        {"description is a link", "im", false, false, true, false},
        {"description is a FIFO", "im", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(download);
        indexed.clear();
        const std::string file = download + "000000000009";
        const std::string descr = file + ".tmpdescr";
        if (c.data_link)
            fs::create_symlink(outside + "secret.txt", file);
        else if (c.data_fifo)
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        else
            WriteText(file, "data");
        if (c.descr_link)
            fs::create_symlink(outside + "descr", descr);
        else if (c.descr_fifo)
            ASSERT_EQ(::mkfifo(descr.c_str(), 0600), 0);
        else
            WriteText(descr, Description(c.type, 2015, 10, 23));
        RunWithoutHanging(*this, file, c.descr_fifo ? descr : file);
        EXPECT_TRUE(fs::is_symlink(file + ".bad") || fs::is_fifo(file + ".bad") || fs::is_regular_file(file + ".bad"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(descr)));
        EXPECT_TRUE(indexed.empty()) << ::testing::PrintToString(indexed);
        // Nothing was archived, so nothing the link names was copied.
        if (fs::exists(root + c.type)) {
            EXPECT_EQ(Tree(root + c.type), "");
        }
        EXPECT_EQ(ReadText(outside + "secret.txt"), "secret");
        EXPECT_EQ(ReadText(outside + "descr"), Description("im", 2015, 10, 23));
    }
}

// A description that could only become a nonsense path or row is refused at
// once: ".bad" with its reason, no folder, no row. What is archived has the
// time the index stores and searches by: the row of the real index (read
// with the sqlite3 command) holds the description's seconds since 1970.
TEST_F(RecordPostProcessingTest, DescriptionsThatNameNoPlaceAreBad)
{
    if (!db_test::HaveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    const std::string no_date =
        "<?xml version=\"1.0\"?>\n<description version=\"1.0\">\n\t<data type=\"im\">\n\t</data>\n</description>\n";
    // The description of a day with the time of day given as attributes.
    auto at = [](int year, int month, int day, const std::string& time) {
        std::string d = Description("im", year, month, day);
        const std::string standard = "hour=\"7\" min=\"8\" sec=\"9\"";
        return d.replace(d.find(standard), standard.size(), time);
    };
    const struct {
        const char* name;
        std::string descr;
        int64_t seconds; // the stored TIMESTAMP; -1: refused
    } cases[] = {
        {"type of 33 letters", Description(std::string(33, 'a'), 2015, 10, 23), -1},
        {"type of 300 letters", Description(std::string(300, 'a'), 2015, 10, 23), -1},
        {"type of 32 letters", Description(std::string(32, 'a'), 2015, 10, 23), 1445584089},
        {"no timestamp", no_date, -1},
        {"year -40000 month 13 day 99", Description("im", -40000, 13, 99), -1},
        {"year 1969", Description("im", 1969, 12, 31), -1},
        {"year 10000", Description("im", 10000, 1, 1), -1},
        {"month 0", Description("im", 2015, 0, 1), -1},
        {"month 13", Description("im", 2015, 13, 1), -1},
        {"day 0", Description("im", 2015, 1, 0), -1},
        {"day 32", Description("im", 2015, 1, 32), -1},
        {"February 31", Description("im", 2023, 2, 31), -1},
        {"February 29 of a common year", Description("im", 2023, 2, 29), -1},
        {"February 29 of 1900", Description("im", 1900, 2, 29), -1},
        {"April 31", Description("im", 2015, 4, 31), -1},
        {"hour 24", at(2015, 1, 2, "hour=\"24\" min=\"0\" sec=\"0\""), -1},
        {"minute 60", at(2015, 1, 2, "hour=\"7\" min=\"60\" sec=\"0\""), -1},
        {"negative minute", at(2015, 1, 2, "hour=\"7\" min=\"-1\" sec=\"9\""), -1},
        {"no hour", at(2015, 1, 2, "min=\"8\" sec=\"9\""), -1},
        {"no time of day", at(2015, 1, 2, ""), -1},
        {"first second of 1970", at(1970, 1, 1, "hour=\"0\" min=\"0\" sec=\"0\""), 0},
        {"February 29 of a leap year", Description("im", 2016, 2, 29), 1456729689},
        {"February 29 of 2000", Description("im", 2000, 2, 29), 951808089},
        {"last second of a day", at(2015, 10, 23, "hour=\"23\" min=\"59\" sec=\"59\""), 1445644799},
        {"last second of 9999", at(9999, 12, 31, "hour=\"23\" min=\"59\" sec=\"59\""), 253402300799},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(download);
        indexed.clear();
        log.clear();
        const std::string db = temp.File("index.db");
        fs::remove(db);
        SqliteDataBaseInterfaceAdapter index((temp.path() + "/").c_str(), db.c_str(), SQLiteBinding::instance());
        index.SetArchiveRoots({root.c_str()});
        ASSERT_TRUE(index.Create(false));
        options.add_file = [&](const VIZ_String& path, DescriptionParser& d) {
            indexed.push_back(path.c_str());
            index.AddRecord("qv1", path, d);
        };
        const std::string file = Record("000000000001", "hi", c.descr);
        Run(file);
        if (c.seconds != -1) {
            EXPECT_EQ(indexed.size(), 1u);
            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(db_test::Sqlite3(db, "select TIMESTAMP from media;"), std::to_string(c.seconds) + "\n");
            continue;
        }
        EXPECT_EQ(Tree(root), "Download/000000000001\nDownload/000000000001.bad\n");
        EXPECT_TRUE(indexed.empty()) << ::testing::PrintToString(indexed);
        EXPECT_TRUE(log.contains(" refused for file " + file + ".tmpdescr\n")) << log.text();
    }
}

// A description that cannot be parsed is tried on a few passes; unchanged,
// it is then given up as ".bad" with one line in the log. A file that
// changes between passes starts its count again.
TEST_F(RecordPostProcessingTest, UnparsableDescriptionIsGivenUpAfterUnchangedPasses)
{
    const struct {
        const char* name;
        bool rewritten_each_pass;
        int bad_after_pass; // 0: never within the passes run
    } cases[] = {
        {"unchanged file", false, 3},
        {"file rewritten between passes", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(download);
        log.clear();
        std::string cut = "<description><data";
        const std::string file = Record("000000000001", "hi", cut);
        for (int pass = 1; pass <= 5; ++pass) {
            SCOPED_TRACE(pass);
            if (c.rewritten_each_pass && pass > 1) {
                cut += " ";
                WriteText(file + ".tmpdescr", cut);
            }
            if (fs::exists(file + ".tmpdescr"))
                Run(file);
            const bool bad = c.bad_after_pass != 0 && pass >= c.bad_after_pass;
            EXPECT_EQ(fs::exists(file + ".bad"), bad);
            EXPECT_EQ(fs::exists(file + ".tmpdescr"), !bad);
        }
        EXPECT_EQ(log.count("given up"), c.bad_after_pass != 0 ? 1u : 0u) << log.text();
        EXPECT_TRUE(indexed.empty());
    }
}

// A decode worker keeps a call's capture as its next temporary audio file
// only while nothing else names or owns that file: records pass one at a
// time through the workers (one of them takes most in turn), and every
// archived WAV is the decode of its own capture, every file outside the
// archive is untouched, and every WAV is the process's own file of one link.
TEST_F(RecordPostProcessingTest, CaptureKeptForTheNextCallOnlyWhenNothingElseNamesIt)
{
    const char* const names[] = {"rtp_pcmu_recv.pcap", "Kamilla_babblar_lite.pcap", "mario_choppy_speech.pcap",
                                 "sip-rtp-g729a.pcap"};
    std::vector<std::string> sources;
    for (const char* name : names) {
        sources.push_back(SharedCapture(name));
        if (sources.back().empty())
            GTEST_SKIP() << "capture " << name << " is missing from the shared folder";
    }
    const std::string outside = temp.path() + "/OUTSIDE/";
    fs::create_directories(outside);
    std::mutex indexed_lock;
    options.add_file = [&](const VIZ_String& path, DescriptionParser&) {
        std::lock_guard<std::mutex> g(indexed_lock);
        indexed.push_back(path.c_str());
    };
    struct Row {
        const char* name;
        int source;
        // How the capture lies in Download: its own copy, a hard link of a
        // file outside the archive, a second name of the previous row's
        // capture, or its own copy owned by another user.
        enum { own,
               outside_link,
               same_inode_as_previous,
               foreign_owner } kind;
    };
    const Row rows[] = {
        {"single-link capture", 0, Row::own},
        {"capture hard-linked to a file outside", 1, Row::outside_link},
        {"call after the outside one", 2, Row::own},
        {"capture delivered once", 3, Row::own},
        {"same capture delivered again", 3, Row::same_inode_as_previous},
        {"call after the twice delivered one", 0, Row::own},
        {"capture of another user", 1, Row::foreign_owner},
        {"call after the foreign one", 2, Row::own},
        {"another single-link capture", 1, Row::own},
        {"last call", 3, Row::own},
    };
    // Every record is in place before the first is decoded: the second name
    // of a capture delivered twice exists while the first is filed.
    std::vector<std::string> files, outside_files;
    std::set<ino_t> own_capture_inodes;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        char number[16];
        std::snprintf(number, sizeof number, "%012zu", 200 + i);
        const std::string file = Record(number, "", Description("callrec", 2015, 10, 23));
        if (row.kind == Row::outside_link) {
            outside_files.push_back(outside + number);
            fs::copy_file(sources[size_t(row.source)], outside_files.back());
            fs::create_hard_link(outside_files.back(), file);
        } else if (row.kind == Row::same_inode_as_previous) {
            fs::create_hard_link(files.back(), file);
        } else {
            fs::copy_file(sources[size_t(row.source)], file);
        }
        // Only root can give a file away; elsewhere the row is an own capture.
        if (row.kind == Row::foreign_owner && ::geteuid() == 0) {
            ASSERT_EQ(::chown(file.c_str(), 54321, 54321), 0);
        }
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        if (row.kind == Row::own)
            own_capture_inodes.insert(st.st_ino);
        files.push_back(file);
    }
    std::vector<std::string> references;
    for (size_t i = 0; i < std::size(names); ++i) {
        references.push_back(temp.File(std::string(names[i]) + ".wav"));
        DecodeCallRecording(sources[i].c_str(), references.back().c_str(), false, 0, 0);
    }

    auto queue = std::make_unique<DecodeQueue>(RecordPostProcessingJob(options));
    for (size_t i = 0; i < files.size(); ++i) {
        auto* task = new DecodeTask;
        task->root = root.c_str();
        task->file = files[i].c_str();
        task->tmpdescr = task->relocate = true;
        ASSERT_TRUE(queue->Push(task));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        ASSERT_TRUE(queue->WaitIdle([&] { return std::chrono::steady_clock::now() > deadline; }));
    }
    queue->Stop();
    queue.reset();

    for (size_t i = 0; i < outside_files.size(); ++i)
        EXPECT_EQ(ReadBytes(outside_files[i]), ReadBytes(sources[1])) << outside_files[i];
    ASSERT_EQ(indexed.size(), std::size(rows)) << log.text();
    bool reused = false;
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        char wav[64];
        std::snprintf(wav, sizeof wav, "callrec/2015/10/23/%012zu.wav", i);
        EXPECT_EQ(ReadBytes(root + wav), ReadBytes(references[size_t(rows[i].source)])) << wav;
        struct stat st;
        ASSERT_EQ(::stat((root + wav).c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        reused = reused || own_capture_inodes.count(st.st_ino) != 0;
        EXPECT_FALSE(fs::exists(files[i]));
    }
    // The saving itself stays for the captures that are the process's own.
    EXPECT_TRUE(reused);
    EXPECT_EQ(Tree(download), "");
    EXPECT_TRUE(NoTemporaryLeft());
}

namespace {

// Where a record of Download stands after a pass: "left" (data and
// description in place), "stored" (its WAV and description filed, the
// capture gone), "bad", or the tree when it is none of these.
std::string RecordState(const std::string& root, const std::string& file)
{
    const bool data = fs::exists(file), descr = fs::exists(file + ".tmpdescr"), bad = fs::exists(file + ".bad");
    const std::string folder = root + "callrec/2015/10/23/";
    const bool wav = fs::exists(folder + "000000000000.wav") && fs::exists(folder + "000000000000.descr");
    if (data && descr && !bad && !wav)
        return "left";
    if (!data && !descr && !bad && wav)
        return "stored";
    if (data && !descr && bad && !wav)
        return "bad";
    return Tree(root);
}

// The process id of the process tracing pid; 0 for none.
pid_t TracerOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0)
            return pid_t(std::stol(line.substr(10)));
    return 0;
}

} // namespace

// A capture that the system fails to read (strace makes its second read
// fail with EIO) is a good call all the same: the record is left in
// Download for the next pass, which stores it; only a capture that fails on
// every pass is given up as ".bad", after the passes allowed. The passes run
// in a child process that strace attaches to before it starts.
TEST_F(RecordPostProcessingTest, CaptureReadErrorLeavesTheRecordForALaterPass)
{
    if (capture.empty())
        GTEST_SKIP() << "capture rtp_pcmu_recv.pcap is missing from the shared folder";
    if (!HaveTool("strace"))
        GTEST_SKIP() << "strace is not installed";
    const struct {
        const char* name;
        const char* when; // strace's form: "2" the second read, "2+" every read from the second
        std::vector<std::string> states;
    } cases[] = {
        {"one failed read", "2", {"left", "stored"}},
        {"every pass fails", "2+", {"left", "left", "bad"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(download);
        const std::string file = CallRecord("000000000007");
        const std::string results = temp.File("states"), child_log = temp.File("child.log");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::raise(SIGSTOP);
            log.clear();
            std::string states;
            for (size_t pass = 0; pass < c.states.size(); ++pass) {
                Run(file);
                states += RecordState(root, file) + "\n";
            }
            WriteText(results, states);
            WriteText(child_log, log.text());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(status));
        const std::string pid = std::to_string(child), path = fs::canonical(file).string();
        const std::string inject = std::string("inject=read:error=EIO:when=") + c.when;
        const pid_t tracer = ::fork();
        ASSERT_GE(tracer, 0);
        if (tracer == 0) {
            ::execlp("strace", "strace", "-qq", "-o", "/dev/null", "-p", pid.c_str(), "-P", path.c_str(), "-e",
                     "trace=read", "-e", inject.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (TracerOf(child) != tracer && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool attached = TracerOf(child) == tracer;
        ::kill(child, SIGCONT);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
        ASSERT_TRUE(attached) << "strace did not attach";
        std::string expected;
        for (const std::string& s : c.states)
            expected += s + "\n";
        EXPECT_EQ(ReadText(results), expected);
        const std::string text = ReadText(child_log);
        EXPECT_TRUE(text.find("Error to decode " + file + " capture unreadable after ") != std::string::npos) << text;
        EXPECT_TRUE(text.find("Input/output error") != std::string::npos) << text;
        EXPECT_TRUE(text.find(file + " left for a later pass\n") != std::string::npos) << text;
        if (c.states.back() == "stored")
            ExpectWav(root + "callrec/2015/10/23/000000000000.wav", "10.2");
        EXPECT_TRUE(NoTemporaryLeft());
    }
}

namespace {

// Runs a function on a runtime thread that was asked to stop before it ran.
class StoppedThread final : public VIZ_Thread {
public:
    explicit StoppedThread(std::function<void()> body) : VIZ_Thread("stopped"), body_(std::move(body)) {}
    void execute() override { body_(); }

private:
    std::function<void()> body_;
};

} // namespace

// A decode looks at its thread's stop request every so many packets: a call
// of many streams whose worker is stopping is left as it is, with its save
// descriptor and without a temporary, and the next pass stores it.
TEST_F(RecordPostProcessingTest, StopRequestLeavesTheCallForTheNextPass)
{
    CaptureFile many;
    for (int s = 0; s < 200; ++s) {
        Flow f;
        f.sport = uint16_t(10000 + s);
        f.ssrc = 0x7000u + uint32_t(s);
        for (int i = 0; i < 10; ++i)
            many.Add(1700000000000000ull + uint64_t(i) * 20000 + uint64_t(s), RtpPacket(f, 0, uint16_t(i), 160u * uint32_t(i), std::vector<uint8_t>(160, 0x70)));
    }
    const std::string file = Record("000000000008", "", Description("callrec", 2015, 10, 23));
    many.Save(file);

    StoppedThread thread([&] { Run(file); });
    thread.stop();
    thread.start();
    thread.wait();
    EXPECT_EQ(Tree(root), "Download/000000000008\n"
                          "Download/000000000008.savedescr\n"
                          "Download/000000000008.tmpdescr\n"
                          "callrec/2015/10/23/.counter\n");
    EXPECT_TRUE(log.contains("Error to decode " + file + " decoding stopped after " +
                             std::to_string(kStopCheckPackets) + " packets: stop requested\n"))
        << log.text();
    EXPECT_TRUE(indexed.empty());
    EXPECT_TRUE(NoTemporaryLeft());

    Run(file);
    EXPECT_EQ(Tree(root), "callrec/2015/10/23/.counter\n"
                          "callrec/2015/10/23/000000000000.descr\n"
                          "callrec/2015/10/23/000000000000.wav\n");
    EXPECT_EQ(indexed.size(), 1u);
}
