// Texts of the generated message code: enum-to-text routines, application
// and board type names, the call id's text forms.
#include <gtest/gtest.h>

#include <string>

#include "support/debug_capture.h"
#include "vuro/ipc/ipc_app_types.h"
#include "vuro/ipc/ipc_call_id.h"
#include "vuro/ipc/ipc_da_dbserver.h"

namespace {

// Checks values on both sides of each enum's limits. A closing TOTAL enumerator can have a text of
// its own, as board type 7 does, and the unknown text names the enum without its namespace.
TEST(IpcNames, EnumToText)
{
    struct Row {
        const char* got;
        const char* expect;
    };
    const Row rows[] = {
        {__E2S_t_board_type(BT_SC), "BT_SC"},
        {__E2S_t_board_type(t_board_type(7)), "BT_TOTAL"},
        {__E2S_t_board_type(t_board_type(8)), "<Unknown:t_board_type>"},
        {__E2S_t_board_type(t_board_type(-1)), "<Unknown:t_board_type>"},
        {__E2S_TMonitoringType(NMT_Whisper), "NMT_Whisper"},
        {__E2S_TMonitoringType(TMonitoringType(4)), "<Unknown:TMonitoringType>"},
        {__E2S_ESessionMediaType(MEDIA_Webchat), "MEDIA_Webchat"},
        {__E2S_ESessionMediaType(ESessionMediaType(3)), "<Unknown:ESessionMediaType>"},
        {__E2S_t_app_type(AT_VIVIZURUVOD), "AT_VIVIZURUVOD"},
        {__E2S_t_app_type(t_app_type(21)), "AT_UTC"},
        {__E2S_t_app_type(t_app_type(71)), "<Unknown:t_app_type>"},
        {IPC_DA_DBServer::__E2S_State(IPC_DA_DBServer::stFailed), "stFailed"},
        {IPC_DA_DBServer::__E2S_State(IPC_DA_DBServer::State(3)), "<Unknown:State>"},
        {IPC_DA_DBServer::__E2S_Operation(IPC_DA_DBServer::opSearchText), "opSearchText"},
        {IPC_DA_DBServer::__E2S_Operation(IPC_DA_DBServer::Operation(4)), "<Unknown:Operation>"},
        {IPC_DA_DBServer::__E2S_SearchMode(IPC_DA_DBServer::smAnyOf), "smAnyOf"},
        {IPC_DA_DBServer::__E2S_SearchMode(IPC_DA_DBServer::SearchMode(2)), "<Unknown:SearchMode>"},
        {t_app_type_to_string(AT_SC), "AT_SC"},
        {t_app_type_to_string(t_app_type(30)), "<Unknown:t_app_type>"},
    };
    for (const Row& r : rows)
        EXPECT_STREQ(r.got, r.expect);
}

TEST(IpcNames, ApplicationTypes)
{
    struct Row {
        const char* text;
        bool found;
        int value;
    };
    // Names match exactly, with no folding of case or trimming of blanks. AT_TOTAL is accepted as
    // text although the value 71 has no text in the other direction.
    const Row rows[] = {
        {"AT_VIVIZURUVOD", true, 52},
        {"at_vivizuruvod", false, -5},
        {"AT_CLIENT_GATE", true, 20},
        {"AT_TOTAL", true, 71},
        {"AT_SC", true, 0},
        {"AT_SC ", false, -5},
        {"", false, -5},
        {"AT_UTC", true, 21},
    };
    for (const Row& r : rows) {
        // The starting value -5 is no application type, so finding it afterwards shows that a
        // failed lookup leaves the output untouched.
        t_app_type t = t_app_type(-5);
        EXPECT_EQ(t_app_type_from_string(r.text, &t), r.found) << r.text;
        EXPECT_EQ(int(t), r.value) << r.text;
    }
    EXPECT_STREQ(t_app_type_display_name(AT_SC), "SC");
    EXPECT_STREQ(t_app_type_display_name(AT_UTC), "UTC");
    // A value in range without a name of its own falls back to "APP" and its number; named ones
    // drop the "AT_".
    EXPECT_STREQ(t_app_type_display_name(t_app_type(70)), "APP70");
    EXPECT_STREQ(t_app_type_display_name(t_app_type(7)), "APP7");

    Assert_Capture asserts;
    // 71 is AT_TOTAL, the first value out of range. The expected condition is the source text of
    // the assertion, so rewording that assertion means changing it here too.
    t_app_type_display_name(t_app_type(71));
    EXPECT_TRUE(asserts.has_condition("app_type >= 0 && app_type < AT_TOTAL"));
}

TEST(IpcNames, BoardTypes)
{
    struct Row {
        const char* text;
        bool found;
        int value;
    };
    // Unlike application types, board names match in any case, but a trailing blank still fails
    // and TOTAL is not a name. A failed lookup leaves the -1 in place.
    const Row rows[] = {
        {"ipswitch", true, 2},
        {"SC", true, 0},
        {"fxo", true, 6},
        {"IPTEL", true, 3},
        {"TOTAL", false, -1},
        {"DSP ", false, -1},
        {"Tdm", true, 1},
    };
    for (const Row& r : rows) {
        t_board_type t = t_board_type(-1);
        EXPECT_EQ(board_type_from_name(r.text, &t), r.found) << r.text;
        EXPECT_EQ(int(t), r.value) << r.text;
    }
    EXPECT_STREQ(board_type_name(BT_IPSWITCH), "IpSwitch");
    EXPECT_STREQ(board_type_name(BT_FXO), "FXO");
    Assert_Capture asserts;
    board_type_name(BT_TOTAL);
    EXPECT_TRUE(asserts.has_condition("b_type >= 0 && b_type < BT_TOTAL"));
}

TEST(IpcNames, CallIdText)
{
    struct Row {
        uint32_t box, field, call;
        const char* text;
    };
    // The call number splits into its upper 18 and lower 12 bits: 0x12345 gives 00012 and 345. The
    // box number is in base 36 with X in place of leading zeros, so 36 is XXX10. Beyond five
    // digits the top one is dropped and the zeros left are real digits, hence 00011 for 36^5 + 37.
    const Row rows[] = {
        {0, 0x1A, 0x12345, "XXXXX-1A-00012-345"},
        {5, 0, 0, "XXXX5-00-00000-000"},
        {36, 0xFF, 0x3FFFFFFF, "XXX10-FF-3FFFF-FFF"},
        {35, 1, 0xFFF, "XXXXZ-01-00000-FFF"},
        {60466175, 2, 0x1000, "ZZZZZ-02-00001-000"}, // 36^5 - 1
        {60466176 + 37, 0, 0, "00011-00-00000-000"}, // 36^5 + 37 keeps its 5 low digits
        {0x3FFFFFF, 0, 0, "3YDJ3-00-00000-000"},     // the largest box number
    };
    for (const Row& r : rows) {
        const TGCallID id = TGCallID::make(r.box, r.field, r.call);
        EXPECT_EQ(id.box(), r.box & 0x3FFFFFF);
        EXPECT_STREQ(TGCallID::ToString(id).c_str(), r.text) << r.box;
    }
    // The call number takes bits 0 to 29, the field bits 30 to 37 and the box the 26 bits from 38
    // up.
    EXPECT_EQ(TGCallID::make(1, 2, 3).value, (int64_t(1) << 38) | (int64_t(2) << 30) | 3);
    EXPECT_STREQ(TGCallID::ToShortString(TGCallID::make(0, 0, 0x12345)).c_str(), "00012-345");

    // From text: "X" counts as 33; wrong shapes give 0.
    struct Parse {
        const char* text;
        int64_t value;
    };
    // Builds the expected value by hand, apart from TGCallID::make, and shifts unsigned so that a
    // large box number cannot overflow a signed type.
    const auto id = [](uint64_t box, uint64_t field, uint64_t call) {
        return int64_t(((box << 8 | field) << 30) | call);
    };
    // As A is 10, X is 33. The padding is read back as digits, so the text of box 0 does not
    // return box 0.
    const uint64_t xxxxx = (((33ull * 36 + 33) * 36 + 33) * 36 + 33) * 36 + 33;
    // A valid text has 18 characters with dashes at positions 5, 8 and 14; the rows with an
    // underscore break one of these each.
    const Parse parses[] = {
        {"XXXXX-1A-00012-345", id(xxxxx, 0x1A, 0x12345)},
        {"00010-FF-3FFFF-FFF", id(36, 0xFF, 0x3FFFFFFF)},
        {"0000a-00-00000-001", id(0, 0, 1)}, // lower case is no base-36 digit here
        {"XXXXX-1A-00012-34", 0},            // 17 characters
        {"XXXXX-1A-00012-3456", 0},          // 19
        {"XXXXX_1A-00012-345", 0},
        {"XXXXX-1A_00012-345", 0},
        {"XXXXX-1A-00012_345", 0},
        {"", 0},
    };
    for (const Parse& p : parses)
        EXPECT_EQ(TGCallID::FromString(p.text).value, p.value) << p.text;
}

TEST(IpcNames, CompactText)
{
    // Each character holds 6 bits, so 64 bits need eleven, plus the terminator. The first then
    // carries only the 4 bits left over, which is why all ones begin with F, or 15, before ten
    // dashes of 63.
    char buf[12];
    vuro_compact_to_text(0, buf);
    EXPECT_STREQ(buf, "");
    vuro_compact_to_text(63, buf);
    EXPECT_STREQ(buf, "-");
    vuro_compact_to_text(64 * 10 + 36, buf);
    // 10 is A and 36 is a: digits come first, then upper case, then lower case. Leading zeros are
    // not written, so 0 gives an empty text.
    EXPECT_STREQ(buf, "Aa");
    vuro_compact_to_text(~0ull, buf);
    EXPECT_STREQ(buf, "F----------");

    uint64_t v = 0;
    EXPECT_EQ(vuro_compact_from_text("Aa", &v), 2);
    EXPECT_EQ(v, 64u * 10 + 36);
    // The return value counts the characters read, and reading stops at the first one that is no
    // digit. v still holds 676 from the call before, so 61 * 64 + 61 = 3965 also shows that old
    // contents do not leak in.
    EXPECT_EQ(vuro_compact_from_text("zz.zz", &v), 2);
    EXPECT_EQ(v, 61u * 64 + 61);
    EXPECT_EQ(vuro_compact_from_text("F----------", &v), 11);
    EXPECT_EQ(v, ~0ull);
}

} // namespace
