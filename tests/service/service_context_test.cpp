// The service context: values by joined key, flags, the stop request, the
// debugger-output lines (never the service password), the port text rule,
// module registration without a server, and concurrent readers and writers.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/service_context.h"
#include "service/status_servants.h"
#include "service_test_util.h"
#include "support/debug_capture.h"

namespace {

// Checks ServiceContext through ctx(), which hands every test the same instance. Values, flags and
// the stop request set by one test therefore stay for the tests that run after it in the same
// process, so tests keep to their own keys or set a value before reading it. Debug_Capture
// collects the debugger output where the exact lines matter. This variable exists for its
// initializer, which registers the runtime environment before the tests start.
const auto* const g_context_env = service_runtime_env();

ServiceContext& ctx() { return *ServiceContext::instance(); }

TEST(ServiceContext, ValuesAndFlags)
{
    // A value that was never set reads as empty text, not as null: EXPECT_STREQ tells the two
    // apart.
    EXPECT_STREQ(ctx().DoGetValue("never", "set"), "");
    EXPECT_FALSE(ctx().DoGetFlag("never-set"));

    ctx().DoSetValue("status", "service", "Data Archive Status: Initializing");
    EXPECT_STREQ(ctx().DoGetValue("status", "service"), "Data Archive Status: Initializing");
    ctx().DoSetValue("status", "service", "Data Archive Status: Ready");
    EXPECT_STREQ(ctx().DoGetValue("status", "service"), "Data Archive Status: Ready");
    // Case-sensitive sections and keys.
    EXPECT_STREQ(ctx().DoGetValue("Status", "service"), "");

    // The named flag and the update request are one state: setting it by name is seen by
    // IsUpdateRequested, and ClearUpdateRequest resets the named flag.
    ctx().DoSetFlag("update", true);
    EXPECT_TRUE(ctx().IsUpdateRequested());
    ctx().ClearUpdateRequest();
    EXPECT_FALSE(ctx().DoGetFlag("update"));

    // Only the joined text decides: both splits address one value.
    ctx().DoSetValue("a.b", "c", "one");
    // Both pairs join with a dot to "a.b.c".
    EXPECT_STREQ(ctx().DoGetValue("a", "b.c"), "one");
    ctx().DoSetValue("a", "b.c", "two");
    EXPECT_STREQ(ctx().DoGetValue("a.b", "c"), "two");

    // The constructor publishes the settings path; the paths sit beside the
    // program under the Linux file names.
    const std::string dir = std::string(ctx().GetProgramPath()).substr(0, std::string(ctx().GetProgramPath()).rfind('/') + 1);
    // dir keeps its trailing slash and comes from the program path itself, so this line checks
    // only the file name; the next two also check that the folder is the same.
    EXPECT_EQ(std::string(ctx().GetProgramPath()), dir + "Sorvald");
    EXPECT_EQ(std::string(ctx().GetSettingsPath()), dir + "config.bini");
    EXPECT_EQ(std::string(ctx().GetEnginePath()), dir + "libVelmora.so");
    EXPECT_STREQ(ctx().DoGetValue("engine", "config.filename"), ctx().GetSettingsPath());
}

TEST(ServiceContext, ReturnedTextSurvivesAReplacement)
{
    ctx().DoSetValue("t", "k", std::string(300, 'x'));
    // Holds the raw pointer across the replacement. The 300 characters are too long for a string's
    // internal buffer, so a context that freed or overwrote the old text would show up here.
    const char* p = ctx().DoGetValue("t", "k");
    ctx().DoSetValue("t", "k", "short");
    EXPECT_EQ(std::string(p), std::string(300, 'x'));
    EXPECT_STREQ(ctx().DoGetValue("t", "k"), "short");
}

TEST(ServiceContext, DebugLinesNeverShowThePassword)
{
    Debug_Capture cap;
    ctx().DoSetValue("status", "db", "Data Base Status: Ready");
    EXPECT_TRUE(cap.contains("[ServiceContext::DoSetValue] status.db : 'Data Base Status: Ready'\n"));

    cap.clear();
    // Both splits join to "params.service.password". Neither may write a line, not even a masked
    // one, yet the second value must still be stored.
    ctx().DoSetValue("params", "service.password", "s3cret-A");
    ctx().DoSetValue("params.service", "password", "s3cret-B");
    EXPECT_EQ(cap.text(), "");
    EXPECT_STREQ(ctx().DoGetValue("params", "service.password"), "s3cret-B");

    // Other secrets are shown masked.
    ctx().DoSetValue("engine", "storage_password", "s3cret-C");
    ctx().DoSetValue("cdr", "db_Account", "s3cret-D");
    EXPECT_FALSE(cap.contains("s3cret"));
    EXPECT_TRUE(cap.contains("[ServiceContext::DoSetValue] engine.storage_password : '********'\n"));
}

TEST(ServiceContext, StopIsOneWayAndRepeatsOnlyTheDuplicateLine)
{
    // The whole captured text is compared below, so anything written while creating the instance
    // would break the match when this test runs alone.
    ServiceContext& c = ctx(); // created before the capture starts
    Debug_Capture cap;
    // Needs a context that nothing has stopped yet; it stays stopped after this test.
    EXPECT_FALSE(c.IsStopped());
    ctx().Stop(true);
    EXPECT_TRUE(ctx().IsStopped());
    EXPECT_EQ(cap.text(), "[ServiceContext::Stop] in\n[ServiceContext::Stop]\n[ServiceContext::Stop] out\n");
    cap.clear();
    ctx().Stop(true);
    EXPECT_TRUE(ctx().IsStopped());
    EXPECT_EQ(cap.text(),
              "[ServiceContext::Stop] in\n[ServiceContext::Stop] Duplicate request... ignored\n"
              "[ServiceContext::Stop] out\n");
}

TEST(ServiceContext, ModuleRefusedWithoutServer)
{
    // Makes sure no server exists before the registration is tried: false means there was none to
    // destroy.
    ASSERT_FALSE(ctx().DestroyServer());
    EXPECT_FALSE(ctx().DoRegisterModule(IPC_DA_Status_module_def()));
    EXPECT_EQ(ctx().GetServerPort(), 0);
}

TEST(ServiceContext, EngineLibraryLoadLookupAndUnload)
{
    ServiceContext& c = ctx();
    EXPECT_FALSE(c.LoadEngine()); // no engine beside the test program
    EXPECT_EQ(c.GetEngineProc("RunEngineEx"), nullptr);
    EXPECT_FALSE(c.StopEngine());
    EXPECT_FALSE(c.FreeEngine());

    // Any shared library stands in for the engine's loading rules.
    ASSERT_TRUE(c.LoadEngine("libm.so.6"));
    // The math library exports cos but not StopEngineEx, so one lookup succeeds, the other gives
    // null, and StopEngine reports false while the library stays loaded.
    EXPECT_NE(c.GetEngineProc("cos"), nullptr);
    EXPECT_EQ(c.GetEngineProc("StopEngineEx"), nullptr);
    EXPECT_FALSE(c.StopEngine()); // not exported: nothing called
    EXPECT_TRUE(c.FreeEngine());
    EXPECT_EQ(c.GetEngineProc("cos"), nullptr);
}

TEST(ServiceContext, ServicePortText)
{
    // Spaces around a number are accepted, but the rest must be digits giving 1 to 65535. Cut to
    // 16 bits, 70000 would become 4464 and -1 would become 65535; reading only the leading digits
    // would turn "12ab" into 12.
    const struct {
        const char* text;
        uint16_t port;
    } rows[] = {
        {"7456", 7456},
        {"80", 80},
        {" 9000 ", 9000},
        {"65535", 65535},
        {"1", 1},
        // Unusable texts fall back instead of binding a random or wrapped port.
        {"0", 7456},
        {"", 7456},
        {"abc", 7456},
        {"70000", 7456},
        {"-1", 7456},
        {"12ab", 7456},
        {"99999999999999999999", 7456},
        {" ", 7456},
        {"7435xyz", 7456},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ServicePortOf(r.text), r.port) << r.text;
}

TEST(ServiceContext, ConcurrentWritersAndReaders)
{
    const std::vector<std::string> texts = {"A", std::string(100, 'B'), "", std::string(1000, 'C')};
    // A read that mixes two texts, or catches one half written, is not in this set. The empty text
    // must be in it because a key may be read before its first write.
    const std::set<std::string> allowed(texts.begin(), texts.end());
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // Five keys shared by eight threads force collisions. At the same i, even and odd
                // threads take opposite roles: with i = 1, thread 0 writes texts[1] while thread 1
                // reads.
                const std::string key = "k" + std::to_string(i % 5);
                if ((i + t) % 2)
                    ctx().DoSetValue("stress", key, texts[size_t(i + t) % texts.size()]);
                else if (!allowed.count(ctx().DoGetValue("stress", key)))
                    ++bad;
                // The flag results are not compared; these calls only add concurrent flag access
                // to the load.
                ctx().DoSetFlag("stress-" + key, i % 2);
                (void)ctx().DoGetFlag("stress-" + key);
            }
        });
    }
    // The threads use the locals by reference, so they must end before the count is read and the
    // test returns.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
