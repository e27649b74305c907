/*
 * Supplies the "dbsrv" debug group and the bounded line writers that print to it, both as shared
 * singletons. Asking for the writers first also creates the group, because their constructor
 * fetches it.
 */
#include "engine/database/db_server_log.h"

#include "viz/viz_singleton.h"

namespace {

struct DbsrvGroup : VIZ_Debug_Group {
    DbsrvGroup() : VIZ_Debug_Group("dbsrv", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace

VIZ_Debug_Group& dbsrv_group() { return *VIZ_Singleton<DbsrvGroup>::instance(); }

// The unreadable-record writer is given 0 where the other six are given 1.
DbsrvPeerLines::DbsrvPeerLines()
    : failed_proofs(dbsrv_group(), 1, "failed proofs"),
      refused(dbsrv_group(), 1, "refused proofs"),
      cut(dbsrv_group(), 1, "callback connections closed"),
      overload(dbsrv_group(), 1, "requests refused for load"),
      host_overload(dbsrv_group(), 1, "requests refused for their host's load"),
      client_sql(dbsrv_group(), 1, "failed client statements"),
      unreadable(dbsrv_group(), 0, "record files that failed to read")
{
}

DbsrvPeerLines& dbsrv_peer_lines() { return *VIZ_Singleton<DbsrvPeerLines>::instance(); }
