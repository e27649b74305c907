// The archiver's requests checked byte for byte by an independent peer:
// tests/peers/da_archive_peer.py (struct only) plays the archive
// application behind the simulated system controller and asserts the record
// marks, the call headers with their identifiers and hashes, the padded
// login strings, the data type word 7 and the one-way confirmation; its
// replies are built the same way, so the client's decoding is checked
// against them.
#include <cstdio>

#include "archiving_test_util.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "support/piped_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "viz/viz_build_info.h"

using namespace archiving_test;

namespace {

TEST_F(Archiving_Fixture, RequestsMatchTheIndependentPeerByteForByte)
{
    Temp_Folder folder("qva_wire");
    Piped_Process peer({test_paths::python(), test_paths::source("tests/peers/da_archive_peer.py"), address_text(90),
                        "archive-account", stamp_info_version()});
    ASSERT_TRUE(peer.started()) << "python3 could not be started";
    const std::string out = peer.read_until("\n");
    int port = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "port %d", &port), 1) << out;

    Qv_System_Sim sim(address(90));
    sim.start();
    sim.set_entry(AT_VIVIZURUVOD, uint16_t(port));

    ViviZuruvodClient client(t_ip_address::v4(address(90)), 7, StoragePath(folder.path().c_str(), "/", ""));
    client.Connect();
    client.Login("archive-account");
    StoragePath file = client.DownloadData();
    EXPECT_THROW(client.DownloadData(), IDCNoData);

    EXPECT_EQ(peer.wait(), 0) << peer.read_until("");
    EXPECT_NE(peer.read_until("ok").find("ok"), std::string::npos);
    EXPECT_EQ(read_file(file.full_path().c_str()), "first block second block");
    EXPECT_EQ(read_file(std::string(file.full_path().c_str()) + ".tmpdescr"),
              "<?xml version=\"1.0\"?>\n<description/>\n");
}

} // namespace
