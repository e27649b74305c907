// Root's archiver (the real Sorvald with the real libVelmora.so, archiving
// the simulated QV system's records) where another account planted a
// symbolic link at a name the run opens or makes below the work folder, a
// storage root or the index folder, or at a folder on the way to one: the
// run writes nothing through it. The names are those a whole run touches,
// listed from a trace of one (strace -f -e trace=%file), in two places: an
// archive entry without a storage root files into the work folder, beside
// the index's default place there; another files below its own root, with
// the index in a folder of its own. A link's target is a folder of root's
// alone (for a folder) or a name in it that is not there (for a file, so
// that a file made through the link shows); afterwards that folder holds
// nothing new. A folder the account swaps for a link while the run goes on
// is not followed either, and a FIFO at a name the run reads or writes
// never holds it up.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>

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

// Where the archive entry files and the index lies.
enum class Place {
    work, // storage root and index root empty: both in the work folder
    root, // the entry below "root/storage/", the index in "db/"
};

struct Planted {
    const char* name;
    Place place;
    // The link's name, below the test's folder; "%s" stands for the QV
    // system's address in hexadecimal (the confirmation note's name).
    const char* at;
    bool folder; // the link leads to a folder
    // Real folders made before the link is planted (the folders on its way
    // that the run would make itself).
    std::vector<const char*> made;
    // What the run says of the link, once, on its standard error (service.log
    // under the service manager); nullptr for nothing checked.
    const char* said = nullptr;
    // A FIFO (of everyone's) is planted instead of a link: the run must not
    // wait on it.
    bool fifo = false;
    // Planted while the run goes on, once it has archived what the system
    // had (the real folder moved aside for it): the system then serves new
    // records, which the run must not write through the link.
    bool while_running = false;
};

void PrintTo(const Planted& row, std::ostream* out) { *out << row.name; }

// "%h" stands for the QV system's address in hexadecimal, "%d" for
// today's date as the log's name has it.
const Planted kPlanted[] = {
    {"NothingPlantedInTheWorkFolder", Place::work, "", false, {}},
    {"NothingPlantedBelowARoot", Place::root, "", false, {}},
    // The work folder: an entry without a storage root, the index's
    // default place, the log.
    {"WorkDownload", Place::work, "work/Download", true, {}},
    {"WorkDownloadLock", Place::work, "work/Download.lock", false, {}},
    {"WorkDownloadCounter", Place::work, "work/Download.counter", false, {}},
    {"WorkConfirmLock", Place::work, "work/Download/.confirm-%h.lock", false, {"work/Download"}},
    {"WorkConfirmNote", Place::work, "work/Download/.confirm-%h", false, {"work/Download"}},
    {"WorkFirstRecordPart", Place::work, "work/Download/.000000000000.part", false, {"work/Download"}},
    {"WorkFirstRecord", Place::work, "work/Download/000000000000", false, {"work/Download"}},
    {"WorkFirstDescription", Place::work, "work/Download/000000000000.download", false, {"work/Download"}},
    {"WorkIndex", Place::work, "work/archive.db", false, {}},
    {"WorkIndexLog", Place::work, "work/archive.db-wal", false, {}},
    {"WorkIndexSharedMemory", Place::work, "work/archive.db-shm", false, {}},
    {"WorkIndexJournal", Place::work, "work/archive.db-journal", false, {}},
    {"WorkIndexSchemaLock", Place::work, "work/archive.db-schema.lock", false, {}},
    {"WorkIndexSystemLock", Place::work, "work/archive.db-qv-%h.lock", false, {}},
    {"WorkLog", Place::work, "work/sorvald-%d.log", false, {}, "log_device: the log file cannot be written, its lines are lost: sorvald-%d.log is a symbolic link"},
    // Below a storage root, and the index in its own folder.
    {"RootStoragePath", Place::root, "root/storage", true, {}},
    {"RootDownload", Place::root, "root/storage/Download", true, {"root/storage"}},
    {"RootDownloadLock", Place::root, "root/storage/Download.lock", false, {"root/storage"}},
    {"RootConfirmLock", Place::root, "root/storage/Download/.confirm-%h.lock", false, {"root/storage", "root/storage/Download"}},
    {"RootFirstRecord", Place::root, "root/storage/Download/000000000000", false, {"root/storage", "root/storage/Download"}},
    {"RootRebuildMark", Place::root, "root/storage/.rebuild", false, {"root/storage"}},
    {"RootTypeFolder", Place::root, "root/storage/im", true, {"root/storage"}},
    {"RootYearFolder", Place::root, "root/storage/im/2026", true, {"root/storage", "root/storage/im"}},
    {"RootDayCounter", Place::root, "root/storage/im/2026/12/15/.counter", false, {"root/storage", "root/storage/im", "root/storage/im/2026", "root/storage/im/2026/12", "root/storage/im/2026/12/15"}},
    {"RootCallFolder", Place::root, "root/storage/callrec", true, {"root/storage"}},
    {"IndexFolder", Place::root, "db", true, {}},
    {"IndexFile", Place::root, "db/archive.db", false, {}},
    {"IndexFileLog", Place::root, "db/archive.db-wal", false, {}},
    {"IndexFileJournal", Place::root, "db/archive.db-journal", false, {}},
    {"IndexSchemaLock", Place::root, "db/archive.db-schema.lock", false, {}},
    // The account swaps a folder of the running archiver for a link.
    {"RootDownloadSwappedWhileRunning", Place::root, "root/storage/Download", true, {}, nullptr, false, true},
    {"IndexFolderSwappedWhileRunning", Place::root, "db", true, {}, nullptr, false, true},
    // FIFOs at names the run reads or writes.
    {"RootDownloadCounterFifo", Place::root, "root/storage/Download.counter", false, {"root/storage"}, nullptr, true},
    {"RootFirstRecordFifo", Place::root, "root/storage/Download/000000000000", false, {"root/storage", "root/storage/Download"}, nullptr, true},
    {"RootDayCounterFifo", Place::root, "root/storage/im/2026/12/15/.counter", false, {"root/storage", "root/storage/im", "root/storage/im/2026", "root/storage/im/2026/12", "root/storage/im/2026/12/15"}, nullptr, true},
};

class LinksBelowRoots : public ::testing::TestWithParam<Planted> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the run is root's, the links another account's";
        const uint8_t slot = ArchiverFolder::RowSlot(kPlanted, GetParam().name);
        qv_ip_ = fixed_port_address(7100, 57, slot);
        qv_address_ = address_text(qv_ip_);
        ASSERT_EQ(archiver_.Make(test_paths::built("Sorvald"), test_paths::built("Velmora"),
                                 fixed_port_address(0, 57, uint8_t(slot + 1))),
                  "");
        {
            std::ofstream(archiver_ / "bin/Sorvald.ini")
                << "[Debug_Manager]\nenabled = 1\nlog_device = sorvald-%Y%m%d.log\n";
        }
        ASSERT_EQ(::mkdir((dir_ / "victim").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir_ / "root").c_str(), 0755), 0);
    }

    void WriteSettings(Place place)
    {
        ArchiverFolder::SettingsBasis basis{.password = "links", .qv_url = qv_address_};
        if (place == Place::root)
            basis.storage_root = dir_ / "root";
        else
            basis.storage_path = "";
        ViviZuruvodSettings s = archiver_.Settings(basis);
        if (place == Place::work) {
            s.db_root = "";
            s.db_path = "";
        }
        ASSERT_TRUE(archiver_.Save(s));
    }

    // The folder the entry's records go to, and the index's.
    std::string Storage(Place place) { return place == Place::work ? dir_ / "work" : dir_ / "root/storage"; }
    std::string Index(Place place) { return place == Place::work ? dir_ / "work" : dir_ / "db"; }

    std::string NoteHex()
    {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", unsigned(qv_ip_));
        return hex;
    }

    // A row's name with the system's address and today's date put in.
    std::string Spelled(std::string at)
    {
        if (const size_t h = at.find("%h"); h != std::string::npos)
            at.replace(h, 2, NoteHex());
        if (const size_t d = at.find("%d"); d != std::string::npos) {
            const time_t now = ::time(nullptr);
            struct tm local {};
            ::localtime_r(&now, &local);
            char date[16];
            std::strftime(date, sizeof date, "%Y%m%d", &local);
            at.replace(d, 2, date);
        }
        return at;
    }

    std::string LastEntryStatus() { return archiver_.LastEntryStatus(qv_address_); }
    // The records an entry's status "Waiting... [N]." counts; -1 for
    // another status.
    static long Handled(const std::string& status)
    {
        long n = -1;
        return std::sscanf(status.c_str(), "Waiting... [%ld].", &n) == 1 ? n : -1;
    }

    Temp_Dir dir_;
    uint32_t qv_ip_ = 0;
    std::string qv_address_;
    ArchiverFolder archiver_{dir_.path()};
};

TEST_P(LinksBelowRoots, RootWritesNothingThroughThem)
{
    const Planted& row = GetParam();
    if (!*row.at && !db_test::HaveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    auto plant = [&] {
        const std::string at = dir_ / Spelled(row.at);
        if (row.while_running)
            ASSERT_EQ(::rename(at.c_str(), (at + ".moved").c_str()), 0) << at;
        else if (std::string(row.at) == "db")
            fs::remove_all(dir_ / "db");
        for (const char* folder : row.made)
            ASSERT_EQ(::mkdir((dir_ / folder).c_str(), 0755), 0) << folder;
        const std::string target = row.folder ? dir_ / "victim" : dir_ / "victim/made-through-the-link";
        if (row.fifo)
            ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << at;
        else
            ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
        ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
    };
    if (*row.at && !row.while_running)
        plant();
    auto qv = std::make_unique<Piped_Process>(
        std::vector<std::string>{test_paths::built("qv_system"), "--address", qv_address_, "--self-test", "0",
                                 "--recordings", "1", "--messages", "2"},
        true, SIGTERM);
    ASSERT_EQ(qv->read_until("\n", 60000).rfind("ready ", 0), 0u);
    WriteSettings(row.place);
    archiver_.Start();
    // Settled once the system has served all it had (the entry waits for
    // more) and its records were kept, or the entry tells why not.
    auto settled = [&] {
        const std::string status = LastEntryStatus();
        if (status.rfind("Waiting: ", 0) == 0 || status.rfind("Failed to ", 0) == 0 ||
            status.find("symbolic link") != std::string::npos)
            return true;
        if (status.rfind("Waiting... [", 0) != 0)
            return false;
        for (const std::string& f : FilesBelow(Storage(row.place)))
            if (f.find(".tmpdescr") != std::string::npos || f.find(".descr") != std::string::npos)
                return true;
        return false;
    };
    bool done = WaitFor(settled, 120000, std::chrono::milliseconds(100));
    if (done && row.while_running) {
        plant();
        // A system served anew: its self-test messages are new records.
        qv.reset();
        // Settled once the run refused a name behind the link, or handled
        // the new records without it (the index's folder is held open).
        const size_t said = Slurp(dir_ / "debug.log").size();
        const long kept = Handled(LastEntryStatus());
        qv = std::make_unique<Piped_Process>(
            std::vector<std::string>{test_paths::built("qv_system"), "--address", qv_address_, "--self-test", "0"},
            true, SIGTERM);
        ASSERT_EQ(qv->read_until("\n", 60000).rfind("ready ", 0), 0u);
        done = WaitFor(
            [&] {
                const std::string log = Slurp(dir_ / "debug.log");
                return (log.size() > said && log.find("symbolic link", said) != std::string::npos) ||
                    Handled(LastEntryStatus()) > kept;
            },
            120000, std::chrono::milliseconds(100));
    }
    // With nothing planted the records are filed in dated folders and
    // indexed, wherever the entry's root is (the work folder's too).
    std::string filing;
    if (done && !*row.at) {
        auto filed = [&] {
            const std::vector<std::string> files = FilesBelow(Storage(row.place));
            long waiting = 0;
            for (const std::string& f : files)
                waiting += f.rfind("Download/", 0) == 0 && f.find("descr") != std::string::npos;
            const size_t dated = FiledDescriptions(files).size();
            // Each by its absolute name, as the index keeps every file.
            const std::string rows = db_test::Sqlite3(
                Index(row.place) + "/archive.db",
                "select count(*) from media where FILENAME like '" + Storage(row.place) + "/%';");
            filing = "waiting in Download: " + std::to_string(waiting) + ", filed: " + std::to_string(dated) +
                ", indexed: " + rows;
            return waiting == 0 && dated > 0 && rows == std::to_string(dated) + "\n";
        };
        EXPECT_TRUE(WaitFor(filed, 120000, std::chrono::milliseconds(200))) << filing;
    }
    EXPECT_EQ(archiver_.Sorvald().Kill(), 128 + SIGKILL);
    EXPECT_TRUE(done) << LastEntryStatus() << "\nconsole:\n"
                      << Slurp(archiver_ / "console.err");
    std::string made;
    std::error_code ec;
    for (fs::directory_iterator it(dir_ / "victim", ec), end; !ec && it != end; it.increment(ec))
        made += it->path().filename().string() + (it->is_directory() ? "/\n" : "\n");
    EXPECT_EQ(made, "") << "status: " << LastEntryStatus();
    if (row.said) {
        // Said by the program and not again by the engine's copy of the
        // runtime, which opens the same name.
        const std::string said = Slurp(archiver_ / "console.err");
        const std::string text = Spelled(row.said);
        const size_t first = said.find(text);
        EXPECT_NE(first, std::string::npos) << said;
        EXPECT_EQ(said.find(text, first + 1), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, LinksBelowRoots, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

} // namespace
