// Crash consistency of the whole road: the simulated QV system serves
// instant messages, recorded calls and one large record to the real Sorvald,
// which runs under strace and is killed with SIGKILL at one exact step of
// the road (strace's fault injection: the step's system call on the step's
// file, its n-th time). Sorvald is then started again on the same folders
// and runs until the system has nothing left to serve. Whatever the step,
// every record served must end in its dated folder exactly once with its
// description and exactly one complete set of index rows (read with the
// sqlite3 command), "Download" must be empty but for the confirmation note,
// and no temporary file may be left anywhere in the storage tree.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "../database/sqlite_cli.h"
#include "platform/keys/key_container.h"
#include "service/sorvald_test_util.h"
#include "support/loopback.h"
#include "support/piped_process.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

// What the simulated system serves, in this order (numbers in "Download"
// follow it on the first run): twenty self-test messages, three calls,
// ten further messages and the large record.
constexpr int kSelfTestMessages = 20;
constexpr int kMessages = 10;
constexpr int kRecords = kSelfTestMessages + 3 + kMessages + 1;
constexpr int kLargeNumber = kRecords - 1;
constexpr long kLargeBytes = 24L << 20;

// strace counts a system call's times per thread: each step names a file
// that one thread touches with that call.
struct Crash_Step {
    const char* name;
    // The file the step touches, below the storage root, or below the
    // test's folder when it starts with "db/".
    std::string file;
    const char* syscall;
    int when;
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
    {"DuringTheDataWrite", "Download/." + Number(kLargeNumber) + ".part", "write", 40},
    {"AtTheDataRenameAfterItsFlush", "Download/." + Number(kLargeNumber) + ".part", "renameat2", 1},
    // Records served again after a kill before their confirmation are the
    // scripted messages (from number 23 on): the self-test messages take a
    // new time each time they are served, so they are other records then.
    {"AtTheDescriptionRename", "Download/" + Number(24) + ".tmpdescr", "renameat2", 1},
    {"BetweenTheRenameAndTheConfirmation", "Download", "fsync", 26},
    {"AtTheDataMoveIntoItsFolder", "fax/2026/12/15/" + Number(0) + ".pdf", "renameat2", 1},
    {"AtTheDescriptionMoveIntoItsFolder", "fax/2026/12/15/" + Number(0) + ".descr", "renameat2", 1},
    {"AtTheCaptureUnlink", "Download/" + Number(20), "unlink", 1},
    {"InsideTheIndexInsert", "db/archive.db-wal", "pwrite64", 12},
    {"AfterTheIndexInsertBeforeTheMarkGoes", "Download/" + Number(11) + ".savedescr", "renameat2", 1},
    // The note of record 24 written in place but not yet flushed (the file
    // is the QV system's note, named by its address when the run starts).
    {"AtTheNoteFlush", kNoteFile, "fdatasync", 25},
};

class CrashConsistency : public ::testing::TestWithParam<Crash_Step> {
protected:
    void SetUp() override
    {
        if (!db_test::HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        if (std::system("command -v strace >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "strace is not installed";
        ::mkdir((dir_ / "bin").c_str(), 0755);
        ::mkdir((dir_ / "keys").c_str(), 0700);
        ::mkdir((dir_ / "work").c_str(), 0755);
        CopyFile(SORVALD_PATH, dir_ / "bin/Sorvald");
        CopyFile(VELMORA_PATH, dir_ / "bin/libVelmora.so");
        ::setenv(platform::keys::kKeyDirectoryEnv, (dir_ / "keys").c_str(), 1);
        uint8_t slot = 1;
        for (const Crash_Step& s : kSteps)
            if (std::string(s.name) != GetParam().name)
                slot = uint8_t(slot + 2);
            else
                break;
        qv_ip_ = fixed_port_address(7100, 46, slot);
        qv_address_ = address_text(qv_ip_);
        service_address_ = fixed_port_address(0, 46, uint8_t(slot + 1));
        port_ = FreePort(service_address_);
        ASSERT_NE(port_, 0);
        env_ = {{"VIZ_DEBUG_OUTPUT", dir_ / "debug.log"},
                {platform::keys::kKeyDirectoryEnv, dir_ / "keys"},
                {"SORVALD_SERVICE_ADDRESS", address_text(service_address_)}};
    }
    void TearDown() override
    {
        sorvald_.reset();
        ::unsetenv(platform::keys::kKeyDirectoryEnv);
    }

    bool StartQvSystem()
    {
        qv_ = std::make_unique<Piped_Process>(
            std::vector<std::string>{QV_SYSTEM_PROGRAM, "--address", qv_address_, "--self-test", "0", "--recordings",
                                     "1", "--messages", std::to_string(kMessages), "--large",
                                     std::to_string(kLargeBytes)},
            true, SIGTERM);
        // Writing the large record takes a while in a sanitizer build.
        const std::string& out = qv_->read_until("\n", 120000);
        return out.rfind("ready ", 0) == 0;
    }

    void WriteSettings()
    {
        ViviZuruvodSettings s;
        s.service_port = std::to_string(port_);
        s.service_password = "crash";
        s.storage_root = dir_.path();
        s.storage_path = "/storage/";
        s.db_root = dir_.path() + "/";
        s.db_path = "db/";
        ViviZuruvodParams entry;
        entry.qv_url = qv_address_;
        entry.qv_password = "archiver";
        entry.storage_root = dir_.path();
        entry.storage_path = "/storage/";
        s.GetArchives().push_back(entry);
        ASSERT_TRUE(s.Save(dir_ / "bin/config.bini", kSettingsContainerName));
    }

    // Sorvald in the console; under strace, killed at the step, when given.
    void StartSorvald(const Crash_Step* step)
    {
        std::string command = "cd '" + dir_ / "work" + "' && exec ";
        if (step) {
            std::string below = step->file;
            if (below == kNoteFile) {
                char hex[9];
                std::snprintf(hex, sizeof hex, "%08x", unsigned(qv_ip_));
                below += hex;
            }
            const std::string file = below.rfind("db/", 0) == 0 ? dir_ / below : dir_ / ("storage/" + below);
            command += std::string("strace -f -qq -o /dev/null -P '") + file + "' -e trace=" + step->syscall +
                " -e inject=" + step->syscall + ":signal=KILL:when=" + std::to_string(step->when) + " ";
        }
        command += "'" + dir_ / "bin/Sorvald" + "' -debug";
        sorvald_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", command}, env_,
                                           dir_ / "console.out", dir_ / "console.err");
    }

    std::string Rows(const std::string& sql) { return db_test::Sqlite3(dir_ / "db/archive.db", sql); }

    // Every file of the storage tree, relative to it.
    std::vector<std::string> Tree()
    {
        std::vector<std::string> out;
        std::error_code ec;
        const fs::path root = dir_ / "storage";
        // Files come and go while the engine runs: nothing here may throw.
        const std::string prefix = root.string() + "/";
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec) && it->path().string().rfind(prefix, 0) == 0)
                out.push_back(it->path().string().substr(prefix.size()));
        return out;
    }
    std::vector<std::string> Descriptions()
    {
        std::vector<std::string> out;
        for (const std::string& f : Tree())
            if (f.rfind("Download/", 0) != 0 && fs::path(f).extension() == ".descr")
                out.push_back(f);
        return out;
    }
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
    uint32_t qv_ip_ = 0;
    std::string qv_address_;
    uint32_t service_address_ = 0;
    uint16_t port_ = 0;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Piped_Process> qv_;
    std::unique_ptr<Child> sorvald_;
};

TEST_P(CrashConsistency, EveryRecordEndsOnceDescribedAndIndexed)
{
    const Crash_Step& step = GetParam();
    ASSERT_TRUE(StartQvSystem());
    WriteSettings();

    // The run killed at the step.
    StartSorvald(&step);
    ASSERT_EQ(sorvald_->Wait(240000), 128 + SIGKILL) << "the step was never reached\n"
                                                     << Diagnostics();

    // The next run finishes what the first one left. A self-test message
    // kept but not yet confirmed when the kill came (where the kill falls
    // among the downloads depends on how busy the machine is) is served
    // again with a new time: another record, by the system's own rule.
    StartSorvald(nullptr);
    const bool settled = WaitFor(
        [&] {
            const size_t kept = Descriptions().size();
            return kept >= size_t(kRecords) && DownloadLeft().empty() &&
                Rows("select count(*) from media;") == std::to_string(kept) + "\n";
        },
        240000);
    // Anything served twice would come now.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(sorvald_->Kill(), 128 + SIGKILL);
    ASSERT_TRUE(settled) << Diagnostics();

    // Each record once: its data beside its description, the pair one of a
    // kind (every record served differs in one or the other); beyond them
    // at most the one self-test message served again.
    const size_t kept = Descriptions().size();
    ASSERT_GE(kept, size_t(kRecords)) << Diagnostics();
    EXPECT_LE(kept, size_t(kRecords) + 1) << Diagnostics();
    std::set<std::string> records;
    std::multiset<std::string> self_test_texts;
    size_t data_files = 0;
    for (const std::string& f : Tree()) {
        const std::string name = fs::path(f).filename().string();
        if (f.rfind("Download", 0) == 0 || fs::path(f).extension() == ".descr" || name == ".counter" ||
            name == ".index")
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
    EXPECT_EQ(data_files - self_test_texts.size(), size_t(kRecords - kSelfTestMessages)) << Diagnostics();
    const std::string large = Rows("select FILENAME from media where MEDIA_TYPE = 'fax';");
    ASSERT_FALSE(large.empty());
    EXPECT_EQ(fs::file_size(large.substr(0, large.size() - 1)), uint64_t(kLargeBytes));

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
