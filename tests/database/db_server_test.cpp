// The query server end to end: the servant on a real VURO TCP server on a
// loopback address, against the independent python client
// (tests/peers/ui_db_client.py), over a recording database back end.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/fake_database.h"
#include "engine/database/database_manager.h"
#include "engine/database/db_server_impl.h"
#include "engine/database/sqlite_exception.h"
#include "service/vuro_tcp_server.h"
#include "support/debug_capture.h"
#include "support/run_peer.h"

namespace {

using db_test::Fake_Adapter;
using db_test::Fake_Factory;
using db_test::Fake_Log;

class DbServer : public db_test::Runtime_Fixture {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        factory.setup = [this](Fake_Adapter& a) {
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
        Runtime_Fixture::TearDown();
    }

    void Start(const std::string& password, uint32_t last_octet)
    {
        ViviZuruvodSettings s;
        s.service_password = password;
        s.db_interface = "sqlite";
        DataBaseManager::instance()->Init(s);
        host = "127.0.28." + std::to_string(last_octet);
        const t_ip_address ip = t_ip_address::v4((127u << 24) | (28u << 8) | last_octet);
        static const vuro_module_def* const modules[] = {DBServer_impl::Module(), nullptr};
        server = std::make_unique<VURO_TCP_Server>(0, modules, &ip);
    }

    // The client's lines for the commands, run on one connection.
    std::vector<std::string> Client(const std::string& password, const std::vector<std::string>& commands)
    {
        std::vector<std::string> args{"python3", QVA_SOURCE_DIR "/tests/peers/ui_db_client.py", host,
                                      std::to_string(server->port()), password};
        args.insert(args.end(), commands.begin(), commands.end());
        std::string output;
        EXPECT_EQ(run_peer(args, &output, 60), 0) << output;
        std::vector<std::string> lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::shared_ptr<Fake_Log> log = std::make_shared<Fake_Log>();
    Fake_Factory factory{log};
    int media_rows = 0;
    std::string host;
    std::unique_ptr<VURO_TCP_Server> server;
};

using Lines = std::vector<std::string>;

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
        {65, {"message rows=32 more=1 status=0 ", "message rows=32 more=1 status=0 ",
              "message rows=1 more=0 status=0 "}},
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
    EXPECT_EQ(Client("right", {"sql:select MEDIA_ID from media"}), (Lines{"no result"}));
    EXPECT_EQ(Client("wrong", {"auth", "auth:right"}), (Lines{"auth failed: Wrong password", "auth ok"}));
    EXPECT_EQ(Client("wrong", {"auth", "sql:select MEDIA_ID from media"}),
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
    EXPECT_EQ(Client("", {"auth", "sql:select MEDIA_ID from media"}),
              (Lines{"auth failed: No service password is set", "no result"}));
}

} // namespace
