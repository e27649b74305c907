/*
 * Builds the description in a local string from front to back and hands it over when complete. The
 * writer looks the type up in a table, breaks the time down to calendar fields, and passes the
 * sender and then each receiver through one participant helper. Texts from the record go through
 * da_xml_escape, while numbers and fixed words go through a formatter with a bounded buffer.
 */
#include "engine/archiving/da_xml_description.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "viz/viz_exception.h"
#include "viz/viz_singleton.h"

namespace {

// The last row doubles as the fallback of da_xml_find_data_type, so a new type belongs before it.
// The value 1 has no row and takes that fallback.
const DaXmlDataType da_xml_data_types[] = {
    {0, "im"},
    {2, "callrec"},
    {3, "vm"},
    {4, "fax"},
    {5, "cad"},
    {6, "webchat"},
};

// The entity of each byte value, or null.
struct EscapeTable {
    const char* entity[256] = {};
    // The casts to uint8_t keep the index in 0..255, since plain char may be signed. Bytes not set
    // here stay null, meaning no entity.
    constexpr EscapeTable()
    {
        entity[uint8_t('"')] = "&quot;";
        entity[uint8_t('&')] = "&amp;";
        entity[uint8_t('\'')] = "&apos;";
        entity[uint8_t('<')] = "&lt;";
        entity[uint8_t('>')] = "&gt;";
    }
};
constexpr EscapeTable da_xml_escape_table;

struct DaxmlGroup : VIZ_Debug_Group {
    DaxmlGroup() : VIZ_Debug_Group("daxml", true, 1, VIZ_Debug_Settings::default_flags) {}
};

// Both parts must match: box 0 with dbID 5 is a present id, and so is box 3 with dbID -1.
bool is_absent(const DB_ID& id) { return id.boxID == 0 && id.dbID == -1; }

void append_format(VIZ_String& output, const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
void append_format(VIZ_String& output, const char* format, ...)
{
    char buffer[160];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the full text needs, so a result of 200 still appends only the
    // 159 characters that fit. Keep texts of unbounded length out of this helper.
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0)
        output.append(buffer, size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1);
}

void append_text_attribute(VIZ_String& output, const char* name, const char* value)
{
    output += " ";
    output += name;
    output += "=\"";
    da_xml_escape(output, value);
    output += "\"";
}

void append_ids(VIZ_String& output, const char* box_name, const char* db_name, const DB_ID& id)
{
    append_format(output, " %s=\"%u\" %s=\"%d\"", box_name, unsigned(id.boxID), db_name, int(id.dbID));
}

bool present(const char* text) { return text && *text; }

// A group wins over a user: with both present the user's ids become agent attributes of the group
// element. With neither, the party is external.
void da_xml_write_participant(VIZ_String& output, const t_da_user_descr& party)
{
    const bool group = !is_absent(party.group);
    const bool user = !is_absent(party.user);
    if (group) {
        output += "<group";
        append_ids(output, "boxId", "dbId", party.group);
        append_text_attribute(output, "name", party.group_name ? party.group_name : "");
        if (user)
            append_ids(output, "agentboxId", "agentdbId", party.user);
    } else if (user) {
        output += "<user";
        append_ids(output, "boxId", "dbId", party.user);
    } else {
        output += "<external";
    }
    // In a group element "name" already holds the group's name, and XML forbids the same attribute
    // twice.
    if (present(party.name))
        append_text_attribute(output, group ? "agentname" : "name", party.name);
    if (present(party.address))
        append_text_attribute(output, "address", party.address);
    if (present(party.display))
        append_text_attribute(output, "display", party.display);
    output += "/>\n";
}

} // namespace

VIZ_Debug_Group* daxml_group() { return VIZ_Singleton<DaxmlGroup>::instance(); }

const DaXmlDataType& da_xml_find_data_type(int32_t type)
{
    for (const DaXmlDataType& row : da_xml_data_types)
        if (row.value == type)
            return row;
    if (VIZ_Assert_Failed(__FILE__, __LINE__, "Data Type not found"))
        VIZ_Debug_Break();
    return da_xml_data_types[std::size(da_xml_data_types) - 1];
}

void da_xml_escape(VIZ_String& output, const char* input)
{
    // run marks the first byte not yet copied, so plain stretches are appended in one piece. For
    // "a<b" the loop appends "a" and "&lt;" and moves run to 2; the append after the loop adds
    // "b".
    const char* run = input;
    const char* p = input;
    for (; *p; ++p) {
        const uint8_t c = uint8_t(*p);
        const char* entity = da_xml_escape_table.entity[c];
        // XML has no way to carry these bytes, not even as references.
        const bool forbidden = c < 0x20 && c != '\t' && c != '\r' && c != '\n';
        if (!entity && !forbidden)
            continue;
        output.append(run, size_t(p - run));
        if (entity)
            output += entity;
        else
            output += '?';
        run = p + 1;
    }
    output.append(run, size_t(p - run));
}

bool da_xml_write_description(VIZ_String& output, const t_da_record_descr& record)
{
    const DaXmlDataType& type = da_xml_find_data_type(record.type);
    const time_t when = record.timestamp;
    std::tm t{};
    gmtime_r(&when, &t);

    VIZ_String text;
    text += "<?xml version=\"1.0\"?>\n";
    append_format(text, "<description version=\"1.0\" ext=\"0x%08x\">\n", 0xa1b898b0u);
    text += "\t<data type=\"";
    text += type.text;
    text += "\">\n";
    // tm counts years from 1900 and months from 0, so timestamp 0 is written as year 1970, month
    // 1, day 1.
    append_format(text, "\t\t<timestamp year=\"%d\" month=\"%d\" day=\"%d\" hour=\"%d\" min=\"%d\" sec=\"%d\"/>\n",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    text += "\t\t<from>\n\t\t\t";
    da_xml_write_participant(text, record.from);
    text += "\t\t</from>\n\t\t<to>\n";
    for (uint32_t i = 0; i < record.to.count; ++i) {
        text += "\t\t\t";
        da_xml_write_participant(text, record.to.elements[i]);
    }
    text += "\t\t</to>\n";
    // Types 0 (im) and 5 (cad) carry no info element. Format 1 is written as "pdf", every other
    // value as "tiff".
    if (record.type != 0 && record.type != 5)
        append_format(text, "\t\t<info id=\"%" PRId64 "\" duration=\"%d\" format=\"%s\"/>\n", record.info.id.value,
                      int(record.info.duration), record.info.format == 1 ? "pdf" : "tiff");
    text += "\t</data>\n";
    text += "</description>\n";

    if (daxml_group()->is_enabled(3)) {
        std::fwrite(text.c_str(), 1, text.length(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // Assigned last, so an exception on the way leaves the caller's string as it was.
    output = text;
    return true;
}
