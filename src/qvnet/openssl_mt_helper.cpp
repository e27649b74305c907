/*
 * Paired start and stop calls that only take one common lock and return 0.
 */
#include "qvnet/openssl_mt_helper.h"

#include "viz/viz_critical_section.h"
#include "viz/viz_singleton.h"

namespace {

// A distinct type local to this file, so its singleton is a lock no other file names.
struct Glue_Lock : VIZ_Critical_Section {};

} // namespace

int openssl_mt_init()
{
    VIZ_Guard g(*VIZ_Singleton<Glue_Lock>::instance());
    return 0;
}

int openssl_mt_cleanup()
{
    VIZ_Guard g(*VIZ_Singleton<Glue_Lock>::instance());
    return 0;
}
