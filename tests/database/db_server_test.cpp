// The query server end to end: the servant on a real VURO TCP server on a
// loopback address, against the independent python client
// (tests/peers/ui_db_client.py), over a recording database back end, and
// over the engine's own back ends (SQLite, and MariaDB through ODBC) for
// large results.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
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
#include "database/sqlite_cli.h"
#include "database/ui_client.h"
#include "engine/database/database_adapters.h"
#include "engine/database/database_manager.h"
#include "engine/database/db_server_impl.h"
#include "engine/database/db_server_log.h"
#include "engine/database/proof_limits.h"
#include "engine/database/search_job.h"
#include "engine/database/sql_execute_job.h"
#include "engine/database/sqlite_exception.h"
#include "service/status_servants.h"
#include "service/vuro_tcp_server.h"
#include "support/debug_capture.h"
#include "support/ipv4.h"
#include "support/piped_process.h"
#include "support/proc_counts.h"
#include "support/regex_match.h"
#include "support/wait_until.h"

namespace {

using db_test::Fake_Adapter;
using db_test::Fake_Factory;
using db_test::Fake_Log;
using db_test::Lines;
using db_test::run_peer;

// A plain TCP client from a chosen loopback address, without a protocol:
// what a hostile peer holds open.
class Held_Socket {
public:
    // wait: connect before returning; otherwise the connection is only
    // begun, as a flood opens them, whatever the server's pace of accepting.
    Held_Socket(uint32_t source, uint32_t address, uint16_t port, bool wait = true)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && (wait || errno != EINPROGRESS)))
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Held_Socket() { ::close(fd_); }
    Held_Socket(const Held_Socket&) = delete;
    Held_Socket& operator=(const Held_Socket&) = delete;

    // False when not all of it could go (closed, or the buffers are full).
    bool Send(const std::string& bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // True when the server closes the connection within the time (what it
    // sends meanwhile is dropped).
    bool SeesEof(int timeout_ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return true;
        }
    }
    // True when something (an answer, or the end) arrives within the time.
    bool Readable(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) > 0;
    }
    // A big-endian XDR word.
    static std::string Word(uint32_t w) { return {char(w >> 24), char(w >> 16), char(w >> 8), char(w)}; }

private:
    int fd_ = -1;
};

enum class Back_End { kSqlite,
                      kOdbc };

class DbServer : public db_test::Runtime_Fixture {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        // Good proofs are routine (level 2); the tests read them.
        VIZ_Debug_Settings dbsrv = dbsrv_group().settings();
        dbsrv.max_level = 2;
        dbsrv_group().set_settings(dbsrv);
        root = std::string(folder / "archive");
        std::filesystem::create_directories(root);
        factory.setup = [this](Fake_Adapter& a) {
            a.file_name = [this](int64_t id) {
                if (id == nameless)
                    throw SQLiteException(1, "no file name for record %lld", static_cast<long long>(id));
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
        DBServer_impl::SetMessageLimitMs(DBServer_impl::kMessageLimitMs);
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

    static constexpr int kManyRows = 200000;
    static constexpr const char* kManyRowsQuery = "select MEDIA_ID, FILENAME from media order by MEDIA_ID";

    // Serves the engine's own back end over an index of `rows` media rows
    // whose file names hold `digits` digits, written through the query
    // server itself in one statement. Empty when ready, else why the back
    // end cannot be used.
    std::string StartFilled(Back_End back, uint32_t last_octet, int rows = kManyRows, int digits = 120)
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
                   "lpad(seq, " +
                std::to_string(digits) + ", '0'), '.wav') from seq_1_to_" + std::to_string(rows);
        } else {
            Start("pw", last_octet, db + "/");
            fill = "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(rows) +
                ") insert into media (MEDIA_ID, MEDIA_TYPE, FILENAME) select i, 'callrec', "
                "printf('/archive/%0" +
                std::to_string(digits) + "d.wav', i) from n";
        }
        // The fill is no endless statement: a loaded machine may need long
        // for it, far beyond the default limit. The client waits for its
        // answer as long as the server lets it run (within the test's own
        // wait for the client).
        constexpr int kFillLimitS = 280;
        DataBaseManager::instance()->SetClientSqlLimitMs(kFillLimitS * 1000);
        EXPECT_EQ(Client("pw", {"auth", "quiet:" + std::to_string(kFillLimitS), "sqlsum:" + fill, "sqlsum:select count(*) from media"}),
                  (Lines{"auth ok", "summary messages=1 rows=0 sizes=0x1 more=0x1 status=0x1 sum=0",
                         "summary messages=1 rows=1 sizes=1x1 more=0x1 status=0x1 sum=" + std::to_string(rows)}));
        DataBaseManager::instance()->SetClientSqlLimitMs(0);
        return "";
    }

    std::shared_ptr<Fake_Log> log = std::make_shared<Fake_Log>();
    db_test::Mariadb_Database odbc;
    Fake_Factory factory{log};
    std::atomic<int> media_rows{0};
    // A record whose file name the index fails to give.
    std::atomic<int64_t> nameless{-1};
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
    Debug_Capture capture;
    Start("right", 3);
    // A wait after failed proofs that no loaded machine outruns.
    ProofLimits::instance()->SetBaseDelay(60000);
    media_rows = 1;
    // No answer comes: 3 s without one is enough to tell.
    EXPECT_EQ(Client("right", {"quiet:3", "sql:select MEDIA_ID from media"}), (Lines{"no result"}));
    EXPECT_EQ(Client("wrong", {"auth", "auth:right"}), (Lines{"auth failed: Wrong password", "auth ok"}));
    EXPECT_EQ(Client("wrong", {"quiet:3", "auth", "sql:select MEDIA_ID from media"}),
              (Lines{"auth failed: Wrong password", "no result"}));
    // Guessing: after a few wrong proofs the address must wait, whatever it
    // sends, and repeated failures cut the connection.
    const std::string wait = "auth failed: Too many failed attempts from this address, try again later";
    EXPECT_EQ(Client("wrong", {"auth", "auth", "auth", "auth:right"}),
              (Lines{"auth failed: Wrong password", "auth failed: Wrong password", wait, "connection closed"}));
    EXPECT_EQ(Client("right", {"auth", "reconnect", "auth"}), (Lines{wait, wait}));
    EXPECT_TRUE(capture.contains("Initialize: 3 failed proofs from 127.0.0.1:"));
    EXPECT_TRUE(capture.contains(", next attempt in 60000 ms"));
}

// The wait after failed proofs ends: the address is served again.
TEST_F(DbServer, AnAddressThatWaitedIsServedAgain)
{
    Start("right", 14);
    ProofLimits::instance()->SetBaseDelay(200);
    EXPECT_EQ(Client("wrong", {"auth", "auth", "auth"}),
              (Lines{"auth failed: Wrong password", "auth failed: Wrong password", "auth failed: Wrong password"}));
    EXPECT_TRUE(wait_until([&] { return Client("right", {"auth"}) == Lines{"auth ok"}; }, std::chrono::seconds(60)));
}

// A second connection from the client's address that names the proven
// client's callback port would have that client answer the challenge: it
// is refused, and the proven client is still served.
TEST_F(DbServer, AProofCannotBeBorrowedFromAnotherClient)
{
    Start("pw", 15);
    media_rows = 1;
    EXPECT_EQ(Client("pw", {"auth", "reflect", "sql:select MEDIA_ID from media"}),
              (Lines{"auth ok", "reflect failed: The callback port belongs to another client",
                     "message rows=1 more=0 status=0 ", "row MEDIA_ID=1000"}));
}

// The log names the peer of every failed and every good proof, and never
// the password, the token or the digest.
TEST_F(DbServer, ProofsAreLoggedWithThePeersAddressAndNoSecret)
{
    Debug_Capture capture;
    Start("Right-Pass-7", 41);
    EXPECT_EQ(Client("Wrong-Guess-9", {"auth"}), (Lines{"auth failed: Wrong password"}));
    EXPECT_EQ(Client("Right-Pass-7", {"auth", "reflect"}),
              (Lines{"auth ok", "reflect failed: The callback port belongs to another client"}));
    const std::string text = capture.text();
    const char* const expected[] = {
        R"(Initialize: \d+ failed proofs from 127\.0\.0\.1:\d+, next attempt in \d+ ms\n)",
        R"(Initialize password ok from 127\.0\.0\.1:\d+\n)",
        R"(Initialize: 127\.0\.0\.1:\d+ named the callback port of another client\n)",
    };
    for (const char* line : expected)
        EXPECT_TRUE(regex_find(text, line)) << line << "\n"
                                            << text;
    EXPECT_EQ(text.find("Right-Pass-7"), std::string::npos) << text;
    EXPECT_EQ(text.find("Wrong-Guess-9"), std::string::npos) << text;
    // Tokens are 32 hex digits, digests 40.
    EXPECT_FALSE(regex_find(text, "[0-9a-fA-F]{32}")) << text;
}

// A client whose last proof failed ends with exit code 3, so that a script
// sees it; one that proved the password ends with 0.
TEST_F(DbServer, AFailedProofEndsTheClientWithExitCode3)
{
    Start("right", 40);
    std::string output;
    EXPECT_EQ(run_peer(db_test::UiClientArgs(host, server->port(), "wrong", {"auth"}), &output, 60), 3) << output;
    EXPECT_EQ(output, "auth failed: Wrong password\n");
    EXPECT_EQ(run_peer(db_test::UiClientArgs(host, server->port(), "right", {"auth"}), &output, 60), 0) << output;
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
        std::string text(SearchJob::kBlock + 5000, 'x');
        if (i % 3 == 0)
            text.replace(SearchJob::kBlock - 2, 5, "hello"); // across the seam of the blocks read
        if (i % 5 == 0)
            text += "abcabcabd world";
        SetFile(i, Write("archive/im/2010/05/06/" + std::to_string(i) + ".wav", text));
        ids += (ids.empty() ? "" : ",") + std::to_string(i);
    }
    // Holds both words but lies outside the archive.
    SetFile(71, Write("outside.wav", "hello world"));
    ids += ",71";
    Lines lines = Client("pw", {"auth", "search:all:" + ids + ":hello,abcabd", "search:any:" + ids + ":"});
    EXPECT_EQ(lines, (Lines{"auth ok", "search processed=31 found=15,30 status=0", "search processed=63 found=45,60 status=0", "search processed=71 found= status=0", "search processed=31 found= status=0", "search processed=63 found= status=0", "search processed=71 found= status=0"}));
}

// The threads of the search of this process that are still there.
int SearchThreads()
{
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "query-search";
    }
    return n;
}

// A search reads its files on several threads, each taking the next 32
// records: the client still gets one message per 32 records in their order
// with exactly their matches, and an end that counts the unreadable files
// from the first in record order, wherever they lie and whichever thread
// is done first. A record whose name the index fails to give ends the
// search after the records before it; a cancel ends it with the records
// reported so far. No thread or descriptor outlives a search.
TEST_F(DbServer, ASearchOnSeveralThreadsReportsInTheOrderOfItsRecords)
{
    Start("pw", 43);
    if (SearchJob::ExtraReaders(400) == 0)
        std::printf("the process may use one core only: every search reads on one thread\n");
    // The client runs in a process the test keeps, whose pipes are counted
    // from its first use on.
    ASSERT_EQ(Client("pw", {"auth"}), Lines{"auth ok"});
    const int fds = proc_open_fds();
    enum Kind { kPlain,
                kMatch,
                kUnreadable, // a folder in place of the file
                kMissing };
    const struct {
        const char* name;
        uint32_t records;
        std::function<Kind(uint32_t id)> kind;
        int64_t nameless; // -1: every name is given
        bool cancel;      // after the first message
    } rows[] = {
        {"matches, unreadable and missing files in every run", 400,
         [](uint32_t id) { return id % 50 == 13 ? kUnreadable : id % 7 == 0 ? kMatch
                               : id % 11 == 5                               ? kMissing
                                                                            : kPlain; },
         -1, false},
        {"one unreadable file, in the last run; matches in the first only", 400,
         [](uint32_t id) { return id == 399 ? kUnreadable : id <= 3 ? kMatch
                                                                    : kPlain; }, -1, false},
        {"unreadable files in the first and last runs only", 399,
         [](uint32_t id) { return id == 30 || id >= 390 ? kUnreadable : id % 13 == 0 ? kMatch
                                                                                     : kPlain; }, -1, false},
        {"the name of the 200th record cannot be had", 400,
         [](uint32_t id) { return id % 5 == 0 ? kMatch : id % 40 == 1 ? kUnreadable
                                                                      : kPlain; }, 200, false},
        {"cancelled after the first message", 20000,
         [](uint32_t id) { return id % 50 == 3 ? kMatch : kPlain; }, -1, true},
    };
    int day = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Files of their own for each row; the long search reads one plain
        // file of 1 MiB again and again, long enough that its cancel comes
        // while it reads however loaded the machine.
        const std::string day_folder = "archive/im/2010/06/" + std::to_string(10 + day++) + "/";
        const std::string plain = row.cancel ? std::string(1 << 20, 'h') : std::string(3000, 'h');
        std::string ids;
        for (uint32_t id = 1; id <= row.records; ++id) {
            const std::string name = day_folder + std::to_string(id) + ".txt";
            const Kind kind = row.kind(id);
            if (kind == kUnreadable)
                std::filesystem::create_directories(folder / name);
            else if (kind == kMatch)
                Write(name, std::string(2000, 'h') + "needle" + std::string(500, 'h'));
            else if (kind == kPlain && (!row.cancel || id == 1))
                Write(name, plain);
            SetFile(id, folder / (kind == kPlain && row.cancel ? day_folder + "1.txt" : name));
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
        }
        nameless = row.nameless;
        const Lines lines = Client("pw", {"auth", std::string(row.cancel ? "searchcancel" : "searchtext") + ":all:" + ids + ":needle"});
        nameless = -1;
        // The lines one thread reading the records in order would give.
        Lines want{"auth ok"};
        std::string found, first_unreadable;
        uint32_t unreadable = 0;
        auto line = [&](uint32_t processed, int status, int value, const std::string& text) {
            return "search processed=" + std::to_string(processed) + " found=" + found +
                " status=" + std::to_string(status) + " value=" + std::to_string(value) + " text=" + text;
        };
        bool ended = false;
        for (uint32_t id = 1; id <= row.records && !ended; ++id) {
            if (int64_t(id) == row.nameless) {
                found.clear();
                want.push_back(line(id - 1, 2, 0, "no file name for record " + std::to_string(id)));
                ended = true;
                break;
            }
            const Kind kind = row.kind(id);
            if (kind == kMatch)
                found += (found.empty() ? "" : ",") + std::to_string(id);
            if (kind == kUnreadable && unreadable++ == 0)
                first_unreadable = std::to_string(id);
            if (id % SearchJob::kRecordsPerMessage == 0) {
                want.push_back(line(id - 1, 0, 0, ""));
                found.clear();
            }
        }
        if (!ended) {
            std::string text;
            if (unreadable)
                text = "Error reading: " + first_unreadable +
                    (unreadable > 1 ? " and " + std::to_string(unreadable - 1) + " more" : "");
            want.push_back(line(row.records, unreadable ? 4 : 0, int(unreadable), text));
        }
        if (row.cancel) {
            // The messages up to the cancel as above, then the end with
            // the count of records reported, before the search's own end.
            ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
            const size_t kept = lines.size() - 1;
            EXPECT_EQ(Lines(lines.begin(), lines.begin() + long(kept)), Lines(want.begin(), want.begin() + long(kept)));
            found.clear();
            const uint32_t processed = uint32_t(kept - 1) * SearchJob::kRecordsPerMessage;
            EXPECT_EQ(lines.back(), line(processed, 5, 0, ""));
            EXPECT_LT(processed, row.records);
        } else {
            EXPECT_EQ(lines, want);
        }
        // Every thread and descriptor of the search ends with it.
        EXPECT_TRUE(wait_until([] { return SearchThreads() == 0; })) << SearchThreads();
        EXPECT_TRUE(wait_until([&] { return proc_open_fds() <= fds; }))
            << proc_open_fds() << " against " << fds << ": " << ::testing::PrintToString(proc_fd_targets());
    }
}

TEST_F(DbServer, DownloadExpandsMuLawAndSendsOtherFilesAsStored)
{
    Start("pw", 6);
    std::string samples;
    for (int i = 0; i < 9000; ++i)
        samples += char(i * 7);
    const std::string wav = Write("archive/callrec/2010/05/06/1.wav", db_test::MuLawWav(samples));
    SetFile(1, wav);
    SetFile(2, Write("archive/fax/2010/05/06/2.pdf", std::string(5000, 'p')));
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
    const std::string day = "archive/im/2010/05/06/";
    SetFile(1, Write(day + "000000000001.txt", "a"));
    SetFile(2, root + "/im/2010/05/06/000000000002.txt"); // its file is already gone
    SetFile(3, Write("outside.wav", "c"));
    SetFile(4, Write(day + "000000000004.txt", "d"));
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

// A row rewritten to name a file of the engine's inside an archive root is
// not a record: the delete is refused and the file stays.
TEST_F(DbServer, DeleteRefusesFilesThatAreNoRecords)
{
    Start("pw", 13);
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"the download counter", Write("archive/Download.counter", "7")},
        {"another counter", Write("archive/im/2010/05/06/.counter", "7")},
        {"a day folder", root + "/im/2010/05/06"},
        {"a folder named like a record", root + "/im/2010/05/07/000000000009.txt"},
        {"a mark in the download folder", Write("archive/Download/000000000005.savedescr", "m")},
    };
    std::filesystem::create_directories(root + "/im/2010/05/07/000000000009.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetFile(5, c.file);
        EXPECT_EQ(Client("pw", {"auth", "delete:5"}),
                  (Lines{"auth ok", "delete status=2 The file of record 5 is outside the archive"}));
        EXPECT_TRUE(std::filesystem::exists(c.file));
    }
    std::string calls;
    for (const auto& l : log->lines())
        calls += l + "\n";
    EXPECT_EQ(calls.find("DoDeleteRecord(5)"), std::string::npos) << calls;
    // A folder is no record to download either.
    const std::string out = folder / "dl";
    std::filesystem::create_directories(out);
    SetFile(6, root + "/im");
    EXPECT_EQ(Client("pw", {"auth", "download:6:" + out}), (Lines{"auth ok", "download end status=4 6 Error reading: 6"}));
}

// A symbolic link planted in the archive could name any file the service
// reads, and a FIFO would hold the download: neither is sent.
TEST_F(DbServer, DownloadRefusesLinksAndFifos)
{
    Start("pw", 42);
    const std::string day = root + "/im/2010/05/06/";
    std::filesystem::create_directories(day);
    const std::string secret = Write("outside.txt", "secret");
    std::filesystem::create_symlink(secret, day + "000000000001.txt");
    ASSERT_EQ(::mkfifo((day + "000000000002.txt").c_str(), 0600), 0);
    SetFile(1, day + "000000000001.txt");
    SetFile(2, day + "000000000002.txt");
    SetFile(3, Write("archive/im/2010/05/06/000000000003.txt", "plain"));
    const std::string out = folder / "links";
    std::filesystem::create_directories(out);
    EXPECT_EQ(Client("pw", {"auth", "download:1:" + out, "download:2:" + out, "download:3:" + out}),
              (Lines{"auth ok", "download end status=4 1 Error reading: 1", "download end status=4 2 Error reading: 2",
                     "record 3 bytes=5 status=0", "download end status=0 0 "}));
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
        SetFile(i, Write("archive/im/2010/05/06/" + std::to_string(i) + ".wav", i % 2 ? "odd word" : "even"));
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
// for 300 ms: a sender waits on a peer that has stopped reading. (Well
// inside the message limit, which ends such a wait after 3 s.)
bool DbServerSendIsStalled()
{
    const std::map<std::string, long> before = DbServerUnsentBytes();
    if (before.empty())
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
    // A limit on each message far beyond this test, so that only the stop
    // can end the download.
    DBServer_impl::SetMessageLimitMs(600000);
    Start("pw", 8);
    // Far more than the socket buffers on the way hold.
    SetFile(1, Write("archive/fax/2010/05/06/1.pdf", std::string(32 << 20, 'z')));
    Piped_Process client(db_test::UiClientArgs(host, server->port(), "pw", {"auth", "stall:1", "hold:600"}));
    EXPECT_NE(client.read_until("stalled\n", 60000).find("stalled"), std::string::npos);
    // The job fills the socket buffers and then waits in a callback message.
    EXPECT_TRUE(wait_until([&] { return capture.contains("Initialize password ok"); }));
    EXPECT_TRUE(wait_until(DbServerSendIsStalled, std::chrono::seconds(120))) << capture.text();
    server.reset();
    // The stop cancelled the send: the connection closed, and not because
    // the message limit ran out.
    EXPECT_TRUE(wait_until([&] { return capture.contains("Connection closed::"); }, std::chrono::seconds(120)))
        << capture.text();
    EXPECT_FALSE(capture.contains("Callback timed out")) << capture.text();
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

// The fastest silent flood a build's server keeps up with on a loaded
// machine: about 200 connections a second with AddressSanitizer; fewer
// with ThreadSanitizer, which makes each connection's thread dear (200 a
// second fell behind at a load of 30 on 8 cores).
#if defined(__SANITIZE_THREAD__)
constexpr bool kPlainMemory = false; // the sanitizers keep freed memory
constexpr int kMostSilentPerSecond = 30;
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainMemory = false;
constexpr int kMostSilentPerSecond = 200;
#else
constexpr bool kPlainMemory = true;
constexpr int kMostSilentPerSecond = 2000;
#endif

// The large results on each back end of the engine, one back end a test
// (a process of its own), so that the two run side by side.
class DbServerBackEnd : public DbServer, public ::testing::WithParamInterface<Back_End> {
protected:
    // Serves GetParam()'s back end filled as StartFilled() does, on
    // 127.0.28.<sqlite_octet> or the next address for ODBC; empty when
    // ready, else why the back end cannot be used.
    std::string StartBackEnd(uint32_t sqlite_octet, int rows = kManyRows, int digits = 120)
    {
        const bool odbc = GetParam() == Back_End::kOdbc;
        return StartFilled(GetParam(), odbc ? sqlite_octet + 1 : sqlite_octet, rows, digits);
    }
};

std::string BackEndName(const ::testing::TestParamInfo<Back_End>& info)
{
    return info.param == Back_End::kSqlite ? "Sqlite" : "Mariadb";
}

// 200 000 rows of about 150 bytes: every message of 32 rows, "more" on all
// but the last, and the server never holds much more than one message.
TEST_P(DbServerBackEnd, LargeResultsAreStreamedInBoundedMemory)
{
    if (const std::string why = StartBackEnd(11); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_FALSE(HasFailure());
    // What is checked is the stream, not the limit of a client's statement:
    // a sanitizer build on a loaded machine takes longer than its 30 s.
    DataBaseManager::instance()->SetClientSqlLimitMs(600000);
    const bool odbc = GetParam() == Back_End::kOdbc;
    const long before = ResetPeakKb();
    const Lines lines = Client("pw", {"auth", std::string("sqlsum:") + kManyRowsQuery});
    const long grown = PeakKb() - before;
    EXPECT_EQ(lines, (Lines{"auth ok", "summary messages=6250 rows=200000 sizes=32x6250 more=1x6249,0x1 "
                                       "status=0x6250 sum=20000100000"}));
    // The whole result as rows of texts takes over 50 MB. The MariaDB
    // driver (3.1.15) reads the whole result set into its own cache (about
    // 30 MB here) before the first row is fetched; it streams only from
    // 3.1.17 on, with NO_CACHE and a forward-only cursor.
    const long bound = odbc ? 45 * 1024 : 12 * 1024;
    if (kPlainMemory) {
        EXPECT_LT(grown, bound) << "kB above " << before;
    }
    RecordProperty(odbc ? "odbc_peak_growth_kb" : "sqlite_peak_growth_kb", std::to_string(grown));
}

// The bytes the socket buffers of one loopback connection hold once its
// reader has stopped reading: the sender's buffer grows up to the largest
// size of tcp_wmem, the reader's keeps the first size of tcp_rmem (it grows
// only while its owner reads, and a stalled client has read next to
// nothing on its callback connection). 0 when the sizes cannot be read.
long StalledConnectionBytes()
{
    long send[3]{}, receive[3]{};
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> send[0] >> send[1] >> send[2];
    std::ifstream("/proc/sys/net/ipv4/tcp_rmem") >> receive[0] >> receive[1] >> receive[2];
    return send[2] > 0 && receive[1] > 0 ? send[2] + receive[1] : 0;
}

// A client that stops reading while its result is sent, and stays
// connected, loses its callback connection to the stall limit, not to the
// connection's write limit of 30 s: the log names the limit that cut it.
// Meanwhile another client is served and the engine stops (with the server
// still serving). How long either takes depends on the machine (a sanitizer
// build on a loaded one takes many seconds for a large result), so each is
// waited for with a generous deadline and the limit is read from the log
// instead. The result is twice what the connection's buffers can hold, in
// rows with file names as long as the index takes: a result that fitted
// would end without a stall, and the cut the test waits for would not come.
TEST_P(DbServerBackEnd, StalledLargeResultHoldsUpNeitherOthersNorTheStop)
{
    const std::string stall_cut = "Callback timed out after " + std::to_string(SQLExecuteJob::kStallLimitMs) + " ms";
    // Each row takes more than its file name's 253 bytes in a message.
    constexpr int kDigits = 240;
    const long buffers = StalledConnectionBytes();
    const int rows = buffers > 0 ? int(std::min<long>(2 * buffers / 253 + 1, kManyRows)) : kManyRows;
    if (const std::string why = StartBackEnd(13, rows, kDigits); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_FALSE(HasFailure());
    Debug_Capture capture;
    // The stalled client stays connected far longer than any limit of the
    // server, so only a limit of the server can end its job.
    const std::vector<std::string> stall = db_test::UiClientArgs(
        host, server->port(), "pw", {"auth", std::string("stallsql:") + kManyRowsQuery, "hold:600"});
    const auto stalled_or_cut = [&](size_t cut_before) {
        return wait_until([&] { return capture.count(stall_cut) > cut_before || DbServerSendIsStalled(); },
                          std::chrono::seconds(120));
    };
    {
        Piped_Process first(stall);
        EXPECT_NE(first.read_until("stalled\n", 60000).find("stalled"), std::string::npos);
        // Once its socket buffers are full, the stalled job waits in a send
        // (a slow look at the sockets of a loaded machine may only see it
        // once the limit has cut it).
        EXPECT_TRUE(stalled_or_cut(0)) << capture.text();
        // Another client's query is answered meanwhile.
        EXPECT_EQ(Client("pw", {"quiet:240", "auth", "sqlsum:select count(*) from media"}),
                  (Lines{"auth ok", "summary messages=1 rows=1 sizes=1x1 more=0x1 status=0x1 sum=" + std::to_string(rows)}));
        EXPECT_TRUE(wait_until([&] { return capture.count(stall_cut) == 1; }, std::chrono::seconds(120)))
            << capture.text();
    }

    // Again, and this time the engine stops while the client stalls.
    Piped_Process second(stall);
    EXPECT_NE(second.read_until("stalled\n", 60000).find("stalled"), std::string::npos);
    EXPECT_TRUE(stalled_or_cut(1)) << capture.text();
    DataBaseManager::instance()->Stop();
    // The statement runs on a connection of its own, so the stop need not
    // wait for it; the limit still cuts the stalled job.
    EXPECT_TRUE(wait_until([&] { return capture.count(stall_cut) == 2; }, std::chrono::seconds(120)))
        << capture.text();
    // Neither job waited out the connection's own write limit.
    EXPECT_EQ(capture.count("Callback timed out after"), 2u) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DbServerBackEnd, ::testing::Values(Back_End::kSqlite, Back_End::kOdbc),
                         BackEndName);

// Client SQL that would crash the engine, reconfigure its connection or
// change the schema is refused with status 2; the service goes on, and
// the engine's connection keeps its journal and its synchronous writes.
TEST_F(DbServer, HostileSqlIsRefusedAndChangesNothing)
{
    DataBaseManager::instance()->SetAdapterFactory(&EngineAdapters());
    const std::string db = folder / "db";
    std::filesystem::create_directories(db);
    Start("pw", 16, db + "/");
    const struct {
        const char* name;
        const char* sql;
    } refused[] = {
        {"tokenizer address", "select fts3_tokenizer('simple')"},
        {"tokenizer from a pointer", "select fts3_tokenizer('evil2', x'4141414141414141')"},
        {"fts3 table over it", "create virtual table pwn using fts3(tokenize=evil2)"},
        {"fts3 table", "create virtual table pwn2 using fts3(a)"},
        {"journal off", "pragma journal_mode=off"},
        {"synchronous off", "pragma synchronous=0"},
        {"writable schema", "pragma writable_schema=1"},
        {"temp store folder", "pragma temp_store_directory='/tmp'"},
        {"cache size", "pragma cache_size=-100000000"},
        {"memory map", "pragma mmap_size=1000000000"},
        {"transaction left open", "begin immediate"},
        {"new table", "create table extra(a)"},
        {"dropped table", "drop table media"},
        {"temp trigger on the engine's inserts", "create temp trigger t after insert on media begin delete from media; end"},
        {"schema table", "delete from sqlite_master"},
        {"extension", "select load_extension('/nonexistent')"},
        {"value too long", "select length(randomblob(2000000))"},
    };
    std::vector<std::string> commands{"auth"};
    for (const auto& c : refused)
        commands.push_back(std::string("sql:") + c.sql);
    for (const char* check : {"pragma journal_mode", "pragma synchronous", "pragma table_info(media)",
                              "select count(*) from media", "select fts3_tokenizer('simple') is null"})
        commands.push_back(std::string("sqlsum:") + check);
    const Lines lines = Client("pw", commands);
    ASSERT_EQ(lines.size(), 1 + std::size(refused) + 5) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "auth ok");
    for (size_t i = 0; i < std::size(refused); ++i)
        EXPECT_EQ(lines[1 + i].rfind("message rows=0 more=0 status=2 ", 0), 0u) << refused[i].name << ": " << lines[1 + i];
    const size_t k = 1 + std::size(refused);
    EXPECT_EQ(lines[k], "summary messages=1 rows=1 sizes=1x1 more=0x1 status=0x1 sum=0");     // "delete"
    EXPECT_EQ(lines[k + 1], "summary messages=1 rows=1 sizes=1x1 more=0x1 status=0x1 sum=2"); // FULL
    EXPECT_EQ(lines[k + 2].rfind("summary messages=1 rows=", 0), 0u) << lines[k + 2];
    EXPECT_NE(lines[k + 2].find("status=0x1"), std::string::npos) << lines[k + 2];
    EXPECT_EQ(lines[k + 3], "summary messages=1 rows=1 sizes=1x1 more=0x1 status=0x1 sum=0");
    EXPECT_EQ(lines[k + 4].rfind("summary messages=1 rows=0 sizes=0x1 more=0x1 status=2x1", 0), 0u) << lines[k + 4];
    // The engine's own connection keeps its write-ahead log (the mode the
    // client asked for took no effect).
    EXPECT_EQ(db_test::Sqlite3(db + "/archive.db", "pragma journal_mode;"), "wal\n");
    EXPECT_EQ(db_test::Sqlite3(db + "/archive.db", "select count(*) from sqlite_master where name in ('extra', 'pwn', 'pwn2');"), "0\n");
    server.reset();
    DataBaseManager::instance()->Stop();
}

// Against the engine's SQLite index: a query that fails after some rows
// ends with one message of no rows and status 2 (the rows read after the
// last full message are dropped); a cancel ends a long statement, whether
// it is still computing or already sending, with a message of status 5.
TEST_F(DbServer, FailedAndCancelledQueriesEndWithAStatusMessage)
{
    DataBaseManager::instance()->SetAdapterFactory(&EngineAdapters());
    const std::string db = folder / "db";
    std::filesystem::create_directories(db);
    Start("pw", 17, db + "/");
    const std::string endless = "with recursive n(i) as (select 1 union all select i + 1 from n) ";
    const Lines lines = Client(
        "pw", {"auth", "sqlsum:with recursive n(i) as (select 1 union all select i + 1 from n where i < 40) insert into media "
                       "(MEDIA_ID, MEDIA_TYPE) select i, 'im' from n",
               "sqlsum:select MEDIA_ID, case when MEDIA_ID = 36 then abs(-9223372036854775807 - 1) else 0 end from "
               "media order by MEDIA_ID",
               "sqlcancel:0.5:" + endless + "select count(*) from n", "sqlcancel:0.5:" + endless + "select i from n", "sqlsum:select count(*) from media"});
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "summary messages=1 rows=0 sizes=0x1 more=0x1 status=0x1 sum=0");
    EXPECT_EQ(lines[2], "summary messages=2 rows=32 sizes=32x1,0x1 more=1x1,0x1 status=0x1,2x1 sum=528 "
                        "text=Error during step: integer overflow");
    EXPECT_EQ(lines[3], "summary messages=1 rows=0 sizes=0x1 more=0x1 status=5x1 sum=0");
    // Full messages until the cancel, then the end.
    EXPECT_NE(lines[4].find(" more=1x"), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find(",0x1 status=0x"), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find(",5x1 sum="), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5], "summary messages=1 rows=1 sizes=1x1 more=0x1 status=0x1 sum=40");
    server.reset();
    DataBaseManager::instance()->Stop();
}

// A client that stops reading its callbacks with five downloads running
// holds at most its share of the workers, and each of its messages waits
// at most the message limit: another client's SQL is answered while the
// downloads wait, and the stalled downloads are cut once the limit has
// passed (the stalled client stays connected, so only that limit could).
// The limit here is 20 s, not the engine's 3 s, so that a loaded machine
// has the time to see the stall and serve the other client within it.
TEST_F(DbServer, AStalledClientDoesNotTakeEveryWorker)
{
    Debug_Capture capture;
    constexpr int kLimitMs = 20000;
    DBServer_impl::SetMessageLimitMs(kLimitMs);
    Start("pw", 18);
    media_rows = 3;
    SetFile(1, Write("archive/fax/2010/05/06/1.pdf", std::string(8 << 20, 'z')));
    Piped_Process stalled(db_test::UiClientArgs(host, server->port(), "pw",
                                                {"auth", "stall:1", "stall:1", "stall:1", "stall:1", "stall:1", "hold:600"}));
    EXPECT_NE(stalled.read_until("stalled\nstalled\nstalled\nstalled\nstalled\n", 60000).find("stalled"),
              std::string::npos);
    // The downloads fill the socket buffers and wait in a send.
    EXPECT_TRUE(wait_until(DbServerSendIsStalled, std::chrono::seconds(60))) << capture.text();
    // Another client (another address: the stalled one's later requests
    // wait behind its own) is answered while the downloads still wait.
    std::string other;
    EXPECT_EQ(run_peer(db_test::LoadClientArgs("127.0.35.18", host, server->port(), "pw",
                                               {"auth", "sql:select MEDIA_ID from media"}),
                       &other, 120),
              0)
        << other;
    EXPECT_EQ(other.rfind("auth ok\nsql rows=3 status=0 ", 0), 0u) << other;
    EXPECT_FALSE(capture.contains("Callback timed out")) << capture.text();
    EXPECT_TRUE(wait_until([&] {
        return capture.contains("Callback timed out after " + std::to_string(kLimitMs) + " ms");
    },
                           std::chrono::seconds(120)))
        << capture.text();
}

// Four addresses of one host fill the host's share of the port with
// connections that only idle or drip: a proven client and a status call
// from the same host are still served, each taking the place of the oldest
// connection that has proven nothing, and the port never holds more than
// its cap.
TEST_F(DbServer, IdleAndDrippingConnectionsDoNotLockThePortOut)
{
    Start("pw", 19);
    media_rows = 1;
    std::vector<std::unique_ptr<Held_Socket>> held;
    for (uint32_t source : {ip4(127, 0, 29, 1), ip4(127, 0, 29, 2), ip4(127, 0, 29, 5), ip4(127, 0, 29, 6)})
        for (int i = 0; i < 16; ++i)
            held.push_back(std::make_unique<Held_Socket>(source, ip4(127, 0, 28, 19), server->port()));
    for (size_t i = 0; i < held.size(); i += 2)
        held[i]->Send(std::string("\x80\x00\x00\x28", 4)); // a record that never ends
    EXPECT_TRUE(wait_until([&] { return server->live_count() == server->host_share(); })) << server->live_count();
    // Held from before: past the time a newcomer is kept for its proof.
    std::this_thread::sleep_for(VURO_TCP_Server::kNewcomerGrace);
    EXPECT_EQ(Client("pw", {"status", "auth", "sql:select MEDIA_ID from media", "reconnect", "status"}),
              (Lines{"status 1 ", "auth ok", "message rows=1 more=0 status=0 ", "row MEDIA_ID=1000", "status 1 "}));
    EXPECT_LE(server->live_count(), VURO_TCP_Server::default_max_connections);
    // The oldest went first.
    EXPECT_TRUE(held[0]->SeesEof());
    for (size_t i = 0; i < held.size(); i += 2)
        held[i]->Send("x");
}

// Newcomers keep arriving from four addresses of one host, each making
// one status call and staying open, while a client connects, proves the
// password and runs SQL, again and again: the client's newcomer keeps its
// place through its proof, the flood's answered connections make room.
TEST_F(DbServer, AFloodOfNewcomersDoesNotKeepAProvingClientOut)
{
    Start("pw", 23);
    media_rows = 1;
    const uint16_t port = server->port();
    std::string status;
    for (uint32_t w : {1u, 2u, 0x69010002u, 0xEAA796FBu})
        status += Held_Socket::Word(w);
    const std::string call = Held_Socket::Word(0x80000000u | uint32_t(status.size())) + status;
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    for (uint8_t source : {1, 2, 5, 6}) {
        flood.emplace_back([&, source] {
            // Each keeps what the server keeps open, so the port stays full
            // however slowly a loaded machine accepts, and opens the next
            // once its call was answered (or its connection closed): as
            // fast as the server serves, never faster.
            std::deque<std::unique_ptr<Held_Socket>> mine;
            while (!stop.load()) {
                mine.push_back(std::make_unique<Held_Socket>(ip4(127, 0, 30, source), ip4(127, 0, 28, 23), port));
                mine.back()->Send(call);
                mine.back()->Readable(10000);
                if (mine.size() > 64) {
                    mine.erase(std::remove_if(mine.begin(), mine.end(), [](auto& h) { return h->SeesEof(1); }),
                               mine.end());
                    while (mine.size() > 64)
                        mine.pop_front();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    EXPECT_TRUE(wait_until([&] { return server->live_count() >= server->host_share(); }, std::chrono::seconds(120)))
        << server->live_count();
    int served = 0;
    for (int i = 0; i < 4; ++i)
        served += Client("pw", {"auth", "sql:select MEDIA_ID from media"}) ==
            Lines{"auth ok", "message rows=1 more=0 status=0 ", "row MEDIA_ID=1000"};
    stop.store(true);
    for (std::thread& t : flood)
        t.join();
    EXPECT_EQ(served, 4);
    EXPECT_LE(server->live_count(), VURO_TCP_Server::default_max_connections);
}

// Connections that prove nothing, opened at 30, 200 and 2,000 a second from
// one address of the client's host or from several, each held for 2.5 s
// (inside its grace), silent or sending a byte or a few (a call begun and
// never finished), while a client connects, proves the password and runs a
// statement every second: every attempt is answered, also when its proof
// takes longer than the grace and than the flood's connections live. What arrived of the
// flood held at most its share of the places (a loaded machine may open
// fewer than asked: the server's doing is what counts). The sanitizer
// builds stop earlier (kMostSilentPerSecond).
TEST_F(DbServer, SilentConnectionsAtAnyRateDoNotKeepAClientOut)
{
    Start("pw", 24);
    media_rows = 1;
    const uint16_t port = server->port();
    const std::string one_byte("\x80", 1), a_few("\x80\x00\x00", 3);
    // Addresses enough that each holds one place at a time.
    std::vector<uint8_t> many;
    for (uint8_t source = 1; source <= 64; ++source)
        many.push_back(source);
    const struct {
        const char* name;
        int per_second;
        std::vector<uint8_t> sources;
        std::string sent;
        // How long the client's callback takes to answer the proof: past
        // the grace, and past the age of every connection of the flood.
        int proof_seconds = 0;
    } rows[] = {
        {"20 a second, each address holding one place", 20, many, ""},
        {"20 a second, each address holding one place, while each proof takes 4 s", 20, many, "", 4},
        {"30 a second from one address", 30, {1}, ""},
        {"200 a second from one address", 200, {1}, ""},
        {"2,000 a second from one address", 2000, {1}, ""},
        {"30 a second from four addresses", 30, {1, 2, 5, 6}, ""},
        {"200 a second from four addresses", 200, {1, 2, 5, 6}, ""},
        {"2,000 a second from four addresses", 2000, {1, 2, 5, 6}, ""},
        {"one byte each, 50 a second from two addresses", 50, {1, 2}, one_byte},
        {"one byte each, 400 a second from two addresses", 400, {1, 2}, one_byte},
        {"a few bytes each, 200 a second from four addresses", 200, {1, 2, 5, 6}, a_few},
        {"a few bytes each, 2,000 a second from four addresses", 2000, {1, 2, 5, 6}, a_few},
    };
    using Clock = std::chrono::steady_clock;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.per_second > kMostSilentPerSecond) {
            // A server built with a sanitizer accepts far slower than that:
            // the kernel's listen queue fills with connections already
            // closed, and a client waits behind them whatever the server's
            // rules. The normal build runs every row.
            std::printf("left out in this build: %s\n", row.name);
            continue;
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> flood;
        for (uint8_t source : row.sources) {
            flood.emplace_back([&, source] {
                const auto period = std::chrono::microseconds(1000000 * row.sources.size() / row.per_second);
                struct Held {
                    Clock::time_point opened;
                    std::unique_ptr<Held_Socket> socket;
                    bool sent;
                };
                std::deque<Held> mine;
                auto next = Clock::now();
                while (!stop.load()) {
                    const auto now = Clock::now();
                    while (!mine.empty() && now - mine.front().opened > std::chrono::milliseconds(2500))
                        mine.pop_front();
                    // Its bytes go once the connection is made.
                    for (Held& h : mine)
                        h.sent = h.sent || h.socket->Send(row.sent);
                    if (now < next) {
                        std::this_thread::sleep_until(std::min(next, now + std::chrono::milliseconds(5)));
                        continue;
                    }
                    // Begun without waiting for the server: on a loaded
                    // machine a full listen queue makes a connect wait
                    // seconds, and the flood would fall far below its rate.
                    mine.push_back({now, std::make_unique<Held_Socket>(ip4(127, 0, 31, source), ip4(127, 0, 28, 24), port, false), row.sent.empty()});
                    next += period;
                }
            });
        }
        // The most places the flood held while the client came and went.
        std::atomic<bool> sampled{false};
        std::atomic<size_t> most{0};
        std::thread sampler([&] {
            while (!sampled.load()) {
                most.store(std::max(most.load(), server->live_count()));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // The flood reached the server.
        EXPECT_TRUE(wait_until([&] { return server->live_count() > 0; }, std::chrono::seconds(60)));
        int served = 0;
        constexpr int kAttempts = 5;
        for (int i = 0; i < kAttempts; ++i) {
            const auto start = Clock::now();
            const Lines lines = Client("pw", {"slowproof:" + std::to_string(row.proof_seconds), "auth", "sql:select MEDIA_ID from media"});
            served += lines == Lines{"auth ok", "message rows=1 more=0 status=0 ", "row MEDIA_ID=1000"};
            EXPECT_EQ(lines, (Lines{"auth ok", "message rows=1 more=0 status=0 ", "row MEDIA_ID=1000"}));
            std::this_thread::sleep_until(start + std::chrono::seconds(1));
        }
        stop.store(true);
        for (std::thread& t : flood)
            t.join();
        sampled.store(true);
        sampler.join();
        EXPECT_EQ(served, kAttempts);
        // The flood's share, and the client's place.
        EXPECT_LE(most.load(), (row.sources.size() == 1 ? server->address_share() : server->host_share()) + 1);
        // The flood's connections are gone before the next row.
        EXPECT_TRUE(wait_until([&] { return server->live_count() == 0; }, std::chrono::seconds(60)))
            << server->live_count();
    }
}

// Statements announced at 60 MiB and sent in part, without a proof, are
// cut at the module's record limit: the server holds a bounded amount.
TEST_F(DbServer, HalfSentLargeStatementsKeepMemoryBounded)
{
    Start("pw", 20);
    const long before = ResetPeakKb();
    std::vector<std::unique_ptr<Held_Socket>> peers;
    const std::string chunk(4000, 'x');
    for (int i = 0; i < 16; ++i) {
        peers.push_back(std::make_unique<Held_Socket>(ip4(127, 0, 29, 3), ip4(127, 0, 28, 20), server->port()));
        // An SQLExecute whose statement declares 60 MiB, in 4 KB fragments.
        std::string head;
        for (uint32_t w : {uint32_t(i), 2u, 0x69010103u, 0xEAA796FBu, 1u, 60u << 20})
            head += Held_Socket::Word(w);
        peers.back()->Send(Held_Socket::Word(uint32_t(head.size() + chunk.size())) + head + chunk);
        for (int k = 0; k < 512 && peers.back()->Send(Held_Socket::Word(uint32_t(chunk.size())) + chunk); ++k) {
        }
    }
    for (auto& p : peers)
        EXPECT_TRUE(p->SeesEof());
    if (kPlainMemory) {
        EXPECT_LT(PeakKb() - before, 64 * 1024);
    }
    EXPECT_TRUE(wait_until([&] { return server->connection_count() == 0; }));
}

// A connection that starts with the query server and does not prove the
// password soon is closed, though it keeps sending calls.
TEST_F(DbServer, UnprovenConnectionsAreClosedSoon)
{
    Start("pw", 21);
    Held_Socket peer(ip4(127, 0, 29, 4), ip4(127, 0, 28, 21), server->port());
    std::string status;
    for (uint32_t w : {1u, 2u, 0x69010002u, 0xEAA796FBu})
        status += Held_Socket::Word(w);
    const std::string call = Held_Socket::Word(0x80000000u | uint32_t(status.size())) + status;
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        closed = !peer.Send(call) || peer.SeesEof(1000);
    }
    EXPECT_TRUE(closed);
}

// On the service port, beside the status module whose requests are small:
// a client may send a long statement once it has proven the password, not
// before (its connection is cut).
TEST_F(DbServer, LongStatementsOnlyFromProvenClients)
{
    Start("pw", 22);
    static const vuro_module_def* const both[] = {IPC_DA_Status_module_def(), DBServer_impl::Module(), nullptr};
    const t_ip_address ip = t_ip_address::v4(ip4(127, 0, 28, 23));
    server = std::make_unique<VURO_TCP_Server>(0, both, &ip);
    host = "127.0.28.23";
    const std::string long_sql = "select length('" + std::string(100000, 'x') + "')";
    // No answer comes: three seconds tell, as for the other unproven clients.
    EXPECT_EQ(Client("pw", {"quiet:3", "sql:" + long_sql, "status"}), (Lines{"no result", "connection closed"}));
    // The fake index answers any other statement with a failure.
    const Lines proven = Client("pw", {"auth", "sql:" + long_sql, "status"});
    ASSERT_EQ(proven.size(), 3u) << ::testing::PrintToString(proven);
    EXPECT_EQ(proven[1].rfind("message rows=0 more=0 status=2 no such table: select length(", 0), 0u);
    EXPECT_EQ(proven[2], "status 1 ");
}

} // namespace
