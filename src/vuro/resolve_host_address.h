// Host addresses of QV systems: a dotted address or a host name to an IPv4
// t_ip_address (host byte order), and the local host's own address.
//
// Both are plain functions that may run on several threads at once (name
// resolution goes through getaddrinfo, which keeps no static answer).
#pragma once

#include "viz/viz_ip_endpoint.h"

// The text as a dotted address (the forms inet_aton accepts, "10.1" too),
// else the first IPv4 address that name resolution gives for it. When the
// result is 255.255.255.255 (the text neither parses nor resolves, or it is
// the broadcast address itself) returns false and leaves *address as it
// was; otherwise *address becomes that IPv4 address and the result is true.
// A null text is false.
bool resolve_host_address(const char* text, t_ip_address* address);

// The local host's address: its name from gethostname (the buffer grows
// from 256 bytes while the name does not fit) resolved as above. Every
// failure of gethostname is written to the debugger output; a failure other
// than a short buffer also fails the assertion "0" and gives false. A name
// that does not resolve fails the assertion "got_ip" and gives false.
bool get_local_host_address(t_ip_address* address);
