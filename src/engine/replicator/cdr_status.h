// Where the replication publishes the status text of its CDR entry. The
// engine context implements it in the running engine; tests record the
// texts.
//
// Threads: called from the entry's replication thread; an implementation
// serialises entries itself.
#pragma once

#include "viz/viz_string.h"

class CdrStatusSink {
public:
    virtual ~CdrStatusSink() = default;
    // Publishes text as the status of the entry named entry.
    virtual void SetCdrStatus(const VIZ_String& text, const VIZ_String& entry) = 0;
};
