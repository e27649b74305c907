#include "engine/database/db_server_log.h"

#include "viz/viz_singleton.h"

namespace {

struct DbsrvGroup : VIZ_Debug_Group {
    DbsrvGroup() : VIZ_Debug_Group("dbsrv", true, 1, VIZ_Debug_Settings::default_flags) {}
};

} // namespace

VIZ_Debug_Group& dbsrv_group() { return *VIZ_Singleton<DbsrvGroup>::instance(); }

DbsrvPeerLines::DbsrvPeerLines()
    : failed_proofs(dbsrv_group(), 0, "failed proofs"),
      refused(dbsrv_group(), 0, "refused proofs"),
      cut(dbsrv_group(), 0, "callback connections closed"),
      overload(dbsrv_group(), 0, "requests refused for load"),
      unreadable(dbsrv_group(), 0, "record files that failed to read")
{
}

DbsrvPeerLines& dbsrv_peer_lines() { return *VIZ_Singleton<DbsrvPeerLines>::instance(); }
