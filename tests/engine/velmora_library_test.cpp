// libVelmora.so as the host loads it: it resolves completely at load time,
// exports its entry points and nothing of its engine or its own copy of the
// runtime (the host has one of its own), holds no unique symbol, and really
// leaves the process when it is closed, so that an updated engine takes
// effect.
#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "support/test_paths.h"

namespace {

// "<type> <name>" of each defined dynamic symbol.
std::string dynamic_symbols(const std::string& library)
{
    std::string out;
    FILE* p = ::popen(("nm -D --defined-only -C '" + library + "'").c_str(), "r");
    if (!p)
        return "popen failed";
    char line[2048];
    while (std::fgets(line, sizeof line, p)) {
        const std::string s(line);
        const size_t a = s.find(' ');
        out += a == std::string::npos ? s : s.substr(a + 1);
    }
    ::pclose(p);
    return out;
}

TEST(VelmoraLibrary, LoadsExportsOnlyItsEntryPointsAndUnloads)
{
    const std::string symbols = dynamic_symbols(test_paths::built("Velmora"));
    std::set<std::string> exported;
    std::istringstream lines(symbols);
    for (std::string type, name; lines >> type >> name;)
        exported.insert(type + " " + name);
    EXPECT_EQ(exported, (std::set<std::string>{"T DebugCallRecDecoding", "T DebugEngine", "T DoneEngine", "T DoneEngineEx", "T GetEngineVersion", "T GetEngineVersionEx", "T InitEngine", "T InitEngineEx", "T RunEngine", "T RunEngineEx", "T StopEngine", "T StopEngineEx"}))
        << symbols;
    for (const char* own : {"VIZ_", "EngineContext", "DiruZidhiving", "ProfileTimer", "platform::", "ViviZuruvod"})
        EXPECT_EQ(symbols.find(own), std::string::npos) << own << " exported:\n"
                                                        << symbols;
    // GNU unique symbols ("u") would pin the library in memory.
    EXPECT_EQ(symbols.find("\nu "), std::string::npos) << symbols;
    EXPECT_NE(symbols.rfind("u ", 0), 0u) << symbols;

    engine_test::KeepOdbcLoaded();
    void* h = ::dlopen(test_paths::built("Velmora"), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
    // The version needs no runtime start and is the same text every time.
    using VersionProc = const char* (*)();
    for (const char* name : {"GetEngineVersionEx", "GetEngineVersion"}) {
        auto version = reinterpret_cast<VersionProc>(::dlsym(h, name));
        ASSERT_NE(version, nullptr) << name;
        EXPECT_STREQ(version(), "11.0.2") << name;
        EXPECT_EQ(version(), version()) << name;
    }
    EXPECT_EQ(::dlclose(h), 0);
    void* again = ::dlopen(test_paths::built("Velmora"), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(again, nullptr) << "still loaded after dlclose";
    if (again)
        ::dlclose(again);
}

} // namespace
