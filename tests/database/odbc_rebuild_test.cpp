// The index rebuild on the private MariaDB through ODBC: a first fill that
// stops half-way (its records indexed out of order, as four workers do),
// then a new run that goes on from the marker. Every record file ends with
// exactly one row, counted with the mariadb command.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "database/mariadb_database.h"
#include "engine/context/engine_context.h"
#include "engine/database/database_manager.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/decoding/record_post_processing.h"
#include "engine/engine_test_util.h"
#include "support/record_description.h"

namespace {

constexpr int kOdbcRebuildRecords = 300;

class Odbc_Rebuild : public db_test::Runtime_Fixture {
protected:
    void SetUp() override
    {
        Runtime_Fixture::SetUp();
        const std::string why = mariadb.Open(folder.path());
        if (!why.empty())
            GTEST_SKIP() << why;
        EngineContext::instance()->SetHost(&host);
        std::filesystem::create_directories(folder / "db");
        settings.db_interface = "odbc";
        settings.db_source_name = mariadb.name.c_str();
        settings.db_user_name = mariadb.account.user.c_str();
        settings.db_password = mariadb.account.password.c_str();
        settings.db_root = folder.path() + "/";
        settings.db_path = "db/";
        settings.storage_root = folder.path() + "/";
        settings.storage_path = "storage/";
        ViviZuruvodParams entry;
        entry.storage_root = folder.path() + "/";
        entry.storage_path = "storage/";
        settings.GetArchives().push_back(entry);
        for (int i = 0; i < kOdbcRebuildRecords; ++i) {
            const int day = 1 + i / 100;
            const std::string dir = folder / ("storage/im/2015/01/0" + std::to_string(day) + "/");
            std::filesystem::create_directories(dir);
            char name[32];
            std::snprintf(name, sizeof name, "%012d", i % 100);
            std::ofstream(dir + name + ".txt") << "message " << i << "\n";
            std::ofstream(dir + name + ".descr") << RecordDescription("im", 2015, 1, day);
        }
    }
    void TearDown() override
    {
        DataBaseManager::instance()->Stop();
        EngineContext::instance()->SetHost(nullptr);
        Runtime_Fixture::TearDown();
    }

    // One run of the encoding thread's rebuild; the records it is handed are
    // indexed at once when `take` says so (the others are lost with the run).
    bool RunRebuild(const std::function<bool(int)>& take)
    {
        DataBaseManager::instance()->Init(settings);
        const DecodeJob job = RecordPostProcessingJob();
        int handed = 0;
        EncodingThreadOptions options;
        options.push = [&](DecodeTask* task) {
            if (take(handed++))
                job(*task);
            delete task;
            return true;
        };
        options.settings_file = folder / "config.bini";
        DataEncodingThread thread(&settings, DataBaseManagerIndex(), options);
        EXPECT_TRUE(thread.Scan());
        return thread.rebuilding();
    }

    db_test::Mariadb_Database mariadb;
    engine_test::Fake_Host host;
    ViviZuruvodSettings settings;
};

TEST_F(Odbc_Rebuild, AStoppedFirstFillGoesOnWithOneRowPerRecord)
{
    // The first fill of the new index: a third of the records, not in order,
    // then the run ends without the end of the rebuild.
    EXPECT_TRUE(RunRebuild([](int i) { return i < 200 && i % 3 != 1; }));
    EXPECT_EQ(mariadb.Sql("select count(*) from rebuild;"), "1\n");
    EXPECT_EQ(mariadb.Sql("select count(*) from media;"), "133\n");

    // The next run goes on from the marker: everything, each once.
    {
        DataBaseManager::instance()->Init(settings);
        const DecodeJob job = RecordPostProcessingJob();
        EncodingThreadOptions options;
        options.push = [&](DecodeTask* task) {
            job(*task);
            delete task;
            return true;
        };
        options.settings_file = folder / "config.bini";
        DataEncodingThread thread(&settings, DataBaseManagerIndex(), options);
        EXPECT_TRUE(thread.rebuilding());
        ASSERT_TRUE(thread.Scan());
        EXPECT_TRUE(thread.FinishRebuild());
    }
    EXPECT_EQ(mariadb.Sql("select count(*), count(distinct FILENAME) from media; select count(*) from rebuild;"),
              std::to_string(kOdbcRebuildRecords) + "|" + std::to_string(kOdbcRebuildRecords) + "\n0\n");
}

// Two archivers on one index: a rebuild of this archiver's root removes and
// refills only its own rows (a stale one of its own goes); the rows of
// another root, even one whose name begins like this root's, stay with
// their participants. With another archiver's rows present, tables of
// another schema version are not recreated: the run goes on, with the
// refusal as its status.
TEST_F(Odbc_Rebuild, ARebuildKeepsTheRowsOfAnotherArchiver)
{
    const auto run = [&] {
        DataBaseManager::instance()->Init(settings);
        const DecodeJob job = RecordPostProcessingJob();
        EncodingThreadOptions options;
        options.push = [&](DecodeTask* task) {
            job(*task);
            delete task;
            return true;
        };
        options.settings_file = folder / "config.bini";
        DataEncodingThread thread(&settings, DataBaseManagerIndex(), options);
        EXPECT_TRUE(thread.Scan());
        EXPECT_TRUE(thread.FinishRebuild());
    };
    run();
    const std::string own = folder.path() + "/storage/";
    const std::string other = folder.path() + "/storage2/";
    EXPECT_EQ(mariadb.Sql("insert into media (MEDIA_TYPE, FILENAME) values ('im', '" + other +
                          "im/a.txt'), ('im', '" + other + "im/b.txt'), ('im', '" + own +
                          "im/stale.txt'); insert into participants (MEDIA_ID, ROLE) select MEDIA_ID, 1 from "
                          "media where FILENAME like '%/storage2/%';"),
              "");
    const std::string others = "select count(*) from media where FILENAME like '" + other +
        "%'; select count(*) from participants where MEDIA_ID in (select MEDIA_ID from media where FILENAME like '" +
        other + "%');";
    ASSERT_EQ(mariadb.Sql(others), "2\n2\n");

    settings.db_rebuild_enabled = true;
    run();
    EXPECT_EQ(mariadb.Sql(others), "2\n2\n");
    EXPECT_EQ(mariadb.Sql("select count(*), count(distinct FILENAME) from media where FILENAME like '" + own +
                          "%'; select count(*) from media where FILENAME like '%stale%'; select count(*) from "
                          "rebuild;"),
              std::to_string(kOdbcRebuildRecords) + "|" + std::to_string(kOdbcRebuildRecords) + "\n0\n0\n");
    const std::string own_participants =
        "select count(*) from participants where MEDIA_ID not in (select MEDIA_ID from media);";
    EXPECT_EQ(mariadb.Sql(own_participants), "0\n");

    // Another schema version under another archiver's rows: refused, kept.
    DataBaseManager::instance()->Stop();
    EXPECT_EQ(mariadb.Sql("update version set VERSION = '2.5.0';"), "");
    settings.db_rebuild_enabled = true;
    DataBaseManager::instance()->Init(settings);
    EXPECT_NO_THROW({
        DataEncodingThread thread(&settings, DataBaseManagerIndex(), EncodingThreadOptions());
        EXPECT_FALSE(thread.rebuilding());
    });
    EXPECT_EQ(mariadb.Sql(others + " select VERSION from version;"), "2\n2\n2.5.0\n");
    const std::string status = host.DoGetValue("status", "db");
    EXPECT_NE(status.find("rows of another archiver"), std::string::npos) << status;
}

} // namespace
