// Serialises the saves of one settings file among the programs that
// configure it (the configuration library's sessions and the engine's own
// save), so that no program's save silently replaces another's.
//
// Load notes the file's identity (device, inode, size, modification and
// change times; or that it is absent) while holding a shared lock on
// "<file>.lock" beside it. Save takes that lock exclusively and writes only
// when the file is still the one noted: every save renames a new file into
// place, so a save of another program since the load shows as another
// identity, and this save is refused with the reason (changed() then tells
// the caller that loading again and repeating its change is the remedy).
// After a save the new file's identity is noted, so one session may save
// again.
//
// The file is the one SettingsFileInPlace names: "config.bini" beside a
// program may be a link into a settings folder of its own, and the lock
// lives beside the file the link names. A lock file this account may not
// write is opened for reading (flock needs no more); one that cannot be
// opened at all (no right to read it, a link planted in its place) makes
// Save refuse with the reason instead of saving unlocked. Load goes ahead
// without the lock then: a save's rename is whole, so it reads one file or
// the other, and a save racing it is refused later at worst.
//
// The lock file is opened by the one opener of lock files
// (platform/lockfile: without blocking, only a regular file); the lock is
// waited for at most kSettingsLockWaitMs (another program may hold it that
// long), and not at all once the guard's give_up says so (the engine's
// stop, which is never held by the lock). A lock file
// that is no regular file, or a lock not had in time, fails Load
// (lock_failure() names the lock file) and Save (in `why`).
//
// Threads: one object per session, used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>

// How long Load and Save wait for a lock another program holds.
inline constexpr int kSettingsLockWaitMs = 10000;

class SettingsFileGuard {
public:
    explicit SettingsFileGuard(const std::string& file, std::function<bool()> give_up = {});

    // Runs `load` under the shared lock and notes the identity the file had;
    // false without running it when the lock failed (lock_failure()).
    bool Load(const std::function<bool()>& load);
    // Why the last Load had no lock; empty when it had one (or went ahead
    // without a lock file it could open).
    const std::string& lock_failure() const { return lock_failure_; }
    // Runs `save` under the exclusive lock when the file is still the one
    // noted; false with `why` when it changed, when no lock can be had, or
    // when `save` failed.
    bool Save(const std::function<bool(std::string&)>& save, std::string& why);
    // The last Save was refused because another program saved since Load.
    bool changed() const { return changed_; }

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
    std::function<bool()> give_up_;
    std::string lock_failure_;
    Identity noted_;
    bool loaded_ = false;
    bool changed_ = false;
};
