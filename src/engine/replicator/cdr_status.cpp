/*
 * Masks the account word by copying the text around each match.
 */
#include "engine/replicator/cdr_status.h"

#include <cstring>

VIZ_String MaskAccount(const VIZ_String& text, const VIZ_String& account)
{
    // strstr finds an empty word without moving on, so the loop below would never end.
    if (account.empty())
        return text;
    VIZ_String masked;
    const char* p = text.c_str();
    while (const char* hit = std::strstr(p, account.c_str())) {
        masked += VIZ_String(p, (size_t)(hit - p), 0);
        masked += "***";
        p = hit + account.length();
    }
    masked += p;
    return masked;
}
