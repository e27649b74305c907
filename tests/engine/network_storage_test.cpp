// The network-storage rule and connection: which roots are network paths,
// where their mount points are, and the connection check on a folder that
// is there, missing, not a folder, or gone since the last check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/context/network_storage.h"
#include "engine_test_util.h"
#include "platform/netshare/net_share.h"
#include "support/temp_dir.h"

namespace {

using NetworkStorageTest = engine_test::Engine_Fixture;

TEST(NetworkStorageRule, SplitStoragePathIntoRootAndRest)
{
    struct Row {
        const char* path;
        const char* root;
        const char* rest; // "<kept>": the rest is left as it was
    };
    const Row rows[] = {
        {"//srv/share/da_storage/x", "//srv/share", "/da_storage/x"},
        {"\\\\srv\\share\\da_storage\\", "\\\\srv\\share", "\\da_storage\\"},
        {"//s/share/", "//s/share", "/"},
        {"//srv/share", "//srv/share", "<kept>"},
        {"//", "//", "<kept>"},
        {"c:/da_storage/", "c:", "/da_storage/"},
        {"c:", "c:", ""},
        {"/da_storage/", "", "/da_storage/"},
        {"da:ta", "", "da:ta"},
        {"", "", ""},
    };
    for (const Row& r : rows) {
        std::string root = "old root", rest = "<kept>";
        SplitStoragePath(r.path, root, rest);
        EXPECT_EQ(root, r.root) << r.path;
        EXPECT_EQ(rest, r.rest) << r.path;
    }
}

TEST(NetworkStorageRule, NetworkPathsAndMountPoints)
{
    struct Row {
        const char* root;
        bool network;
        const char* mount; // for network paths
    };
    const Row rows[] = {
        {"", false, nullptr},
        {"/da_storage", false, nullptr},
        {"c:", false, nullptr},
        {"//", false, nullptr},
        {"\\\\", false, nullptr},
        {"//s", true, "/s"},
        {"\\\\s", true, "/s"},
        {"//srv/share/a/b", true, "/srv/share/a/b"},
        {"\\\\srv\\share\\a", true, "/srv/share/a"},
        {"\\/srv/share", true, "/srv/share"},
        {"/\\srv", true, "/srv"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(IsNetworkStoragePath(r.root), r.network) << r.root;
        if (r.network) {
            EXPECT_EQ(platform::netshare::MountPoint(r.root), r.mount) << r.root;
        }
    }
}

TEST_F(NetworkStorageTest, ConnectChecksThePresentWritableFolder)
{
    Temp_Folder base("qva_netshare");
    const std::string share = base / "share";
    const std::string root = "/" + share;

    EXPECT_FALSE(ConnectNetworkStorage(root.c_str(), "", ""));
    EXPECT_EQ(lines(), std::vector<std::string>{"[ConnectNetworkStorage] Error: " + share + ": No such file or directory\n"});

    ASSERT_EQ(::mkdir(share.c_str(), 0700), 0);
    capture.clear();
    EXPECT_TRUE(ConnectNetworkStorage(root.c_str(), "user", "password"));
    EXPECT_TRUE(lines().empty());
    // The probe leaves nothing behind.
    EXPECT_EQ(::rmdir(share.c_str()), 0);

    // A file where the share should be.
    ASSERT_EQ(::close(::creat(share.c_str(), 0600)), 0);
    std::string reason;
    EXPECT_FALSE(platform::netshare::Connect(root, &reason));
    EXPECT_EQ(reason, share + ": Not a directory");
}

} // namespace
