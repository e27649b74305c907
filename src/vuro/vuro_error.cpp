/*
 * Builds the exceptions of the RPC layer and writes the log line that precedes each throw. The
 * routines that throw VURO_XDR_Error also call VIZ_Print_Debug_Info between the line and the
 * throw. The two-argument throw_comm_error turns its code into a cause and passes both to the
 * three-argument one, where the sign of the code picks the log level.
 */
#include "vuro/vuro_error.h"

#include "viz/bounded_lines.h"
#include "viz/viz_debug.h"
#include "viz/viz_singleton.h"
#include "viz/viz_socket_error.h"

// The text goes through "%s", so a percent sign in it is not taken as a format.
VURO_Error::VURO_Error(const char* text) : VIZ_Exception("%s", text) {}

VURO_Communication_Error::VURO_Communication_Error() : VURO_Error("communication_error") {}

VURO_Communication_Error::VURO_Communication_Error(const VURO_Comm_Cause& cause)
    : VURO_Error("communication_error"), cause_(cause)
{
}

const char* VURO_Communication_Error::cause() const
{
    // A text wins over the code, as with kFailedBefore, whose code is 0.
    return cause_.text ? cause_.text : WSA_Cause_Text(cause_.code);
}

VURO_XDR_Error::VURO_XDR_Error(const char* text) : VURO_Error(text) {}

VURO_Out_Of_Memory::VURO_Out_Of_Memory() : VURO_Error("out_of_memory") {}

namespace {

// expected_ends is initialized after the base, so the group it is handed through *this is already
// built.
struct Vuro_Group : VIZ_Debug_Group {
    Vuro_Group() : VIZ_Debug_Group("vuro", true, 1, VIZ_Debug_Settings::default_flags) {}
    // An expected end is one a peer may cause for every connection.
    BoundedLines expected_ends{*this, 2, "expected ends of connections"};
};

Vuro_Group& vuro_group() { return *VIZ_Singleton<Vuro_Group>::instance(); }

} // namespace

VIZ_Debug_Group& vuro_debug_group() { return vuro_group(); }

void throw_comm_error(const char* text, int code)
{
    VURO_Comm_Cause cause;
    // The sign matters only for logging; the cause keeps the positive code, so -10004 is stored as
    // 10004.
    cause.code = code < 0 ? -code : code;
    throw_comm_error(text, code, cause);
}

void throw_comm_error(const char* text, int code, const VURO_Comm_Cause& cause)
{
    if (code < 0)
        vuro_group().expected_ends.Print("throw_comm_error(%s, %d)\n", text, -code);
    else
        VIZ_Debug_Print(vuro_debug_group(), 0, "throw_comm_error(%s, %d)\n", text, code);
    throw VURO_Communication_Error(cause);
}

void throw_invalid_union(const char* type_name, int discriminant)
{
    VIZ_Debug_Print(vuro_debug_group(), 0, "throw_invalid_union(%s, %d)\n", type_name, discriminant);
    VIZ_Print_Debug_Info();
    throw VURO_XDR_Error("invalid_union");
}

void throw_invalid_size(const char* routine, unsigned size)
{
    VIZ_Debug_Print(vuro_debug_group(), 0, "throw_invalid_size(%s, %u)\n", routine, size);
    VIZ_Print_Debug_Info();
    throw VURO_XDR_Error("invalid_size");
}

void throw_no_more_data(const char* operation)
{
    VIZ_Debug_Print(vuro_debug_group(), 0, "throw_no_more_data(%s)\n", operation);
    VIZ_Print_Debug_Info();
    throw VURO_XDR_Error("no_more_data");
}

void throw_out_of_memory(unsigned size)
{
    VIZ_Debug_Print(vuro_debug_group(), 0, "throw_out_of_memory(%u)\n", size);
    throw VURO_Out_Of_Memory();
}
