// A transport failure the caller expects (a negative code: a cancel, a peer
// that ended its connection) is logged at the information level and
// bounded, since a peer may cause one per connection; any other is an
// error line every time.
#include <string>

#include <gtest/gtest.h>

#include "support/debug_capture.h"
#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"
#include "vuro/vuro_error.h"

TEST(CommErrorLines, ExpectedEndsAreBoundedAndErrorsAreNot)
{
    constexpr int kEnds = 40;
    Debug_Capture capture;
    LibCGlobalInit();
    {
        VIZ_Debug_Settings information;
        information.max_level = 2;
        information.flags = 0;
        VIZ_Debug_Manager::instance()->set_group_settings("vuro", information, true);
        for (int i = 0; i < kEnds; ++i) {
            EXPECT_THROW(throw_comm_error("peer end", -10054), VURO_Communication_Error);
            EXPECT_THROW(throw_comm_error("local failure", 10055), VURO_Communication_Error);
        }
        EXPECT_EQ(capture.count("throw_comm_error(peer end, 10054)\n"), 5u) << capture.text();
        EXPECT_EQ(capture.count("throw_comm_error(local failure, 10055)\n"), size_t(kEnds));
    }
    LibCGlobalDone();
    EXPECT_TRUE(capture.contains("expected ends of connections: " + std::to_string(kEnds - 5) + " more lines left out"))
        << capture.text();
}
