// The archiving thread against the simulated QV system, with a host that
// records the status values: one table of runs. Each row scripts the
// system, runs one thread with short waits (or the engine's own, where a
// stop must cut a long wait), drives it to a point and checks the status
// sequence under "<address>:da", the host's update flag, the log lines and
// how the thread ended.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <atomic>
#include <cstring>

#include "archiving_test_util.h"
#include "engine/storage/record_files.h"
#include "peers/qv_system/fault_relay.h"
#include "engine/archiving/diruzidhiving_thread.h"
#include "engine/context/engine_context.h"
#include "settings/settings.h"
#include "engine/context/threads_pool.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/failing_flushes.h"

using namespace archiving_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Thread_Run_State {
    engine_test::Fake_Host& host;
    Qv& qv;
    DiruZidhivingThread& thread;
    Debug_Capture& capture;
    std::string key;
    std::string root;
    // The port the thread reaches the archive application on (the relay's,
    // when there is one).
    uint16_t app_port = 0;

    std::string system() const { return key.substr(0, key.size() - 3); }
    // The status and the warning of a communication failure that hit
    // "<where>: <cause>", e.g. "system controller port 7100: refused".
    std::string cant_connect(const std::string& met) const
    {
        return "Can't connect to QV at " + system() + " (" + met + ")";
    }
    std::string comm_warning(const std::string& met) const
    {
        return "QV system " + system() + ": Got VURO_Communication_Error exception: error='communication_error' (" +
            met + "), will restart in 300 mseconds\n";
    }
    std::string on_app_port(const char* cause) const
    {
        return "archive application port " + std::to_string(app_port) + ": " + cause;
    }

    std::vector<std::string> statuses() const
    {
        std::vector<std::string> out;
        for (const auto& v : host.values())
            if (v.section == "status" && v.key == key)
                out.push_back(v.value);
        return out;
    }
    int count(const std::string& status) const
    {
        const auto s = statuses();
        return int(std::count(s.begin(), s.end(), status));
    }
    bool wait_status(const std::string& status, int times = 1) const
    {
        return wait_until([&] { return count(status) >= times; });
    }
};

struct Thread_Row {
    const char* name;
    bool master;
    ArchivingWaits waits;
    // Scripts the system before it starts; false: the system is not served.
    std::function<bool(Qv&)> script;
    // Drives the run to the point the row checks, then the thread is stopped
    // (when it has not ended by itself) and check runs.
    std::function<void(Thread_Run_State&)> drive;
    std::function<void(Thread_Run_State&)> check;
    bool ends_by_itself = false;
    const char* address = nullptr; // default: the system's address
    // The application's replies pass a relay that trickles (or resets the
    // connection) after this many bytes, on the first connection only; -1:
    // no relay.
    long trickle_after = -1;
    // The first flush of a record's description fails (EIO).
    bool fail_description_flush = false;
    long reset_after = -1;
};

// The overall status values the host saw.
std::vector<std::string> service_statuses(engine_test::Fake_Host& host)
{
    std::vector<std::string> out;
    for (const auto& v : host.values())
        if (v.section == "status" && v.key == "service")
            out.push_back(v.value);
    return out;
}

bool saw_service_status(engine_test::Fake_Host& host, const std::string& status)
{
    const auto all = service_statuses(host);
    return std::find(all.begin(), all.end(), status) != all.end();
}

// Fails the first flush of a record's description (EIO) for as long as it
// lives.
struct Description_Flush_Failure {
    std::atomic<int> failed{0};
    FailingFlushes flushes{[this](int fd) {
        char link[64], name[4096] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, name, sizeof name - 1);
        return n > 9 && std::strcmp(name + n - 9, ".download") == 0 && failed.fetch_add(1) == 0;
    }};
};

const ArchivingWaits kShort{200, 300, 10};
const ArchivingWaits kEngine{};

bool serve_plain(Qv&) { return true; }

const std::vector<std::string> kLoginSequence = {"Connecting to QV...", "Connected to QV.", "Downloading... [0]."};

std::vector<std::string> head(const std::vector<std::string>& v, size_t n)
{
    return std::vector<std::string>(v.begin(), v.begin() + std::min(n, v.size()));
}

const Thread_Row kThreadRows[] = {
    {"unresolvable address", false, kShort, serve_plain,
     [](Thread_Run_State& r) { EXPECT_TRUE(r.wait_status("Unresolved hostname 'no-such-host.invalid'", 2)); },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.capture.contains("Got VIZ_Exception exception: error='Unresolved hostname "
                                        "'no-such-host.invalid'', will restart in 300 mseconds\n"));
         EXPECT_EQ(r.qv.sim.sc_connections(), 0u);
     },
     false, "no-such-host.invalid"},
    {"no records waiting polls quietly", false, kShort, serve_plain,
     [](Thread_Run_State& r) { EXPECT_TRUE(r.wait_status("Waiting... [0].", 3)); },
     [](Thread_Run_State& r) {
         auto expected = kLoginSequence;
         expected.push_back("Waiting... [0].");
         expected.push_back("Downloading... [0].");
         EXPECT_EQ(head(r.statuses(), 5), expected);
         EXPECT_EQ(r.capture.count("No records to retrieve, will retry every 200 msecs\n"), 1u);
         EXPECT_EQ(r.capture.count("Stored 0 records\n"), 1u);
         EXPECT_EQ(r.qv.app.logins(), 1u);
     }},
    {"steady flow stores every record", false, kShort,
     [](Qv& qv) {
         for (size_t i = 0; i < 20; ++i)
             qv.app.add_record(Qv_Archive_App::make_record(i));
         return true;
     },
     [](Thread_Run_State& r) { EXPECT_TRUE(r.wait_status("Waiting... [20].")); },
     [](Thread_Run_State& r) {
         EXPECT_EQ(r.thread.GetStored(), 20);
         EXPECT_EQ(r.count("Downloading... [19]."), 1);
         // The rate-limited line: not once per record, only on entering the
         // waiting state.
         EXPECT_EQ(r.capture.count("Stored 20 records\n"), 1u);
         EXPECT_EQ(r.capture.count("Stored "), 1u);
         EXPECT_EQ(list_folder(r.root + "Download").size(), 40u);
         EXPECT_TRUE(r.qv.app.wait_confirmations(20, 10000));
     }},
    {"invalid hash on a plain entry", false, kShort,
     [](Qv& qv) {
         qv.app.set_hashes(0x1234, IPC_DA_External::Get_hash);
         return true;
     },
     [](Thread_Run_State& r) { EXPECT_TRUE(r.wait_status("Can't connect to QV - incompatible version", 2)); },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.host.flag_log().empty());
         EXPECT_TRUE(r.capture.contains("Got VURO_Error exception: error='VURO reply error: Invalid hash', will "
                                        "restart in 300 mseconds\n"));
     }},
    {"invalid hash on the master entry requests an update", true, kShort,
     [](Qv& qv) {
         qv.app.set_hashes(0x1234, IPC_DA_External::Get_hash);
         return true;
     },
     [](Thread_Run_State& r) { EXPECT_TRUE(r.wait_status("Can't connect to QV - incompatible version")); },
     [](Thread_Run_State& r) { EXPECT_EQ(head(r.host.flag_log(), 1), std::vector<std::string>{"update=true"}); }},
    {"version rejected on the master entry ends the thread", true, kShort,
     [](Qv& qv) {
         qv.app.set_login_results({2});
         return true;
     },
     [](Thread_Run_State& r) { EXPECT_TRUE(wait_until([&] { return r.thread.finished(); })); },
     [](Thread_Run_State& r) {
         EXPECT_EQ(r.statuses(), (std::vector<std::string>{"Connecting to QV...", "The version is incompatible"}));
         EXPECT_EQ(r.host.flag_log(), std::vector<std::string>{"update=true"});
         EXPECT_TRUE(r.capture.contains("[DiruZidhivingThread::execute] The service version is incompatible[" +
                                        r.key.substr(0, r.key.size() - 3) + "]\n"));
         EXPECT_TRUE(r.capture.contains("DiruZidhivingThread got stop signal\n"));
         EXPECT_EQ(r.qv.app.logins(), 1u);
     },
     true},
    {"version rejected on a plain entry asks no update", false, kShort,
     [](Qv& qv) {
         qv.app.set_login_results({2});
         return true;
     },
     [](Thread_Run_State& r) { EXPECT_TRUE(wait_until([&] { return r.thread.finished(); })); },
     [](Thread_Run_State& r) { EXPECT_TRUE(r.host.flag_log().empty()); }, true},
    // Communication failures: the status and the warning name the system,
    // the failure's kind, the port it hit and what it met there.
    {"system controller unreachable", false, kShort, [](Qv&) { return false; },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.wait_status(r.cant_connect("system controller port 7100: refused"), 2))
             << testing::PrintToString(r.statuses());
     },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.capture.contains(r.comm_warning("system controller port 7100: refused"))) << r.capture.text();
     }},
    {"archive application unreachable", false, kShort,
     [](Qv& qv) {
         qv.serve();
         // Its entry stays in the registration list; nothing listens there.
         qv.sim.stop_app(AT_VIVIZURUVOD);
         return true;
     },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.wait_status(r.cant_connect(r.on_app_port("refused")), 2)) << testing::PrintToString(r.statuses());
     },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.capture.contains(r.comm_warning(r.on_app_port("refused")))) << r.capture.text();
     }},
    {"system controller not ready", false, kShort,
     [](Qv& qv) {
         qv.sim.set_state(3);
         return true;
     },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.wait_status(r.cant_connect("system controller port 7100: not ready"), 2))
             << testing::PrintToString(r.statuses());
     },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.capture.contains(r.comm_warning("system controller port 7100: not ready"))) << r.capture.text();
     }},
    // The system resets the connection in the middle of a record; the next
    // pass (through the relay again, no longer spoilt) stores it once.
    {"system that resets the connection mid-transfer", false, kShort,
     [](Qv& qv) {
         qv.app.add_record(Qv_Archive_App::make_record(0, 3000, 1000));
         return true;
     },
     [](Thread_Run_State& r) {
         r.qv.app.set_download_folder(r.root + "Download");
         EXPECT_TRUE(r.wait_status(r.cant_connect(r.on_app_port("reset by the peer"))))
             << testing::PrintToString(r.statuses());
         EXPECT_TRUE(r.wait_status("Waiting... [1]."));
     },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.capture.contains(r.comm_warning(r.on_app_port("reset by the peer")))) << r.capture.text();
         ASSERT_EQ(r.qv.app.confirmations().size(), 1u);
         EXPECT_TRUE(r.qv.app.confirmations()[0].on_disk);
         EXPECT_EQ(r.thread.GetStored(), 1);
     },
     false, nullptr, -1, false, 1600},
    {"stop during the failure wait", false, kEngine,
     [](Qv& qv) {
         qv.app.set_login_results({1});
         return true;
     },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.wait_status("Failed to login to QV System"));
         EXPECT_TRUE(wait_until([&] { return r.capture.contains("will restart in 60000 mseconds"); }));
     },
     [](Thread_Run_State& r) { EXPECT_EQ(r.qv.app.logins(), 1u); }},
    {"stop during a blocked read", false, kEngine,
     [](Qv& qv) {
         Qv_Archive_App::Record rec = Qv_Archive_App::make_record(0, 3000, 1000);
         rec.blocks[1].stall = true;
         qv.app.add_record(rec);
         return true;
     },
     [](Thread_Run_State& r) { EXPECT_TRUE(r.qv.app.wait_stalled(20000)); },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.qv.app.confirmations().empty());
         EXPECT_EQ(list_folder(r.root + "Download"), std::vector<std::string>{});
         EXPECT_EQ(r.thread.GetStored(), 0);
         // The cut transfer is the stop's, not a failure.
         EXPECT_EQ(r.count("communication_error"), 0);
         EXPECT_FALSE(r.capture.contains("will restart in"));
     }},
    // The system stops answering in the middle of a record (it would hold
    // the answer for 60 s): the request fails after the connection's
    // time-out, shortened here to 3 s, and the next pass stores the record.
    {"system that stops answering mid-transfer", false, kShort,
     [](Qv& qv) {
         Qv_Archive_App::Record rec = Qv_Archive_App::make_record(0, 3000, 1000);
         rec.blocks[1].stall = true;
         qv.app.add_record(rec);
         ViviZuruvodConnection::SetCallTimeout(3000);
         return true;
     },
     [](Thread_Run_State& r) {
         r.qv.app.set_download_folder(r.root + "Download");
         EXPECT_TRUE(r.qv.app.wait_stalled(20000));
         EXPECT_TRUE(r.wait_status(r.cant_connect(r.on_app_port("timed out"))))
             << testing::PrintToString(r.statuses());
         r.qv.app.release_stalls();
         EXPECT_TRUE(r.wait_status("Waiting... [1]."));
     },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.capture.contains(r.comm_warning(r.on_app_port("timed out")))) << r.capture.text();
         ASSERT_EQ(r.qv.app.confirmations().size(), 1u);
         EXPECT_TRUE(r.qv.app.confirmations()[0].on_disk);
         EXPECT_EQ(list_folder(r.root + "Download").size(), 2u);
         EXPECT_EQ(r.thread.GetStored(), 1);
     }},
    // The system sends its block a byte every 100 ms (a whole block would
    // take minutes, every byte well within the time-out): the request fails
    // after the connection's time-out all the same, and the next pass
    // (through the relay again, no longer slow) stores the record once.
    {"system that trickles mid-transfer", false, kShort,
     [](Qv& qv) {
         qv.app.add_record(Qv_Archive_App::make_record(0, 3000, 1000));
         ViviZuruvodConnection::SetCallTimeout(3000);
         return true;
     },
     [](Thread_Run_State& r) {
         r.qv.app.set_download_folder(r.root + "Download");
         EXPECT_TRUE(r.wait_status(r.cant_connect(r.on_app_port("timed out"))))
             << testing::PrintToString(r.statuses());
         EXPECT_TRUE(r.wait_status("Waiting... [1]."));
     },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.capture.contains(r.comm_warning(r.on_app_port("timed out")))) << r.capture.text();
         ASSERT_EQ(r.qv.app.confirmations().size(), 1u);
         EXPECT_TRUE(r.qv.app.confirmations()[0].on_disk);
         EXPECT_EQ(list_folder(r.root + "Download"), (std::vector<std::string>{twelve(1), twelve(1) + ".tmpdescr"}));
         EXPECT_EQ(r.thread.GetStored(), 1);
     },
     false, nullptr, 1600},
    // A description that cannot be flushed: the failure keeps its kind up
    // to the thread, so the overall status names the entry, the file and
    // the reason while it lasts, and reads "Ready" again once the record is
    // stored.
    {"storage failure shows in the overall status until it clears", false, kShort,
     [](Qv& qv) {
         qv.app.add_record(Qv_Archive_App::make_record(0));
         return true;
     },
     [](Thread_Run_State& r) {
         const std::string address = r.key.substr(0, r.key.size() - 3);
         EXPECT_TRUE(r.wait_status("Waiting... [1]."));
         EXPECT_TRUE(saw_service_status(r.host, "Data Archive Status: Error on " + address + ": Failed to write file (" + r.root + "Download/000000000000.download): Input/output error"))
             << testing::PrintToString(service_statuses(r.host));
         EXPECT_TRUE(wait_until([&] { return service_statuses(r.host).back() == kStatusReady; }));
     },
     [](Thread_Run_State& r) {
         EXPECT_TRUE(r.capture.contains("Got IDCClientError exception: error='Failed to write file"));
         EXPECT_TRUE(r.qv.app.wait_confirmations(1, 10000));
         EXPECT_EQ(list_folder(r.root + "Download"), (std::vector<std::string>{twelve(1), twelve(1) + ".tmpdescr"}));
     },
     false, nullptr, -1, true},
};

class Thread_Run : public Archiving_Fixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(Thread_Run, Row)
{
    const Thread_Row& row = kThreadRows[GetParam()];
    SCOPED_TRACE(row.name);
    Temp_Folder folder("qva_archthread");
    const int n = 50 + int(GetParam());
    engine_test::Fake_Host host;
    EngineContext::instance()->SetHost(&host);
    // The thread runs as in a run whose threads are started: its update
    // requests go to the host at once.
    EngineContext::instance()->ThreadsStarted();
    Qv qv(n);
    std::unique_ptr<Fault_Relay> relay;
    if (row.script(qv)) {
        if (row.trickle_after >= 0 || row.reset_after >= 0) {
            qv.sim.start();
            const uint16_t port = qv.app.serve(0, false);
            Fault_Relay::Options faults;
            faults.trickle_after = row.trickle_after;
            faults.reset_after = row.reset_after;
            relay =
                std::make_unique<Fault_Relay>(archiving_test::address(n), 0, archiving_test::address(n), port, faults);
            qv.sim.set_entry(AT_VIVIZURUVOD, relay->port());
        } else if (!qv.sim.running()) {
            qv.serve();
        }
    }
    const uint16_t app_port = qv.sim.entry_port(AT_VIVIZURUVOD);
    std::unique_ptr<Description_Flush_Failure> flush_failure;
    if (row.fail_description_flush) {
        EngineContext::instance()->SetStatus(kStatusReady);
        flush_failure = std::make_unique<Description_Flush_Failure>();
    }
    const std::string address = row.address ? row.address : address_text(n);
    DiruZidhivingThread::SetWaits(row.waits);
    auto thread = std::make_unique<DiruZidhivingThread>(address.c_str(), "account", 7,
                                                        StoragePath(folder.path().c_str(), "/", ""), row.master);
    DiruZidhivingThread::SetWaits(ArchivingWaits{});
    Thread_Run_State run{host, qv, *thread, capture, address + ":da", folder.path() + "/", app_port};
    thread->start();
    row.drive(run);
    if (!row.ends_by_itself) {
        EXPECT_FALSE(thread->finished());
        const auto asked = Clock::now();
        thread->stop();
        EXPECT_TRUE(wait_until([&] { return thread->finished(); }, kAtOnce));
        EXPECT_LT(Clock::now() - asked, kAtOnce);
    }
    thread->wait();
    flush_failure.reset();
    row.check(run);
    EXPECT_TRUE(capture.contains("DiruZidhivingThread got stop signal\n"));
    thread.reset();
    ViviZuruvodConnection::SetCallTimeout(0);
    EngineContext::instance()->SetHost(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, Thread_Run, ::testing::Range<size_t>(0, std::size(kThreadRows)), [](const auto& info) {
    std::string s = kThreadRows[info.param].name;
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
});

} // namespace

namespace {

// The pool makes archiving threads through its kinds; this engine's kind is
// DiruZidhivingThread::ForEntry.
class Archiving_Kinds final : public PoolThreadKinds {
public:
    std::unique_ptr<VIZ_Thread> NewArchivingThread(const ViviZuruvodParams& entry, bool master) override
    {
        return DiruZidhivingThread::ForEntry(entry, master);
    }
    std::unique_ptr<VIZ_Thread> NewReplicationThread(const CdrParams&) override { return nullptr; }
    std::unique_ptr<VIZ_Thread> NewEncodingThread(const ViviZuruvodSettings&) override { return nullptr; }
};

TEST_F(Archiving_Fixture, PoolRunsTheArchivingThreadOfAnEntry)
{
    Temp_Folder folder("qva_archpool");
    engine_test::Fake_Host host;
    EngineContext::instance()->SetHost(&host);
    Qv qv(60);
    for (size_t i = 0; i < 3; ++i)
        qv.app.add_record(Qv_Archive_App::make_record(i));
    qv.serve();
    ViviZuruvodParams entry;
    entry.qv_url = address_text(60);
    entry.qv_password = "secret-account";
    entry.storage_root = folder.path();
    entry.storage_path = "/store/";
    DiruZidhivingThreadsPool* pool = DiruZidhivingThreadsPool::instance();
    pool->SetThreadKinds(std::make_unique<Archiving_Kinds>());
    pool->StartThread(entry, false);
    EXPECT_TRUE(wait_until([&] {
        for (const auto& v : host.values())
            if (v.key == address_text(60) + ":da" && v.value == "Waiting... [3].")
                return true;
        return false;
    }));
    pool->StopArchivingThreads();
    EXPECT_EQ(qv.app.last_account(), "secret-account");
    EXPECT_EQ(list_folder(folder.path() + "/store/Download").size(), 6u);
    EXPECT_EQ(read_counter(folder.path() + "/store/Download.counter"), 2);
    EngineContext::instance()->SetHost(nullptr);
}

} // namespace
