// The argument records of the node's requests (inside the QVN library).
// A request owns its record; the node frees it when it carries the request
// out, or when it answers it with -10057.
#pragma once

#include "qvnet/qvn_handle.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_string.h"

struct add_arg {
    QVN_handle* handle; // the request holds the caller's reference
    bool start;
};
struct hello_arg {
    VIZ_String name;
};
struct endpoint_arg {
    t_ip_endpoint* out;
};
