// The log groups of the QVN layer: "qvn_srv" (the nodes and their request
// calls), "memchunk" (buffer chunks and their monitor), "win_hs" (the wait
// set), "qvn_tunnel" (tunnels and their listeners) and "ssl_sock" (the SSL
// sockets and context). Each is a singleton created on first use, enabled, maximum
// level 1, the default prefix flags; the log settings file may change them.
#pragma once

#include "viz/viz_debug.h"
#include "viz/viz_string.h"

VIZ_Debug_Group* qvn_srv_group();
VIZ_Debug_Group* memchunk_group();
VIZ_Debug_Group* win_hs_group();
VIZ_Debug_Group* qvn_tunnel_group();
// "qvn_ml": in-memory channel ends; "qvn_tl": TCP channel ends and listeners.
VIZ_Debug_Group* qvn_ml_group();
VIZ_Debug_Group* qvn_tl_group();
VIZ_Debug_Group* ssl_sock_group();

// A node or tunnel name as logs and dumps show it: the session name
// "QVArchive:<account>" carries the account word, which is also a database
// password, and is shown as "QVArchive:***".
VIZ_String qvn_loggable_name(const VIZ_String& name);
