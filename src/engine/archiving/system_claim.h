// SystemClaim: what lets an archiving thread download from its QV system,
// as long as no other archiver does. A QV system serves every record it has
// not had confirmed to whoever asks, so two archivers of one system store a
// share of its records each, some twice. An archiver therefore downloads
// only while it holds every claim on its system: the lock of its storage
// root (QvSystemLock::ForRoot) and the claim in its index (the lock beside
// a SQLite index file, QvSystemLock::ForIndex, or the claim row in an
// external database, QvSystemClaim), so two archivers on one root or on one
// index never download from one system together.
//
//  - Take: true while the claim is this archiver's (taken now or held
//    already); false while another archiver holds it, which Holder() and
//    HolderRoot() then name (as it wrote itself: "process <pid> on <host>"
//    and the storage root it archives into), or while the claim cannot be
//    decided (Failure() then says why and Holder() is empty). Never blocks
//    for longer than one round of the claim's own checks.
//  - Where: what the claim is made in, for the status (a lock file, an
//    index's data source).
//  - Destruction lets the claim go, so a waiting archiver takes it.
//
// IndexPlace: where the archive index lies, as the claims need it (from the
// settings' db_interface, db_root + db_path and data source). SystemKey: a
// QV system's address as the claims spell it (eight hexadecimal digits of
// an IPv4 address, 32 of an IPv6 one), the name of its confirmation note.
//
// Threads: a claim is used by its archiving thread only. Nothing here
// throws.
#pragma once

#include <string>

#include "viz/viz_ip_endpoint.h"

class ViviZuruvodSettings;

class SystemClaim {
public:
    virtual ~SystemClaim() = default;
    virtual bool Take() = 0;
    const std::string& Holder() const { return holder_; }
    const std::string& HolderRoot() const { return holder_root_; }
    const std::string& Failure() const { return failure_; }
    virtual std::string Where() const = 0;

    // "process <pid> on <host>": how this process names itself in a claim.
    static std::string Self();

protected:
    std::string holder_;
    std::string holder_root_;
    std::string failure_;
};

struct IndexPlace {
    // The SQLite index file; empty for an external index.
    std::string sqlite_file;
    // The external index's data source, account and password; the source is
    // empty for a SQLite index.
    std::string odbc_source, odbc_user, odbc_password;

    static IndexPlace Of(const ViviZuruvodSettings& settings);
    bool empty() const { return sqlite_file.empty() && odbc_source.empty(); }
};

std::string SystemKey(const t_ip_address& system);
