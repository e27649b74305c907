/*
 * Turns the body of one tunnel message into a line of text for the trace. qvn_message_text picks a
 * record type by message number, record_text decodes the body into that record, and the matching
 * dumper passes the fields to a VURO_Debug_Printer. Text_Printer, the printer used here, joins
 * them into one string. The record and the printer are locals of one call, so no state is carried
 * from message to message.
 */
#include "qvnet/qvn_tunnel_msg_dump.h"

#include "qvnet/qvn_log.h"
#include "viz/viz_exception.h"
#include "vuro/vuro_memory_stream.h"

#include <string>

namespace {

// Expands to the literal names xp, name and p, so a dumper that uses it must call its parameters
// exactly that. It stands before the first use of the pointers.
#define DUMP_ARGS_CHECK() VIZ_ASSERT(xp&& name&& p)

// Writes what it is given as "type{a=1 b='x'}" into one line.
class Text_Printer : public VURO_Debug_Printer {
public:
    void begin_record(const char*, const char* type, const void*) override { open(type); }
    void end_record() override { text_ += "}"; }
    void begin_union(const char*, const char* type, const void*) override { open(type); }
    void end_union() override { text_ += "}"; }
    void print_u16(const char* name, uint16_t value) override { field(name, std::to_string(value)); }
    void print_u32(const char* name, uint32_t value) override { field(name, std::to_string(value)); }
    // Gives the number and the enumerator name together, as in "reason_code=2(text)". The text is
    // appended directly and must not be null, unlike the value of print_string.
    void print_enum(const char* name, int32_t value, const char* text) override
    {
        field(name, std::to_string(value) + "(" + text + ")");
    }
    void print_string(const char* name, const char* value) override
    {
        // A null pointer prints as a bare null, while text stands in quotes, so a string that
        // reads "null" can be told from a missing one. Text passes through qvn_loggable_name
        // before it reaches the line.
        field(name, value ? "'" + std::string(qvn_loggable_name(VIZ_String(value)).c_str()) + "'" : "null");
    }
    void invalid_arm(const char* name, int32_t discriminant) override
    {
        field(name, "<no arm for " + std::to_string(discriminant) + ">");
    }
    const std::string& text() const { return text_; }

private:
    // The field name of the record is dropped by the callers, so only the type name appears.
    // Resetting first_ keeps a space from following the opening brace.
    void open(const char* type)
    {
        text_ += type;
        text_ += "{";
        first_ = true;
    }
    void field(const char* name, const std::string& value)
    {
        // The separator goes before a field and not after it: two fields give "a=1 b=2", with no
        // space left before the closing brace.
        if (!first_)
            text_ += " ";
        first_ = false;
        text_ += name;
        text_ += "=";
        text_ += value;
    }
    std::string text_;
    bool first_ = true;
};

// T selects the decoder through vuro_record_traits, and dump must be the dumper of that same
// record. The tail is appended after the closing brace, for facts that are not part of the record.
template <class T, class Dump>
VIZ_String record_text(const unsigned char* body, uint32_t size, Dump dump, const char* tail = "")
{
    VURO_Value<T> m;
    try {
        // The stream is bounded by body + size, so the size passed in decides how much of the
        // message belongs to the record.
        VURO_Memory_Stream s(body, body + size, nullptr, nullptr);
        s.set_mode(XDR_Stream::DECODE);
        vuro_record_traits<T>::proc(&s, &m.value);
    } catch (const VIZ_Exception&) {
        // A half-decoded record is never dumped: the exception ends here with a fixed note, and
        // the tail is left out as well. The dump below is outside the try block, so the note
        // stands for decoding alone.
        return VIZ_String("<does not decode>");
    }
    Text_Printer printer;
    dump(&printer, "msg", &m.value);
    return VIZ_String((printer.text() + tail).c_str());
}

} // namespace

void t_msg_global_request_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_global_request* p)
{
    DUMP_ARGS_CHECK();
    xp->begin_union(name, "t_msg_global_request", p);
    xp->print_enum("request_type", (int32_t)p->request_type, __E2S_eTL_Global_Request_Type(p->request_type));
    // The discriminant decides which member may be read, so my_hop is touched for a HELLO alone.
    // If 9 matches neither known value, the line holds the enumeration field followed by
    // "request_type=<no arm for 9>".
    if (p->request_type == TL_GREQUEST_HELLO)
        xp->print_string("my_hop", p->my_hop);
    else if (p->request_type != TL_GREQUEST_HB)
        xp->invalid_arm("request_type", (int32_t)p->request_type);
    xp->end_union();
}

void t_msg_channel_open_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_open* p)
{
    DUMP_ARGS_CHECK();
    // The order of the print calls is the order of the fields in the line.
    xp->begin_record(name, "t_msg_channel_open", p);
    xp->print_u32("sender_channel", p->sender_channel);
    xp->print_u32("initial_window_size", p->initial_window_size);
    xp->print_u16("max_packet_size", p->max_packet_size);
    xp->print_string("channel_addressee", p->channel_addressee);
    xp->end_record();
}

void t_msg_channel_open_confirm_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_open_confirm* p)
{
    DUMP_ARGS_CHECK();
    xp->begin_record(name, "t_msg_channel_open_confirm", p);
    xp->print_u32("recipient_channel", p->recipient_channel);
    xp->print_u32("sender_channel", p->sender_channel);
    xp->print_u32("initial_window_size", p->initial_window_size);
    xp->print_u16("max_packet_size", p->max_packet_size);
    xp->end_record();
}

void t_msg_channel_open_failure_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_open_failure* p)
{
    DUMP_ARGS_CHECK();
    xp->begin_record(name, "t_msg_channel_open_failure", p);
    xp->print_u32("recipient_channel", p->recipient_channel);
    xp->print_enum("reason_code", (int32_t)p->reason_code, __E2S_eTL_Reason_Code(p->reason_code));
    xp->print_string("description", p->description);
    xp->end_record();
}

void t_msg_channel_windows_adjust_Dump(VURO_Debug_Printer* xp, const char* name,
                                       const t_msg_channel_windows_adjust* p)
{
    DUMP_ARGS_CHECK();
    xp->begin_record(name, "t_msg_channel_windows_adjust", p);
    xp->print_u32("recipient_channel", p->recipient_channel);
    xp->print_u32("bytes_to_add", p->bytes_to_add);
    xp->end_record();
}

void t_msg_channel_data_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_data* p)
{
    DUMP_ARGS_CHECK();
    xp->begin_record(name, "t_msg_channel_data", p);
    xp->print_u32("recipient_channel", p->recipient_channel);
    // The raw data is no member of this record, so its content never gets into the text;
    // qvn_message_text adds its length.
    xp->end_record();
}

void t_msg_channel_eof_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_eof* p)
{
    DUMP_ARGS_CHECK();
    xp->begin_record(name, "t_msg_channel_eof", p);
    xp->print_u32("recipient_channel", p->recipient_channel);
    xp->end_record();
}

void t_msg_channel_close_Dump(VURO_Debug_Printer* xp, const char* name, const t_msg_channel_close* p)
{
    DUMP_ARGS_CHECK();
    xp->begin_record(name, "t_msg_channel_close", p);
    xp->print_u32("recipient_channel", p->recipient_channel);
    xp->end_record();
}

VIZ_String qvn_message_text(uint16_t type, const unsigned char* body, uint32_t size)
{
    switch (type) {
    case TL_MSG_GLOBAL_REQUEST:
        return record_text<t_msg_global_request>(body, size, t_msg_global_request_Dump);
    case TL_MSG_CHANNEL_OPEN:
        return record_text<t_msg_channel_open>(body, size, t_msg_channel_open_Dump);
    case TL_MSG_CHANNEL_OPEN_CONFIRMATION:
        return record_text<t_msg_channel_open_confirm>(body, size, t_msg_channel_open_confirm_Dump);
    case TL_MSG_CHANNEL_OPEN_FAILURE:
        return record_text<t_msg_channel_open_failure>(body, size, t_msg_channel_open_failure_Dump);
    case TL_MSG_CHANNEL_WINDOW_ADJUST:
        return record_text<t_msg_channel_windows_adjust>(body, size, t_msg_channel_windows_adjust_Dump);
    case TL_MSG_CHANNEL_DATA: {
        // The record is one u32; the raw data follows it.
        const std::string tail = size >= 4 ? " +" + std::to_string(size - 4) + " bytes" : "";
        // Limits the decoder to the record's own four bytes. A body of 14 bytes gives
        // "t_msg_channel_data{recipient_channel=7} +10 bytes"; one of 3 bytes is passed on whole
        // and without a tail, which also keeps size - 4 from wrapping round. The string tail
        // outlives the call that borrows its c_str().
        return record_text<t_msg_channel_data>(body, size >= 4 ? 4 : size, t_msg_channel_data_Dump, tail.c_str());
    }
    case TL_MSG_CHANNEL_EOF:
        return record_text<t_msg_channel_eof>(body, size, t_msg_channel_eof_Dump);
    case TL_MSG_CHANNEL_CLOSE:
        return record_text<t_msg_channel_close>(body, size, t_msg_channel_close_Dump);
    default:
        return VIZ_String("<no record>");
    }
}
