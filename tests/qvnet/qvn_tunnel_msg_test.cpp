// The tunnel message records: golden bytes of every record, each checked
// against our encoder and against libtirpc's (rpcgen from the message
// tables), decode failures, the free routines and the enumerator texts.
#include <gtest/gtest.h>

#include "qvn_test_util.h"
#include "qvnet/qvn_tunnel_msg_dump.h"
#include "qvnet/tunnel_msg_oracle.h"
#include "viz/viz_exception.h"
#include "support/thrown_text.h"
#include "vuro/ipc/qvn_tunnel_msg.h"
#include "vuro/vuro_memory_stream.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes a record with the library's own routine and returns just the bytes written. The record
// comes by value because the routine takes a non-const pointer: it works on this copy, and callers
// can pass a temporary. The stream gets no input range, only the output range.
template <class T>
Bytes ours(T record)
{
    unsigned char room[4124];
    VURO_Memory_Stream s(nullptr, nullptr, room, room + sizeof room);
    vuro_record_traits<T>::proc(&s, &record);
    // The room is never cleared, so only the first size() bytes have meaning; the copy must stop
    // there.
    return Bytes(room, room + s.size());
}

// At namespace scope the lambdas of the table can name these strings without capturing them. Their
// lengths exercise the XDR padding to four bytes: 6 characters take two zero bytes after them, 5
// take three.
char hop[] = "qv:999";
char hop5[] = "abcde";
char port[] = "port:3306";
// 33 characters, hence the length 00000021 and three bytes of padding in the golden row.
char failed[] = "failed to create local connection";

// The two encoders are kept as functions, not as finished bytes, so each runs inside the loop,
// where the trace already names its row.
struct Golden {
    const char* what;
    std::function<Bytes()> mine;
    std::function<Bytes()> libtirpc;
    // Hex digits for hex(); the spaces only set the XDR items apart: a length, the characters,
    // their padding.
    const char* bytes;
};

TEST(TunnelMsg, GoldenBytesMatchLibtirpc)
{
    // A null name must encode as an empty string, a zero length and nothing more, so the libtirpc
    // side of that row is given "". HB has no body: its discriminant is the whole record.
    // max_packet_size is printed as a 16-bit value by its dumper but still takes four bytes here,
    // 0x1020 becoming 00001020.
    const Golden table[] = {
        {"HELLO qv:999", [] { return ours(t_msg_global_request{TL_GREQUEST_HELLO, {hop}}); },
         [] { return tirpc::global_request(0, hop); },
         "00000000 00000006 71763a393939 0000"},
        {"HELLO of five", [] { return ours(t_msg_global_request{TL_GREQUEST_HELLO, {hop5}}); },
         [] { return tirpc::global_request(0, hop5); },
         "00000000 00000005 6162636465 000000"},
        {"HELLO null name", [] { return ours(t_msg_global_request{TL_GREQUEST_HELLO, {nullptr}}); },
         [] { return tirpc::global_request(0, ""); },
         "00000000 00000000"},
        {"HB", [] { return ours(t_msg_global_request{TL_GREQUEST_HB, {nullptr}}); },
         [] { return tirpc::global_request(1, nullptr); }, "00000001"},
        {"CHANNEL_OPEN", [] { return ours(t_msg_channel_open{1, 0x8000, 0x1020, port}); },
         [] { return tirpc::channel_open(1, 0x8000, 0x1020, port); },
         "00000001 00008000 00001020 00000009 706f72743a33333036 000000"},
        {"CHANNEL_OPEN_CONFIRMATION", [] { return ours(t_msg_channel_open_confirm{7, 1, 0x8000, 0x1020}); },
         [] { return tirpc::channel_open_confirm(7, 1, 0x8000, 0x1020); },
         "00000007 00000001 00008000 00001020"},
        {"CHANNEL_OPEN_FAILURE",
         [] { return ours(t_msg_channel_open_failure{5, TL_RC_OPEN_CONNECT_FAILED, failed}); },
         [] { return tirpc::channel_open_failure(5, 2, failed); },
         "00000005 00000002 00000021 6661696c656420746f20637265617465206c6f63616c20636f6e6e656374696f6e 000000"},
        {"CHANNEL_WINDOW_ADJUST", [] { return ours(t_msg_channel_windows_adjust{3, 10924}); },
         [] { return tirpc::channel_windows_adjust(3, 10924); },
         "00000003 00002aac"},
        {"CHANNEL_DATA", [] { return ours(t_msg_channel_data{0xfffffffe}); },
         [] { return tirpc::channel_data(0xfffffffe); }, "fffffffe"},
        {"CHANNEL_EOF", [] { return ours(t_msg_channel_eof{9}); },
         [] { return tirpc::channel_eof(9); }, "00000009"},
        {"CHANNEL_CLOSE", [] { return ours(t_msg_channel_close{0x01020304}); },
         [] { return tirpc::channel_close(0x01020304); }, "01020304"},
    };
    for (const Golden& g : table) {
        SCOPED_TRACE(g.what);
        // Both encoders are held against the literal rather than against each other, so a failure
        // tells which of the two departed from the format.
        const Bytes expected = hex(g.bytes);
        EXPECT_EQ(g.mine(), expected);
        EXPECT_EQ(g.libtirpc(), expected);
    }
}

// The reverse of ours(): the body becomes the stream's input and there is no output range. Bad
// input surfaces as a VIZ_Exception. Callers pass a zeroed record and afterwards release the
// strings decoded into it.
template <class T>
void decode(const Bytes& body, T* record)
{
    VURO_Memory_Stream s(body.data(), body.data() + body.size(), nullptr, nullptr);
    // The same proc serves both directions and follows the stream's mode, so this has to come
    // before the call. ours() sets no mode and gets encoding.
    s.set_mode(XDR_Stream::DECODE);
    vuro_record_traits<T>::proc(&s, record);
}

TEST(TunnelMsg, BadBodiesFailToDecode)
{
    t_msg_global_request g{};
    // 2 is neither HELLO (0) nor HB (1), so the union has no arm to decode.
    EXPECT_NE(thrown_text<VIZ_Exception>([&] { decode(hex("00000002"), &g); }).find("invalid_union"),
              std::string::npos);
    t_msg_channel_close c{};
    // Three bytes, one short of the single four-byte field.
    EXPECT_THROW(decode(hex("000000"), &c), VIZ_Exception);
    // A string longer than the body is refused before anything is allocated.
    t_msg_channel_open o{};
    EXPECT_THROW(decode(hex("00000001 00008000 00001020 7fffffff 41"), &o), VIZ_Exception);
    // The failure came at the fourth member, after three were read. Freeing such a half-filled
    // record must work, with the string pointer still null.
    t_msg_channel_open_Free(&o);
    EXPECT_EQ((char*)o.channel_addressee, nullptr);
}

TEST(TunnelMsg, FreeLeavesNullAndIsRepeatable)
{
    t_msg_channel_open o{};
    decode(hex("00000001 00008000 00001020 00000009 706f72743a33333036 000000"), &o);
    ASSERT_STREQ(o.channel_addressee, "port:3306");
    EXPECT_EQ((int)o.max_packet_size, 0x1020);
    // This frees what the record points to, not the record, which lives on the stack. The pointer
    // is set to null, and that is what lets the second call below find nothing to free.
    t_msg_channel_open_Free(&o);
    EXPECT_EQ((char*)o.channel_addressee, nullptr);
    t_msg_channel_open_Free(&o);
    EXPECT_EQ((char*)o.channel_addressee, nullptr);

    // Free_Clone takes the record itself as well as its strings, so this one comes from vuro_alloc
    // instead of the stack.
    t_msg_global_request* g = static_cast<t_msg_global_request*>(vuro_alloc(sizeof(t_msg_global_request)));
    // No constructor runs on this memory; clearing it gives decode the same null pointers that {}
    // gives elsewhere.
    std::memset(static_cast<void*>(g), 0, sizeof *g);
    decode(hex("00000000 00000006 71763a393939 0000"), g);
    EXPECT_STREQ(g->my_hop, "qv:999");
    t_msg_global_request_Free_Clone(g);
}

TEST(TunnelMsg, EnumeratorTexts)
{
    EXPECT_STREQ(__E2S_eTL_MSG(TL_MSG_CHANNEL_CLOSE), "TL_MSG_CHANNEL_CLOSE");
    // A value outside the enumeration yields a placeholder naming the type, not null, so printers
    // can append the result unchecked.
    EXPECT_STREQ(__E2S_eTL_MSG((eTL_MSG)14), "<Unknown:eTL_MSG>");
    EXPECT_STREQ(__E2S_eTL_Reason_Code(TL_RC_OPEN_ADMINISTRATIVELY_PROHIBITIED),
                 "TL_RC_OPEN_ADMINISTRATIVELY_PROHIBITIED");
    EXPECT_STREQ(__E2S_eTL_Reason_Code((eTL_Reason_Code)5), "<Unknown:eTL_Reason_Code>");
    EXPECT_STREQ(__E2S_eTL_Global_Request_Type(TL_GREQUEST_HB), "TL_GREQUEST_HB");
    EXPECT_STREQ(__E2S_eTL_Global_Request_Type((eTL_Global_Request_Type)2), "<Unknown:eTL_Global_Request_Type>");
}

struct Message_Text_Row {
    const char* what;
    // The message number that selects the dumper; it is not part of the body.
    uint16_t type;
    const char* body;
    const char* text;
};

// The one-line text the tunnel's trace shows for each record, from the
// records' bytes through their dumpers.
TEST(TunnelMsg, TheTraceTextOfEachRecord)
{
    // In the account row the length 0x10 covers 16 bytes, which need no padding, and the text
    // after the colon must come out as ***. Channel data follows its four-byte header raw, without
    // a length, and is reported only as a count: 7 bytes less 4 gives +3. The cut-short body ends
    // two bytes into its second field.
    const Message_Text_Row rows[] = {
        {"hello", 0, "00000000 00000006 71763a393939 0000",
         "t_msg_global_request{request_type=0(TL_GREQUEST_HELLO) my_hop='qv:999'}"},
        {"hello with an account word", 0, "00000000 00000010 5156417263686976653a736563726574",
         "t_msg_global_request{request_type=0(TL_GREQUEST_HELLO) my_hop='QVArchive:***'}"},
        {"heartbeat", 0, "00000001", "t_msg_global_request{request_type=1(TL_GREQUEST_HB)}"},
        {"open", 3, "00000007 00008000 00001020 00000009 706f72743a33333036 000000",
         "t_msg_channel_open{sender_channel=7 initial_window_size=32768 max_packet_size=4128 "
         "channel_addressee='port:3306'}"},
        {"confirm", 4, "00000007 00000001 00008000 00001020",
         "t_msg_channel_open_confirm{recipient_channel=7 sender_channel=1 initial_window_size=32768 "
         "max_packet_size=4128}"},
        {"failure", 5, "00000007 00000002 00000003 616263 00",
         "t_msg_channel_open_failure{recipient_channel=7 reason_code=2(TL_RC_OPEN_CONNECT_FAILED) "
         "description='abc'}"},
        {"window", 6, "00000007 00005555", "t_msg_channel_windows_adjust{recipient_channel=7 bytes_to_add=21845}"},
        {"data", 7, "00000007 616263", "t_msg_channel_data{recipient_channel=7} +3 bytes"},
        {"eof", 9, "00000007", "t_msg_channel_eof{recipient_channel=7}"},
        {"close", 10, "00000007", "t_msg_channel_close{recipient_channel=7}"},
        {"cut short", 3, "00000007 0000", "<does not decode>"},
        {"no record", 1, "", "<no record>"},
    };
    for (const Message_Text_Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes body = hex(row.body);
        EXPECT_STREQ(row.text, qvn_message_text(row.type, body.data(), (uint32_t)body.size()).c_str());
    }
}

// Records every call of a dumper.
struct Recording_Printer : VURO_Debug_Printer {
    // The record's address is left out of the log, since it would differ from run to run.
    void begin_record(const char* name, const char* type, const void*) override
    {
        calls += std::string("record ") + name + " " + type + ";";
    }
    void end_record() override { calls += "end;"; }
    void begin_union(const char* name, const char* type, const void*) override
    {
        calls += std::string("union ") + name + " " + type + ";";
    }
    void end_union() override { calls += "end union;"; }
    // Widths are logged apart, so a member printed through the wrong call shows up even when its
    // value is right.
    void print_u16(const char* name, uint16_t v) override { calls += "u16 " + std::string(name) + "=" + std::to_string(v) + ";"; }
    void print_u32(const char* name, uint32_t v) override { calls += "u32 " + std::string(name) + "=" + std::to_string(v) + ";"; }
    void print_enum(const char* name, int32_t v, const char* text) override
    {
        calls += "enum " + std::string(name) + "=" + std::to_string(v) + " " + text + ";";
    }
    void print_string(const char* name, const char* v) override
    {
        // Appending a null char* to a std::string is undefined, and the open record below has a
        // null string.
        calls += "string " + std::string(name) + "=" + (v ? v : "(null)") + ";";
    }
    void invalid_arm(const char* name, int32_t d) override { calls += "bad arm " + std::string(name) + "=" + std::to_string(d) + ";"; }
    std::string calls;
};

TEST(TunnelMsg, DumpersPrintEachMemberInOrderAndReportABadArm)
{
    Recording_Printer open;
    t_msg_channel_open o{};
    // Distinct values, so two members printed in the wrong order or under each other's name cannot
    // pass.
    o.sender_channel = 1;
    o.initial_window_size = 2;
    o.max_packet_size = 3;
    t_msg_channel_open_Dump(&open, "m", &o);
    EXPECT_EQ("record m t_msg_channel_open;u32 sender_channel=1;u32 initial_window_size=2;u16 max_packet_size=3;"
              "string channel_addressee=(null);end;",
              open.calls);
    Recording_Printer bad;
    t_msg_global_request g{};
    // Decoding refuses an unknown discriminant, but the dumper must not throw: it prints the
    // value, reports the bad arm and still closes the union, keeping begin and end paired.
    g.request_type = (eTL_Global_Request_Type)7;
    t_msg_global_request_Dump(&bad, "g", &g);
    EXPECT_EQ("union g t_msg_global_request;enum request_type=7 <Unknown:eTL_Global_Request_Type>;"
              "bad arm request_type=7;end union;",
              bad.calls);
}

} // namespace
