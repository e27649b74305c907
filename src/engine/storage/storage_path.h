// StoragePath: one place in the storage tree as a root, a relative path
// below it and a file name. The full path is the plain concatenation of the
// three (no separator is inserted: callers put the '/' into the parts), made
// on first use and cached until a part changes.
//
// Threads: a StoragePath is a value; one object belongs to one thread.
// Failures: create_directories reports false, nothing throws beyond the
// runtime's allocation failure.
#pragma once

#include "viz/viz_string.h"

class StoragePath {
public:
    StoragePath() = default;
    StoragePath(const VIZ_String& root, const VIZ_String& path, const VIZ_String& name);

    const VIZ_String& full_path();
    const VIZ_String& root() const { return root_; }
    const VIZ_String& path() const { return path_; }
    const VIZ_String& name() const { return name_; }
    void set_root(const VIZ_String& root);
    void set_path(const VIZ_String& path);
    void set_name(const VIZ_String& name);

    // Creates the folders of root + path, piece by piece, each beneath its
    // storage root without following a link (storage_env.h); a folder that
    // already exists is fine. False at the first other failure.
    bool create_directories();
    // True when a file or folder of the full path exists, reached without a
    // link (storage_env.h).
    bool exists();

private:
    VIZ_String root_;
    VIZ_String path_;
    VIZ_String name_;
    VIZ_String full_path_;
    bool valid_ = true;
};
