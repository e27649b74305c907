// The encoding thread's scan over fixture storage trees, against a fake
// queue and a fake index.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "engine/storage/record_files.h"
#include "engine/storage/storage_path.h"
#include "engine/database/database_manager.h"
#include "engine/odbc/db_exception.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/context/engine_context.h"
#include "engine_test_util.h"
#include "platform/keys/key_container.h"
#include "settings/settings_debug.h"
#include "settings/settings_file_guard.h"
#include "support/record_description.h"
#include "support/temp_dir.h"
#include "support/regex_match.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;

// The index as the database manager keeps it: a forced rebuild of a SQLite
// index empties it (a new fill), the end of a rebuild over an index made
// anew meanwhile is refused.
class FakeIndex : public EncodingIndex {
public:
    int state = kDbReady;
    std::vector<std::string> calls;
    bool marked = false;
    uint64_t generation = 0;
    uint64_t filled_generation = 0;
    bool keeps_rows = false;

    int GetState() override { return state; }
    void Init(const ViviZuruvodSettings&) override { calls.push_back("Init"); }
    bool RebuildMarked() override { return marked; }
    void RepairMp3Names() override { calls.push_back("RepairMp3Names"); }
    uint64_t BeginRebuild(bool force, bool& rows_kept) override
    {
        calls.push_back(force ? "BeginRebuild(force)" : "BeginRebuild");
        if (force && !keeps_rows)
            ++generation;
        rows_kept = !force || keeps_rows;
        marked = true;
        state = kDbRebuilding;
        return generation;
    }
    bool EndRebuild(uint64_t& walked) override
    {
        calls.push_back("EndRebuild");
        if (walked != generation) {
            walked = generation;
            return false;
        }
        marked = false;
        filled_generation = walked;
        state = kDbReady;
        return true;
    }
    uint64_t Generation() override { return generation; }
    uint64_t FilledGeneration() override { return filled_generation; }
    bool add_fails = false;
    void AddFile(const VIZ_String& path, DescriptionParser&) override
    {
        calls.push_back(std::string("AddFile ") + path.c_str());
        if (add_fails)
            throw DB_Exception(5, "insert failed");
    }
    void SetStatus(const VIZ_String& text) override { calls.push_back(std::string("SetStatus ") + text.c_str()); }
    void NoteProblem(const VIZ_String& problem) override
    {
        calls.push_back(std::string("NoteProblem ") + problem.c_str());
    }
    std::set<std::string> rows;
    bool HasRecord(const VIZ_String& file) override { return rows.count(file.c_str()) > 0; }
};

void Touch(const fs::path& path, const std::string& text = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string Read(const fs::path& path) { return file_text(path); }

void WriteCounter(const fs::path& dir, uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    std::ofstream(dir / ".counter", std::ios::binary).write(reinterpret_cast<const char*>(bytes), 4);
}

struct TreeCase {
    const char* name;
    bool rebuild;
    std::vector<std::pair<std::string, std::string>> files; // relative path, contents
    uint32_t counter;                                       // of the dated folder; 0: none
    std::vector<std::string> queued;                        // relative to the root, in order
    std::string index;                                      // the dated folder's .index afterwards
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

const char* const kDay = "callrec/2015/10/23/";

class EncodingScan : public engine_test::Engine_Fixture {
protected:
    void SetUp() override
    {
        Engine_Fixture::SetUp();
        root_ = folder_.path() + "/st/";
        ViviZuruvodParams entry;
        entry.storage_root = folder_.path();
        entry.storage_path = "/st/";
        settings_.GetArchives().push_back(entry);
        fs::create_directories(root_ + "Download");
    }

    std::vector<std::string> Run(int passes = 1)
    {
        EncodingThreadOptions options;
        options.push = [this](DecodeTask* task) {
            const std::string file = task->file.c_str();
            if (!held_.insert(file).second)
                return false;
            EXPECT_EQ(std::string(task->root.c_str()), root_);
            EXPECT_EQ(task->relocate, file.find("/Download/") != std::string::npos) << file;
            tasks_.push_back(file.substr(root_.size()) + (task->tmpdescr ? " tmp" : ""));
            delete task;
            return true;
        };
        options.settings_file = folder_.path() + "/config.bini";
        DataEncodingThread thread(&settings_, index_, options);
        for (int pass = 0; pass < passes; ++pass)
            EXPECT_TRUE(thread.Scan());
        return tasks_;
    }

    Temp_Folder folder_{"enc_scan"};
    std::string root_;
    ViviZuruvodSettings settings_;
    FakeIndex index_;
    std::set<std::string> held_;
    std::vector<std::string> tasks_;
};

TEST_F(EncodingScan, FixtureTreesGiveTheirQueueAndIndex)
{
    const std::string d = kDay;
    const std::vector<TreeCase> cases = {
        {"fresh download, scanned twice",
         false,
         {{"Download/000000000012", "data"}, {"Download/000000000012.tmpdescr", "d"}},
         0,
         {"Download/000000000012 tmp"},
         "",
         {"Download/000000000012.tmpdescr"},
         {}},
        {"download passes over unfinished, final and lone files",
         false,
         {{"Download/000000000012.download", "d"},
          {"Download/000000000013.descr", "d"},
          {"Download/000000000014", "data"},
          {"Download/12abc.tmpdescr", "d"}},
         0,
         {},
         "",
         {},
         {}},
        {"rebuild of a dated folder",
         true,
         {{d + "000000000001.wav", "a"}, {d + "000000000001.descr", "d"}, {d + "000000000002.descr", "d"}},
         2,
         {d + "000000000001"},
         "000000000001,1,",
         {},
         {}},
        {"orphans: a descriptor moves to the file before it",
         true,
         {{d + "000000000003.wav", "a"}, {d + "000000000009.descr", "d"}},
         9,
         {d + "000000000003"},
         "000000000003,1,",
         {d + "000000000003.descr"},
         {d + "000000000009.descr"}},
        {"short descriptor name is repaired",
         true,
         {{d + "000000000004.wav", "a"}, {d + "4.descr", "d"}},
         4,
         {d + "000000000004"},
         "000000000004,1,",
         {d + "000000000004.descr"},
         {d + "4.descr"}},
        {"odd names and a nested Download are passed over",
         true,
         {{d + "12abc", "x"},
          {d + "000000000005.wav", "a"},
          {d + "000000000005.descr", "d"},
          {d + "Download/000000000006", "a"},
          {d + "Download/000000000006.descr", "d"}},
         5,
         {d + "000000000005"},
         "000000000005,1,",
         {},
         {}},
        {"already indexed: the folder is not listed",
         true,
         {{d + ".index", "000000000007,1,"},
          {d + "000000000007.wav", "a"},
          {d + "000000000007.descr", "d"},
          {d + "000000000008.wav", "a"},
          {d + "000000000008.descr", "d"}},
         8,
         {d + "000000000007"},
         "000000000007,1,",
         {},
         {}},
        {"negative number in the index: listed again",
         true,
         {{d + ".index", "-5,1,"}, {d + "000000000001.wav", "a"}, {d + "000000000001.descr", "d"}},
         1,
         {d + "000000000001"},
         "000000000001,1,",
         {},
         {}},
        {"huge number in the index: listed again",
         true,
         {{d + ".index", "99999999999,1,"}, {d + "000000000001.wav", "a"}, {d + "000000000001.descr", "d"}},
         1,
         {d + "000000000001"},
         "000000000001,1,",
         {},
         {}},
        {"garbage kind in the index: listed again",
         true,
         {{d + ".index", "000000000001,x,"}, {d + "000000000001.wav", "a"}, {d + "000000000001.descr", "d"}},
         1,
         {d + "000000000001"},
         "000000000001,1,",
         {},
         {}},
        {"hostile numbers far above the counter are passed over",
         true,
         {{d + "4000000000.wav", "a"},
          {d + "4000000000.descr", "d"},
          {d + "9999999999999.wav", "a"},
          {d + "000000000001.wav", "a"},
          {d + "000000000001.descr", "d"}},
         1,
         {d + "000000000001"},
         "000000000001,1,",
         {},
         {}},
        {"lagging counter: numbers within the margin are kept",
         true,
         {{d + "000000000010.wav", "a"}, {d + "000000000010.descr", "d"}},
         3,
         {d + "000000000010"},
         "000000000010,1,",
         {},
         {}},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directories(root_ + "Download");
        held_.clear();
        tasks_.clear();
        index_ = FakeIndex();
        index_.generation = c.rebuild ? 1 : 0;
        for (const auto& [path, text] : c.files)
            Touch(root_ + path, text);
        if (c.counter)
            WriteCounter(root_ + kDay, c.counter);
        EXPECT_EQ(Run(2), c.queued);
        const std::string index_file = root_ + kDay + ".index";
        if (c.rebuild) {
            EXPECT_EQ(Read(index_file), c.index);
        }
        for (const std::string& path : c.present)
            EXPECT_TRUE(fs::exists(root_ + path)) << path;
        for (const std::string& path : c.absent)
            EXPECT_FALSE(fs::exists(root_ + path)) << path;
    }
}

// A stop request at construction's end: a rebuild resumes behind the last
// record indexed, skipping the folders and numbers before it.
// A rebuild the marker says did not end goes on over the whole tree: every
// record without a row is queued, wherever it lies (four workers finish out
// of order, so rows may be missing before the newest one), and nothing else.
TEST_F(EncodingScan, ResumedRebuildQueuesEveryRecordWithoutARow)
{
    const std::string d = kDay;
    Touch(root_ + "aaa/2015/01/01/000000000001.wav", "a");
    Touch(root_ + "aaa/2015/01/01/000000000001.descr", "d");
    Touch(root_ + "zzz/2015/01/01/000000000001.wav", "a");
    Touch(root_ + "zzz/2015/01/01/000000000001.descr", "d");
    Touch(root_ + "Download/000000000001.savedescr", "kept while resuming");
    for (const char* n : {"000000000003", "000000000004", "000000000005", "000000000006", "000000000007"}) {
        Touch(root_ + d + n + ".wav", "a");
        Touch(root_ + d + n + ".descr", "d");
    }
    WriteCounter(root_ + d, 7);
    // Number 7 was indexed by a worker that finished before numbers 3 and 6.
    index_.marked = true;
    index_.rows = {root_ + "aaa/2015/01/01/000000000001", root_ + d + "000000000004", root_ + d + "000000000005",
                   root_ + d + "000000000007"};
    EXPECT_EQ(Run(), (std::vector<std::string>{d + "000000000003", d + "000000000006", "zzz/2015/01/01/000000000001"}));
    EXPECT_TRUE(fs::exists(root_ + "Download/000000000001.savedescr"));
    EXPECT_EQ(index_.calls, std::vector<std::string>{"BeginRebuild"});
    EXPECT_EQ(index_.state, kDbRebuilding);
}

// Two archive entries on one storage root: one scan of it per pass.
TEST_F(EncodingScan, EntriesSharingARootScanItOnce)
{
    settings_.GetArchives().push_back(settings_.GetArchives().front());
    Touch(root_ + kDay + "000000000001.wav", "a");
    Touch(root_ + kDay + "000000000001.descr", "d");
    settings_.db_rebuild_enabled = true;
    held_.clear();
    EXPECT_EQ(Run(2), (std::vector<std::string>{std::string(kDay) + "000000000001"}));
}

TEST_F(EncodingScan, ForcedRebuildRecreatesTheIndexAndDropsSaveFiles)
{
    Touch(root_ + "Download/000000000001.savedescr", "x");
    Touch(root_ + kDay + "000000000001.wav", "a");
    Touch(root_ + kDay + "000000000001.descr", "d");
    settings_.db_rebuild_enabled = true;
    EXPECT_EQ(Run(), std::vector<std::string>{std::string(kDay) + "000000000001"});
    EXPECT_FALSE(fs::exists(root_ + "Download/000000000001.savedescr"));
    EXPECT_EQ(index_.calls, std::vector<std::string>{"BeginRebuild(force)"});
    EXPECT_EQ(index_.state, kDbRebuilding);
}

// Another archiver present on the root (its shared lock on Download.lock)
// may be half-way through the record a save note belongs to: a rebuild
// leaves the note alone.
TEST_F(EncodingScan, ForcedRebuildKeepsTheSaveFilesOfAnotherArchiverOnTheRoot)
{
    Touch(root_ + "Download/000000000001.savedescr", "x");
    settings_.db_rebuild_enabled = true;
    const int other = ::open((root_ + "Download.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    struct flock shared = {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &shared), 0);
    Run(0);
    EXPECT_EQ(index_.calls, std::vector<std::string>{"BeginRebuild(force)"});
    ::close(other);
    EXPECT_TRUE(fs::exists(root_ + "Download/000000000001.savedescr"));
}

// A ".savedescr" in a download folder retries the index insert of the
// record it names; it goes only when the insert succeeded.
TEST_F(EncodingScan, SaveDescriptorsAreRetried)
{
    struct Case {
        const char* name;
        bool wav;         // the record's audio is a ".wav" (else only ".mp3")
        bool descr_valid; // its final description parses
        bool add_fails;
        const char* added; // the AddFile path, relative to the root; "" none
        bool kept;
    };
    const std::string final_path = std::string(kDay) + "000000000003";
    const Case cases[] = {
        {"indexed, save descriptor removed", true, true, false, ".wav", false},
        {"only the mp3 is there", false, true, false, ".mp3", false},
        {"insert fails again: kept", true, true, true, ".wav", true},
        {"description unparsable: kept", true, false, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        index_ = FakeIndex();
        index_.add_fails = c.add_fails;
        Touch(root_ + final_path + (c.wav ? ".wav" : ".mp3"), "audio");
        Touch(root_ + final_path + ".descr", c.descr_valid ? RecordDescription("callrec", 2015, 10, 23) : "<broken");
        Touch(root_ + "Download/000000000007.savedescr", root_ + final_path);
        tasks_.clear();
        held_.clear();
        EXPECT_TRUE(Run().empty());
        const std::vector<std::string> added =
            *c.added ? std::vector<std::string>{"AddFile " + root_ + final_path + c.added} : std::vector<std::string>{};
        EXPECT_EQ(index_.calls, added);
        EXPECT_EQ(fs::exists(root_ + "Download/000000000007.savedescr"), c.kept);
    }
}

// The running thread: a record dropped into "Download" is queued within a
// pass once the record event is set, and a stop ends the thread.
TEST_F(EncodingScan, RunningThreadQueuesNewRecordsAndStops)
{
    std::mutex lock;
    std::vector<std::string> queued;
    EncodingThreadOptions options;
    options.push = [&](DecodeTask* task) {
        std::lock_guard<std::mutex> g(lock);
        queued.push_back(task->file.c_str());
        delete task;
        return true;
    };
    options.settings_file = folder_.path() + "/config.bini";
    options.pass_wait_ms = 600000;
    DataEncodingThread thread(&settings_, index_, options);
    thread.start();
    Touch(root_ + "Download/000000000001", "data");
    Touch(root_ + "Download/000000000001.tmpdescr", "d");
    EngineContext::instance()->GetRecordEvent().signal();
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(lock);
        return !queued.empty();
    }));
    // Only the thread's own wake-up can end its wait between passes, which
    // would otherwise last ten minutes.
    thread.stop();
    const bool ended = wait_until([&] { return thread.finished(); }, std::chrono::seconds(60));
    if (!ended)
        EngineContext::instance()->GetRecordEvent().signal();
    thread.wait();
    EXPECT_TRUE(ended);
    std::lock_guard<std::mutex> g(lock);
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.front(), root_ + "Download/000000000001");
}

// The summary line the scan prints after each folder, from a real scan (a
// rebuild, which walks the dated tree): the folder, its number of records
// and the timers in their order, the time of the hand-over to the queue
// (slowed down here) under prDecode.
TEST_F(EncodingScan, DirectorySummaryLineCarriesTheScanTimers)
{
    const std::string day = root_ + kDay;
    for (const char* n : {"000000000001", "000000000002"}) {
        Touch(day + n + ".wav");
        Touch(day + n + ".tmpdescr", "d");
    }
    index_.generation = 1;
    EncodingThreadOptions options;
    int pushed = 0;
    options.push = [&](DecodeTask* task) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ++pushed;
        delete task;
        return true;
    };
    options.settings_file = folder_.path() + "/config.bini";
    DataEncodingThread thread(&settings_, index_, options);
    capture.clear();
    ASSERT_TRUE(thread.Scan());
    EXPECT_EQ(pushed, 2);

    const Compiled_Regex summary(R"(Directory (\S+) done\. Processed (\d+) files in \d+\.\d{6} seconds\. )"
                                 R"(prFind (\d+) prDecode (\d+) prRepair (\d+) prRead (\d+) prWrite (\d+) )"
                                 R"(prSQL (\d+) ODBC (\d+) counter (\d+) Parse (\d+)\n?)");
    std::map<std::string, std::vector<std::string>> found; // folder -> groups
    for (const std::string& line : lines()) {
        std::vector<std::string> m;
        if (summary.full_match(line, &m))
            found[m[1]] = m;
    }
    ASSERT_EQ(found.count(day), 1u) << capture.text();
    const std::vector<std::string>& m = found[day];
    EXPECT_EQ(m[2], "2");
    EXPECT_GE(std::stoull(m[4]), 80u); // prDecode: the two hand-overs
    EXPECT_EQ(m[6], "0");              // prRead, prSQL, ODBC and Parse: nothing of the kind
    EXPECT_EQ(m[8], "0");
    EXPECT_EQ(m[9], "0");
    EXPECT_EQ(m[11], "0");
    // Every folder of the walk has its line.
    for (const std::string& folder : {root_, root_ + "callrec/", root_ + "callrec/2015/", root_ + "callrec/2015/10/"}) {
        ASSERT_EQ(found.count(folder), 1u) << folder;
        EXPECT_EQ(found[folder][2], "0");
    }
}

// A folder's ".index" of 4 MB, which the folder's counter allows, is read
// in one piece, not copied again for every piece of the file; with a counter
// that allows far fewer records it is malformed and the folder is listed.
TEST_F(EncodingScan, LargeIndexIsReadWholeOrRefusedBySize)
{
    const std::string day = root_ + kDay;
    fs::create_directories(day);
    std::string index;
    constexpr unsigned kEntries = 280000; // 15 bytes each: 4.2 MB
    index.reserve(kEntries * 15);
    char entry[32];
    for (unsigned i = 0; i < kEntries; ++i) {
        std::snprintf(entry, sizeof entry, "%012u,%d,", i, i == 5 ? 2 : 1);
        index += entry;
    }
    Touch(day + "000000000007", "x");
    Touch(day + "000000000007.tmpdescr", "d");

    static std::atomic<size_t>* big_blocks = new std::atomic<size_t>(0);
    struct Row {
        const char* name;
        uint32_t counter;
        size_t queued;
        std::vector<std::string> queued_new; // from ".tmpdescr"
        bool malformed;
    };
    const Row rows[] = {
        {"counter allows the index", 300000, kEntries, {day + "000000000005"}, false},
        {"index beyond the counter", 0, 1, {day + "000000000007"}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::ofstream(day + ".index") << index;
        WriteCounter(day, r.counter);
        index_.generation = 1; // a new index: a rebuild walks the dated folders
        size_t queued = 0;
        std::vector<std::string> queued_new;
        EncodingThreadOptions options;
        options.push = [&](DecodeTask* task) {
            ++queued;
            if (task->tmpdescr)
                queued_new.push_back(task->file.c_str());
            return false; // refused: the scan deletes it
        };
        options.settings_file = folder_.path() + "/config.bini";
        DataEncodingThread thread(&settings_, index_, options);
        capture.clear();
        big_blocks->store(0);
        VIZ_String::Alloc_Hook old = VIZ_String::set_alloc_hook([](int code, void*, size_t size) {
            if ((code == 0 || code == 2) && size >= (1u << 20))
                big_blocks->fetch_add(1);
        });
        EXPECT_TRUE(thread.Scan());
        VIZ_String::set_alloc_hook(old);
        EXPECT_EQ(queued, r.queued);
        EXPECT_EQ(queued_new, r.queued_new);
        EXPECT_EQ(capture.contains("malformed index " + day + ".index: listing the folder"), r.malformed);
        if (!r.malformed) {
            EXPECT_LE(big_blocks->load(), 2u);
        }
    }
}

// The first rebuild pass lists a dated folder and writes its ".index"; a
// later pass takes the folder's records from that index without listing it
// (a record put there behind the index's back stays unseen), while a
// malformed index has the folder listed and indexed anew.
TEST_F(EncodingScan, FolderWithAValidIndexIsNotListedAgain)
{
    VIZ_Debug_Settings verbose;
    verbose.max_level = 5;
    verbose.flags = 0;
    VIZ_Debug_Manager::instance()->set_group_settings("diruzid", verbose, true);
    const std::string day = root_ + kDay;
    Touch(day + "000000000001.wav", "a");
    Touch(day + "000000000001.descr", "d");
    WriteCounter(day, 3);
    index_.generation = 1; // a new index: a rebuild walks the dated folders
    std::vector<std::string> queued;
    EncodingThreadOptions options;
    options.push = [&](DecodeTask* task) {
        queued.push_back(task->file.c_str());
        delete task;
        return true;
    };
    options.settings_file = folder_.path() + "/config.bini";
    DataEncodingThread thread(&settings_, index_, options);
    // The lines the scan logs inside a folder, from its entry to its exit.
    const auto inside = [&](const std::string& dir) {
        const std::string text = capture.text();
        const size_t from = text.find(">>Enter Directory: " + dir + "\n");
        const size_t to = text.find("Exit Directory " + dir + " ");
        EXPECT_NE(from, std::string::npos);
        EXPECT_NE(to, std::string::npos);
        return from == std::string::npos || to == std::string::npos || to < from ? std::string()
                                                                                 : text.substr(from, to - from);
    };
    struct Pass {
        const char* name;
        std::function<void()> before;
        bool listed;
        std::vector<std::string> queued;
        std::string index; // afterwards
    };
    const Pass passes[] = {
        {"first pass lists and indexes", [] {}, true, {day + "000000000001"}, "000000000001,1,"},
        {"second pass reads the index only",
         [&] {
             Touch(day + "000000000002.wav", "a");
             Touch(day + "000000000002.descr", "d");
         },
         false,
         {day + "000000000001"},
         "000000000001,1,"},
        {"malformed index: listed again",
         [&] { Touch(day + ".index", "000000000001,x,"); },
         true,
         {day + "000000000001", day + "000000000002"},
         "000000000001,1,000000000002,1,"},
        {"the rewritten index holds again", [] {}, false, {day + "000000000001", day + "000000000002"}, "000000000001,1,000000000002,1,"},
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        pass.before();
        queued.clear();
        capture.clear();
        ASSERT_TRUE(thread.Scan());
        const std::string lines = inside(day);
        EXPECT_EQ(lines.find(">>FindFirstFileEx good") != std::string::npos, pass.listed) << lines;
        EXPECT_EQ(lines.find("Real File found: ") != std::string::npos, pass.listed) << lines;
        EXPECT_EQ(queued, pass.queued);
        EXPECT_EQ(Read(day + ".index"), pass.index);
        // The folder above the dated one has no index and is listed.
        EXPECT_NE(inside(root_ + "callrec/2015/10/").find(">>FindFirstFileEx good"), std::string::npos);
        // The next pass walks an index made anew.
        ASSERT_TRUE(thread.FinishRebuild());
        ++index_.generation;
    }
}

TEST_F(EncodingScan, SaveFileOutsideTheRootIsNotIndexed)
{
    Touch(root_ + "Download/000000000007.savedescr", "/etc/passwd");
    EXPECT_TRUE(Run().empty());
    EXPECT_TRUE(index_.calls.empty());
    EXPECT_TRUE(fs::exists(root_ + "Download/000000000007.savedescr"));
}

TEST_F(EncodingScan, Mp3NameRepairRunsOnlyAtLevelTen)
{
    for (const int level : {10, 5}) {
        VIZ_Debug_Settings repair;
        repair.max_level = level;
        VIZ_Debug_Manager::instance()->set_group_settings("repairmp3", repair, true);
        index_ = FakeIndex();
        Run();
        EXPECT_EQ(index_.calls, level == 10 ? std::vector<std::string>{"RepairMp3Names"} : std::vector<std::string>{})
            << level;
    }
}

// The end of a rebuild changes db_rebuild_enabled in the file and nothing
// else; a file that cannot be read is left as it is.
// The end of a rebuild waits for the records still queued or being decoded;
// a stop during that wait leaves the rebuild (and its marker) for the next
// run.
TEST_F(EncodingScan, StopBeforeTheQueueIsIdleLeavesTheRebuildMarked)
{
    Touch(root_ + kDay + "000000000001.wav", "a");
    Touch(root_ + kDay + "000000000001.descr", "d");
    settings_.db_rebuild_enabled = true;
    EncodingThreadOptions options;
    options.push = [](DecodeTask* task) {
        delete task;
        return true;
    };
    // The queue is still busy when the stop comes (the decode queue's wait
    // answers false then).
    options.wait_idle = [](const std::function<bool()>&) { return false; };
    options.settings_file = folder_.path() + "/config.bini";
    DataEncodingThread thread(&settings_, index_, options);
    ASSERT_TRUE(thread.Scan());
    EXPECT_FALSE(thread.FinishRebuild());
    EXPECT_TRUE(thread.rebuilding());
    EXPECT_EQ(index_.state, kDbRebuilding);
    EXPECT_EQ(index_.calls, std::vector<std::string>{"BeginRebuild(force)"});
    EXPECT_TRUE(settings_.db_rebuild_enabled);
}

TEST_F(EncodingScan, EndOfRebuildClearsOnlyTheRebuildSetting)
{
    Temp_Folder keys("enc_keys");
    ::setenv(platform::keys::kKeyDirectoryEnv, keys.path().c_str(), 1);
    const std::string file = folder_.path() + "/config.bini";
    ViviZuruvodSettings stored = settings_;
    stored.db_rebuild_enabled = true;
    stored.service_port = "4711";
    stored.use_mp3 = true;
    stored.mp3_bitrate = "16";
    ASSERT_TRUE(stored.Save(file, kSettingsContainerName));
    settings_.db_rebuild_enabled = true;
    settings_.service_port = "changed in memory only";

    engine_test::Fake_Host host;
    EngineContext::instance()->SetHost(&host);
    // The run's "Ready": the rebuild's walk stands in for it until it ends.
    EngineContext::instance()->SetStatus(kStatusReady);
    EncodingThreadOptions options;
    int tasks = 0;
    options.push = [&tasks](DecodeTask* task) {
        ++tasks;
        delete task;
        return true;
    };
    options.settings_file = file;
    {
        DataEncodingThread thread(&settings_, index_, options);
        EXPECT_TRUE(thread.rebuilding());
        ASSERT_TRUE(thread.Scan());
        thread.FinishRebuild();
        EXPECT_FALSE(thread.rebuilding());
    }
    EXPECT_EQ(index_.calls,
              (std::vector<std::string>{"BeginRebuild(force)", "EndRebuild"}));
    EXPECT_EQ(index_.state, kDbReady);
    const std::vector<std::string> statuses = host.statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[1], "Reindexing directory " + root_);
    EXPECT_EQ(statuses.back(), kStatusReady);
    ViviZuruvodSettings loaded;
    ASSERT_TRUE(loaded.Load(file, kSettingsContainerName));
    stored.db_rebuild_enabled = false;
    EXPECT_EQ(loaded.BuildBlob(), stored.BuildBlob());

    // A file the engine cannot read is never overwritten.
    std::string damaged = Read(file);
    damaged[damaged.size() / 2] ^= 0x55;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    index_ = FakeIndex();
    settings_.db_rebuild_enabled = true;
    Touch(root_ + kDay + "000000000001.wav", "a");
    Touch(root_ + kDay + "000000000001.descr", "d");
    {
        // The rebuild ends all the same; the save is tried again each pass.
        DataEncodingThread thread(&settings_, index_, options);
        ASSERT_TRUE(thread.Scan());
        EXPECT_EQ(tasks, 1);
        EXPECT_TRUE(thread.FinishRebuild());
        EXPECT_FALSE(thread.rebuilding());
        EXPECT_EQ(index_.state, kDbReady);
        tasks = 0;
        ASSERT_TRUE(thread.Scan());
        EXPECT_EQ(tasks, 0);
    }
    EXPECT_EQ(Read(file), damaged);
    EngineContext::instance()->SetHost(nullptr);
    ::unsetenv(platform::keys::kKeyDirectoryEnv);
}

// The first save's rename waits, so that another save comes in between.
std::atomic<bool> g_encoding_rename_held{false};
void HoldFirstRename(const char*)
{
    if (!g_encoding_rename_held.exchange(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// A configuration program's save is under way (its rename held back) when
// the rebuild ends: the engine's save of the flag waits for it and clears
// the flag in the file that program saved, so both changes are kept.
TEST_F(EncodingScan, EndOfRebuildKeepsAConfigurationProgramsSave)
{
    Temp_Folder keys("enc_keys");
    ::setenv(platform::keys::kKeyDirectoryEnv, keys.path().c_str(), 1);
    const std::string file = folder_.path() + "/config.bini";
    ViviZuruvodSettings stored = settings_;
    stored.db_rebuild_enabled = true;
    ASSERT_TRUE(stored.Save(file, kSettingsContainerName));
    settings_.db_rebuild_enabled = true;
    engine_test::Fake_Host host;
    EngineContext::instance()->SetHost(&host);
    g_encoding_rename_held = false;
    SetSettingsSaveHookForTesting(&HoldFirstRename);

    std::atomic<bool> program_saved{false};
    std::thread program([&] {
        SettingsFileGuard guard(file);
        ViviZuruvodSettings mine;
        EXPECT_TRUE(guard.Load([&] { return mine.Load(file, kSettingsContainerName); }));
        ViviZuruvodParams entry;
        entry.qv_url = "10.7.7.7";
        mine.GetArchives().push_back(entry);
        std::string why;
        program_saved = guard.Save(
            [&](std::string& failure) {
                failure = mine.Save(file, kSettingsContainerName) ? "" : mine.last_error();
                return failure.empty();
            },
            why);
        EXPECT_TRUE(program_saved) << why;
    });
    ASSERT_TRUE(wait_until([] { return g_encoding_rename_held.load(); }, std::chrono::seconds(30)));
    EncodingThreadOptions options;
    options.push = [](DecodeTask* task) {
        delete task;
        return true;
    };
    options.settings_file = file;
    {
        DataEncodingThread thread(&settings_, index_, options);
        ASSERT_TRUE(thread.Scan());
        EXPECT_TRUE(thread.FinishRebuild());
    }
    program.join();
    SetSettingsSaveHookForTesting(nullptr);
    EngineContext::instance()->SetHost(nullptr);

    ViviZuruvodSettings loaded;
    ASSERT_TRUE(loaded.Load(file, kSettingsContainerName));
    EXPECT_FALSE(loaded.db_rebuild_enabled);
    const auto& archives = loaded.GetArchives();
    EXPECT_TRUE(std::any_of(archives.begin(), archives.end(),
                            [](const ViviZuruvodParams& e) { return e.qv_url == "10.7.7.7"; }));
    ::unsetenv(platform::keys::kKeyDirectoryEnv);
}

// Another program holds the settings lock when the rebuild ends: the
// engine's save of the flag waits for it, and the engine's stop ends that
// wait at once, while the lock is still held; the flag stays set.
TEST_F(EncodingScan, AStopEndsTheWaitForASettingsLockAnotherProgramHolds)
{
    Temp_Folder keys("enc_keys");
    ::setenv(platform::keys::kKeyDirectoryEnv, keys.path().c_str(), 1);
    const std::string file = folder_.path() + "/config.bini";
    ViviZuruvodSettings stored = settings_;
    stored.db_rebuild_enabled = true;
    ASSERT_TRUE(stored.Save(file, kSettingsContainerName));
    settings_.db_rebuild_enabled = true;
    engine_test::Fake_Host host;
    EngineContext::instance()->SetHost(&host);
    const int held = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EncodingThreadOptions options;
    options.push = [](DecodeTask* task) {
        delete task;
        return true;
    };
    options.settings_file = file;
    std::atomic<bool> finished{false};
    std::chrono::steady_clock::time_point stopped_at;
    {
        DataEncodingThread thread(&settings_, index_, options);
        ASSERT_TRUE(thread.Scan());
        std::thread rebuild([&] {
            thread.FinishRebuild();
            finished = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(finished.load()) << "the save did not wait for the lock";
        stopped_at = std::chrono::steady_clock::now();
        EngineContext::instance()->Stop();
        EXPECT_TRUE(wait_until([&] { return finished.load(); }, std::chrono::seconds(30)));
        rebuild.join();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(kSettingsLockWaitMs));
    ::close(held);
    ViviZuruvodSettings loaded;
    ASSERT_TRUE(loaded.Load(file, kSettingsContainerName));
    EXPECT_TRUE(loaded.db_rebuild_enabled);
    EngineContext::instance()->SetHost(nullptr);
    ::unsetenv(platform::keys::kKeyDirectoryEnv);
}

// Counter repairs (a decode worker's, on a taken number) while workers take
// numbers from the same folder: no number is handed out twice, although
// none of them is in the folder yet.
TEST_F(EncodingScan, CounterRepairDuringAllocationsHandsOutNoNumberTwice)
{
    const std::string day = root_ + kDay;
    fs::create_directories(day);
    const auto next_name = [&day] {
        StoragePath folder(VIZ_String(day.c_str()), VIZ_String(), VIZ_String());
        return std::string(GetRecordFileName(folder).c_str());
    };
    constexpr int kWorkers = 3;
    constexpr int kNames = 60;
    std::mutex lock;
    std::multiset<std::string> names;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            for (int i = 0; i < kNames; ++i) {
                const std::string name = next_name();
                std::lock_guard<std::mutex> g(lock);
                names.insert(name);
            }
        });
    for (int i = 0; i < kNames; ++i)
        DataEncodingThread::repairCounterFile(day.c_str());
    for (std::thread& t : workers)
        t.join();
    ASSERT_EQ(names.size(), size_t(kWorkers * kNames));
    std::set<std::string> twice;
    for (const std::string& name : names)
        if (names.count(name) > 1)
            twice.insert(name);
    EXPECT_EQ(twice, std::set<std::string>{});
}

TEST(EncodingIndexText, ReadAndComposeRoundTrip)
{
    DataEncodingThread::FileItems items;
    EXPECT_TRUE(DataEncodingThread::ReadIndex("000000000007,1,000000000008,2,", 100, items));
    EXPECT_EQ(DataEncodingThread::ComposeIndex(items), VIZ_String("000000000007,1,000000000008,2,"));
    EXPECT_TRUE(DataEncodingThread::ReadIndex("7,1,000000000008", 100, items)); // a number without its kind ends
    EXPECT_EQ(DataEncodingThread::ComposeIndex(items), VIZ_String("7,1,"));
    for (const char* bad : {"-5,1,", "99999999999,1,", "1,-1,", ",1,", "1,,", "0000000000001,1,", "101,1,"}) {
        EXPECT_FALSE(DataEncodingThread::ReadIndex(bad, 100, items)) << bad;
    }
    EXPECT_TRUE(items.empty());
}

} // namespace
