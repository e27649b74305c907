// Runs of the storage connection and the crisis loop against a recording
// host: the status texts and log lines of each run in order, the crisis
// flag's life when the share goes away and comes back, and how fast a stop
// ends the run from inside each of its waits.
//
// A network share is simulated without mount privileges: a root written
// "//tmp/.../share" is a network path to the engine, and Linux resolves it
// to the folder /tmp/.../share. The test creates, renames away and renames
// back that folder, which is what an unmount or a dead FUSE client looks
// like to the engine's presence-and-probe check. (chmod would not do: the
// tests may run as root, which writes anywhere.)
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/context/engine_context.h"
#include "settings/settings.h"
#include "engine_test_util.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using engine_test::Engine_Fixture;
using engine_test::Fake_Host;
using Value = Fake_Host::Value;
using Clock = std::chrono::steady_clock;

// Texts of the transcripts.
const std::string C = kStatusConnecting;
const std::string X = kStatusCantConnect;
const std::string R = kStatusReady;
const std::string kUsed = "[InitStorage] Network storage is used.\n";
const std::string kCant = "[InitStorage] Can't connect network storage. will sleep some time\n";
const std::string kMissing = "[ConnectNetworkStorage] Error: $MOUNT: No such file or directory\n";
const std::string kTrue = "CrisisFlag set true\n";
const std::string kFalse = "CrisisFlag set false\n";
const std::string kHit = "CrisisFlag Hit\n";
const std::string kLoopEnd = "[RunCrisisLoop] -\n";
const std::string kDone1 = "[DoneStorage] +\n";
const std::string kDone2 = "[DoneStorage] -\n";

struct Storage_Run;

struct Run_Case {
    const char* name;
    bool network;
    bool present;    // the share's folder exists at the start
    bool long_waits; // retries after 10 min and rounds of 10 x 1 min, else
                     // rounds of 5 x 10 ms and retries after 50 ms
    bool stop_first; // the stop comes before the run starts
    // Runs inside the host's DoSetValue on the engine thread.
    std::function<void(Storage_Run&, const Value&, int seen)> on_value;
    // The test stops the run once this holds (polled).
    std::function<bool(Storage_Run&)> stop_when;
    std::vector<std::string> transcript; // the debugger output, whole
};

// One run: the storage connection at the start, "Ready", the crisis loop,
// and the disconnection after it, as the engine's run life cycle does them.
struct Storage_Run {
    Fake_Host host;
    Temp_Folder base{"qva_engine"};
    std::string share = base / "share";
    ViviZuruvodSettings settings;
    EngineContext* ctx = EngineContext::instance();
    const Debug_Capture* cap = nullptr;
    Clock::time_point ended;

    void Rename(const std::string& from, const std::string& to)
    {
        ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }
    void Vanish() { Rename(share, share + ".away"); }
    void Return() { Rename(share + ".away", share); }

    void Body()
    {
        if (ctx->StartStorage(settings)) {
            ctx->SetStatus(kStatusReady);
            ctx->RunCrisisLoop(settings);
        }
        ctx->DoneStorage(settings);
        ended = Clock::now();
    }
};

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

bool seen_status(Storage_Run& r, const std::string& text, int count = 1)
{
    int n = 0;
    for (const std::string& s : r.host.statuses())
        n += s == text;
    return n >= count;
}

// The loop has certainly begun a wait when the status came 200 ms ago.
auto status_then_pause(const std::string& text, int count = 1)
{
    return [text, count](Storage_Run& r) {
        if (!seen_status(r, text, count))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
    };
}

const std::vector<std::string> kConnected = {C, kUsed, kFalse, R};
const std::vector<std::string> kEnd = {kLoopEnd, kDone1, kDone2, kDone1, kDone2};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<std::string> kFailedTry = {C, kMissing, X, kCant, kTrue};

void PrintTo(const Run_Case& c, std::ostream* os) { *os << c.name; }

class StorageRunTest : public Engine_Fixture, public ::testing::WithParamInterface<Run_Case> {
};

TEST_P(StorageRunTest, Transcript)
{
    const Run_Case& c = GetParam();
    Storage_Run r;
    r.cap = &capture;
    if (c.present) {
        ASSERT_EQ(::mkdir(r.share.c_str(), 0700), 0);
    }
    r.settings.storage_root = c.network ? "/" + r.share : "";
    r.ctx->SetStorageWaits(c.long_waits ? StorageWaits{600000, 60000, 10} : StorageWaits{50, 10, 5});
    r.ctx->SetHost(&r.host);
    if (c.on_value)
        r.host.on_value = [&](const Value& v, int seen) { c.on_value(r, v, seen); };
    if (c.stop_first)
        r.ctx->Stop();

    std::thread engine([&] { r.Body(); });
    Clock::time_point stopped = Clock::now();
    if (!c.stop_first) {
        EXPECT_TRUE(wait_until([&] { return c.stop_when(r); }, std::chrono::milliseconds(10000))) << capture.text();
        stopped = Clock::now();
        r.ctx->Stop();
    }
    engine.join();

    // A stop ends the run from inside any wait at once, long before the
    // minutes of a long wait.
    EXPECT_LT(r.ended - stopped, kAtOnce);

    std::vector<std::string> want;
    for (const std::string& line : c.transcript)
        want.push_back(replace_all(line, "$MOUNT", r.share));
    // A status is a line of its own in the output; the transcript names
    // the status texts as the host gets them.
    std::vector<std::string> output = lines();
    for (std::string& line : output)
        if (line.rfind("Data Archive Status: ", 0) == 0 && !line.empty() && line.back() == '\n')
            line.pop_back();
    EXPECT_EQ(output, want);
    // The host got exactly the status texts of the transcript.
    std::vector<std::string> statuses;
    for (const std::string& line : want)
        if (line.rfind("Data Archive Status: ", 0) == 0)
            statuses.push_back(line);
    EXPECT_EQ(r.host.statuses(), statuses);
    EXPECT_EQ(r.host.values().size(), statuses.size());
    // The flag ends as the transcript's last word on it left it.
    bool crisis = false;
    for (const std::string& line : want)
        if (line == kTrue || line == kFalse)
            crisis = line == kTrue;
    EXPECT_EQ(r.ctx->IsCrisis(), crisis);
}

const Run_Case kRuns[] = {
    {"LocalRoot", false, false, false, false, nullptr, status_then_pause(R), {R, kLoopEnd}},
    // With a local root a crisis only clears the flag again.
    {"LocalRootCrisis", false, false, false, false, [](Storage_Run& r, const Value& v, int) { if (v.value == R) r.ctx->SetCrisisFlag(true); }, [](Storage_Run& r) { return r.cap->contains(kFalse); }, {R, kTrue, kHit, kFalse, kLoopEnd}},
    {"SharePresent", true, true, false, false, nullptr,
     status_then_pause(R), join({kConnected, kEnd})},
    {"ShareMissingThenAppearing", true, false, false, false,
     [](Storage_Run& r, const Value& v, int seen) {
         if (v.value == X && seen == 2) {
             ASSERT_EQ(::mkdir(r.share.c_str(), 0700), 0);
         }
     },
     status_then_pause(R), join({kFailedTry, kFailedTry, kConnected, kEnd})},
    // Unmounted during the run: the next round finds it gone, raises the
    // crisis and fails to reconnect; the round after its return clears it.
    {"ShareVanishesAndReturns", true, true, false, false,
     [](Storage_Run& r, const Value& v, int seen) {
         if (v.value == R && seen == 1)
             r.Vanish();
         if (v.value == X && seen == 1)
             r.Return();
     },
     status_then_pause(R, 2), join({kConnected, {kTrue, kHit}, kFailedTry, {kHit}, kConnected, kEnd})},
    // A failed record write raises the crisis while the share is fine: one
    // round reconnects.
    {"CrisisWithTheShareReachable", true, true, false, false,
     [](Storage_Run& r, const Value& v, int seen) { if (v.value == R && seen == 1) r.ctx->SetCrisisFlag(true); },
     status_then_pause(R, 2), join({kConnected, {kTrue, kHit}, kConnected, kEnd})},
    {"StopDuringTheStorageRetry", true, false, true, false, nullptr,
     status_then_pause(X), join({kFailedTry, {"[StartStorage] The stop ended the wait for the network storage\n"}})},
    {"StopDuringTheCrisisLoop", true, true, true, false, nullptr,
     status_then_pause(R), join({kConnected, kEnd})},
    {"StopBeforeTheRun", true, true, true, true, nullptr, nullptr, {}},
};

INSTANTIATE_TEST_SUITE_P(Runs, StorageRunTest, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// The storage account never reaches a log line or the host; verbose mode
// shows the root only.
using StorageAccountTest = Engine_Fixture;

TEST_F(StorageAccountTest, NeverShown)
{
    Storage_Run r;
    ASSERT_EQ(::mkdir(r.share.c_str(), 0700), 0);
    r.settings.storage_root = "/" + r.share;
    r.settings.storage_user = "archiver-account";
    r.settings.storage_password = "s3cret-P";
    r.host.SetFlag("verbose-mode", true);
    r.ctx->SetHost(&r.host);
    EXPECT_TRUE(r.ctx->InitStorage(r.settings));
    r.share += ".gone";
    r.settings.storage_root += ".gone";
    EXPECT_FALSE(r.ctx->InitStorage(r.settings));

    EXPECT_TRUE(capture.contains("[InitStorage] Root: /" + r.share + ", User: ********\n"));
    EXPECT_FALSE(capture.contains("archiver")) << capture.text();
    EXPECT_FALSE(capture.contains("s3cret")) << capture.text();
    for (const Value& v : r.host.values())
        EXPECT_EQ(v.value.find("s3cret"), std::string::npos);
}

} // namespace
