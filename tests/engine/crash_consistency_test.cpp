// Crash consistency of the whole road: the simulated QV system serves
// instant messages, recorded calls and one large record to the real Sorvald,
// which runs under strace and is killed with SIGKILL at one exact step of
// the road (strace's fault injection: the step's system call on the step's
// file, its n-th time). Each kill proves its step: strace's own log shows
// the step's call on the step's file as the last one, unfinished, and what
// is left (the files of the record the step is at, the confirmation note,
// the index's log) is what that step leaves and no neighbour would.
// Sorvald is then started again on the same folders
// and runs until the system has nothing left to serve. Whatever the step,
// every record served must end in its dated folder exactly once with its
// description and exactly one complete set of index rows (read with the
// sqlite3 command), "Download" must be empty but for the confirmation note,
// and no temporary file may be left anywhere in the storage tree.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../database/sqlite_cli.h"
#include "service/sorvald_test_util.h"
#include "support/archiver_folder.h"
#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/record_description.h"
#include "support/storage_tree.h"
#include "support/test_paths.h"
#include "support/wal_frames.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

// What the simulated system serves, in this order (numbers in "Download"
// follow it on the first run): twenty self-test messages, a call of which
// most RTP does not decode (its capture is kept beside its audio), three
// calls, ten further messages and the large record.
constexpr int kSelfTestMessages = 20;
constexpr int kMessages = 10;
constexpr int kRecords = kSelfTestMessages + 1 + 3 + kMessages + 1;
// The call whose capture is kept: its number in "Download", its number
// among the records the system dumps (the self-test messages not counted),
// and its place, the first record of a dated folder of its own.
constexpr int kKeptCall = kSelfTestMessages;
constexpr int kKeptCallServed = 0;
const std::string kKeptCallFolder = "callrec/2026/12/14";
constexpr int kLargeNumber = kRecords - 1;
// The simulated system serves data in blocks of 100,000 bytes, one write
// each. The large record is only as large as its data-write step needs: a
// few blocks beyond the write that is killed.
constexpr long kBlock = 100000;
constexpr int kKilledWrite = 40;
constexpr long kLargeBytes = (kKilledWrite + 4) * kBlock + 1234;

// What a kill at a step leaves, checked before the next run starts.
enum class Left {
    nothing_yet,         // no file of the record under a name yet
    part_written,        // the data's hidden ".part", (when - 1) blocks of it
    part_flushed,        // the whole ".part", not yet under its number
    data_placed,         // data under its number, no description yet
    description_written, // data under its number, ".download" complete, the note names the record
    description_renamed, // ".download" gone to ".tmpdescr", the note still names the record
    move_planned,        // data and description in Download, the save descriptor names the place
    data_moved,          // the data in its folder, the description still in Download
    capture_left,        // the call in its folder, its capture still in Download
    keep_planned,        // the call decoded, its place planned, nothing of it there yet
    capture_kept,        // its capture linked beside its place, its audio not there yet
    kept_audio_moved,    // its audio and capture in its folder, the description still in Download
    kept_call_filed,     // the call filed with its capture, not yet indexed, the capture still in Download
    kept_capture_left,   // the call indexed, its capture still in Download as a second name of the kept one
    kept_moving_on,      // its capture linked at a number another record holds, which its save descriptor names
    insert_open,         // the index's log holds part of a transaction
    indexed,             // the record's rows committed, its save descriptor still there
};

// strace counts a system call's times per thread: each step names a file
// that one thread touches with that call.
struct Crash_Step {
    const char* name;
    // The file the step touches, below the storage root, or below the
    // test's folder when it starts with "db/".
    std::string file;
    const char* syscall;
    int when;
    Left left;
    int record; // the record (its number in "Download") the step is at
    // Another record holds the first number of the kept call's folder
    // already (the folder's counter was set back, as a power loss may).
    bool number_taken = false;
};

void PrintTo(const Crash_Step& step, std::ostream* out) { *out << step.name; }

std::string Number(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%012d", n);
    return text;
}

// The step's file is the confirmation note of the test's QV system.
const char* const kNoteFile = "Download/.confirm-";

const Crash_Step kSteps[] = {
    // The data file is an unnamed file made ahead, linked to its hidden name.
    {"AtTheDataFileLink", "Download/." + Number(kLargeNumber) + ".part", "linkat", 1, Left::nothing_yet,
     kLargeNumber},
    {"DuringTheDataWrite", "Download/." + Number(kLargeNumber) + ".part", "write", kKilledWrite, Left::part_written,
     kLargeNumber},
    {"AtTheDataRenameAfterItsFlush", "Download/." + Number(kLargeNumber) + ".part", "renameat2", 1,
     Left::part_flushed, kLargeNumber},
    // Records served again after a kill before their confirmation are the
    // scripted messages (from number 24 on): the self-test messages take a
    // new time each time they are served, so they are other records then.
    // The description is an unnamed file made ahead, linked to its name.
    {"AtTheDescriptionLink", "Download/" + Number(24) + ".download", "linkat", 1, Left::data_placed, 24},
    {"AtTheDescriptionRename", "Download/" + Number(24) + ".tmpdescr", "renameat2", 1, Left::description_written, 24},
    // The folder is flushed once per record, after its description's rename.
    {"BetweenTheRenameAndTheConfirmation", "Download", "fsync", 26, Left::description_renamed, 25},
    {"AtTheDataMoveIntoItsFolder", "fax/2026/12/15/" + Number(0) + ".pdf", "renameat2", 1, Left::move_planned,
     kLargeNumber},
    // The description's name in its folder is the first record's of every
    // folder: the step is the third rename on the fax folder (the folder's
    // counter, the data, the description).
    {"AtTheDescriptionMoveIntoItsFolder", "fax/2026/12/15", "renameat2", 3, Left::data_moved, kLargeNumber},
    {"AtTheCaptureUnlink", "Download/" + Number(kKeptCall + 1), "unlinkat", 1, Left::capture_left, kKeptCall + 1},
    // The call whose capture is kept is the first record of its folder,
    // and no capture of an earlier call is there for its worker to reuse:
    // its worker renames the folder's counter, its audio, its description
    // there, in this order, and nothing else.
    {"AtTheKeptCaptureLink", kKeptCallFolder + "/" + Number(0) + ".pcap", "linkat", 1, Left::keep_planned,
     kKeptCall},
    {"AtTheKeptCallsAudioMove", kKeptCallFolder, "renameat2", 2, Left::capture_kept, kKeptCall},
    {"AtTheKeptCallsDescriptionMove", kKeptCallFolder, "renameat2", 3, Left::kept_audio_moved, kKeptCall},
    // Its folder is flushed once, right before its rows go in.
    {"AtTheKeptCallsFolderFlush", kKeptCallFolder, "fsync", 1, Left::kept_call_filed, kKeptCall},
    {"AtTheKeptCallsCaptureUnlink", "Download/" + Number(kKeptCall), "unlinkat", 1, Left::kept_capture_left,
     kKeptCall},
    // Its audio's name is taken: the capture kept under the taken number
    // leaves it, and the call moves on to the next number.
    {"AtTheKeptCaptureLeavingATakenNumber", kKeptCallFolder + "/" + Number(0) + ".pcap", "unlinkat", 1,
     Left::kept_moving_on, kKeptCall, true},
    {"InsideTheIndexInsert", "db/archive.db-wal", "pwrite64", 12, Left::insert_open, -1},
    {"AfterTheIndexInsertBeforeTheMarkGoes", "Download/" + Number(11) + ".savedescr", "renameat2", 1, Left::indexed,
     11},
    // The note of record 24 written in place but not yet flushed (the file
    // is the QV system's note, named by its address when the run starts):
    // one flush per record.
    {"AtTheNoteFlush", kNoteFile, "fdatasync", 25, Left::description_written, 24},
};

class CrashConsistency : public ::testing::TestWithParam<Crash_Step> {
protected:
    void SetUp() override
    {
        if (!db_test::HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        if (std::system("command -v strace >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "strace is not installed";
        const uint8_t slot = ArchiverFolder::RowSlot(kSteps, GetParam().name);
        qv_ip_ = fixed_port_address(7100, 46, slot);
        qv_address_ = address_text(qv_ip_);
        ASSERT_EQ(archiver_.Make(test_paths::built("Sorvald"), test_paths::built("Velmora"), fixed_port_address(0, 46, uint8_t(slot + 1))), "");
    }

    bool StartQvSystem()
    {
        fs::create_directories(dir_ / "served");
        qv_ = std::make_unique<Piped_Process>(
            std::vector<std::string>{test_paths::built("qv_system"), "--address", qv_address_, "--self-test", "0",
                                     "--recordings", "1", "--switched-call", "3", "--messages",
                                     std::to_string(kMessages), "--large", std::to_string(kLargeBytes), "--dump-dir",
                                     dir_ / "served"},
            true, SIGTERM);
        // Writing the large record takes a while in a sanitizer build.
        const std::string& out = qv_->read_until("\n", 120000);
        return out.rfind("ready ", 0) == 0;
    }

    void WriteSettings()
    {
        ASSERT_TRUE(archiver_.Save(archiver_.Settings(
            {.password = "crash", .qv_url = qv_address_, .storage_root = dir_.path()})));
    }

    // The step's file, whole.
    std::string StepFile(const Crash_Step& step)
    {
        std::string below = step.file;
        if (below == kNoteFile)
            below = NoteFile();
        return below.rfind("db/", 0) == 0 ? dir_ / below : dir_ / ("storage/" + below);
    }
    std::string NoteFile()
    {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", unsigned(qv_ip_));
        return std::string(kNoteFile) + hex;
    }

    // Sorvald in the console; under strace, killed at the step, when given.
    // strace logs each call of the step's system call on the step's file
    // (descriptors shown with their paths) in strace.log. A call on a
    // folder's descriptor and the file's name (renameat2, linkat, unlinkat)
    // is matched by that name.
    void StartSorvald(const Crash_Step* step)
    {
        std::string wrapper;
        if (step)
            wrapper = "strace -f -qq -y -s 0 -o '" + dir_ / "strace.log" + "' -P '" + StepFile(*step) + "' -P '" +
                fs::path(StepFile(*step)).filename().string() + "' -e trace=" + step->syscall + " -e inject=" + step->syscall +
                ":signal=KILL:when=" + std::to_string(step->when);
        archiver_.Start(wrapper);
    }

    std::string Rows(const std::string& sql) { return db_test::Sqlite3(dir_ / "db/archive.db", sql); }

    // The call strace stopped the process at: the first call of the step
    // that never returned names the step's file, and it is its thread's
    // when-th such call. Only the first counts: while the process dies,
    // strace may log another thread as entering a call it never made (with
    // "???" or with the killed call's own arguments) and never returning.
    void ExpectKilledAtTheCall(const Crash_Step& step)
    {
        const std::vector<std::string> lines = Lines(Slurp(dir_ / "strace.log"));
        const std::string call = std::string(step.syscall) + "(";
        const std::string resumed = "<... " + std::string(step.syscall) + " resumed>";
        const auto pid_of = [](const std::string& line) { return line.substr(0, line.find(' ')); };
        const auto never_returned = [](const std::string& line) {
            return line.size() >= 4 && line.compare(line.size() - 4, 4, " = ?") == 0;
        };
        // Paths as the engine spells them (a doubled '/' included): the
        // file's own name is enough beside the filter on the whole path.
        const std::string file = fs::path(StepFile(step)).filename().string();
        std::string killed;
        for (size_t i = 0; i < lines.size() && killed.empty(); ++i) {
            const std::string& line = lines[i];
            if (line.find(call) == std::string::npos)
                continue;
            bool ended = !never_returned(line);
            if (line.find("<unfinished ...>") != std::string::npos) {
                // Unfinished while another thread's line came between: its
                // end is the thread's next line, if any.
                ended = false;
                for (size_t j = i + 1; j < lines.size(); ++j)
                    if (pid_of(lines[j]) == pid_of(line)) {
                        ended = lines[j].find(resumed) != std::string::npos && !never_returned(lines[j]);
                        break;
                    }
            }
            if (!ended)
                killed = line;
        }
        ASSERT_FALSE(killed.empty()) << "no " << step.syscall << " was left unreturned\n"
                                     << Slurp(dir_ / "strace.log");
        EXPECT_NE(killed.find(file), std::string::npos) << killed;
        const std::string pid = pid_of(killed);
        int calls = 0;
        for (const std::string& line : lines)
            if (pid_of(line) == pid && line.find(call) != std::string::npos)
                ++calls;
        EXPECT_EQ(calls, step.when) << Slurp(dir_ / "strace.log");
    }

    // What is left in the tree and the index after the kill is the state
    // the step names.
    void ExpectLeftByTheStep(const Crash_Step& step)
    {
        const std::string download = "Download/" + Number(step.record);
        switch (step.left) {
        case Left::nothing_yet:
            EXPECT_FALSE(Exists("Download/." + Number(step.record) + ".part"));
            EXPECT_FALSE(Exists(download));
            break;
        case Left::part_written:
            EXPECT_EQ(Size("Download/." + Number(step.record) + ".part"), (step.when - 1) * kBlock);
            EXPECT_FALSE(Exists(download));
            break;
        case Left::part_flushed:
            EXPECT_EQ(Size("Download/." + Number(step.record) + ".part"), kLargeBytes);
            EXPECT_FALSE(Exists(download));
            break;
        case Left::data_placed:
            EXPECT_TRUE(Exists(download)) << download;
            EXPECT_FALSE(Exists(download + ".download")) << download;
            EXPECT_FALSE(Exists(download + ".tmpdescr")) << download;
            EXPECT_NE(NotedRecord(), Number(step.record));
            break;
        case Left::description_written:
            EXPECT_TRUE(Exists(download)) << download;
            EXPECT_TRUE(Exists(download + ".download")) << download;
            EXPECT_FALSE(Exists(download + ".tmpdescr")) << download;
            EXPECT_EQ(NotedRecord(), Number(step.record));
            break;
        case Left::description_renamed:
            EXPECT_FALSE(Exists(download + ".download")) << download;
            EXPECT_EQ(NotedRecord(), Number(step.record));
            break;
        case Left::move_planned:
            EXPECT_EQ(Size(download), kLargeBytes);
            EXPECT_TRUE(Exists(download + ".tmpdescr"));
            EXPECT_EQ(Planned(download), dir_ / "storage/fax/2026/12/15/" + Number(0));
            EXPECT_FALSE(Exists("fax/2026/12/15/" + Number(0) + ".pdf"));
            break;
        case Left::data_moved:
            EXPECT_EQ(Size("fax/2026/12/15/" + Number(0) + ".pdf"), kLargeBytes);
            EXPECT_FALSE(Exists(download));
            EXPECT_TRUE(Exists(download + ".tmpdescr"));
            EXPECT_FALSE(Exists("fax/2026/12/15/" + Number(0) + ".descr"));
            break;
        case Left::capture_left: {
            EXPECT_TRUE(Exists(download));
            EXPECT_FALSE(Exists(download + ".tmpdescr"));
            const std::string planned = Planned(download);
            EXPECT_TRUE(fs::exists(planned + ".wav")) << planned;
            EXPECT_TRUE(fs::exists(planned + ".descr")) << planned;
            break;
        }
        case Left::keep_planned:
            EXPECT_EQ(Planned(download), dir_ / ("storage/" + KeptCall()));
            EXPECT_TRUE(Slurp(dir_ / ("storage/" + download)) == ServedCapture()) << download << " is not the capture served";
            EXPECT_TRUE(Exists(download + ".tmpdescr"));
            EXPECT_FALSE(Exists(KeptCall() + ".pcap"));
            EXPECT_FALSE(Exists(KeptCall() + ".wav"));
            break;
        case Left::capture_kept:
            EXPECT_EQ(Planned(download), dir_ / ("storage/" + KeptCall()));
            EXPECT_TRUE(SameFile(download, KeptCall() + ".pcap"));
            EXPECT_TRUE(Exists(download + ".tmpdescr"));
            EXPECT_FALSE(Exists(KeptCall() + ".wav"));
            break;
        case Left::kept_audio_moved:
            EXPECT_TRUE(SameFile(download, KeptCall() + ".pcap"));
            EXPECT_TRUE(Exists(KeptCall() + ".wav"));
            EXPECT_TRUE(Exists(download + ".tmpdescr"));
            EXPECT_FALSE(Exists(KeptCall() + ".descr"));
            break;
        case Left::kept_call_filed:
        case Left::kept_capture_left:
            EXPECT_EQ(Planned(download), dir_ / ("storage/" + KeptCall()));
            EXPECT_TRUE(SameFile(download, KeptCall() + ".pcap"));
            EXPECT_TRUE(Exists(KeptCall() + ".wav"));
            EXPECT_TRUE(Exists(KeptCall() + ".descr"));
            EXPECT_FALSE(Exists(download + ".tmpdescr"));
            EXPECT_EQ(Rows("select count(*) from media where FILENAME = '" + dir_ / ("storage/" + KeptCall()) +
                           ".wav';"),
                      step.left == Left::kept_call_filed ? "0\n" : "1\n");
            break;
        case Left::kept_moving_on:
            EXPECT_EQ(Planned(download), dir_ / ("storage/" + TakenPlace()));
            EXPECT_TRUE(SameFile(download, TakenPlace() + ".pcap"));
            EXPECT_EQ(Slurp(dir_ / ("storage/" + TakenPlace() + ".wav")), kOtherAudio);
            EXPECT_FALSE(Exists(KeptCall() + ".pcap"));
            break;
        case Left::insert_open:
            EXPECT_GT(UncommittedLogFrames(), 0);
            break;
        case Left::indexed: {
            const std::string planned = Planned(download);
            ASSERT_FALSE(planned.empty());
            EXPECT_EQ(Rows("select count(*) from media where FILENAME like '" + planned + ".%';"), "1\n");
            break;
        }
        }
    }

    std::string LastEntryStatus() { return archiver_.LastEntryStatus(qv_address_); }

    bool Exists(const std::string& below)
    {
        struct stat st;
        return ::lstat((dir_ / ("storage/" + below)).c_str(), &st) == 0;
    }
    // Whether two names below the storage root are one file.
    bool SameFile(const std::string& a, const std::string& b)
    {
        struct stat sa, sb;
        return ::lstat((dir_ / ("storage/" + a)).c_str(), &sa) == 0 && ::lstat((dir_ / ("storage/" + b)).c_str(), &sb) == 0 &&
            sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    // The place of the call whose capture is kept, below the storage root
    // (without extension), and the capture as the system served it.
    std::string KeptCall() { return kKeptCallFolder + "/" + Number(number_taken_ ? 1 : 0); }
    // The number of the kept call's folder that another record holds, and
    // that record, placed before the first run.
    std::string TakenPlace() { return kKeptCallFolder + "/" + Number(0); }
    static constexpr const char* kOtherAudio = "another record's audio";
    std::string OtherDescription() { return RecordDescription("callrec", 2026, 12, 14, "\t\t<info id=\"6999\"/>\n"); }
    void PlaceTheOtherRecord()
    {
        fs::create_directories(dir_ / ("storage/" + kKeptCallFolder));
        std::ofstream(dir_ / ("storage/" + TakenPlace() + ".wav"), std::ios::binary) << kOtherAudio;
        std::ofstream(dir_ / ("storage/" + TakenPlace() + ".descr"), std::ios::binary) << OtherDescription();
    }
    std::string ServedCapture() { return Slurp(dir_ / ("served/" + std::to_string(kKeptCallServed))); }
    long Size(const std::string& below)
    {
        struct stat st;
        return ::lstat((dir_ / ("storage/" + below)).c_str(), &st) == 0 ? long(st.st_size) : -1;
    }
    // The record the confirmation note names (the text before its first
    // blank); empty for a cleared note.
    std::string NotedRecord()
    {
        const std::string note = Slurp(dir_ / ("storage/" + NoteFile()));
        return note.substr(0, note.find_first_of(std::string(" \0", 2)));
    }
    // The place a record's save descriptor names (its text without the NUL
    // bytes that pad it).
    std::string Planned(const std::string& download)
    {
        const std::string text = Slurp(dir_ / ("storage/" + download + ".savedescr"));
        return text.substr(0, text.find('\0'));
    }
    // Frames of the index's write-ahead log after its last commit frame.
    int UncommittedLogFrames()
    {
        const std::vector<bool> frames = WalCommitFrames(Slurp(dir_ / "db/archive.db-wal"));
        int after_commit = 0;
        for (const bool commit : frames)
            after_commit = commit ? 0 : after_commit + 1;
        return after_commit;
    }

    // Every file of the storage tree, relative to it.
    std::vector<std::string> Tree() { return FilesBelow(dir_ / "storage"); }
    std::vector<std::string> Descriptions() { return FiledDescriptions(Tree()); }
    // What is left in Download but the confirmation note.
    std::vector<std::string> DownloadLeft()
    {
        std::vector<std::string> out;
        for (const std::string& f : Tree())
            if ((f.rfind("Download/", 0) == 0 && f.rfind("Download/.confirm-", 0) != 0) ||
                (f.find('/') == std::string::npos && f != "Download.counter" && f != "Download.lock"))
                out.push_back(f);
        return out;
    }

    std::string Diagnostics()
    {
        std::string tree;
        for (const std::string& f : Tree())
            tree += f + "\n";
        return "tree:\n" + tree + "rows: " + Rows("select count(*), count(distinct FILENAME) from media;") +
            "console:\n" + Slurp(dir_ / "console.err");
    }

    Temp_Dir dir_;
    bool number_taken_ = false;
    uint32_t qv_ip_ = 0;
    std::string qv_address_;
    std::unique_ptr<Piped_Process> qv_;
    ArchiverFolder archiver_{dir_.path()};
};

TEST_P(CrashConsistency, EveryRecordEndsOnceDescribedAndIndexed)
{
    const Crash_Step& step = GetParam();
    ASSERT_TRUE(StartQvSystem());
    WriteSettings();
    number_taken_ = step.number_taken;
    if (number_taken_)
        PlaceTheOtherRecord();

    // The run killed at the step, and nowhere else.
    StartSorvald(&step);
    ASSERT_EQ(archiver_.Sorvald().Wait(240000), 128 + SIGKILL) << "the step was never reached\n"
                                                               << Diagnostics();
    ExpectKilledAtTheCall(step);
    ExpectLeftByTheStep(step);

    // The next run finishes what the first one left. A self-test message
    // kept but not yet confirmed when the kill came (where the kill falls
    // among the downloads depends on how busy the machine is) is served
    // again with a new time: another record, by the system's own rule.
    // Settled once the QV system's last answer was that it has nothing left
    // (the entry's status went back to "Waiting..."): nothing can be served
    // twice after that.
    StartSorvald(nullptr);
    const bool settled = WaitFor(
        [&] {
            const size_t kept = Descriptions().size();
            return kept >= size_t(kRecords) && DownloadLeft().empty() &&
                Rows("select count(*) from media;") == std::to_string(kept) + "\n" &&
                LastEntryStatus().rfind("Waiting... [", 0) == 0;
        },
        240000);
    EXPECT_EQ(archiver_.Sorvald().Kill(), 128 + SIGKILL);
    ASSERT_TRUE(settled) << Diagnostics();

    // Each record once: its data beside its description, the pair one of a
    // kind (every record served differs in one or the other); beyond them
    // at most the one self-test message served again, and the other record
    // placed in the kept call's folder, untouched (and indexed with the
    // tree's first fill).
    const size_t others = number_taken_ ? 1 : 0;
    if (number_taken_) {
        EXPECT_EQ(Slurp(dir_ / ("storage/" + TakenPlace() + ".wav")), kOtherAudio);
        EXPECT_EQ(Slurp(dir_ / ("storage/" + TakenPlace() + ".descr")), OtherDescription());
    }
    const size_t kept = Descriptions().size();
    ASSERT_GE(kept, size_t(kRecords) + others) << Diagnostics();
    EXPECT_LE(kept, size_t(kRecords) + others + 1) << Diagnostics();
    std::set<std::string> records;
    std::multiset<std::string> self_test_texts;
    std::vector<std::string> kept_captures;
    size_t data_files = 0;
    for (const std::string& f : Tree()) {
        const std::string name = fs::path(f).filename().string();
        if (fs::path(f).extension() == ".pcap")
            kept_captures.push_back(f);
        if (f.rfind("Download", 0) == 0 || fs::path(f).extension() == ".descr" || fs::path(f).extension() == ".pcap" ||
            name == ".counter" || name == ".index")
            continue;
        // No temporary of any kind.
        EXPECT_NE(name[0], '.') << f;
        const std::string descr = dir_ / ("storage/" + fs::path(f).replace_extension(".descr").string());
        EXPECT_TRUE(fs::exists(descr)) << f;
        ++data_files;
        const std::string data = Slurp(dir_ / ("storage/" + f));
        records.insert(Slurp(descr) + "\n--\n" + data);
        if (data.rfind("Self test enabled!", 0) == 0)
            self_test_texts.insert(data);
    }
    EXPECT_EQ(data_files, kept) << Diagnostics();
    EXPECT_EQ(records.size(), kept) << Diagnostics();
    // Only a self-test message may be there twice, in two records.
    EXPECT_EQ(std::set<std::string>(self_test_texts.begin(), self_test_texts.end()).size(), size_t(kSelfTestMessages))
        << Diagnostics();
    EXPECT_EQ(data_files - self_test_texts.size(), size_t(kRecords - kSelfTestMessages) + others) << Diagnostics();
    const std::string large = Rows("select FILENAME from media where MEDIA_TYPE = 'fax';");
    ASSERT_FALSE(large.empty());
    EXPECT_EQ(fs::file_size(large.substr(0, large.size() - 1)), uint64_t(kLargeBytes));

    // The call whose capture is kept: its audio (the part that decoded) and
    // description beside the one capture kept, the bytes served, under no
    // other name and copied nowhere. Its number is the one its steps name;
    // a kill elsewhere may have come after it took a number and before its
    // save descriptor named it, and it took the next one then.
    ASSERT_EQ(kept_captures.size(), 1u) << Diagnostics();
    const std::string call = fs::path(kept_captures[0]).replace_extension().string();
    EXPECT_EQ(fs::path(call).parent_path().string(), kKeptCallFolder);
    if (step.record == kKeptCall) {
        EXPECT_EQ(call, KeptCall());
    }
    const std::string served = ServedCapture();
    ASSERT_GT(served.size(), 0u);
    EXPECT_TRUE(Slurp(dir_ / ("storage/" + call + ".pcap")) == served) << "the kept capture is not the one served";
    struct stat capture;
    ASSERT_EQ(::lstat((dir_ / ("storage/" + call + ".pcap")).c_str(), &capture), 0);
    EXPECT_EQ(capture.st_nlink, 1u);
    EXPECT_EQ(Slurp(dir_ / ("storage/" + call + ".wav")).rfind("RIFF", 0), 0u);
    EXPECT_TRUE(Exists(call + ".descr"));
    size_t copies = 0;
    for (const std::string& f : Tree())
        if (Size(f) == long(served.size()) && Slurp(dir_ / ("storage/" + f)) == served)
            ++copies;
    EXPECT_EQ(copies, 1u) << Diagnostics();
    EXPECT_EQ(Rows("select count(*) from media where FILENAME = '" + dir_ / ("storage/" + call) + ".wav';"), "1\n");

    // One complete set of rows each: distinct files that exist, each with
    // its participants.
    EXPECT_EQ(Rows("select count(*), count(distinct FILENAME) from media;"),
              std::to_string(kept) + "|" + std::to_string(kept) + "\n");
    std::istringstream names(Rows("select FILENAME from media;"));
    for (std::string name; std::getline(names, name);)
        EXPECT_TRUE(fs::exists(name)) << name;
    EXPECT_EQ(Rows("select count(*) from media where MEDIA_ID not in (select MEDIA_ID from participants);"), "0\n");
    EXPECT_EQ(Rows("pragma integrity_check;"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashConsistency, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<Crash_Step>& info) { return std::string(info.param.name); });

} // namespace
