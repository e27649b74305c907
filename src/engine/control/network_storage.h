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
