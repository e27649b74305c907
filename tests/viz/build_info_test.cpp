#include "viz/viz_build_info.h"
#include "support/regex_match.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Joined at run time: a whole marker among this program's constants would be
// found on disk before the program's own block.
const std::string marker = std::string("42953E3E-6FC6-49b5-") + "9964-F6F2B49774D5";

struct Record_Ptr {
    Stamp_Record* r;
    explicit Record_Ptr(Stamp_Record* p) : r(p) {}
    ~Record_Ptr() { stamp_record_free(r); }
    Stamp_Record* get() const { return r; }
};

// A block with the given field texts; each is cut to its field's width
// without a terminating NUL when it is that long.
std::vector<char> make_block(const std::vector<std::string>& fields)
{
    std::vector<char> b(256, '\0');
    memcpy(b.data(), marker.data(), 36);
    memcpy(b.data() + 36, "256   48", 8);
    const size_t offsets[] = {48, 100, 112, 120, 144, 176};
    const size_t sizes[] = {52, 12, 8, 24, 32, 12};
    for (size_t i = 0; i < fields.size() && i < 6; ++i)
        memcpy(b.data() + offsets[i], fields[i].data(), std::min(fields[i].size(), sizes[i]));
    return b;
}

class Temp_Dir {
public:
    Temp_Dir()
    {
        char tmpl[] = "/tmp/viz_build_info_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~Temp_Dir() { fs::remove_all(path_); }
    std::string write(const std::string& name, const std::vector<char>& data) const
    {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        return p;
    }

private:
    std::string path_;
};

const std::vector<std::string> sample_fields = {"libSample.so", "11.0.2", "1234",
                                                "2026/01/02 03:04:05", "builder", "11.0.2.7"};

} // namespace

TEST(BuildInfo, ReadsTheStampedVersionOfABuiltSharedLibrary)
{
    Record_Ptr rec(stamp_record_read_file(test_paths::built("viz_stamp_probe")));
    ASSERT_NE(rec.get(), nullptr);
    EXPECT_STREQ(stamp_record_version(rec.get()), QVA_PROJECT_VERSION);
    EXPECT_STREQ(stamp_record_version(rec.get()), "11.0.2");
    EXPECT_STREQ(stamp_record_name(rec.get()), "libviz_stamp_probe.so");
    EXPECT_STREQ(rec.get()->source_name, test_paths::built("viz_stamp_probe"));
    EXPECT_TRUE(regex_full_match(stamp_record_date(rec.get()), R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"))
        << stamp_record_date(rec.get());
    EXPECT_STRNE(stamp_record_number(rec.get()), "Unknown");
    EXPECT_STRNE(stamp_record_host(rec.get()), "Unknown");

    // What the library reports of its own block agrees with the file.
    void* lib = dlopen(test_paths::built("viz_stamp_probe"), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto probe_version = reinterpret_cast<const char* (*)()>(dlsym(lib, "stamp_probe_version"));
    ASSERT_NE(probe_version, nullptr);
    EXPECT_STREQ(probe_version(), stamp_record_version(rec.get()));
    dlclose(lib);
}

TEST(BuildInfo, UnstampedProgramReadsUnknownEverywhere)
{
    EXPECT_STREQ(stamp_info_version(), "Unknown");
    EXPECT_STREQ(stamp_info_name(), "Unknown");
    EXPECT_STREQ(stamp_info_release_version(), "Unknown");
    // The reader finds this program's own (default) block on disk.
    Record_Ptr rec(stamp_record_read_file("/proc/self/exe"));
    ASSERT_NE(rec.get(), nullptr);
    EXPECT_STREQ(stamp_record_version(rec.get()), "Unknown");
}

TEST(BuildInfo, FileReaderFindsTheBlockWhereverItLies)
{
    Temp_Dir dir;
    const std::vector<char> block = make_block(sample_fields);
    // Offsets around the 16384-byte read boundary, where a marker or a block
    // is cut in two by the first read.
    for (size_t offset : {size_t(0), size_t(1000), size_t(16384 - 256), size_t(16384 - 255),
                          size_t(16384 - 36), size_t(16384 - 35), size_t(16384 - 1),
                          size_t(16384), size_t(16384 + 5), size_t(3 * 16384 - 20)}) {
        std::vector<char> data(offset, 'x');
        data.insert(data.end(), block.begin(), block.end());
        data.resize(data.size() + 100, 'y');
        Record_Ptr rec(stamp_record_read_file(dir.write("f", data).c_str()));
        ASSERT_NE(rec.get(), nullptr) << "offset " << offset;
        EXPECT_STREQ(stamp_record_version(rec.get()), "11.0.2") << "offset " << offset;
        EXPECT_STREQ(stamp_record_release_version(rec.get()), "11.0.2.7");
    }
}

TEST(BuildInfo, IncompleteOrMissingBlocksGiveNull)
{
    Temp_Dir dir;
    const std::vector<char> block = make_block(sample_fields);
    struct Case {
        const char* what;
        std::vector<char> data;
    };
    std::vector<Case> cases;
    { // the file ends fewer than 256 bytes after the marker
        std::vector<char> d(1000, 'x');
        d.insert(d.end(), block.begin(), block.begin() + 255);
        cases.push_back({"short block", d});
    }
    { // the same, with the marker near the end of a full first read
        std::vector<char> d(16384 - 100, 'x');
        d.insert(d.end(), block.begin(), block.begin() + 200);
        cases.push_back({"short block at the read boundary", d});
    }
    { // a file shorter than a block
        cases.push_back({"tiny file", std::vector<char>(block.begin(), block.begin() + 100)});
    }
    { // only a broken marker
        std::vector<char> d(20000, 'x');
        memcpy(d.data() + 500, marker.data(), 35);
        cases.push_back({"no marker", d});
    }
    cases.push_back({"empty file", {}});
    for (const auto& c : cases)
        EXPECT_EQ(stamp_record_read_file(dir.write("f", c.data).c_str()), nullptr) << c.what;

    EXPECT_EQ(stamp_record_read_file(nullptr), nullptr);
    EXPECT_EQ(stamp_record_read_file("/nonexistent/file"), nullptr);
    EXPECT_EQ(stamp_record_read_file("/tmp"), nullptr); // a folder reads nothing
}

TEST(BuildInfo, MemoryReaderAndFieldRules)
{
    std::vector<char> image(50, 'z');
    const std::vector<char> block =
        make_block({"*name", "*", "12345678", std::string(24, 'D'), std::string(32, 'H'),
                    "123456789012"});
    image.insert(image.end(), block.begin(), block.end());

    Record_Ptr rec(stamp_record_read_memory(image.data(), image.size()));
    ASSERT_NE(rec.get(), nullptr);
    EXPECT_STREQ(rec.get()->source_name, "memory");
    EXPECT_STREQ(stamp_record_name(rec.get()), "Unknown");    // starts with '*'
    EXPECT_STREQ(stamp_record_version(rec.get()), "Unknown"); // "*"
    // Fields that fill their whole width end at the field's end.
    EXPECT_STREQ(stamp_record_number(rec.get()), "12345678");
    EXPECT_EQ(std::string(stamp_record_date(rec.get())), std::string(24, 'D'));
    EXPECT_EQ(std::string(stamp_record_host(rec.get())), std::string(32, 'H'));
    EXPECT_STREQ(stamp_record_release_version(rec.get()), "123456789012");
    EXPECT_STREQ(stamp_record_field(rec.get(), 2), "12345678");
    EXPECT_STREQ(stamp_record_field(rec.get(), 6), "Unknown");
    EXPECT_STREQ(stamp_record_field(rec.get(), -1), "Unknown");
    EXPECT_STREQ(stamp_record_field(nullptr, 1), "Unknown");

    // One byte short of a whole block.
    EXPECT_EQ(stamp_record_read_memory(image.data(), image.size() - 1), nullptr);
    EXPECT_EQ(stamp_record_read_memory(nullptr, 0), nullptr);
    stamp_record_free(nullptr);
}
