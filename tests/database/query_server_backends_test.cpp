// The query server over both real back ends: the engine's SQLite index and
// the ODBC index on the private MariaDB (skipped with the reason when
// scripts/servers.sh did not start it). Three storage trees of twenty
// records each are indexed through the database manager; the servant runs
// on a real VURO TCP server on a loopback address, and the independent
// python client (tests/peers/ui_db_client.py) authenticates, runs SQL,
// searches, downloads and deletes. Every case expects the same lines from
// both back ends, and what reached the index is read back with the
// independent sqlite3 and mariadb commands.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/mariadb_database.h"
#include "database/sqlite_cli.h"
#include "database/storage_tree.h"
#include "database/ui_client.h"
#include "engine/database/database_adapters.h"
#include "engine/database/database_manager.h"
#include "engine/database/db_server_impl.h"
#include "engine/database/search_job.h"
#include "service/vuro_tcp_server.h"
#include "support/piped_process.h"

namespace {

using db_test::Lines;

constexpr char kPassword[] = "pw";

class Query_Server : public db_test::Runtime_Fixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        odbc = std::string(GetParam()) == "odbc";
        if (odbc) {
            const std::string why = mariadb.Open(folder.path());
            if (!why.empty())
                GTEST_SKIP() << why;
            settings.db_source_name = mariadb.name.c_str();
            settings.db_user_name = mariadb.account.user.c_str();
            settings.db_password = mariadb.account.password.c_str();
        } else if (!db_test::HaveSqliteCli()) {
            GTEST_SKIP() << "the sqlite3 command is not installed";
        }
        storage = folder / "storage";
        std::filesystem::create_directories(folder / "db");
        settings.db_interface = GetParam();
        settings.db_root = folder.path() + "/";
        settings.db_path = "db/";
        settings.storage_root = folder.path() + "/";
        settings.storage_path = "storage/";
        settings.service_password = kPassword;
        DataBaseManager* m = DataBaseManager::instance();
        m->SetAdapterFactory(&EngineAdapters());
        m->Init(settings);
        ASSERT_EQ(m->GetState(), 1);
        for (const char* qv : {"qv1", "qv2", "qv3"})
            db_test::WriteStorageTree(
                folder.path(), [&](const std::string& path, DescriptionParser& d) { m->AddFile(path.c_str(), d); },
                tree, qv);
        ASSERT_FALSE(HasFatalFailure());
        // The media ids by file, as the index holds them.
        const std::string rows = Query("select MEDIA_ID, FILENAME from media order by MEDIA_ID;");
        size_t start = 0;
        for (size_t end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string row = rows.substr(start, end - start);
            const size_t bar = row.find('|');
            ASSERT_NE(bar, std::string::npos) << rows;
            ids.push_back(std::stoul(row.substr(0, bar)));
            files.push_back(row.substr(bar + 1));
        }
        ASSERT_EQ(files.size(), tree.paths.size()) << rows;
        const uint32_t ip = (127u << 24) | (31u << 8) | 1u;
        host = "127.0.31.1";
        static const vuro_module_def* const modules[] = {DBServer_impl::Module(), nullptr};
        const t_ip_address address = t_ip_address::v4(ip);
        server = std::make_unique<VURO_TCP_Server>(0, modules, &address);
    }
    void TearDown() override
    {
        server.reset();
        // The engine's stop closes the index before the runtime ends.
        DataBaseManager::instance()->Stop();
        Runtime_Fixture::TearDown();
    }

    Lines Client(const std::vector<std::string>& commands, const std::string& password = kPassword)
    {
        return db_test::UiClient(host, server->port(), password, commands);
    }

    // What the back end's own command prints for sql: fields split by '|',
    // NULL as empty, one line per row.
    std::string Query(const std::string& sql)
    {
        return odbc ? mariadb.Sql(sql) : db_test::Sqlite3(folder / "db/archive.db", sql);
    }

    // The media id of the tree's file named by its end ("qv1/fax/.../11.pdf").
    std::string IdOf(const std::string& file_end) const
    {
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i].size() >= file_end.size() &&
                files[i].compare(files[i].size() - file_end.size(), file_end.size(), file_end) == 0)
                return std::to_string(ids[i]);
        ADD_FAILURE() << "no record " << file_end;
        return "0";
    }
    static std::string Join(const std::vector<uint32_t>& list)
    {
        std::string text;
        for (uint32_t id : list)
            text += (text.empty() ? "" : ",") + std::to_string(id);
        return text;
    }

    bool odbc = false;
    db_test::Mariadb_Database mariadb;
    ViviZuruvodSettings settings;
    std::string storage;
    db_test::Storage_Tree tree;
    std::vector<uint32_t> ids;      // of the indexed records, ascending
    std::vector<std::string> files; // by the same position
    std::string host;
    std::unique_ptr<VURO_TCP_Server> server;
};

// A wrong digest proves nothing; the right one lets the client see every
// media id, in messages of 32 rows with "more" set on all but the last.
TEST_P(Query_Server, AuthenticatedSelectArrivesInMessagesOf32)
{
    ASSERT_EQ(ids.size(), 60u);
    // The unproven request gets no answer (3 s without one tell), the proven
    // one its answer, however long a loaded machine takes.
    const Lines lines = Client({"quiet:3", "auth:wrong", "sql:select MEDIA_ID from media", "auth", "quiet:60",
                                "sql:select MEDIA_ID from media"});
    ASSERT_EQ(lines.size(), 2u + 1 + 1 + 32 + 1 + 28) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "auth failed: Wrong password");
    EXPECT_EQ(lines[1], "no result");
    EXPECT_EQ(lines[2], "auth ok");
    EXPECT_EQ(lines[3], "message rows=32 more=1 status=0 ");
    EXPECT_EQ(lines[36], "message rows=28 more=0 status=0 ");
    // The back ends may order the rows differently: compared as a set.
    std::set<uint32_t> got;
    for (size_t i = 4; i < lines.size(); ++i) {
        if (i == 36)
            continue;
        ASSERT_EQ(lines[i].rfind("row MEDIA_ID=", 0), 0u) << lines[i];
        got.insert(uint32_t(std::stoul(lines[i].substr(13))));
    }
    EXPECT_EQ(got, std::set<uint32_t>(ids.begin(), ids.end()));
}

// Words written into the record files after indexing; a search over all
// sixty ids reports exactly the records holding them, 32 records a message.
TEST_P(Query_Server, SearchReportsExactlyTheRecordsWithTheWords)
{
    std::vector<uint32_t> both, any;
    for (size_t i = 0; i < ids.size(); ++i) {
        const bool alpha = i % 3 == 0, beta = i % 4 == 1;
        // The words at different places: in the first block, across the
        // seam of the blocks the search reads, and at the end.
        std::string text(SearchJob::kBlock + 2000 + i, '.');
        if (alpha)
            text.replace(i % 2 ? SearchJob::kBlock - 3 : 10, 5, "alpha");
        if (beta)
            text.replace(text.size() - 4, 4, "beta");
        std::ofstream(files[i], std::ios::binary | std::ios::trunc) << text;
        if (alpha && beta)
            both.push_back(ids[i]);
        if (alpha || beta)
            any.push_back(ids[i]);
    }
    // The lines a search gives: found ids split at the 32nd record.
    auto expect = [&](const std::vector<uint32_t>& found) {
        std::vector<uint32_t> first, rest;
        for (uint32_t id : found)
            (std::find(ids.begin(), ids.end(), id) - ids.begin() < 32 ? first : rest).push_back(id);
        return Lines{"search processed=31 found=" + Join(first) + " status=0",
                     "search processed=60 found=" + Join(rest) + " status=0"};
    };
    const std::string all_ids = Join(ids);
    Lines want{"auth ok"};
    for (const Lines& part : {expect(both), expect(any)})
        want.insert(want.end(), part.begin(), part.end());
    EXPECT_EQ(Client({"auth", "search:all:" + all_ids + ":alpha,beta", "search:any:" + all_ids + ":alpha,beta"}), want);
    ASSERT_EQ(both.size(), 5u);
}

// A mu-law record arrives as 16-bit PCM equal to Python's own expansion of
// its file; a fax arrives as stored.
TEST_P(Query_Server, DownloadExpandsMuLawAndSendsOtherFilesAsStored)
{
    const std::string wav_id = IdOf("qv2/callrec/2010/05/06/000000000001.wav");
    const std::string pdf_id = IdOf("qv3/fax/2010/05/06/000000000011.pdf");
    std::string samples;
    for (int i = 0; i < 9000; ++i)
        samples += char(i * 7);
    const std::string wav = folder / "storage/qv2/callrec/2010/05/06/000000000001.wav";
    std::ofstream(wav, std::ios::binary | std::ios::trunc) << db_test::MuLawWav(samples);
    const std::string out = folder / "out";
    std::filesystem::create_directories(out);
    EXPECT_EQ(Client({"auth", "download:" + wav_id + "," + pdf_id + ":" + out}),
              (Lines{"auth ok", "record " + wav_id + " bytes=18044 status=0", "record " + pdf_id + " bytes=1 status=0",
                     "download end status=0 0 "}));
    EXPECT_EQ(db_test::PcmDiffersFromMuLawExpansion(wav, out + "/" + wav_id), "");
    std::ifstream pdf(out + "/" + pdf_id, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pdf), {}), "x");
}

// Deleting two records removes their files, descriptions and rows, and
// nothing of the others.
TEST_P(Query_Server, DeleteRemovesTheFilesTheDescriptionsAndTheRows)
{
    const std::string call = "qv1/callrec/2010/05/06/000000000002";
    const std::string fax = "qv3/fax/2010/05/06/000000000012";
    const std::string doomed = IdOf(call + ".wav") + "," + IdOf(fax + ".tif");
    const std::string counts = "select count(*) from media where MEDIA_ID in (" + doomed +
        "); select count(*) from participants where MEDIA_ID in (" + doomed +
        "); select count(*) from media; select count(*) from participants;";
    ASSERT_EQ(Query(counts), "2\n4\n60\n111\n");
    EXPECT_EQ(Client({"auth", "delete:" + doomed}), (Lines{"auth ok", "delete status=0 "}));
    EXPECT_EQ(Query(counts), "0\n0\n58\n107\n");
    for (const std::string& gone : {call + ".wav", call + ".descr", fax + ".tif", fax + ".descr"})
        EXPECT_FALSE(std::filesystem::exists(storage + "/" + gone)) << gone;
    EXPECT_TRUE(std::filesystem::exists(storage + "/qv1/fax/2010/05/06/000000000012.tif"));
}

// A file name set through the SQL job to a file outside the archive (named
// outright, through "..", or through a link in the archive) is neither read
// nor deleted: the download ends with status 4, a search does not find its
// words, the delete ends with status 2.
TEST_P(Query_Server, FileNamesOutsideTheArchiveAreNeitherReadNorDeleted)
{
    const std::string outside = Write("outside.wav", db_test::MuLawWav("secret"));
    const std::string link = storage + "/qv1/link.wav";
    std::filesystem::create_symlink(outside, link);
    const struct {
        const char* name;
        std::string file;
        bool delete_too; // never for a system file: the tests may run as root
    } cases[] = {
        {"a system file", "/etc/passwd", false},
        {"up and out", storage + "/qv1/../../outside.wav", true},
        {"a link in the archive", link, true},
    };
    const std::string out = folder / "out";
    std::filesystem::create_directories(out);
    size_t k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(ids[k++]);
        Lines want{"auth ok", "message rows=0 more=0 status=0 ", "download end status=4 " + id + " Error reading: " + id,
                   "search processed=1 found= status=0"};
        std::vector<std::string> commands{"auth", "sql:update media set FILENAME='" + c.file + "' where MEDIA_ID = " + id,
                                          "download:" + id + ":" + out, "search:any:" + id + ":secret,root"};
        if (c.delete_too) {
            commands.push_back("delete:" + id);
            want.push_back("delete status=2 The file of record " + id + " is outside the archive");
        }
        EXPECT_EQ(Client(commands), want);
        EXPECT_EQ(Query("select FILENAME from media where MEDIA_ID = " + id + ";"), c.file + "\n");
        EXPECT_FALSE(std::filesystem::exists(out + "/" + id));
    }
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// Client SQL cannot make the server write a file outside the index:
// attaching (SQLite), vacuuming into (SQLite) and selecting into an outfile
// (MariaDB, whose test account lacks the file privilege) all fail, and the
// index is still served afterwards.
TEST_P(Query_Server, SqlCannotCreateFilesOutsideTheIndex)
{
    const std::string evil = folder / "evil.db";
    const Lines lines =
        Client({"auth", "sql:attach database '" + evil + "' as evil", "sql:vacuum into '" + evil + "'",
                "sql:select MEDIA_ID from media into outfile '" + evil + "'", "sql:select count(*) from media"});
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    for (size_t i = 1; i <= 3; ++i)
        EXPECT_EQ(lines[i].rfind("message rows=0 more=0 status=2 ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[4], "message rows=1 more=0 status=0 ");
    EXPECT_EQ(lines[5].substr(lines[5].find('=') + 1), "60");
    EXPECT_FALSE(std::filesystem::exists(evil));
}

// A record whose file name is empty has no file to read or delete: the
// download ends with status 4 and the delete removes its rows. A media id the
// index does not hold is where the back ends differ by design: the SQLite
// index raises "No lines in output" for it, which ends each job with status 2
// (a search too), while the ODBC index gives an empty file name, which reads
// as a file that cannot be opened and deletes nothing.
TEST_P(Query_Server, RecordsWithoutAFile)
{
    const std::string id = std::to_string(ids[0]);
    const std::string out = folder / "out";
    std::filesystem::create_directories(out);
    EXPECT_EQ(Client({"auth", "sql:update media set FILENAME='' where MEDIA_ID = " + id, "download:" + id + ":" + out,
                      "delete:" + id}),
              (Lines{"auth ok", "message rows=0 more=0 status=0 ",
                     "download end status=4 " + id + " Error reading: " + id, "delete status=0 "}));
    const std::string where = " where MEDIA_ID = " + id + ";";
    EXPECT_EQ(Query("select count(*) from media" + where + " select count(*) from participants" + where +
                    " select count(*) from media;"),
              "0\n0\n59\n");

    const std::string second = std::to_string(ids[1]), third = std::to_string(ids[2]);
    std::ofstream(files[1], std::ios::binary | std::ios::trunc) << "word";
    std::ofstream(files[2], std::ios::binary | std::ios::trunc) << "word";
    const Lines unknown = Client({"auth", "download:999:" + out, "search:all:" + second + ",999," + third + ":word",
                                  "delete:999"});
    if (odbc)
        EXPECT_EQ(unknown, (Lines{"auth ok", "download end status=4 999 Error reading: 999", "search processed=3 found=" + second + "," + third + " status=0", "delete status=0 "}));
    else
        EXPECT_EQ(unknown, (Lines{"auth ok", "download end status=2 0 No lines in output", "search processed=1 found= status=2", "delete status=2 No lines in output"}));
    EXPECT_EQ(Query("select count(*) from media;"), "59\n");
}

// Reads of the test process's own file `file` fail with EIO from the
// `when`-th on (strace's fault injection, `when` in its form), until the
// object goes; strace detaches at its end signal.
class Failing_Reads {
public:
    Failing_Reads(const std::string& file, const std::string& when)
        : strace_({"strace", "-f", "-qq", "-o", "/dev/null", "-p", std::to_string(::getpid()), "-e", "trace=read",
                   "-e", "inject=read:error=EIO:when=" + when, "-P", std::filesystem::canonical(file).string()},
                  true, SIGTERM)
    {
    }
    // True once every thread of the process is traced (60 s at most).
    bool Attached()
    {
        for (int waited = 0; waited < 60000 && strace_.started(); waited += 50) {
            bool all = true;
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                std::ifstream status(task.path() / "status");
                std::string line;
                while (std::getline(status, line) && line.rfind("TracerPid:", 0) != 0) {
                }
                all = all && std::atoi(line.c_str() + 10) != 0;
            }
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    Piped_Process strace_;
};

// True once the test process holds `file` open (60 s at most): a job has
// begun reading it.
bool HoldsOpen(const std::string& file)
{
    const std::filesystem::path want = std::filesystem::canonical(file);
    for (int waited = 0; waited < 60000; waited += 50) {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
            if (std::filesystem::read_symlink(fd.path(), ec) == want)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The whole test process, every thread of it (the C library sets the ids
// of all), acts as the account nobody while the object lives, when it runs
// as root; root's ids come back at its end. acting() says whether it does.
class As_Nobody {
public:
    As_Nobody() : acting_(::geteuid() == 0 && ::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0) {}
    ~As_Nobody()
    {
        const bool uid = ::geteuid() != kNobody || ::seteuid(0) == 0;
        const bool gid = ::getegid() != kNobody || ::setegid(0) == 0;
        EXPECT_TRUE(uid && gid) << "root's ids did not come back";
    }
    As_Nobody(const As_Nobody&) = delete;
    As_Nobody& operator=(const As_Nobody&) = delete;
    bool acting() const { return acting_; }

private:
    static constexpr uid_t kNobody = 65534;
    bool acting_;
};

// A record file that fails to read is never reported as sent whole or as
// holding no words: a download that sent fewer bytes than the file held
// ends with status 4, and a search with status 4 naming the record (the
// other record's match still reported).
TEST_P(Query_Server, ARecordThatFailsToReadEndsTheJobWithAnError)
{
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::string out = folder / "out";
    std::filesystem::create_directories(out);
    enum Fault { kFolder,
                 kEio,
                 kTruncated,
                 kNoAccess };
    const struct {
        const char* name;
        Fault fault;
        bool search; // the row applies to a search too
    } rows[] = {
        {"a folder in place of the file", kFolder, true},
        {"reads fail with EIO from the second on", kEio, true},
        {"the file is truncated while it is sent", kTruncated, false},
        {"the file may not be read (mode 000)", kNoAccess, true},
    };
    size_t k = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string good = std::to_string(ids[k]), bad = std::to_string(ids[k + 1]);
        std::ofstream(files[k], std::ios::binary | std::ios::trunc) << "word";
        const std::string& file = files[k + 1];
        k += 2;
        // Large enough that the download waits for the client's buffers
        // long before the end; the word lies at the end.
        const std::string text = std::string(6 << 20, '.') + "word";
        std::filesystem::remove(file);
        if (row.fault == kFolder)
            std::filesystem::create_directory(file);
        else
            std::ofstream(file, std::ios::binary) << text;
        if (row.fault == kNoAccess)
            std::filesystem::permissions(file, std::filesystem::perms::none);
        std::unique_ptr<Failing_Reads> injected;
        if (row.fault == kEio) {
            injected = std::make_unique<Failing_Reads>(file, "2+");
            ASSERT_TRUE(injected->Attached());
        }
        // Root reads any file: as root the row runs as nobody, who may pass
        // through the test's folders but not read the file.
        std::unique_ptr<As_Nobody> as_nobody;
        if (row.fault == kNoAccess && ::geteuid() == 0) {
            std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
            as_nobody = std::make_unique<As_Nobody>();
            ASSERT_TRUE(as_nobody->acting()) << "cannot act as nobody";
        }
        Lines lines;
        if (row.fault == kTruncated) {
            const std::string marker = folder / "resume";
            std::thread client([&] { lines = Client({"auth", "downloadafter:" + marker + ":" + bad + ":" + out}); });
            const bool open = HoldsOpen(file);
            std::filesystem::resize_file(file, 4096);
            std::ofstream(marker) << "";
            client.join();
            std::filesystem::remove(marker);
            ASSERT_TRUE(open);
        } else {
            lines = Client({"auth", "download:" + bad + ":" + out, "search:any:" + good + "," + bad + ":word"});
        }
        injected.reset();
        as_nobody.reset();
        // A file never opened sends nothing for its record; one opened
        // sends some of it and the record's end with status 4.
        size_t next = 1;
        if (row.fault == kEio || row.fault == kTruncated) {
            ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
            const std::string record = "record " + bad + " bytes=";
            ASSERT_EQ(lines[1].rfind(record, 0), 0u) << lines[1];
            EXPECT_LT(std::stoul(lines[1].substr(record.size())), text.size()) << lines[1];
            EXPECT_EQ(lines[1].substr(lines[1].find(' ', record.size())), " status=4");
            next = 2;
        }
        Lines want{"download end status=4 " + bad + " Error reading: " + bad};
        if (row.search)
            want.push_back("search processed=2 found=" + good + " status=4");
        EXPECT_EQ(Lines(lines.begin() + std::min(next, lines.size()), lines.end()), want);
    }
}

// A download cancelled before it is done ends with status 5 and says so,
// not that reading failed.
TEST_P(Query_Server, ACancelledDownloadSaysItWasCancelled)
{
    const std::string id = std::to_string(ids[0]);
    std::ofstream(files[0], std::ios::binary | std::ios::trunc) << std::string(6 << 20, 'c');
    const std::string out = folder / "out";
    std::filesystem::create_directories(out);
    const Lines lines = Client({"auth", "downloadcancel:" + id + ":" + out});
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    const std::string record = "record " + id + " bytes=";
    ASSERT_EQ(lines[1].rfind(record, 0), 0u) << lines[1];
    EXPECT_LT(std::stoul(lines[1].substr(record.size())), 6u << 20) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].find(' ', record.size())), " status=5");
    EXPECT_EQ(lines[2], "download end status=5 " + id + " Cancelled: " + id);
}

// A search mode other than all of and any of is refused, not answered as
// "nothing found".
TEST_P(Query_Server, AnUnknownSearchModeIsRefused)
{
    EXPECT_EQ(Client({"auth", "search:7:" + std::to_string(ids[0]) + ":word"}),
              (Lines{"auth ok", "search processed=0 found= status=2"}));
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Query_Server, ::testing::Values("sqlite", "odbc"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
