// libVelmora.so as the host loads it: it resolves completely at load time,
// exports nothing of its engine or its own copy of the runtime (the host has
// one of its own), holds no unique symbol, and really leaves the process
// when it is closed, so that an updated engine takes effect.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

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

TEST(VelmoraLibrary, LoadsExportsNothingOfItsOwnAndUnloads)
{
    const std::string symbols = dynamic_symbols(VELMORA_PATH);
    for (const char* own : {"VIZ_", "EngineContext", "DiruZidhiving", "ProfileTimer", "platform::", "ViviZuruvod"})
        EXPECT_EQ(symbols.find(own), std::string::npos) << own << " exported:\n"
                                                        << symbols;
    // GNU unique symbols ("u") would pin the library in memory.
    EXPECT_EQ(symbols.find("\nu "), std::string::npos) << symbols;
    EXPECT_NE(symbols.rfind("u ", 0), 0u) << symbols;

    void* h = ::dlopen(VELMORA_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
    EXPECT_EQ(::dlclose(h), 0);
    void* again = ::dlopen(VELMORA_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(again, nullptr) << "still loaded after dlclose";
    if (again)
        ::dlclose(again);
}

} // namespace
