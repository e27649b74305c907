// Shared pieces of the tests of the connections to a QV system: the runtime
// for the whole program, addresses, the log groups opened up to traffic
// level, and error capture.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "viz/lib_c_global.h"
#include "viz/viz_debug.h"
#include "vuro/vuro_error.h"

class App_Connection_Env : public ::testing::Environment {
public:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }
};

inline uint32_t ip4(int a, int b, int c, int d)
{
    return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

// Lines of these groups up to level 3, without prefix, reach the debugger
// output (and so a Debug_Capture).
inline void open_log_groups()
{
    VIZ_Debug_Settings s;
    s.max_level = 3;
    s.flags = 0;
    for (const char* g : {"vuro", "lxtcp", "win_tcp_client"})
        VIZ_Debug_Manager::instance()->set_group_settings(g, s, true);
}

// "ok", or the class and text of the VURO error that f threw.
inline std::string outcome(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VURO_Communication_Error& e) {
        return std::string("comm:") + e.what();
    } catch (const VURO_XDR_Error& e) {
        return std::string("xdr:") + e.what();
    } catch (const VURO_Error& e) {
        return std::string("vuro:") + e.what();
    }
    return "ok";
}
