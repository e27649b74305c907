// The small files of the storage tree: counter files under many threads and
// two archive entries sharing one root, mark files around the read piece
// size, and folder creation.
#include <sys/stat.h>

#include <set>
#include <thread>

#include "archiving_test_util.h"
#include "engine/archiving/record_files.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "support/temp_dir.h"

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

TEST_F(Archiving_Fixture, MarkFileFailuresNameTheFile)
{
    Temp_Folder folder("qva_mark");
    const std::string missing_dir = folder.path() + "/no/such.download";
    try {
        ViviZuruvodClient::SaveSaveDescription(missing_dir.c_str(), "x");
        FAIL() << "no exception";
    } catch (const DARecordCreationFailed& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file (" + missing_dir + ")");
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
                  "Failed to write counter file (" + missing + "/Download.counter): No such file or directory");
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
