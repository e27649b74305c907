/*
 * Translates application and board type values to text and back through constant tables. Parsing
 * scans a table for a matching name and writes the output only on a match. Display lookup tries
 * the named application types first and falls back to a table of numbered texts built during
 * start-up; board names are indexed directly by value.
 */
#include "vuro/ipc/ipc_app_types.h"

#include <strings.h>

#include <cstring>

#include "viz/viz_exception.h"

namespace {

struct Named_Type {
    const char* name;
    t_app_type value;
    const char* display;
};

// The AT_TOTAL row has a null display text, so the name can be parsed but the display lookup
// passes over it.
constexpr Named_Type app_types[] = {
    {"AT_SC", AT_SC, "SC"},
    {"AT_CLIENT_GATE", AT_CLIENT_GATE, "CLIENT_GATE"},
    {"AT_UTC", AT_UTC, "UTC"},
    {"AT_VIVIZURUVOD", AT_VIVIZURUVOD, "VIVIZURUVOD"},
    {"AT_TOTAL", static_cast<t_app_type>(AT_TOTAL), nullptr},
};

// "APP0" .. "APP70" for the types without a name.
struct Unnamed_Display {
    char text[AT_TOTAL][8];
    Unnamed_Display()
    {
        // The tens digit is written only from 10 on: 7 gives "APP7", 42 gives "APP42". Two digits
        // and the 8-byte slots suffice while AT_TOTAL stays below 101.
        for (int i = 0; i < AT_TOTAL; ++i) {
            char* p = text[i];
            std::memcpy(p, "APP", 3);
            p += 3;
            if (i >= 10)
                *p++ = static_cast<char>('0' + i / 10);
            *p++ = static_cast<char>('0' + i % 10);
            *p = 0;
        }
    }
};

const Unnamed_Display unnamed_display;

// A name's position is its t_board_type value, so the order must follow the enumeration.
constexpr const char* board_names[] = {"SC", "TDM", "IpSwitch", "IpTel", "DSP", "FXS", "FXO"};

} // namespace

const char* t_app_type_to_string(t_app_type type)
{
    return t_app_type_to_text(type);
}

bool t_app_type_from_string(const char* text, t_app_type* type)
{
    if (!text)
        return false;
    for (const Named_Type& t : app_types) {
        if (std::strcmp(text, t.name) == 0) {
            *type = t.value;
            return true;
        }
    }
    return false;
}

const char* t_app_type_display_name(t_app_type app_type)
{
    VIZ_ASSERT(app_type >= 0 && app_type < AT_TOTAL);
    for (const Named_Type& t : app_types)
        if (t.value == app_type && t.display)
            return t.display;
    // Keeps the index below inside the table if execution continues past the assertion.
    if (app_type < 0 || app_type >= AT_TOTAL)
        return "?";
    return unnamed_display.text[app_type];
}

const char* board_type_name(t_board_type b_type)
{
    VIZ_ASSERT(b_type >= 0 && b_type < BT_TOTAL);
    if (b_type < 0 || b_type >= BT_TOTAL)
        return "?";
    return board_names[b_type];
}

bool board_type_from_name(const char* text, t_board_type* type)
{
    if (!text)
        return false;
    for (int i = 0; i < BT_TOTAL; ++i) {
        if (strcasecmp(text, board_names[i]) == 0) {
            *type = static_cast<t_board_type>(i);
            return true;
        }
    }
    return false;
}
