// Shared pieces of the archiving tests: a simulated QV system with its
// archive application on one loopback address, and what a download left in
// an archive root.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/storage/da_client_errors.h"
#include "engine/archiving/diruzidhiving_thread.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "engine_test_util.h"
#include "peers/qv_system/qv_archive_app.h"
#include "peers/qv_system/qv_system.h"
#include "support/loopback.h"
#include "vuro/vuro_error.h"

namespace archiving_test {

// 127.B.81.n in host byte order, B of this process (support/loopback.h): a
// QV system serves on the fixed port 7100, and another build may run the
// same test at the same time. The same address for n all through the
// process.
inline uint32_t address(int n) { return process_fixed_port_address(7100, 81, uint8_t(n)); }
inline std::string address_text(int n) { return ::address_text(address(n)); }

// A simulated QV system with an archive application; serve() starts both.
struct Qv {
    explicit Qv(int n) : sim(address(n)), app(sim) {}
    void serve()
    {
        sim.start();
        app.serve();
    }
    Qv_System_Sim sim;
    Qv_Archive_App app;
};

// The exact class of a download failure, as the tables name it.
inline std::string kind_of(const std::exception& e)
{
    if (typeid(e) == typeid(IDCNoData))
        return "IDCNoData";
    if (typeid(e) == typeid(IDCClientError))
        return "IDCClientError";
    if (typeid(e) == typeid(IncompartibleVersionException))
        return "IncompartibleVersionException";
    if (typeid(e) == typeid(DARecordCreationFailed))
        return "DARecordCreationFailed";
    if (typeid(e) == typeid(DAStorageFailed))
        return "DAStorageFailed";
    if (typeid(e) == typeid(VURO_Communication_Error))
        return "VURO_Communication_Error";
    if (typeid(e) == typeid(VURO_XDR_Error))
        return "VURO_XDR_Error";
    if (typeid(e) == typeid(VURO_Error))
        return "VURO_Error";
    if (typeid(e) == typeid(VIZ_Exception))
        return "VIZ_Exception";
    return typeid(e).name();
}

// The names in a folder, sorted ("" entries skipped); empty when missing.
// The QV systems' confirmation notes (".confirm-<address>", files that stay
// once made) are left out.
inline std::vector<std::string> list_folder(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name.rfind(".confirm-", 0) != 0)
                names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The counter file's value; -1 when it does not exist.
inline long read_counter(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return -1;
    unsigned char b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    return long(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
}

struct Run_End {
    std::string kind = "none"; // kind_of the failure that ended the run
    std::string text;
};

// A client for system n that connects, logs in and downloads into root until
// the first failure (at most 100 records).
inline Run_End download_until_failure(int n, const std::string& root)
{
    ViviZuruvodClient client(t_ip_address::v4(address(n)), kArchivedDataType, StoragePath(root.c_str(), "/", ""));
    Run_End end;
    try {
        client.Connect();
        client.Login("account");
        for (int i = 0; i < 100; ++i)
            client.DownloadData();
    } catch (const std::exception& e) {
        end.kind = kind_of(e);
        end.text = e.what();
    }
    return end;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string twelve(int n)
{
    char b[16];
    std::snprintf(b, sizeof b, "%012d", n);
    return b;
}

// The runtime, with the archiving log groups at level 2 on the captured
// debugger output.
class Archiving_Fixture : public engine_test::Engine_Fixture {
protected:
    void SetUp() override
    {
        Engine_Fixture::SetUp();
        VIZ_Debug_Settings s;
        s.max_level = 2;
        s.flags = 0;
        VIZ_Debug_Manager::instance()->set_group_settings("da_client", s, true);
        VIZ_Debug_Manager::instance()->set_group_settings("diruzid", s, true);
    }
};

} // namespace archiving_test
