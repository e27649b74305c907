// Retention of crash dumps: a service in a crash loop writes one dump per
// crash, each as large as the process, so only the newest few are kept.
//
// PruneCrashDumps removes from a folder every crash dump (a regular file
// named "dump-*.dmp", as the crash filter names them) but the newest `keep`
// ones, newest by modification time (then by name). Links, folders and
// other files are left alone. Called at start, before anything can crash,
// with kKeptCrashDumps - 1, so the dump of a crash of this run makes
// kKeptCrashDumps. Returns how many files it removed; a file it cannot
// remove is skipped.
//
// Threads: any thread, not from a signal handler (it lists the folder).
#pragma once

#include <cstddef>

namespace platform::crashdump {

inline constexpr size_t kKeptCrashDumps = 5;

size_t PruneCrashDumps(const char* folder, size_t keep);

} // namespace platform::crashdump
