// The record description writer: builds the XML description of a record
// (type, time, sender, receivers and, for calls, voice mail, faxes and web
// chats, the call info) from a t_da_record_descr, in the exact form the
// archive application sends (tabs, LF line ends, fixed attribute order).
//
// Texts are copied byte for byte except the five XML special characters,
// which become entities, and control bytes other than tab, CR and LF, which
// XML cannot carry at all and become '?', so the document is always well
// formed. Times are broken down in UTC with gmtime_r (negative times give
// dates before 1970).
//
// An unknown type is an internal error: the assertion "Data Type not found"
// is reported and the type is written as "webchat".
//
// Threads: no state between calls; the tables are constant and the log group
// "daxml" is a singleton, so any thread may call the writer.
#pragma once

#include <cstdint>

#include "viz/viz_debug.h"
#include "viz/viz_string.h"
#include "vuro/ipc/ipc_da.h"

struct DaXmlDataType {
    int32_t value;
    const char* text;
};

// The row of the type table for type; the "webchat" row (after the
// assertion) when the type is not in the table.
const DaXmlDataType& da_xml_find_data_type(int32_t type);

// Appends input to output with the special characters replaced.
void da_xml_escape(VIZ_String& output, const char* input);

// Replaces output with the document for record; always true.
bool da_xml_write_description(VIZ_String& output, const t_da_record_descr& record);

// The log group "daxml": at level 3 the writer prints each document to the
// standard output.
VIZ_Debug_Group* daxml_group();
