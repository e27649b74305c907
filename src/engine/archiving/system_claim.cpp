/*
 * Spells out the parts of a claim on a QV system: who holds it, which index it concerns, and the
 * system's address as a key.
 */
#include "engine/archiving/system_claim.h"

#include <unistd.h>

#include <cstdio>

#include "settings/settings.h"

std::string SystemClaim::Self()
{
    // Zeroed and filled to one byte less than its size, so a cut host name still ends in NUL.
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    return "process " + std::to_string(::getpid()) + " on " + host;
}

IndexPlace IndexPlace::Of(const ViviZuruvodSettings& settings)
{
    // The database manager's own rule for where its index lies.
    IndexPlace place;
    // Any other interface leaves every field empty, and empty() is then true.
    if (settings.db_interface == "odbc") {
        place.odbc_source = settings.db_source_name;
        place.odbc_user = settings.db_user_name;
        place.odbc_password = settings.db_password;
    } else if (settings.db_interface == "sqlite") {
        place.sqlite_file = settings.db_root + settings.db_path + "archive.db";
    }
    return place;
}

std::string SystemKey(const t_ip_address& system)
{
    char hex[3];
    std::string key;
    if (system.version == 6) {
        for (uint8_t byte : system.ip6) {
            std::snprintf(hex, sizeof hex, "%02x", unsigned(byte));
            key += hex;
        }
        return key;
    }
    char v4[9];
    // Zero-padded to a fixed width: 0x0a000001 gives "0a000001".
    std::snprintf(v4, sizeof v4, "%08x", unsigned(system.ip4));
    return v4;
}
