// The query server end to end: the servant on a real VURO TCP server on a
// loopback address, against the independent python client
// (tests/peers/ui_db_client.py), over a recording database back end, and
// over the engine's own back ends (SQLite, and MariaDB through ODBC) for
// large results.
#include <atomic>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/fake_database.h"
#include "database/mariadb_database.h"
#include "database/ui_client.h"
#include "engine/database/database_adapters.h"
#include "engine/database/database_manager.h"
#include "engine/database/db_server_impl.h"
#include "engine/database/sqlite_exception.h"
#include "service/vuro_tcp_server.h"
#include "support/debug_capture.h"
#include "support/wait_until.h"

namespace {

using db_test::Fake_Adapter;
using db_test::Fake_Factory;
using db_test::Fake_Log;
using db_test::Lines;
using db_test::run_peer;

class DbServer : public db_test::Runtime_Fixture {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        root = std::string(folder / "archive");
        std::filesystem::create_directories(root);
        factory.setup = [this](Fake_Adapter& a) {
            a.file_name = [this](int64_t id) {
                std::lock_guard<std::mutex> g(files_lock);
                auto it = files.find(id);
                return VIZ_String(it == files.end() ? (root + "/missing").c_str() : it->second.c_str());
            };
            a.sql_result = [this](const char* sql, DbRows* rows, DbColumns* columns) {
                if (std::string(sql) != "select MEDIA_ID from media")
                    throw SQLiteException(1, "no such table: %s", sql);
                columns->push_back("MEDIA_ID");
                for (int i = 0; i < media_rows; ++i)
                    rows->push_back({VIZ_String(std::to_string(1000 + i).c_str())});
            };
        };
        DataBaseManager::instance()->SetAdapterFactory(&factory);
    }
    void TearDown() override
    {
        server.reset();
        // The engine's stop: no job of a released client outlives it.
        DataBaseManager::instance()->Stop();
        Runtime_Fixture::TearDown();
    }

    void Start(const std::string& password, uint32_t last_octet, const std::string& db_root = "",
               const std::function<void(ViviZuruvodSettings&)>& more = nullptr)
    {
        ViviZuruvodSettings s;
        s.db_root = db_root;
        s.db_path = "";
        s.service_password = password;
        s.db_interface = "sqlite";
        s.storage_root = root + "/";
        s.storage_path = "";
        if (more)
            more(s);
        DataBaseManager::instance()->Init(s);
        host = "127.0.28." + std::to_string(last_octet);
        const t_ip_address ip = t_ip_address::v4((127u << 24) | (28u << 8) | last_octet);
        static const vuro_module_def* const modules[] = {DBServer_impl::Module(), nullptr};
        server = std::make_unique<VURO_TCP_Server>(0, modules, &ip);
    }

    // The client's lines for the commands, run on one connection.
    Lines Client(const std::string& password, const std::vector<std::string>& commands)
    {
        return db_test::UiClient(host, server->port(), password, commands);
    }

    enum class Back_End { kSqlite,
                          kOdbc };
    static constexpr int kManyRows = 200000;
    static constexpr const char* kManyRowsQuery = "select MEDIA_ID, FILENAME from media order by MEDIA_ID";

    // Serves the engine's own back end over an index of kManyRows media rows
    // with long file names, written through the query server itself. Empty
    // when ready, else why the back end cannot be used.
    std::string StartFilled(Back_End back, uint32_t last_octet)
    {
        DataBaseManager::instance()->SetAdapterFactory(&EngineAdapters());
        const std::string db = folder / "db";
        std::filesystem::create_directories(db);
        std::string fill;
        if (back == Back_End::kOdbc) {
            const std::string why = odbc.Open(folder.path());
            if (!why.empty())
                return why;
            Start("pw", last_octet, db + "/", [this](ViviZuruvodSettings& s) {
                s.db_interface = "odbc";
                s.db_source_name = odbc.name;
                s.db_user_name = odbc.account.user;
                s.db_password = odbc.account.password;
            });
            fill = "insert into media (MEDIA_ID, MEDIA_TYPE, FILENAME) select seq, 'callrec', concat('/archive/', "
                   "lpad(seq, 120, '0'), '.wav') from seq_1_to_" +
                std::to_string(kManyRows);
        } else {
            Start("pw", last_octet, db + "/");
            fill = "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                std::to_string(kManyRows) +
                ") insert into media (MEDIA_ID, MEDIA_TYPE, FILENAME) select i, 'callrec', "
                "printf('/archive/%0120d.wav', i) from n";
        }
        EXPECT_EQ(Client("pw", {"auth", "sqlsum:" + fill, "sqlsum:select count(*) from media"}),
                  (Lines{"auth ok", "summary messages=1 rows=0 sizes=0x1 more=0x1 status=0x1 sum=0",
                         "summary messages=1 rows=1 sizes=1x1 more=0x1 status=0x1 sum=" + std::to_string(kManyRows)}));
        return "";
    }

    std::shared_ptr<Fake_Log> log = std::make_shared<Fake_Log>();
    db_test::Mariadb_Database odbc;
    Fake_Factory factory{log};
    std::atomic<int> media_rows{0};
    std::string host;
    std::string root;
    // The stored file names by media id. The client that orders the reads
    // is another process, so the lock also tells the race detector.
    void SetFile(int64_t id, const std::string& path)
    {
        std::lock_guard<std::mutex> g(files_lock);
        files[id] = path;
    }
    std::mutex files_lock;
    std::map<int64_t, std::string> files;
    std::unique_ptr<VURO_TCP_Server> server;
};

TEST_F(DbServer, ProvenClientGetsRowsInMessagesOf32)
{
    Debug_Capture capture;
    Start("s3cret", 1);
    media_rows = 33;
    Lines lines = Client("s3cret", {"status", "auth", "sql:select MEDIA_ID from media", "auth"});
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "status 1 "); // stReady
    EXPECT_EQ(lines[1], "auth ok");
    EXPECT_EQ(lines[2], "message rows=32 more=1 status=0 ");
    EXPECT_EQ(lines[3], "row MEDIA_ID=1000");
    EXPECT_EQ(lines[34], "row MEDIA_ID=1031");
    EXPECT_EQ(lines[35], "message rows=1 more=0 status=0 ");
    EXPECT_EQ(lines[36], "row MEDIA_ID=1032");
    EXPECT_EQ(lines.back(), "auth failed: Connection has been initialized already");
    // Neither the password nor the digest reaches the log.
    EXPECT_TRUE(capture.contains("Initialize password ok"));
    EXPECT_FALSE(capture.contains("s3cret"));
    EXPECT_FALSE(capture.contains("digest"));
}

TEST_F(DbServer, RowCountsAndFailuresGiveTheSpecifiedMessages)
{
    Start("pw", 2);
    const struct {
        int rows;
        Lines heads;
    } cases[] = {
        {0, {"message rows=0 more=0 status=0 "}},
        {32, {"message rows=32 more=0 status=0 "}},
        {65, {"message rows=32 more=1 status=0 ", "message rows=32 more=1 status=0 ", "message rows=1 more=0 status=0 "}},
    };
    for (const auto& c : cases) {
        media_rows = c.rows;
        Lines heads;
        for (const auto& l : Client("pw", {"auth", "sql:select MEDIA_ID from media"}))
            if (l.rfind("message", 0) == 0)
                heads.push_back(l);
        EXPECT_EQ(heads, c.heads) << c.rows;
    }
    Lines failed = Client("pw", {"auth", "sql:select nothing"});
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1].rfind("message rows=0 more=0 status=2 ", 0), 0u) << failed[1];
}

TEST_F(DbServer, UnprovenClientsGetNothing)
{
    Start("right", 3);
    media_rows = 1;
    // No answer comes: 3 s without one is enough to tell.
    EXPECT_EQ(Client("right", {"quiet:3", "sql:select MEDIA_ID from media"}), (Lines{"no result"}));
    EXPECT_EQ(Client("wrong", {"auth", "auth:right"}), (Lines{"auth failed: Wrong password", "auth ok"}));
    EXPECT_EQ(Client("wrong", {"quiet:3", "auth", "sql:select MEDIA_ID from media"}),
              (Lines{"auth failed: Wrong password", "no result"}));
    // Repeated wrong proofs cut the connection.
    EXPECT_EQ(Client("wrong", {"auth", "auth", "auth", "auth:right"}),
              (Lines{"auth failed: Wrong password", "auth failed: Wrong password", "auth failed: Wrong password",
                     "connection closed"}));
}

TEST_F(DbServer, EmptyServicePasswordRefusesEveryone)
{
    Start("", 4);
    media_rows = 1;
    EXPECT_EQ(Client("", {"quiet:3", "auth", "sql:select MEDIA_ID from media"}),
              (Lines{"auth failed: No service password is set", "no result"}));
}

TEST_F(DbServer, SearchReportsExactlyTheFilesInTheArchiveHoldingTheWords)
{
    Start("pw", 5);
    std::string ids, want;
    for (int i = 1; i <= 70; ++i) {
        std::string text(5000, 'x');
        if (i % 3 == 0)
            text.replace(4090, 5, "hello"); // across the block boundary
        if (i % 5 == 0)
            text += "abcabcabd world";
        SetFile(i, Write("archive/" + std::to_string(i) + ".wav", text));
        ids += (ids.empty() ? "" : ",") + std::to_string(i);
    }
    // Holds both words but lies outside the archive.
    SetFile(71, Write("outside.wav", "hello world"));
    ids += ",71";
    Lines lines = Client("pw", {"auth", "search:all:" + ids + ":hello,abcabd", "search:any:" + ids + ":"});
    EXPECT_EQ(lines, (Lines{"auth ok", "search processed=31 found=15,30 status=0", "search processed=63 found=45,60 status=0", "search processed=71 found= status=0", "search processed=31 found= status=0", "search processed=63 found= status=0", "search processed=71 found= status=0"}));
}

TEST_F(DbServer, DownloadExpandsMuLawAndSendsOtherFilesAsStored)
{
    Start("pw", 6);
    std::string samples;
    for (int i = 0; i < 9000; ++i)
        samples += char(i * 7);
    const std::string wav = Write("archive/1.wav", db_test::MuLawWav(samples));
    SetFile(1, wav);
    SetFile(2, Write("archive/2.pdf", std::string(5000, 'p')));
    SetFile(4, Write("outside.wav", db_test::MuLawWav("abc")));
    const std::string out = folder / "out";
    std::filesystem::create_directories(out);
    Lines lines = Client("pw", {"auth", "download:1,2:" + out, "download:2,3:" + out, "download:4:" + out});
    EXPECT_EQ(lines, (Lines{"auth ok", "record 1 bytes=18044 status=0", "record 2 bytes=5000 status=0", "download end status=0 0 ", "record 2 bytes=5000 status=0", "download end status=4 3 Error reading: 3", "download end status=4 4 Error reading: 4"}));
    // The PCM equals Python's own mu-law expansion of the file's samples.
    EXPECT_EQ(db_test::PcmDiffersFromMuLawExpansion(wav, out + "/1"), "");
}

TEST_F(DbServer, DeleteRemovesOnlyRecordsInTheArchive)
{
    Start("pw", 7);
    SetFile(1, Write("archive/1.wav", "a"));
    SetFile(2, root + "/gone.wav"); // its file is already gone
    SetFile(3, Write("outside.wav", "c"));
    SetFile(4, Write("archive/4.wav", "d"));
    EXPECT_EQ(Client("pw", {"auth", "delete:1,2,3,4"}),
              (Lines{"auth ok", "delete status=2 The file of record 3 is outside the archive"}));
    std::string calls;
    for (const auto& l : log->lines())
        calls += l + "\n";
    EXPECT_NE(calls.find("DoDeleteRecord(1)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("DoDeleteRecord(2)"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("DoDeleteRecord(3)"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("DoDeleteRecord(4)"), std::string::npos) << calls;
}

TEST_F(DbServer, SqlCannotAttachFilesOutsideTheIndex)
{
    DataBaseManager::instance()->SetAdapterFactory(&EngineAdapters());
    const std::string db = folder / "db";
    std::filesystem::create_directories(db);
    Start("pw", 10, db + "/");
    const std::string evil = folder / "evil.db";
    Lines lines = Client("pw", {"auth", "sql:select MEDIA_ID from media", "sql:attach database '" + evil + "' as evil", "sql:vacuum into '" + evil + "'"});
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "message rows=0 more=0 status=0 ");
    EXPECT_EQ(lines[2].rfind("message rows=0 more=0 status=2 ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("message rows=0 more=0 status=2 ", 0), 0u) << lines[3];
    EXPECT_FALSE(std::filesystem::exists(evil));
    // The engine's stop closes the index before the runtime ends.
    server.reset();
    DataBaseManager::instance()->Stop();
}

TEST_F(DbServer, ManyClientsAtOnce)
{
    Start("pw", 9);
    media_rows = 40;
    for (int i = 1; i <= 10; ++i)
        SetFile(i, Write("archive/" + std::to_string(i) + ".wav", i % 2 ? "odd word" : "even"));
    const std::string out_folder = folder / "dl";
    std::filesystem::create_directories(out_folder);
    std::vector<std::string> outputs(8);
    std::vector<std::thread> clients;
    for (auto& out : outputs)
        clients.emplace_back([&] {
            run_peer(db_test::UiClientArgs(host, server->port(), "pw",
                                           {"auth", "sql:select MEDIA_ID from media",
                                            "search:all:1,2,3,4,5,6,7,8,9,10:word", "download:2:" + out_folder}),
                     &out, 180);
        });
    for (auto& c : clients)
        c.join();
    for (const auto& out : outputs) {
        EXPECT_NE(out.find("auth ok\n"), std::string::npos) << out;
        EXPECT_NE(out.find("message rows=8 more=0 status=0"), std::string::npos) << out;
        EXPECT_NE(out.find("search processed=10 found=1,3,5,7,9 status=0"), std::string::npos) << out;
        EXPECT_NE(out.find("download end status=0 0"), std::string::npos) << out;
    }
}

// The unsent bytes of each TCP socket of this process (the server's) that
// has any, by socket inode. Read from the kernel's tables and the names of
// the descriptors, never through the descriptors themselves, which other
// threads open and close meanwhile.
std::map<std::string, long> DbServerUnsentBytes()
{
    std::set<std::string> mine;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            mine.insert(target.substr(8, target.size() - 9));
    }
    std::map<std::string, long> out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!mine.count(inode))
            continue;
        const long unsent = std::strtol(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
        if (unsent > 0)
            out[inode] = unsent;
    }
    return out;
}

// True once a socket of this process holds unsent bytes that did not move
// for a second: a sender waits on a peer that has stopped reading.
bool DbServerSendIsStalled()
{
    const std::map<std::string, long> before = DbServerUnsentBytes();
    if (before.empty())
        return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::map<std::string, long> after = DbServerUnsentBytes();
    for (const auto& [socket, unsent] : before) {
        const auto it = after.find(socket);
        if (it != after.end() && it->second == unsent)
            return true;
    }
    return false;
}

TEST_F(DbServer, ClientThatStopsReadingDoesNotHoldUpTheStop)
{
    Debug_Capture capture;
    Start("pw", 8);
    // Far more than the socket buffers on the way hold.
    SetFile(1, Write("archive/1.pdf", std::string(32 << 20, 'z')));
    std::string output;
    const std::vector<std::string> args = db_test::UiClientArgs(host, server->port(), "pw", {"auth", "stall:1"});
    std::thread client([&] { run_peer(args, &output, 180); });
    // The job fills the socket buffers and then waits in a callback message.
    EXPECT_TRUE(wait_until([&] { return capture.contains("Initialize password ok"); }));
    EXPECT_TRUE(wait_until(DbServerSendIsStalled, std::chrono::seconds(120))) << capture.text();
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    // Well below the 30 s write limit, with room for a loaded machine.
    const auto deadline = start + std::chrono::seconds(20);
    while (!capture.contains("Connection closed::") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(capture.contains("Connection closed::"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    client.join();
    EXPECT_NE(output.find("stalled"), std::string::npos) << output;
}

// The peak resident size of this process, in kB.
long PeakKb()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Starts counting the peak anew from the present size; that size.
long ResetPeakKb()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return PeakKb();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainMemory = false; // the sanitizers keep freed memory
#else
constexpr bool kPlainMemory = true;
#endif

// 200 000 rows of about 150 bytes: every message of 32 rows, "more" on all
// but the last, and the server never holds much more than one message.
TEST_F(DbServer, LargeResultsAreStreamedInBoundedMemory)
{
    for (Back_End back : {Back_End::kSqlite, Back_End::kOdbc}) {
        SCOPED_TRACE(back == Back_End::kOdbc ? "odbc" : "sqlite");
        const std::string why = StartFilled(back, back == Back_End::kOdbc ? 12 : 11);
        if (!why.empty()) {
            server.reset();
            DataBaseManager::instance()->Stop();
            GTEST_SKIP() << why;
        }
        ASSERT_FALSE(HasFailure());
        const long before = ResetPeakKb();
        const Lines lines = Client("pw", {"auth", std::string("sqlsum:") + kManyRowsQuery});
        const long grown = PeakKb() - before;
        EXPECT_EQ(lines, (Lines{"auth ok", "summary messages=6250 rows=200000 sizes=32x6250 more=1x6249,0x1 "
                                           "status=0x6250 sum=20000100000"}));
        // The whole result as rows of texts takes over 50 MB. The MariaDB
        // driver (3.1.15) reads the whole result set into its own cache
        // (about 30 MB here) before the first row is fetched; it streams
        // only from 3.1.17 on, with NO_CACHE and a forward-only cursor.
        const long bound = back == Back_End::kOdbc ? 45 * 1024 : 12 * 1024;
        if (kPlainMemory) {
            EXPECT_LT(grown, bound) << "kB above " << before;
        }
        RecordProperty(back == Back_End::kOdbc ? "odbc_peak_growth_kb" : "sqlite_peak_growth_kb",
                       std::to_string(grown));
        server.reset();
        DataBaseManager::instance()->Stop();
    }
}

// A client that stops reading while its result is sent under the manager
// lock holds up another client's query and the engine's stop (with the
// server still serving) only for the stall limit, not the connection's write
// limit of 30 s. The bounds sit well below that limit but far above the
// stall limit: a sanitizer build on a loaded machine takes many seconds to
// stop beside a result of 200,000 rows.
TEST_F(DbServer, StalledLargeResultHoldsUpNeitherOthersNorTheStop)
{
    for (Back_End back : {Back_End::kSqlite, Back_End::kOdbc}) {
        SCOPED_TRACE(back == Back_End::kOdbc ? "odbc" : "sqlite");
        const std::string why = StartFilled(back, back == Back_End::kOdbc ? 14 : 13);
        if (!why.empty()) {
            server.reset();
            DataBaseManager::instance()->Stop();
            GTEST_SKIP() << why;
        }
        ASSERT_FALSE(HasFailure());
        Debug_Capture capture;
        const std::vector<std::string> stall =
            db_test::UiClientArgs(host, server->port(), "pw", {"auth", std::string("stallsql:") + kManyRowsQuery});
        std::string stalled;
        std::thread first([&] { run_peer(stall, &stalled, 180); });
        // Once its socket buffers are full, the stalled job waits in a send
        // under the manager lock, until the stall limit cuts it off (which
        // a slow look at the sockets of a loaded machine may only see
        // afterwards).
        EXPECT_TRUE(wait_until([&] { return capture.count("Initialize password ok") >= 1; }));
        const auto stalled_or_cut = [&](size_t closed_before) {
            return wait_until([&] { return capture.count("Connection closed::") > closed_before || DbServerSendIsStalled(); },
                              std::chrono::seconds(120));
        };
        EXPECT_TRUE(stalled_or_cut(0));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Client("pw", {"auth", "sqlsum:select count(*) from media"}),
                  (Lines{"auth ok", "summary messages=1 rows=1 sizes=1x1 more=0x1 status=0x1 sum=200000"}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
        EXPECT_TRUE(wait_until([&] { return capture.contains("Connection closed::"); }));
        first.join();
        EXPECT_NE(stalled.find("stalled"), std::string::npos) << stalled;

        // Again, and this time the engine stops while the client stalls.
        std::thread second([&] { run_peer(stall, &stalled, 180); });
        EXPECT_TRUE(wait_until([&] { return capture.count("Initialize password ok") >= 3; }));
        EXPECT_TRUE(stalled_or_cut(capture.count("Connection closed::")));
        start = std::chrono::steady_clock::now();
        DataBaseManager::instance()->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
        server.reset();
        second.join();
    }
}

} // namespace
