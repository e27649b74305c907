// Sorvald's own log group "sorvald": what the administrator of the service
// reads. Level 0: the service cannot do its work (settings that cannot be
// loaded, a status port that cannot be bound); level 1: it goes on in a
// lesser way. Its lines carry the wall-clock time. Configured in Sorvald.ini
// beside the program like every group; without that file its lines go to
// the debugger output channel.
#pragma once

#include "viz/viz_debug.h"

VIZ_Debug_Group& sorvald_group();
