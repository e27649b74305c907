// The VURO exception family, the routines that log and throw them, and the
// "vuro" log group shared by the XDR routines, the streams and the client
// connection.
//
// Every exception is thrown by value and caught by reference. Only
// VURO_Communication_Error adds to VIZ_Exception: what the failure met (its
// cause and the peer's port), for the status texts of its catchers; its
// message stays the fixed word. The throwing routines write their line on the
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

// What a transport failure met: the Winsock code of its cause (0: not
// known), the port of the peer it was talking to (0: not known) and, for a
// failure that no socket call gave, a static text of its own in place of
// the code's.
struct VURO_Comm_Cause {
    int code = 0;
    uint16_t port = 0;
    const char* text = nullptr;
};

// The cause of a call on a stream or connection that an earlier failure
// made unusable (that failure was thrown with its own cause).
inline constexpr VURO_Comm_Cause kFailedBefore{0, 0, "unusable after an earlier failure"};

// Transport failure; the message is always "communication_error" (the
// details are in the log line of throw_comm_error). cause() says what the
// failure met in a few words ("timed out", "refused", "reset by the
// peer", "closed by the peer": WSA_Cause_Text), "" when not known; port()
// the peer's port, 0 when not known.
class VURO_Communication_Error : public VURO_Error {
public:
    VURO_Communication_Error();
    explicit VURO_Communication_Error(const VURO_Comm_Cause& cause);

    const char* cause() const;
    uint16_t port() const { return cause_.port; }
    int code() const { return cause_.code; }

private:
    VURO_Comm_Cause cause_;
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
// other at level 0. throw_comm_error's exception carries the cause given,
// or the code (negated back) and no port.
[[noreturn]] void throw_comm_error(const char* text, int code);
[[noreturn]] void throw_comm_error(const char* text, int code, const VURO_Comm_Cause& cause);
[[noreturn]] void throw_invalid_union(const char* type_name, int discriminant);
[[noreturn]] void throw_invalid_size(const char* routine, unsigned size);
[[noreturn]] void throw_no_more_data(const char* operation);
[[noreturn]] void throw_out_of_memory(unsigned size);
