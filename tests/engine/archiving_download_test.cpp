// The record download against the simulated QV system: one table of
// scripted runs. Each row scripts the archive application (and, for some,
// the archive root before the run), runs a client (connect, login, then
// downloads until the first failure) and checks the failure's class and
// text, the files left in the Download folder, the counter value and the
// confirmations the application saw, each of which it checked on disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "archiving_test_util.h"
#include "engine/storage/confirmation_note.h"
#include "engine/storage/record_files.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "engine/context/engine_context.h"
#include "engine/database/description_parser.h"
#include "engine/decoding/record_post_processing.h"
#include "engine/storage/spare_files.h"
#include "support/record_description.h"
#include "peers/qv_system/fault_relay.h"
#include "support/temp_dir.h"
#include "support/failing_flushes.h"

using namespace archiving_test;
using Block = Qv_Archive_App::Block;
using Record = Qv_Archive_App::Record;

namespace {

struct Run_Row {
    const char* name;
    // Scripts the application; may also prepare the archive root.
    std::function<void(Qv&, const std::string& root)> script;
    const char* kind; // the failure that ended the run
    const char* text;
    std::vector<std::string> files; // the Download folder afterwards
    long counter;                   // -1: no counter file
    std::vector<size_t> confirmed;  // records confirmed, in order
    bool crisis = false;
    bool cut_replies = false; // the application's replies pass a relay that cuts
    // The largest file the run may write (RLIMIT_FSIZE); 0: no limit.
    rlim_t file_size_limit = 0;
    // The first flush of a file whose name holds this fails (EIO); the run
    // ends with kind and text, and a second client (the archiving thread's
    // next pass) then runs until no record is waiting.
    const char* fail_flush_of = nullptr;
    // Runs in the failing flush, before it fails (another thread's step
    // that falls into the window); the run then files no record twice.
    std::function<void(const std::string& root)> in_window = nullptr;
};

// The post-processing of record 0, as a decode worker's pass over the
// Download folder would make it; the index is left out.
void file_first_record(const std::string& root)
{
    DecodeTask task;
    task.root = root.c_str();
    task.file = (root + "Download/" + twelve(0)).c_str();
    task.tmpdescr = true;
    task.relocate = true;
    DecodeRecordOptions options;
    options.add_file = [](const VIZ_String&, DescriptionParser&) {};
    DecodeRecord(task, options);
    SpareFiles::Release();
}

// The records filed below root (their descriptions outside Download).
size_t filed_records(const std::string& root)
{
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        n += e.path().extension() == ".descr" && e.path().string().find("/Download/") == std::string::npos;
    return n;
}

void add_records(Qv& qv, size_t n, size_t size = 64)
{
    for (size_t i = 0; i < n; ++i)
        qv.app.add_record(Qv_Archive_App::make_record(i, size));
}

std::vector<std::string> stored(int first, int count)
{
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) {
        out.push_back(twelve(i));
        out.push_back(twelve(i) + ".tmpdescr");
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<size_t> range(size_t n)
{
    std::vector<size_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = i;
    return v;
}

// A record of three 1000-byte blocks whose second further block is replaced.
Record with_second_block(const Block& b)
{
    Record r = Qv_Archive_App::make_record(0, 3000, 1000);
    r.blocks[2] = b;
    return r;
}

const char kFailedRetrieve[] = "Failed to retrieve data from QV System.";
const char kNotAllowed[] = "Access to QV System is not allowed";

const Run_Row kDownloadRows[] = {
    {"twenty records in order", [](Qv& qv, const std::string&) { add_records(qv, 20); }, "IDCNoData", "",
     stored(0, 20), 19, range(20)},
    {"a record of five blocks", [](Qv& qv, const std::string&) { qv.app.add_record(Qv_Archive_App::make_record(0, 5000, 1000)); }, "IDCNoData", "", stored(0, 1), 0, {0}},
    {"login refused", [](Qv& qv, const std::string&) { qv.app.set_login_results({1}); }, "IDCClientError", "Failed to login to QV System", {}, -1, {}},
    {"login with a rejected version", [](Qv& qv, const std::string&) { qv.app.set_login_results({2}); }, "IncompartibleVersionException", "The QV ViviZuruvodr version is incompatible.", {}, -1, {}},
    {"login while busy", [](Qv& qv, const std::string&) { qv.app.set_login_results({3}); }, "IDCClientError", "Failed to login: QV system is busy", {}, -1, {}},
    {"no record waiting touches nothing", [](Qv& qv, const std::string&) { qv.app.push_get_record_result(1); }, "IDCNoData", "", {}, -1, {}},
    {"next record not allowed",
     [](Qv& qv, const std::string&) {
         add_records(qv, 1);
         qv.app.push_get_record_result(2);
     },
     "IDCClientError",
     kNotAllowed,
     {},
     -1,
     {}},
    {"further block failed",
     [](Qv& qv, const std::string&) { qv.app.add_record(with_second_block({1, true, "x"})); },
     "IDCClientError",
     kFailedRetrieve,
     {},
     0,
     {}},
    {"further block not allowed",
     [](Qv& qv, const std::string&) { qv.app.add_record(with_second_block({2, true, "x"})); },
     "IDCClientError",
     kNotAllowed,
     {},
     0,
     {}},
    {"first block failed is not stored",
     [](Qv& qv, const std::string&) {
         Record r = Qv_Archive_App::make_record(0);
         r.blocks[0].result = 1;
         qv.app.add_record(r);
     },
     "IDCClientError",
     kFailedRetrieve,
     {},
     0,
     {}},
    {"empty block while more is set",
     [](Qv& qv, const std::string&) { qv.app.add_record(with_second_block({0, true, ""})); },
     "IDCClientError",
     kFailedRetrieve,
     {},
     0,
     {}},
    {"empty last block ends a complete record",
     [](Qv& qv, const std::string&) { qv.app.add_record(with_second_block({0, false, ""})); },
     "IDCNoData",
     "",
     stored(0, 1),
     0,
     {0}},
    {"further block over the limit",
     [](Qv& qv, const std::string&) { qv.app.add_record(with_second_block({0, false, std::string(100001, 'z')})); },
     "VURO_XDR_Error",
     "invalid_size",
     {},
     0,
     {}},
    {"first block over the limit fails the request",
     [](Qv& qv, const std::string&) {
         Record r = Qv_Archive_App::make_record(0, 100001, 200000);
         qv.app.add_record(r);
     },
     "VURO_XDR_Error",
     "invalid_size",
     {},
     -1,
     {}},
    {"block at the limit", [](Qv& qv, const std::string&) { qv.app.add_record(Qv_Archive_App::make_record(0, 250000)); }, "IDCNoData", "", stored(0, 1), 0, {0}},
    {"empty description",
     [](Qv& qv, const std::string&) {
         Record r = Qv_Archive_App::make_record(0);
         r.description.clear();
         qv.app.add_record(r);
     },
     "IDCNoData",
     "",
     stored(0, 1),
     0,
     {0}},
    {"connection cut during a further block", [](Qv& qv, const std::string&) { qv.app.add_record(with_second_block({0, false, std::string(1000, 'q')})); }, "VURO_Communication_Error", "communication_error", {}, 0, {}, false, true},
    {"stray file with the next number",
     [](Qv& qv, const std::string& root) {
         add_records(qv, 2);
         ASSERT_EQ(::mkdir((root + "Download").c_str(), 0755), 0);
         write_file(root + "Download/" + twelve(0), "stray");
     },
     "IDCNoData",
     "",
     [] {
         auto v = stored(1, 2);
         v.insert(v.begin(), twelve(0));
         return v;
     }(),
     2,
     {0, 1}},
    {"deleted counter file restarts numbering past existing names",
     [](Qv& qv, const std::string& root) {
         add_records(qv, 2);
         ASSERT_EQ(::mkdir((root + "Download").c_str(), 0755), 0);
         for (int i = 0; i < 3; ++i) {
             write_file(root + "Download/" + twelve(i), "old");
             write_file(root + "Download/" + twelve(i) + ".tmpdescr", "old");
         }
     },
     "IDCNoData",
     "",
     stored(0, 5),
     4,
     {0, 1}},
    {"counter set back far behind the names present (a power loss) is brought up to them",
     [](Qv& qv, const std::string& root) {
         add_records(qv, 2);
         ASSERT_EQ(::mkdir((root + "Download").c_str(), 0755), 0);
         // More records waiting than a record tries names one by one.
         for (int i = 0; i < 150; ++i) {
             write_file(root + "Download/" + twelve(i), "old");
             write_file(root + "Download/" + twelve(i) + ".tmpdescr", "old");
         }
         write_file(root + "Download.counter", std::string(4, '\0'));
     },
     "IDCNoData",
     "",
     stored(0, 152),
     151,
     {0, 1}},
    {"counter file cannot be opened",
     [](Qv& qv, const std::string& root) {
         add_records(qv, 1);
         // A link holds the counter file's name; it is never followed.
         ASSERT_EQ(::symlink("nowhere", (root + "Download.counter").c_str()), 0);
     },
     "DARecordCreationFailed",
     "Failed to open counter file ({root}Download.counter): Too many levels of symbolic links",
     {},
     -1,
     {}},
    {"data file cannot be created",
     [](Qv& qv, const std::string& root) {
         add_records(qv, 1);
         // A file where the Download folder belongs: its counter still works.
         write_file(root + "Download", "not a folder");
     },
     "DARecordCreationFailed",
     "Can't create data file ({root}Download/000000000000): Not a directory",
     {},
     0,
     {},
     true},
    {"data file write fails",
     [](Qv& qv, const std::string&) { qv.app.add_record(Qv_Archive_App::make_record(0, 3000, 1000)); },
     "DAStorageFailed",
     "Can't write file {root}Download/000000000000: File too large",
     {},
     0,
     {},
     true,
     false,
     1500},
    {"stale description is never replaced",
     [](Qv& qv, const std::string& root) {
         add_records(qv, 1);
         ASSERT_EQ(::mkdir((root + "Download").c_str(), 0755), 0);
         write_file(root + "Download/" + twelve(0) + ".tmpdescr", "stale");
     },
     "DAStorageFailed",
     "Failed to write file ({root}Download/000000000000.tmpdescr): File exists",
     {twelve(0) + ".tmpdescr"},
     0,
     {}},
    // The note names the record once its bytes are written, whether or not
    // its flush worked: the clean-up clears it before the record goes, so
    // the record served again is stored, not taken for one stored already.
    {"note flush fails and the record served again is stored",
     [](Qv& qv, const std::string&) { add_records(qv, 1); },
     "DAStorageFailed",
     "Failed to write file ({root}Download/.confirm-{qv}): Input/output error",
     stored(1, 1),
     1,
     {0},
     false,
     false,
     0,
     ".confirm-"},
    {"description flush fails and the record served again is stored",
     [](Qv& qv, const std::string&) { add_records(qv, 2); },
     "DAStorageFailed",
     "Failed to write file ({root}Download/000000000000.download): Input/output error",
     stored(1, 2),
     2,
     {0, 1},
     false,
     false,
     0,
     ".download"},
    // From the description's rename on, the post-processing may take the
    // record: a failure after it keeps the record, which the note names.
    {"folder flush fails after the rename and the record kept is confirmed when served again",
     [](Qv& qv, const std::string&) { add_records(qv, 1); },
     "DAStorageFailed",
     "Failed to write file ({root}Download/000000000000.tmpdescr): Input/output error",
     stored(0, 1),
     1,
     {0},
     false,
     false,
     0,
     "/Download"},
    {"folder flush fails after the post-processing filed the record and it is confirmed, not stored again",
     [](Qv& qv, const std::string&) {
         Record r = Qv_Archive_App::make_record(0);
         r.description = RecordDescription("im", 2026, 12, 15);
         qv.app.add_record(r);
     },
     "DAStorageFailed",
     "Failed to write file ({root}Download/000000000000.tmpdescr): Input/output error",
     {},
     1,
     {0},
     false,
     false,
     0,
     "/Download",
     file_first_record},
};

class Download_Run : public archiving_test::Archiving_Fixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(Download_Run, Row)
{
    const Run_Row& row = kDownloadRows[GetParam()];
    SCOPED_TRACE(row.name);
    Temp_Folder folder("qva_download");
    const std::string root = folder.path() + "/";
    const int n = 10 + int(GetParam());
    Qv qv(n);
    row.script(qv, root);
    if (HasFatalFailure())
        return;
    qv.app.set_download_folder(root + "Download");
    qv.sim.start();
    std::unique_ptr<Fault_Relay> relay;
    if (row.cut_replies) {
        // Login answer, the GetRecord answer with its first 1000-byte block,
        // then a cut inside the next ReadData answer.
        const uint16_t port = qv.app.serve(0, false);
        Fault_Relay::Options cut;
        cut.cut_after = 1600;
        relay = std::make_unique<Fault_Relay>(address(n), 0, address(n), port, cut);
        qv.sim.set_entry(AT_VIVIZURUVOD, relay->port());
    } else {
        qv.app.serve();
    }
    EngineContext::instance()->SetCrisisFlag(false);

    Run_End end;
    std::atomic<int> failed_flushes{0};
    if (row.fail_flush_of) {
        const std::string part = row.fail_flush_of;
        auto flush_failure = std::make_unique<FailingFlushes>([&failed_flushes, part, &row, &root](int fd) {
            char link[64], name[4096] = {};
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = ::readlink(link, name, sizeof name - 1);
            const std::string path(name, n > 0 ? size_t(n) : 0);
            const bool match = part[0] == '/' ? path.size() >= part.size() &&
                    path.compare(path.size() - part.size(), part.size(), part) == 0
                                              : path.find(part) != std::string::npos;
            if (!match || failed_flushes.fetch_add(1) != 0)
                return false;
            if (row.in_window)
                row.in_window(root);
            return true;
        });
        end = download_until_failure(n, folder.path());
        flush_failure.reset();
        EXPECT_EQ(failed_flushes.load() > 0, true) << "no flush of " << part;
        EXPECT_EQ(end.kind, row.kind);
        std::string want = row.text;
        want.replace(want.find("{root}"), 6, root);
        if (want.find("{qv}") != std::string::npos) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", unsigned(address(n)));
            want.replace(want.find("{qv}"), 4, hex);
        }
        EXPECT_EQ(end.text, want);
        // The next pass.
        end = download_until_failure(n, folder.path());
        EXPECT_EQ(end.kind, "IDCNoData") << end.text;
        if (row.in_window) {
            EXPECT_EQ(filed_records(root), 1u);
        }
    } else if (row.file_size_limit) {
        // Writing past the limit fails with EFBIG (SIGXFSZ ignored); only
        // this thread writes files while it holds.
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        void (*old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before;
        limited.rlim_cur = row.file_size_limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        end = download_until_failure(n, folder.path());
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, old_handler);
    } else {
        end = download_until_failure(n, folder.path());
    }
    const std::string& kind = end.kind;
    const std::string& text = end.text;
    if (!row.fail_flush_of) {
        EXPECT_EQ(kind, row.kind) << text;
    }
    if (row.text[0] && !row.fail_flush_of) {
        std::string want = row.text;
        const size_t at = want.find("{root}");
        if (at != std::string::npos)
            want.replace(at, 6, root);
        EXPECT_EQ(text, want);
    }
    EXPECT_EQ(list_folder(root + "Download"), row.files);
    EXPECT_EQ(read_counter(root + "Download.counter"), row.counter);
    EXPECT_EQ(EngineContext::instance()->IsCrisis(), row.crisis);

    // The one-way confirmations may still be on their way.
    if (!row.confirmed.empty()) {
        EXPECT_TRUE(qv.app.wait_confirmations(row.confirmed.size(), 10000));
    }
    std::vector<size_t> confirmed;
    for (const auto& c : qv.app.confirmations()) {
        confirmed.push_back(c.record);
        EXPECT_TRUE(c.on_disk) << "record " << c.record << " confirmed before it was complete on disk";
    }
    EXPECT_EQ(confirmed, row.confirmed);
    if (!row.confirmed.empty()) {
        EXPECT_EQ(qv.app.last_account(), "account");
    }
    // The request for a block goes out ahead, but only once the block
    // before has announced it.
    EXPECT_EQ(qv.app.unannounced_reads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Download_Run, ::testing::Range<size_t>(0, std::size(kDownloadRows)),
                         [](const auto& info) {
                             std::string s = kDownloadRows[info.param].name;
                             for (char& c : s)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return s;
                         });

// The stored files hold exactly what the system sent.
TEST_F(Archiving_Fixture, StoredFilesHoldTheRecordBytes)
{
    Temp_Folder folder("qva_download");
    Qv qv(40);
    const Record r = Qv_Archive_App::make_record(7, 250001, 100000);
    qv.app.add_record(r);
    qv.serve();
    ViviZuruvodClient client(t_ip_address::v4(address(40)), 7, StoragePath(folder.path().c_str(), "/", ""));
    client.Connect();
    client.Login("a");
    StoragePath file = client.DownloadData();
    EXPECT_EQ(std::string(file.full_path().c_str()), folder.path() + "/Download/" + twelve(0));
    EXPECT_EQ(read_file(file.full_path().c_str()), r.data());
    EXPECT_EQ(read_file(std::string(file.full_path().c_str()) + ".tmpdescr"), r.description);
}

// A record stored (flushed, described, noted) but not confirmed before a
// crash: the note beside it holds its number, size and the SHA-256 of its
// data and description (checked with sha256sum), and when the system serves
// that record first to the next run, it is confirmed without a second copy.
TEST_F(Archiving_Fixture, ARecordStoredButNotConfirmedIsConfirmedOnceWhenServedAgain)
{
    if (std::system("command -v sha256sum >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sha256sum is not installed";
    Temp_Folder folder("qva_noted");
    const std::string root = folder.path() + "/";
    const Record r = Qv_Archive_App::make_record(3, 1234);
    ASSERT_EQ(r.blocks.size(), 1u);

    // What a run killed right before its confirmation leaves: every step of
    // the record store but the confirmation.
    RecordStore first(StoragePath(root.c_str(), "/", ""), t_ip_address::v4(address(46)));
    const std::string& description = r.description;
    const std::string& data = r.blocks[0].data;
    RecordStore::Record stored;
    first.Begin(stored, r.type);
    first.Append(stored, data.data(), data.size());
    first.SealData(stored, description.data(), description.size());
    first.PlaceData(stored);
    first.Describe(stored, description.data(), description.size());
    first.Note(stored);
    ASSERT_EQ(std::string(stored.file.name().c_str()), twelve(0));
    std::string note_name;
    for (const auto& e : std::filesystem::directory_iterator(root + "Download"))
        if (e.path().filename().string().rfind(".confirm-", 0) == 0)
            note_name = e.path().filename().string();
    ASSERT_FALSE(note_name.empty());
    const std::string note_path = root + "Download/" + note_name;
    const auto sum = [&](const std::string& file) {
        std::string out;
        if (FILE* pipe = ::popen(("sha256sum '" + root + "Download/" + file + "'").c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, pipe))
                out = line;
            ::pclose(pipe);
        }
        return out.substr(0, out.find(' '));
    };
    // The note's line: the text, then the first 16 digits of its own SHA-256.
    const std::string text = twelve(0) + " 1234 " + sum(twelve(0)) + " " + sum(twelve(0) + ".tmpdescr");
    write_file(root + "Download/text", text);
    const std::string raw = read_file(note_path);
    EXPECT_EQ(raw.size(), ConfirmationNote::kRecordSize);
    EXPECT_EQ(raw.substr(0, raw.find('\n')), text + " " + sum("text").substr(0, 16));
    EXPECT_EQ(ConfirmationNote::Read(note_path), text);
    ::unlink((root + "Download/text").c_str());

    // The next run is served that record first.
    Qv qv(46);
    qv.app.add_record(r);
    qv.app.add_record(Qv_Archive_App::make_record(4, 99));
    qv.serve();
    ViviZuruvodClient next(t_ip_address::v4(address(46)), 7, StoragePath(root.c_str(), "/", ""));
    next.Connect();
    next.Login("a");
    next.DownloadData();
    next.DownloadData();
    ASSERT_TRUE(qv.app.wait_confirmations(2, 20000));
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root + "Download"))
        names.insert(e.path().filename().string());
    // Record 3 once (the copy from before), record 4 under a new number;
    // the note stays, standing for no record once both are confirmed.
    EXPECT_EQ(names, (std::set<std::string>{twelve(0), twelve(0) + ".tmpdescr", twelve(2), twelve(2) + ".tmpdescr", note_name}));
    EXPECT_EQ(ConfirmationNote::Read(note_path), "");
    EXPECT_EQ(read_file(root + "Download/" + twelve(2)), Qv_Archive_App::make_record(4, 99).data());
}

} // namespace
