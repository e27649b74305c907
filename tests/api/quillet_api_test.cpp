// The configuration library through its C interface, linked as a
// configuration program links it: settings by name, flags, the entry lists,
// the engine-version flag and the settings file shared with the engine.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "api/quillet_test_util.h"
#include "support/keep_odbc_loaded.h"
#include "support/test_paths.h"

namespace {

using namespace quillet_test;

class QuilletApiTest : public QuilletSession {};

// Every general key reads its default before anything is loaded; flags are
// all false.
TEST_F(QuilletApiTest, DefaultsBeforeLoading)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"service_port", ""},
        {"master_qv_url", ""},
        {"qv_url", ""},
        {"storage_root", ""},
        {"storage_path", "/da_storage/"},
        {"db_interface", "sqlite"},
        {"db_enabled", "true"},
        {"db_rebuild_enabled", "false"},
        {"archive_enabled", "true"},
        {"use_mp3", "false"},
        {"mp3_quality", "3"},
        {"mp3_bitrate", "8"},
        {"qv_list", ""},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(Get(key), expected) << key;
    EXPECT_EQ(Get("update-ui", "flags"), "false");
    EXPECT_EQ(Get("no-such-flag", "flags"), "false");
}

// One step of a get/set table: 'S' sets (result "true"/"false"), 'G' gets
// (result the text or "<null>"). Steps run in order on one context.
struct Step {
    char op;
    const char* key;
    const char* value; // set only
    const char* domain;
    const char* expected;
};

TEST_F(QuilletApiTest, GetAndSetByName)
{
    AddArchive("10.0.0.1");
    AddArchive("10.0.0.2");
    AddCdr("10.0.0.1");
    const std::string long_value = "/" + std::string(20000, 'x');
    const Step steps[] = {
        // General keys: texts unchanged; a value the engine would read
        // otherwise (a port, a number) is refused and the old one kept.
        {'S', "service_port", "7456", "params", "true"},
        {'G', "service_port", nullptr, "params", "7456"},
        {'S', "service_port", "not a number", "params", "false"},
        {'S', "service_port", "70000", "params", "false"},
        {'S', "service_port", "0", "params", "false"},
        {'G', "service_port", nullptr, "params", "7456"},
        {'S', "service_port", "", "params", "true"},
        {'S', "service_port", " 7435 ", "params", "true"},
        {'G', "service_port", nullptr, "params", " 7435 "},
        {'S', "mp3_bitrate", "-1", "params", "false"},
        {'S', "mp3_bitrate", "16", "params", "true"},
        {'G', "mp3_bitrate", nullptr, "params", "16"},
        {'S', "mp3_quality", "high", "params", "false"},
        {'S', "master_qv_url", "10.0.0.300", "params", "false"},
        {'S', "storage_path", long_value.c_str(), "params", "true"},
        {'G', "storage_path", nullptr, "params", long_value.c_str()},
        // Booleans: "true" or "false" only, anything else refused.
        {'S', "db_enabled", "TRUE", "params", "false"},
        {'S', "use_mp3", "yes", "params", "false"},
        {'G', "db_enabled", nullptr, "params", "true"},
        {'S', "db_enabled", "false", "params", "true"},
        {'G', "db_enabled", nullptr, "params", "false"},
        {'S', "use_mp3", nullptr, "params", "false"},
        {'G', "use_mp3", nullptr, "params", "false"},
        {'S', "storage_user", "u", "params", "true"},
        {'S', "storage_user", nullptr, "params", "true"},
        {'G', "storage_user", nullptr, "params", ""},
        // Read-only general keys, unknown keys, wrong domains.
        {'S', "qv_url", "10.9.9.9", "params", "false"},
        {'G', "qv_url", nullptr, "params", ""},
        {'S', "qv_password", "p", "params", "false"},
        {'S', "db_interface", "odbc", "Params", "false"},
        {'S', "db_interface", "odbc", "flags", "false"},
        {'G', "db_interface", nullptr, "params", "sqlite"},
        {'S', "no_such_key", "x", "params", "false"},
        {'G', "no_such_key", nullptr, "params", "<null>"},
        {'G', "db_interface", nullptr, "Params", "<null>"},
        {'S', nullptr, "x", "params", "false"},
        {'S', "service_port", "1", nullptr, "false"},
        {'G', nullptr, nullptr, "params", ""},
        {'G', "service_port", nullptr, nullptr, ""},
        // The service password is set, never given out.
        {'S', "service_password", "s3cret", "params", "true"},
        {'G', "service_password", nullptr, "params", "<null>"},
        // Archive entries: a key of the second entry leaves the master
        // fields; one of the first copies its address and password.
        {'S', "10.0.0.2:storage_root", "/b", "params", "true"},
        {'G', "master_qv_url", nullptr, "params", ""},
        {'S', "10.0.0.1:qv_password", "pw1", "params", "true"},
        {'G', "master_qv_url", nullptr, "params", "10.0.0.1"},
        {'G', "master_qv_password", nullptr, "params", "pw1"},
        {'G', "10.0.0.2:storage_root", nullptr, "params", "/b"},
        {'G', "10.0.0.1:storage_root", nullptr, "params", ""},
        {'G', "10.0.0.1:da_enabled", nullptr, "params", "true"},
        {'S', "10.0.0.1:da_enabled", "false", "params", "true"},
        {'G', "10.0.0.1:da_enabled", nullptr, "params", "false"},
        {'G', "10.0.0.3:storage_root", nullptr, "params", "<null>"},
        {'S', "10.0.0.3:storage_root", "/c", "params", "false"},
        {'G', "qv_list", nullptr, "params", "10.0.0.1;10.0.0.2;"},
        // CDR entries: the older names read the newer fields and cannot be
        // set.
        {'S', "10.0.0.1:qv_cdr_username", "reader", "params", "true"},
        {'G', "10.0.0.1:cdr_name", nullptr, "params", "reader"},
        {'S', "10.0.0.1:cdr_name", "other", "params", "false"},
        {'G', "10.0.0.1:qv_cdr_username", nullptr, "params", "reader"},
        {'G', "10.0.0.1:qv_cdr_url", nullptr, "params", "10.0.0.1"},
        {'S', "10.0.0.1:cdr_enabled", "no", "params", "false"},
        {'S', "10.0.0.1:cdr_enabled", "false", "params", "true"},
        {'G', "10.0.0.1:cdr_enabled", nullptr, "params", "false"},
        {'S', "10.0.0.1:extcdr_source", "dsn", "params", "true"},
        {'G', "10.0.0.1:extcdr_source", nullptr, "params", "dsn"},
        {'G', "10.0.0.2:qv_cdr_url", nullptr, "params", "<null>"},
        // Flags are read, never set.
        {'S', "update-ui", "true", "flags", "false"},
        {'G', "update-ui", nullptr, "flags", "false"},
    };
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        const std::string got =
            s.op == 'S' ? Text(SetValue(s.key, s.value, s.domain)) : Text(GetValue(s.key, s.domain));
        EXPECT_EQ(got, s.expected) << "step " << n << ": " << s.op << " " << Text(s.key) << " in "
                                   << Text(s.domain);
    }
}

// Renaming an entry through its own address key moves its keys with it.
TEST_F(QuilletApiTest, SettingAnEntrysAddressRenamesIt)
{
    AddArchive("old");
    AddCdr("cdr-old");
    EXPECT_TRUE(SetValue("old:qv_url", "new", "params"));
    EXPECT_TRUE(SetValue("cdr-old:qv_cdr_url", "cdr-new", "params"));
    EXPECT_EQ(Get("qv_list"), "new;");
    EXPECT_EQ(Get("master_qv_url"), "new");
    EXPECT_EQ(Get("old:storage_root"), "<null>");
    EXPECT_EQ(Get("new:storage_root"), "");
    EXPECT_EQ(Get("cdr-new:qv_cdr_url"), "cdr-new");
}

// One step of an entry-list table: the call, its address, then what the
// lists look like.
struct ListStep {
    bool (*call)(const char*);
    const char* address;
    const char* qv_list;
};

TEST_F(QuilletApiTest, ArchiveList)
{
    const ListStep steps[] = {
        {AddArchive, "a", "a;"},
        {AddArchive, "a", "a;"},
        {AddArchive, "A", "a;A;"},
        {DelArchive, "zz", "a;A;"},
        {AddArchive, nullptr, "a;A;"},
        {DelArchive, nullptr, "a;A;"},
        {DelArchive, "", "a;A;"},
        {AddArchive, "b", "a;A;b;"},
        {DelArchive, "a", "A;b;"},
    };
    int n = 0;
    for (const ListStep& s : steps) {
        ++n;
        EXPECT_TRUE(s.call(s.address)) << "step " << n;
        EXPECT_EQ(Get("qv_list"), s.qv_list) << "step " << n;
    }
    // Addresses the engine could not reach are refused, with the reason.
    for (const char* bad : {"", "127.0.5.300", "a b", "-x", "x..y"}) {
        EXPECT_FALSE(AddArchive(bad)) << bad;
        EXPECT_FALSE(AddCdr(bad)) << bad;
    }
    EXPECT_EQ(Get("qv_list"), "A;b;");
    EXPECT_EQ(Get("", "error"), "\"x..y\" is not an IPv4 address or a host name");
    // Neither add nor delete touches the master fields; a key of the new
    // first entry does.
    EXPECT_EQ(Get("master_qv_url"), "");
    EXPECT_TRUE(SetValue("A:storage_path", "/p", "params"));
    EXPECT_EQ(Get("master_qv_url"), "A");

    // Two entries with one address: a delete removes the first only, and
    // only the first is reached by name.
    EXPECT_TRUE(SetValue("b:storage_path", "/second", "params"));
    EXPECT_TRUE(SetValue("A:qv_url", "b", "params"));
    EXPECT_EQ(Get("qv_list"), "b;b;");
    EXPECT_EQ(Get("b:storage_path"), "/p");
    EXPECT_TRUE(DelArchive("b"));
    EXPECT_EQ(Get("qv_list"), "b;");
    EXPECT_EQ(Get("b:storage_path"), "/second");
    EXPECT_FALSE(SetValue("b:qv_url", "", "params"));
    EXPECT_EQ(Get("qv_list"), "b;");
}

TEST_F(QuilletApiTest, CdrList)
{
    const struct {
        bool (*call)(const char*);
        const char* address;
        const char* probe;    // a key read afterwards
        const char* expected; // its value
    } steps[] = {
        {AddCdr, "c1", "c1:qv_cdr_url", "c1"},
        {AddCdr, "c1", "c1:cdr_enabled", "true"},
        {AddCdr, "C1", "C1:qv_cdr_url", "C1"},
        {DelCdr, "c1", "c1:qv_cdr_url", "<null>"},
        {DelCdr, "c1", "C1:qv_cdr_url", "C1"},
        {AddCdr, nullptr, "C1:qv_cdr_url", "C1"},
        {DelCdr, "", ":qv_cdr_url", "<null>"},
    };
    int n = 0;
    for (const auto& s : steps) {
        ++n;
        EXPECT_TRUE(s.call(s.address)) << "step " << n;
        EXPECT_EQ(Get(s.probe), s.expected) << "step " << n;
    }
    // CDR entries are not archive entries.
    EXPECT_EQ(Get("qv_list"), "");
}

// "update-ui" says whether the engine beside the host program reports
// another version than the library's own.
TEST_F(QuilletApiTest, UpdateUiComparesTheEngineVersion)
{
    const struct {
        const char* engine; // probe name, "" for none, "garbage" for a file that is no library
        const char* expected;
    } cases[] = {
        {"", "false"},
        {"same", "false"},
        {"other", "true"},
        {"noversion", "false"},
        {"garbage", "false"},
        {"other", "true"},
        {"same", "false"},
    };
    const std::string engine = dir_ / "libVelmora.so";
    for (const auto& c : cases) {
        std::filesystem::remove(engine);
        if (std::string(c.engine) == "garbage")
            settings_test::WriteBytes(engine, {'n', 'o', 't', ' ', 'E', 'L', 'F'});
        else if (*c.engine)
            CopyFile(Probe(c.engine), engine);
        EXPECT_TRUE(LoadParams());
        EXPECT_EQ(Get("update-ui", "flags"), c.expected) << c.engine;
    }
}

// The engine library itself beside the host: LoadParams loads it, reads its
// version and unloads it again. Both are stamped by this build, so the
// versions agree. Under AddressSanitizer this also shows that the engine's
// copy of the runtime and the library's stay apart through load, unload
// and DoneApi.
TEST_F(QuilletApiTest, LoadParamsWithTheEngineLibrary)
{
    if (!test_paths::has("Velmora"))
        GTEST_SKIP() << "the engine library libVelmora.so is not built in this tree";
    test_support::KeepOdbcLoaded();
    CopyFile(test_paths::built("Velmora"), dir_ / "libVelmora.so");
    EXPECT_TRUE(LoadParams());
    EXPECT_EQ(Get("update-ui", "flags"), "false");
    EXPECT_TRUE(LoadParams());
    EXPECT_EQ(Get("update-ui", "flags"), "false");
}

// A file saved by the library loads in the engine's settings code, and the
// other way round; a CDR entry without an archive entry does not survive.
TEST_F(QuilletApiTest, SettingsFileSharedWithTheEngine)
{
    EXPECT_TRUE(LoadParams()); // no file yet
    AddArchive("10.1.1.1");
    AddCdr("10.1.1.1");
    AddCdr("10.7.7.7");
    ASSERT_TRUE(SetValue("10.1.1.1:storage_root", "/srv/rec", "params"));
    ASSERT_TRUE(SetValue("10.1.1.1:qv_password", "qvpw", "params"));
    ASSERT_TRUE(SetValue("10.1.1.1:extcdr_name", "ext", "params"));
    ASSERT_TRUE(SetValue("service_password", "svc", "params"));
    ASSERT_TRUE(SetValue("db_rebuild_enabled", "true", "params"));
    EXPECT_TRUE(SaveParams());

    ViviZuruvodSettings engine;
    ASSERT_TRUE(engine.Load(dir_ / "config.bini", kSettingsContainerName));
    ASSERT_EQ(engine.GetArchives().size(), 1u);
    EXPECT_EQ(engine.GetArchives()[0].qv_url, "10.1.1.1");
    EXPECT_EQ(engine.GetArchives()[0].storage_root, "/srv/rec");
    EXPECT_EQ(engine.master_qv_url, "10.1.1.1");
    EXPECT_EQ(engine.master_qv_password, "qvpw");
    EXPECT_EQ(engine.service_password, "svc");
    EXPECT_TRUE(engine.db_rebuild_enabled);
    ASSERT_EQ(engine.GetCdrs().size(), 1u);
    EXPECT_EQ(engine.GetCdrs()[0].extcdr_name, "ext");

    engine.db_rebuild_enabled = false;
    engine.GetArchives()[0].storage_path = "/by-engine";
    ASSERT_TRUE(engine.Save(dir_ / "config.bini", kSettingsContainerName));

    // A fresh context loads what the engine wrote.
    DoneApi();
    ASSERT_TRUE(InitApi());
    EXPECT_EQ(Get("qv_list"), "");
    EXPECT_TRUE(LoadParams());
    EXPECT_EQ(Get("qv_list"), "10.1.1.1;");
    EXPECT_EQ(Get("10.1.1.1:storage_path"), "/by-engine/"); // joined to its root on loading
    EXPECT_EQ(Get("db_rebuild_enabled"), "false");
    EXPECT_EQ(Get("10.1.1.1:extcdr_name"), "ext");
    EXPECT_EQ(Get("10.7.7.7:qv_cdr_url"), "<null>");
}

// A file the library cannot read is never overwritten with defaults, and
// the caller hears that nothing was saved.
TEST_F(QuilletApiTest, SaveAfterAFailedLoadAnswersFalseAndKeepsTheFile)
{
    const std::string damaged = "not a settings file\n";
    {
        std::ofstream f(dir_ / "config.bini", std::ios::binary);
        f << damaged;
    }
    LoadParams();
    ASSERT_TRUE(SetValue("db_path", "/db", "params"));
    EXPECT_FALSE(SaveParams());
    std::ifstream f(dir_ / "config.bini", std::ios::binary);
    std::stringstream kept;
    kept << f.rdbuf();
    EXPECT_EQ(kept.str(), damaged);
}

// Unsaved changes go with DoneApi.
TEST_F(QuilletApiTest, DoneApiDropsUnsavedChanges)
{
    AddArchive("10.2.2.2");
    ASSERT_TRUE(SetValue("db_path", "/db", "params"));
    DoneApi();
    ASSERT_TRUE(InitApi());
    EXPECT_TRUE(LoadParams());
    EXPECT_EQ(Get("qv_list"), "");
    EXPECT_EQ(Get("db_path"), "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.bini"));
}

// Settings that would make a file larger than the loader reads are
// refused, and the file on disk stays loadable with what it held.
TEST_F(QuilletApiTest, SaveOverTheLoadBoundIsRefused)
{
    ASSERT_TRUE(SetValue("db_user_name", "kept", "params"));
    ASSERT_TRUE(SaveParams());
    const auto before = settings_test::ReadBytes(dir_ / "config.bini");
    ASSERT_TRUE(SetValue("db_user_name", std::string(17000000, 'u').c_str(), "params"));
    EXPECT_FALSE(SaveParams());
    EXPECT_EQ(settings_test::ReadBytes(dir_ / "config.bini"), before);
    ASSERT_TRUE(DoneApi());
    ASSERT_TRUE(InitApi());
    ASSERT_TRUE(LoadParams());
    EXPECT_EQ(Get("db_user_name"), "kept");
    ASSERT_TRUE(SetValue("db_path", "/db", "params"));
    EXPECT_TRUE(SaveParams());
}

// Outside InitApi..DoneApi the settings calls fail and leave nothing behind
// for the next session.
TEST_F(QuilletApiTest, CallsOutsideASessionFail)
{
    ASSERT_TRUE(DoneApi());
    EXPECT_FALSE(AddArchive("x"));
    EXPECT_FALSE(DelArchive("x"));
    EXPECT_FALSE(AddCdr("x"));
    EXPECT_FALSE(DelCdr("x"));
    EXPECT_FALSE(SetValue("db_path", "/stray", "params"));
    EXPECT_EQ(Text(GetValue("qv_list", "params")), "<null>");
    EXPECT_EQ(Text(GetValue("update-ui", "flags")), "<null>");
    EXPECT_EQ(Text(GetValue("service", "status")), "<null>");
    EXPECT_FALSE(LoadParams());
    EXPECT_FALSE(SaveParams());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.bini"));
    ASSERT_TRUE(InitApi());
    EXPECT_EQ(Get("qv_list"), "");
    EXPECT_EQ(Get("db_path"), "");
    AddArchive("y");
    ASSERT_TRUE(DoneApi());
    ASSERT_TRUE(InitApi());
    EXPECT_EQ(Get("qv_list"), "") << "DoneApi dropped the unsaved entry";
}

// Settings calls from many threads at once are serialised, not a damaged
// heap: every thread finds its own entry each time.
TEST_F(QuilletApiTest, SettingsCallsFromSixteenThreads)
{
    std::vector<std::thread> threads;
    std::atomic<int> missing{0};
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([t, &missing] {
            const std::string url = "10.16.0." + std::to_string(t);
            const std::string key = url + ":storage_path";
            for (int i = 0; i < 200; ++i) {
                const std::string value = "/p" + std::to_string(t) + "-" + std::to_string(i) + std::string(64, 'v');
                AddArchive(url.c_str());
                SetValue(key.c_str(), value.c_str(), "params");
                SetValue("db_path", value.c_str(), "params");
                // The result buffer is shared by all threads: only whether
                // there is a result is this thread's to look at.
                if (!GetValue(key.c_str(), "params"))
                    ++missing;
                if (i % 2)
                    DelArchive(url.c_str());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(Get("qv_list"), "");
    for (int t = 0; t < 16; ++t)
        AddArchive(("10.16.0." + std::to_string(t)).c_str());
    const std::string list = Get("qv_list");
    EXPECT_EQ(std::count(list.begin(), list.end(), ';'), 16);
}

// Every refusal says why, in words that never repeat the value.
TEST_F(QuilletApiTest, RefusalsSayWhy)
{
    const char* const kBitRateWhy = "mp3_bitrate takes an MP3 bit rate in kbit/s: 8, 16, 24, 32, 40, 48, 56, 64, 80, "
                                    "96, 112, 128, 144, 160, 192, 224, 256 or 320";
    EXPECT_EQ(Get("", "error"), "<null>");
    const struct {
        const char* key;
        const char* value;
        const char* domain;
        const char* why;
    } rows[] = {
        {"use_mp3", "yes", "params", "use_mp3 takes true or false"},
        {"service_port", "abc", "params", "service_port takes a port number from 1 to 65535 (empty for 7456)"},
        {"mp3_quality", "best", "params", "mp3_quality takes a whole number from 0 to 9"},
        {"mp3_quality", "99", "params", "mp3_quality takes a whole number from 0 to 9"},
        {"mp3_quality", "10", "params", "mp3_quality takes a whole number from 0 to 9"},
        {"mp3_quality", "-1", "params", "mp3_quality takes a whole number from 0 to 9"},
        {"mp3_bitrate", "0", "params", kBitRateWhy},
        {"mp3_bitrate", "7", "params", kBitRateWhy},
        {"mp3_bitrate", "1000", "params", kBitRateWhy},
        {"mp3_bitrate", "999999999", "params", kBitRateWhy},
        {"mp3_bitrate", "", "params", kBitRateWhy},
        {"db_sql_time_limit", "0", "params", "db_sql_time_limit takes seconds from 1 to 86400"},
        {"db_sql_time_limit", "86401", "params", "db_sql_time_limit takes seconds from 1 to 86400"},
        {"db_sql_time_limit", "99999999999", "params", "db_sql_time_limit takes seconds from 1 to 86400"},
        {"db_sql_time_limit", "1e3", "params", "db_sql_time_limit takes seconds from 1 to 86400"},
        {"db_interface", "mysql", "params", "db_interface takes sqlite or odbc"},
        {"db_interface", "SQLite", "params", "db_interface takes sqlite or odbc"},
        {"db_interface", "", "params", "db_interface takes sqlite or odbc"},
        {"storage_path", "relative/dir", "params",
         "storage_path takes a folder below storage_root that begins with /, or nothing"},
        {"use_mp33", "true", "params", "no settable key is named use_mp33 (an entry's keys begin with its address and ':')"},
        {"use_mp3", "true", "param", "only the domain params is set, not param"},
        {"127.0.5.99:storage_root", "/x", "params",
         "no settable key is named 127.0.5.99:storage_root (an entry's keys begin with its address and ':')"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_FALSE(SetValue(row.key, row.value, row.domain));
        EXPECT_EQ(Get("", "error"), row.why);
    }
    EXPECT_EQ(Get("use_mp3"), "false");
    ASSERT_TRUE(SetValue("use_mp3", "true", "params"));
    EXPECT_EQ(Get("use_mp3"), "true");
    // The edges that are taken.
    for (const auto& [key, value] : {std::pair{"mp3_quality", "0"}, {"mp3_quality", "9"}, {"mp3_bitrate", "8"}, {"mp3_bitrate", "320"}, {"db_interface", "odbc"}, {"db_interface", "sqlite"}, {"storage_path", "/a/b"}, {"storage_path", ""}, {"db_sql_time_limit", "1"}, {"db_sql_time_limit", "86400"}}) {
        SCOPED_TRACE(std::string(key) + "=" + value);
        EXPECT_TRUE(SetValue(key, value, "params"));
        EXPECT_EQ(Get(key), value);
    }
    // A false is explained by its own reason only: a later false with
    // another cause never shows an older one.
    EXPECT_FALSE(SetValue("use_mp3", "yes", "params"));
    EXPECT_FALSE(InitApi());
    EXPECT_EQ(Get("", "error"), "a session is open already: DoneApi ends it first");
    EXPECT_EQ(Get("no_such_key"), "<null>");
    EXPECT_EQ(Get("", "error"), "no key is named no_such_key");
    ::setenv("VIZ_SCM_ROOT", (dir_ / "no-services").c_str(), 1);
    EXPECT_EQ(GetServiceLogOn(), nullptr);
    ::unsetenv("VIZ_SCM_ROOT");
    EXPECT_EQ(Get("", "error"), "the account of the service Zoverodovez cannot be read (is it installed?)");
}

// A settings file that exists but cannot be read (its key container is
// gone) answers false with the reason; a missing one is a fresh start.
TEST_F(QuilletApiTest, LoadWithoutTheKeyContainerAnswersFalse)
{
    EXPECT_TRUE(LoadParams()) << "no file yet";
    ASSERT_TRUE(SaveParams());
    ASSERT_EQ(::rename((dir_ / "keys").c_str(), (dir_ / "keys.away").c_str()), 0);
    EXPECT_FALSE(LoadParams());
    EXPECT_NE(Get("", "error").find("keys does not exist"), std::string::npos) << Get("", "error");
    EXPECT_FALSE(SaveParams());
    EXPECT_NE(Get("", "error").find("which is kept as it is"), std::string::npos) << Get("", "error");
}

// A second start without a stop is refused, not nested.
TEST_F(QuilletApiTest, SecondInitApiIsRefused)
{
    EXPECT_FALSE(InitApi());
    AddArchive("x");
    EXPECT_EQ(Get("qv_list"), "x;");
    EXPECT_TRUE(DoneApi());
    EXPECT_TRUE(InitApi());
    EXPECT_EQ(Get("qv_list"), "");
}

// The library exports its entry points and the free routines of the records
// its client stubs exchange, and nothing else: above all not its copy of the
// runtime, which a host or the engine would otherwise bind to. It stays
// mapped once loaded, for the service commands' threads.
TEST(QuilletLibrary, ExportsExactlyTheEntryPoints)
{
    const auto [status, out] =
        settings_test::RunShell(std::string("nm -D --defined-only '") + test_paths::built("Quillet") + "' | c++filt");
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> code;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos && line.compare(sp, 3, " T ") == 0)
            code.push_back(line.substr(sp + 3));
        else
            ADD_FAILURE() << "unexpected export " << line;
    }
    std::vector<std::string> expected = {"AddArchive", "AddCdr", "DebugApi",
                                         "DelArchive", "DelCdr", "DoneApi",
                                         "GetServiceLogOn", "GetValue", "InitApi",
                                         "IsServiceInstalled", "IsServiceStopped", "LoadParams",
                                         "RestartServiceAsync", "SaveParams", "SetServiceLogOn",
                                         "SetValue", "StartServiceAsync", "StopServiceAsync",
                                         "WaitServiceCommands"};
    for (const char* t : {"t_status", "t_get_status_ex", "t_get_req", "t_get_res"})
        for (const char* form : {"_Free", "_Free_Clone"})
            expected.push_back(std::string("IPC_DA_Status::") + t + form + "(IPC_DA_Status::" + t + "*)");
    for (const char* t : {"TInitialize", "TInitializeResult", "TSQLExecute", "TDelete", "TDownload", "TStatus",
                          "TCancelOperation", "TSearchText"})
        for (const char* form : {"_Free", "_Free_Clone"})
            expected.push_back(std::string("IPC_DA_DBServer::") + t + form + "(IPC_DA_DBServer::" + t + "*)");
    std::sort(code.begin(), code.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(code, expected) << out;

    const auto [dyn_status, dynamic] = settings_test::RunShell(std::string("readelf -d '") + test_paths::built("Quillet") + "'");
    ASSERT_EQ(dyn_status, 0) << dynamic;
    EXPECT_NE(dynamic.find("NODELETE"), std::string::npos) << dynamic;
}

} // namespace
