// The network-storage connection of the engine: the rule that tells a
// network storage root from a local one, and the connection itself.
//
// On this system the shares are mounted by the system (platform/netshare):
// connecting checks that the root's mount point is present and writable.
// The storage account is accepted for the callers' sake and never used or
// logged.
//
// Threads: any thread; nothing is kept between calls.
#pragma once

#include <string>

// True for a root longer than two characters that begins with two
// separators ('/' or '\').
bool IsNetworkStoragePath(const std::string& root);

// True when the share is reachable and writable. On failure writes
// "[ConnectNetworkStorage] Error: " and the reason (mount point and system
// text) to the debugger output.
bool ConnectNetworkStorage(const char* remote_name, const char* user_name, const char* password);

// Splits a storage path into its root and the rest. A path that begins with
// two separators (a share): the root is the path up to the separator that
// ends the share name (the second separator from the fourth character on)
// and the rest starts at that separator; without one the root is the whole
// path and rest is left as it was. Otherwise a path whose first ':' is its
// second character: the root is that drive ("c:"), the rest what follows;
// any other path has an empty root and is all rest.
void SplitStoragePath(const std::string& path, std::string& root, std::string& rest);
