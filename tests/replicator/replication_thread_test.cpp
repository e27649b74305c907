// The replication thread and its pass, end to end: the QVN node peer program
// (tests/peers/qvn_node) stands for the QV system, listening for tunnels on
// port 7505 of a loopback address of this process and mapping its
// "port:3306" to the private MariaDB, which holds the QV side's "cdrdb" and
// the external "cdrext" (scripts/servers.sh). The thread loop's own rules
// (gates, waits, escaping failures) run over a stand-in pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../database/sqlite_cli.h"
#include "engine/context/engine_context.h"
#include "settings/settings.h"
#include "engine/odbc/db_exception.h"
#include "engine/replicator/data_replicator_thread.h"
#include "qvnet/pipe2qvn_proxy.h"
#include "qvnet/qvn_srv.h"
#include "service/service_control_interface.h"
#include "support/debug_capture.h"
#include "support/loopback.h"
#include "support/piped_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kQvnPort = 7505;
const std::string kDone = "CDR DB synchronization is done.";
const std::string kInProgress = "CDR DB synchronization in progress.";

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string FirstLine(const std::string& file)
{
    std::string line;
    std::ifstream in(file);
    std::getline(in, line);
    return line;
}

std::string ReadFile(const std::string& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The texts a thread published, in order; read while the thread writes.
struct Statuses : CdrStatusSink {
    void SetCdrStatus(const VIZ_String& text, const VIZ_String& entry) override
    {
        std::lock_guard<std::mutex> g(lock);
        texts.emplace_back(text.c_str());
        entries.emplace_back(entry.c_str());
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> g(lock);
        return texts;
    }
    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> g(lock);
        return entries;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return texts.size();
    }
    bool Has(const std::string& text)
    {
        for (const std::string& t : Texts())
            if (t == text)
                return true;
        return false;
    }
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<std::string> entries;
};

// Stops the thread and returns how long it took to end.
std::chrono::milliseconds StopTime(VIZ_Thread& thread)
{
    const auto start = Clock::now();
    thread.stop_and_wait();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::string Joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& t : texts)
        out += "  " + t + "\n";
    return out;
}

class ReplicationPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = Env("QVA_MARIADB_PORT");
        account_ = FirstLine(Env("QVA_CDR_ACCOUNT_FILE"));
        ext_password_ = FirstLine(Env("QVA_CDREXT_PASSWORD_FILE"));
        if (port_.empty() || account_.empty() || ext_password_.empty() || Env("QVA_CDR_DSN").empty() ||
            Env("QVA_CDREXT_DSN").empty())
            GTEST_SKIP() << "the private MariaDB with cdrdb and cdrext (scripts/servers.sh servers_start) is missing";
        LibCGlobalInit();
        qvn_global_init();
        pipe2qvn_set_directory(VIZ_String((dir_ / "pipes").c_str()));
        started_ = true;
    }
    void TearDown() override
    {
        if (!started_)
            return;
        peer_.reset();
        qvn_global_cleanup();
        LibCGlobalDone();
    }

    // The QV system's stand-in on 127.B.x.y:7505, its tunnel log at level 2
    // in peer.log.
    std::string StartPeer(uint8_t x, uint8_t y)
    {
        const std::string address = address_text(fixed_port_address(kQvnPort, x, y));
        const std::string settings = dir_ / "peer.ini";
        {
            std::ofstream f(settings);
            f << "[Debug_Manager]\nlog_device=" << (dir_ / "peer.log") << "\nenabled=1\n"
              << "[qvn_tunnel]\nenabled=1\nmax_level=2\nprint_tid=1\nprint_ms_time=1\nprint_gname=1\n";
        }
        peer_ = std::make_unique<Piped_Process>(
            std::vector<std::string>{QVN_NODE_PEER_PROGRAM, "--address", address, "--port", std::to_string(kQvnPort),
                                     "--map-port", "3306=" + port_, "--log-settings", settings},
            false);
        const std::string ready = peer_->read_line(20000);
        peer_->close_output();
        EXPECT_EQ(ready, "ready " + address + ":" + std::to_string(kQvnPort));
        return address;
    }
    std::string PeerLog() { return ReadFile(dir_ / "peer.log"); }

    CdrParams Entry(const std::string& url)
    {
        CdrParams e;
        e.qv_cdr_url = url;
        e.qv_cdr_source = Env("QVA_CDR_DSN");
        e.qv_cdr_username = "archiver";
        e.qv_cdr_password = "unused";
        e.extcdr_source = Env("QVA_CDREXT_DSN");
        e.extcdr_name = Env("QVA_CDREXT_USER");
        e.extcdr_password = ext_password_;
        return e;
    }

    // The `mariadb` client as the test account on cdrext: what it prints,
    // errors included.
    std::string External(const std::string& sql)
    {
        const std::string cnf = Env("QVA_ODBC_PASSWORD_FILE");
        return db_test::RunCommand("mariadb --defaults-extra-file='" + cnf.substr(0, cnf.rfind('/')) +
                                   "/client.cnf' -N -e '" + sql + "' cdrext 2>&1");
    }

    std::vector<std::string> PipesLeft()
    {
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(dir_ / "pipes", ec))
            left.push_back(f.path().filename());
        return left;
    }

    Temp_Folder dir_;
    std::unique_ptr<Piped_Process> peer_;
    std::string port_, account_, ext_password_;
    bool started_ = false;
};

// A pass over a QV database holding only "version" copies it and ends with
// "done", through a tunnel whose peer opened the channel to its database
// port; the account word appears in no text or log line of ours. The next
// pass finds "version" on the target and pauses before it compares the
// creation times: a stop there ends the thread at once, without "done".
TEST_F(ReplicationPass, AVersionOnlyDatabaseIsCopiedThroughTheTunnelAndAStopEndsEveryWait)
{
    Debug_Capture debug;
    // Every line these groups can write, so that none may show the account.
    for (const char* group : {"replicator", "odbc", "qvn_srv", "qvn_tunnel", "pipe2qvn"}) {
        VIZ_Debug_Settings all;
        all.max_level = 9;
        VIZ_Debug_Manager::instance()->set_group_settings(group, all, true);
    }
    ASSERT_EQ(External("drop table if exists version"), "");
    const std::string url = StartPeer(36, 1);
    ReplicationWaits waits; // the engine's own
    {
        Statuses status;
        DataReplicatorThread thread(Entry(url), status, VIZ_String(account_.c_str()), waits);
        thread.start();
        ASSERT_TRUE(wait_until([&] { return status.Has(kDone); }, 60s)) << Joined(status.Texts()) << debug.text();
        EXPECT_EQ(status.Texts(), (std::vector<std::string>{kInProgress, kDone}));
        EXPECT_EQ(status.Entries().front(), url);
        // The ten-minute wait.
        EXPECT_LT(StopTime(thread), kAtOnce);
    }
    EXPECT_EQ(External("select CreatedAt, version, fixFlags from version"), "2024-03-01 10:00:00\t7\t-1\n");
    // The peer saw the session named (never in the clear) and the channel
    // to its database port.
    const std::string peerLog = PeerLog();
    EXPECT_NE(peerLog.find("HELLO 'QVArchive:***'"), std::string::npos) << peerLog;
    EXPECT_NE(peerLog.find("process_msg_channel_open, 'port:3306'"), std::string::npos) << peerLog;
    EXPECT_EQ(peerLog.find(account_), std::string::npos);
    EXPECT_EQ(PipesLeft(), std::vector<std::string>{});

    {
        Statuses status;
        DataReplicatorThread thread(Entry(url), status, VIZ_String(account_.c_str()), waits);
        thread.start();
        ASSERT_TRUE(wait_until([&] { return status.Has(kInProgress); }, 60s)) << Joined(status.Texts());
        std::this_thread::sleep_for(200ms);
        // The pause of the creation-time check (100 s).
        EXPECT_LT(StopTime(thread), kAtOnce);
        EXPECT_EQ(status.Texts(), std::vector<std::string>{kInProgress});
    }
    EXPECT_EQ(PipesLeft(), std::vector<std::string>{});
    EXPECT_TRUE(debug.contains("Connected tunnel ")) << debug.text();
    EXPECT_TRUE(debug.contains("send_hello_packet, name:QVArchive:***")) << debug.text();
    EXPECT_EQ(debug.text().find(account_), std::string::npos);
    EXPECT_EQ(debug.text().find("PWD="), std::string::npos);
}

// Each failure ends the pass with its status and no crash; the thread then
// waits the full ten minutes (no second pass follows), and a stop ends it.
TEST_F(ReplicationPass, FailuresEndThePassWithTheirStatus)
{
    struct Case {
        const char* name;
        bool peer;
        std::string url;                    // empty: the peer's or a silent address
        std::string extSource, extPassword; // empty: the real ones
        std::string status;                 // exact, or a prefix ending in ": "
        std::string reason;                 // in the status text
    };
    const std::string sqlite = Env("QVA_SQLITE_EXT_DSN");
    std::vector<Case> cases = {
        {"unresolvable address", false, "nosuch.invalid", "", "", "Can't resolve QV address: nosuch.invalid", ""},
        // No tunnel, so no pipe: the driver finds nothing at the pipe's path.
        {"peer down", false, "", "", "", "Could not connect to CDR DB: ", "/pipes/arcproxy"},
        {"wrong external password", true, "", "", "wrong", "Could not connect to external DB: ",
         "Access denied for user 'cdrext'"},
        {"unsupported external database", true, "", sqlite, "", "Data Archive Status: Unsupported server type.", ""},
    };
    uint8_t y = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.extSource.empty() && std::string(c.name) == "unsupported external database") {
            std::printf("skipped: %s (no SQLite ODBC driver)\n", c.name);
            continue;
        }
        std::string url = c.url;
        if (url.empty())
            url = c.peer ? StartPeer(36, ++y) : address_text(fixed_port_address(kQvnPort, 36, ++y));
        CdrParams entry = Entry(url);
        if (!c.extSource.empty())
            entry.extcdr_source = c.extSource;
        if (!c.extPassword.empty())
            entry.extcdr_password = c.extPassword;
        Statuses status;
        ReplicationWaits waits;
        waits.failure_ms = 1; // a failure that escaped would show as a second pass at once
        DataReplicatorThread thread(entry, status, VIZ_String(account_.c_str()), waits);
        thread.start();
        const bool prefix = c.status.ends_with(": ");
        auto matches = [&](const std::string& t) {
            return prefix ? t.starts_with(c.status) && t.size() > c.status.size() : t == c.status;
        };
        ASSERT_TRUE(wait_until([&] { return status.Count() > 0 && matches(status.Texts().back()); }, 60s))
            << Joined(status.Texts());
        std::this_thread::sleep_for(300ms);
        const std::vector<std::string> texts = status.Texts();
        // One status: no second pass followed.
        EXPECT_EQ(texts.size(), 1u) << Joined(texts);
        EXPECT_TRUE(matches(texts.back())) << Joined(texts);
        EXPECT_NE(texts.back().find(c.reason), std::string::npos) << texts.back();
        for (const std::string& t : texts) {
            EXPECT_NE(t, kDone);
            EXPECT_EQ(t.find(account_), std::string::npos) << t;
        }
        EXPECT_LT(StopTime(thread), kAtOnce);
        EXPECT_EQ(thread.exit_code(), 0u);
        EXPECT_EQ(PipesLeft(), std::vector<std::string>{});
        peer_.reset();
    }
}

// ---------------------------------------------------------------------------
// The thread loop over a stand-in pass.

struct ScriptedThread : DataReplicatorThread {
    ScriptedThread(const CdrParams& entry, CdrStatusSink& status, const ReplicationWaits& waits,
                   std::function<void(CdrStatusSink&)> pass)
        : DataReplicatorThread(entry, status, VIZ_String("secretword"), waits), pass_(std::move(pass))
    {
    }
    ~ScriptedThread() override { stop_and_wait(); }
    void Pass(CdrStatusSink& sink) override
    {
        ++passes;
        pass_(sink);
    }
    std::function<void(CdrStatusSink&)> pass_;
    std::atomic<int> passes{0};
};

class ThreadLoop : public ::testing::Test {
protected:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }
};

TEST_F(ThreadLoop, GatesWaitsAndFailuresThatEscapeThePass)
{
    struct Case {
        const char* name;
        std::string username, extName;
        std::function<void(CdrStatusSink&)> pass;
        int passesSoon;                    // passes expected within the first moment
        std::vector<std::string> statuses; // the first ones published
    };
    auto handled = [](CdrStatusSink& s) { s.SetCdrStatus("Can't resolve QV address: x", "10.1.1.1"); };
    auto dbFailure = [](CdrStatusSink&) { throw DB_Exception(2, VIZ_String("server gone")); };
    auto other = [](CdrStatusSink&) { throw std::runtime_error("bad"); };
    auto secret = [](CdrStatusSink& s) { s.SetCdrStatus("Access denied for user 'secretword'@'localhost'", "10.1.1.1"); };
    const std::vector<Case> cases = {
        {"no username", "", "ext", handled, 0, {}},
        {"no external name", "user", "", handled, 0, {}},
        {"handled failure: the long wait", "user", "ext", handled, 1, {"Can't resolve QV address: x"}},
        {"database failure: the short wait",
         "user",
         "ext",
         dbFailure,
         3,
         {"Error in DB replication: server gone", "Error in DB replication: server gone"}},
        {"other failure: the short wait",
         "user",
         "ext",
         other,
         3,
         {"Data Archive Status: Unknown Data Archiving Service error.",
          "Data Archive Status: Unknown Data Archiving Service error."}},
        {"the account word is masked", "user", "ext", secret, 1, {"Access denied for user '***'@'localhost'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdrParams entry;
        entry.qv_cdr_url = "10.1.1.1";
        entry.qv_cdr_username = c.username;
        entry.extcdr_name = c.extName;
        ReplicationWaits waits;
        waits.failure_ms = 5;
        Statuses status;
        ScriptedThread thread(entry, status, waits, c.pass);
        thread.start();
        EXPECT_TRUE(wait_until([&] { return thread.passes >= c.passesSoon && status.Count() >= c.statuses.size(); }));
        // A long wait shows as no further pass.
        std::this_thread::sleep_for(200ms);
        if (c.passesSoon <= 1) {
            EXPECT_EQ(thread.passes, c.passesSoon);
        }
        std::vector<std::string> texts = status.Texts();
        texts.resize(std::min(texts.size(), c.statuses.size()));
        EXPECT_EQ(texts, c.statuses);
        for (const std::string& e : status.Entries())
            EXPECT_EQ(e, "10.1.1.1");
        EXPECT_LT(StopTime(thread), kAtOnce);
        EXPECT_EQ(thread.exit_code(), 0u);
    }
}

TEST_F(ThreadLoop, AStopDuringTheOneMinuteWaitEndsTheThreadAtOnce)
{
    CdrParams entry;
    entry.qv_cdr_url = "10.1.1.1";
    entry.qv_cdr_username = "user";
    entry.extcdr_name = "ext";
    Statuses status;
    ScriptedThread thread(entry, status, ReplicationWaits(),
                          [](CdrStatusSink&) { throw DB_Exception(2, VIZ_String("x")); });
    thread.start();
    ASSERT_TRUE(wait_until([&] { return status.Count() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(StopTime(thread), kAtOnce);
    EXPECT_EQ(thread.passes, 1);
}

// The engine's status road: the key is the entry's address and ":cdr"; the
// text also goes to the debugger output, and only there without a host.
struct RecordingHost : ServiceControlInterfaceEx {
    bool DoRegisterModule(const vuro_module_def*) override { return false; }
    bool DoGetFlag(const std::string&) override { return false; }
    void DoSetFlag(const std::string&, bool) override {}
    void DoSetValue(const std::string& section, const std::string& key, const std::string& value) override
    {
        std::lock_guard<std::mutex> g(lock);
        values.push_back(section + "|" + key + "|" + value);
    }
    const char* DoGetValue(const std::string&, const std::string&) override { return ""; }
    std::vector<std::string> Values()
    {
        std::lock_guard<std::mutex> g(lock);
        return values;
    }
    std::mutex lock;
    std::vector<std::string> values;
};

TEST_F(ThreadLoop, EngineStatusGoesToTheEntrysKeyAndTheDebuggerOutput)
{
    Debug_Capture debug;
    EngineContext* context = EngineContext::instance();
    context->SetCdrStatus("CDR DB synchronization is done.", "10.2.3.4");
    EXPECT_TRUE(debug.contains("CDR DB synchronization is done."));
    RecordingHost host;
    context->SetHost(&host);
    context->SetCdrStatus("Can't resolve QV address: qv.example", "qv.example");
    context->SetHost(nullptr);
    EXPECT_EQ(host.Values(),
              std::vector<std::string>{"status|qv.example:cdr|Can't resolve QV address: qv.example"});
    EXPECT_TRUE(debug.contains("Can't resolve QV address: qv.example"));
}

// The engine's factory: a suspended thread of the entry that publishes
// through the engine context.
TEST_F(ThreadLoop, TheEnginesThreadPublishesUnderTheEntrysKey)
{
    RecordingHost host;
    EngineContext::instance()->SetHost(&host);
    CdrParams entry;
    entry.qv_cdr_url = "nosuch.invalid";
    entry.qv_cdr_username = "user";
    entry.extcdr_name = "ext";
    std::unique_ptr<VIZ_Thread> thread = NewDataReplicatorThread(entry);
    EXPECT_EQ(thread->state(), VIZ_Thread::ts_waiting);
    thread->start();
    EXPECT_TRUE(wait_until([&] { return !host.Values().empty(); }, 60s));
    EXPECT_LT(StopTime(*thread), kAtOnce);
    EngineContext::instance()->SetHost(nullptr);
    EXPECT_EQ(host.Values(),
              std::vector<std::string>{"status|nosuch.invalid:cdr|Can't resolve QV address: nosuch.invalid"});
}

} // namespace
