// Names of application and board types of a QV system.
//
// Application types: the enumerator names of t_app_type (and "AT_TOTAL"
// for 71); the values without a known name are valid types whose name is
// "<Unknown:t_app_type>". Board types: the display names "SC", "TDM",
// "IpSwitch", "IpTel", "DSP", "FXS", "FXO".
//
// Plain functions over constant tables; any thread.
#pragma once

#include "vuro/ipc/ipc_common.h"

constexpr int AT_TOTAL = 71;

// The enumerator name; "<Unknown:t_app_type>" for any other value.
const char* t_app_type_to_string(t_app_type type);
// Exact, case-sensitive match with an enumerator name or "AT_TOTAL"; on a
// match stores the value and returns true, else leaves *type alone.
bool t_app_type_from_string(const char* text, t_app_type* type);
// Display name of an application type 0 .. 70 (asserts the range): the
// enumerator name without "AT_", or "APP<n>" where the type has no name.
const char* t_app_type_display_name(t_app_type type);

// Display name of a board type 0 .. 6 (asserts the range).
const char* board_type_name(t_board_type type);
// Case-insensitive match with the display names in value order.
bool board_type_from_name(const char* text, t_board_type* type);
