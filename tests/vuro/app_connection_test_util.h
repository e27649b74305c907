// Shared pieces of the tests of the connections to a QV system: the runtime
// for each suite, addresses, the log groups opened up to traffic
// level, and error capture.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/ipv4.h"
#include "support/runtime_suite.h"
#include "viz/viz_debug.h"
#include "vuro/vuro_error.h"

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
