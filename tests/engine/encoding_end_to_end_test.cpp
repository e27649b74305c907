// The encoding thread with the engine context, four decode workers and the
// SQLite index: a downloaded record ends dated and indexed (a call whose RTP
// was mostly refused with its capture beside it), and a forced rebuild,
// also one stopped midway and resumed, indexes every record once.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../database/sqlite_cli.h"
#include "../decoding/capture_builder.h"
#include "../decoding/decoding_test_util.h"
#include "engine/context/engine_context.h"
#include "engine/database/database_manager.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/decoding/record_post_processing.h"
#include "engine_test_util.h"
#include "media_rows.h"
#include "platform/keys/key_container.h"
#include "support/record_description.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using db_test::HaveSqliteCli;
using db_test::Sqlite3;
using decoding_test::SharedCapture;

void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class EncodingEndToEnd : public engine_test::Engine_Fixture {
protected:
    void SetUp() override
    {
        Engine_Fixture::SetUp();
        if (!HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        capture_ = SharedCapture("rtp_pcmu_recv.pcap");
        if (capture_.empty())
            GTEST_SKIP() << "the shared capture rtp_pcmu_recv.pcap is missing";
        ::setenv(platform::keys::kKeyDirectoryEnv, (folder_.path() + "/keys").c_str(), 1);
        fs::create_directories(folder_.path() + "/keys");
        root_ = folder_.path() + "/st/";
        fs::create_directories(root_ + "Download");
        ViviZuruvodParams entry;
        entry.storage_root = folder_.path();
        entry.storage_path = "/st/";
        settings_.GetArchives().push_back(entry);
        settings_.db_root = folder_.path() + "/";
        settings_.db_path = "db/";
        settings_.service_port = "4712";
        settings_.mp3_bitrate = "16";
        fs::create_directories(folder_.path() + "/db");
        db_ = folder_.path() + "/db/archive.db";
        settings_file_ = folder_.path() + "/config.bini";
        ASSERT_TRUE(settings_.Save(settings_file_, kSettingsContainerName));
        EngineContext::instance()->SetHost(&host_);
        EngineContext::instance()->AttachDecodeQueue(std::make_shared<DecodeQueue>(RecordPostProcessingJob()));
    }

    void TearDown() override
    {
        if (thread_)
            StopThread();
        if (DecodeQueue* queue = EngineContext::instance()->GetDecodeQueue())
            queue->Stop();
        DataBaseManager::instance()->Stop();
        EngineContext::instance()->SetHost(nullptr);
        ::unsetenv(platform::keys::kKeyDirectoryEnv);
        Engine_Fixture::TearDown();
    }

    void StartThread()
    {
        EncodingThreadOptions options;
        options.settings_file = settings_file_;
        options.pass_wait_ms = 500;
        thread_ = std::make_unique<DataEncodingThread>(&settings_, DataBaseManagerIndex(), options);
        thread_->start();
    }

    void StopThread()
    {
        thread_->stop();
        EngineContext::instance()->GetRecordEvent().signal();
        thread_->wait();
        thread_.reset();
    }

    std::string Query(const std::string& sql) { return Sqlite3(db_, sql); }

    int Rows() { return engine_test::media_rows(); }

    bool WaitForRows(int count)
    {
        if (wait_until([&] { return Rows() == count; }))
            return true;
        std::string tree;
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            tree += entry.path().string() + "\n";
        ADD_FAILURE() << "rows: " << Rows() << "\ntree:\n"
                      << tree;
        return false;
    }

    // Drops a downloaded record into "Download" the way the archiving thread
    // does: data first, then its description, renamed to ".tmpdescr" when
    // complete.
    void Drop(const std::string& number, const std::string& data, const std::string& type)
    {
        Write(root_ + "Download/" + number, data);
        Write(root_ + "Download/" + number + ".download", RecordDescription(type, 2015, 10, 23));
        fs::rename(root_ + "Download/" + number + ".download", root_ + "Download/" + number + ".tmpdescr");
        EngineContext::instance()->GetRecordEvent().signal();
    }

    Temp_Folder folder_{"enc_e2e"};
    std::string capture_, root_, db_, settings_file_;
    ViviZuruvodSettings settings_;
    engine_test::Fake_Host host_;
    std::unique_ptr<DataEncodingThread> thread_;
};

TEST_F(EncodingEndToEnd, DownloadedRecordsAreIndexedAndARebuildIndexesEachOnce)
{
    // A new index: the first pass is a rebuild of the empty tree. The run's
    // "Ready" is published first; the rebuild's walk stands in for it and
    // gives it back when the rebuild ends.
    EngineContext::instance()->SetStatus(kStatusReady);
    StartThread();
    ASSERT_TRUE(host_.WaitForStatus("Reindexing directory " + root_, 1, 20000));
    ASSERT_TRUE(host_.WaitForStatus(kStatusReady, 2, 20000));

    std::ifstream in(capture_, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    Drop("000000000001", bytes.str(), "callrec");
    ASSERT_TRUE(WaitForRows(1));
    const std::string day = root_ + "callrec/2015/10/23/";
    EXPECT_EQ(Query("select FILENAME from media;"), day + "000000000000.wav\n");
    EXPECT_TRUE(fs::exists(day + "000000000000.wav"));
    EXPECT_FALSE(fs::exists(root_ + "Download/000000000001.tmpdescr"));
    EXPECT_TRUE(DataBaseManagerIndex().HasRecord((day + "000000000000").c_str()));
    EXPECT_FALSE(DataBaseManagerIndex().HasRecord((day + "00000000000").c_str()));
    EXPECT_FALSE(DataBaseManagerIndex().HasRecord((day + "000000000000' or '1'='1").c_str()));
    EXPECT_EQ(Query("select count(*) from media;"), "1\n");
    // A call that goes on in a codec the decoder does not know (G.722 from
    // 3 s on): stored with what decoded, its capture kept beside it, and no
    // name of it left in Download.
    decoding_test::CaptureFile switched = decoding_test::CaptureFile::Read(capture_);
    ASSERT_EQ(switched.size(), 514u);
    for (auto& r : switched.records())
        if (r.time_us - switched.records().front().time_us >= 3000000)
            r.bytes[29] = 9;
    const std::vector<uint8_t> switched_bytes = switched.Bytes();
    Drop("000000000010", std::string(switched_bytes.begin(), switched_bytes.end()), "callrec");
    ASSERT_TRUE(WaitForRows(2));
    EXPECT_EQ(Query("select FILENAME from media order by FILENAME;"),
              day + "000000000000.wav\n" + day + "000000000001.wav\n");
    EXPECT_EQ(decoding_test::ReadBytes(day + "000000000001.pcap"), switched_bytes);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(root_ + "Download/000000000010"); }));
    for (int i = 2; i <= 9; ++i)
        Drop("00000000000" + std::to_string(i), "voice " + std::to_string(i), "vm");
    ASSERT_TRUE(WaitForRows(10));
    StopThread();

    // A forced rebuild, stopped after three records were queued.
    settings_.db_rebuild_enabled = true;
    ASSERT_TRUE(settings_.Save(settings_file_, kSettingsContainerName));
    {
        int pushed = 0;
        EncodingThreadOptions options;
        options.settings_file = settings_file_;
        options.push = [&pushed](DecodeTask* task) {
            return ++pushed <= 3 && EngineContext::instance()->GetDecodeQueue()->Push(task);
        };
        DataEncodingThread stopped(&settings_, DataBaseManagerIndex(), options);
        ASSERT_TRUE(stopped.Scan());
        ASSERT_TRUE(WaitForRows(3));
    }
    // The next run resumes and finishes the rebuild.
    StartThread();
    ASSERT_TRUE(host_.WaitForStatus("Reindexing directory " + root_, 2, 20000));
    ASSERT_TRUE(host_.WaitForStatus(kStatusReady, 3, 20000));
    // The kept capture beside its record adds no record to the rebuild.
    ASSERT_TRUE(WaitForRows(10));
    EXPECT_EQ(Query("select count(distinct FILENAME) from media;"), "10\n");
    StopThread();

    ViviZuruvodSettings stored;
    ASSERT_TRUE(stored.Load(settings_file_, kSettingsContainerName));
    EXPECT_FALSE(stored.db_rebuild_enabled);
    ViviZuruvodSettings expected = settings_;
    expected.db_rebuild_enabled = false;
    EXPECT_EQ(stored.BuildBlob(), expected.BuildBlob());
}

} // namespace
