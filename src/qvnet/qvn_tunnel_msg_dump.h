// Debug dumpers of the tunnel message records, and the one-line text of a
// message that the tunnel's trace shows at its debug level (4).
//
// Each dumper prints its record through a VURO_Debug_Printer under the given
// field name: u32 members as unsigned 32-bit, max_packet_size as unsigned
// 16-bit, strings as text, enumerations as value and enumerator name. The
// global request is a union on request_type: a HELLO prints its hop name,
// a heartbeat nothing, any other value is reported as a bad arm. The
// arguments must not be null (assertion "xp && name && p").
#pragma once

#include "viz/viz_string.h"
#include "vuro/ipc/qvn_tunnel_msg.h"
#include "vuro/vuro_debug_printer.h"

void t_msg_global_request_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_global_request* p);
void t_msg_channel_open_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_open* p);
void t_msg_channel_open_confirm_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_open_confirm* p);
void t_msg_channel_open_failure_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_open_failure* p);
void t_msg_channel_windows_adjust_Dump(VURO_Debug_Printer* xp, const char* name,
                                       const t_msg_channel_windows_adjust* p);
void t_msg_channel_data_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_data* p);
void t_msg_channel_eof_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_eof* p);
void t_msg_channel_close_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_close* p);

// The record of a frame's body as one line ("t_msg_channel_open{sender_
// channel=1 ...}"), with the count of raw bytes behind a data record; a body
// that does not decode or a type without a record gives a short note.
// Account words in HELLO names are masked.
VIZ_String qvn_message_text(uint16_t type, const unsigned char* body, uint32_t size);
