// Shared pieces of the archive database tests: the runtime for one test
// and files written into a private folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "viz/lib_c_global.h"

namespace db_test {

// The timestamp element of a description written at 2010-05-06 07:08:09.
inline constexpr char kTime[] = "<timestamp year=\"2010\" month=\"5\" day=\"6\" hour=\"7\" min=\"8\" sec=\"9\"/>";

class Runtime_Fixture : public ::testing::Test {
protected:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }

    // Writes `text` as the file `name` in the test's folder (its folders
    // made as needed); its path.
    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = folder / name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    Temp_Folder folder{"qva_db"};
};

} // namespace db_test
