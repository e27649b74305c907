// The tunnel message records: golden bytes of every record, each checked
// against our encoder and against libtirpc's (rpcgen from the message
// tables), decode failures, the free routines and the enumerator texts.
#include <gtest/gtest.h>

#include "qvn_test_util.h"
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

template <class T>
Bytes ours(T record)
{
    unsigned char room[4124];
    VURO_Memory_Stream s(nullptr, nullptr, room, room + sizeof room);
    vuro_record_traits<T>::proc(&s, &record);
    return Bytes(room, room + s.size());
}

char hop[] = "qv:999";
char hop5[] = "abcde";
char port[] = "port:3306";
char failed[] = "failed to create local connection";

struct Golden {
    const char* what;
    std::function<Bytes()> mine;
    std::function<Bytes()> libtirpc;
    const char* bytes;
};

TEST(TunnelMsg, GoldenBytesMatchLibtirpc)
{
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
        const Bytes expected = hex(g.bytes);
        EXPECT_EQ(g.mine(), expected);
        EXPECT_EQ(g.libtirpc(), expected);
    }
}

template <class T>
void decode(const Bytes& body, T* record)
{
    VURO_Memory_Stream s(body.data(), body.data() + body.size(), nullptr, nullptr);
    s.set_mode(XDR_Stream::DECODE);
    vuro_record_traits<T>::proc(&s, record);
}

TEST(TunnelMsg, BadBodiesFailToDecode)
{
    t_msg_global_request g{};
    EXPECT_NE(thrown_text<VIZ_Exception>([&] { decode(hex("00000002"), &g); }).find("invalid_union"),
              std::string::npos);
    t_msg_channel_close c{};
    EXPECT_THROW(decode(hex("000000"), &c), VIZ_Exception);
    // A string longer than the body is refused before anything is allocated.
    t_msg_channel_open o{};
    EXPECT_THROW(decode(hex("00000001 00008000 00001020 7fffffff 41"), &o), VIZ_Exception);
    t_msg_channel_open_Free(&o);
    EXPECT_EQ((char*)o.channel_addressee, nullptr);
}

TEST(TunnelMsg, FreeLeavesNullAndIsRepeatable)
{
    t_msg_channel_open o{};
    decode(hex("00000001 00008000 00001020 00000009 706f72743a33333036 000000"), &o);
    ASSERT_STREQ(o.channel_addressee, "port:3306");
    EXPECT_EQ((int)o.max_packet_size, 0x1020);
    t_msg_channel_open_Free(&o);
    EXPECT_EQ((char*)o.channel_addressee, nullptr);
    t_msg_channel_open_Free(&o);
    EXPECT_EQ((char*)o.channel_addressee, nullptr);

    t_msg_global_request* g = static_cast<t_msg_global_request*>(vuro_alloc(sizeof(t_msg_global_request)));
    std::memset(static_cast<void*>(g), 0, sizeof *g);
    decode(hex("00000000 00000006 71763a393939 0000"), g);
    EXPECT_STREQ(g->my_hop, "qv:999");
    t_msg_global_request_Free_Clone(g);
}

TEST(TunnelMsg, EnumeratorTexts)
{
    EXPECT_STREQ(__E2S_eTL_MSG(TL_MSG_CHANNEL_CLOSE), "TL_MSG_CHANNEL_CLOSE");
    EXPECT_STREQ(__E2S_eTL_MSG((eTL_MSG)14), "<Unknown:eTL_MSG>");
    EXPECT_STREQ(__E2S_eTL_Reason_Code(TL_RC_OPEN_ADMINISTRATIVELY_PROHIBITIED),
                 "TL_RC_OPEN_ADMINISTRATIVELY_PROHIBITIED");
    EXPECT_STREQ(__E2S_eTL_Reason_Code((eTL_Reason_Code)5), "<Unknown:eTL_Reason_Code>");
    EXPECT_STREQ(__E2S_eTL_Global_Request_Type(TL_GREQUEST_HB), "TL_GREQUEST_HB");
    EXPECT_STREQ(__E2S_eTL_Global_Request_Type((eTL_Global_Request_Type)2), "<Unknown:eTL_Global_Request_Type>");
}

} // namespace
