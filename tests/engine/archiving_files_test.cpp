// The small files of the storage tree: counter files under many threads,
// under several processes on one root, and two archive entries sharing one
// root, mark files around the read piece size, and folder creation.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "archiving_test_util.h"
#include "engine/storage/confirmation_note.h"
#include "engine/storage/record_files.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "support/piped_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wait_until.h"
#include "support/failing_flushes.h"

using namespace archiving_test;

namespace {

TEST_F(Archiving_Fixture, CounterHandsOutDistinctNamesUnderManyThreads)
{
    Temp_Folder folder("qva_counter");
    constexpr int kThreads = 8, kCalls = 60;
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            StoragePath download((folder.path() + "/").c_str(), "Download", "");
            for (int i = 0; i < kCalls; ++i)
                names[t].push_back(GetRecordFileName(download).c_str());
        });
    for (auto& t : threads)
        t.join();
    std::set<std::string> all;
    for (const auto& v : names)
        all.insert(v.begin(), v.end());
    ASSERT_EQ(all.size(), size_t(kThreads * kCalls));
    EXPECT_EQ(*all.begin(), twelve(0));
    EXPECT_EQ(*all.rbegin(), twelve(kThreads * kCalls - 1));
    EXPECT_EQ(read_counter(folder.path() + "/Download.counter"), kThreads * kCalls - 1);
    // Nothing but the counter file is left beside the folder.
    EXPECT_EQ(list_folder(folder.path()), std::vector<std::string>{"Download.counter"});
}

// Several archivers on one root: worker processes (counter_worker), each
// taking numbers from the download counter and a dated folder's counter and
// rewriting one shared mark file, all at once.
constexpr int kCounterProcesses = 4, kCounterCallsEach = 150, kCounterFreshFiles = 20;

TEST_F(Archiving_Fixture, CounterHandsOutDistinctNumbersAcrossProcesses)
{
    Temp_Folder folder("qva_counter_procs");
    ASSERT_EQ(::mkdir((folder.path() + "/Dated").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder.path() + "/fresh").c_str(), 0755), 0);
    std::vector<std::unique_ptr<Piped_Process>> workers;
    for (int p = 0; p < kCounterProcesses; ++p)
        workers.push_back(std::make_unique<Piped_Process>(
            std::vector<std::string>{test_paths::built("counter_worker"), folder.path(), std::to_string(kCounterCallsEach),
                                     std::to_string(kCounterFreshFiles)},
            false));
    write_file(folder.path() + "/go", "");

    std::map<std::string, std::set<std::string>> numbers; // per counter
    size_t taken = 0;
    for (auto& worker : workers) {
        ASSERT_TRUE(worker->started());
        bool done = false;
        for (const std::string& line : worker->read_remaining_lines(240000)) {
            std::istringstream words(line);
            std::string first, kind, name;
            words >> first >> kind >> name;
            if (first == "number") {
                numbers[kind].insert(name);
                ++taken;
            }
            done = done || line == "worker done";
            EXPECT_EQ(line.rfind("worker failed", 0), std::string::npos) << line;
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(worker->wait(), 0);
    }
    constexpr size_t kEach = size_t(kCounterProcesses) * kCounterCallsEach;
    EXPECT_EQ(taken, 2 * kEach + size_t(kCounterProcesses) * kCounterFreshFiles);
    for (int f = 0; f < kCounterFreshFiles; ++f) {
        const std::string kind = "fresh" + std::to_string(f);
        SCOPED_TRACE(kind);
        ASSERT_EQ(numbers[kind].size(), size_t(kCounterProcesses));
        EXPECT_EQ(*numbers[kind].begin(), twelve(0));
        EXPECT_EQ(*numbers[kind].rbegin(), twelve(kCounterProcesses - 1));
    }
    EXPECT_EQ(list_folder(folder.path() + "/fresh").size(), size_t(kCounterFreshFiles));
    for (const char* kind : {"download", "dated"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(numbers[kind].size(), kEach);
        EXPECT_EQ(*numbers[kind].begin(), twelve(0));
        EXPECT_EQ(*numbers[kind].rbegin(), twelve(int(kEach) - 1));
    }
    EXPECT_EQ(read_counter(folder.path() + "/Download.counter"), long(kEach) - 1);
    EXPECT_EQ(read_counter(folder.path() + "/Dated/.counter"), long(kEach) - 1);
    // The mark file holds one process's text whole; no temporary is left.
    EXPECT_EQ(read_file(folder.path() + "/shared.savedescr").rfind("text of process ", 0), 0u);
    EXPECT_EQ(list_folder(folder.path()),
              (std::vector<std::string>{"Dated", "Download.counter", "fresh", "go", "shared.savedescr"}));
    EXPECT_EQ(list_folder(folder.path() + "/Dated"), std::vector<std::string>{".counter"});
}

TEST_F(Archiving_Fixture, CounterReadsShortAndLittleEndianFiles)
{
    Temp_Folder folder("qva_counter");
    StoragePath dir((folder.path() + "/").c_str(), "Dated/", "");
    ASSERT_EQ(::mkdir((folder.path() + "/Dated").c_str(), 0755), 0);
    write_file(folder.path() + "/Dated/.counter", std::string("\x01\x02", 2));
    EXPECT_STREQ(GetRecordFileName(dir).c_str(), "000000000514");
    write_file(folder.path() + "/Dated/.counter", std::string("\xfe\xff\xff\xff", 4));
    EXPECT_STREQ(GetRecordFileName(dir).c_str(), "004294967295");
}

// Two archive entries with one root share one folder and one counter.
TEST_F(Archiving_Fixture, TwoEntriesSharingARootNeverShareANumber)
{
    Temp_Folder folder("qva_shared");
    constexpr size_t kRecords = 15;
    Qv a(70), b(71);
    for (Qv* qv : {&a, &b}) {
        for (size_t i = 0; i < kRecords; ++i)
            qv->app.add_record(Qv_Archive_App::make_record(i + (qv == &b ? 100 : 0)));
        qv->app.set_download_folder(folder.path() + "/Download");
        qv->serve();
    }
    auto run = [&](int n) {
        ViviZuruvodClient client(t_ip_address::v4(address(n)), 7, StoragePath(folder.path().c_str(), "/", ""));
        client.Connect();
        client.Login("x");
        try {
            for (;;)
                client.DownloadData();
        } catch (const IDCNoData&) {
        }
    };
    std::thread ta(run, 70), tb(run, 71);
    ta.join();
    tb.join();
    EXPECT_EQ(list_folder(folder.path() + "/Download").size(), 4 * kRecords);
    EXPECT_EQ(read_counter(folder.path() + "/Download.counter"), long(2 * kRecords - 1));
    for (Qv* qv : {&a, &b}) {
        ASSERT_TRUE(qv->app.wait_confirmations(kRecords, 10000));
        for (const auto& c : qv->app.confirmations())
            EXPECT_TRUE(c.on_disk);
    }
}

TEST_F(Archiving_Fixture, MarkFilesReadBackWhole)
{
    Temp_Folder folder("qva_mark");
    const VIZ_String name = (folder.path() + "/mark.savedescr").c_str();
    for (size_t size : {0, 1, 253, 254, 255, 508, 509, 5000}) {
        SCOPED_TRACE(size);
        std::string text(size, 'm');
        for (size_t i = 0; i < size; ++i)
            text[i] = char('a' + i % 26);
        ViviZuruvodClient::SaveSaveDescription(name, VIZ_String(text.data(), text.size(), 0));
        EXPECT_EQ(read_file(name.c_str()), text);
        EXPECT_EQ(std::string(ViviZuruvodClient::ReadMarkFile(name).c_str()), text);
    }
    // No temporary file is left beside it; a missing file reads as empty.
    EXPECT_EQ(list_folder(folder.path()), std::vector<std::string>{"mark.savedescr"});
    EXPECT_STREQ(ViviZuruvodClient::ReadMarkFile((folder.path() + "/missing").c_str()).c_str(), "");
}

// A record's mark is written under its own name the first time (the file it
// makes is the one that stays) and replaced whole afterwards; a link in its
// place is replaced, never written through.
TEST_F(Archiving_Fixture, RecordMarkIsWrittenInPlaceFirstAndReplacedAfter)
{
    Temp_Folder folder("qva_mark");
    const std::string name = folder.path() + "/000000000001.savedescr";
    auto inode = [](const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    ViviZuruvodClient::SaveRecordMark(name.c_str(), "first");
    EXPECT_EQ(read_file(name), "first");
    ViviZuruvodClient::SaveRecordMark(name.c_str(), "second, longer");
    EXPECT_EQ(read_file(name), "second, longer");
    EXPECT_EQ(list_folder(folder.path()), std::vector<std::string>{"000000000001.savedescr"});

    // The first write's file is made exclusively: one taken by a link is
    // replaced, and the link's target keeps its bytes.
    const std::string linked = folder.path() + "/000000000002.savedescr";
    write_file(folder.path() + "/target", "target");
    ASSERT_EQ(::symlink((folder.path() + "/target").c_str(), linked.c_str()), 0);
    const ino_t link_inode = inode(linked);
    ViviZuruvodClient::SaveRecordMark(linked.c_str(), "mark");
    EXPECT_EQ(read_file(linked), "mark");
    EXPECT_NE(inode(linked), link_inode);
    EXPECT_EQ(read_file(folder.path() + "/target"), "target");
}

// Reading within limits: a NUL cuts only its own piece of 254 bytes, a file
// over the size limit is not read, and a stop request ends the reading.
TEST_F(Archiving_Fixture, MarkFilesReadWithinLimits)
{
    Temp_Folder folder("qva_mark");
    const std::string name = folder.path() + "/mark.index";
    std::string pieces(600, 'p');
    pieces[10] = '\0';  // cuts bytes 10..253
    pieces[300] = '\0'; // cuts bytes 300..507
    const std::string big(70000, 'b');
    struct Row {
        const char* name;
        std::string bytes;
        size_t max_bytes;
        int stop_after; // stop() says true from this call on; -1: never
        ViviZuruvodClient::MarkFileRead result;
        std::string text;
    };
    const Row rows[] = {
        {"NUL bytes cut their piece", pieces, SIZE_MAX, -1, ViviZuruvodClient::MarkFileRead::read,
         std::string(10, 'p') + std::string(46, 'p') + std::string(92, 'p')},
        {"at the limit", big, big.size(), -1, ViviZuruvodClient::MarkFileRead::read, big},
        {"over the limit", big, big.size() - 1, -1, ViviZuruvodClient::MarkFileRead::too_large, ""},
        {"stopped before reading", big, SIZE_MAX, 0, ViviZuruvodClient::MarkFileRead::stopped, ""},
        {"stopped after the first block", big, SIZE_MAX, 1, ViviZuruvodClient::MarkFileRead::stopped, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(name, r.bytes);
        int calls = 0;
        ViviZuruvodClient::MarkFileLimits limits;
        limits.max_bytes = r.max_bytes;
        if (r.stop_after >= 0)
            limits.stop = [&] { return calls++ >= r.stop_after; };
        VIZ_String text("left over");
        EXPECT_EQ(ViviZuruvodClient::ReadMarkFile(name.c_str(), limits, text), r.result);
        EXPECT_EQ(std::string(text.c_str(), text.length()), r.text);
    }
}

TEST_F(Archiving_Fixture, MarkFileFailuresNameTheFileAndTheReason)
{
    Temp_Folder folder("qva_mark");
    const std::string missing_dir = folder.path() + "/no/such.download";
    try {
        ViviZuruvodClient::SaveSaveDescription(missing_dir.c_str(), "x");
        FAIL() << "no exception";
    } catch (const DARecordCreationFailed& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file (" + missing_dir + "): No such file or directory");
    }
}

// A storage folder that is not there: the failure names the file and the
// cause, which the entry's status then shows.
TEST_F(Archiving_Fixture, CounterFailureNamesTheCause)
{
    Temp_Folder folder("qva_counter");
    const std::string missing = folder.path() + "/nope/deeper";
    StoragePath download((missing + "/").c_str(), "Download", "");
    try {
        GetRecordFileName(download);
        FAIL() << "no exception";
    } catch (const VIZ_Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open counter file (" + missing + "/Download.counter): No such file or directory");
    }
}

struct Dirs_Row {
    const char* root;
    const char* path;
    bool result;
    std::vector<std::string> made; // below the temporary folder
};

TEST_F(Archiving_Fixture, CreateDirectoriesTable)
{
    const Dirs_Row rows[] = {
        {"", "/da_storage/", true, {"da_storage"}},
        {"/", "Download", true, {"Download"}},
        {"", "/a/b/c", true, {"a", "a/b", "a/b/c"}},
        {"/", "a//b", true, {"a", "a/b"}},
        {"/base", "", true, {"base"}},
        {"/file", "/sub", false, {}},
    };
    for (const Dirs_Row& row : rows) {
        SCOPED_TRACE(std::string(row.root) + "|" + row.path);
        Temp_Folder folder("qva_dirs");
        write_file(folder.path() + "/file", "x");
        StoragePath p((folder.path() + row.root).c_str(), row.path, "");
        EXPECT_EQ(p.create_directories(), row.result);
        for (const std::string& d : row.made) {
            struct stat st;
            EXPECT_TRUE(::stat((folder.path() + "/" + d).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << d;
        }
        EXPECT_EQ(p.exists(), row.result);
    }
}

// The confirmation note stands for a record only when its whole record was
// written: what a crash in the middle of a write, an older note or another
// kind of file leaves names none.
TEST_F(Archiving_Fixture, ConfirmationNoteNamesARecordOnlyWhenComplete)
{
    const std::string text = "000000000007 4 aa bb";
    struct Row {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::string read;
    };
    const auto note_bytes = [&](const std::string& path) {
        ConfirmationNote note(path + ".made");
        EXPECT_TRUE(note.Write(text));
        return read_file(path + ".made");
    };
    const Row rows[] = {
        {"written", [&](const std::string& p) { ASSERT_TRUE(ConfirmationNote(p).Write(text)); }, text},
        {"cleared",
         [&](const std::string& p) {
             ConfirmationNote note(p);
             ASSERT_TRUE(note.Write(text));
             ASSERT_TRUE(note.Clear(false));
         },
         ""},
        // The empty record written but not flushed may not be what a crash
        // leaves: the note's name goes instead.
        {"cleared though its flush fails",
         [&](const std::string& p) {
             ConfirmationNote note(p);
             ASSERT_TRUE(note.Write(text));
             auto flush_failure = std::make_unique<FailingFlushes>([](int fd) {
                 char link[64], name[4096] = {};
                 std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
                 return ::readlink(link, name, sizeof name - 1) > 0 && std::strstr(name, ".confirm") != nullptr;
             });
             const bool cleared = note.Clear(true);
             flush_failure.reset();
             ASSERT_TRUE(cleared);
             ASSERT_NE(::access(p.c_str(), F_OK), 0);
         },
         ""},
        {"missing", [](const std::string&) {}, ""},
        {"empty", [](const std::string& p) { write_file(p, ""); }, ""},
        {"text without its check (an older note)", [&](const std::string& p) { write_file(p, text); }, ""},
        {"torn: a digit of the text changed",
         [&](const std::string& p) {
             std::string bytes = note_bytes(p);
             bytes[11] = '8';
             write_file(p, bytes);
         },
         ""},
        {"torn: the line cut before its end",
         [&](const std::string& p) { write_file(p, note_bytes(p).substr(0, text.size() + 10)); }, ""},
        {"a link to a complete note",
         [&](const std::string& p) {
             ASSERT_TRUE(ConfirmationNote(p + ".target").Write(text));
             ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
         },
         ""},
    };
    for (const Row& row : rows) {
        Temp_Folder folder("qva_note");
        const std::string path = folder.path() + "/.confirm-7f000001";
        row.make(path);
        EXPECT_EQ(ConfirmationNote::Read(path), row.read) << row.name;
    }
}

// The note is one file rewritten in place: writes keep its inode and size,
// one removed or replaced under the writer is made again, and texts that do
// not fit its line are refused.
TEST_F(Archiving_Fixture, ConfirmationNoteIsRewrittenInPlace)
{
    Temp_Folder folder("qva_note");
    const std::string path = folder.path() + "/.confirm-7f000001";
    ConfirmationNote note(path);
    ASSERT_TRUE(note.Write("000000000001 4 aa bb"));
    struct stat first;
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    for (int i = 2; i < 20; ++i) {
        const std::string text = "00000000000" + std::to_string(i % 10) + " " + std::to_string(i * 1000) + " cc dd";
        ASSERT_TRUE(note.Write(text));
        EXPECT_EQ(ConfirmationNote::Read(path), text);
        ASSERT_TRUE(note.Clear(false));
        EXPECT_EQ(ConfirmationNote::Read(path), "");
    }
    struct stat later;
    ASSERT_EQ(::stat(path.c_str(), &later), 0);
    EXPECT_EQ(later.st_ino, first.st_ino);
    EXPECT_EQ(later.st_size, off_t(ConfirmationNote::kRecordSize));

    ::unlink(path.c_str());
    ASSERT_TRUE(note.Write("000000000002 4 aa bb"));
    EXPECT_EQ(ConfirmationNote::Read(path), "000000000002 4 aa bb");
    write_file(path + ".other", "x");
    ASSERT_EQ(::rename((path + ".other").c_str(), path.c_str()), 0);
    ASSERT_TRUE(note.Write("000000000003 4 aa bb"));
    EXPECT_EQ(ConfirmationNote::Read(path), "000000000003 4 aa bb");

    errno = 0;
    EXPECT_FALSE(note.Write(std::string(300, '1')));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(note.Write("000000000004 4\naa bb"));
    EXPECT_EQ(ConfirmationNote::Read(path), "000000000003 4 aa bb");
    ASSERT_EQ(::mkfifo((folder.path() + "/fifo").c_str(), 0644), 0);
    EXPECT_FALSE(ConfirmationNote(folder.path() + "/fifo").Write("000000000005 4 aa bb"));
}

// What a run killed at any moment leaves beside and in "Download": the
// temporaries of its replacements (the counter, the note, mark files) go
// whatever their unique names; records, their descriptions and the note stay.
TEST_F(Archiving_Fixture, CleanDownloadFolderRemovesWhatAKilledRunLeft)
{
    struct Row {
        const char* name;
        const char* file; // below the root
        bool stays;
    };
    const Row rows[] = {
        {"counter", "Download.counter", true},
        {"counter temporary of a unique name", "Download.counter.tmpQ7xK2p", false},
        {"counter temporary of the fixed name", "Download.counter.tmp", false},
        {"other file beside Download", "Download.counter.tmpQ7x", true},
        {"note", "Download/.confirm-7f000001", true},
        {"note temporary", "Download/.confirm-7f000001.new.tmpab12CD", false},
        {"description temporary", "Download/000000000003.download.tmpZZ09aa", false},
        {"save descriptor temporary", "Download/000000000004.savedescr.tmp0aZ9bY", false},
        {"described record", "Download/000000000004", true},
        {"its save descriptor", "Download/000000000004.savedescr", true},
        {"hidden data", "Download/.000000000005.part", false},
    };
    Temp_Folder folder("qva_clean");
    const std::string root = folder.path() + "/";
    ::mkdir((root + "Download").c_str(), 0755);
    for (const Row& row : rows)
        write_file(root + row.file, "x");
    ViviZuruvodClient::CleanDownloadFolder(root.c_str());
    for (const Row& row : rows) {
        struct stat st;
        EXPECT_EQ(::lstat((root + row.file).c_str(), &st) == 0, row.stays) << row.name;
    }
}

TEST(Archiving_Storage_Path, FullPathIsThePlainConcatenationAndFollowsChanges)
{
    StoragePath p("/r/", "Download/", "000000000001");
    EXPECT_STREQ(p.full_path().c_str(), "/r/Download/000000000001");
    p.set_name("x");
    EXPECT_STREQ(p.full_path().c_str(), "/r/Download/x");
    p.set_root("/s");
    p.set_path("");
    EXPECT_STREQ(p.full_path().c_str(), "/sx");
    StoragePath copy = p;
    EXPECT_STREQ(copy.full_path().c_str(), "/sx");
    EXPECT_STREQ(StoragePath().full_path().c_str(), "");
}

} // namespace
