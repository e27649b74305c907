// The main job, the whole road: a simulated QV system serving the engine's
// self-test instant messages on a loopback address of its own, one archive
// entry for it written with the project's settings code, and the real
// Sorvald in the console running the real libVelmora.so beside it. The
// twenty messages and the three recorded calls that follow them must end in
// their dated folders as text and WAV with their descriptions, indexed in
// "archive.db" (counted with the sqlite3 command), the archiving thread's
// status must read "Waiting... [23]." and the independent user-interface
// client must find a message by a word in it and download a call.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "../database/sqlite_cli.h"
#include "service/sorvald_test_util.h"
#include "support/archiver_folder.h"
#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/regex_match.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvald_test;

constexpr int kCallSeconds = 2;
constexpr int kRecords = 20 + 3;

// The length of an audio file in seconds, by sox; -1 when it cannot tell.
double SoxSeconds(const std::string& file)
{
    Piped_Process sox({"sox", "--i", "-D", file});
    const std::string out = sox.read_until("", 20000);
    return sox.wait(20000) == 0 ? std::atof(out.c_str()) : -1;
}

const auto* const g_env = service_runtime_env();

// A private program folder with Sorvald and the engine beside it, and the
// storage and database folders of one archive entry.
class MainJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!db_test::HaveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        if (::access(test_paths::python(), X_OK) != 0)
            GTEST_SKIP() << test_paths::python() << " is not installed";
        if (std::system("command -v sox >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "sox is not installed";
        ASSERT_EQ(archiver_.Make(test_paths::built("Sorvald"), test_paths::built("Velmora"), fixed_port_address(0, 29, 2)), "");
    }

    // Starts the simulated QV system; its address text, "" on failure.
    std::string StartQvSystem()
    {
        const std::string address = address_text(fixed_port_address(7100, 29, 1));
        qv_ = std::make_unique<Piped_Process>(
            std::vector<std::string>{test_paths::built("qv_system"), "--address", address, "--self-test", "0", "--recordings",
                                     std::to_string(kCallSeconds)},
            true, SIGTERM);
        const std::string& out = qv_->read_until("\n", 20000);
        if (out.rfind("ready ", 0) != 0) {
            ADD_FAILURE() << "qv_system: " << out;
            return "";
        }
        return address;
    }

    // One archive entry for the QV system at `address`, with its archive
    // root and the index under the test's folder.
    void WriteSettings(const std::string& address)
    {
        ASSERT_TRUE(archiver_.Save(archiver_.Settings(
            {.password = "main-job", .qv_url = address, .storage_root = dir_.path()})));
    }

    // Sorvald in the console, in a working folder of its own.
    void StartSorvald() { archiver_.Start(); }

    std::string Value(const std::string& section, const std::string& key)
    {
        return ControlValue(archiver_.service_address(), archiver_.port(), section, key);
    }

    std::string Rows(const std::string& sql) { return db_test::Sqlite3(dir_ / "db/archive.db", sql); }

    // The archived files of one extension: path below the archive root ->
    // contents.
    std::map<std::string, std::string> Archived(const std::string& extension)
    {
        std::map<std::string, std::string> out;
        const fs::path root = dir_ / "storage";
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == extension)
                out[fs::relative(it->path(), root).string()] = Slurp(it->path().string());
        return out;
    }
    std::map<std::string, std::string> Messages() { return Archived(".txt"); }
    std::map<std::string, std::string> Calls() { return Archived(".wav"); }

    std::string Diagnostics()
    {
        return "console:\n" + Slurp(dir_ / "console.err") + "\ndebug (tail):\n" +
            Slurp(dir_ / "debug.log").substr(0, 4000);
    }

    Temp_Dir dir_;
    std::unique_ptr<Piped_Process> qv_;
    ArchiverFolder archiver_{dir_.path()};
};

TEST_F(MainJob, SelfTestMessagesAreArchivedIndexedAndFound)
{
    const std::string address = StartQvSystem();
    ASSERT_FALSE(address.empty());
    WriteSettings(address);
    StartSorvald();

    const std::string key = address + ":da";
    ASSERT_TRUE(WaitFor([&] { return Value("status", key) == "Waiting... [23]."; }, 60000))
        << Value("status", key) << "\n"
        << Diagnostics();
    ASSERT_TRUE(WaitFor(
        [&] {
            return Messages().size() == 20 && Calls().size() == 3 &&
                Rows("select count(*) from media;") == std::to_string(kRecords) + "\n";
        },
        60000))
        << Messages().size() << " messages, " << Calls().size()
        << " calls, rows: " << Rows("select count(*) from media;") << "\n"
        << Diagnostics();

    // Each message once, as text in its dated folder beside its description.
    const std::string dated = R"(im/\d{4}/\d{2}/\d{2}/\d{12}\.txt)";
    std::set<std::string> texts;
    for (const auto& [path, text] : Messages()) {
        EXPECT_TRUE(regex_full_match(path, dated)) << path;
        EXPECT_TRUE(fs::exists(dir_ / ("storage/" + fs::path(path).replace_extension(".descr").string()))) << path;
        texts.insert(text);
    }
    for (int k = 0; k < 20; ++k)
        EXPECT_EQ(texts.count("Self test enabled! This is a text instant message #" + std::to_string(k) + "\n"), 1u)
            << k;
    // Each call as WAV in its dated folder beside its description, as long
    // as the call.
    const std::string dated_call = R"(callrec/\d{4}/\d{2}/\d{2}/\d{12}\.wav)";
    for (const auto& [path, audio] : Calls()) {
        EXPECT_TRUE(regex_full_match(path, dated_call)) << path;
        EXPECT_EQ(audio.rfind("RIFF", 0), 0u) << path;
        EXPECT_TRUE(fs::exists(dir_ / ("storage/" + fs::path(path).replace_extension(".descr").string()))) << path;
        EXPECT_NEAR(SoxSeconds(dir_ / ("storage/" + path)), kCallSeconds, 0.15) << path;
    }
    EXPECT_EQ(Rows("select count(*) from media where MEDIA_TYPE = 'callrec' and FILENAME like '%.wav';"), "3\n");
    // The index names each file where it lies.
    std::istringstream names(Rows("select FILENAME from media;"));
    for (std::string name; std::getline(names, name);)
        EXPECT_TRUE(fs::exists(name)) << name;
    EXPECT_EQ(Value("status", "service"), "Data Archive Status: Ready");

    // The user-interface client finds the seventh message by a word of it.
    std::vector<std::string> ids;
    std::istringstream id_lines(Rows("select MEDIA_ID from media order by MEDIA_ID;"));
    for (std::string line; std::getline(id_lines, line);)
        ids.push_back(line);
    ASSERT_EQ(ids.size(), size_t(kRecords));
    std::string all;
    for (const std::string& i : ids)
        all += (all.empty() ? "" : ",") + i;
    Piped_Process client({test_paths::python(), test_paths::source("tests/peers/ui_db_client.py"), address_text(archiver_.service_address()),
                          std::to_string(archiver_.port()), "main-job", "auth", "search:all:" + all + ":enabled,#7"});
    ASSERT_EQ(client.wait(60000), 0);
    const std::string seen = client.read_until("", 0);
    EXPECT_NE(seen.find("auth ok"), std::string::npos) << seen;
    std::vector<std::string> found;
    ASSERT_TRUE(regex_find(seen, R"(search processed=23 found=(\S*) status=0)", &found)) << seen;
    ASSERT_NE(found[1], "");
    EXPECT_EQ(found[1].find(','), std::string::npos) << seen;
    // The record found holds the seventh message.
    const std::string file = Rows("select FILENAME from media where MEDIA_ID=" + found[1] + ";");
    EXPECT_EQ(Slurp(file.substr(0, file.size() - 1)), "Self test enabled! This is a text instant message #7\n");

    // The client downloads a call: a WAV file of the call's length.
    std::string call = Rows("select MEDIA_ID from media where MEDIA_TYPE = 'callrec' order by MEDIA_ID limit 1;");
    ASSERT_FALSE(call.empty());
    call.pop_back();
    ::mkdir((dir_ / "downloads").c_str(), 0755);
    Piped_Process download({test_paths::python(), test_paths::source("tests/peers/ui_db_client.py"), address_text(archiver_.service_address()),
                            std::to_string(archiver_.port()), "main-job", "auth", "download:" + call + ":" + dir_ / "downloads"});
    ASSERT_EQ(download.wait(60000), 0);
    const std::string downloaded = download.read_until("", 0);
    EXPECT_NE(downloaded.find("download end status=0"), std::string::npos) << downloaded;
    // sox tells the type by the name.
    ASSERT_EQ(::rename((dir_ / ("downloads/" + call)).c_str(), (dir_ / ("downloads/" + call + ".wav")).c_str()), 0)
        << downloaded;
    EXPECT_NEAR(SoxSeconds(dir_ / ("downloads/" + call + ".wav")), kCallSeconds, 0.15);

    EXPECT_EQ(archiver_.Sorvald().Kill(), 128 + SIGKILL);
}

} // namespace
