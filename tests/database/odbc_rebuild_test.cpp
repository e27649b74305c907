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
#include "engine/control/engine_context.h"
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

} // namespace
