// The record road under I/O errors: the simulated QV system serves a few
// instant messages to the real Sorvald, which runs under strace with one
// system call on one file made to fail (strace's fault injection: EIO, or
// ENOSPC for a write, at the call's n-th time). Whatever fails, a record is
// confirmed only while the archive holds it: once the failure showed in the
// overall status (the status history in the debugger output file), Sorvald
// is killed and started again without the fault, and every record served
// must end in its dated folder exactly once with exactly one index row
// (read with the sqlite3 command), confirmed exactly once. A file system
// without locks (ENOLCK on the counter and on the root's presence lock)
// archives like a lone archiver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../database/sqlite_cli.h"
#include "service/sorvald_test_util.h"
#include "support/archiver_folder.h"
#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/storage_tree.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

constexpr int kRecords = 4;

struct Fault_Row {
    const char* name;
    // Below the storage root; "db/..." and "bin" below the test's folder; the note's
    // name ends with the system's address, added when the row runs.
    std::string file;
    const char* syscall;
    const char* error;
    const char* when; // strace's form: "2" the second time, "1+" every time
    // What the overall status showed while the failure lasted: the text,
    // the file it names (besides the error's text, and for a failure of the
    // download, the entry); empty: no failure to show.
    const char* shown;
    const char* names;
    bool entry;
    // The failure clears within the run (the record is filed at the next
    // scan): the status reads "Ready" again.
    bool clears = false;
    // The failing call is first held this many microseconds (a slow disk
    // or share): the post-processing's timed pass comes meanwhile.
    const char* hold_us = nullptr;
    // A second call on the same file that fails with it (strace's form).
    const char* also = nullptr;
    // The failure stays shown while the other records are filed.
    bool persists = false;
    // The reason the status gives, when not the error's own text.
    const char* reason = nullptr;
    // From the first status that shows the failure to the end of the run
    // (every record filed and the first start's rebuild over), every
    // status shows it.
    bool throughout = false;
};

void PrintTo(const Fault_Row& row, std::ostream* out) { *out << row.name; }

const char kNote[] = "Download/.confirm-";
const char kEio[] = "Input/output error";
const char kNoSpace[] = "No space left on device";

// Record 1 (the second served) takes the faults of the files of one record;
// the counter and the note are written for every record.
const Fault_Row kRows[] = {
    // The note is written and cleared in place for each record: the
    // clear of record 0, then the write of record 1.
    {"NoteClear", kNote, "pwrite64", "EIO", "2", "", "", false},
    {"NoteWrite", kNote, "pwrite64", "EIO", "3", "Failed to write file", ".confirm-", true},
    {"NoteFlush", kNote, "fdatasync", "EIO", "2", "Failed to write file", ".confirm-", true},
    // The first two opens read the note (the client's start and its first
    // record); the third makes it for the write.
    {"NoteOpen", kNote, "openat", "EIO", "3", "Failed to write file", ".confirm-", true},
    {"CounterWrite", "Download.counter", "pwrite64", "EIO", "2", "Failed to write counter file", "Download.counter",
     true},
    // The counter stays open from a client's first record on: its one open
    // is the first record's.
    {"CounterOpen", "Download.counter", "openat", "EIO", "1", "Failed to open counter file", "Download.counter", true},
    {"DataWrite", "Download/.000000000001.part", "write", "EIO", "1", "Can't write file", "000000000001", true},
    {"DataWriteNoSpace", "Download/.000000000001.part", "write", "ENOSPC", "1", "Can't write file", "000000000001",
     true},
    {"DataFlush", "Download/.000000000001.part", "fdatasync", "EIO", "1", "Can't write file", "000000000001", true},
    // A record's files are unnamed files made ahead, each linked to its
    // name when the record needs it.
    {"DataOpen", "Download/.000000000001.part", "linkat", "EIO", "1", "Can't create data file", "000000000001", true},
    {"DataRename", "Download/.000000000001.part", "renameat2", "EIO", "1", "Can't write file", "000000000001", true},
    {"DescriptionWrite", "Download/000000000001.download", "write", "EIO", "1", "Failed to write file",
     "000000000001.download", true},
    {"DescriptionWriteNoSpace", "Download/000000000001.download", "write", "ENOSPC", "1", "Failed to write file",
     "000000000001.download", true},
    {"DescriptionFlush", "Download/000000000001.download", "fdatasync", "EIO", "1", "Failed to write file",
     "000000000001.download", true},
    {"DescriptionOpen", "Download/000000000001.download", "linkat", "EIO", "1", "Failed to open file",
     "000000000001.download", true},
    {"DescriptionRename", "Download/000000000001.download", "renameat2", "EIO", "1", "Failed to write file",
     "000000000001.tmpdescr", true},
    {"DownloadFolderFsync", "Download", "fsync", "EIO", "2", "Failed to write file", ".tmpdescr", true},
    // The flush after the description's rename is slow, then fails: the
    // post-processing files the record meanwhile (its pass comes at least
    // every 10 s), and the record served again is that one.
    {"DownloadFolderFsyncHeldWhileFiled", "Download", "fsync", "EIO", "2", "Failed to write file", ".tmpdescr", true,
     false, "14000000"},
    // The note's flush fails and so does its unlink: the clear wrote the
    // note empty, so it names nothing, and the record served again is new.
    {"NoteFlushAndUnlink", kNote, "fdatasync", "EIO", "2+", "Failed to write file", ".confirm-", true, false, nullptr,
     "unlink:error=EIO:when=1+"},
    // The record's move into its folder: the status names the record.
    {"SaveDescriptorWrite", "Download/000000000000.savedescr", "write", "EIO", "1",
     "/storage/Download/000000000000: Failed to write file", "000000000000.savedescr", false, true},
    {"SaveDescriptorFlush", "Download/000000000000.savedescr", "fdatasync", "EIO", "1",
     "/storage/Download/000000000000: Failed to write file", "000000000000.savedescr", false, true},
    // Moves into the dated folder that keep failing: the record stays
    // unfiled, and shown under its name in Download ("Error moving file",
    // the dated name; which record gets that name depends on the workers),
    // while the records after it are filed.
    {"DatedDataMove", "im/2026/12/15/000000000001.txt", "renameat2", "EIO", "1+",
     "/storage/Download/00000000000", "000000000001.txt", false, false, nullptr, nullptr, true},
    {"DatedDescriptionMove", "im/2026/12/15/000000000001.descr", "renameat2", "EIO", "1+",
     "/storage/Download/00000000000", "000000000001.descr", false, false, nullptr, nullptr, true},
    // One failed write of the index may be mended by the records' retry
    // one by one; writes that keep failing name the index file.
    {"IndexWalWrite", "db/archive.db-wal", "pwrite64", "EIO", "2", "", "", false},
    {"IndexWalWrites", "db/archive.db-wal", "pwrite64", "EIO", "2+", "Error on the index: ", "db/archive.db: ", false,
     false, nullptr, nullptr, false, "disk I/O error", true},
    {"IndexWalWritesNoSpace", "db/archive.db-wal", "pwrite64", "ENOSPC", "2+", "Error on the index: ",
     "db/archive.db: ", false, false, nullptr, nullptr, false, "database or disk is full", true},
    {"IndexWalFlushes", "db/archive.db-wal", "fdatasync", "EIO", "1+", "Error on the index: ", "db/archive.db: ",
     false, false, nullptr, nullptr, false, "disk I/O error", true},
    {"IndexWalFlush", "db/archive.db-wal", "fdatasync", "EIO", "1", "", "", false},
    {"ShareWithoutLocks", "", "fcntl", "ENOLCK", "1+", "", "", false},
    // The presence lock cannot be opened on a first start: the rebuild of
    // the new index runs and ends, and the status names the lock all along.
    {"PresenceLockOpen", "Download.lock", "openat", "EACCES", "1+", "Can't open the presence lock", "Download.lock",
     false, false, nullptr, nullptr, false, "Permission denied", true},
    // The settings file cleared of its rebuild flag once the new index is
    // filled: the flush of its folder after the rename is the save's own
    // call. The save tried again at the next pass clears the status.
    {"SettingsSaveFolderFlush", "bin", "fsync", "EIO", "1", "Internal error settings file", "config.bini", false,
     true},
};

class IoFault_Run : public ::testing::Test {
protected:
    // The folders and addresses of a run; slot tells the runs apart.
    void Prepare(uint8_t slot)
    {
        if (!db_test::HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        if (std::system("command -v strace >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "strace is not installed";
        qv_ip_ = fixed_port_address(7100, 48, slot);
        qv_address_ = address_text(qv_ip_);
        ASSERT_EQ(archiver_.Make(test_paths::built("Sorvald"), test_paths::built("Velmora"), fixed_port_address(0, 48, uint8_t(slot + 1))), "");
    }
    void TearDown() override
    {
        if (archiver_.Started())
            KillSorvald();
    }

    bool StartQvSystem()
    {
        fs::create_directory(dir_ / "served");
        qv_ = std::make_unique<Piped_Process>(
            std::vector<std::string>{test_paths::built("qv_system"), "--address", qv_address_, "--self-test", "0",
                                     "--self-test-source", "0", "--messages", std::to_string(kRecords),
                                     "--dump-dir", dir_ / "served"},
            true, SIGTERM);
        return qv_->read_until("\n", 60000).rfind("ready ", 0) == 0;
    }
    // The records the system saw confirmed, in order, once it has ended.
    std::vector<int> EndQvSystem()
    {
        qv_->end(SIGTERM);
        const std::string& out = qv_->read_until("", 30000);
        const size_t at = out.find("confirmed ");
        if (at == std::string::npos) {
            ADD_FAILURE() << "the system did not say what it confirmed: " << out;
            return {};
        }
        std::istringstream line(out.substr(at));
        std::string word;
        size_t n = 0;
        line >> word >> n;
        std::vector<int> records;
        for (int r; line >> r;)
            records.push_back(r);
        EXPECT_EQ(records.size(), n);
        return records;
    }

    void WriteSettings(bool rebuild = false)
    {
        ASSERT_TRUE(archiver_.Save(archiver_.Settings({.password = "fault",
                                                       .qv_url = qv_address_,
                                                       .storage_root = dir_.path(),
                                                       .rebuild = rebuild})));
    }

    std::string FaultFile(const Fault_Row& row)
    {
        std::string below = row.file;
        if (below == kNote) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", unsigned(qv_ip_));
            below += hex;
        }
        if (below.rfind("db/", 0) == 0 || below == "bin")
            return dir_ / below;
        return dir_ / ("storage/" + below);
    }

    // The row's call as the run makes it: a storage file is opened beneath its
    // root (openat2), named by its path below the root; a lock file is opened
    // by its name in its folder's descriptor (openat), as a renameat2, linkat
    // or unlinkat names it.
    std::string Syscall(const Fault_Row& row)
    {
        const std::string file = row.file;
        const bool lock = file.size() >= 5 && file.compare(file.size() - 5, 5, ".lock") == 0;
        const bool storage = file.rfind("db/", 0) != 0 && file != "bin" && !lock;
        return storage && row.syscall == std::string("openat") ? "openat2" : row.syscall;
    }

    // Sorvald in the console; under strace with the row's fault, when given.
    void StartSorvald(const Fault_Row* row)
    {
        std::string wrapper;
        if (row) {
            wrapper = "strace -f -qq -o /dev/null";
            // The row's file; a file system without locks has none for the
            // counter and the presence lock alike.
            if (row->syscall == std::string("fcntl"))
                wrapper += " -P '" + dir_ / "storage/Download.counter" + "' -P '" + dir_ / "storage/Download.lock" +
                    "'";
            else
                wrapper += " -P '" + FaultFile(*row) + "' -P '" + FaultFile(*row).substr(dir_.path().size() + 1) +
                    "' -P '" + fs::path(FaultFile(*row)).filename().string() + "'";
            const std::string also = row->also ? row->also : "";
            wrapper += std::string(" -e trace=") + Syscall(*row) +
                (also.empty() ? "" : "," + also.substr(0, also.find(':'))) + " -e inject=" + Syscall(*row) +
                ":error=" + row->error + (row->hold_us ? std::string(":delay_enter=") + row->hold_us : "") +
                ":when=" + row->when;
            if (!also.empty())
                wrapper += " -e inject=" + also;
        }
        archiver_.Start(wrapper);
    }
    // The processes of this row's Sorvald (its program is the row's own
    // copy).
    std::vector<pid_t> SorvaldProcesses()
    {
        std::vector<pid_t> out;
        const std::string program = dir_ / "bin/Sorvald";
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::error_code gone;
            if (fs::read_symlink(it->path() / "exe", gone).string() == program)
                out.push_back(pid_t(std::stol(name)));
        }
        return out;
    }
    // Ends the run at once: Sorvald itself is killed (under strace, the
    // traced child of the process started), and gone before this returns.
    void KillSorvald()
    {
        for (const pid_t pid : SorvaldProcesses())
            ::kill(pid, SIGKILL);
        archiver_.Sorvald().Kill();
        EXPECT_TRUE(WaitFor([&] { return SorvaldProcesses().empty(); }, 30000));
        // The next run listens on the same port once the system lets it go.
        EXPECT_TRUE(WaitFor([&] { return PortFree(); }, 30000));
    }
    bool PortFree()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(archiver_.port());
        sa.sin_addr.s_addr = htonl(archiver_.service_address());
        const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (fd >= 0)
            ::close(fd);
        return free;
    }

    std::string Rows(const std::string& sql) { return db_test::Sqlite3(dir_ / "db/archive.db", sql); }
    // The entry's last status in the debugger output past offset.
    std::string LastEntryStatusSince(size_t offset)
    {
        const std::string log = Slurp(dir_ / "debug.log");
        const std::string key = "[ServiceContext::DoSetValue] status." + qv_address_ + ":da : '";
        const size_t at = log.rfind(key);
        if (at == std::string::npos || at < offset)
            return "";
        const size_t from = at + key.size();
        return log.substr(from, log.find('\n', from) - from);
    }

    // Every file of the storage tree, relative to it.
    std::vector<std::string> Tree() { return FilesBelow(dir_ / "storage"); }
    std::vector<std::string> Descriptions() { return FiledDescriptions(Tree()); }
    bool DownloadEmpty()
    {
        for (const std::string& f : Tree())
            if (f.rfind("Download/", 0) == 0 && f.rfind("Download/.confirm-", 0) != 0)
                return false;
        return true;
    }
    // The overall status values the run published (the service's status
    // history in the debugger output).
    std::vector<std::string> Statuses()
    {
        std::vector<std::string> out;
        for (const std::string& line : Lines(Slurp(dir_ / "debug.log")))
            if (line.find("status.service") != std::string::npos)
                out.push_back(line);
        return out;
    }

    std::string Diagnostics()
    {
        std::string text = "tree:\n";
        for (const std::string& f : Tree())
            text += f + "\n";
        text += "statuses:\n";
        for (const std::string& s : Statuses())
            text += s + "\n";
        const std::string log = Slurp(dir_ / "debug.log");
        return text + "rows: " + Rows("select count(*), count(distinct FILENAME) from media;") +
            "console:\n" + Slurp(dir_ / "console.err") + "debug output ends:\n" +
            log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }

    Temp_Dir dir_;
    uint32_t qv_ip_ = 0;
    std::string qv_address_;
    std::unique_ptr<Piped_Process> qv_;
    ArchiverFolder archiver_{dir_.path()};
};

// A run of a table's row: its own two addresses (the QV system's and the
// service's), from first on, two for each row before it.
template <class Row, size_t N>
class IoFault_Row_Run : public IoFault_Run, public ::testing::WithParamInterface<Row> {
protected:
    IoFault_Row_Run(const Row (&rows)[N], uint8_t first) : rows_(rows), first_(first) {}
    void SetUp() override
    {
        uint8_t slot = first_;
        for (const Row& r : rows_)
            if (std::string(r.name) != this->GetParam().name)
                slot = uint8_t(slot + 2);
            else
                break;
        Prepare(slot);
    }

private:
    const Row (&rows_)[N];
    uint8_t first_;
};

class IoFault : public IoFault_Row_Run<Fault_Row, std::size(kRows)> {
protected:
    IoFault() : IoFault_Row_Run(kRows, 1) {}
};

TEST_P(IoFault, NoRecordIsConfirmedThatIsNotStoredAndTheFailureShows)
{
    const Fault_Row& row = GetParam();
    ASSERT_TRUE(StartQvSystem());
    WriteSettings();

    // The run with the fault, until the failure shows (or, for a fault
    // with nothing to show, the records are in).
    StartSorvald(&row);
    const std::string reason = row.reason ? row.reason : row.error == std::string("ENOSPC") ? kNoSpace
                                                                                            : kEio;
    const std::string entry = row.entry ? "Error on " + qv_address_ + ": " : "";
    const auto shows = [&](const std::string& s) {
        return s.find(entry + row.shown) != std::string::npos && s.find(row.names) != std::string::npos &&
            s.find(reason) != std::string::npos;
    };
    // With a held call: the records seen in Download, and those that left
    // it (filed by the post-processing) before the failure showed.
    std::set<std::string> seen, left;
    const auto watch = [&] {
        std::set<std::string> now;
        for (const std::string& f : Tree())
            if (f.rfind("Download/0", 0) == 0)
                now.insert(f.substr(9, 12));
        for (const std::string& r : seen)
            if (!now.count(r))
                left.insert(r);
        seen.insert(now.begin(), now.end());
    };
    const auto shown = [&] {
        for (const std::string& s : Statuses())
            if (shows(s))
                return true;
        if (row.hold_us)
            watch();
        return false;
    };
    const bool showed = WaitFor(
        row.shown[0] ? std::function<bool()>(shown)
                     : std::function<bool()>([&] { return Descriptions().size() >= size_t(kRecords); }),
        60000);
    if (showed && row.persists) {
        // Every other record filed, the failure is still what the status
        // reads last.
        EXPECT_TRUE(WaitFor([&] { return Descriptions().size() >= size_t(kRecords - 1); }, 60000)) << Diagnostics();
        const std::vector<std::string> statuses = Statuses();
        ASSERT_FALSE(statuses.empty());
        EXPECT_NE(statuses.back().find(entry + row.shown), std::string::npos) << Diagnostics();
        EXPECT_NE(statuses.back().find(row.names), std::string::npos) << Diagnostics();
    }
    if (showed && row.throughout) {
        // Every record filed, the index reopened at least once by a timed
        // pass (each pass waits at most 10 s), and on a first start whose
        // index can be written, the rebuild ended.
        EXPECT_TRUE(WaitFor([&] { return Descriptions().size() >= size_t(kRecords); }, 60000)) << Diagnostics();
        if (row.file.rfind("db/", 0) != 0) {
            EXPECT_TRUE(WaitFor([&] { return Rows("select count(*) from rebuild;") == "0\n"; }, 60000))
                << Diagnostics();
        }
        std::this_thread::sleep_for(std::chrono::seconds(12));
        const std::vector<std::string> statuses = Statuses();
        const auto first = std::find_if(statuses.begin(), statuses.end(), shows);
        for (auto it = first; it != statuses.end(); ++it)
            EXPECT_TRUE(shows(*it)) << "status " << (it - statuses.begin()) << " of " << statuses.size()
                                    << " does not show the failure: " << *it << "\n"
                                    << Diagnostics();
    }
    if (showed && row.clears) {
        const auto cleared = [&] {
            bool after = false;
            for (const std::string& s : Statuses()) {
                after = after || (s.find(row.names) != std::string::npos && s.find(reason) != std::string::npos);
                if (after && s.find("status.service : 'Data Archive Status: Ready'") != std::string::npos)
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(WaitFor(cleared, 60000)) << "the failure did not clear\n"
                                             << Diagnostics();
    }
    KillSorvald();
    ASSERT_TRUE(showed) << "the failure never showed\n"
                        << Diagnostics();
    if (row.hold_us) {
        // The record whose flush was held was filed while it was held: the
        // window the row is about opened.
        const std::vector<std::string> statuses = Statuses();
        const auto failed = std::find_if(statuses.begin(), statuses.end(), shows);
        ASSERT_NE(failed, statuses.end());
        const size_t at = failed->find("Download/");
        ASSERT_NE(at, std::string::npos) << *failed;
        const std::string record = failed->substr(at + 9, 12);
        EXPECT_TRUE(left.count(record)) << "record " << record << " was not filed while its flush was held\n"
                                        << Diagnostics();
    }
    // The next run, without the fault, finishes what the first one left.
    // Settled once the QV system's last answer in this run was that it has
    // nothing left (the entry's status went back to "Waiting..."): nothing
    // can be served twice after that.
    const size_t restart = Slurp(dir_ / "debug.log").size();
    StartSorvald(nullptr);
    const bool settled = WaitFor(
        [&] {
            const size_t kept = Descriptions().size();
            return kept >= size_t(kRecords) && DownloadEmpty() &&
                Rows("select count(*) from media;") == std::to_string(kept) + "\n" &&
                LastEntryStatusSince(restart).rfind("Waiting... [", 0) == 0;
        },
        60000);
    KillSorvald();
    ASSERT_TRUE(settled) << Diagnostics();
    const std::vector<int> confirmed = EndQvSystem();
    EXPECT_EQ(std::multiset<int>(confirmed.begin(), confirmed.end()), (std::multiset<int>{0, 1, 2, 3}))
        << Diagnostics();

    // Each record once, beside its description, holding what the system
    // served; one row each, for a file that exists.
    std::multiset<std::string> served, records;
    for (int i = 0; i < kRecords; ++i)
        served.insert(Slurp(dir_ / ("served/" + std::to_string(i))));
    for (const std::string& f : Tree()) {
        const std::string name = fs::path(f).filename().string();
        if (f.rfind("Download", 0) == 0 || fs::path(f).extension() == ".descr" || name[0] == '.')
            continue;
        records.insert(Slurp(dir_ / ("storage/" + f)));
    }
    EXPECT_EQ(served.size(), size_t(kRecords));
    EXPECT_TRUE(records == served) << "stored " << records.size() << " data files, not the " << kRecords
                                   << " served\n"
                                   << Diagnostics();
    EXPECT_EQ(Descriptions().size(), size_t(kRecords)) << Diagnostics();
    EXPECT_EQ(Rows("select count(*), count(distinct FILENAME) from media;"),
              std::to_string(kRecords) + "|" + std::to_string(kRecords) + "\n");
    std::istringstream names(Rows("select FILENAME from media;"));
    for (std::string name; std::getline(names, name);)
        EXPECT_TRUE(fs::exists(name)) << name;
    EXPECT_EQ(Rows("pragma integrity_check;"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, IoFault, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Fault_Row>& info) { return std::string(info.param.name); });

// What another account of the group may put at a lock file's name, met by
// the real Sorvald running as an account of that group: nothing waits on
// it, the status names the file and the reason (or, over a file nobody
// holds, the records are archived and indexed), and a stop ends the run
// well inside its limit (set far beyond this test's own wait).
struct Lock_Name_Row {
    const char* name;
    // Below the test's folder; the note lock's name ends with the system's
    // address, added when the row runs.
    std::string file;
    // What stands there: "fifo", "socket", "folder", "dangling" (a link to
    // nowhere), "device" (a link to /dev/zero), "0600" or "0644" (another
    // account's file), "held" (a file the test holds locked while the run
    // starts, as another archiver checking the index would).
    const char* what;
    // What the status shows beside the file's name; empty: the run goes on
    // as if the file were its own.
    const char* reason;
};

void PrintTo(const Lock_Name_Row& row, std::ostream* out) { *out << row.name; }

const char kNoteLock[] = "storage/Download/.confirm-";

const Lock_Name_Row kLockNameRows[] = {
    {"FifoAtThePresenceLock", "storage/Download.lock", "fifo", "Can't open the presence lock: not a regular file: a FIFO"},
    {"FifoAtTheNoteLock", kNoteLock, "fifo", "not a regular file: a FIFO"},
    {"FifoAtTheRebuildLock", "storage/.rebuild", "fifo", "Can't take the rebuild lock: not a regular file: a FIFO"},
    {"FifoAtTheSchemaLock", "db/archive.db-schema.lock", "fifo", "not a regular file: a FIFO"},
    {"FifoAtTheSettingsLock", "bin/config.bini.lock", "fifo", "is not a regular file: a FIFO"},
    {"SocketAtThePresenceLock", "storage/Download.lock", "socket", "not a regular file: a socket"},
    {"FolderAtTheNoteLock", kNoteLock, "folder", "not a regular file: a folder"},
    {"DeviceLinkAtTheRebuildLock", "storage/.rebuild", "device", "not a regular file: a symbolic link"},
    {"DanglingLinkAtTheSchemaLock", "db/archive.db-schema.lock", "dangling", "not a regular file: a symbolic link"},
    {"UnreadableSchemaLock", "db/archive.db-schema.lock", "0600", "Permission denied"},
    {"UnreadableNoteLock", kNoteLock, "0600", "Permission denied"},
    {"HeldSchemaLock", "db/archive.db-schema.lock", "held", ""},
    {"OtherAccountsRebuildLock", "storage/.rebuild", "0644", ""},
    {"OtherAccountsSchemaLock", "db/archive.db-schema.lock", "0644", ""},
};

class Lock_Name : public IoFault_Row_Run<Lock_Name_Row, std::size(kLockNameRows)> {
protected:
    Lock_Name() : IoFault_Row_Run(kLockNameRows, 100) {}
};

TEST_P(Lock_Name, NothingWaitsOnWhatStandsThereAndAStopEndsTheRun)
{
    const Lock_Name_Row& row = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run Sorvald as another account";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setpriv is not installed";
    ASSERT_TRUE(StartQvSystem());
    WriteSettings();
    // The archiver's folders are its account's and the group's; what
    // stands at the lock's name is another account's of the group.
    std::string file = dir_ / row.file;
    if (row.file == kNoteLock) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x.lock", unsigned(qv_ip_));
        file += hex;
    }
    for (const char* folder : {"storage", "storage/Download", "db"})
        fs::create_directories(dir_ / folder);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec))
        ::lchown(it->path().c_str(), 65533, 65534);
    ::chown(dir_.path().c_str(), 65533, 65534);
    for (const char* folder : {"storage", "storage/Download", "db", "bin"})
        ::chmod((dir_ / folder).c_str(), 02775);
    const std::string what = row.what;
    int held = -1;
    if (what == "fifo") {
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    } else if (what == "socket") {
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        ASSERT_LT(file.size(), sizeof at.sun_path);
        std::memcpy(at.sun_path, file.c_str(), file.size());
        held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    } else if (what == "folder") {
        ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    } else if (what == "dangling" || what == "device") {
        ASSERT_EQ(::symlink(what == "device" ? "/dev/zero" : "nowhere", file.c_str()), 0);
    } else {
        held = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, what == "0600" ? 0600 : 0644);
        ASSERT_GE(held, 0);
        if (what == "held") {
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
    }
    ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0);

    archiver_.Start("setpriv --reuid=65533 --regid=65534 --clear-groups", {{"SORVALD_STOP_LIMIT_MS", "600000"}});
    // Held: the run waits for the lock from its start (it never reads
    // "Ready"); the stop comes while it waits.
    const auto ready = [&] {
        for (const std::string& st : Statuses())
            if (st.find("'Data Archive Status: Ready'") != std::string::npos)
                return true;
        return false;
    };
    const auto shows = [&] {
        if (!*row.reason)
            return Descriptions().size() >= size_t(kRecords) &&
                Rows("select count(*) from media; select count(*) from rebuild;") ==
                std::to_string(kRecords) + "\n0\n";
        for (const std::string& st : Statuses())
            if (st.find(file) != std::string::npos && st.find(row.reason) != std::string::npos)
                return true;
        return false;
    };
    const bool shown = what == "held" ? WaitFor([&] { return !Statuses().empty(); }, 60000) && !WaitFor(ready, 3000)
                                      : WaitFor(shows, 60000);
    // The stop: well inside the limit, whatever waits.
    const int code = archiver_.Sorvald().Stop(SIGTERM, 60000, false);
    if (held >= 0)
        ::close(held);
    EXPECT_GE(code, 0) << "Sorvald did not end within 60 s of its stop\n"
                       << Diagnostics();
    EXPECT_TRUE(shown) << Diagnostics();
    // Taken where it stood: never replaced (the rebuild's lock goes with
    // the rebuild's end).
    struct stat st;
    if (!*row.reason && what != "held" && ::lstat(file.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_uid, 65534u) << "the other account's file was replaced";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Lock_Name, ::testing::ValuesIn(kLockNameRows),
                         [](const ::testing::TestParamInfo<Lock_Name_Row>& info) {
                             return std::string(info.param.name);
                         });

// The documented first start: no settings file. Sorvald and its engine run
// on the defaults (an index made anew, rebuilt from nothing) and show no
// error. Also where "config.bini" links into a settings folder of its own
// that holds no file yet.
class IoFault_FirstStart : public IoFault_Run {
protected:
    void ExpectAFirstStartWithoutError(bool linked);
};

void IoFault_FirstStart::ExpectAFirstStartWithoutError(bool linked)
{
    Prepare(200);
    if (HasFatalFailure() || IsSkipped())
        return;
    const fs::path settings = dir_ / "settings";
    if (linked) {
        fs::create_directory(settings);
        fs::create_symlink(settings / "config.bini", dir_ / "bin/config.bini");
    }
    StartSorvald(nullptr);
    const auto ready = [&] {
        size_t n = 0;
        for (const std::string& s : Statuses())
            n += s.find("status.service : 'Data Archive Status: Ready'") != std::string::npos;
        return n;
    };
    // The rebuild of the new index (made where the defaults put it) ended,
    // and the status reads "Ready".
    const auto rebuilt = [&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() == "archive.db")
                return db_test::Sqlite3(it->path(), "select count(*) from rebuild;") == "0\n";
        return false;
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<std::string> statuses = Statuses();
            return ready() >= 1 && rebuilt() &&
                statuses.back().find("status.service : 'Data Archive Status: Ready'") != std::string::npos;
        },
        60000))
        << Diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    KillSorvald();
    // Neither the engine nor its host takes the missing file for one that
    // cannot be read.
    for (const std::string& s : Statuses()) {
        EXPECT_EQ(s.find("Internal error"), std::string::npos) << s;
        EXPECT_EQ(s.find("Can't load"), std::string::npos) << s;
    }
    EXPECT_EQ(Slurp(dir_ / "debug.log").find("Can't load"), std::string::npos) << Diagnostics();
    EXPECT_FALSE(fs::exists(linked ? settings / "config.bini" : fs::path(dir_ / "bin/config.bini")));
}

TEST_F(IoFault_FirstStart, WithoutASettingsFileShowsNoError) { ExpectAFirstStartWithoutError(false); }

TEST_F(IoFault_FirstStart, ThroughALinkToNoFileYetShowsNoError) { ExpectAFirstStartWithoutError(true); }

} // namespace
