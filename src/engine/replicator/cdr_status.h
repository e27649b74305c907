// Where the replication publishes the status text of its CDR entry. The
// engine context implements it in the running engine; tests record the
// texts. MaskAccount is the one masking of the CDR databases' account word
// (their user and password): every driver text passes through it before a
// status or a log line of the replication shows it.
//
// Threads: called from the entry's replication thread; an implementation
// serialises entries itself.
#pragma once

#include "viz/viz_string.h"

// text with every occurrence of account replaced by "***"; text as it is
// for an empty account.
VIZ_String MaskAccount(const VIZ_String& text, const VIZ_String& account);

class CdrStatusSink {
public:
    virtual ~CdrStatusSink() = default;
    // Publishes text as the status of the entry named entry.
    virtual void SetCdrStatus(const VIZ_String& text, const VIZ_String& entry) = 0;
};
