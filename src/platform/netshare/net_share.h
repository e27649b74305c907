// Network shares as the engine sees them on Linux.
//
// The system mounts shares itself (fstab, an automount unit, a FUSE
// client); this layer never mounts, never authenticates and never sees an
// account. A storage root names a share when it is longer than two
// characters and begins with two separators ('/' or '\'): "//srv/share/a"
// or the old form "\\srv\share\a". Linux resolves a leading "//" as "/", so
// the share's mount point is the path with '\' turned into '/' and the
// leading pair reduced to one separator: "/srv/share/a". Every later file
// operation on the root reaches the same place.
//
// "Connecting" is a check that the mount point is a directory and writable:
// a probe file is created exclusively in it, written, flushed and removed.
// A share that was unmounted, a FUSE client that died or a server that went
// away fails it; a mount point left behind empty on the local disk passes
// it (the system's mount setup must not leave one writable).
//
// Threads: every function may be called from any thread; nothing is kept.
// Failure: reported by the result and a reason text, never by exception
// (except std::bad_alloc).
#pragma once

#include <string>
#include <string_view>

namespace platform::netshare {

bool IsNetworkPath(std::string_view path);

// The mount point of a network path (see above). Meaningful only when
// IsNetworkPath(remote).
std::string MountPoint(std::string_view remote);

// True when the mount point of remote is a directory this process can
// write; otherwise false with *reason (when given) set to the mount point
// and the system's text, e.g. "/srv/share: No such file or directory".
bool Connect(std::string_view remote, std::string* reason = nullptr);

} // namespace platform::netshare
