// An archiver in a folder, as the tests and benchmarks that run the real
// Sorvald with the real libVelmora.so set one up. The folder HOME holds:
//   bin/       Sorvald, libVelmora.so and the settings file config.bini
//   keys/      the key folder (mode 0700), unless another one is given
//   work/      Sorvald's working folder
//   db/        the folder of the local index
//   debug.log, console.out, console.err   what a run writes
// Settings() gives the settings a real archiver of one archive entry gets,
// in one place; the caller may change them before Save() writes them with
// the project's settings code. Start() runs `Sorvald -debug` in the console
// from work/, through /bin/sh, optionally under a wrapper command (strace
// for the crash and fault tables), with the folder's keys, its service
// address (taken by Make) and the debug log; the environment given on top
// replaces or adds entries (an empty VIZ_DEBUG_OUTPUT turns the debug log
// off).
//
// Ownership: the object owns its running Sorvald (ended with SIGKILL and
// reaped by the destructor, or by the next Start); the folder and its files
// are the caller's. The process's key-folder variable is set only while
// Save() and Load() run, then put back. One thread uses an object. Needs no
// test framework (the loopback helpers come from qva_test_support):
// failures are returned (Make: why, Save/Load: false).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "platform/keys/key_container.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/loopback.h"

class ArchiverFolder {
public:
    // What differs between archivers; Settings() fills in the rest.
    struct SettingsBasis {
        std::string password{}; // the service password ("" for none)
        std::string qv_url{};   // the address of the entry's QV system
        // The storage root and path, of the archiver and of its entry.
        std::string storage_root{};
        std::string storage_path = "/storage/";
        // With a data source name, the index is kept over ODBC.
        std::string odbc_source{}, odbc_user{}, odbc_password{};
        bool rebuild = false; // db_rebuild_enabled
    };

    // The folder at home; keys in home/keys unless another folder is named.
    explicit ArchiverFolder(std::string home, std::string keys = "")
        : home_(std::move(home)), keys_(keys.empty() ? home_ + "/keys" : std::move(keys))
    {
    }
    ArchiverFolder(const ArchiverFolder&) = delete;
    ArchiverFolder& operator=(const ArchiverFolder&) = delete;

    const std::string& home() const { return home_; }
    uint32_t service_address() const { return service_address_; }
    uint16_t port() const { return port_; }
    std::string operator/(const std::string& name) const { return home_ + "/" + name; }

    // The y of a table row's two loopback addresses (its QV system's and its
    // archiver's): 1 + 2 × the row's place among rows, found by its name, so
    // that no two rows of a table share one.
    template <class Row, size_t N>
    static uint8_t RowSlot(const Row (&rows)[N], const std::string& name)
    {
        uint8_t slot = 1;
        for (const Row& row : rows)
            if (name != row.name)
                slot = uint8_t(slot + 2);
            else
                break;
        return slot;
    }

    // Makes the folders, copies the two programs into bin/ and takes the
    // service address, with the port given or else one that is free there:
    // "" when ready, else what failed.
    std::string Make(const std::string& sorvald, const std::string& engine, uint32_t service_address,
                     uint16_t port = 0)
    {
        service_address_ = service_address;
        port_ = port ? port : free_port(service_address);
        if (port_ == 0)
            return "no free port on " + address_text(service_address);
        std::error_code ec;
        for (const char* sub : {"bin", "work", "db"}) {
            std::filesystem::create_directories(*this / sub, ec);
            if (ec)
                return *this / sub + ": " + ec.message();
        }
        if (::mkdir(keys_.c_str(), 0700) != 0 && errno != EEXIST)
            return keys_ + ": cannot make the key folder";
        for (const auto& [from, to] : {std::pair{sorvald, "bin/Sorvald"}, std::pair{engine, "bin/libVelmora.so"}}) {
            std::filesystem::copy_file(from, *this / to, std::filesystem::copy_options::overwrite_existing, ec);
            if (ec || ::chmod((*this / to).c_str(), 0755) != 0)
                return "cannot copy " + from + " to " + *this / to + (ec ? ": " + ec.message() : "");
        }
        return "";
    }

    // The settings of an archiver with one archive entry: the service port
    // and password, the storage place (the archiver's and the entry's),
    // the index in db/ (over ODBC with a data source), the entry's QV
    // system with the archiver's password.
    ViviZuruvodSettings Settings(const SettingsBasis& b) const
    {
        ViviZuruvodSettings s;
        s.service_port = std::to_string(port_);
        s.service_password = b.password;
        s.storage_root = b.storage_root;
        s.storage_path = b.storage_path;
        s.db_root = home_ + "/";
        s.db_path = "db/";
        s.db_rebuild_enabled = b.rebuild;
        if (!b.odbc_source.empty()) {
            s.db_interface = "odbc";
            s.db_source_name = b.odbc_source;
            s.db_user_name = b.odbc_user;
            s.db_password = b.odbc_password;
        }
        ViviZuruvodParams entry;
        entry.qv_url = b.qv_url;
        entry.qv_password = "archiver";
        entry.storage_root = b.storage_root;
        entry.storage_path = b.storage_path;
        s.GetArchives().push_back(entry);
        return s;
    }
    // Writes bin/config.bini with the folder's keys.
    bool Save(ViviZuruvodSettings settings) const
    {
        const KeyFolder keys(keys_);
        return settings.Save(*this / "bin/config.bini", kSettingsContainerName);
    }
    // Reads bin/config.bini with the folder's keys.
    bool Load(ViviZuruvodSettings& settings) const
    {
        const KeyFolder keys(keys_);
        return settings.Load(*this / "bin/config.bini", kSettingsContainerName);
    }

    // Starts Sorvald (ending one still running first): see the top.
    // wrapper is shell text put before the program, its paths quoted.
    void Start(const std::string& wrapper = "", const std::map<std::string, std::string>& env = {})
    {
        std::map<std::string, std::string> all = {{"VIZ_DEBUG_OUTPUT", *this / "debug.log"},
                                                  {platform::keys::kKeyDirectoryEnv, keys_},
                                                  {"SORVALD_SERVICE_ADDRESS", address_text(service_address_)}};
        for (const auto& [k, v] : env)
            all[k] = v;
        const std::string command = "cd '" + *this / "work" + "' && exec " + wrapper + (wrapper.empty() ? "" : " ") +
            "'" + *this / "bin/Sorvald" + "' -debug";
        sorvald_.reset();
        sorvald_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command}, all,
                                                  *this / "console.out", *this / "console.err");
    }
    bool Started() const { return sorvald_ && sorvald_->pid() > 0; }
    // The last status the runs set for the archive entry of the QV system at
    // qv_address (the debug log holds each value the engine sets); "" before
    // the first.
    std::string LastEntryStatus(const std::string& qv_address) const
    {
        const std::string log = file_text(*this / "debug.log");
        const std::string key = "[ServiceContext::DoSetValue] status." + qv_address + ":da : '";
        const size_t at = log.rfind(key);
        if (at == std::string::npos)
            return "";
        const size_t from = at + key.size();
        return log.substr(from, log.find('\n', from) - from);
    }
    // The Sorvald of the last Start (call only after one).
    ChildProcess& Sorvald() { return *sorvald_; }

private:
    // The key-folder variable set for the object's lifetime, then put back.
    class KeyFolder {
    public:
        explicit KeyFolder(const std::string& folder)
        {
            if (const char* was = std::getenv(platform::keys::kKeyDirectoryEnv))
                was_ = was;
            ::setenv(platform::keys::kKeyDirectoryEnv, folder.c_str(), 1);
        }
        ~KeyFolder()
        {
            if (was_)
                ::setenv(platform::keys::kKeyDirectoryEnv, was_->c_str(), 1);
            else
                ::unsetenv(platform::keys::kKeyDirectoryEnv);
        }

    private:
        std::optional<std::string> was_;
    };

    std::string home_, keys_;
    uint32_t service_address_ = 0;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> sorvald_;
};
