// The VURO exception family, the routines that log and throw them, and the
// "vuro" log group shared by the XDR routines, the streams and the client
// connection.
//
// Every exception is thrown by value and caught by reference; none adds a
// field to VIZ_Exception. The throwing routines write their line on the
// "vuro" group first, so a failure deep inside a decoder still leaves a
// trace naming the routine and the offending value.
#pragma once

#include <cstdint>

#include "viz/viz_exception.h"

class VIZ_Debug_Group;

// Any failure of the RPC layer; the message is the text it is made with.
class VURO_Error : public VIZ_Exception {
public:
    explicit VURO_Error(const char* text);
};

// Transport failure; the message is always "communication_error" (the
// details are in the log line of throw_comm_error).
class VURO_Communication_Error : public VURO_Error {
public:
    VURO_Communication_Error();
};

// Malformed or over-long data: "invalid_union", "invalid_size" or
// "no_more_data".
class VURO_XDR_Error : public VURO_Error {
public:
    explicit VURO_XDR_Error(const char* text);
};

// "out_of_memory".
class VURO_Out_Of_Memory : public VURO_Error {
public:
    VURO_Out_Of_Memory();
};

// The "vuro" log group: created on first use (enabled, level 1, default flags)
// and destroyed with the runtime.
VIZ_Debug_Group& vuro_debug_group();

// Each logs its line on "vuro" and throws; none returns.
// A negative code is logged negated at level 2 (an expected end, such as a
// cancel; bounded like every line a peer can cause: BoundedLines), any
// other at level 0.
[[noreturn]] void throw_comm_error(const char* text, int code);
[[noreturn]] void throw_invalid_union(const char* type_name, int discriminant);
[[noreturn]] void throw_invalid_size(const char* routine, unsigned size);
[[noreturn]] void throw_no_more_data(const char* operation);
[[noreturn]] void throw_out_of_memory(unsigned size);
