// Serialises the saves of one settings file among the programs that
// configure it, so that no program's save silently replaces another's.
//
// Load notes the file's identity (device, inode, size, modification and
// change times; or that it is absent) while holding a shared lock on
// "<file>.lock" beside it. Save takes that lock exclusively and writes only
// when the file is still the one noted: every save renames a new file into
// place, so a save of another program since the load shows as another
// identity, and this save is refused with the reason. After a save the new
// file's identity is noted, so one session may save again. Where the lock
// file cannot be opened (a folder the program may not write), the identity
// check alone stands.
//
// Threads: one object per session, used under the library lock.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>

class SettingsFileGuard {
public:
    explicit SettingsFileGuard(std::string file);

    // Runs `load` under the shared lock and notes the identity the file had.
    bool Load(const std::function<bool()>& load);
    // Runs `save` under the exclusive lock when the file is still the one
    // noted; false with `why` when it changed, or when `save` failed.
    bool Save(const std::function<bool(std::string&)>& save, std::string& why);

private:
    struct Identity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Identity& other) const;
    };
    Identity Current() const;

    std::string file_;
    std::string lock_file_;
    Identity noted_;
};
