// Pieces shared by the configuration library's tests: a private program
// folder (settings file, engine library, key folder) and the library's
// results as comparable texts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "api/api_context.h"
#include "api/quillet.h"
#include "settings/settings_test_util.h"
#include "support/test_paths.h"

namespace quillet_test {

using settings_test::KeyDirScope;
using settings_test::TempDir;

inline std::string Text(const char* value) { return value ? value : "<null>"; }
inline std::string Text(bool value) { return value ? "true" : "false"; }

inline void CopyFile(const std::string& from, const std::string& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

inline std::string Probe(const std::string& name) { return test_paths::built_dir("quillet_probe_same") + "/" + name + ".so"; }

// The library in this process sees `dir` as the host program's folder, with
// a key folder of its own, between InitApi and DoneApi.
class QuilletSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv(kQuilletProgramDirEnv, dir_.path().c_str(), 1);
        ASSERT_TRUE(InitApi());
    }
    void TearDown() override
    {
        DoneApi();
        ::unsetenv(kQuilletProgramDirEnv);
    }
    static std::string Get(const char* key, const char* domain = "params") { return Text(GetValue(key, domain)); }

    TempDir dir_;
    KeyDirScope keys_{dir_};
};

} // namespace quillet_test
