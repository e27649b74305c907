// A library that compiles generated units with the export mark exports
// exactly their free and enum-to-text routines, under their C++ names, and
// nothing else of the runtime (nm -D of a probe library built like a
// deliverable).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "support/test_paths.h"

namespace {

// If nm cannot be started the set is empty, which fails the comparison below, as the expected set
// never is.
std::set<std::string> exported_symbols(const std::string& library)
{
    std::set<std::string> out;
    // Only defined dynamic symbols are listed, so imports do not count, and demangling gives the
    // names with their parameter types.
    const std::string cmd = "nm -D --defined-only -C '" + library + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        // "<address> <type> <name>"
        const size_t a = s.find(' ');
        // With a 16-digit address the first space is at 16, the type letter at 17 and the name
        // from 19. Looking for the first space only keeps names that contain spaces whole, and the
        // length check keeps substr from throwing on a short line.
        if (a == std::string::npos || a + 3 > s.size())
            continue;
        out.insert(s.substr(a + 3));
    }
    pclose(p);
    return out;
}

TEST(IpcExports, ProbeExportsExactlyTheFreeAndTextRoutinesOfItsUnits)
{
    std::set<std::string> expected;
    for (const char* t : {"t_status", "t_get_status_ex", "t_get_req", "t_get_res"}) {
        // For t_status this gives "IPC_DA_Status::t_status_Free(IPC_DA_Status::t_status*)", which
        // must match the demangler's spelling to the character, with no space before the asterisk.
        const std::string q = std::string("IPC_DA_Status::") + t;
        expected.insert(q + "_Free(" + q + "*)");
        expected.insert(q + "_Free_Clone(" + q + "*)");
    }
    for (const char* t : {"TInitialize", "TInitializeResult", "TSQLExecute", "TDelete", "TDownload", "TStatus",
                          "TCancelOperation", "TSearchText"}) {
        const std::string q = std::string("IPC_DA_DBServer::") + t;
        expected.insert(q + "_Free(" + q + "*)");
        expected.insert(q + "_Free_Clone(" + q + "*)");
    }
    // Enum routines take their value directly, so there is no asterisk, and the parameter type
    // carries the namespace too.
    for (const char* e : {"State", "Operation", "SearchMode"})
        expected.insert(std::string("IPC_DA_DBServer::__E2S_") + e + "(IPC_DA_DBServer::" + e + ")");
    // The tunnel messages are global.
    for (const char* t : {"t_msg_global_request", "t_msg_channel_open", "t_msg_channel_open_confirm",
                          "t_msg_channel_open_failure", "t_msg_channel_windows_adjust", "t_msg_channel_data",
                          "t_msg_channel_eof", "t_msg_channel_close"}) {
        const std::string q(t);
        expected.insert(q + "_Free(" + q + "*)");
        expected.insert(q + "_Free_Clone(" + q + "*)");
    }
    for (const char* e : {"eTL_MSG", "eTL_Global_Request_Type", "eTL_Reason_Code"})
        expected.insert(std::string("__E2S_") + e + "(" + e + ")");

    // Comparing whole sets fails on a missing name as well as on an extra one. A message or enum
    // added to the probe's units needs its entry above.
    EXPECT_EQ(exported_symbols(test_paths::built("vuro_ipc_export_probe")), expected);
}

} // namespace
